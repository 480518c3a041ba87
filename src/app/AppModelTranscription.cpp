/*
 * Turns saved recordings into text and brings that text to its destination.
 * startHistoryTranscription prepares a request and registers a task, runHistoryTranscription
 * awaits the service and updates the entry, and deliver copies the text, inserts it or offers it
 * for placement. During a recording, processCompletedDictationSections sends finished sections
 * ahead through runLiveSections. Both routes report partial text to saveDictationProgress. Tasks
 * are shared between a coroutine and its slot in the model, so a stop request reaches the running
 * work and a finished task clears only a slot that is still its own.
 */
#include "app/AppModel.h"

#include "app/DictationMessages.h"
#include "platform/PathBytes.h"

#include "app/ErrorText.h"
#include "platform/OperationCancelled.h"
#include "service/HostedFailure.h"
#include "store/PendingRecordingStore.h"

#include <QFile>

namespace {

const QString emptyEntryMessage =
    QStringLiteral("No clear speech was detected. Retry whenever you’re ready.");

} // namespace

void AppModel::startHistoryTranscription(const QUuid& id, const QString& fileName,
                                         TranscriptionService::Request request)
{
    // The file name must resolve to a stored recording; without a path no task is created and the
    // failure is recorded on the entry at once.
    const std::optional<QString> url = m_env.pendingRecordings->url(fileName);
    if (m_historyTasks.contains(id) || !url) {
        releaseUnstartedEntry(id);
        markPendingFailure(id, DictationMessages::recordingUnavailable);
        finishFailedTranscription(id, DictationMessages::recordingUnavailable, std::nullopt);
        return;
    }
    // With no recording going on, the live slot is freed for the next one. Resetting it does not
    // stop a live run, which holds its own reference.
    if (!m_recordingEntryID) {
        m_liveDictationTask.reset();
    }

    request.fileURL = *url;
    // The switch is read again here, so context gathered earlier is not sent once the user has
    // turned it off.
    if (!m_contextAssist) {
        request.contextBefore.clear();
        request.contextAfter.clear();
        request.conversationContext.clear();
    }
    request.model = dictationModel();
    request.allowFallback = false;
    // A retry keeps the choices saved with the entry. If its settings name a model but no fallback
    // choice, that model is used and fallback stays false; if they name no model, the current one
    // is used.
    if (const auto entry = historyEntry(id); entry && entry->dictationSettings) {
        request.model = entry->dictationSettings->model.value_or(dictationModel());
        request.allowFallback = entry->dictationSettings->allowFallback.value_or(false);
    }
    // Asks for the whole recording, unlike the live runs, which set this to true.
    request.completedOnly = false;

    setTranscribing(id, true);
    auto task = std::make_shared<RunningTask>();
    // Registered before the call, because the coroutine runs at once up to its first suspension
    // and may already reach endHistoryTask.
    m_historyTasks.insert(id, task);
    runHistoryTranscription(id, std::move(request), fileName, task);
}

void AppModel::endHistoryTask(const QUuid& id, const std::shared_ptr<RunningTask>& task)
{
    // Compared by pointer, so a late ending cannot remove a different task stored under the same
    // id.
    if (m_historyTasks.value(id) == task) {
        m_historyTasks.remove(id);
    }
    setTranscribing(id, false);
    m_copyOnCompletionHistoryIDs.remove(id);
    m_historyOnlyTranscriptions.remove(id);
}

