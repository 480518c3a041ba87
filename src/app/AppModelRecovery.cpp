/*
 * Takes a failed dictation to an alert with one fitting action, and runs the retries. A failure of
 * the foreground dictation sets the failed phase and shows the alert; a failure of a history retry
 * shows it only if a copy was asked for and the alert on screen still belongs to that entry.
 * Retries from the alert and from the pending pass both go through retryHistoryEntry, which
 * records in two id sets whether an entry runs for the history alone and whether its text is to be
 * copied. Clearing the history stops the running work before it deletes recordings and entries.
 */
#include "app/AppModel.h"

#include "app/DictationMessages.h"
#include "audio/EngineSetup.h"

#include "platform/Defaults.h"
#include "store/PendingRecordingStore.h"

namespace {

// The context of a dictation's failure that gives why the service on this computer did not start.
std::optional<HostedContext> serviceStartOf(const std::optional<HostedError>& error)
{
    // No error and an error of another sort both give nullopt, so callers can test the result as
    // well as pass it on.
    if (error && error->isServiceStart()) {
        return HostedContext::dictation;
    }
    return std::nullopt;
}

} // namespace

// Edits a local copy of the entry, stores it, then reloads the list from the store so that memory
// and disk agree. A null message clears an earlier error, which is how a retry begins. The raw
// text is dropped in both cases. An unknown id changes nothing.
void AppModel::markPendingFailure(const QUuid& id, const std::optional<QString>& message)
{
    std::optional<TranscriptEntry> entry = historyEntry(id);
    if (!entry) {
        return;
    }
    entry->transcriptionError = message;
    entry->rawText.reset();
    m_dataStore.addHistory(*entry);
    setHistory(m_dataStore.history());
}

void AppModel::finishFailedTranscription(const QUuid& id, const QString& message,
                                         const std::optional<HostedError>& hostedError)
{
    // Removed before the foreground check, so the id leaves the set whichever branch ends the
    // call.
    m_historyOnlyTranscriptions.remove(id);
    // Only the foreground dictation owns the recording panel and the phase. A history retry that
    // fails must not disturb a dictation made in the meantime.
    if (m_activeForegroundTranscriptionID == id) {
        m_activeForegroundTranscriptionID.reset();
        m_panels->hideRecordingPanel();
        setPhase(DictationPhase::failed(message), serviceStartOf(hostedError));
        showDictationRecovery(id, message, hostedError);
        if (serviceStartOf(hostedError)) {
            // The transcription found it by its own start: the refusal shown is looked at again.
            m_account->lookAgainAtStartRefusal();
        }
        return;
    }
    // The alert may have moved on to another entry while this one was being transcribed. Without
    // the id check, a late failure would replace an alert about something else.
    if (m_copyOnCompletionHistoryIDs.contains(id) && m_panels->alertEntryID() == id) {
        showDictationRecovery(id, message, hostedError);
    }
}

void AppModel::showDictationRecovery(const QUuid& id, const QString& message,
                                     const std::optional<HostedError>& hostedError)
{
    // The alert keeps its action after this call returns, so the closures hold a guarded pointer
    // and do nothing once the model is gone.
    QPointer<AppModel> self(this);
    DictationPanels::Alert alert;
    alert.detail = message;
    alert.playSound = true;
    alert.entryID = id;
    alert.serviceStart = serviceStartOf(hostedError);
    const auto openSettings = [self] {
        if (self) {
            self->showMainWindow(AppSection::settings);
        }
    };
    using Kind = HostedError::Kind;
    // An empty optional compares unequal to every kind, so a failure without a hosted error passes
    // all the tests below and ends in the retry branch.
    const std::optional<Kind> kind =
        hostedError ? std::optional<Kind>(hostedError->kind()) : std::nullopt;
    if (kind == Kind::allowanceUsed) {
        alert.title = QStringLiteral("Dictation time used");
        alert.actionTitle = QStringLiteral("Open Ondrel");
        // Another attempt would meet the same used-up allowance, so the button leads to the
        // settings and not to a retry.
        alert.action = openSettings;
    } else if (kind == Kind::signInRequired || kind == Kind::sessionExpired ||
               kind == Kind::accessCodeInvalid || kind == Kind::keychainLocked) {
        alert.title = QStringLiteral("Sign in to finish this dictation");
        alert.actionTitle = QStringLiteral("Open Ondrel");
        alert.action = openSettings;
    } else if (kind == Kind::unavailable && EngineSetup::asksForSetup(hostedError->reason())) {
        // Something to set up first: a retry before that fails the same way.
        alert.title = QStringLiteral("Dictation wasn’t transcribed");
        alert.actionTitle = QStringLiteral("Open Ondrel");
        alert.action = openSettings;
    } else {
        alert.title = QStringLiteral("Dictation wasn’t transcribed");
        alert.actionTitle = QStringLiteral("Retry & copy");
        // The id is captured by value because the parameter is a reference that may not outlive
        // this call. The true asks for the text to be copied once the retry succeeds.
        alert.action = [self, id] {
            if (self) {
                self->retryHistoryEntry(id, true);
            }
        };
    }
    m_panels->showAlert(std::move(alert));
}

