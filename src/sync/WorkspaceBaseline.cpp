// The local records of a pass and the baseline it keeps of them.
#include "sync/WorkspacePass.h"

#include <QFuture>
#include <QJsonDocument>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>

using namespace workspace;

namespace {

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

} // namespace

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

std::optional<WorkspaceSync::Local> WorkspaceSync::dataRecord(const QString& id) const
{
    for (Record& r : dataRecords()) {
        if (r.value(idKey).toString() == id)
            return Local{r, hash(r)};
    }
    if (id == settingsId) {
        const Record settings = settingsRecord();
        return Local{settings, hash(settings)};
    }
    return std::nullopt;
}

QCoro::Task<std::optional<WorkspaceSync::Local>> WorkspaceSync::localRecord(QString id)
{
    if (auto found = dataRecord(id))
        co_return found;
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
    co_return std::nullopt;
}

std::optional<QString> WorkspaceSync::dataHash(const QString& id) const
{
    if (const auto found = dataRecord(id))
        return found->hash;
    return std::nullopt;
}

QCoro::Task<WorkspaceSync::Written> WorkspaceSync::applyRecord(Record record, ReadAs readAs)
{
    using Outcome = Written::Outcome;
    const QString id = record.value(idKey).toString();
    if (record.value(kindKey).toString() != QLatin1String("note")) {
        // Words, snippets, dictations and the settings change on this thread only: the check
        // and the write run without a turn of the event loop between them.
        if (dataHash(id) != readAs.hash)
            co_return Written{Outcome::changedHere, std::nullopt};
        if (!applyData(record))
            co_return Written{Outcome::notTaken, std::nullopt};
        Written written{Outcome::taken, dataRecord(id)};
        if (afterWrite)
            afterWrite(id);
        co_return written;
    }
    NotesStore* store = &notes;
    QFuture<Written> writing =
        QtConcurrent::run(&m_notesWork, [store, record, readAs, id, hook = afterWrite] {
            std::optional<Note> note;
            if (!applyNote(*store, record, readAs, &note))
                return Written{Outcome::changedHere, std::nullopt};
            if (hook)
                hook(id);
            // The note as written, not read again: an edit made after the write is the user's, for
            // the saves to send.
            Written written;
            if (note)
                if (auto made = noteRecord(*note))
                    written.made = Local{*made, hash(*made)};
            return written;
        });
    co_return co_await writing;
}

void WorkspaceSync::countNotTaken(Pass& pass, const Record& record)
{
    // One record offered twice in a pass (read, then refused a deletion) is one entry not taken.
    const QJsonValue id = record.value(idKey);
    for (qsizetype i = 0; i < pass.notTaken.size(); ++i) {
        if (pass.notTaken.at(i).toObject().value(idKey) == id) {
            pass.notTaken.replace(i, record);
            return;
        }
    }
    ++(kindOf(record) == QLatin1String("word") ? pass.wordsNotTaken : pass.snippetsNotTaken);
    pass.notTaken.append(record);
}

QCoro::Task<bool> WorkspaceSync::applyAndEnter(Pass& pass, Record record, QString id, ReadAs readAs,
                                               qint64 versionWhenAbsent, bool withDeleted,
                                               std::optional<Local>* made)
{
    m_altered = false;
    Record here = record;
    here.insert(idKey, id);
    // A word or snippet changed here reaches the disk with its entry: a restart between the two
    // would take a renamed or joined one for a new item and save it again.
    std::optional<Defaults::Together> together;
    if (record.value(kindKey).toString() != QLatin1String("note"))
        together.emplace(defaults);
    const Written written = co_await applyRecord(here, readAs);
    if (written.outcome == Written::Outcome::changedHere) {
        // Edited since the pass read it: the saves send that edit against the entry as it is,
        // and the web library's version meets it as any other computer's edit does.
        qCInfo(lcWorkspace).noquote()
            << "left a" << kindOf(record) << id << "that changed here while the pass ran";
        co_return false;
    }
    if (written.outcome == Written::Outcome::notTaken) {
        // Without an entry it is neither saved nor deleted from here: an entry left by an item
        // removed here would send that removal again at every pass, though the web library's
        // edit wins over it.
        countNotTaken(pass, record);
        if (!dataRecord(id))
            pass.baseline.remove(id);
        co_return false;
    }
    pass.applied = true;
    if (made)
        *made = written.made;
    // Changed here to keep a local entry of the same name: entered as received, so that the
    // saves send the change back (or delete the received one, whose content the local one holds).
    const bool altered = m_altered;
    enter(pass, id,
          written.made && !altered
              ? entryFrom(record, id, written.made->hash, versionWhenAbsent, withDeleted)
              : expectedEntry(pass, record, id, versionWhenAbsent, withDeleted));
    if (altered)
        keep(pass, true);
    co_return true;
}

