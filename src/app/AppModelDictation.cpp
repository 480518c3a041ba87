/*
 * Carries a dictation from its trigger to the hand-over for transcription. toggle() reads the
 * phase and stops a recording, places a waiting transcript or calls start(), which opens the
 * microphone at once while runStart() works through the checks. Once they pass, a history entry is
 * added and the phase becomes recording; a refused start discards its capture. meterTick() then
 * feeds the panel and watches the limit, and stop() turns the capture into a transcription request
 * or a failed entry. The coroutines hold a QPointer to the model, because it may be destroyed
 * while they wait.
 */
#include "app/AppModel.h"

#include "app/DictationMessages.h"

#include "app/ErrorText.h"
#include "desktop/FieldMicrophoneState.h"
#include "desktop/HUDState.h"
#include "platform/LogFile.h"
#include "platform/OperationCancelled.h"
#include "records/DurationText.h"
#include "records/WritingDestinations.h"
#include "store/PendingRecordingStore.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace {

const QString secureFieldMessage =
    QStringLiteral("Dictation is unavailable in password and secure text fields.");
const QString accessibilityMessage = QStringLiteral(
    "Allow cursor insertion once, then Ondrel can type into the field you were using.");
const QString keychainMessage =
    QStringLiteral("Open Settings, then Account, to unlock your saved sign-in.");
const QString signInMessage = QStringLiteral("Sign in to Ondrel to dictate.");
const QString microphoneMessage =
    QStringLiteral("Allow microphone access in the system settings, then try again.");
const QString setupAlertTitle = QStringLiteral("Recording did not start");
const QString unreadableMessage = QStringLiteral("The recording could not be read.");
const QString noSpeechEntryMessage =
    QStringLiteral("No clear speech was detected. The recording is still saved.");

// The fallback has to read well inside a sentence, as destinationText() puts it after "Inserts
// into "; a history entry shows the same text as its source.
QString applicationName(const InsertionTarget& target)
{
    return target.application.localizedName.isEmpty() ? QStringLiteral("your app")
                                                      : target.application.localizedName;
}

} // namespace

// One trigger with several meanings, chosen by the phase: recording stops, a waiting transcript is
// inserted, a running transcription ignores the press. The remaining phases, a failed one among
// them, lead to a new start.
void AppModel::toggle(bool fromMenu)
{
    if (hasArgument(QStringLiteral("--qa-hotkey-log"))) {
        fputs("qa hotkey received\n", stderr);
        fflush(stderr);
    }
    // Called before a target is looked for or the recording stops, so that after a menu trigger
    // the key window has already been told to go.
    const auto orderOut = [&] {
        if (fromMenu && m_env.shell.orderOutKeyWindow) {
            m_env.shell.orderOutKeyWindow();
        }
    };
    switch (m_phase.kind()) {
    case DictationPhase::Kind::recording:
        orderOut();
        stop(false);
        return;
    case DictationPhase::Kind::awaitingPlacement:
        orderOut();
        // The field is read at this press, not taken from earlier, because the user may have moved
        // to another one since the transcript became ready.
        captureCurrent();
        if (!m_currentTarget) {
            // The phase stays awaitingPlacement, so the transcript is kept and the next press
            // tries again.
            m_panels->showPlacement(DictationMessages::chooseField);
        } else {
            insertPendingTranscript(*m_currentTarget);
        }
        return;
    case DictationPhase::Kind::transcribing:
        return;
    default:
        break;
    }
    // A second trigger while the first start still waits (target capture, the keyring, the
    // sound server) must not begin a second recording: it is the stop the user means, made as
    // soon as the recording begins. Just after a login the checks can take seconds.
    if (m_starting) {
        // start() clears this flag as it begins and runStart() reads it after the phase has become
        // recording, since stop() does nothing in an earlier phase.
        m_stopWhenRecording = true;
        return;
    }
    orderOut();
    // The task is not awaited: a QCoro task runs at once up to its first real wait and goes on
    // from the event loop, even though the returned object is dropped here.
    start(fromMenu, std::nullopt);
}

