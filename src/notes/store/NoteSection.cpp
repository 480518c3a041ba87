/*
 * Stores a recorded section as JSON and restores it field by field. Each optional field is read in
 * its own guarded step, so one damaged value costs only that field and the rest of the section
 * survives.
 */
#include "notes/store/NoteSection.h"

#include "notes/store/LenientJson.h"
#include "platform/JsonCoding.h"
#include "service/NoteTime.h"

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
    // Read outside any fallback, so a missing or unusable index throws out of the function and no
    // section results.
    section.index = r.int64(QStringLiteral("index"));
    // A time past any recording's length is no section's: the audio and its envelope are laid
    // out by these times.
    const auto time = [&](const QString& key, qint64 fallback) {
        return orDefault(
            [&] {
                const qint64 ms = r.optInt64(key).value_or(fallback);
                // The throw never leaves this helper: orDefault turns it into the fallback,
                // treating an impossible time like an unreadable one.
                if (!NoteTime::isPossible(ms))
                    throw Json::DecodeError(QStringLiteral("not a time in a recording"), key);
                return ms;
            },
            fallback);
    };
    section.startMs = time(QStringLiteral("startMs"), 0);
    // The start must be read first because it is the fallback here. A start of 5000 with an
    // unusable end gives 5000 to 5000, an empty span.
    section.endMs = time(QStringLiteral("endMs"), section.startMs);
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
