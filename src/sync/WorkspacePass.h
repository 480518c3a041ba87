#pragma once

// What the parts of a workspace pass share: the keys of the stored state, the spelling of ids,
// and the pass itself. Only the files of WorkspaceSync include it.

#include "platform/JsonCoding.h"
#include "sync/WorkspaceSync.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QUuid>
#include <qcoro/qcorotimer.h>

Q_DECLARE_LOGGING_CATEGORY(lcWorkspace)

namespace workspace {

inline const QString idKey = QStringLiteral("id");
inline const QString kindKey = QStringLiteral("kind");
inline const QString versionKey = QStringLiteral("version");
inline const QString deletedKey = QStringLiteral("deleted");
inline const QString hashKey = QStringLiteral("hash");
inline const QString recordKey = QStringLiteral("record");
inline const QString baselineKey = QStringLiteral("baseline");
inline const QString revisionKey = QStringLiteral("revision");
inline const QString importKey = QStringLiteral("historyImportV2");
inline const QString outboxKey = QStringLiteral("outbox");
inline const QString recoveryKey = QStringLiteral("recovery");
// The id of a baseline entry's record as the web library spells it, when that is not the form
// used here.
inline const QString webIdKey = QStringLiteral("webId");
// Ids that items of this computer move to when a record of another kind holds theirs.
inline const QUuid movedNamespace(QStringLiteral("5d0b6f8e-4a53-4c1e-9a57-2f6de1c0b7a4"));
// Conflict copies take an id made from the version they keep: computers whose equal versions lose
// to another make one copy.
inline const QUuid copyNamespace(QStringLiteral("b7e3a1d2-6c4f-4e8a-9d15-3f0c2a7b8e61"));
// Records of the web library that a full list here did not take, offered again at every pass.
inline const QString notTakenKey = QStringLiteral("notTaken");
// What a pass learns from its read, kept as last written until what it read is applied. That a
// read completed ("historyImportV2") is kept at once: once the baseline holds received entries,
// the next read must bring deletions too, which a first read (of live records only) leaves out.
inline const QStringList readKeys{revisionKey};
// Applied records whose baseline entries are kept on disk together, at the least; and the
// longest time an entry waits.
inline constexpr qsizetype keepCount = 100;
inline constexpr qint64 keepEveryMs = 1000;

// The keys of `state` that a read set.
inline QJsonObject readPart(const QJsonObject& state)
{
    QJsonObject part;
    for (const QString& key : readKeys) {
        if (state.contains(key))
            part.insert(key, state.value(key));
    }
    return part;
}

// Ids are UUIDs, or the settings id, in any letter case: in a pass one item has one id, the
// lower-case form.
inline QString canonicalId(const QString& id)
{
    if (const auto uuid = Json::parseUuid(id))
        return Json::uuidText(*uuid).toLower();
    return WorkspaceSync::isSettingsId(id) ? WorkspaceSync::settingsId : id;
}

// The id of a baseline entry's record in the web library.
inline QString webId(const QJsonObject& entry, const QString& id)
{
    return entry.value(webIdKey).toString(id);
}

inline bool isTrue(const QJsonValue& value)
{
    return value.isBool() && value.toBool();
}

inline qint64 versionOf(const QJsonObject& object, qint64 whenAbsent = 0)
{
    return Json::wholeInt64(object.value(versionKey)).value_or(whenAbsent);
}

inline QString kindOf(const QJsonObject& received)
{
    const QJsonValue kind = received.value(kindKey);
    return kind.isString() ? kind.toString() : QStringLiteral("note");
}

// The baseline entry of a received record whose item has `localId` here. The web id is kept
// whenever it is not that id, or later saves would go to a record that does not exist.
inline QJsonObject entryFrom(const QJsonObject& received, const QString& localId,
                             const QString& hash, qint64 versionWhenAbsent, bool withDeleted)
{
    QJsonObject entry{{hashKey, hash},
                      {versionKey, versionOf(received, versionWhenAbsent)},
                      {kindKey, kindOf(received)}};
    if (withDeleted)
        entry.insert(deletedKey, isTrue(received.value(deletedKey)));
    const QString id = received.value(idKey).toString();
    if (id != localId)
        entry.insert(webIdKey, id);
    return entry;
}

// Lets the event loop turn once a stretch of work on the main thread has run for a few
// milliseconds: records applied from the web library one after another need no request.
class Turns
{
public:
    Turns() { m_since.start(); }
    QCoro::Task<void> maybeYield()
    {
        if (m_since.elapsed() < 4)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        m_since.restart();
    }

private:
    QElapsedTimer m_since;
};

inline QJsonObject saveBody(const QJsonObject& record, qint64 expectedVersion)
{
    return {{QStringLiteral("action"), QStringLiteral("workspace-save")},
            {recordKey, record},
            {QStringLiteral("expectedVersion"), expectedVersion},
            {QStringLiteral("mutationId"), Json::uuidText(QUuid::createUuid())}};
}

} // namespace workspace

// One record of this computer's library with its content hash.
struct WorkspaceSync::Local
{
    Record record;
    QString hash;
};

// What writing a received record did, and the item as the write left it.
struct WorkspaceSync::Written
{
    enum class Outcome
    {
        taken,
        notTaken,   // a full list
        changedHere // the item is no longer as the pass read it; nothing written
    };
    Outcome outcome = Outcome::taken;
    std::optional<Local> made;
};

struct WorkspaceSync::Pass
{
    QString uid;
    QString token;
    std::stop_token stop;
    QJsonObject state;
    QJsonObject baseline;
    // "revision" and "historyImportV2" as last written, for a pass that fails.
    QJsonObject written;
    bool applied = false; // local data changed
    // Words and snippets of the web library that the full lists here did not take.
    qsizetype wordsNotTaken = 0;
    qsizetype snippetsNotTaken = 0;
    // Web ids whose item has an id of its own here, not the same UUID: the id here of each.
    QHash<QString, QString> aliases;

    // What the pass knows of the item of `id` here: the hash of the version its baseline entry
    // holds, or none. Never a fresh read: an edit made since is the user's.
    ReadAs known(const QString& id) const
    {
        const QJsonObject entry = baseline.value(id).toObject();
        ReadAs as;
        if (!entry.isEmpty() && !workspace::isTrue(entry.value(workspace::deletedKey)))
            as.hash = entry.value(workspace::hashKey).toString();
        return as;
    }
    // The id here of the item of a web id.
    QString localId(const QString& id) const
    {
        return aliases.value(id, workspace::canonicalId(id));
    }
    // A received record as it would be made here, to compare with the local records.
    Record localForm(const Record& received) const
    {
        Record record = portable(received);
        if (record.value(workspace::idKey).isString())
            record.insert(workspace::idKey, localId(record.value(workspace::idKey).toString()));
        return record;
    }
    QJsonArray notTaken;
    // Baseline entries of received records as they will be once written, as on disk (under a key
    // of their own, so that the batched keeps of the baseline do not make them into text again).
    QJsonObject received;
    // Baseline entries not yet kept on disk, and since when.
    qsizetype unkept = 0;
    QElapsedTimer sinceKept;
};
