#pragma once

#include "notes/store/Note.h"
#include "notes/store/NotesStore.h"
#include "platform/Defaults.h"
#include "service/AccountWorkspace.h"
#include "service/LocalServiceEndpoint.h"
#include "store/AppDataStore.h"

#include <QException>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

class HttpTransport;

// Keeps the user's library (writing settings, dictation history, dictionary, snippets and notes)
// in step with the account's web library, one pass at a time, by exchanging flat JSON records.
//
// Main thread. A pass gives the thread up while a request runs, while notes are read or written
// (on a worker of its own) and while the state it stores reaches the disk.
class WorkspaceSync : public QObject, public AccountWorkspace
{
    Q_OBJECT

public:
    using Record = QJsonObject;

    // A failure of a pass, in the sentence the user is shown.
    class SyncError : public QException
    {
    public:
        explicit SyncError(QString message)
            : message(std::move(message))
            , m_what(this->message.toUtf8())
        {}
        QString message;
        const char* what() const noexcept override { return m_what.constData(); }
        void raise() const override { throw *this; }
        SyncError* clone() const override { return new SyncError(*this); }

    private:
        QByteArray m_what;
    };

    struct Answer
    {
        int status = 0;
        QJsonObject body;
    };
    // Sends one request body with the token; answers as the service did. Tests only.
    using Transport =
        std::function<QCoro::Task<Answer>(QJsonObject body, QString token, std::stop_token stop)>;
    // Where the local web service answers now; nothing when it does not run.
    using EndpointSource = std::function<std::optional<LocalServiceEndpoint>()>;

    static inline const QString ownerKey = QStringLiteral("workspaceLocalOwnerV1");
    static inline const QString statePrefix = QStringLiteral("workspaceStateV1.");
    // Followed by the account: the baseline entries that the records a pass is writing will have,
    // on disk before the first of them is written, until the state holds them.
    static inline const QString receivedPrefix = QStringLiteral("workspaceReceivedV1.");
    static inline const QString styleKey = QStringLiteral("dictationStyle");
    static inline const QString languageKey = QStringLiteral("dictationLanguage");
    static inline const QString settingsId = QStringLiteral("writing-settings");
    // Another program may spell the settings id in capitals; it is still the one settings record.
    static bool isSettingsId(const QString& id);

    static inline const QString otherAccountMessage =
        QStringLiteral("This computer’s saved library belongs to another account. Use the web "
                       "library for this sign-in.");
    static inline const QString accountChangedMessage =
        QStringLiteral("The signed-in account changed. Open Account and refresh before saving "
                       "again.");
    static inline const QString unavailableMessage =
        QStringLiteral("Account saving is unavailable. Your local work is kept.");
    static inline const QString changedElsewhereMessage =
        QStringLiteral("An item changed on another device. Open the web library to review it; "
                       "your local copy is kept.");
    static inline const QString copyNotSavedMessage =
        QStringLiteral("Your local copy is kept. Retry saving shortly.");
    static inline const QString stateNotSavedMessage =
        QStringLiteral("Account saving could not write its progress on this computer. Your "
                       "local work is kept.");
    // After the count of words, of snippets or of both ("4 words and 1 snippet").
    static inline const QString notTakenMessage =
        QStringLiteral("%1 from your account could not be added here: the list is full. They "
                       "stay in your account.");

    // The largest read answer taken: a large library's first read is big.
    static constexpr qint64 maxAnswerBytes = qint64(256) * 1024 * 1024;
    static constexpr int idleTimeoutSeconds = 30;
    // The longest record title, in user-perceived characters.
    static constexpr qsizetype titleLimit = 200;

    // `notesLock` is the lock every store over the notes folder shares. Without `transport`,
    // requests go over HTTPS to the service base URL, or to the local service when
    // `localService` is given.
    WorkspaceSync(Defaults& defaults, const PendingRecordingStore& recordings, QString notesRoot,
                  std::shared_ptr<std::mutex> notesLock, EndpointSource localService = {},
                  QObject* parent = nullptr);
    ~WorkspaceSync() override;