// Wraps runStart() with the part that must happen however the checks end: releasing a refused
// recording and clearing m_starting. The EarlyRecording lives in this coroutine's frame, which is
// why runStart() can take it by reference across its waits.
QCoro::Task<void> AppModel::start(bool fromMenu, std::optional<InsertionTarget> preferredTarget)
{
    QPointer<AppModel> self(this);
    // Set before the first wait, so a second toggle() that arrives during the checks already finds
    // it. The two flags below belong to this start alone and must not carry over an answer from
    // the one before.
    m_starting = true;
    m_interruptedWhileStarting = false;
    m_stopWhenRecording = false;
    // People speak as they press: the microphone starts now, and the checks below decide
    // meanwhile, in their order, whether this start may go on.
    EarlyRecording recording = beginRecording();
    try {
        co_await runStart(fromMenu, std::move(preferredTarget), recording);
    } catch (const std::exception& e) {
        LogFile::warn(*QLoggingCategory::defaultCategory(), "dictation start:", e);
    }
    if (!self) {
        co_return;
    }
    // Still holding the task means that runStart() returned before its microphone step, because
    // that step moves the task out. The address is compared first since a cancel() during the
    // checks may have cleared the file already, and the recorder is then left alone.
    if (recording.starting) {
        // Refused: what was captured goes, with its file. The next start needs the recorder
        // idle, so this one lasts until the microphone is released.
        if (m_recorder->fileURL() == recording.url) {
            (void)m_recorder->stop();
            m_recorder->clearFile();
        }
        try {
            co_await *recording.starting;
        } catch (...) {
            // Its outcome no longer matters.
        }
        if (!self) {
            co_return;
        }
    }
    m_starting = false;
}

// Starts the capture without judging whether it is allowed. A failure to prepare the file is
// stored, not thrown, so that a refusal from the checks is reported first; runStart() rethrows it
// when its turn comes.
AppModel::EarlyRecording AppModel::beginRecording()
{
    EarlyRecording recording;
    recording.id = QUuid::createUuid();
    // Taken before the file is prepared, as the time shown to the user counts from here.
    recording.pressedAt = m_env.now();
    try {
        recording.url = m_env.pendingRecordings->prepare(recording.id);
    } catch (...) {
        recording.prepareFailure = std::current_exception();
        return recording;
    }
    // The task is kept instead of awaited, which lets the checks run while the microphone opens.
    recording.starting.emplace(m_recorder->start(recording.url));
    return recording;
}

