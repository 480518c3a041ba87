#pragma once

#include "records/RawValue.h"

#include <QString>

// The kind of destination application, which selects a per-destination style. Any other
// destination ("generic") has no surface: fromRaw gives nothing and the global style applies.
enum class WritingSurface
{
    email,
    messaging,
    slack,
    ai
};

template <> std::span<const WritingSurface> allCases<WritingSurface>();
QString rawValue(WritingSurface surface);
