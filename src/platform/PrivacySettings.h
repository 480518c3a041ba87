#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The desktop's settings tool for the two permissions the program needs: the microphone (the
// sound settings) and accessibility. Tools are started with a fixed argument list, never through
// a shell.
class PrivacySettings
{
public:
    static inline const QString microphoneAnchor = QStringLiteral("Privacy_Microphone");
    static inline const QString accessibilityAnchor = QStringLiteral("Privacy_Accessibility");

    struct Command
    {
        QString program; // absolute path
        QStringList arguments;
        bool operator==(const Command&) const = default;
    };

    // Tools are looked up in `searchPaths` (PATH when empty); those of `currentDesktop` (as in
    // $XDG_CURRENT_DESKTOP, a colon-separated list) come first.
    PrivacySettings(QStringList searchPaths, QString currentDesktop);
    static PrivacySettings standard();

    // The tool that opens the page for `anchor`; none when no tool is installed or the anchor is
    // not one of the two.
    std::optional<Command> command(const QString& anchor) const;
    bool canOpen(const QString& anchor) const { return command(anchor).has_value(); }
    // Starts the tool without waiting for it; false when there is none or it could not start.
    bool open(const QString& anchor) const;

private:
    QStringList m_searchPaths;
    QStringList m_desktops;
};
