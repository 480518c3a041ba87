#include "sync/WorkspaceSync.h"

#include "platform/HttpTransport.h"
#include "platform/JsonCoding.h"
#include "platform/LogFile.h"
#include "platform/Text.h"
#include "sync/WorkspacePass.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcWorkspace, "workspace-sync")

using namespace workspace;

namespace {

constexpr qsizetype historyLimit = 60;

// Frees what a pass held on `pool`: the records of a library of thousands of notes took the main
// thread tens of milliseconds to free.
template <class... T> void freeOn(QThreadPool& pool, T... held)
{
    pool.start([held = std::make_tuple(std::move(held)...)]() mutable {
        [[maybe_unused]] const auto gone = std::move(held);
    });
}

QString counted(qsizetype n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + QLatin1String(n == 1 ? one : many);
}

QString notTakenNotice(qsizetype words, qsizetype snippets)
{
    QStringList parts;
    if (words > 0)
        parts.append(counted(words, "word", "words"));
    if (snippets > 0)
        parts.append(counted(snippets, "snippet", "snippets"));
    if (parts.isEmpty())
        return {};
    return WorkspaceSync::notTakenMessage.arg(parts.join(QStringLiteral(" and ")));
}

} // namespace

WorkspaceSync::WorkspaceSync(Defaults& defaults, const PendingRecordingStore& recordings,
                             QString notesRoot, std::shared_ptr<std::mutex> notesLock,
                             EndpointSource localService, QObject* parent)
    : QObject(parent)
    , defaults(defaults)
    , data(defaults, recordings)
    , notes(std::move(notesRoot), std::move(notesLock))
    , m_localService(std::move(localService))
    , m_recordings(recordings)
{
    m_notesWork.setMaxThreadCount(1);
    m_stateWork.setMaxThreadCount(1);
}

WorkspaceSync::~WorkspaceSync()
{
    m_stateWork.waitForDone();
    m_notesWork.waitForDone();
}