QCoro::Task<void> AppModel::runHistoryTranscription(QUuid entryID,
                                                    TranscriptionService::Request request,
                                                    QString fileName,
                                                    std::shared_ptr<RunningTask> task)
{
    QPointer<AppModel> self(this);
    const std::stop_token stop = task->stop.get_token();

    TranscriptionResult result;
    std::exception_ptr failure;
    // A stop asked for before the start takes the same path as a cancellation thrown by the
    // service, without sending anything.
    if (stop.stop_requested()) {
        failure = std::make_exception_ptr(OperationCancelled());
    } else {
        try {
            // Captures the guarded pointer and not this, since partial results may arrive after
            // the model is gone.
            auto progress = [self, entryID](const TranscriptionResult& partial) {
                if (self) {
                    self->saveDictationProgress(entryID, partial);
                }
            };
            result = co_await m_env.transcribe(request, progress, stop);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self) {
        co_return;
    }

    if (failure) {
        // Either sign is enough: the stop token or the exception type. A network error that
        // arrives after a stop request therefore counts as a cancellation and leaves no error on
        // the entry.
        bool cancelled = stop.stop_requested();
        try {
            std::rethrow_exception(failure);
        } catch (const OperationCancelled&) {
            cancelled = true;
        } catch (...) {
        }
        if (!cancelled) {
            const QString message = ErrorText::describe(failure);
            // Filled only for a HostedFailure, whose typed error the account also has to handle;
            // other exceptions are known by their message alone.
            std::optional<HostedError> hosted;
            try {
                std::rethrow_exception(failure);
            } catch (const HostedFailure& e) {
                hosted = e.error;
            } catch (...) {
            }
            markPendingFailure(entryID, message);
            captureDictationReview(entryID, QStringLiteral("failed"), request, std::nullopt,
                                   QString(), message, request.fileURL);
            finishFailedTranscription(entryID, message, hosted);
            if (hosted) {
                m_account->handle(*hosted);
            }
            refreshAccountLater();
        }
        endHistoryTask(entryID, task);
        co_return;
    }

    // Taken over before the stop check, so a cancelled run still updates the remainder the service
    // reported.
    if (result.remaining) {
        m_account->applyRemaining(*result.remaining);
    }
    if (stop.stop_requested()) {
        endHistoryTask(entryID, task);
        co_return;
    }
    if (result.transcript.isEmpty()) {
        // Drops the section cache of this recording. The recording itself stays, so the entry can
        // be tried again.
        PathBytes::remove(PendingRecordingStore::sectionCachePath(request.fileURL));
        markPendingFailure(entryID, emptyEntryMessage);
        captureDictationReview(entryID, QStringLiteral("no_speech"), request, result, QString(),
                               QString(), request.fileURL);
        finishFailedTranscription(entryID, DictationMessages::noSpeechSaved, std::nullopt);
        endHistoryTask(entryID, task);
        co_return;
    }

    const QString final = m_dataStore.expandSnippet(result.transcript, {result.triggerTranscript});
    std::optional<TranscriptEntry> entry = historyEntry(entryID);
    if (entry) {
        entry->text = final;
        // Compares the two texts of the result: "Hello." against a trigger transcript "hello"
        // marks the entry as polished, while equal texts do not.
        entry->polished = result.transcript != result.triggerTranscript;
        // Clearing the file name also closes the entry to saveDictationProgress, which skips
        // entries without a recording.
        entry->recordingFileName.reset();
        entry->transcriptionError.reset();
        // The context served the transcription and is not kept with the finished entry; the other
        // settings remain.
        if (entry->dictationSettings) {
            entry->dictationSettings->contextBefore.reset();
            entry->dictationSettings->contextAfter.reset();
            entry->dictationSettings->conversationContext.reset();
        }
        entry->rawText = result.rawTranscript;
        m_dataStore.addHistory(*entry);
    } else {
        // Gone for another reason than clearing (which cancels the task): the 60-entry cut or
        // a reload. The text still goes where the entry's would have gone.
        entry = TranscriptEntry();
        entry->id = entryID;
        entry->text = final;
    }
    // The archive holds the recording open, so deleting it below cannot cut the copy short.
    captureDictationReview(entryID, QStringLiteral("transcribed"), request, result, final,
                           QString(), request.fileURL);
    // Only once the text is on disk: a kill or a failed write before then must leave the
    // recording for the next launch to retry.
    m_env.defaults->whenWritten(
        [recordings = *m_env.pendingRecordings, fileName] { recordings.remove(fileName); });
    setHistory(m_dataStore.history());
    setLastTranscript(final);

    // Awaited before endHistoryTask, which clears the copy and history-only marks that deliver
    // still has to read.
    co_await deliver(entryID, final, result, request, task);
    if (self) {
        endHistoryTask(entryID, task);
    }
}

QCoro::Task<void> AppModel::deliver(QUuid id, QString final, TranscriptionResult result,
                                    TranscriptionService::Request request,
                                    std::shared_ptr<RunningTask> task)
{
    const DictationStyle style = request.style;
    QPointer<AppModel> self(this);
    // Takes the mark away while reading it, so it counts for this delivery alone.
    const bool historyOnly = m_historyOnlyTranscriptions.remove(id);
    bool foreground = false;
    // The foreground role is given up and the panel hidden before any early return below, so a
    // copied text does not leave the panel standing.
    if (m_activeForegroundTranscriptionID == id) {
        m_activeForegroundTranscriptionID.reset();
        m_panels->hideRecordingPanel();
        foreground = true;
    }

    // A requested copy goes before the other destinations. The entry may be gone from the history,
    // so id and text are set on a blank one if needed.
    if (m_copyOnCompletionHistoryIDs.contains(id)) {
        TranscriptEntry copied = historyEntry(id).value_or(TranscriptEntry());
        copied.id = id;
        copied.text = final;
        copyRecoveredEntry(copied, true);
        co_return;
    }
    // Text from a background transcription stays in the history and is not typed into whatever
    // field has focus.
    if (historyOnly || !foreground) {
        co_return;
    }
    // Asked now and not at the start, so the text goes to the target present at completion;
    // without one the user is offered placement.
    const std::optional<InsertionTarget> target = captureCompletionTarget();
    if (!target) {
        beginPlacement(final, noFieldMessage());
        co_return;
    }

    InsertionResult outcome = InsertionResult::failed;
    try {
        outcome = co_await m_insertion->insert(final, *target);
    } catch (const std::exception& e) {
        qWarning("insertion: %s", e.what());
    }
    // After a stop request the phase and the placement panel belong to whatever the user did next.
    if (!self || task->stop.stop_requested()) {
        co_return;
    }
    // Records how the insertion ended; the last argument is empty because the recording was
    // already handed over with the transcribed review.
    captureDictationReview(id, rawValue(outcome), request, result, final, QString(), QString());
    switch (outcome) {
    case InsertionResult::inserted:
        if (result.formattingFallback) {
            setPhase(DictationPhase::copied(QStringLiteral("Text inserted with basic cleanup. ") +
                                            title(style) + QStringLiteral(" was unavailable.")));
        } else {
            setPhase(DictationPhase::ready());
        }
        break;
    case InsertionResult::blockedSecureField:
        beginPlacement(final, DictationMessages::passwordField);
        break;
    case InsertionResult::failed:
        beginPlacement(final, DictationMessages::chooseField);
        break;
    }
}

void AppModel::refreshAccountLater()
{
    if (m_live) {
        refreshAccount(false);
    }
}

void AppModel::processCompletedDictationSections(double seconds)
{
    // Rounds down to whole sections. If sectionSeconds were 30, 65 seconds would give 2, and the
    // unfinished third section would wait.
    const int completed = int(seconds) / sectionSeconds;
    // Runs one live request at a time. The boundary is not advanced while one is busy, so a later
    // call picks up the sections passed meanwhile.
    if (m_liveDictationBoundary >= completed || m_liveDictationTask) {
        return;
    }
    if (!m_recordingEntryID || !m_recorder->fileURL() || !m_recordingSettings) {
        return;
    }
    // Advanced before the run, so a failed request is not repeated for the same boundary; the next
    // completed section starts another.
    m_liveDictationBoundary = completed;

    TranscriptionService::Request request;
    request.fileURL = *m_recorder->fileURL();
    request.style = m_recordingSettings->style;
    request.appBundleID = m_recordingSettings->application;
    // Settings, dictionary, model and context come from the values held for this recording, so a
    // change made while speaking does not split it between two setups.
    request.dictionary = m_recordingDictionary;
    request.language = fromRaw<DictationLanguage>(m_recordingSettings->language)
                           .value_or(DictationLanguage::automatic);
    if (m_contextAssist) {
        request.contextBefore = m_recordingContext.before;
        request.contextAfter = m_recordingContext.after;
        request.conversationContext = m_recordingContext.conversation;
    }
    request.replyAssist = m_recordingSettings->replyAssist;
    request.model = m_recordingModel;
    request.allowFallback = m_recordingAllowsFallback;
    // The file is still being written, so the request is limited to completed sections.
    request.completedOnly = true;

    m_liveDictationTask = std::make_shared<RunningTask>();
    runLiveSections(*m_recordingEntryID, std::move(request), m_liveDictationTask);
}

QCoro::Task<void> AppModel::runLiveSections(QUuid entryID, TranscriptionService::Request request,
                                            std::shared_ptr<RunningTask> task)
{
    QPointer<AppModel> self(this);
    try {
        auto progress = [self, entryID](const TranscriptionResult& partial) {
            if (self) {
                self->saveDictationProgress(entryID, partial);
            }
        };
        co_await m_env.transcribe(std::move(request), progress, task->stop.get_token());
    } catch (...) {
        // The final transcription reports failures; finished sections stay in the cache.
    }
    // Clears the slot only if it still holds this task for this recording; a newer recording may
    // have put its own there.
    if (self && m_recordingEntryID == entryID && m_liveDictationTask == task) {
        m_liveDictationTask.reset();
    }
}

void AppModel::saveDictationProgress(const QUuid& id, const TranscriptionResult& result)
{
    // Only while the entry is being transcribed: a late section must not erase the error of a
    // transcription that has failed meanwhile, nor touch a finished entry.
    if (!m_transcribingHistoryIDs.contains(id)) {
        return;
    }
    std::optional<TranscriptEntry> entry = historyEntry(id);
    // An entry without a recording name is already finished, and a partial text must not replace
    // its final one.
    if (!entry || !entry->recordingFileName) {
        return;
    }
    entry->text = result.transcript;
    entry->transcriptionError.reset();
    // The raw text belongs to a completed result, so it is removed while the entry shows a partial
    // one.
    entry->rawText.reset();
    m_dataStore.addHistory(*entry);
    setHistory(m_dataStore.history());
    if (result.remaining) {
        m_account->applyRemaining(*result.remaining);
    }
}