// Works through target, accessibility, sign-in and microphone permission in that order, and the
// first one that fails decides the message. A refusal sets the failed phase and returns with
// recording.starting untouched, which tells start() to discard the capture. A new check belongs
// before the task is moved out, or its refusal would leave the microphone running.
QCoro::Task<void> AppModel::runStart(bool fromMenu, std::optional<InsertionTarget> preferredTarget,
                                     EarlyRecording& recording)
{
    QPointer<AppModel> self(this);
    cancelDictionaryTest();
    dropPendingTranscript();
    m_panels->hidePlacement();

    // A press just after the program started may come before the desktop's first answer on
    // accessibility: the target and the trust are judged on that answer, not on its absence.
    co_await awaitAccessibilityAnswer();
    // The last dictation's application may not have fetched its paste yet (a press at once), or
    // a cancelled placement's insertion may be about to paste: the checks below wait in between
    // their questions to the field, so they begin only once every insertion is done.
    co_await m_insertion->untilInsertionsSettle();
    if (!self) {
        co_return;
    }

    // A start from the field's own button names its field. It is captured again here, because the
    // waits above gave that field time to change or disappear.
    if (preferredTarget) {
        refreshPermissions();
        const TargetCapture capture =
            m_insertion->captureTarget(preferredTarget->application, preferredTarget->element);
        switch (capture.kind()) {
        case TargetCapture::Kind::secureField:
            // Sets no phase itself: the check after this block sees the flag and refuses.
            setTargetIsSecure(true);
            m_recordingTarget.reset();
            break;
        // No refusal: the recording goes on without a target, its entry names Ondrel as the
        // source, and the text can be placed afterwards.
        case TargetCapture::Kind::noEditableField:
            m_recordingTarget.reset();
            break;
        case TargetCapture::Kind::ready:
            m_recordingTarget = capture.target();
            break;
        }
    } else {
        // Held in a local until the model is known to be alive; assigning the awaited result
        // straight to the member could write into a destroyed object.
        std::optional<InsertionTarget> target = co_await captureRecordingTarget(fromMenu);
        if (!self) {
            co_return;
        }
        m_recordingTarget = std::move(target);
    }

    // Stands before the permission checks, so a password field refuses the dictation whatever else
    // may be missing.
    if (m_targetIsSecure) {
        setPhase(DictationPhase::failed(secureFieldMessage));
        co_return;
    }
    if (!m_accessibilityGranted) {
        setPhase(DictationPhase::failed(accessibilityMessage));
        if (m_env.permissions.promptAccessibility) {
            m_env.permissions.promptAccessibility();
        }
        // The grant is given outside this window, so polling is what lets the app notice it
        // without another press.
        startAccessibilityPolling();
        showMainWindow(AppSection::settings);
        co_return;
    }

    const bool credential = co_await m_account->hasCredential();
    if (!self) {
        co_return;
    }
    if (credential != m_hasCredential) {
        m_hasCredential = credential;
        emit hasCredentialChanged();
    }
    // Three cases share this branch. A locked keyring shows keychainMessage and leads to the
    // settings; a service failure shows its own text; otherwise the user is asked to sign in. The
    // last two lead to the home section.
    if (!credential || m_account->keychainLocked()) {
        const bool locked = m_account->keychainLocked();
        std::optional<HostedError> failure;
        if (!locked) {
            // No sign-in can help while the service on this computer cannot start: it says why.
            failure = co_await m_account->serviceFailure();
            if (!self) {
                co_return;
            }
        }
        // Besides choosing the wording, this goes along with the phase and the alert, and it stays
        // empty unless the service itself failed.
        std::optional<HostedContext> serviceStart;
        QString message = locked ? keychainMessage : signInMessage;
        if (failure) {
            serviceStart = HostedContext::account;
            message = failure->message(*serviceStart);
        }
        setPhase(DictationPhase::failed(message), serviceStart);
        showSetupAlert(setupAlertTitle, message, serviceStart);
        // After a menu trigger the alert has to be enough; the main window is not brought forward.
        if (!fromMenu) {
            showMainWindow(locked ? AppSection::settings : AppSection::home);
        }
        co_return;
    }

    const bool microphone = co_await m_env.permissions.requestMicrophone();
    if (!self) {
        co_return;
    }
    if (!microphone) {
        refreshPermissions();
        setPhase(DictationPhase::failed(microphoneMessage));
        showSetupAlert(setupAlertTitle, microphoneMessage);
        co_return;
    }

    refreshPermissions();
    // Fixes the choices for this recording. stop() reads them back from here, so a style or
    // language changed while the user speaks applies to the next dictation.
    m_recordingSettings = sessionSettings();
    const DictationStyle style = m_recordingSettings->style;

    const QUuid id = recording.id;
    m_panels->dismissAlert();
    try {
        if (recording.prepareFailure) {
            // Thrown inside this block so that a file that could not be prepared ends in the same
            // message and alert as a microphone that failed to start.
            std::rethrow_exception(recording.prepareFailure);
        }
        // The optional is emptied before the wait, so from here start() no longer treats the
        // recording as refused, whether this task succeeds or throws.
        QCoro::Task<void> starting = std::move(*recording.starting);
        recording.starting.reset();
        co_await starting;
    } catch (const OperationCancelled&) {
        // Cancelled before the microphone started: nothing was recorded.
        co_return;
    } catch (...) {
        if (!self) {
            co_return;
        }
        const QString message = ErrorText::describe(std::current_exception());
        setPhase(DictationPhase::failed(message));
        showSetupAlert(setupAlertTitle, message);
        co_return;
    }
    if (!self) {
        co_return;
    }
    // A cancel during the checks already stopped the microphone and deleted the file.
    if (!m_recorder->isRecording() || m_recorder->fileURL() != recording.url) {
        co_return;
    }

    m_recordingEntryID = id;
    m_liveDictationBoundary = 0;
    TranscriptEntry entry;
    entry.id = id;
    // This is the moment the checks passed, while m_recordingStartedAt below is the press; the two
    // differ by the time the checks took.
    entry.createdAt = m_env.now();
    entry.source =
        m_recordingTarget ? applicationName(*m_recordingTarget) : QStringLiteral("Ondrel");
    entry.polished = style != DictationStyle::exact;
    if (m_recorder->fileURL()) {
        entry.recordingFileName = QFileInfo(*m_recorder->fileURL()).fileName();
    }
    entry.dictationSettings = m_recordingSettings;
    m_dataStore.addHistory(entry);
    setHistory(m_dataStore.history());
    // The mark is set while the user still speaks, so a path that ends without a transcription
    // task has to take it off again through releaseUnstartedEntry().
    setTranscribing(id, true);

    setPhase(DictationPhase::recording());
    m_activeRecordingLimit = seconds(recordingDuration());
    m_recordingStartedAt = recording.pressedAt;
    // If the checks took 4 s, the panel opens at 4 s and not at zero. A system clock set back in
    // the meantime would give a negative span, which the lower bound turns into 0.
    m_elapsed = DurationText::format(std::max(0.0, m_env.now().secondsSince(recording.pressedAt)));
    emit elapsedChanged();

    HUDState& hud = m_panels->hud();
    hud.setIsTranscribing(false);
    hud.setStyleTitle(title(style));
    hud.setShortcut(m_shortcut.displayName());
    hud.setElapsed(m_elapsed);
    hud.setLevel(m_level);
    hud.setDestination(destinationText());
    m_panels->showRecordingPanel(m_recordingTarget ? m_recordingTarget->element : AccessibleRef());
    startMeterTimer();
    // Left to the end because both calls go through stop(), which needs the recording phase and
    // takes down the panel state and timer set up above. An interruption wins over a wished stop:
    // the audio then goes to History only.
    if (m_interruptedWhileStarting) {
        handleRecordingInterruption();
    } else if (m_stopWhenRecording) {
        stop(false);
    }
}

