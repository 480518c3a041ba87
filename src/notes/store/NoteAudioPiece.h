#pragma once

#include <QString>

// One section recording to join into a note's audio, without its first `skipMs` milliseconds
// (which the pieces before it already hold). A negative skip counts as 0.
struct NoteAudioPiece
{
    QString url;
    qint64 skipMs = 0;

    friend bool operator==(const NoteAudioPiece&, const NoteAudioPiece&) = default;
};
