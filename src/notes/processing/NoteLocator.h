#pragma once

#include "notes/store/NoteTurn.h"

#include <optional>
#include <vector>

// Which turn playback is in.
namespace NoteLocator {

// The turn playing at `timeMs` (turns in time order); none before the first turn.
std::optional<qsizetype> turnIndex(qint64 timeMs, const std::vector<NoteTurn>& turns);

} // namespace NoteLocator
