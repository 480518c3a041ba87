/*
 * Builds a note's turns in two separate steps: the caller first gets the level curves, then passes
 * them back with the same sections to have the words labelled and grouped.
 */
#include "notes/processing/NoteAssembly.h"

#include "notes/processing/SpeakerLabeler.h"
#include "notes/processing/TranscriptAssembler.h"
#include "notes/store/Note.h"

#include <algorithm>

namespace NoteAssembly {

EnergyEnvelope envelope(const std::vector<NoteSection>& sections, const LevelReader& read)
{
    EnergyEnvelope result;
    // The order decides which levels win where sections overlap, since a later placement
    // overwrites an earlier one.
    for (const NoteSection* s : TranscriptAssembler::byIndex(sections)) {
        const auto [microphone, system] = read(s->index);
        result.place(s->startMs, microphone, system);
    }
    return result;
}

std::vector<NoteTurn> turns(const std::vector<NoteSection>& sections, NoteSource source,
                            const EnergyEnvelope& envelope)
{
    const std::vector<TimedWord> words = TranscriptAssembler::joinedWords(sections);
    // A call whose computer audio stayed silent is labelled like a room recording.
    const bool heardSystem = std::any_of(envelope.system.begin(), envelope.system.end(),
                                         [](float level) { return level >= 0.002f; });
    QStringList speakers;
    // One system frame at 0.002 or above is enough. An empty curve counts as silent, and every
    // word then gets the room speaker.
    if (source == NoteSource::call && heardSystem)
        speakers = SpeakerLabeler::label(words, envelope);
    else
        speakers = QStringList(qsizetype(words.size()), Note::roomSpeaker);
    return TranscriptAssembler::turns(words, speakers);
}

} // namespace NoteAssembly
