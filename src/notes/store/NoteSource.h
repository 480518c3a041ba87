#pragma once

#include "records/RawValue.h"

#include <QString>

// What a note records: the microphone alone (in person) or the microphone and the computer's
// audio (a call). The raw value is its stored form.
enum class NoteSource
{
    room,
    call
};

template <> std::span<const NoteSource> allCases<NoteSource>();
QString rawValue(NoteSource source);
