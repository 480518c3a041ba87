/*
 * Converts a transcript turn to JSON and back. Both directions use the same four keys, so a key
 * renamed in one must be renamed in the other.
 */
#include "notes/store/NoteTurn.h"

#include "platform/JsonCoding.h"
#include "service/NoteTime.h"

QJsonObject NoteTurn::toJson() const
{
    return {{QStringLiteral("speaker"), speaker},
            {QStringLiteral("startMs"), startMs},
            {QStringLiteral("endMs"), endMs},
            {QStringLiteral("text"), text}};
}

NoteTurn NoteTurn::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    return {r.string(QStringLiteral("speaker")), NoteTime::read(r, QStringLiteral("startMs")),
            NoteTime::read(r, QStringLiteral("endMs")), r.string(QStringLiteral("text"))};
}