    Defaults& defaults;
    AppDataStore data;
    NotesStore notes;
    bool busy = false;
    Transport transport;
    // Runs once a pass has read the local library, before it writes what it received. Tests
    // only: the user's edits in that gap.
    std::function<void()> afterLocalRead;
    // Runs right after a record is written into the local library, on the thread that wrote it,
    // with the id written. Tests only: the user's edits, or a kill, at that moment.
    std::function<void(const QString& id)> afterWrite;

    // One pass for the account `uid`. Returns at once while another pass runs.
    QCoro::Task<void> sync(QString uid, QString token, std::stop_token stop = {}) override;
    // How many words and snippets of the web library the last pass could not add to the full
    // lists here; empty when it added all.
    QString notice() const override { return m_notice; }

    // The local library as records: words, snippets, dictations, notes, then the settings.
    std::vector<Record> records() const;
    static Record portable(const Record& record);
    // Lower-case hex SHA-256 of the canonical JSON of the record.
    static QString hash(const Record& record);
    // A nested value of a record's "data" as a list of turns, of bookmarks or as a summary;
    // nothing when it is not one.
    static std::optional<std::vector<NoteTurn>> decodeTurns(const QJsonValue& value);
    static std::optional<std::vector<NoteHighlight>> decodeHighlights(const QJsonValue& value,
                                                                      const QUuid& noteId);
    static std::optional<HostedSummary> decodeSummary(const QJsonValue& value);
    // Writes one received record into the local library. Throws FileError when a note cannot
    // be written.
    void apply(const Record& record);

    // "createdAt" of a received record: a number of milliseconds within the range of dates
    // (±8.64e15), else 0.
    static double createdAtMs(const Record& record);
    // The record of one note; nothing for a note that is not finished.
    static std::optional<Record> noteRecord(const Note& note);
    // What a pass read of the item under a record's id: its hash, or nothing when it had none.
    struct ReadAs
    {
        std::optional<QString> hash;
    };
    // Applies a note record to the store: a locked read-change-write, so a processor's change in
    // between is never lost. With `readAs`, only while the note is still as read: false, and the
    // note left, when it changed since. `written` gets the note as written, if any. Safe on any
    // thread. Throws FileError.
    static bool applyNote(NotesStore& notes, const Record& record,
                          const std::optional<ReadAs>& readAs = std::nullopt,
                          std::optional<Note>* written = nullptr);

signals:
    // After every pass that ends normally, and after a failed pass that changed local data.
    void changed();

private:
    struct Pass;
    struct Local;
    struct Written;

    std::vector<Record> dataRecords() const { return dataRecordsOf(data); }
    static std::vector<Record> dataRecordsOf(const AppDataStore& data);
    Record settingsRecord() const { return settingsRecordOf(defaults); }
    static Record settingsRecordOf(Defaults& defaults);
    // False when a word or snippet was not taken: its list is full.
    bool applyData(const Record& record);
    // The hash of the word, snippet, dictation or settings here under `id`, as made now.
    std::optional<QString> dataHash(const QString& id) const;
    static bool importData(AppDataStore& data, Defaults& defaults, const Record& record,
                           bool* altered);
    // A note as a received record makes it, from the stored one if any; nothing when the stored
    // note is not finished.
    static std::optional<Note> mergedNote(std::optional<Note> stored, const QUuid& id,
                                          const Record& record);
    // The record this computer makes of a received one once it is applied, so that two records
    // are compared by what an item keeps here (no other settlement; settings over the choice
    // here).
    Record madeHere(const Record& received) const;
    // The same for a note record; safe on any thread.
    static Record madeHereNote(const Record& received);
    // Takes the style and the language of a received settings record where the user chose none
    // here; true when it took one.
    bool adoptUnchosenSettings(const Record& record);

