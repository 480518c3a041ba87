#pragma once

#include "records/RawValue.h"

// The longest a note may record, in hours; the raw value is the number of hours.
enum class NotesRecordingLimit
{
    one,
    two,
    three,
    four
};

template <> std::span<const NotesRecordingLimit> allCases<NotesRecordingLimit>();
int rawValue(NotesRecordingLimit limit);
// The limit in milliseconds, as a note keeps it in `limitMs`.
qint64 milliseconds(NotesRecordingLimit limit);
