/*
 * Converts the settings of a dictation to and from JSON and compares them. `toJson` and `fromJson`
 * share the same ten keys, the first four required and the other six optional. A new field
 * therefore has to be added to both and to `operator==`, or it is lost on reload or ignored in
 * comparisons.
 */
#include "records/DictationSessionSettings.h"

#include "platform/JsonCoding.h"
#include "records/RecordEquality.h"

QJsonObject DictationSessionSettings::toJson() const
{
    QJsonObject o{{QStringLiteral("style"), rawValue(style)},
                  {QStringLiteral("application"), application},
                  {QStringLiteral("language"), language},
                  {QStringLiteral("replyAssist"), replyAssist}};
    Json::insertOptional(o, QStringLiteral("dictionary"), dictionary,
                         Json::encodeArray<PersonalDictionaryEntry>);
    Json::insertOptional(o, QStringLiteral("contextBefore"), contextBefore);
    Json::insertOptional(o, QStringLiteral("contextAfter"), contextAfter);
    Json::insertOptional(o, QStringLiteral("conversationContext"), conversationContext);
    // `rawValue` is overloaded for several enumerations, so the lambda fixes which one is meant.
    Json::insertOptional(o, QStringLiteral("model"), model,
                         [](DictationModel m) { return rawValue(m); });
    Json::insertOptional(o, QStringLiteral("allowFallback"), allowFallback);
    return o;
}

DictationSessionSettings DictationSessionSettings::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // The values fill the members by position, so this order must follow the declaration. Swapping
    // `application` and `language`, both strings, would still compile. An unknown style throws
    // `Json::DecodeError`; a missing model gives an absent one, but an unknown model name throws
    // too.
    return {decodeRaw<DictationStyle>(r, QStringLiteral("style")),
            r.string(QStringLiteral("application")),
            r.string(QStringLiteral("language")),
            r.boolean(QStringLiteral("replyAssist")),
            r.optRecords<PersonalDictionaryEntry>(QStringLiteral("dictionary")),
            r.optString(QStringLiteral("contextBefore")),
            r.optString(QStringLiteral("contextAfter")),
            r.optString(QStringLiteral("conversationContext")),
            decodeOptRaw<DictationModel>(r, QStringLiteral("model")),
            r.optBoolean(QStringLiteral("allowFallback"))};
}

bool operator==(const DictationSessionSettings& a, const DictationSessionSettings& b)
{
    using RecordEquality::equal;
    // Text goes through `equal`, so an accented letter matches its decomposed spelling. The
    // dictionary compares entry by entry, including ids and order.
    return a.style == b.style && equal(a.application, b.application) &&
           equal(a.language, b.language) && a.replyAssist == b.replyAssist &&
           equal(a.dictionary, b.dictionary) && equal(a.contextBefore, b.contextBefore) &&
           equal(a.contextAfter, b.contextAfter) &&
           equal(a.conversationContext, b.conversationContext) && a.model == b.model &&
           a.allowFallback == b.allowFallback;
}
