#pragma once

#include "records/RawValue.h"

#include <QString>

// Where a note is in its life; the raw value is its stored form.
enum class NoteState
{
    recording,
    finishing,
    ready,
    retry,
    interrupted
};

template <> std::span<const NoteState> allCases<NoteState>();
QString rawValue(NoteState state);
