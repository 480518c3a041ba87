/*
 * Scans for the first turn starting later and returns its predecessor.
 */
#include "notes/processing/NoteLocator.h"

namespace NoteLocator {

std::optional<qsizetype> turnIndex(qint64 timeMs, const std::vector<NoteTurn>& turns)
{
    if (turns.empty() || timeMs < turns.front().startMs)
        return std::nullopt;
    // With starts 0, 4000 and 9000, time 5000 gives index 1.
    for (size_t i = 1; i < turns.size(); ++i)
        if (turns[i].startMs > timeMs)
            return qsizetype(i) - 1;
    return qsizetype(turns.size()) - 1;
}

} // namespace NoteLocator
