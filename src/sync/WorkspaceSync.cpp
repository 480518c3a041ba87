#include "sync/WorkspaceSync.h"

#include "platform/HttpTransport.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/Text.h"
#include "platform/TransportError.h"
#include "service/HostedClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcWorkspace, "workspace-sync")

namespace {

const QString idKey = QStringLiteral("id");
const QString kindKey = QStringLiteral("kind");
const QString versionKey = QStringLiteral("version");
const QString deletedKey = QStringLiteral("deleted");
const QString hashKey = QStringLiteral("hash");
const QString recordKey = QStringLiteral("record");
const QString baselineKey = QStringLiteral("baseline");
const QString revisionKey = QStringLiteral("revision");
const QString importKey = QStringLiteral("historyImportV2");
const QString outboxKey = QStringLiteral("outbox");
const QString recoveryKey = QStringLiteral("recovery");
// The id of a baseline entry's record as the web library spells it, when that is not the form
// used here.
const QString webIdKey = QStringLiteral("webId");
// Ids that items of this computer move to when a record of another kind holds theirs.
const QUuid movedNamespace(QStringLiteral("5d0b6f8e-4a53-4c1e-9a57-2f6de1c0b7a4"));
// Records of the web library that a full list here did not take, offered again at every pass.
const QString notTakenKey = QStringLiteral("notTaken");
// What a pass learns from its read, kept as last written when a pass fails.
const QStringList readKeys{revisionKey, importKey};
constexpr qsizetype historyLimit = 60;
// Applied records whose baseline entries are kept on disk together, at the least; and the
// longest time an entry waits.
constexpr qsizetype keepCount = 100;
constexpr qint64 keepEveryMs = 1000;

// The keys of `state` that a read set.
QJsonObject readPart(const QJsonObject& state)
{
    QJsonObject part;
    for (const QString& key : readKeys) {
        if (state.contains(key))
            part.insert(key, state.value(key));
    }
    return part;
}

// Ids are UUIDs in any letter case: in a pass one item has one id, the lower-case form.
QString canonicalId(const QString& id)
{
    const auto uuid = Json::parseUuid(id);
    return uuid ? Json::uuidText(*uuid).toLower() : id;
}

// The id of a baseline entry's record in the web library.
QString webId(const QJsonObject& entry, const QString& id)
{
    return entry.value(webIdKey).toString(id);
}

bool isTrue(const QJsonValue& value)
{
    return value.isBool() && value.toBool();
}

qint64 versionOf(const QJsonObject& object, qint64 whenAbsent = 0)
{
    return Json::wholeInt64(object.value(versionKey)).value_or(whenAbsent);
}

QString kindOf(const QJsonObject& received)
{
    const QJsonValue kind = received.value(kindKey);
    return kind.isString() ? kind.toString() : QStringLiteral("note");
}

// The baseline entry of a received record.
QJsonObject entryFrom(const QJsonObject& received, const QString& hash, qint64 versionWhenAbsent,
                      bool withDeleted)
{
    QJsonObject entry{{hashKey, hash},
                      {versionKey, versionOf(received, versionWhenAbsent)},
                      {kindKey, kindOf(received)}};
    if (withDeleted)
        entry.insert(deletedKey, isTrue(received.value(deletedKey)));
    const QString id = received.value(idKey).toString();
    if (id != canonicalId(id))
        entry.insert(webIdKey, id);
    return entry;
}

QJsonObject saveBody(const QJsonObject& record, qint64 expectedVersion)
{
    return {{QStringLiteral("action"), QStringLiteral("workspace-save")},
            {recordKey, record},
            {QStringLiteral("expectedVersion"), expectedVersion},
            {QStringLiteral("mutationId"), Json::uuidText(QUuid::createUuid())}};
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

// Resolves once everything set in `defaults` so far is on disk; fails with the sentence when
// that write fails.
QFuture<void> whenWritten(Defaults& defaults)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    defaults.whenWritten([promise] { promise->finish(); },
                         [promise] {
                             promise->setException(
                                 WorkspaceSync::SyncError(WorkspaceSync::stateNotSavedMessage));
                             promise->finish();
                         });
    return future;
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

// One record of this computer's library with its content hash.
struct WorkspaceSync::Local
{
    Record record;
    QString hash;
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

    // The id here of the item of a web id.
    QString localId(const QString& id) const { return aliases.value(id, canonicalId(id)); }
    // A received record as it would be made here, to compare with the local records.
    Record localForm(const Record& received) const
    {
        Record record = portable(received);
        if (record.value(idKey).isString())
            record.insert(idKey, localId(record.value(idKey).toString()));
        return record;
    }
    QJsonArray notTaken;
    // Baseline entries not yet kept on disk, and since when.
    qsizetype unkept = 0;
    QElapsedTimer sinceKept;
};

WorkspaceSync::WorkspaceSync(Defaults& defaults, const PendingRecordingStore& recordings,
                             QString notesRoot, std::shared_ptr<std::mutex> notesLock,
                             EndpointSource localService, QObject* parent)
    : QObject(parent)
    , defaults(defaults)
    , data(defaults, recordings)
    , notes(std::move(notesRoot), std::move(notesLock))
    , m_localService(std::move(localService))
{
    m_notesWork.setMaxThreadCount(1);
}

WorkspaceSync::~WorkspaceSync()
{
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
            qCWarning(lcWorkspace) << "baseline not kept after a failed pass:" << e.what();
        }
        emit changed();
    }
    busy = false;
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

