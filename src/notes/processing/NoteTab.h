#pragma once

#include "records/RawValue.h"

#include <QString>

// The tabs of the note page; the raw value names the tab. `highlights` is shown as bookmarks.
enum class NoteTab
{
    summary,
    transcript,
    highlights
};

template <> std::span<const NoteTab> allCases<NoteTab>();
QString rawValue(NoteTab tab);
