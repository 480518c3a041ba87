#pragma once

#include "audio/SectionWriterConfiguration.h"
#include "notes/controller/NotesEnvironment.h"
#include "notes/processing/NoteQuestion.h"
#include "notes/processing/NoteTab.h"
#include "notes/store/ListedNote.h"
#include "notes/store/Note.h"
#include "notes/store/NoteRecorder.h"
#include "notes/store/NoteSource.h"
#include "notes/store/NotesRecordingLimit.h"
#include "notes/store/NotesStore.h"
#include "records/HostedRemaining.h"

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class HostedError;
class NotePlayer;
class NoteProcessor;
class QTimer;
struct NoteTurn;
struct SpeakerNameSuggestion;

// The two level meters of the live view, apart from the controller so that their eight ticks a
// second redraw only the views that show levels.
class RecordingMeters : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double microphone READ microphone WRITE setMicrophone NOTIFY microphoneChanged)
    Q_PROPERTY(double system READ system WRITE setSystem NOTIFY systemChanged)

public:
    explicit RecordingMeters(double microphone = 0, double system = 0, QObject* parent = nullptr);

    double microphone() const { return m_microphone; }
    double system() const { return m_system; }
    // Each write announces itself, also when the level is unchanged.
    void setMicrophone(double level);
    void setSystem(double level);

signals:
    void microphoneChanged();
    void systemChanged();

private:
    double m_microphone;
    double m_system;
};

// How notes cut their recordings into sections, for recording and for recovery at launch.
inline constexpr SectionWriterConfiguration sectionConfiguration{16000, 30, 2, 50, 0.3, 1.0};

// The notes controller: the one main-thread object through which the notes pages, the recorder
// pill and the application model see and change meeting notes. It owns the store's worker, the
// processor, the player of the selected note and, while a recording runs, its recorder.
//
// Store reads and writes run in order on a one-thread pool owned here and are awaited, so a
// note file of megabytes never stalls painting. A stopped recording's last section and its note
// are written on that worker too; the destructor waits for the worker, so a quit that stopped a
// recording still leaves its note stored as finishing.
class NotesModel : public QObject
{
    Q_OBJECT

public:
    // The live recording; present exactly while one runs.
    struct Recording
    {
        QUuid noteID;
        NoteSource source = NoteSource::room;
        qint64 elapsedMs = 0;
        QString microphoneName;
        bool capturesSystemAudio = false;
        std::optional<QString> callApp;
        std::optional<QString> systemAudioNote;
        bool limitWarning = false;
        friend bool operator==(const Recording&, const Recording&) = default;
    };

    // The "What are you recording?" sheet.
    struct StartSheet
    {
        NoteSource source = NoteSource::room;
        std::optional<QString> callApp;
        bool systemAudioSupported = false;
        friend bool operator==(const StartSheet&, const StartSheet&) = default;
    };

    using Questions = std::map<QUuid, std::vector<NoteQuestion>>;

    static inline const QString newNoteTitle = QStringLiteral("New recording");
    static constexpr qint64 leastFreeBytes = 999'999'999; // this many or fewer refuse a start
    static constexpr int mostHighlights = 200;
    static constexpr int longestHighlightLabel = 80;
    static constexpr int longestTitle = 120;
    static constexpr int longestSpeakerName = 40;
    static constexpr int toastMilliseconds = 2000;
    static constexpr int meterIntervalMs = 125;
    static constexpr int questionsKept = 5;
    static inline const QString activityReason =
        QStringLiteral("Recording a note the person started");

    static inline const QString freeSpaceProblem = QStringLiteral(
        "There is less than 1 GB free on this computer. Free up some space, then record.");
    static inline const QString microphoneProblem =
        QStringLiteral("Allow microphone access in the system settings, then try again.");
    static inline const QString notSavedProblem = QStringLiteral(
        "The recording could not be saved on this computer. Check the disk, then try again.");
    static inline const QString microphoneStartProblem = QStringLiteral(
        "The microphone could not start. Check the input in the system settings, then try again.");
    static inline const QString systemAudioNotCaptured =
        QStringLiteral("This computer’s audio couldn’t be captured, so only your microphone is "
                       "recorded.");
    static inline const QString systemAudioUnsupported =
        QStringLiteral("Recording this computer’s audio needs a sound output device, so only "
                       "your microphone is recorded.");
    static inline const QString limitReachedTitle = QStringLiteral("Recording limit reached");
    static inline const QString limitReachedBody =
        QStringLiteral("Your note is saved and is being written up.");
    static inline const QString stoppedUnexpectedlyTitle =
        QStringLiteral("Recording stopped unexpectedly");
    static inline const QString noteCopied = QStringLiteral("Note copied");
    // A longer share document is mailed as an attachment.
    static constexpr qsizetype longestMailBody = 16 * 1024;

