#include "notes/store/NoteSection.h"

#include "notes/store/LenientJson.h"
#include "platform/JsonCoding.h"

QJsonObject NoteSection::toJson() const
{
    return {{QStringLiteral("index"), index},
            {QStringLiteral("startMs"), startMs},
            {QStringLiteral("endMs"), endMs},
            {QStringLiteral("closed"), closed},
            {QStringLiteral("done"), done},
            {QStringLiteral("transcript"), transcript},
            {QStringLiteral("words"), Json::encodeArray(words)}};
}

NoteSection NoteSection::fromJson(const QJsonValue& value)
{
    using LenientJson::orDefault;
    const Json::Reader r(value);
    NoteSection section;
    section.index = r.int64(QStringLiteral("index"));
    section.startMs =
        orDefault([&] { return r.optInt64(QStringLiteral("startMs")).value_or(0); }, qint64(0));
    section.endMs =
        orDefault([&] { return r.optInt64(QStringLiteral("endMs")).value_or(section.startMs); },
                  section.startMs);
    section.closed =
        orDefault([&] { return r.optBoolean(QStringLiteral("closed")).value_or(false); }, false);
    section.done =
        orDefault([&] { return r.optBoolean(QStringLiteral("done")).value_or(false); }, false);
    section.transcript = orDefault(
        [&] { return r.optString(QStringLiteral("transcript")).value_or(QString()); }, QString());
    section.words = orDefault(
        [&] {
            return r.optRecords<HostedNoteWord>(QStringLiteral("words"))
                .value_or(std::vector<HostedNoteWord>{});
        },
        std::vector<HostedNoteWord>{});
    return section;
}