    QCoro::Task<void> runPass(Pass& pass);
    // Every local record with its hash; notes are read and hashed on the notes worker.
    QCoro::Task<std::vector<Local>> localRecords();
    // The local record of one identifier, made afresh; only that record is read.
    QCoro::Task<std::optional<Local>> localRecord(QString id);
    // The same for a word, snippet, dictation or the settings, read at once.
    std::optional<Local> dataRecord(const QString& id) const;
    static void countNotTaken(Pass& pass, const Record& record);
    // Writes a received record under the id it has, only while the item there is as the pass
    // read it: the check and the write run under the store's own serialisation, so an edit
    // made meanwhile is never overwritten.
    QCoro::Task<Written> applyRecord(Record record, ReadAs readAs);
    // Applies a received record and enters its baseline entry from the record as now made here.
    // A record not taken gets no entry and is counted for the notice. An item changed since the
    // pass read it is left, with its entry, for the saves to settle against the record; false
    // then. `made` gets the item as written, if any.
    QCoro::Task<bool> applyAndEnter(Pass& pass, Record record, QString id, ReadAs readAs,
                                    qint64 versionWhenAbsent = 0, bool withDeleted = true,
                                    std::optional<Local>* made = nullptr);
    // Older data may hold one id in two spellings in the web library: the lower-case one stays
    // the item of that id, each other becomes an item of its own here, linked to its record.
    // Returns the ids here of those to be shown as saved copies.
    QCoro::Task<QSet<QString>> settleSpellings(Pass& pass, const std::vector<Record>& remote);
    // Gives those items a saved copy's title where they have none yet, each made from the item as
    // the pass knows it (read or written by it) and only while it is still that.
    QCoro::Task<void> showAsCopies(Pass& pass, QHash<QString, Local> known);
    // The title of the conflict copy of a refused record.
    QString copyName(const Record& refused) const;
    // Gives the local item of that kind and id an id of its own; that id, or nothing when there is
    // no such item.
    QCoro::Task<std::optional<QString>> moveAside(Pass& pass, QString kind, QString id);
    QCoro::Task<Answer> post(Pass& pass, QJsonObject body);
    QCoro::Task<Answer> send(QJsonObject body, QString token, std::stop_token stop);
    QCoro::Task<void> upload(Pass& pass, QJsonObject body);
    // Ends an upload: its outbox goes, and the baseline with the entries of what it wrote reaches
    // the disk.
    QCoro::Task<void> settled(Pass& pass);
    // Sends a conflict copy's save. A copy of that version another computer saved first is
    // taken as saved; one deleted since is saved again over the deletion.
    QCoro::Task<Answer> postCopy(Pass& pass, QJsonObject body);
    // The baseline entry a received record gets once written here under `id`, unchanged.
    QJsonObject expectedEntry(const Pass& pass, const Record& record, const QString& id,
                              qint64 versionWhenAbsent = 0, bool withDeleted = true) const;
    // Keeps on disk, before any of them is written, the entries that received records will have
    // once written: a pass killed before it keeps their entries leaves items that the restart
    // knows as received, never as edits made here.
    QCoro::Task<void> expect(Pass& pass, const QJsonObject& entries);
    // The entries of a killed pass's records that their items here hold.
    QCoro::Task<void> takeExpected(Pass& pass);
    // Drops the entries expected, once a state that holds them is on disk.
    void clearExpected(Pass& pass);
    // Sets the baseline entry of `id`; the baseline is kept on disk in batches.
    void enter(Pass& pass, const QString& id, const QJsonObject& entry);
    // Keeps the baseline on disk (without waiting). `atOnce`: set in the defaults before it
    // returns, so that it reaches the disk with what was set together with it.
    void keep(Pass& pass, bool atOnce = false);
    // Sets the state made as `generation`, unless a later one is set already.
    void store(const QString& key, const QByteArray& bytes, quint64 generation);
    // The pass's state with the revision its read reached as last written: what may be kept
    // before the pass has applied everything it read.
    static QJsonObject keptState(const Pass& pass);
    // Writes the state and returns once it is on disk. Without `withRead`, what the pass's read
    // learnt is kept as last written, as `keep` does.
    QCoro::Task<void> persist(Pass& pass, bool withRead = true);

    QString m_notice;
    // Set by the last word or snippet applied when it was kept otherwise than received.
    bool m_altered = false;
    EndpointSource m_localService;
    const PendingRecordingStore& m_recordings;
    std::unique_ptr<HttpTransport> m_session;
    // Notes are read and written here, one at a time, never on the main thread.
    QThreadPool m_notesWork;
    // The stored state is made into text here, one at a time.
    QThreadPool m_stateWork;
    // The states made and the last set in the defaults, counted.
    quint64 m_stateMade = 0;
    quint64 m_stateStored = 0;
};