    // "This recording stops and saves itself in one minute, at its 2 h limit."
    static QString limitWarningText(qint64 limitMs);

    // A live controller has a processor and runs every operation; a preview one touches no file,
    // microphone or web service (its state is filled directly).
    NotesModel(NotesEnvironment environment, bool live, QObject* parent = nullptr);
    ~NotesModel() override;

    // Published state.
    const std::vector<Note>& notes() const { return m_notes; }
    // The notes the latest read of the list left out, as someone else could change them.
    const NotesStore::LeftOut& leftOut() const { return m_leftOut; }
    const std::optional<QUuid>& selectedID() const { return m_selectedID; }
    const QString& search() const { return m_search; }
    void setSearch(const QString& search);
    NoteTab tab() const { return m_tab; }
    void setTab(NoteTab tab);
    const std::optional<Recording>& recording() const { return m_recording; }
    const std::optional<StartSheet>& startSheet() const { return m_startSheet; }
    const std::optional<QString>& startProblem() const { return m_startProblem; }
    bool isStarting() const { return m_isStarting; }
    const QSet<QUuid>& workingIDs() const { return m_workingIDs; }
    const std::optional<QString>& toast() const { return m_toast; }
    const Questions& questions() const { return m_questions; }
    // The questions of one note, newest first.
    std::vector<NoteQuestion> questions(const QUuid& noteID) const;

    NotesRecordingLimit recordingLimit() const { return m_recordingLimit; }
    RecordingMeters& meters() const { return *m_meters; }
    NotePlayer& player() const { return *m_player; }
    bool isLive() const { return m_live; }
    const NotesEnvironment& environment() const { return m_env; }
    NotesStore& store() const { return *m_env.store; }

    std::optional<Note> selectedNote() const;
    // The rows of the notes that match the search, in list order (never copies of whole notes).
    std::vector<ListedNote> visibleNotes() const;
    // Whether the note's processing runs (its pass or a queued one).
    bool isWorking(const QUuid& id) const;

    // Set by the application model before load().
    std::function<QString()> language = [] { return QStringLiteral("auto"); };
    std::function<void(const HostedRemaining&)> onRemaining = [](const HostedRemaining&) {};
    std::function<void(const HostedError&)> onAccountError = [](const HostedError&) {};
    std::function<void(const QString& title, const QString& body)> onRecordingEnded =
        [](const QString&, const QString&) {};
    std::function<void(const QString& body)> onLimitWarning = [](const QString&) {};

    // Launch: repairs interrupted recordings, lists the notes and resumes unfinished ones.
    QCoro::Task<void> load();
    bool isLoaded() const { return m_loaded; }
    // After another computer changed the notes on disk: the list is read again, a copy newer
    // here is kept, and the selection and player follow. Nothing while a recording runs or
    // starts (its note is made after the read). Interrupted recordings are not repaired and
    // finishing notes not resumed: a recording just stopped is still being written behind.
    QCoro::Task<void> reload();

    // Selection.
    void select(const std::optional<QUuid>& id);

    // Recording.
    void requestRecording();
    void dismissStartSheet();
    QCoro::Task<bool> startRecording(NoteSource source);
    // Ends the recording at once; its files and note are written behind.
    void stopRecording();

    // Edits; each publishes the note the store wrote.
    void addHighlight();
    void bookmark(const QUuid& id, qint64 atMs);
    void renameHighlight(const QUuid& highlightID, const QUuid& noteID, const QString& label);
    void deleteHighlight(const QUuid& highlightID, const QUuid& noteID);
    void rename(const QUuid& id, const QString& title);
    void setSpeakerNames(const QUuid& id, const QString& you, const QString& them);
    void acceptNameSuggestion(const QUuid& id, const SpeakerNameSuggestion& suggestion);
    void dismissNameSuggestion(const QUuid& id, const SpeakerNameSuggestion& suggestion);
    void restoreTranscript(const QUuid& id);
    void removeAudio(const QUuid& id);
    void deleteNote(const QUuid& id);
    void retry(const QUuid& id);
    void refreshSummary(const QUuid& id);
    void copy(const QString& text, const QString& confirmation);
    // Replaces the passage at `index`, which must still be `turn` (sync may have replaced the
    // turns while the edit sheet was open); true when the edit was stored.
    QCoro::Task<bool> editTurn(QUuid id, qsizetype index, NoteTurn turn, QString text,
                               QString name);

    // The share document in the local zone.
    static QString shareDocument(const Note& note);
    // The share document of a note: copied, saved as a text file, or handed to the mail program.
    void copyShare(const Note& note);
    QCoro::Task<bool> saveShare(Note note, QString path);
    QCoro::Task<bool> emailShare(Note note);

