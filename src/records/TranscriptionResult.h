#pragma once

#include "records/DictationModel.h"
#include "records/HostedRemaining.h"
#include "records/TranscriptionSegment.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

// What a transcription returns for a recording or one part of it; also what the section cache
// beside a recording holds.
struct TranscriptionResult
{
    QString rawTranscript;     // the engine's text before clean-up
    QString transcript;        // the final text after the clean-up for the style
    QString triggerTranscript; // what voice-snippet triggers are matched against
    std::vector<TranscriptionSegment> segments;
    DictationModel model = DictationModel::hosted; // the engine actually used
    bool fallbackUsed = false;
    bool formattingFallback = false;
    std::optional<HostedRemaining> remaining = std::nullopt;

    QJsonObject toJson() const;
    static TranscriptionResult fromJson(const QJsonValue& value);

    friend bool operator==(const TranscriptionResult& a, const TranscriptionResult& b);
};
