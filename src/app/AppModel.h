#pragma once

#include "app/DictationPanels.h"
#include "app/HomeStep.h"
#include "app/MainWindowHost.h"
#include "app/StatusTexts.h"
#include "audio/AudioRecorder.h"
#include "audio/TranscriptionService.h"
#include "desktop/AppTargetTracker.h"
#include "desktop/HotKeyManager.h"
#include "desktop/InsertionService.h"
#include "desktop/InsertionTarget.h"
#include "desktop/TargetUpdate.h"
#include "platform/LoginItem.h"
#include "records/AppSection.h"
#include "records/DictationLanguage.h"
#include "records/DictationModel.h"
#include "records/DictationPhase.h"
#include "records/DictationSessionSettings.h"
#include "records/DictationShortcut.h"
#include "records/DictationStyle.h"
#include "records/DictionaryTestPhase.h"
#include "records/PersonalDictionaryEntry.h"
#include "records/RecordingDuration.h"
#include "records/TranscriptEntry.h"
#include "records/TranscriptionCheckPhase.h"
#include "records/TranscriptionResult.h"
#include "records/VoiceSnippet.h"
#include "records/WritingSurface.h"
#include "service/AccountModel.h"
#include "service/HostedError.h"
#include "store/AppDataStore.h"
#include "words/WordSuggestion.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class Accessibility;
class Clipboard;
class Defaults;
class GlobalHotKeys;
class KeyMonitor;
class NotesModel;
class RecorderPillHost;
class PendingRecordingStore;
class ReviewArchive;
class WindowSystem;

using SurfaceStyles = std::map<WritingSurface, DictationStyle>;

