#pragma once

#include "platform/Timestamp.h"
#include "records/DictationSessionSettings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <optional>

// One dictation in the local history.
struct TranscriptEntry
{
    QUuid id;            // also the name stem of its recording in the pending-recordings folder
    Timestamp createdAt; // when the recording started
    QString text;        // the delivered text; empty until transcribed
    QString source;      // the name of the application the dictation was made for
    bool polished = false;
    // The bare file name of the recording still waiting in the pending-recordings folder.
    std::optional<QString> recordingFileName = std::nullopt;
    std::optional<QString> transcriptionError = std::nullopt;
    std::optional<DictationSessionSettings> dictationSettings = std::nullopt;
    std::optional<QString> rawText = std::nullopt;

    QJsonObject toJson() const;
    static TranscriptEntry fromJson(const QJsonValue& value);

    friend bool operator==(const TranscriptEntry& a, const TranscriptEntry& b);
};
