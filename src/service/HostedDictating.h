#pragma once

#include "records/HostedRemaining.h"
#include "records/PersonalDictionaryEntry.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stop_token>
#include <vector>

// One dictation (or one part of a long one) for the product's web service.
struct HostedDictationRequest
{
    QByteArray audio;    // a WAV file, or an AAC part in an MP4 container
    QString mediaType;   // "audio/wav" or "audio/mp4"
    QString language;    // "auto" or a two-letter code
    QString cleanupMode; // the style's wire value ("exact", "light", "polished", ...)
    std::vector<PersonalDictionaryEntry> dictionary;
    QString contextBefore;
    QString contextAfter;
    QString writingSurface; // "email", "messaging", "slack", "ai" or "generic"
    bool replyAssist = false;
    QString conversationContext;

    friend bool operator==(const HostedDictationRequest&, const HostedDictationRequest&) = default;
};

struct HostedDictationResult
{
    bool formattingFallback = false;
    QString transcript;
    QString rawTranscript;
    bool polished = false;
    std::optional<qint64> billedSeconds;
    std::optional<HostedRemaining> remaining;

    friend bool operator==(const HostedDictationResult&, const HostedDictationResult&) = default;
};

// What the transcription service needs of the web-service client.
class HostedDictating
{
public:
    virtual ~HostedDictating() = default;

    // Throws HostedError for every failure (a transport failure as offline), or
    // OperationCancelled (platform/OperationCancelled.h) once `stop` is requested.
    virtual QCoro::Task<HostedDictationResult> dictate(HostedDictationRequest request,
                                                       std::stop_token stop = {}) = 0;
};
