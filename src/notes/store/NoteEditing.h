#pragma once

#include "notes/store/Note.h"

#include <QString>

// Corrections of a finished note's transcript, one turn at a time. Pure: works on the value,
// never on files.
namespace NoteEditing {

// Characters of an edited text.
inline constexpr qsizetype longestText = 12'000;
inline constexpr qsizetype mostParagraphs = 100;
// Characters of a name typed for the speaker.
inline constexpr qsizetype longestName = 80;

// Replaces turn `index` by one turn per paragraph of `text` (paragraphs are separated by a blank
// line), spread over the old turn's time by their character counts, under the speaker that
// `speakerName` names (an empty name is the room). Keeps the turns before the first edit in
// `originalTurns` and marks the summary out of date. Returns false, with the note untouched, when
// the note is not final and ready, the index is out of range, the text is too long, has no
// paragraph or too many, or nothing would change.
bool replaceTurn(Note& note, qsizetype index, const QString& text, const QString& speakerName);

} // namespace NoteEditing
