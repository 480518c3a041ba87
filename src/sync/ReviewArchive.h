#pragma once

#include "notes/store/Note.h"
#include "notes/store/NotesStore.h"
#include "platform/Timestamp.h"
#include "service/HostedClient.h"
#include "sync/ReviewStorage.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

class Defaults;
class QTimer;

// The quality review archive: private copies of dictations and meeting notes, with their audio,
// kept per account on disk and uploaded for review while the account allows it and the user has
// switched it on.
//
// The object lives on the main thread, which alone touches the settings: it keeps copies of the
// switch, the account's review flag and the account's identifier, and writes every status line.
// All file work, the upload timer and the upload pass run on the archive's one worker thread, in
// order, so captures and acknowledgements never interleave and need no lock. capture() and
// captureNote() only queue: callers (the main thread, the notes store inside its lock) never wait
// for hashing or disk writes.
class ReviewArchive : public QObject
{
    Q_OBJECT

public:
    static inline const QString enabledKey = QStringLiteral("reviewArchiveEnabled");
    static inline const QString statusKey = QStringLiteral("reviewArchiveStatus");

    static inline const QString waitingStatus = QStringLiteral("Waiting to upload");
    static inline const QString queueFullStatus =
        QStringLiteral("Review queue is full; connect to upload saved records");
    static inline const QString noteFailedStatus =
        QStringLiteral("Review capture failed; original note is unchanged");
    static inline const QString dictationFailedStatus =
        QStringLiteral("Review capture failed; dictation is unchanged");
    static inline const QString pausedStatus =
        QStringLiteral("Uploads paused; saved copies remain");
    static inline const QString retryStatus =
        QStringLiteral("Upload paused; saved records will retry automatically");
    static inline const QString uploadedPrefix = QStringLiteral("Uploaded ");

    static constexpr int recordsPerPass = 10;

    struct Options
    {
        QString root; // the archive folder; one folder per account below it
        Defaults* defaults = nullptr;
        std::unique_ptr<HostedClient> service;
        bool automaticallyUpload = true;
        // Whether the account allows review; main thread. None: the cached account view's flag.
        std::function<bool()> canReview;
        Clock now = &Timestamp::now;
        // "<short version> (<build>)"; empty: from the application's version.
        QString version;
        // The notes captured when the archive is switched on; empty: the default notes folder.
        QString notesRoot;
        std::chrono::milliseconds firstTick{2000};
        std::chrono::milliseconds tickInterval{60000};
        QLocale locale;
    };

    explicit ReviewArchive(Options options, QObject* parent = nullptr);
    ~ReviewArchive() override;

    // Main thread.
    bool canReview() const;
    bool isEnabled() const;
    QString status() const;
    // Reads the switch, the review flag and the account anew (after an account change).
    void refresh();
    // Starts the upload timer once: first tick after 2 s, then every 60 s.
    void start();
    // Starts an upload pass unless one runs or uploading is not allowed.
    void kick();
    // On: only while the account allows review; stores the switch, then captures every stored
    // note and starts a pass. Off: stores the switch and the paused status; nothing is deleted.
    void setEnabled(bool enabled);

    // Any thread: queue one record for the worker.
    void capture(ReviewRecord record);
    void captureNote(const Note& note, const QString& folder);
    // The notes store's review hook.
    NotesStore::ReviewCapture noteCapture();

    // The version written into manifests for this build's application version.
    static QString versionText(const QString& shortVersion, const QString& build);
    // The account folder records of the signed-in account go to; empty when none.
    QString accountFolder() const;

    // Tests and quit: returns once everything queued so far has run on the worker.
    void waitForQueuedWork();

signals:
    void statusChanged(const QString& status);
    void enabledChanged(bool enabled);
    // After each upload pass, however it ended.
    void passFinished();

private:
    struct Gate
    {
        bool enabled = false;
        bool allowed = false;
        QString accountId;
        bool open() const { return enabled && allowed && !accountId.isEmpty(); }
    };

    Gate gate() const;
    void post(std::function<void()> work);
    // Worker side.
    // `offered`: the gate when the copy was offered. `kick`: start a pass after a taken record
    // (not while switching on captures every note).
    void runCapture(const ReviewRecord& record, const QString& failureStatus, const Gate& offered,
                    bool kick);
    void runNoteCapture(const Note& note, const QString& folder, const Gate& offered, bool kick);
    void kickOnWorker();
    QCoro::Task<void> upload();
    // From the worker: written on the main thread while the switch is still on.
    void postStatus(const QString& text);
    void writeStatus(const QString& text);

    Options m_options;
    QString m_version;
    mutable std::mutex m_gateLock;
    Gate m_gate;

    QThread m_thread;
    QObject* m_worker = nullptr; // lives on m_thread
    QTimer* m_timer = nullptr;   // worker thread
    bool m_timerStarted = false; // main thread
    bool m_uploading = false;    // worker thread
    std::stop_source m_stop;
};
