/*
 * Maps the two allowances to and from JSON under the same keys; an allowance of zero is a present
 * value, distinct from an absent one.
 */
#include "records/HostedRemaining.h"

#include "platform/JsonCoding.h"

QJsonObject HostedRemaining::toJson() const
{
    QJsonObject o;
    Json::insertOptional(o, QStringLiteral("dictationSeconds"), dictationSeconds);
    Json::insertOptional(o, QStringLiteral("notesSeconds"), notesSeconds);
    return o;
}

HostedRemaining HostedRemaining::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Filled by position; both members have the same type, so a swap would compile unnoticed.
    return {r.optInt64(QStringLiteral("dictationSeconds")),
            r.optInt64(QStringLiteral("notesSeconds"))};
}
