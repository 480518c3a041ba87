/*
 * Converts a voice snippet to and from JSON and compares snippets, with the id included.
 */
#include "records/VoiceSnippet.h"

#include "platform/JsonCoding.h"
#include "records/RecordEquality.h"

QJsonObject VoiceSnippet::toJson() const
{
    return {{QStringLiteral("id"), Json::uuid(id)},
            {QStringLiteral("trigger"), trigger},
            {QStringLiteral("expansion"), expansion}};
}

VoiceSnippet VoiceSnippet::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Trigger and expansion are both strings filled by position, so their order here must match
    // the struct.
    return {r.uuid(QStringLiteral("id")), r.string(QStringLiteral("trigger")),
            r.string(QStringLiteral("expansion"))};
}

bool operator==(const VoiceSnippet& a, const VoiceSnippet& b)
{
    using RecordEquality::equal;
    return a.id == b.id && equal(a.trigger, b.trigger) && equal(a.expansion, b.expansion);
}