// Also fills m_recordingDictionary, m_recordingContext, m_recordingModel and
// m_recordingAllowsFallback, which belong to the recording about to begin. m_recordingTarget must
// be settled before the call, since the application, its style and the context are read from it.
DictationSessionSettings AppModel::sessionSettings()
{
    DictationSessionSettings settings;
    settings.application =
        m_recordingTarget ? m_insertion->writingApplication(*m_recordingTarget) : QString();
    settings.style = m_style;
    // A style set for the kind of place being written in overrides the general one; if no surface
    // is recognised or it has no style of its own, m_style stands.
    if (const auto surface =
            fromRaw<WritingSurface>(WritingDestinations::detect(settings.application))) {
        if (const auto found = m_surfaceStyles.find(*surface); found != m_surfaceStyles.end()) {
            settings.style = found->second;
        }
    }
    settings.language = rawValue(m_language);
    settings.replyAssist = m_replyAssist;
    m_recordingDictionary = m_dictionaryEntries;
    settings.dictionary = m_recordingDictionary;

    // Emptied first, so text around an earlier field cannot travel with this dictation when the
    // condition below is false.
    m_recordingContext = {};
    // The exact and prompt styles go without context even with context assist switched on, and
    // without a target there is no field to read it from.
    if (m_contextAssist && settings.style != DictationStyle::exact &&
        settings.style != DictationStyle::prompt && m_recordingTarget) {
        const InsertionService::TextContext around = m_insertion->textContext(*m_recordingTarget);
        m_recordingContext = {around.before, around.after,
                              m_insertion->conversationContext(*m_recordingTarget)};
    }
    settings.contextBefore = m_recordingContext.before;
    settings.contextAfter = m_recordingContext.after;
    settings.conversationContext = m_recordingContext.conversation;
    m_recordingModel = dictationModel();
    m_recordingAllowsFallback = false;
    settings.model = m_recordingModel;
    settings.allowFallback = m_recordingAllowsFallback;
    return settings;
}

