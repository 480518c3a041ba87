#pragma once

#include "service/HostedSummary.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

// One recorded section of a note (files "part-<index>.wav" and ".env" in the note's folder).
// Times are note time; the times of `words` count from the start of the section's own audio.
struct NoteSection
{
    qint64 index = 0;
    qint64 startMs = 0;
    qint64 endMs = 0;
    bool closed = false;
    bool done = false;
    QString transcript;
    std::vector<HostedNoteWord> words;

    QJsonObject toJson() const;
    // "index" is required (throws Json::DecodeError); every other key falls back to its default
    // on its own, "endMs" to the section's start.
    static NoteSection fromJson(const QJsonValue& value);
    friend bool operator==(const NoteSection&, const NoteSection&) = default;
};