    const QJsonValue outbox = pass.state.value(outboxKey);
    if (outbox.isObject())
        co_await upload(pass, outbox.toObject());

    const qint64 since = isTrue(pass.state.value(importKey))
                             ? Json::wholeInt64(pass.state.value(revisionKey)).value_or(0)
                             : -1;
    QJsonObject readBody;
    readBody.insert(QStringLiteral("action"), QStringLiteral("workspace-read"));
    readBody.insert(QStringLiteral("sinceRevision"), since);
    const Answer read = co_await post(pass, readBody);
    pass.state.insert(importKey, true);
    if (const auto revision = Json::wholeInt64(read.body.value(revisionKey)))
        pass.state.insert(revisionKey, *revision);

    std::vector<Record> remote;
    const QJsonValue records = read.body.value(QStringLiteral("records"));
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
    for (const Record& r : remote)
        readIds.insert(r.value(idKey).toString());
    for (const QJsonValue& v : pass.state.value(notTakenKey).toArray()) {
        if (v.isObject() && !readIds.contains(v.toObject().value(idKey).toString()))
            remote.push_back(v.toObject());
    }

    std::vector<Local> local = co_await localRecords();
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
            // of its own, where the saves below send it.
            if (isTrue(r.value(deletedKey)))
                continue;
            if (webId(pass.baseline.value(id).toObject(), id) != idValue.toString()) {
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
        } else if (rv != bv && local[*found].hash == hash(pass.localForm(r))) {
            // Already the same here (a pass that lost its baseline applied it): nothing to
            // apply, and nothing to save against a version this computer never had.
            enter(pass, id, entryFrom(r, local[*found].hash, 0, true));
        } else if (rv != bv) {
            take = b.isObject() && b.toObject().value(hashKey).isString() &&
                   b.toObject().value(hashKey).toString() == local[*found].hash;
        }
        if (take) {
            co_await applyAndEnter(pass, r, id);
            if (isTrue(r.value(deletedKey)))
                kinds.remove(id);
            else
                kinds.insert(id, kindOf(r));
        }
    }

    if (pass.unkept > 0)
        keep(pass);

    // Save what changed here, one record at a time. A conflict copy made meanwhile enters the
    // baseline but not this index; only entries known before the saves can be deletions, or the
    // copy of a refused word would be deleted from the web library as soon as it was made.
    const QStringList known = pass.baseline.keys();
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
}

QCoro::Task<std::vector<WorkspaceSync::Local>> WorkspaceSync::localRecords()
{
    std::vector<Local> out;
    for (Record& r : dataRecords())
        out.push_back({r, hash(r)});
    NotesStore* store = &notes;
    QFuture<std::vector<Local>> reading = QtConcurrent::run(&m_notesWork, [store] {
        std::vector<Local> made;
        for (const Note& note : store->loadAll()) {
            if (auto record = noteRecord(note))
                made.push_back({*record, hash(*record)});
        }
        return made;
    });
    std::vector<Local> notesMade = co_await reading;
    std::move(notesMade.begin(), notesMade.end(), std::back_inserter(out));
    const Record settings = settingsRecord();
    out.push_back({settings, hash(settings)});
    co_return out;
}

