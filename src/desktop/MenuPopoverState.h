/*
 * Plain values for the menu-bar popover, compared member by member, kept apart from the callbacks
 * its controls run, since a std::function cannot be compared.
 */
#pragma once

#include <QString>

#include <functional>
#include <optional>

// What the menu-bar popover shows; the application model fills it.
struct MenuPopoverState
{
    struct Suggestion
    {
        QString title;
        QString detail;
        friend bool operator==(const Suggestion&, const Suggestion&) = default;
    };

    QString dictateTitle;
    std::optional<QString> dictateDetail;
    QString dictateShortcut;
    bool dictateEnabled = true;
    bool isTranscribing = false;
    bool isDictating = false;
    std::optional<QString> recordingElapsed;
    QString notesShortcut;
    std::optional<Suggestion> suggestion;
    std::optional<QString> message;
    bool messageIsError = false;

    // Takes in every field, so a new one joins the comparison by itself; without an operator== of
    // its own it would delete this one.
    friend bool operator==(const MenuPopoverState&, const MenuPopoverState&) = default;
};

struct MenuPopoverActions
{
    std::function<void()> dictate;
    std::function<void()> toggleRecording;
    std::function<void()> openApp;
};
