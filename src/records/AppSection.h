#pragma once

#include "records/RawValue.h"

#include <QString>

// The pages of the main window.
enum class AppSection
{
    home,
    notes,
    words,
    history,
    settings
};

template <> std::span<const AppSection> allCases<AppSection>();
QString rawValue(AppSection section);
// The sections the sidebar lists as one group, in order; settings is not among them.
std::span<const AppSection> primaryAppSections();
