#pragma once

#include "notes/processing/TimedWord.h"
#include "notes/store/NoteSection.h"
#include "notes/store/NoteTurn.h"

#include <QStringList>

#include <vector>

// Turns the transcribed sections of a note into one timeline of words in note time, without the
// words that two overlapping sections both heard, and groups the words into turns.
namespace TranscriptAssembler {

// The sections in the order of their indexes (stable).
std::vector<const NoteSection*> byIndex(const std::vector<NoteSection>& sections);
// The section's tokens with times: its timed words where they line up, else spread evenly.
std::vector<TimedWord> words(const NoteSection& section);
// The words of the whole note, from the done sections before the first one not done.
std::vector<TimedWord> joinedWords(const std::vector<NoteSection>& sections);
// `speakers[i]` labels `words[i]`; words without a label are "room".
std::vector<NoteTurn> turns(const std::vector<TimedWord>& words, const QStringList& speakers);

} // namespace TranscriptAssembler
