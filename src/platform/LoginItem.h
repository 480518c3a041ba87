#pragma once

#include <QString>

// Starting the program at login: an XDG autostart entry, "<config home>/autostart/ondrel.desktop",
// whose Exec line starts the executable with `autostartArgument`.
//
// The entry is read, replaced and removed only as the program's own file: reached through the
// folder walk that checks who else could change it (PrivateFiles), a regular file of this user's,
// not a link, of at most `largestEntry` bytes, read through the descriptor the walk checked. Every
// call does file work that can take time: run them off the main thread.
class LoginItem
{
public:
    // Marks a start made by the session at login.
    static inline const QString autostartArgument = QStringLiteral("--autostart");
    static inline const QString fileName = QStringLiteral("ondrel.desktop");
    // Far more than the entry the program writes.
    static constexpr qint64 largestEntry = 64 * 1024;

    // The entry as it is now.
    struct Status
    {
        // The entry exists and is not hidden (desktops switch an entry off with "Hidden=true").
        bool enabled = false;
        // Why the entry is neither read nor changed, whole with what to do; empty when it is the
        // program's own or missing.
        QString refusal;
        friend bool operator==(const Status&, const Status&) = default;
    };

    // `configHome` is $XDG_CONFIG_HOME; `executable` the program to start, an absolute path.
    LoginItem(QString configHome, QString executable);
    // The user's config home and the running executable (canonical).
    static LoginItem standard();

    QString filePath() const;
    // The entry as it is; the refusal also says when `executable` is a path no entry can name.
    Status status() const;
    // Writes the entry atomically or removes it, where `status` finds no refusal (switching off,
    // where the entry is the program's own): what is not the program's own file is never
    // replaced or removed. False, with the reason logged, when
    // nothing was changed; the state on disk is then the old one.
    bool setEnabled(bool enabled);
    // Points an entry that starts `from` at `executable` (the install's step for a copy tried from
    // the build folder), changing nothing else in it. False when there is no entry or it starts
    // something else: it is then left as it is. Only the Exec key of the "[Desktop Entry]" group
    // changes. Throws FileError, whole with what to do, where `status` finds a refusal, where the
    // entry would grow past `largestEntry`, or where it could not be written.
    bool takeOver(const QString& from);

    // Why no entry can start `executable`, whole with what to do: a desktop entry is UTF-8, and a
    // path carried with bytes that are no UTF-8 (platform/PathBytes.h) has no name in it. Empty
    // when it can.
    static QString unnamable(const QString& executable);

    // The entry's text for `executable`.
    static QByteArray desktopEntry(const QString& executable);
    // The Exec value (before the key-file escapes) that starts `executable` with
    // `autostartArgument`.
    static QString execLine(const QString& executable);

private:
    // The entry as it is, whatever `executable` is.
    Status entryStatus() const;

    QString m_configHome;
    QString m_executable;
};