QJsonObject WorkspaceSync::expectedEntry(const Pass& pass, const Record& record, const QString& id,
                                         qint64 versionWhenAbsent, bool withDeleted) const
{
    // Hashed under the id it has here, which an alias of the web id may not give.
    Record form = pass.localForm(record);
    form.insert(idKey, id);
    return entryFrom(record, id, hash(madeHere(form)), versionWhenAbsent, withDeleted);
}

QCoro::Task<void> WorkspaceSync::expect(Pass& pass, const QJsonObject& entries)
{
    if (entries.isEmpty())
        co_return;
    // Added to those of a killed pass that this one has not kept yet.
    if (pass.received.isEmpty())
        pass.received = entries;
    else
        for (auto it = entries.begin(); it != entries.end(); ++it)
            pass.received.insert(it.key(), it.value());
    // With the state: that the read completed is on disk too, so that a restart reads
    // deletions.
    pass.state.insert(baselineKey, pass.baseline);
    const quint64 generation = ++m_stateMade;
    QFuture<std::pair<QByteArray, QByteArray>> encoding =
        QtConcurrent::run(&m_stateWork, [state = keptState(pass), received = pass.received] {
            return std::pair(Json::canonical(state), Json::canonical(received));
        });
    const std::pair<QByteArray, QByteArray> bytes = co_await encoding;
    {
        const Defaults::Together together(defaults);
        store(statePrefix + pass.uid, bytes.first, generation);
        defaults.setData(receivedPrefix + pass.uid, bytes.second);
    }
    co_await whenWritten(defaults);
}

void WorkspaceSync::clearExpected(Pass& pass)
{
    if (pass.received.isEmpty())
        return;
    pass.received = {};
    defaults.remove(receivedPrefix + pass.uid);
}

QCoro::Task<void> WorkspaceSync::takeExpected(Pass& pass)
{
    if (const auto stored = defaults.data(receivedPrefix + pass.uid)) {
        const QJsonDocument document = QJsonDocument::fromJson(*stored);
        if (document.isObject())
            pass.received = document.object();
    }
    const QJsonObject expected = pass.received;
    if (expected.isEmpty())
        co_return;
    QHash<QString, QString> here;
    const std::vector<Local> local = co_await localRecords();
    for (const Local& l : local) {
        const QString id = l.record.value(idKey).toString();
        if (!here.contains(id))
            here.insert(id, l.hash);
    }
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QString id = it.key();
        const QJsonObject entry = it.value().toObject();
        const QJsonObject held = pass.baseline.value(id).toObject();
        // The baseline already knows that version or a later one of the record.
        if (!held.isEmpty() && webId(held, id) == webId(entry, id) &&
            versionOf(held) >= versionOf(entry))
            continue;
        // An item that holds the version as written, or none where a deletion was received: an
        // item changed otherwise was edited here, before or after the write.
        const bool holds = here.contains(id) ? here.value(id) == entry.value(hashKey).toString()
                                             : isTrue(entry.value(deletedKey));
        if (!holds)
            continue;
        pass.baseline.insert(id, entry);
        const QString web = webId(entry, id);
        if (canonicalId(web) != id)
            pass.aliases.insert(web, id);
    }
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

void WorkspaceSync::keep(Pass& pass, bool atOnce)
{
    // So a pass that is killed does not apply again what it applied. Nothing waits for the
    // disk: nothing is sent on the strength of it.
    QJsonObject state = keptState(pass);
    state.insert(baselineKey, pass.baseline);
    pass.unkept = 0;
    pass.sinceKept.restart();
    const QString key = statePrefix + pass.uid;
    const quint64 generation = ++m_stateMade;
    if (atOnce) {
        store(key, Json::canonical(state), generation);
        return;
    }
    // The text of a baseline of thousands of entries took the main thread tens of milliseconds.
    m_stateWork.start([this, key, state = std::move(state), generation] {
        QByteArray bytes = Json::canonical(state);
        QMetaObject::invokeMethod(
            this,
            [this, key, bytes = std::move(bytes), generation] { store(key, bytes, generation); },
            Qt::QueuedConnection);
    });
}

void WorkspaceSync::store(const QString& key, const QByteArray& bytes, quint64 generation)
{
    // A state made earlier never replaces one made later.
    if (generation <= m_stateStored)
        return;
    m_stateStored = generation;
    defaults.setData(key, bytes);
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

QCoro::Task<void> WorkspaceSync::persist(Pass& pass, bool withRead)
{
    pass.state.insert(baselineKey, pass.baseline);
    const quint64 generation = ++m_stateMade;
    QFuture<QByteArray> encoding =
        QtConcurrent::run(&m_stateWork, [state = withRead ? pass.state : keptState(pass)] {
            return Json::canonical(state);
        });
    const QByteArray bytes = co_await encoding;
    store(statePrefix + pass.uid, bytes, generation);
    // A save must not go out before the outbox that names it is on disk.
    co_await whenWritten(defaults);
    if (withRead)
        pass.written = readPart(pass.state);
}
