/*
 * Maps each recording limit to its minutes and its seconds, and lists the limits in ascending
 * order.
 */
#include "records/RecordingDuration.h"

#include <array>

template <> std::span<const RecordingDuration> allCases<RecordingDuration>()
{
    using enum RecordingDuration;
    static constexpr std::array cases{five, ten, twenty, thirty, sixty};
    return cases;
}

int rawValue(RecordingDuration duration)
{
    switch (duration) {
    case RecordingDuration::five:
        return 5;
    case RecordingDuration::ten:
        return 10;
    case RecordingDuration::twenty:
        return 20;
    case RecordingDuration::thirty:
        return 30;
    case RecordingDuration::sixty:
        return 60;
    }
    Q_UNREACHABLE();
}

double seconds(RecordingDuration duration)
{
    // The factor is a double, so the product is one too: sixty gives 60 * 60.0 = 3600.0.
    return rawValue(duration) * 60.0;
}