    // Questions.
    void ask(const QUuid& id, const QString& question);
    void retryQuestion(const QUuid& noteID, const QUuid& questionID);

    // A preview's state, filled directly (a live controller is driven by its operations).
    void setPreviewState(std::vector<Note> notes, std::optional<QUuid> selectedID,
                         std::optional<Recording> recording, std::optional<StartSheet> sheet,
                         Questions questions);

signals:
    // The list changed as a whole (a note added, removed or reordered).
    void notesChanged();
    // One listed note was replaced in place.
    void noteChanged(const QUuid& id);
    void selectedIDChanged();
    void searchChanged();
    void tabChanged();
    void recordingChanged();
    void startSheetChanged();
    void startProblemChanged();
    void isStartingChanged();
    void workingIDsChanged();
    void toastChanged();
    // The questions of one note changed.
    void questionsChanged(const QUuid& noteID);
    // load() finished.
    void loaded();
    void leftOutChanged();

private:
    // Tests reach the private publication and scheduling steps through it.
    friend struct NotesModelProbe;

    // Runs `work` on the store's thread and hands back its result.
    template <class F> auto onStore(F work);
    // A note read or written on the store's thread, handed over without a copy.
    using StoredNote = std::shared_ptr<std::optional<Note>>;
    QFuture<StoredNote> update(const QUuid& id, std::function<void(Note&)> change);
    QFuture<StoredNote> read(const QUuid& id);
    // update(), then apply() of the written note.
    QCoro::Task<void> updateAndApply(const QUuid& id, std::function<void(Note&)> change);
    QCoro::Task<void> publish(QFuture<StoredNote> written);
    QCoro::Task<void> apply(Note note);
    void applyListed(Note note, std::size_t index);
    // The notes read again by reload(), taken into the list.
    void take(std::vector<Note>& stored);
    void setLeftOut(NotesStore::LeftOut leftOut);
    void syncPlayer(const Note& note);
    void work(const QUuid& id);
    QCoro::Task<void> runPass(QUuid id, std::shared_ptr<std::stop_source> stop);
    void handle(const NoteRecorder::Event& event, const QUuid& noteID);
    QCoro::Task<void> closeSection(QUuid id, qint64 index, qint64 endMs);
    QCoro::Task<void> finishRecording(std::shared_ptr<NoteRecorder> recorder, QUuid id);
    void startMeterTimer();
    void stopMeterTimer();
    void refreshMeters();
    QCoro::Task<void> runAsk(QUuid noteID, QUuid questionID, QString question,
                             std::vector<HostedSummaryPart> parts, Note note);
    // Shows `text` for a moment in the notes window.
    void showToast(const QString& text);
    QCoro::Task<void> runDelete(QUuid id);
    QCoro::Task<void> runRemoveAudio(QUuid id);
    QCoro::Task<void> runRetry(QUuid id);
    QCoro::Task<void> runRefreshSummary(QUuid id);
    static void sortHighlights(Note& note);
    void setWorking(const QUuid& id, bool working);
    void setRecording(std::optional<Recording> recording);
    void setStartProblem(std::optional<QString> problem);
    void setIsStarting(bool starting);
    void setSelectedID(std::optional<QUuid> id);
    std::optional<std::size_t> indexOf(const QUuid& id) const;

    NotesEnvironment m_env;
    bool m_live;
    NotesRecordingLimit m_recordingLimit = NotesRecordingLimit::two;

    std::vector<Note> m_notes;
    NotesStore::LeftOut m_leftOut;
    std::optional<QUuid> m_selectedID;
    QString m_search;
    NoteTab m_tab = NoteTab::summary;
    std::optional<Recording> m_recording;
    std::optional<StartSheet> m_startSheet;
    std::optional<QString> m_startProblem;
    bool m_isStarting = false;
    QSet<QUuid> m_workingIDs;
    std::optional<QString> m_toast;
    Questions m_questions;
    bool m_loaded = false;

    RecordingMeters* m_meters;
    NotePlayer* m_player;
    // Store work, in order; declared before the processor, which is destroyed first.
    std::unique_ptr<QThreadPool> m_storePool;
    std::shared_ptr<NoteProcessor> m_processor;
    std::shared_ptr<NoteRecorder> m_recorder;
    QTimer* m_meterTimer = nullptr;
    QTimer* m_toastTimer = nullptr;
    NotesEnvironment::Activity m_recordingActivity;
    QHash<QUuid, std::shared_ptr<std::stop_source>> m_processing;
    QSet<QUuid> m_pendingWork;
    QSet<QUuid> m_retryRequested;
    QSet<QUuid> m_blocked;
};
