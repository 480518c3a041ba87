/*
 * Converts a history entry to and from a JSON object and compares entries field by field. toJson
 * and fromJson share their keys as plain literals, so a key must be changed in both.
 */
#include "records/TranscriptEntry.h"

#include "platform/JsonCoding.h"
#include "records/RecordEquality.h"

QJsonObject TranscriptEntry::toJson() const
{
    QJsonObject o{{QStringLiteral("id"), Json::uuid(id)},
                  {QStringLiteral("createdAt"), Json::date(createdAt)},
                  {QStringLiteral("text"), text},
                  {QStringLiteral("source"), source},
                  {QStringLiteral("polished"), polished}};
    // A std::optional does not convert to a QJsonValue, so these fields cannot join the list
    // above. The settings also need the lambda, which turns the record into an object.
    Json::insertOptional(o, QStringLiteral("recordingFileName"), recordingFileName);
    Json::insertOptional(o, QStringLiteral("transcriptionError"), transcriptionError);
    Json::insertOptional(o, QStringLiteral("dictationSettings"), dictationSettings,
                         [](const DictationSessionSettings& s) { return s.toJson(); });
    Json::insertOptional(o, QStringLiteral("rawText"), rawText);
    return o;
}

TranscriptEntry TranscriptEntry::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Values fill the struct by position and must follow its declaration order. Two swapped string
    // reads would still compile and mix up the fields.
    return {r.uuid(QStringLiteral("id")),
            r.date(QStringLiteral("createdAt")),
            r.string(QStringLiteral("text")),
            r.string(QStringLiteral("source")),
            r.boolean(QStringLiteral("polished")),
            r.optString(QStringLiteral("recordingFileName")),
            r.optString(QStringLiteral("transcriptionError")),
            r.optRecord<DictationSessionSettings>(QStringLiteral("dictationSettings")),
            r.optString(QStringLiteral("rawText"))};
}

bool operator==(const TranscriptEntry& a, const TranscriptEntry& b)
{
    using RecordEquality::equal;
    // All nine fields take part; a new one has to be added here too.
    return a.id == b.id && a.createdAt == b.createdAt && equal(a.text, b.text) &&
           equal(a.source, b.source) && a.polished == b.polished &&
           equal(a.recordingFileName, b.recordingFileName) &&
           equal(a.transcriptionError, b.transcriptionError) &&
           equal(a.dictationSettings, b.dictationSettings) && equal(a.rawText, b.rawText);
}