// Names the current target, not the one the recording began with.
QString AppModel::destinationText() const
{
    return m_currentTarget ? QStringLiteral("Inserts into ") + applicationName(*m_currentTarget)
                           : QStringLiteral("Choose a field after dictation");
}

// Replaces an earlier timer instead of adding to it, so the model has at most one ticking;
// deleting a null pointer does nothing.
void AppModel::startMeterTimer()
{
    delete m_meterTimer;
    m_meterTimer = new QTimer(this);
    m_meterTimer->setInterval(meterInterval);
    connect(m_meterTimer, &QTimer::timeout, this, &AppModel::meterTick);
    m_meterTimer->start();
}

// Works with two clocks. The seconds of captured audio drive the finished sections and the limit,
// while the time since the press is for display. Without a writer, audio time and level count as
// 0.
void AppModel::meterTick()
{
    if (!m_recordingStartedAt) {
        return;
    }
    const DictationPCMWriter* writer = m_recorder->writer();
    const DictationPCMWriter::Snapshot snapshot =
        writer ? writer->snapshot() : DictationPCMWriter::Snapshot{};
    const double seconds = writer ? snapshot.seconds : 0;
    processCompletedDictationSections(seconds);

    // The audio lags the wall clock by the sound server's buffering: the panel shows the time
    // since the press, as the user counts it.
    const QString elapsed =
        DurationText::format(std::max(0.0, m_env.now().secondsSince(*m_recordingStartedAt)));
    if (elapsed != m_elapsed) {
        m_elapsed = elapsed;
        emit elapsedChanged();
    }
    const double level = writer ? snapshot.level : 0;
    if (level != m_level) {
        m_level = level;
        emit levelChanged();
    }
    m_panels->hud().setElapsed(m_elapsed);
    m_panels->hud().setLevel(m_level);

    // With a limit of 300 s and audio running 0.2 s behind, the panel may already show 300 s while
    // this compares 299.8, so the recording goes on until a later tick.
    if (seconds >= m_activeRecordingLimit) {
        const bool saved = stop(false);
        showRecordingEndedAlert(
            QStringLiteral("Recording limit reached"),
            saved ? QStringLiteral("Your dictation is saving to History.")
                  : QStringLiteral("The recording could not be saved. Start a new recording."));
    }
}

// An entry that does have a task keeps its mark, because that task is the one to end it.
void AppModel::releaseUnstartedEntry(const QUuid& id)
{
    // No task will ever end this entry's "Transcribing…", so the paths that start none end it.
    if (!m_historyTasks.contains(id)) {
        setTranscribing(id, false);
    }
}

