/*
 * Stores a transcription result as JSON, reads it back and compares two results. Segments and the
 * remaining allowance are nested records with their own JSON form, while the model is stored as
 * its raw value, so changing a raw value affects results already stored.
 */
#include "records/TranscriptionResult.h"

#include "platform/JsonCoding.h"
#include "records/RecordEquality.h"

QJsonObject TranscriptionResult::toJson() const
{
    QJsonObject o{{QStringLiteral("rawTranscript"), rawTranscript},
                  {QStringLiteral("transcript"), transcript},
                  {QStringLiteral("triggerTranscript"), triggerTranscript},
                  {QStringLiteral("segments"), Json::encodeArray(segments)},
                  {QStringLiteral("model"), rawValue(model)},
                  {QStringLiteral("fallbackUsed"), fallbackUsed},
                  {QStringLiteral("formattingFallback"), formattingFallback}};
    // Kept out of the list above because an optional does not convert to a JSON value by itself.
    Json::insertOptional(o, QStringLiteral("remaining"), remaining,
                         [](const HostedRemaining& r) { return r.toJson(); });
    return o;
}

TranscriptionResult TranscriptionResult::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Filled by position in the struct's declaration order: the three texts come first, and the
    // two neighbouring booleans would swap unnoticed if their reads changed places.
    return {r.string(QStringLiteral("rawTranscript")),
            r.string(QStringLiteral("transcript")),
            r.string(QStringLiteral("triggerTranscript")),
            r.records<TranscriptionSegment>(QStringLiteral("segments")),
            decodeRaw<DictationModel>(r, QStringLiteral("model")),
            r.boolean(QStringLiteral("fallbackUsed")),
            r.boolean(QStringLiteral("formattingFallback")),
            r.optRecord<HostedRemaining>(QStringLiteral("remaining"))};
}

bool operator==(const TranscriptionResult& a, const TranscriptionResult& b)
{
    using RecordEquality::equal;
    // Covers all eight fields, so results that differ only in a fallback flag are unequal.
    return equal(a.rawTranscript, b.rawTranscript) && equal(a.transcript, b.transcript) &&
           equal(a.triggerTranscript, b.triggerTranscript) && equal(a.segments, b.segments) &&
           a.model == b.model && a.fallbackUsed == b.fallbackUsed &&
           a.formattingFallback == b.formattingFallback && a.remaining == b.remaining;
}
