#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Whether a call seems to be under way: some other program records audio input, or the default
// input is in use, and the name of a known call application among those programs.
struct CallHint
{
    bool microphoneInUse = false;
    std::optional<QString> appName;

    // The call application an identity belongs to: a macOS bundle identifier (synced data), a
    // Flatpak or desktop-file id, or a program's binary name, matched by prefix without regard
    // to case.
    static std::optional<QString> appNameFor(const QString& bundleID);
    static CallHint from(const QStringList& bundleIDs, bool microphoneInUse);

    friend bool operator==(const CallHint&, const CallHint&) = default;
};
