/*
 * Stores copies of notes and dictations in the signed-in account's folder and sends them to the
 * service in pieces. A copy goes from the caller through post() to the worker, where runCapture()
 * stores it and may start a pass; upload() then sends each pending record's pieces, followed by
 * its manifest. refresh() condenses the settings into the gate, which the worker reads under a
 * lock, and status texts return to the main thread through postStatus(). After a change of switch
 * or account, refresh() has to run before the next capture or kick, or the worker acts on the old
 * state.
 */
#include "sync/ReviewArchive.h"

#include "platform/DateTimeText.h"
#include "platform/Defaults.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "service/AccountView.h"
#include "service/HostedClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QTimer>

#include <cmath>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcReviewStorage)

namespace {

// Milliseconds since 1970, truncated; 0 for a moment no signed 64-bit count can hold.
qint64 unixMilliseconds(Timestamp moment)
{
    // Fractions are cut towards zero: 1.2345 s gives 1234 ms, and -0.0015 s gives -1 ms.
    const double ms = std::trunc(moment.unixSeconds() * 1000.0);
    // The bounds lie just inside the signed 64-bit range (about 9.22e18), because converting a
    // double outside that range, or a NaN, to an integer is undefined.
    if (!std::isfinite(ms) || ms < -9.2e18 || ms > 9.2e18)
        return 0;
    return qint64(ms);
}

// A plain file name: no folder, not "." or "..".
bool isBareName(const QString& name)
{
    // The name gets joined to the note's folder, so a separator or ".." could lead out of it.
    return !name.isEmpty() && !name.contains(u'/') && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

QJsonObject pieceRequest(const QString& digest, const QByteArray& piece)
{
    // JSON strings cannot carry raw bytes, so the piece travels as Base64, which makes 4
    // characters of every 3 bytes.
    return QJsonObject{
        {"action", "chunk"}, {"hash", digest}, {"data", QString::fromLatin1(piece.toBase64())}};
}

QJsonObject commitRequest(const QJsonObject& manifest)
{
    return QJsonObject{{"action", "commit"}, {"manifest", manifest}};
}

// Ends a pass quietly: switched off, signed out, another account, or quitting.
struct PassStopped
{};

} // namespace

ReviewArchive::ReviewArchive(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // The default reads the cached account view at each call, so a later refresh() sees a changed
    // flag; without a cached view, review counts as not allowed.
    if (!m_options.canReview) {
        Defaults* defaults = m_options.defaults;
        m_options.canReview = [defaults] {
            const std::optional<AccountView> view = AccountView::cached(*defaults);
            return view && view->reviewArchive;
        };
    }
    if (m_options.notesRoot.isEmpty())
        m_options.notesRoot = NotesStore::defaultRoot();
    m_version = m_options.version.isEmpty()
                    ? versionText(QCoreApplication::applicationVersion(), QString())
                    : m_options.version;

    m_thread.setObjectName(QStringLiteral("review-archive"));
    // The worker has no parent because Qt refuses to move an object with a parent to another
    // thread; the destructor deletes it instead.
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    m_thread.start(QThread::LowPriority);
    // Until this runs the gate is closed, and any copy offered would be dropped.
    refresh();
}

ReviewArchive::~ReviewArchive()
{
    // Copies already offered are taken before quitting; a pass in flight is cut short.
    waitForQueuedWork();
    // Comes after the wait above, so that queued captures are still stored; from here on no new
    // pass starts and a running one ends at its next check.
    m_stop.request_stop();
    // A pass waiting on a request ends with the cancelled transfer; give it a moment.
    for (int i = 0; i < 100; ++i) {
        bool busy = false;
        // The flag belongs to the worker, so it is read there. Blocking for each answer also
        // leaves the worker's event loop free between polls to resume the pass; 100 polls 50 ms
        // apart give it about 5 seconds.
        QMetaObject::invokeMethod(
            m_worker, [this] { return m_uploading; }, Qt::BlockingQueuedConnection, &busy);
        if (!busy)
            break;
        QThread::msleep(50);
    }
    // A QTimer has to be stopped and deleted on the thread it lives on, while that thread still
    // runs its event loop.
    QMetaObject::invokeMethod(
        m_worker,
        [this] {
            delete m_timer;
            m_timer = nullptr;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    // The worker object may be deleted from this thread only once its own thread has ended.
    m_thread.wait();
    delete m_worker;
}

QString ReviewArchive::versionText(const QString& shortVersion, const QString& build)
{
    // "1.4" and "27" give "1.4 (27)"; two empty texts give "development (0)".
    return (shortVersion.isEmpty() ? QStringLiteral("development") : shortVersion) +
           QStringLiteral(" (") + (build.isEmpty() ? QStringLiteral("0") : build) + u')';
}

bool ReviewArchive::canReview() const
{
    return m_options.canReview();
}

bool ReviewArchive::isEnabled() const
{
    return m_options.defaults->storedBool(enabledKey).value_or(false);
}

QString ReviewArchive::status() const
{
    return m_options.defaults->string(statusKey).value_or(QString());
}

void ReviewArchive::refresh()
{
    // The new gate is built in full before the lock is taken, so the worker cannot see a new
    // account paired with the old switch, and the lock is held just for the copy.
    Gate fresh;
    fresh.enabled = isEnabled();
    fresh.allowed = canReview();
    if (const std::optional<AccountView> view = AccountView::cached(*m_options.defaults))
        fresh.accountId = view->account.id;
    const std::lock_guard lock(m_gateLock);
    m_gate = fresh;
}

ReviewArchive::Gate ReviewArchive::gate() const
{
    const std::lock_guard lock(m_gateLock);
    return m_gate;
}

QString ReviewArchive::accountFolder() const
{
    // Needs an account but not an open gate: the folder is also given while the switch is off.
    const Gate g = gate();
    return g.accountId.isEmpty() || m_options.root.isEmpty()
               ? QString()
               : ReviewStorage::accountFolder(m_options.root, g.accountId);
}

void ReviewArchive::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_worker, std::move(work), Qt::QueuedConnection);
}

void ReviewArchive::waitForQueuedWork()
{
    // The empty call queues behind earlier work and returns once it has run. Calling this from the
    // worker itself would deadlock. An upload suspended on a request is not waited for, since it
    // has given the event loop back.
    QMetaObject::invokeMethod(
        m_worker, [] {}, Qt::BlockingQueuedConnection);
}

void ReviewArchive::start()
{
    if (m_timerStarted)
        return;
    m_timerStarted = true;
    const auto first = m_options.firstTick;
    const auto interval = m_options.tickInterval;
    post([this, first, interval] {
        // Created inside the posted work because a QTimer can only be started on the thread it
        // belongs to.
        m_timer = new QTimer;
        m_timer->setTimerType(Qt::CoarseTimer);
        m_timer->setInterval(first);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this, interval] {
            // The first timeout switches from the short initial delay to the regular interval:
            // with the defaults, ticks come about 2 s and 62 s after the start.
            m_timer->setInterval(interval);
            // The switch and the account are read on the main thread.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    refresh();
                    kick();
                },
                Qt::QueuedConnection);
        });
        m_timer->start();
    });
}