QCoro::Task<std::optional<WorkspaceSync::Local>> WorkspaceSync::localRecord(QString id)
{
    for (Record& r : dataRecords()) {
        if (r.value(idKey).toString() == id)
            co_return Local{r, hash(r)};
    }
    if (const auto uuid = Json::parseUuid(id)) {
        NotesStore* store = &notes;
        const QUuid noteId = *uuid;
        QFuture<std::optional<Local>> reading =
            QtConcurrent::run(&m_notesWork, [store, noteId]() -> std::optional<Local> {
                const auto note = store->load(noteId);
                if (!note)
                    return std::nullopt;
                const auto record = noteRecord(*note);
                if (!record)
                    return std::nullopt;
                return Local{*record, hash(*record)};
            });
        if (auto found = co_await reading)
            co_return found;
    }
    if (id == settingsId) {
        const Record settings = settingsRecord();
        co_return Local{settings, hash(settings)};
    }
    co_return std::nullopt;
}

QCoro::Task<bool> WorkspaceSync::applyRecord(Record record)
{
    if (record.value(kindKey).toString() != QLatin1String("note"))
        co_return applyData(record);
    NotesStore* store = &notes;
    QFuture<void> writing =
        QtConcurrent::run(&m_notesWork, [store, record] { applyNote(*store, record); });
    co_await writing;
    co_return true;
}

void WorkspaceSync::countNotTaken(Pass& pass, const Record& record)
{
    ++(kindOf(record) == QLatin1String("word") ? pass.wordsNotTaken : pass.snippetsNotTaken);
    pass.notTaken.append(record);
}

QCoro::Task<void> WorkspaceSync::applyAndEnter(Pass& pass, Record record, QString id,
                                               qint64 versionWhenAbsent, bool withDeleted)
{
    m_altered = false;
    Record here = record;
    here.insert(idKey, id);
    if (!co_await applyRecord(here)) {
        // Without an entry it is neither saved nor deleted from here.
        countNotTaken(pass, record);
        co_return;
    }
    pass.applied = true;
    // Changed here to keep a local entry of the same name: entered as received, so that the
    // saves send the change back (or delete the received one, whose content the local one holds).
    const bool altered = m_altered;
    const auto made = co_await localRecord(id);
    enter(pass, id,
          entryFrom(record, made && !altered ? made->hash : hash(pass.localForm(record)),
                    versionWhenAbsent, withDeleted));
}

void WorkspaceSync::enter(Pass& pass, const QString& id, const QJsonObject& entry)
{
    pass.baseline.insert(id, entry);
    ++pass.unkept;
    if (!pass.sinceKept.isValid())
        pass.sinceKept.start();
    // Each keep writes the whole baseline: in batches that grow with it, the pass stays linear.
    if (pass.unkept >= std::max(keepCount, pass.baseline.size() / 8) ||
        pass.sinceKept.elapsed() >= keepEveryMs)
        keep(pass);
}

void WorkspaceSync::keep(Pass& pass)
{
    // So a pass that is killed does not apply again what it applied. Nothing waits for the
    // disk: nothing is sent on the strength of it.
    QJsonObject state = keptState(pass);
    state.insert(baselineKey, pass.baseline);
    defaults.setData(statePrefix + pass.uid, Json::canonical(state));
    pass.unkept = 0;
    pass.sinceKept.restart();
}

QJsonObject WorkspaceSync::keptState(const Pass& pass)
{
    QJsonObject state = pass.state;
    for (const QString& key : readKeys) {
        if (pass.written.contains(key))
            state.insert(key, pass.written.value(key));
        else
            state.remove(key);
    }
    return state;
}

QCoro::Task<void> WorkspaceSync::persist(Pass& pass)
{
    pass.state.insert(baselineKey, pass.baseline);
    const QByteArray bytes = Json::canonical(pass.state);
    defaults.setData(statePrefix + pass.uid, bytes);
    // A save must not go out before the outbox that names it is on disk.
    co_await whenWritten(defaults);
    pass.written = readPart(pass.state);
}

QCoro::Task<WorkspaceSync::Answer> WorkspaceSync::post(Pass& pass, QJsonObject body)
{
    if (pass.stop.stop_requested())
        throw OperationCancelled();
    body.insert(QStringLiteral("accountId"), pass.uid);
    if (transport)
        co_return co_await transport(body, pass.token, pass.stop);
    const Answer answer = co_await send(body, pass.token, pass.stop);
    if (answer.body.value(QStringLiteral("error")).toString() == QLatin1String("account_changed"))
        throw SyncError(accountChangedMessage);
    if (answer.status != 200 && answer.status != 409) {
        const QJsonValue message = answer.body.value(QStringLiteral("message"));
        throw SyncError(message.isString() ? message.toString() : unavailableMessage);
    }
    co_return answer;
}