QCoro::Task<void> WorkspaceSync::sync(QString uid, QString token, std::stop_token stop)
{
    if (busy)
        co_return;
    busy = true;
    Pass pass;
    pass.uid = uid;
    pass.token = token;
    pass.stop = stop;
    std::exception_ptr failure;
    try {
        co_await runPass(pass);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        m_notice = notTakenNotice(pass.wordsNotTaken, pass.snippetsNotTaken);
    if (failure && pass.applied) {
        // Local data already took remote records: keep their baseline, or the next pass saves
        // them against their old version, and let the program show them. The revision stays, so
        // the next read asks for the same changes again.
        pass.state = keptState(pass);
        try {
            co_await persist(pass);
        } catch (const std::exception& e) {
            LogFile::warn(lcWorkspace(), "baseline not kept after a failed pass:", e);
        }
        emit changed();
    }
    busy = false;
    // The baseline of a library of thousands of notes took the main thread tens of
    // milliseconds to free.
    freeOn(m_notesWork, std::exchange(pass.state, {}), std::exchange(pass.baseline, {}),
           std::exchange(pass.written, {}));
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> WorkspaceSync::runPass(Pass& pass)
{
    // Claim this computer's library.
    const auto owner = defaults.string(ownerKey);
    if (owner && *owner != pass.uid)
        throw SyncError(otherAccountMessage);
    defaults.setString(ownerKey, pass.uid);
    // A list that reads as empty only because it is damaged would send every word's deletion.
    if (data.hasUnreadableLists())
        throw SyncError(unavailableMessage);

    if (const auto stored = defaults.data(statePrefix + pass.uid)) {
        const QJsonDocument document = QJsonDocument::fromJson(*stored);
        if (document.isObject())
            pass.state = document.object();
    }
    const QJsonValue baseline = pass.state.value(baselineKey);
    if (baseline.isObject()) {
        const QJsonObject entries = baseline.toObject();
        if (std::all_of(entries.begin(), entries.end(), [](const auto& v) { return v.isObject(); }))
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                const QString id = canonicalId(it.key());
                QJsonObject entry = it.value().toObject();
                if (id != it.key() && !entry.contains(webIdKey))
                    entry.insert(webIdKey, it.key());
                if (id == it.key() || !pass.baseline.contains(id))
                    pass.baseline.insert(id, entry);
                const QString web = webId(entry, id);
                if (canonicalId(web) != id)
                    pass.aliases.insert(web, id);
            }
    }
    pass.written = readPart(pass.state);
    co_await takeExpected(pass);

    const QJsonValue outbox = pass.state.value(outboxKey);
    if (outbox.isObject())
        co_await upload(pass, outbox.toObject());

    const qint64 since = isTrue(pass.state.value(importKey))
                             ? Json::wholeInt64(pass.state.value(revisionKey)).value_or(0)
                             : -1;
    QJsonObject readBody;
    readBody.insert(QStringLiteral("action"), QStringLiteral("workspace-read"));
    readBody.insert(QStringLiteral("sinceRevision"), since);
    Answer read = co_await post(pass, readBody);
    pass.state.insert(importKey, true);
    if (const auto revision = Json::wholeInt64(read.body.value(revisionKey)))
        pass.state.insert(revisionKey, *revision);

    std::vector<Record> remote;
    QJsonValue records = read.body.value(QStringLiteral("records"));
    if (records.isArray()) {
        const QJsonArray array = records.toArray();
        if (std::all_of(array.begin(), array.end(),
                        [](const QJsonValue& v) { return v.isObject(); }))
            for (const QJsonValue& v : array)
                remote.push_back(v.toObject());
    }
    // What a full list refused before is offered again after what was read, which may make
    // room; a newer version that was read replaces it.
    QSet<QString> readIds;
    // The kind of each record read under the id as spelt here.
    QHash<QString, QString> ownRecords;
    for (const Record& r : remote) {
        const QString id = r.value(idKey).toString();
        readIds.insert(id);
        if (!isTrue(r.value(deletedKey)) && canonicalId(id) == id)
            ownRecords.insert(id, kindOf(r));
    }
    // Once per id, the last stored: older passes could store one record several times.
    const QJsonArray refused = pass.state.value(notTakenKey).toArray();
    for (qsizetype i = refused.size() - 1; i >= 0; --i) {
        const QJsonValue v = refused.at(i);
        const QString id = v.toObject().value(idKey).toString();
        if (v.isObject() && !readIds.contains(id)) {
            remote.push_back(v.toObject());
            readIds.insert(id);
        }
    }

    const QSet<QString> copies = co_await settleSpellings(pass, remote);

    std::vector<Local> local = co_await localRecords();
    if (afterLocalRead)
        afterLocalRead();
    QHash<QString, qsizetype> index;
    // The kind of the item of each id here, as the records applied below leave it.
    QHash<QString, QString> kinds;
    for (qsizetype i = 0; i < qsizetype(local.size()); ++i) {
        const QJsonValue id = local[i].record.value(idKey);
        if (id.isString() && !index.contains(id.toString())) {
            index.insert(id.toString(), i);
            kinds.insert(id.toString(), kindOf(local[i].record));
        }
    }
    // Items this computer has take their new versions before new items arrive: a new word or
    // snippet then meets the items of its name as the web library holds them now, never an
    // older version that another computer has since renamed or joined.
    std::stable_partition(remote.begin(), remote.end(), [&](const Record& r) {
        const QString id = pass.localId(r.value(idKey).toString());
        return index.contains(id) || pass.baseline.contains(id);
    });

    // Dictations come only from the web library, only the newest that the history has room for.
    qsizetype waiting = 0;
    for (const auto& entry : data.history()) {
        if (entry.recordingFileName && !entry.recordingFileName->isEmpty())
            ++waiting;
    }
    std::vector<const Record*> candidates;
    for (const Record& r : remote) {
        if (r.value(kindKey).toString() == QLatin1String("dictation") &&
            !isTrue(r.value(deletedKey)) &&
            !Text::trimmed(r.value(QStringLiteral("text")).toString()).isEmpty())
            candidates.push_back(&r);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Record* a, const Record* b) {
        return createdAtMs(*a) > createdAtMs(*b);
    });
    const qsizetype budget =
        std::min<qsizetype>(std::max<qsizetype>(0, historyLimit - waiting), candidates.size());
    QSet<QString> imports;
    for (qsizetype i = 0; i < budget; ++i) {
        const QJsonValue id = candidates[i]->value(idKey);
        if (id.isString())
            imports.insert(pass.localId(id.toString()));
    }

    Turns turns;
    // What a received record makes here is known before the first is written, and reaches the
    // disk first: a kill before their entries are kept leaves items the restart knows.
    // Notes are made on the state worker: thousands took the main thread most of a second.
    QJsonObject expected;
    std::vector<std::pair<QString, Record>> notesExpected;
    for (const Record& r : remote) {
        co_await turns.maybeYield();
        const QJsonValue idValue = r.value(idKey);
        if (!idValue.isString() || (r.value(kindKey).toString() == QLatin1String("dictation") &&
                                    !imports.contains(pass.localId(idValue.toString()))))
            continue;
        const QString id = pass.localId(idValue.toString());
        if (r.value(kindKey).toString() == QLatin1String("note"))
            notesExpected.emplace_back(id, r);
        else
            expected.insert(id, expectedEntry(pass, r, id));
    }
    QFuture<QJsonObject> making = QtConcurrent::run(
        &m_stateWork, [entries = std::move(expected), received = std::move(notesExpected)] {
            QJsonObject all = entries;
            for (const auto& [id, r] : received) {
                Record form = portable(r);
                form.insert(idKey, id);
                all.insert(id, entryFrom(r, id, hash(madeHereNote(form)), 0, true));
            }
            return all;
        });
    const QJsonObject made = co_await making;
    co_await expect(pass, made);
    // The items to be shown as saved copies, as the pass knows them: as read, or as it wrote them.
    QHash<QString, Local> shown;
    for (const QString& id : copies) {
        if (const auto found = index.find(id); found != index.end())
            shown.insert(id, local[*found]);
    }

    for (const Record& r : remote) {
        co_await turns.maybeYield();
        const QJsonValue idValue = r.value(idKey);
        if (!idValue.isString())
            continue;
        QString id = pass.localId(idValue.toString());
        const bool imported = imports.contains(id);
        if (r.value(kindKey).toString() == QLatin1String("dictation") && !imported)
            continue;
        if (kinds.contains(id) && kinds.value(id) != kindOf(r)) {
            // Two items under one id would each overwrite the other in the web library at every
            // pass. When the item here has (or would get) a web record of its own, under the id
            // spelt otherwise, the received one gets an id of its own here, linked to its record.
            // Otherwise the received record holds the item's web id, and the item moves to an id
            // of its own, where the saves below send it: the web library keeps one record per id
            // in any letter case, so an item without a record there never gets one under it.
            if (isTrue(r.value(deletedKey)))
                continue;
            const QJsonObject held = pass.baseline.value(id).toObject();
            if (held.isEmpty() ? ownRecords.value(id) == kinds.value(id)
                               : webId(held, id) != idValue.toString()) {
                id = Json::uuidText(
                         QUuid::createUuidV5(movedNamespace, kindOf(r) + u':' + idValue.toString()))
                         .toLower();
                pass.aliases.insert(idValue.toString(), id);
            } else if (co_await moveAside(pass, kinds.value(id), id)) {
                index.remove(id);
                kinds.remove(id);
            }
            if (kinds.contains(id) && kinds.value(id) != kindOf(r)) {
                qCWarning(lcWorkspace).noquote()
                    << "skipped a" << kindOf(r) << "record under the id of a local"
                    << kinds.value(id) + u':' << id;
                continue;
            }
        }
        const auto found = index.find(id);
        QJsonValue b = pass.baseline.value(id);
        // An entry of another web record whose id differs only in case tells nothing of this one.
        if (b.isObject() && webId(b.toObject(), id) != idValue.toString())
            b = QJsonValue();
        const qint64 rv = versionOf(r);
        const qint64 bv = b.isObject() ? versionOf(b.toObject()) : 0;
        if (found != index.end() && id == settingsId && adoptUnchosenSettings(r)) {
            pass.applied = true;
            if (const auto made = co_await localRecord(id))
                local[*found] = *made;
        }
        bool take = false;
        if (found == index.end()) {
            take = imported || !b.isObject() || rv != bv;
        } else if (rv != bv && local[*found].hash == hash(madeHere(pass.localForm(r)))) {
            // Already the same here (a pass that lost its baseline applied it): nothing to
            // apply, and nothing to save against a version this computer never had.
            enter(pass, id, entryFrom(r, id, local[*found].hash, 0, true));
        } else if (rv != bv) {
            take = b.isObject() && b.toObject().value(hashKey).isString() &&
                   b.toObject().value(hashKey).toString() == local[*found].hash;
        }
        if (take) {
            ReadAs readAs;
            if (found != index.end())
                readAs.hash = local[*found].hash;
            std::optional<Local> made;
            const bool taken = co_await applyAndEnter(pass, r, id, readAs, 0, true, &made);
            if (copies.contains(id)) {
                if (made)
                    shown.insert(id, *made);
                else if (taken)
                    shown.remove(id);
            }
            if (isTrue(r.value(deletedKey)))
                kinds.remove(id);
            else
                kinds.insert(id, kindOf(r));
        }
    }

    co_await showAsCopies(pass, std::move(shown));
    // The baseline holds what was written: once it is on disk, the entries expected go.
    if (!pass.received.isEmpty()) {
        co_await persist(pass, false);
        clearExpected(pass);
    } else if (pass.unkept > 0) {
        keep(pass);
    }

    // Save what changed here, one record at a time. A conflict copy made meanwhile enters the
    // baseline but not this index; only entries known before the saves can be deletions, or the
    // copy of a refused word would be deleted from the web library as soon as it was made.
    const QStringList known = pass.baseline.keys();
    freeOn(m_notesWork, std::move(local));
    local = co_await localRecords();
    QSet<QString> present;
    for (const Local& l : local) {
        co_await turns.maybeYield();
        const QJsonValue idValue = l.record.value(idKey);
        if (!idValue.isString())
            continue;
        const QString id = idValue.toString();
        // A second local item of one id (left by an earlier clash) is not saved over the first.
        if (present.contains(id))
            continue;
        present.insert(id);
        const QJsonObject b = pass.baseline.value(id).toObject();
        if (isTrue(b.value(deletedKey)) || b.value(hashKey).toString() == l.hash)
            continue;
        // Settings nobody chose here are the program's defaults, not a choice to send.
        if (id == settingsId && !defaults.contains(styleKey) && !defaults.contains(languageKey))
            continue;
        Record record = l.record;
        record.insert(idKey, webId(b, id));
        co_await upload(pass, saveBody(record, versionOf(b)));
    }

    // Words and snippets removed here are removed from the web library; nothing else is.
    const QJsonObject entries = pass.baseline;
    for (const QString& id : known) {
        const QJsonObject b = entries.value(id).toObject();
        if (present.contains(id) || isTrue(b.value(deletedKey)))
            continue;
        const QString kind = b.value(kindKey).toString();
        if (kind != QLatin1String("word") && kind != QLatin1String("snippet"))
            continue;
        QJsonObject deletion;
        deletion.insert(idKey, webId(b, id));
        deletion.insert(kindKey, kind);
        deletion.insert(deletedKey, true);
        co_await upload(pass, saveBody(deletion, versionOf(b)));
    }

    if (pass.notTaken.isEmpty())
        pass.state.remove(notTakenKey);
    else
        pass.state.insert(notTakenKey, pass.notTaken);
    co_await persist(pass);
    emit changed();
    freeOn(m_notesWork, std::move(read), std::move(records), std::move(remote), std::move(local));
}
