/*
 * Writes one section's levels into the note-wide curves, growing both together so that they keep
 * one length.
 */
#include "notes/processing/EnergyEnvelope.h"

#include <algorithm>

void EnergyEnvelope::place(qint64 sectionStartMs, const std::vector<float>& microphoneLevels,
                           const std::vector<float>& systemLevels)
{
    // A start of 1230 ms with 50 ms frames lands on frame 24; a negative start is moved to frame
    // 0.
    const qint64 first = std::max<qint64>(sectionStartMs / frameMs, 0);
    const size_t count = std::min(microphoneLevels.size(), systemLevels.size());
    const size_t end = size_t(first) + count;
    if (microphone.size() < end) {
        microphone.resize(end, 0.0f);
        system.resize(end, 0.0f);
    }
    std::copy_n(microphoneLevels.begin(), count, microphone.begin() + first);
    std::copy_n(systemLevels.begin(), count, system.begin() + first);
}
