#pragma once

#include "platform/JsonCoding.h"

#include <algorithm>

// Times within a note, in milliseconds from the start of its recording, as they are read from
// outside: note files, the web library, the service's replies and a speech engine's. A day is
// longer than any recording lasts (the longest limit is four hours) and keeps sums and products
// of times far from overflowing.
namespace NoteTime {

constexpr qint64 latestMs = 24 * 3'600'000;

constexpr bool isPossible(qint64 ms)
{
    return ms >= 0 && ms <= latestMs;
}

constexpr qint64 clamped(qint64 ms)
{
    return std::clamp<qint64>(ms, 0, latestMs);
}

// A time a speech engine gives in seconds.
inline qint64 fromSeconds(double seconds)
{
    const double ms = seconds * 1000.0;
    return ms > 0 ? qint64(std::min(ms, double(latestMs))) : 0;
}

// A required time key, brought within the range.
inline qint64 read(const Json::Reader& reader, const QString& key)
{
    return clamped(reader.int64(key));
}

} // namespace NoteTime
