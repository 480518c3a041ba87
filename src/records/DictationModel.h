#pragma once

#include "records/RawValue.h"

#include <QString>

// The speech engine of a dictation; the raw values are the engine identifiers stored in the
// records and used by the transcription service to choose its engine.
enum class DictationModel
{
    hosted,  // the product's own web service
    qwen,    // the local speech model run by the local worker
    largeV3, // a model of the outside speech service
    turbo,   // a faster model of the outside speech service
};

template <> std::span<const DictationModel> allCases<DictationModel>();
QString rawValue(DictationModel model);