void ReviewArchive::kick()
{
    post([this] { kickOnWorker(); });
}

void ReviewArchive::setEnabled(bool enabled)
{
    if (enabled) {
        if (!canReview())
            return;
        // The switch is stored and the gate refreshed before gate() is copied below; in another
        // order the copy would be closed and every note skipped.
        m_options.defaults->setBool(enabledKey, true);
        refresh();
        emit enabledChanged(true);
        start();
        const QString notesRoot = m_options.notesRoot;
        post([this, notesRoot, offered = gate()] {
            const NotesStore store(notesRoot);
            for (const Note& note : store.loadAll()) {
                const QString upper =
                    QDir(notesRoot).filePath(note.id.toString(QUuid::WithoutBraces).toUpper());
                // The upper-case folder name is preferred when it exists, otherwise the lower-case
                // form that QUuid produces is used. Passing false holds the upload back until the
                // loop is done.
                runNoteCapture(note,
                               PathBytes::exists(upper) ? upper
                                                        : QDir(notesRoot).filePath(note.id.toString(
                                                              QUuid::WithoutBraces)),
                               offered, false);
            }
            kickOnWorker();
        });
        return;
    }
    // Refreshing closes the gate, which stops a running pass at its next check. The paused line is
    // written directly because postStatus() drops texts while the switch is off.
    m_options.defaults->setBool(enabledKey, false);
    refresh();
    writeStatus(pausedStatus);
    emit enabledChanged(false);
}

// The account and the switch are those of the moment a copy is offered: another account that
// signs in before the worker reaches it never gets it.
void ReviewArchive::capture(ReviewRecord record)
{
    post([this, record = std::move(record), offered = gate()] {
        runCapture(record,
                   record.feature == QLatin1String("notes") ? noteFailedStatus
                                                            : dictationFailedStatus,
                   offered, true);
    });
}

void ReviewArchive::captureNote(const Note& note, const QString& folder)
{
    post([this, note, folder, offered = gate()] { runNoteCapture(note, folder, offered, true); });
}

NotesStore::ReviewCapture ReviewArchive::noteCapture()
{
    // The hook keeps a plain pointer to this archive, so it must not be called after the archive
    // is destroyed.
    return [this](const Note& note, const QString& folder) { captureNote(note, folder); };
}

