#pragma once

#include "records/RawValue.h"

#include <QString>

// The outcome of one insertion. The raw values go into review records.
enum class InsertionResult
{
    inserted,
    blockedSecureField,
    failed
};

template <> std::span<const InsertionResult> allCases<InsertionResult>();
QString rawValue(InsertionResult result);
