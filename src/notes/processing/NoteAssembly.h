#pragma once

#include "notes/processing/EnergyEnvelope.h"
#include "notes/store/NoteSection.h"
#include "notes/store/NoteSource.h"
#include "notes/store/NoteTurn.h"

#include <functional>
#include <utility>
#include <vector>

// A note's turns from its sections in one call: joined words, labelled by side for a call.
namespace NoteAssembly {

// Reads a section's levels by its index: microphone, then computer audio.
using LevelReader =
    std::function<std::pair<std::vector<float>, std::vector<float>>(qint64 sectionIndex)>;

EnergyEnvelope envelope(const std::vector<NoteSection>& sections, const LevelReader& read);
std::vector<NoteTurn> turns(const std::vector<NoteSection>& sections, NoteSource source,
                            const EnergyEnvelope& envelope);

} // namespace NoteAssembly