void ReviewArchive::runNoteCapture(const Note& note, const QString& folder, const Gate& offered,
                                   bool kick)
{
    ReviewRecord record;
    record.feature = QStringLiteral("notes");
    record.group = note.id.toString(QUuid::WithoutBraces).toLower();
    record.createdMs = unixMilliseconds(note.createdAt);
    record.title = note.title;
    record.state = rawValue(note.state);
    record.data = note.encoded();
    const QDir dir(folder);
    if (note.audioRemoved) {
    } else if (note.audioFile && isBareName(*note.audioFile)) {
        record.audio.push_back({*note.audioFile, dir.filePath(*note.audioFile), nullptr});
    } else {
        // Also reached when the audio file's name is not a bare one: "a/b.wav" is passed over and
        // the closed sections are taken, index 3 as "part-3.wav".
        for (const NoteSection& section : note.sections) {
            if (!section.closed)
                continue;
            const QString name = QStringLiteral("part-%1.wav").arg(section.index);
            record.audio.push_back({name, dir.filePath(name), nullptr});
        }
    }
    runCapture(record, noteFailedStatus, offered, kick);
}

void ReviewArchive::runCapture(const ReviewRecord& record, const QString& failureStatus,
                               const Gate& offered, bool kick)
{
    // Tests the gate from the time of the offer, not the current one, so a copy offered while the
    // switch was on is still stored if it has been turned off since.
    if (!offered.open())
        return;
    try {
        ReviewStorage storage(ReviewStorage::accountFolder(m_options.root, offered.accountId));
        switch (storage.capture(record, unixMilliseconds(m_options.now()), m_version)) {
        case ReviewStorage::Outcome::queueFull:
            postStatus(queueFullStatus);
            return;
        case ReviewStorage::Outcome::unchanged:
            return;
        case ReviewStorage::Outcome::taken:
            // Posted before the kick so that this line reaches the main thread ahead of any status
            // from the pass.
            postStatus(waitingStatus);
            if (kick)
                kickOnWorker();
            return;
        }
    } catch (const FileError& e) {
        LogFile::warn(lcReviewStorage(), "review capture failed:", e);
        postStatus(failureStatus);
    }
}

void ReviewArchive::kickOnWorker()
{
    // A kick during a pass is dropped, not remembered; records left over wait for a later kick,
    // such as the next timer tick.
    if (!m_options.automaticallyUpload || m_uploading || !m_options.service ||
        m_stop.stop_requested() || !gate().open())
        return;
    // Set before the call because the coroutine starts running at once. Its task is not kept:
    // upload() clears the flag itself when it ends.
    m_uploading = true;
    upload();
}

QCoro::Task<void> ReviewArchive::upload()
{
    const Gate started = gate();
    // The pass goes on only while the switch, the flag and the account stay as they were.
    const auto stillAllowed = [this, &started] {
        // The gate is read anew each time, since it may have changed while the pass was suspended
        // on a request.
        const Gate now = gate();
        return now.open() && now.accountId == started.accountId && !m_stop.stop_requested();
    };
    try {
        if (!stillAllowed())
            throw PassStopped();
        ReviewStorage storage(ReviewStorage::accountFolder(m_options.root, started.accountId));
        storage.tidy();
        for (const ReviewStorage::Pending& record : storage.pending(recordsPerPass)) {
            for (const QString& digest : record.digests) {
                if (!stillAllowed())
                    throw PassStopped();
                // Lets an interrupted record resume: if the third of three pieces failed, the next
                // pass sends only that one.
                if (storage.isSent(digest))
                    continue;
                // Built before the await: g++ 12 miscompiles literals inside one.
                const QJsonObject body = pieceRequest(digest, storage.readChunk(digest));
                co_await m_options.service->uploadReview(body, m_stop.get_token());
                // Marked as sent only after the upload has returned; a request that throws leaves
                // the piece to be sent again.
                storage.acknowledge(digest);
            }
            if (!stillAllowed())
                throw PassStopped();
            // The manifest goes last, when all its pieces have been sent, and the local one is
            // removed only after the commit succeeds, so a failure keeps the record pending.
            const QJsonObject commit = commitRequest(record.manifest);
            co_await m_options.service->uploadReview(commit, m_stop.get_token());
            storage.removeManifest(record.name);
            postStatus(uploadedPrefix + DateTimeText::mediumDateShortTime(
                                            m_options.now().toDateTime(), m_options.locale));
        }
    } catch (const PassStopped&) {
        // Switched off, signed out or another account: stop quietly.
    } catch (...) {
        // A transfer cancelled by quitting also lands here and is no failure to report.
        if (!m_stop.stop_requested())
            postStatus(retryStatus);
    }
    // Both handlers swallow their exceptions so that this line is reached however the pass ended;
    // otherwise no further pass could start and the destructor would poll to its limit.
    m_uploading = false;
    QMetaObject::invokeMethod(this, &ReviewArchive::passFinished, Qt::QueuedConnection);
}

void ReviewArchive::postStatus(const QString& text)
{
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            // A switch turned off since keeps its own line.
            if (isEnabled())
                writeStatus(text);
        },
        Qt::QueuedConnection);
}

void ReviewArchive::writeStatus(const QString& text)
{
    // Stored before the signal, so a slot that calls status() reads the new text.
    m_options.defaults->setString(statusKey, text);
    emit statusChanged(text);
}
