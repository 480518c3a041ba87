#pragma once

#include <QString>

// A name proposed for a speaker of a call, with the words that support it. Accepting stores the
// name in the note; dismissing stores `key()`.
struct SpeakerNameSuggestion
{
    QString speaker;
    QString name;
    QString quote;
    qint64 startMs = 0;

    // The speaker key, "|" and the name in lower case.
    QString key() const;

    friend bool operator==(const SpeakerNameSuggestion&, const SpeakerNameSuggestion&) = default;
};