// The controller of the running program: owns the recorders, the desktop services and the
// panels' state, runs every dictation from the shortcut to the delivered text, keeps the
// settings, shortcuts and permissions, and publishes what the tray, the panels and the pages
// show. Lives on the main thread. Its work is split by concern over several source files:
// construction and settings (AppModel.cpp), the recording (AppModelDictation.cpp), targets and
// placement (AppModelTargets.cpp), transcription and live sections
// (AppModelTranscription.cpp), failures and retries (AppModelRecovery.cpp), shortcuts and
// permissions (AppModelSettings.cpp), texts and windows (AppModelPresentation.cpp), and the
// wiring and launch work (AppModelWiring.cpp).
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(DictationPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
    Q_PROPERTY(TranscriptionCheckPhase transcriptionCheckPhase READ transcriptionCheckPhase NOTIFY
                   transcriptionCheckPhaseChanged)
    Q_PROPERTY(DictationShortcut shortcut READ shortcut NOTIFY shortcutChanged)
    Q_PROPERTY(std::optional<QString> hotKeyError READ hotKeyError NOTIFY hotKeyErrorChanged)
    Q_PROPERTY(DictationShortcut notesShortcut READ notesShortcut NOTIFY notesShortcutChanged)
    Q_PROPERTY(std::optional<QString> notesHotKeyError READ notesHotKeyError NOTIFY
                   notesHotKeyErrorChanged)
    Q_PROPERTY(std::optional<QString> launchAtLoginError READ launchAtLoginError NOTIFY
                   launchAtLoginErrorChanged)
    Q_PROPERTY(
        bool launchAtLoginEnabled READ launchAtLoginEnabled NOTIFY launchAtLoginEnabledChanged)
    Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY microphoneGrantedChanged)
    Q_PROPERTY(
        bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
    Q_PROPERTY(std::optional<QString> targetApplicationName READ targetApplicationName NOTIFY
                   targetApplicationNameChanged)
    Q_PROPERTY(bool targetReady READ targetReady NOTIFY targetReadyChanged)
    Q_PROPERTY(bool targetIsSecure READ targetIsSecure NOTIFY targetIsSecureChanged)
    Q_PROPERTY(AppSection selectedSection READ selectedSection WRITE setSelectedSection NOTIFY
                   selectedSectionChanged)
    Q_PROPERTY(DictationStyle style READ style WRITE setStyle NOTIFY styleChanged)
    Q_PROPERTY(DictationLanguage language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(
        bool contextAssist READ contextAssist WRITE setContextAssist NOTIFY contextAssistChanged)
    Q_PROPERTY(bool replyAssist READ replyAssist WRITE setReplyAssist NOTIFY replyAssistChanged)
    Q_PROPERTY(bool fieldMicrophoneEnabled READ fieldMicrophoneEnabled WRITE
                   setFieldMicrophoneEnabled NOTIFY fieldMicrophoneEnabledChanged)
    Q_PROPERTY(QString lastTranscript READ lastTranscript NOTIFY lastTranscriptChanged)
    Q_PROPERTY(DictionaryTestPhase dictionaryTestPhase READ dictionaryTestPhase NOTIFY
                   dictionaryTestPhaseChanged)
    Q_PROPERTY(bool hasCredential READ hasCredential NOTIFY hasCredentialChanged)

public:
    // Turns a recording into text: the transcription service, or a test's stand-in.
    using Transcribe = std::function<QCoro::Task<TranscriptionResult>(
        TranscriptionService::Request, TranscriptionService::ProgressHandler, std::stop_token)>;

    // The two permissions as this desktop has them. Both reads are cheap and never wait.
    struct Permissions
    {
        std::function<bool()> microphoneGranted;
        // Answers whether the microphone may be used, waiting briefly for the sound server.
        std::function<QCoro::Task<bool>()> requestMicrophone;
        std::function<bool()> accessibilityTrusted;
        // Finishes once the desktop has answered whether accessibility is on (bounded): until its
        // first answer just after a start, accessibilityTrusted() reads false. None: it has.
        std::function<QCoro::Task<void>()> accessibilityAnswered;
        // Asks for accessibility to be switched on (the trust prompt).
        std::function<void()> promptAccessibility;
    };

    // What the model asks of the windows above it; main.cpp fills what exists.
    struct Shell
    {
        // Makes the main window; none: showing it only selects the section.
        std::function<std::unique_ptr<MainWindowHost>()> makeMainWindow;
        // Closes the popover or whatever other small window has the keyboard.
        std::function<void()> orderOutKeyWindow;
        // Steps aside so that the application used before comes forward.
        std::function<void()> hideApplication;
        // Whether this program is the active application; none: never.
        std::function<bool()> applicationActive;
    };

    // The login item: what it is now, and switching it; both off the main thread, as they read
    // and write a file.
    struct LoginItemPort
    {
        std::function<QCoro::Task<LoginItem::Status>()> status;
        std::function<QCoro::Task<bool>(bool enabled)> setEnabled;
    };

    // The desktop's settings tools for the two permissions.
    struct PrivacySettingsPort
    {
        std::function<bool(const QString& anchor)> canOpen;
        std::function<bool(const QString& anchor)> open;
    };

    struct Environment
    {
        Defaults* defaults = nullptr;
        AccountModel* account = nullptr;
        const PendingRecordingStore* pendingRecordings = nullptr;
        DictationPanels* panels = nullptr;
        WindowSystem* windows = nullptr;
        Accessibility* accessibility = nullptr;
        Clipboard* clipboard = nullptr;
        GlobalHotKeys* hotKeys = nullptr;
        KeyMonitor* keyMonitor = nullptr;
        // Keeps review copies of dictations; none: no copies.
        ReviewArchive* reviewArchive = nullptr;
        AudioRecorder::Environment recorder;
        Transcribe transcribe;
        Permissions permissions;
        Shell shell;
        LoginItemPort loginItem;
        PrivacySettingsPort privacySettings;
        // Puts a recovered transcript on the clipboard; answers whether that worked. None: the
        // clipboard's text write.
        std::function<bool(const QString&)> copyRecoveredTranscript;
        QStringList arguments;
        // Set once a notes recorder exists: until then the notes shortcut is kept but not
        // grabbed, so it stays free for the rest of the desktop.
        bool hasNotesRecorder = false;
        // The notes controller; none until notes are wired (the shortcut then only opens the
        // notes page).
        NotesModel* notes = nullptr;
        // The floating pill of a notes recording; none: no pill.
        RecorderPillHost* recorderPill = nullptr;
        Clock now = &Timestamp::now;
        // The pause before the launch retry, so tests need not wait a second.
        std::chrono::milliseconds launchRetryDelay{1000};
    };

    static inline const QString dictationShortcutKey = QStringLiteral("dictationShortcut");
    static inline const QString notesShortcutKey = QStringLiteral("notesRecordingShortcut");
    static inline const QString styleKey = QStringLiteral("dictationStyle");
    static inline const QString languageKey = QStringLiteral("dictationLanguage");
    static inline const QString contextAssistKey = QStringLiteral("conversationContextAssistV1");
    static inline const QString replyAssistKey = QStringLiteral("replyAssist");
    static inline const QString fieldMicrophoneKey = QStringLiteral("fieldMicrophoneEnabled");
    static inline const QString configuredLaunchAtLoginKey =
        QStringLiteral("configuredLaunchAtLogin");

    static constexpr double minimumSpeechSeconds = 0.35;
    static constexpr int sectionSeconds = 60;
    static constexpr int launchRetryCount = 3;
    static constexpr std::chrono::milliseconds meterInterval{100};
    static constexpr std::chrono::milliseconds accessibilityPollInterval{750};
    static constexpr std::chrono::milliseconds pasteSettleInterval{100};
    static constexpr std::chrono::seconds accessibilityPollLimit{120};

    // A live model wires itself to its components and starts the launch work; a preview model
    // stops after loading its settings and data.
    AppModel(Environment environment, bool live, QObject* parent = nullptr);
    ~AppModel() override;

    // The model's clock.
    Timestamp now() const { return m_env.now(); }

    // Published state.
    const DictationPhase& phase() const { return m_phase; }
    const QString& elapsed() const { return m_elapsed; }
    double level() const { return m_level; }
    const TranscriptionCheckPhase& transcriptionCheckPhase() const
    {
        return m_transcriptionCheckPhase;
    }
    const DictationShortcut& shortcut() const { return m_shortcut; }
    const std::optional<QString>& hotKeyError() const { return m_hotKeyError; }
    const DictationShortcut& notesShortcut() const { return m_notesShortcut; }
    const std::optional<QString>& notesHotKeyError() const { return m_notesHotKeyError; }
    const std::optional<QString>& launchAtLoginError() const { return m_launchAtLoginError; }
    bool launchAtLoginEnabled() const { return m_launchAtLoginEnabled; }
    bool microphoneGranted() const { return m_microphoneGranted; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }
    const std::optional<QString>& targetApplicationName() const { return m_targetApplicationName; }
    bool targetReady() const { return m_targetReady; }
    bool targetIsSecure() const { return m_targetIsSecure; }
    AppSection selectedSection() const { return m_selectedSection; }
    DictationStyle style() const { return m_style; }
    DictationLanguage language() const { return m_language; }
    bool contextAssist() const { return m_contextAssist; }
    bool replyAssist() const { return m_replyAssist; }
    bool fieldMicrophoneEnabled() const { return m_fieldMicrophoneEnabled; }
    const QString& lastTranscript() const { return m_lastTranscript; }
    const std::vector<PersonalDictionaryEntry>& dictionaryEntries() const
    {
        return m_dictionaryEntries;
    }
    const DictionaryTestPhase& dictionaryTestPhase() const { return m_dictionaryTestPhase; }
    const std::vector<VoiceSnippet>& snippets() const { return m_snippets; }
    const std::vector<TranscriptEntry>& history() const { return m_history; }
    // The spellings proposed from the history, as last worked out by refreshWordSuggestions().
    const std::vector<WordSuggestion>& wordSuggestions() const { return m_wordSuggestions; }
    const QSet<QUuid>& transcribingHistoryIDs() const { return m_transcribingHistoryIDs; }
    const SurfaceStyles& surfaceStyles() const { return m_surfaceStyles; }
    // Whether a sign-in is stored, as last read from the keyring (off the main thread).
    bool hasCredential() const { return m_hasCredential; }

    // Constants of every new dictation.
    RecordingDuration recordingDuration() const { return RecordingDuration::sixty; }
    DictationModel dictationModel() const { return DictationModel::hosted; }
    bool allowModelFallback() const { return false; }

    bool isLive() const { return m_live; }
    AccountModel& account() const { return *m_account; }
    NotesModel* notes() const { return m_env.notes; }
    // Whether a notes recording runs.
    bool isNotesRecording() const;
    AppDataStore& dataStore() { return m_dataStore; }
    AudioRecorder& recorder() { return *m_recorder; }
    AppTargetTracker& targetTracker() { return *m_targetTracker; }
    InsertionService& insertion() { return *m_insertion; }
    HotKeyManager& hotKey() { return *m_hotKey; }
    HotKeyManager& notesHotKey() { return *m_notesHotKey; }
    MainWindowHost* mainWindowController() const { return m_mainWindowController.get(); }

    // Settings: each assignment is stored (also one that repeats the value).
    void setStyle(DictationStyle style);
    // After account saving changed the stores: the dictionary, snippets, history, style,
    // language and (when no notes recording runs) the notes as stored now.
    void reloadSavedData();
    void setLanguage(DictationLanguage language);
    void setContextAssist(bool on);
    void setReplyAssist(bool on);
    void setFieldMicrophoneEnabled(bool on);
    // The settings page stores a surface's style through the data store, then sets it here.
    void setSurfaceStyle(WritingSurface surface, std::optional<DictationStyle> style);
    void setSelectedSection(AppSection section);
    void setTestFieldFocused(bool focused) { m_testFieldFocused = focused; }
    bool testFieldFocused() const { return m_testFieldFocused; }

    // Shortcuts and permissions.
    void registerHotKey();
    bool setShortcut(const DictationShortcut& shortcut);
    // The shortcut recorder starts listening anew.
    void clearHotKeyError();
    // The notes shortcut's recorder starts listening anew.
    void clearNotesHotKeyError();
    bool setNotesShortcut(const DictationShortcut& shortcut);
    void refreshPermissions();
    void startAccessibilityPolling();
    bool isPollingAccessibility() const { return m_permissionPollTimer != nullptr; }
    void requestMicrophone();
    void requestCursorInsertion();
    void setLaunchAtLogin(bool enabled);
    // Reads the login item again (off the main thread) and shows it: its refusal while one
    // stands; otherwise `failure` when given, else the error shown before unless that was a
    // refusal.
    QCoro::Task<void> lookAtLaunchAtLogin(std::optional<QString> failure = std::nullopt);
    // Starts the desktop's settings tool at "Privacy_Microphone" or "Privacy_Accessibility";
    // false when none is installed.
    bool openPrivacySettings(const QString& anchor);
    bool canOpenPrivacySettings(const QString& anchor) const;

    // Tools of the pages.
    void checkTranscriptionStatus();
    void copyLastTranscript();
    // Inserts a developer's text at the focused field; only with a "--qa-" switch.
    QCoro::Task<bool> insertQAText(QString text);
    bool editDictionaryEntry(const PersonalDictionaryEntry& entry, const QString& spelling,
                             const QStringList& forms);
    // Works the proposed spellings out again from the history, the dictionary and the dismissed
    // words. Suggestions that are now dismissed or in the dictionary leave the list at once; the
    // full list follows from a worker thread (the newest request wins).
    void refreshWordSuggestions();
    // Whether a refresh is still being worked out.
    bool isRefreshingWordSuggestions() const { return m_wordDiscoveryRunning; }
    // The words page stores through the data store, then publishes what it reads back here.
    void setDictionaryEntries(std::vector<PersonalDictionaryEntry> entries);
    void setSnippets(std::vector<VoiceSnippet> snippets);
    void toggleDictionaryTest();

    // The dictation road.
    void toggle(bool fromMenu);
    void cancel();
    bool isStarting() const { return m_starting; }

    // Targets.
    void prepareTarget();
    void refreshTargetPresentation();
    void chooseTextField();
    const std::optional<InsertionTarget>& currentTarget() const { return m_currentTarget; }
    const std::optional<InsertionTarget>& rememberedTarget() const { return m_rememberedTarget; }
    const std::optional<InsertionTarget>& recordingTarget() const { return m_recordingTarget; }
    const std::optional<QString>& pendingTranscript() const { return m_pendingTranscript; }
    // Puts a transcript on the clipboard for the user to paste: a paste's waiting restore is
    // dropped so it cannot overwrite it, a transcript waiting for a field is dropped with its
    // prompt, and the phase becomes copied with `message`. Nothing for an empty text.
    void copyText(const QString& text, const QString& message);

    // Failures and retries.
    void retryHistoryEntry(const QUuid& id, bool copyWhenReady);
    void clearHistory();
    void showDictationRecovery(const QUuid& id, const QString& message,
                               const std::optional<HostedError>& hostedError);

    // Texts and windows.
    StatusInputs statusInputs() const;
    QString statusTitle() const { return StatusTexts::statusTitle(statusInputs()); }
    QString setupStatusTitle() const { return StatusTexts::setupStatusTitle(statusInputs()); }
    QString transcriptionStatusTitle() const
    {
        return StatusTexts::transcriptionStatusTitle(statusInputs());
    }
    QString targetDescription() const { return StatusTexts::targetDescription(statusInputs()); }
    HomeStep homeStep() const { return StatusTexts::homeStep(statusInputs()); }
    std::optional<AccountNotice> homeNotice() const
    {
        return StatusTexts::homeNotice(statusInputs());
    }
    MenuPopoverState popoverState() const { return StatusTexts::popoverState(statusInputs()); }
    void performHomePrimaryAction();
    void dictateFromPopover();
    void toggleNotesRecordingFromPopover();
    bool isRecordingHistoryEntry(const QUuid& id) const;
    void updateRecorderPill();
    void showMainWindow(AppSection section);
    void startFromMainWindow();
    void cancelDictionaryTest();

    // What the running tasks are, for tests and the history page.
    bool hasHistoryTask(const QUuid& id) const { return m_historyTasks.contains(id); }
    bool isHistoryOnly(const QUuid& id) const { return m_historyOnlyTranscriptions.contains(id); }
    bool copiesOnCompletion(const QUuid& id) const
    {
        return m_copyOnCompletionHistoryIDs.contains(id);
    }
    const std::optional<QUuid>& activeForegroundTranscriptionID() const
    {
        return m_activeForegroundTranscriptionID;
    }
    const std::optional<QUuid>& recordingEntryID() const { return m_recordingEntryID; }
    bool hasLiveDictationTask() const { return bool(m_liveDictationTask); }
    int liveDictationBoundary() const { return m_liveDictationBoundary; }

    // The account model's credential callback.
    void accountCredentialChanged();

    // What the desktop reports: the program came to the front or left it, the computer woke.
    // Permission changes (a capture source came or went, the accessibility status switched)
    // call refreshPermissions() directly.
    void applicationBecameActive();
    void applicationResignedActive();
    void systemWoke();

signals:
    void phaseChanged();
    void elapsedChanged();
    void levelChanged();
    void transcriptionCheckPhaseChanged();
    void shortcutChanged();
    void hotKeyErrorChanged();
    void notesShortcutChanged();
    void notesHotKeyErrorChanged();
    void launchAtLoginErrorChanged();
    void launchAtLoginEnabledChanged();
    void microphoneGrantedChanged();
    void accessibilityGrantedChanged();
    void targetApplicationNameChanged();
    void targetReadyChanged();
    void targetIsSecureChanged();
    void selectedSectionChanged();
    void styleChanged();
    void languageChanged();
    void contextAssistChanged();
    void replyAssistChanged();
    void fieldMicrophoneEnabledChanged();
    void lastTranscriptChanged();
    void dictionaryEntriesChanged();
    void dictionaryTestPhaseChanged();
    void snippetsChanged();
    void historyChanged();
    void wordSuggestionsChanged();
    void transcribingHistoryIDsChanged();
    void surfaceStylesChanged();
    void hasCredentialChanged();
    // The account model announced a change; views that read account state through the model
    // redraw.
    void accountChanged();

private:
    // A running transcription (of an entry, of live sections or of the dictionary test);
    // cancelling it stops its waits.
    struct RunningTask
    {
        std::stop_source stop;
    };
    struct RecordingContext
    {
        QString before;
        QString after;
        QString conversation;
    };

    // AppModel.cpp
    void readSettings();
    void loadData();
    void loadSurfaceStyles();
    // `serviceStart`: a failure that gives why the service on this computer did not start, in
    // that context; it is drawn again from each later look at the service.
    void setPhase(const DictationPhase& phase,
                  std::optional<HostedContext> serviceStart = std::nullopt);
    void setHistory(std::vector<TranscriptEntry> history);
    void setTranscribing(const QUuid& id, bool transcribing);
    void setLastTranscript(const QString& text);
    void setTranscribingIDs(QSet<QUuid> ids);
    bool hasArgument(const QString& exact) const;
    bool hasArgumentPrefix(const QString& prefix) const;
    std::optional<TranscriptEntry> historyEntry(const QUuid& id) const;

    // AppModelDictation.cpp
    // The microphone of a start, begun with the trigger before the start's checks.
    struct EarlyRecording
    {
        QUuid id;
        QString url;
        Timestamp pressedAt; // the panel's clock counts from here, as the user does
        // Until the start takes it at its recorder step; left here when the start refused.
        std::optional<QCoro::Task<void>> starting;
        std::exception_ptr prepareFailure; // the pending file could not be made
    };
    QCoro::Task<void> start(bool fromMenu, std::optional<InsertionTarget> preferredTarget);
    QCoro::Task<void> runStart(bool fromMenu, std::optional<InsertionTarget> preferredTarget,
                               EarlyRecording& recording);
    // Waits for the desktop's answer on accessibility while trust reads as missing.
    QCoro::Task<void> awaitAccessibilityAnswer();
    EarlyRecording beginRecording();
    bool stop(bool saveOnly);
    void handleRecordingInterruption();
    // A stopped dictation whose file did not reach the disk whole: its text still comes.
    static inline const QString lastWriteFailedTitle = QStringLiteral("Recording not saved");
    static inline const QString lastWriteFailedDetail =
        QStringLiteral("The audio could not be saved to disk. Its text is kept in History.");
    void showRecordingEndedAlert(const QString& title, const QString& detail);
    void startMeterTimer();
    void meterTick();
    void updateFieldMicrophoneVisibility();
    void toggleFromFieldMicrophone();
    DictationSessionSettings sessionSettings();
    QString destinationText() const;
    void releaseUnstartedEntry(const QUuid& id);

    // AppModelTargets.cpp
    std::optional<InsertionTarget> validatedRememberedTarget();
    QCoro::Task<std::optional<InsertionTarget>> captureRecordingTarget(bool allowRememberedTarget);
    std::optional<InsertionTarget> captureCompletionTarget();
    // What the placement prompt asks for when no field took the transcript.
    QString noFieldMessage() const;
    void captureCurrent();
    void handleTargetUpdate(const TargetUpdate& update);
    void handleTerminatedApplication(qint32 processIdentifier);
    void beginPlacement(const QString& text, const QString& message);
    void insertPendingTranscript(const InsertionTarget& target);
    QCoro::Task<void> runPlacementInsertion(QString text, InsertionTarget target,
                                            quint64 generation);
    void copyPendingTranscript();
    void dropPendingTranscript();
    void dismissPlacement();
    void clearTargets();
    void setTargetIsSecure(bool secure);

    // AppModelTranscription.cpp
    // `request` carries what the caller fixed (style, application, dictionary, language, context,
    // reply assist); the recording, engine and fallback are filled in here.
    void startHistoryTranscription(const QUuid& entryID, const QString& fileName,
                                   TranscriptionService::Request request);
    QCoro::Task<void> runHistoryTranscription(QUuid entryID, TranscriptionService::Request request,
                                              QString fileName, std::shared_ptr<RunningTask> task);
    void endHistoryTask(const QUuid& id, const std::shared_ptr<RunningTask>& task);
    QCoro::Task<void> deliver(QUuid id, QString final, TranscriptionResult result,
                              TranscriptionService::Request request,
                              std::shared_ptr<RunningTask> task);
    void processCompletedDictationSections(double seconds);
    QCoro::Task<void> runLiveSections(QUuid entryID, TranscriptionService::Request request,
                                      std::shared_ptr<RunningTask> task);
    void saveDictationProgress(const QUuid& id, const TranscriptionResult& result);
    void refreshAccountLater();

    // AppModelReview.cpp
    // One review copy of a dictation outcome, when the account and the user allow it. `result`
    // none: the transcription failed with `error`. `recording` empty: no audio.
    void captureDictationReview(const QUuid& entryID, const QString& state,
                                const TranscriptionService::Request& request,
                                const std::optional<TranscriptionResult>& result,
                                const QString& finalText, const QString& error,
                                const QString& recording);

    // AppModelRecovery.cpp
    void markPendingFailure(const QUuid& id, const std::optional<QString>& message);
    void finishFailedTranscription(const QUuid& id, const QString& message,
                                   const std::optional<HostedError>& hostedError);
    void copyRecoveredEntry(const TranscriptEntry& entry, bool onlyIfAlertMatches);
    QCoro::Task<void> retryPendingHistory();
    void showSetupAlert(const QString& title, const QString& detail,
                        std::optional<HostedContext> serviceStart = std::nullopt);
    void openHistory();

    // AppModelSettings.cpp
    QCoro::Task<void> configureLaunchAtLoginIfNeeded();
    QCoro::Task<void> switchLaunchAtLogin(bool enabled);
    // `status`, its refusal shown in place of `otherwise`.
    void showLaunchAtLogin(const LoginItem::Status& status,
                           const std::optional<QString>& otherwise);
    void setLaunchAtLoginState(bool enabled, const std::optional<QString>& error);

    // AppModelTools.cpp
    QCoro::Task<void> startDictionaryTest(quint64 generation);
    void finishDictionaryTest();
    QCoro::Task<void> runDictionaryTest(quint64 generation, QString file,
                                        std::shared_ptr<RunningTask> task);
    void setDictionaryTestPhase(const DictionaryTestPhase& phase);
    QCoro::Task<void> runTranscriptionCheck();
    // `serviceStart`: the outcome says why the service on this computer did not start; it is
    // drawn again from each later look at the service, and goes once it is there.
    void setTranscriptionCheckPhase(const TranscriptionCheckPhase& phase,
                                    bool serviceStart = false);

    // AppModelWords.cpp
    QCoro::Task<void> runWordDiscovery();
    void accessibilityPollTick();

    // AppModelPresentation.cpp
    QCoro::Task<void> refreshAccount(bool force);
    void signedInInteractively();
    QCoro::Task<void> readCredential();

    // AppModelNotes.cpp
    void configureNotes();
    void showNotesAlert(const QString& title, const QString& detail);

    // AppModelWiring.cpp
    void wireAccount();
    void wireComponents();
    QCoro::Task<void> launchTask();
    // What a failed dictation and its alert say of the service on this computer, drawn again
    // from the latest look at it; both go once it is there.
    void redrawServiceFailure();
    // The settings' refusal, looked at again with the window's other notices.
    QCoro::Task<void> lookAgainAtSettings();
    // The notices of the program's own files, the settings' and the login entry's, drawn again
    // from a new look whenever the window's other notices are.
    void lookAgainAtOwnFiles();

    Environment m_env;
    bool m_live;
    AccountModel* m_account;
    DictationPanels* m_panels;
    AppDataStore m_dataStore;

    DictationPhase m_phase;
    std::optional<HostedContext> m_phaseServiceStart;
    QString m_elapsed = QStringLiteral("0:00");
    double m_level = 0.05;
    TranscriptionCheckPhase m_transcriptionCheckPhase;
    bool m_checkServiceStart = false;
    DictationShortcut m_shortcut;
    std::optional<QString> m_hotKeyError;
    DictationShortcut m_notesShortcut;
    std::optional<QString> m_notesHotKeyError;
    std::optional<QString> m_launchAtLoginError;
    bool m_launchAtLoginEnabled = false;
    // The error shown is the entry's refusal.
    bool m_launchAtLoginRefused = false;
    bool m_microphoneGranted = false;
    bool m_accessibilityGranted = false;
    std::optional<QString> m_targetApplicationName;
    bool m_targetReady = false;
    bool m_targetIsSecure = false;
    AppSection m_selectedSection = AppSection::home;
    DictationStyle m_style = DictationStyle::exact;
    DictationLanguage m_language = DictationLanguage::automatic;
    bool m_contextAssist = false;
    bool m_replyAssist = false;
    bool m_fieldMicrophoneEnabled = true;
    QString m_lastTranscript;
    std::vector<PersonalDictionaryEntry> m_dictionaryEntries;
    DictionaryTestPhase m_dictionaryTestPhase;
    std::vector<VoiceSnippet> m_snippets;
    std::vector<TranscriptEntry> m_history;
    std::vector<WordSuggestion> m_wordSuggestions;
    QSet<QUuid> m_transcribingHistoryIDs;
    SurfaceStyles m_surfaceStyles;
    bool m_hasCredential = false;

    std::unique_ptr<AudioRecorder> m_recorder;
    std::unique_ptr<AudioRecorder> m_dictionaryTestRecorder;
    std::unique_ptr<InsertionService> m_insertion;
    std::unique_ptr<AppTargetTracker> m_targetTracker;
    std::unique_ptr<HotKeyManager> m_hotKey;
    std::unique_ptr<HotKeyManager> m_notesHotKey;
    std::unique_ptr<MainWindowHost> m_mainWindowController;

    std::optional<InsertionTarget> m_currentTarget;
    std::optional<InsertionTarget> m_rememberedTarget;
    std::optional<InsertionTarget> m_recordingTarget;
    std::optional<DictationSessionSettings> m_recordingSettings;
    std::optional<QUuid> m_recordingEntryID;
    std::shared_ptr<RunningTask> m_liveDictationTask;
    int m_liveDictationBoundary = 0;
    std::vector<PersonalDictionaryEntry> m_recordingDictionary;
    RecordingContext m_recordingContext;
    DictationModel m_recordingModel = DictationModel::hosted;
    bool m_recordingAllowsFallback = false;
    std::optional<QString> m_pendingTranscript;
    bool m_placementInsertionInFlight = false;
    // Grows whenever a waiting transcript is dropped, so a late insertion result changes nothing.
    quint64 m_placementGeneration = 0;
    std::optional<Timestamp> m_recordingStartedAt;
    double m_activeRecordingLimit = 3600;
    QTimer* m_meterTimer = nullptr;
    QHash<QUuid, std::shared_ptr<RunningTask>> m_historyTasks;
    std::optional<QUuid> m_activeForegroundTranscriptionID;
    QSet<QUuid> m_historyOnlyTranscriptions;
    QSet<QUuid> m_copyOnCompletionHistoryIDs;
    QTimer* m_permissionPollTimer = nullptr;
    Timestamp m_permissionPollDeadline;
    bool m_testFieldFocused = false;
    // A start is between the trigger and the recording (its short waits), or a refused start's
    // microphone is still being released.
    bool m_starting = false;
    // The recorder stopped by itself while the start still ran its checks.
    bool m_interruptedWhileStarting = false;
    // The dictation was toggled again while the start still ran its checks.
    bool m_stopWhenRecording = false;
    std::shared_ptr<RunningTask> m_dictionaryTestTask;
    // Grows with every new or cancelled test, so an older test's end leaves a newer one alone.
    quint64 m_dictionaryTestGeneration = 0;
    QMetaObject::Connection m_accountConnection;
    // What a discovery reads, taken when it was asked for.
    struct WordDiscoveryInput
    {
        QStringList texts;
        std::vector<PersonalDictionaryEntry> dictionary;
        QSet<QString> dismissed;
    };
    // Discovery reads up to 120,000 characters: it runs here, off the main thread, one at a time.
    // Only the newest request waits; a newer one stops the running one, and so does the model's
    // end.
    QThreadPool m_wordWork;
    std::optional<WordDiscoveryInput> m_wordDiscoveryRequest;
    std::stop_source m_wordDiscoveryStop;
    bool m_wordDiscoveryRunning = false;
};