void AppModel::openHistory()
{
    showMainWindow(AppSection::history);
}

// Copies the text first and only then looks at the alert. With onlyIfAlertMatches set and another
// entry's alert showing, the text is still on the clipboard, but neither the phase nor the alert
// changes.
void AppModel::copyRecoveredEntry(const TranscriptEntry& entry, bool onlyIfAlertMatches)
{
    const bool copied = m_env.copyRecoveredTranscript(entry.text);
    if (onlyIfAlertMatches && m_panels->alertEntryID() != entry.id) {
        return;
    }
    const auto kind = m_phase.kind();
    // Only resting phases give way to the copied phase. A recording, transcribing or placement
    // phase stays as it is, since replacing it would cut off the display of a dictation under way.
    if (copied && (kind == DictationPhase::Kind::ready || kind == DictationPhase::Kind::copied ||
                   kind == DictationPhase::Kind::failed)) {
        setPhase(DictationPhase::copied(QStringLiteral("Copied to the clipboard.")));
    }
    QPointer<AppModel> self(this);
    DictationPanels::Alert alert;
    alert.entryID = entry.id;
    alert.action = [self] {
        if (self) {
            self->openHistory();
        }
    };
    if (copied) {
        alert.title = QStringLiteral("Dictation copied");
        alert.detail = QStringLiteral("Ready to paste.");
        alert.isSuccess = true;
    } else {
        alert.title = QStringLiteral("Text saved in History");
        alert.detail =
            QStringLiteral("The clipboard is unavailable. Open History to copy the text.");
        alert.actionTitle = QStringLiteral("Open History");
    }
    m_panels->showAlert(std::move(alert));
}

// Transcribes an entry's saved recording again. With copyWhenReady it also reports by alert and
// marks the text for copying; without it, the outcome shows only in the history.
void AppModel::retryHistoryEntry(const QUuid& id, bool copyWhenReady)
{
    const std::optional<TranscriptEntry> entry = historyEntry(id);
    if (!entry) {
        return;
    }
    // Without a recording there is nothing to transcribe again, so the most a retry can do is copy
    // the text the entry already has.
    if (!entry->recordingFileName) {
        if (copyWhenReady && !entry->text.isEmpty()) {
            copyRecoveredEntry(*entry, false);
        }
        return;
    }
    QPointer<AppModel> self(this);
    const auto openHistoryAction = [self] {
        if (self) {
            self->openHistory();
        }
    };
    // The entry names a recording that the store can't find. The failure goes into the history in
    // both modes, while the alert is kept for a user who asked for the text.
    if (!m_env.pendingRecordings->url(*entry->recordingFileName)) {
        markPendingFailure(id, DictationMessages::recordingUnavailable);
        if (copyWhenReady) {
            DictationPanels::Alert alert;
            alert.title = QStringLiteral("Recording unavailable");
            alert.detail = QStringLiteral("The saved audio could not be found.");
            alert.playSound = true;
            alert.actionTitle = QStringLiteral("Open History");
            alert.entryID = id;
            alert.action = openHistoryAction;
            m_panels->showAlert(std::move(alert));
        }
        return;
    }
    if (copyWhenReady) {
        // Marked before the check for a running task. A copy asked for while this entry is already
        // being transcribed thus joins that run, and no second one is started.
        m_copyOnCompletionHistoryIDs.insert(id);
        DictationPanels::Alert alert;
        alert.title = QStringLiteral("Retrying dictation…");
        alert.detail = QStringLiteral("The text will be copied when it’s ready.");
        alert.entryID = id;
        alert.isWorking = true;
        alert.action = openHistoryAction;
        m_panels->showAlert(std::move(alert));
    }
    // One transcription per entry: starting another over a running task, or over the entry still
    // being recorded, would have two runs working on the same id.
    if (m_historyTasks.contains(id) || m_recordingEntryID == id) {
        return;
    }
    m_historyOnlyTranscriptions.insert(id);
    // Clears the old error in the stored entry. The local copy taken at the top is unaffected and
    // still supplies the file name and settings below.
    markPendingFailure(id, std::nullopt);

    TranscriptionService::Request request;
    // The current settings are the starting point. Those stored with the dictation replace them,
    // so a retry follows the choices made when it was spoken and not later changes.
    request.style = m_style;
    request.dictionary = m_dictionaryEntries;
    request.language = m_language;
    if (const auto& stored = entry->dictationSettings) {
        request.style = stored->style;
        request.appBundleID = stored->application;
        // An entry stored without a dictionary keeps the current one; a stored but empty
        // dictionary counts as a choice and replaces it.
        if (stored->dictionary) {
            request.dictionary = *stored->dictionary;
        }
        // A stored language value that no longer maps to a known language falls back to the
        // current one.
        request.language = fromRaw<DictationLanguage>(stored->language).value_or(m_language);
        request.contextBefore = stored->contextBefore.value_or(QString());
        request.contextAfter = stored->contextAfter.value_or(QString());
        request.conversationContext = stored->conversationContext.value_or(QString());
        request.replyAssist = stored->replyAssist;
    }
    startHistoryTranscription(id, *entry->recordingFileName, std::move(request));
}

