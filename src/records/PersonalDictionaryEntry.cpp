/*
 * Stores a dictionary word as JSON and compares words; both JSON directions must use the same
 * three keys.
 */
#include "records/PersonalDictionaryEntry.h"

#include "platform/JsonCoding.h"
#include "records/RecordEquality.h"

QJsonObject PersonalDictionaryEntry::toJson() const
{
    return {{QStringLiteral("id"), Json::uuid(id)},
            {QStringLiteral("spelling"), spelling},
            {QStringLiteral("spokenForms"), Json::stringArray(spokenForms)}};
}

PersonalDictionaryEntry PersonalDictionaryEntry::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Values fill the members in declaration order.
    return {r.uuid(QStringLiteral("id")), r.string(QStringLiteral("spelling")),
            r.stringList(QStringLiteral("spokenForms"))};
}

bool operator==(const PersonalDictionaryEntry& a, const PersonalDictionaryEntry& b)
{
    using RecordEquality::equal;
    // The id counts, so two entries with the same spelling and spoken forms but different ids are
    // unequal.
    return a.id == b.id && equal(a.spelling, b.spelling) && equal(a.spokenForms, b.spokenForms);
}
