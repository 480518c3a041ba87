#pragma once

#include <QString>

// Starting the program at login: an XDG autostart entry, "<config home>/autostart/ondrel.desktop",
// whose Exec line starts the executable with `autostartArgument`.
class LoginItem
{
public:
    // Marks a start made by the session at login.
    static inline const QString autostartArgument = QStringLiteral("--autostart");
    static inline const QString fileName = QStringLiteral("ondrel.desktop");

    // `configHome` is $XDG_CONFIG_HOME; `executable` the program to start, an absolute path.
    LoginItem(QString configHome, QString executable);
    // The user's config home and the running executable (canonical).
    static LoginItem standard();

    QString filePath() const;
    // True while the entry exists and is not hidden (desktops switch an entry off with
    // "Hidden=true").
    bool isEnabled() const;
    // Writes the entry atomically or removes it. False, with the reason logged, when the file
    // could not be written or removed; the state on disk is then the old one.
    bool setEnabled(bool enabled);

    // The entry's text for `executable`.
    static QByteArray desktopEntry(const QString& executable);
    // The Exec value (before the key-file escapes) that starts `executable` with
    // `autostartArgument`.
    static QString execLine(const QString& executable);

private:
    QString m_configHome;
    QString m_executable;
};
