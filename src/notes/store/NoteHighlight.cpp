/*
 * Writes a bookmark to JSON and reads it back leniently: an unusable time rejects the whole
 * bookmark, while an unusable label or id is replaced.
 */
#include "notes/store/NoteHighlight.h"

#include "notes/store/LenientJson.h"
#include "platform/JsonCoding.h"
#include "service/NoteTime.h"

QJsonObject NoteHighlight::toJson() const
{
    return {{QStringLiteral("id"), Json::uuid(id)},
            {QStringLiteral("atMs"), atMs},
            {QStringLiteral("label"), label}};
}

NoteHighlight NoteHighlight::fromJson(const QJsonValue& value, const QUuid& noteId,
                                      qsizetype position)
{
    const Json::Reader r(value);
    NoteHighlight highlight;
    highlight.atMs = NoteTime::read(r, QStringLiteral("atMs"));
    highlight.label = LenientJson::orDefault(
        [&] { return r.optString(QStringLiteral("label")).value_or(QString()); }, QString());
    const auto id = LenientJson::orDefault([&] { return r.optUuid(QStringLiteral("id")); },
                                           std::optional<QUuid>());
    // A version 5 UUID is a hash of its inputs: position 2 at 1500 ms always hashes "highlight 2
    // 1500" under the note's id. The position keeps two bookmarks at the same time apart.
    highlight.id =
        id ? *id
           : QUuid::createUuidV5(
                 noteId, QStringLiteral("highlight %1 %2").arg(position).arg(highlight.atMs));
    return highlight;
}
