#pragma once

#include "records/RawValue.h"

// The length limit of a dictation recording; the raw value is the limit in minutes.
enum class RecordingDuration
{
    five,
    ten,
    twenty,
    thirty,
    sixty
};

template <> std::span<const RecordingDuration> allCases<RecordingDuration>();
int rawValue(RecordingDuration duration);
// The limit in seconds.
double seconds(RecordingDuration duration);
