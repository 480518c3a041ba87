/*
 * Converts one timed piece to and from JSON and compares pieces; both directions must use the same
 * keys.
 */
#include "records/TranscriptionSegment.h"

#include "platform/JsonCoding.h"
#include "records/RecordEquality.h"

QJsonObject TranscriptionSegment::toJson() const
{
    QJsonObject o{{QStringLiteral("startMs"), startMs},
                  {QStringLiteral("endMs"), endMs},
                  {QStringLiteral("text"), text}};
    Json::insertOptional(o, QStringLiteral("speaker"), speaker);
    return o;
}

TranscriptionSegment TranscriptionSegment::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Positional, in the order of the struct's fields: exchanging the two int64 reads would
    // compile and reverse the times.
    return {r.int64(QStringLiteral("startMs")), r.int64(QStringLiteral("endMs")),
            r.string(QStringLiteral("text")), r.optString(QStringLiteral("speaker"))};
}

bool operator==(const TranscriptionSegment& a, const TranscriptionSegment& b)
{
    using RecordEquality::equal;
    // The times are compared exactly, with no tolerance.
    return a.startMs == b.startMs && a.endMs == b.endMs && equal(a.text, b.text) &&
           equal(a.speaker, b.speaker);
}
