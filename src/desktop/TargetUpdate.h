#pragma once

#include "platform/AccessibleElement.h"
#include "platform/RunningApplication.h"

#include <optional>

enum class TargetUpdateReason
{
    manual,
    applicationChanged,
    focusChanged,
    geometryChanged
};

// What the target tracker reports: the application in front (none when nothing, or the program
// itself without leave, is in front), its focused element, and why it reports.
struct TargetUpdate
{
    std::optional<RunningApplication> application;
    AccessibleRef focusedElement;
    TargetUpdateReason reason = TargetUpdateReason::manual;
};
