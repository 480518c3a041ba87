#pragma once

#include "notes/store/Note.h"

#include <QString>
#include <QUuid>

#include <optional>

// A note as the notes list shows it: what its row and its day section read, without the
// transcript. The list is rebuilt on every search keystroke, and a three-hour note holds
// megabytes of passages and timed words that a row never reads.
struct ListedNote
{
    QUuid id;
    QString title;
    Timestamp createdAt = Timestamp::fromUnixSeconds(0);
    qint64 durationMs = 0;
    NoteState state = NoteState::interrupted;
    NoteSource source = NoteSource::room;
    std::optional<QString> sourceApp;
    QString preview;

    ListedNote() = default;
    // Implicit: a note stands wherever its row is expected.
    ListedNote(const Note& note);

    friend bool operator==(const ListedNote&, const ListedNote&) = default;
};