// Ends the recording and decides what becomes of its audio. With saveOnly the text goes to History
// and the phase is free at once; otherwise the phase becomes transcribing. Returns false if
// nothing was recording or the capture could not be read, and true otherwise, even without speech,
// so callers can word their alerts by it.
bool AppModel::stop(bool saveOnly)
{
    if (m_phase.kind() != DictationPhase::Kind::recording) {
        return false;
    }
    const std::optional<RecordingCapture> capture = m_recorder->stop();
    delete m_meterTimer;
    m_meterTimer = nullptr;
    m_recordingStartedAt.reset();

    if (!capture) {
        // The history entry itself stays; it only stops being shown as in progress.
        if (m_recordingEntryID) {
            releaseUnstartedEntry(*m_recordingEntryID);
            m_recordingEntryID.reset();
        }
        setPhase(DictationPhase::failed(unreadableMessage));
        m_panels->hideRecordingPanel();
        return false;
    }

    // The panel follows the field focused now; delivery captures it afresh when the text is
    // ready.
    const std::optional<InsertionTarget> target = captureCompletionTarget();

    // The present settings serve as a fallback and give way to those fixed when the recording
    // began.
    DictationStyle style = m_style;
    QString application;
    QString language = rawValue(m_language);
    bool replyAssist = m_replyAssist;
    if (m_recordingSettings) {
        style = m_recordingSettings->style;
        application = m_recordingSettings->application;
        language = m_recordingSettings->language;
        replyAssist = m_recordingSettings->replyAssist;
    }

    const QUuid entryID = m_recordingEntryID.value_or(QUuid());
    const QString fileName = QFileInfo(capture->fileURL).fileName();
    m_recordingEntryID.reset();
    // fileName was copied from the capture above, so the request further down does not depend on
    // the recorder still knowing its file.
    m_recorder->releaseFile();

    if (saveOnly) {
        // Recorded before the transcription begins, so the entry is already known as History only
        // when a result or failure arrives.
        m_historyOnlyTranscriptions.insert(entryID);
        setPhase(DictationPhase::ready());
        m_panels->hideRecordingPanel();
        updateFieldMicrophoneVisibility();
    } else {
        m_activeForegroundTranscriptionID = entryID;
        setPhase(DictationPhase::transcribing());
        m_panels->hud().setIsTranscribing(true);
        m_panels->showRecordingPanel(target ? target->element : AccessibleRef());
    }

    // Too short or silent audio is not sent for transcription. The entry gets its failure text and
    // the result is still true, since the recording is kept.
    if (capture->duration < minimumSpeechSeconds || !capture->hasSpeech) {
        releaseUnstartedEntry(entryID);
        markPendingFailure(entryID, noSpeechEntryMessage);
        finishFailedTranscription(entryID, DictationMessages::noSpeechSaved, std::nullopt);
        return true;
    }
    // A second task for the same entry must not start, and without a file there is nothing to
    // send. In the first case releaseUnstartedEntry() leaves the mark to the running task.
    if (m_historyTasks.contains(entryID) || !m_env.pendingRecordings->url(fileName)) {
        releaseUnstartedEntry(entryID);
        markPendingFailure(entryID, DictationMessages::recordingUnavailable);
        finishFailedTranscription(entryID, DictationMessages::recordingUnavailable, std::nullopt);
        return true;
    }

    m_liveDictationTask.reset();
    TranscriptionService::Request request;
    request.style = style;
    request.appBundleID = application;
    request.dictionary = m_recordingDictionary;
    // A stored language that matches no known value falls back to automatic detection.
    request.language = fromRaw<DictationLanguage>(language).value_or(DictationLanguage::automatic);
    // Sent only while context assist is on; the transcription's start checks that.
    request.contextBefore = m_recordingContext.before;
    request.contextAfter = m_recordingContext.after;
    request.conversationContext = m_recordingContext.conversation;
    request.replyAssist = replyAssist;
    startHistoryTranscription(entryID, fileName, std::move(request));
    return true;
}

// Cancelling gives up the insertion, not what was said: a recording is still saved and
// transcribed, and a running transcription continues for History. The general clean-up at the end
// also serves a start that is still being checked; there the audio is deleted, since no history
// entry exists yet.
void AppModel::cancel()
{
    switch (m_phase.kind()) {
    case DictationPhase::Kind::recording:
        stop(true);
        return;
    case DictationPhase::Kind::transcribing:
        // Without a foreground entry there is nothing to redirect, and the general clean-up below
        // applies.
        if (m_activeForegroundTranscriptionID) {
            m_historyOnlyTranscriptions.insert(*m_activeForegroundTranscriptionID);
            m_activeForegroundTranscriptionID.reset();
            setPhase(DictationPhase::ready());
            m_panels->hideRecordingPanel();
            updateFieldMicrophoneVisibility();
            return;
        }
        break;
    case DictationPhase::Kind::awaitingPlacement:
        dropPendingTranscript();
        m_panels->hidePlacement();
        setPhase(DictationPhase::ready());
        return;
    default:
        break;
    }
    (void)m_recorder->stop();
    m_recorder->clearFile();
    m_recordingStartedAt.reset();
    dropPendingTranscript();
    setPhase(DictationPhase::ready());
    m_panels->hideRecordingPanel();
    m_panels->hidePlacement();
    updateFieldMicrophoneVisibility();
}