QCoro::Task<WorkspaceSync::Answer> WorkspaceSync::send(QJsonObject body, QString token,
                                                       std::stop_token stop)
{
    if (!m_session)
        m_session = HostedClient::makeSession();
    HttpTransport* session = m_session.get();
    const EndpointSource localService = m_localService;
    // The answer is read on the worker too: a large library's first read is many megabytes.
    struct Received
    {
        HttpResponse response;
        QJsonObject body;
    };
    QFuture<Received> transfer =
        QtConcurrent::run(session->pool(), [session, localService, body, token, stop] {
            HttpRequest request;
            QUrl base = HostedClient::productionBaseURL();
            if (localService) {
                std::optional<LocalServiceEndpoint> endpoint;
                try {
                    endpoint = localService();
                } catch (const HostedError&) {
                    // The service could not start; the account's own calls say why.
                }
                if (!endpoint) {
                    Received none;
                    none.response.failureKind = TransportError::Kind::cannotConnectToHost;
                    return none;
                }
                base = endpoint->baseURL();
                request.trustedCertificate = endpoint->certificatePem;
            }
            request.url = QUrl(base.toString() + QStringLiteral("account"));
            request.headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + token.toUtf8()}};
            request.idleTimeout = std::chrono::seconds(idleTimeoutSeconds);
            request.maxAnswerBytes = maxAnswerBytes;
            request.body = Json::canonical(body);
            Received received{session->post(request, stop), {}};
            if (received.response.outcome == HttpResponse::Outcome::answered) {
                const QJsonDocument document = QJsonDocument::fromJson(received.response.body);
                if (document.isObject())
                    received.body = document.object();
            }
            return received;
        });
    const Received received = co_await transfer;
    const HttpResponse& response = received.response;
    switch (response.outcome) {
    case HttpResponse::Outcome::cancelled:
        throw OperationCancelled();
    case HttpResponse::Outcome::failed:
    case HttpResponse::Outcome::foreignServer:
        qCInfo(lcWorkspace) << "request failed:" << response.failure;
        throw TransportError(response.failureKind);
    case HttpResponse::Outcome::unreadable:
        // Not an HTTP answer: status 0.
        co_return Answer{};
    case HttpResponse::Outcome::answered:
        break;
    }
    co_return Answer{response.status, received.body};
}

QCoro::Task<void> WorkspaceSync::upload(Pass& pass, QJsonObject body)
{
    pass.state.insert(outboxKey, body);
    co_await persist(pass);
    const Answer answer = co_await post(pass, body);
    const QJsonValue saved = answer.body.value(recordKey);
    if (answer.status == 200 && saved.isObject() && saved.toObject().value(idKey).isString()) {
        const QJsonObject s = saved.toObject();
        bool taken = true;
        const QJsonObject recovery = body.value(recoveryKey).toObject();
        const QJsonValue original = recovery.value(QStringLiteral("originalID"));
        const QJsonValue remote = recovery.value(QStringLiteral("remote"));
        if (original.isString() && remote.isObject()) {
            // A conflict copy sent again: finish what its first sending could not.
            taken = co_await applyRecord(s);
            if (taken)
                pass.applied = true;
            else
                countNotTaken(pass, s);
            const QString originalId = pass.localId(original.toString());
            const auto local = co_await localRecord(originalId);
            const QJsonValue localHash = recovery.value(QStringLiteral("localHash"));
            if (local && localHash.isString() && local->hash == localHash.toString() &&
                kindOf(remote.toObject()) == kindOf(local->record))
                co_await applyAndEnter(pass, remote.toObject(), originalId);
        }
        if (taken)
            pass.baseline.insert(pass.localId(s.value(idKey).toString()),
                                 entryFrom(s, hash(pass.localForm(s)), 0, true));
        pass.state.remove(outboxKey);
        co_await persist(pass);
        co_return;
    }

    // Refused: the record changed in the web library. The local edit becomes a copy.
    const QJsonValue refusedValue = body.value(recordKey);
    if (!refusedValue.isObject() || isTrue(refusedValue.toObject().value(deletedKey)))
        throw SyncError(changedElsewhereMessage);
    const QJsonObject refused = refusedValue.toObject();
    const QString refusedId = pass.localId(refused.value(idKey).toString());
    const QJsonValue current = answer.body.value(recordKey);
    if (current.isObject() && kindOf(current.toObject()) != kindOf(refused)) {
        // Not an edit elsewhere but another item under this id: this one moves to an id of its
        // own and is saved there once.
        if (const auto moved = co_await moveAside(pass, kindOf(refused), refusedId)) {
            co_await applyAndEnter(pass, current.toObject(), refusedId);
            pass.state.remove(outboxKey);
            co_await persist(pass);
            if (const auto made = co_await localRecord(*moved))
                co_await upload(pass, saveBody(made->record, 0));
            co_return;
        }
    }
    QJsonObject copy = refused;
    copy.insert(idKey, Json::uuidText(QUuid::createUuid()).toLower());
    const QString copyTitle = copyName(refused);
    copy.insert(QStringLiteral("title"), copyTitle);
    // A snippet is known by its trigger: a copy with the same one would replace the original
    // wherever it is applied.
    if (kindOf(refused) == QLatin1String("snippet")) {
        QJsonObject fields = refused.value(QStringLiteral("data")).toObject();
        fields.insert(QStringLiteral("trigger"), copyTitle);
        copy.insert(QStringLiteral("data"), fields);
    }
    QJsonObject copyBody = saveBody(copy, 0);
    QJsonObject recovery;
    recovery.insert(QStringLiteral("originalID"), refused.value(idKey).toString());
    recovery.insert(QStringLiteral("remote"), current.toObject());
    recovery.insert(QStringLiteral("localHash"), hash(pass.localForm(refused)));
    copyBody.insert(recoveryKey, recovery);
    pass.state.insert(outboxKey, copyBody);
    co_await persist(pass);
    const Answer copied = co_await post(pass, copyBody);
    const QJsonValue savedCopy = copied.body.value(recordKey);
    if (copied.status != 200 || !savedCopy.isObject())
        throw SyncError(copyNotSavedMessage);
    co_await applyAndEnter(pass, savedCopy.toObject(), copy.value(idKey).toString(), 1, false);

    if (current.isObject() && kindOf(current.toObject()) == kindOf(refused)) {
        const auto local = co_await localRecord(refusedId);
        if (local && local->hash == hash(pass.localForm(refused)))
            co_await applyAndEnter(pass, current.toObject(), refusedId, 0, false);
    }
    pass.state.remove(outboxKey);
    co_await persist(pass);
}

