#pragma once

#include "records/RawValue.h"

#include <QString>

// The spoken language of a dictation. The raw value is the code sent to the speech engines;
// "auto" asks the engine to detect the language.
enum class DictationLanguage
{
    automatic,
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    dutch,
    polish,
    ukrainian,
    russian,
    turkish,
    arabic,
    hindi,
    indonesian,
    japanese,
    korean,
    chinese,
    vietnamese,
    thai,
};

template <> std::span<const DictationLanguage> allCases<DictationLanguage>();
QString rawValue(DictationLanguage language);
// The English name shown in the language picker.
QString title(DictationLanguage language);