// Outside a recording the report is remembered while a start is under way and otherwise has no
// effect.
void AppModel::handleRecordingInterruption()
{
    if (m_phase.kind() != DictationPhase::Kind::recording) {
        // The recorder reports once: a start still deciding hears of it when it records.
        m_interruptedWhileStarting = m_starting;
        return;
    }
    // Saved to History only: after an unexpected end the text is not inserted into a field.
    const bool saved = stop(true);
    showRecordingEndedAlert(
        QStringLiteral("Recording stopped unexpectedly"),
        saved ? QStringLiteral("The audio captured so far is saved in History.")
              : QStringLiteral("Audio could not be saved. Check your microphone and start again."));
}

void AppModel::showRecordingEndedAlert(const QString& title, const QString& detail)
{
    DictationPanels::Alert alert;
    alert.title = title;
    alert.detail = detail;
    alert.playSound = true;
    alert.actionTitle = QStringLiteral("Open History");
    // The alert can stay on screen longer than the model exists, so its button holds a guarded
    // pointer.
    alert.action = [self = QPointer<AppModel>(this)] {
        if (self) {
            self->openHistory();
        }
    };
    m_panels->showAlert(std::move(alert));
}

// Can be called at any time, as it works out the answer from the present state. The button needs a
// current target outside this process and stays hidden for secure fields, without accessibility,
// and while a transcript is being made or placed.
void AppModel::updateFieldMicrophoneVisibility()
{
    const bool show = !hasArgumentPrefix(QStringLiteral("--qa-")) && m_fieldMicrophoneEnabled &&
                      m_accessibilityGranted && !m_targetIsSecure &&
                      m_phase.kind() != DictationPhase::Kind::transcribing &&
                      m_phase.kind() != DictationPhase::Kind::awaitingPlacement &&
                      m_currentTarget &&
                      m_currentTarget->application.processIdentifier !=
                          qint32(QCoreApplication::applicationPid());
    if (!show) {
        m_panels->hideFieldMicrophone();
        return;
    }
    // Placing the button asks the field's application about its frames, which it cannot answer
    // while it fetches our paste: the main thread would wait out the calls, the clipboard would
    // go back to the user's content before the fetch, and that content would be pasted instead.
    if (m_insertion->isRestorePending()) {
        // Nothing is carried over to the retry, which judges all conditions afresh. With this as
        // its context object, the timer's call is dropped if the model is destroyed first.
        QTimer::singleShot(pasteSettleInterval, this, &AppModel::updateFieldMicrophoneVisibility);
        return;
    }
    m_panels->fieldMicrophone().setIsRecording(m_phase.kind() == DictationPhase::Kind::recording);
    m_panels->showFieldMicrophone(m_currentTarget->element);
}

// Differs from toggle() while a start is still being checked: the click is dropped, not remembered
// as a stop.
void AppModel::toggleFromFieldMicrophone()
{
    if (m_phase.kind() == DictationPhase::Kind::recording) {
        toggle(false);
        return;
    }
    // Must come before the tests below, which judge the target and its secure flag as this capture
    // leaves them.
    m_targetTracker->captureCurrentTarget(false, std::nullopt, TargetUpdateReason::manual);
    if (m_targetIsSecure || !m_currentTarget ||
        m_phase.kind() == DictationPhase::Kind::transcribing ||
        m_phase.kind() == DictationPhase::Kind::awaitingPlacement || m_starting) {
        return;
    }
    m_recordingTarget = m_currentTarget;
    // Passing the target makes runStart() capture this very element again instead of searching for
    // a field.
    start(false, m_recordingTarget);
}
