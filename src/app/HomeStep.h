#pragma once

#include <QString>

#include <optional>

// The step the home page shows, with its one primary action.
struct HomeStep
{
    enum class Kind
    {
        ready,
        signIn,
        waitingForBrowser,
        signInUnavailable,
        keychain,
        microphone,
        accessibility,
        secureField,
        placement,
        recording,
        transcribing
    };

    Kind kind = Kind::signIn;
    // For `ready` only: the shortcut's display name and the application that would receive the
    // text, none when no field is ready.
    QString shortcut;
    std::optional<QString> targetApp;

    static HomeStep ready(const QString& shortcut, const std::optional<QString>& targetApp)
    {
        return {Kind::ready, shortcut, targetApp};
    }
    static HomeStep of(Kind kind) { return {kind, {}, std::nullopt}; }

    friend bool operator==(const HomeStep&, const HomeStep&) = default;
};