QCoro::Task<void> AppModel::retryPendingHistory()
{
    // The ids are collected before any retry starts, because a retry replaces m_history through
    // setHistory and would break a loop running over it. If the limit were 3 and five entries had
    // recordings, the first three in list order would be retried.
    std::vector<QUuid> waiting;
    for (const TranscriptEntry& entry : m_history) {
        if (entry.recordingFileName && int(waiting.size()) < launchRetryCount) {
            waiting.push_back(entry.id);
        }
    }
    for (const QUuid& id : waiting) {
        retryHistoryEntry(id, false);
    }
    co_return;
}

void AppModel::showSetupAlert(const QString& title, const QString& detail,
                              std::optional<HostedContext> serviceStart)
{
    QPointer<AppModel> self(this);
    DictationPanels::Alert alert;
    alert.title = title;
    alert.detail = detail;
    alert.playSound = true;
    alert.serviceStart = serviceStart;
    alert.actionTitle = QStringLiteral("Open Ondrel");
    alert.action = [self] {
        if (!self) {
            return;
        }
        // Read when the button is pressed, not when the alert is shown, so a sign-in made in
        // between decides which section opens.
        const bool settings = self->m_account->keychainLocked() ||
                              self->m_account->state().kind == AccountState::Kind::signedIn;
        self->showMainWindow(settings ? AppSection::settings : AppSection::home);
    };
    m_panels->showAlert(std::move(alert));
}

// Ends the work in progress, then resets the phase and id sets, and deletes files and entries
// last. A task left in place could otherwise go on for an entry that no longer exists.
void AppModel::clearHistory()
{
    if (m_phase.kind() == DictationPhase::Kind::recording) {
        stop(true);
    }
    if (m_liveDictationTask) {
        m_liveDictationTask->stop.request_stop();
        m_liveDictationTask.reset();
    }
    for (const auto& task : std::as_const(m_historyTasks)) {
        // A stop request is only a signal that the task has to notice. Requests go out to all
        // tasks before the handles are dropped below.
        task->stop.request_stop();
    }
    m_historyTasks.clear();
    setTranscribingIDs({});
    // The foreground dictation went with its entry (transcribing or being inserted): nothing
    // else would end its phase, and the shortcut ignores a transcribing phase.
    if (m_phase.kind() == DictationPhase::Kind::transcribing) {
        m_panels->hideRecordingPanel();
        setPhase(DictationPhase::ready());
    }
    m_activeForegroundTranscriptionID.reset();
    m_historyOnlyTranscriptions.clear();
    m_copyOnCompletionHistoryIDs.clear();
    m_panels->dismissAlert();
    // The recordings are known only through the entries, so the files must be removed before the
    // list is emptied at the end.
    for (const TranscriptEntry& entry : m_history) {
        if (entry.recordingFileName) {
            m_env.pendingRecordings->remove(*entry.recordingFileName);
        }
    }
    m_env.defaults->remove(AppDataStore::historyKey);
    setHistory({});
}
