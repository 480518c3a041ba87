#pragma once

#include "records/RawValue.h"

#include <QString>

// The clean-up style of a dictation. Stored by its raw value; sent to the speech services and
// clean-up scripts as its apiValue, which differs for `clean` only ("light").
enum class DictationStyle
{
    exact,
    clean,
    polished,
    excited,
    casual,
    prompt
};

template <> std::span<const DictationStyle> allCases<DictationStyle>();
QString rawValue(DictationStyle style);
QString apiValue(DictationStyle style);
QString title(DictationStyle style);
// The one-line description with an example shown under the style picker.
QString example(DictationStyle style);