QString WorkspaceSync::copyName(const Record& refused) const
{
    const QString title = refused.value(QStringLiteral("title")).toString();
    const QString kind = kindOf(refused);
    // Words and snippets are known by their spelling and trigger, which a copy must not share
    // with any other, or it would take that one's place wherever it is applied.
    if (kind == QLatin1String("word")) {
        const auto words = data.dictionaryEntries();
        return AppDataStore::copyName(
            title, AppDataStore::maxSpellingLength, [&words](const QString& name) {
                return std::any_of(words.begin(), words.end(), [&](const auto& w) {
                    return Text::caseInsensitiveEqual(w.spelling, name);
                });
            });
    }
    if (kind == QLatin1String("snippet")) {
        const auto snippets = data.snippets();
        const QJsonValue trigger = refused.value(QStringLiteral("data"))[QStringLiteral("trigger")];
        return AppDataStore::copyName(
            trigger.isString() ? trigger.toString() : title, AppDataStore::maxTriggerLength,
            [&snippets](const QString& name) {
                return std::any_of(snippets.begin(), snippets.end(), [&](const auto& s) {
                    return Text::caseInsensitiveEqual(s.trigger, name);
                });
            });
    }
    return Text::graphemePrefix(title + AppDataStore::copySuffix, titleLimit);
}

QCoro::Task<std::optional<QString>> WorkspaceSync::moveAside(Pass& pass, QString kind, QString id)
{
    const auto from = Json::parseUuid(id);
    if (!from)
        co_return std::nullopt;
    // The same on every computer, so that computers moving one item agree where it goes.
    const QUuid to = QUuid::createUuidV5(movedNamespace, kind + u':' + id);
    bool moved = false;
    if (kind == QLatin1String("word")) {
        moved = data.moveWord(*from, to);
    } else if (kind == QLatin1String("snippet")) {
        moved = data.moveSnippet(*from, to);
    } else if (kind == QLatin1String("dictation")) {
        moved = data.moveDictation(*from, to);
    } else if (kind == QLatin1String("note")) {
        NotesStore* store = &notes;
        const QUuid noteId = *from;
        QFuture<bool> moving = QtConcurrent::run(
            &m_notesWork, [store, noteId, to] { return store->moveNote(noteId, to); });
        moved = co_await moving;
    }
    if (!moved)
        co_return std::nullopt;
    pass.applied = true;
    qCInfo(lcWorkspace).noquote() << "a" << kind << "moved from" << id << "to"
                                  << to.toString(QUuid::WithoutBraces)
                                  << "for a record of another kind under its id";
    co_return Json::uuidText(to).toLower();
}
