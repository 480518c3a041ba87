/*
 * Runs the connection check, a command-line gated text insertion and the dictionary's test
 * recording for the app model. The check refreshes the account, then turns sign-in, engine problem
 * and service failure into one phase. A dictionary test goes from toggleDictionaryTest to
 * startDictionaryTest, and a second toggle leads through finishDictionaryTest to
 * runDictionaryTest. Each test carries a number from m_dictionaryTestGeneration, and a step that
 * wakes with an outdated number leaves the phase to its successor. The coroutines hold the model
 * through a QPointer and test it before touching members again after a wait, since the model can
 * be destroyed meanwhile.
 */
#include "app/AppModel.h"

#include "app/ErrorText.h"
#include "platform/OperationCancelled.h"
#include "service/HostedFailure.h"

namespace {

// How the test phrase names the program to the service.
const QString ownApplicationIdentity = QStringLiteral("ondrel");

} // namespace

void AppModel::checkTranscriptionStatus()
{
    // A check already under way is left to finish, so two checks never write their outcomes over
    // each other.
    if (!m_live || m_transcriptionCheckPhase.kind() == TranscriptionCheckPhase::Kind::checking) {
        return;
    }
    runTranscriptionCheck();
}

QCoro::Task<void> AppModel::runTranscriptionCheck()
{
    QPointer<AppModel> self(this);
    // Set before the first wait, so that a second request made during the refresh finds the
    // checking phase and is turned away.
    setTranscriptionCheckPhase(TranscriptionCheckPhase::checking());
    // Stays notLoaded when the refresh throws, which keeps the ready outcome below out of reach.
    AccountModel::RefreshResult refreshed = AccountModel::RefreshResult::notLoaded;
    try {
        refreshed = co_await m_account->refresh(true);
    } catch (const std::exception& e) {
        qWarning("connection check: %s", e.what());
    }
    if (!self) {
        co_return;
    }
    // The last known answer stands in when the question to the account throws.
    bool credential = m_hasCredential;
    try {
        credential = co_await m_account->hasCredential();
    } catch (const std::exception&) {
    }
    if (!self) {
        co_return;
    }
    // Asked in every case: the places a start needs are looked at again, and what the user
    // mended meanwhile is no longer shown.
    const std::optional<HostedError> serviceFailure = co_await m_account->serviceFailure();
    if (!self) {
        co_return;
    }
    TranscriptionCheckPhase outcome;
    // The failure told, when it is why the service on this computer did not start.
    std::optional<HostedError> told;
    // The order of the cases decides what is told: a locked keychain comes first, even when the
    // account state still counts as signed in.
    if (m_account->keychainLocked()) {
        outcome =
            TranscriptionCheckPhase::failed(QStringLiteral("Unlock your saved sign-in in Account"));
    } else if (m_account->state().isSignedIn() &&
               refreshed == AccountModel::RefreshResult::loaded) {
        // Only an answer of the service itself says the connection works, not a cached account;
        // and only an engine that can transcribe makes it ready for a dictation.
        const std::optional<QString>& problem = m_account->state().view->engineProblem;
        // A problem text from the engine turns a reachable service into a failed check; without
        // one the check ends as ready.
        outcome = problem ? TranscriptionCheckPhase::failed(*problem)
                          : TranscriptionCheckPhase::ready(QStringLiteral("Ondrel is connected"));
    } else if (credential || m_account->state().isSignedIn()) {
        // The service on this computer that could not start says why.
        const std::optional<HostedError>& failure = m_account->lastLoadFailure();
        // Other load failures are not quoted; they get the general connection message instead.
        if (failure && failure->isServiceStart()) {
            told = failure;
        }
        outcome = TranscriptionCheckPhase::failed(
            told ? told->message(HostedContext::account)
                 : QStringLiteral("Ondrel couldn’t be reached. Check your connection."));
    } else {
        // Without a sign-in the service is asked to be there; one that cannot start says why.
        told = serviceFailure;
        outcome = TranscriptionCheckPhase::failed(told ? told->message(HostedContext::account)
                                                       : QStringLiteral("Sign in to use Ondrel"));
    }
    // The flag records that the message came from a service start, so redrawServiceFailure can
    // update or clear it when that failure changes.
    setTranscriptionCheckPhase(outcome, told.has_value());
}

void AppModel::setTranscriptionCheckPhase(const TranscriptionCheckPhase& phase, bool serviceStart)
{
    // Both fields change before the signal, so a directly connected slot sees the phase together
    // with its matching flag.
    m_transcriptionCheckPhase = phase;
    m_checkServiceStart = serviceStart;
    emit transcriptionCheckPhaseChanged();
}

void AppModel::copyLastTranscript()
{
    copyText(m_lastTranscript, QStringLiteral("Transcript copied. Paste it where you want it."));
}

QCoro::Task<bool> AppModel::insertQAText(QString text)
{
    QPointer<AppModel> self(this);
    // Does nothing unless the program was started with an argument beginning with --qa-.
    if (!hasArgumentPrefix(QStringLiteral("--qa-"))) {
        co_return false;
    }
    prepareTarget();
    if (!m_recordingTarget) {
        co_return false;
    }
    // Copied because the member may change or be emptied while the insertion is awaited.
    const InsertionTarget target = *m_recordingTarget;
    InsertionResult result = InsertionResult::failed;
    try {
        result = co_await m_insertion->insert(text, target);
    } catch (const std::exception& e) {
        qWarning("developer insertion: %s", e.what());
    }
    // False also covers a model destroyed during the wait and an insertion that threw, since
    // result then keeps its initial value.
    co_return self&& result == InsertionResult::inserted;
}

bool AppModel::editDictionaryEntry(const PersonalDictionaryEntry& entry, const QString& spelling,
                                   const QStringList& forms)
{
    // The entry's id goes along with the new spelling and forms. When the store refuses, the
    // model's list and suggestions stay as they were.
    if (!m_dataStore.saveReviewedSpelling(spelling, forms, entry.id)) {
        return false;
    }
    setDictionaryEntries(m_dataStore.dictionaryEntries());
    refreshWordSuggestions();
    return true;
}

void AppModel::setDictionaryTestPhase(const DictionaryTestPhase& phase)
{
    m_dictionaryTestPhase = phase;
    emit dictionaryTestPhaseChanged();
}

// One button drives the whole test: it ends a running recording, is ignored during transcription,
// and starts a new test from the other phases.
void AppModel::toggleDictionaryTest()
{
    switch (m_dictionaryTestPhase.kind()) {
    case DictionaryTestPhase::Kind::recording:
        finishDictionaryTest();
        return;
    case DictionaryTestPhase::Kind::transcribing:
        return;
    default:
        break;
    }
    // Raising the number outdates whatever still waits for an earlier test. With 3 stored, the new
    // test runs as 4, and a step resuming with 3 finds the mismatch and gives up.
    startDictionaryTest(++m_dictionaryTestGeneration);
}

QCoro::Task<void> AppModel::startDictionaryTest(quint64 generation)
{
    QPointer<AppModel> self(this);
    if (m_phase.kind() == DictationPhase::Kind::recording ||
        m_phase.kind() == DictationPhase::Kind::transcribing) {
        setDictionaryTestPhase(
            DictionaryTestPhase::failed(QStringLiteral("Finish the current dictation first.")));
        co_return;
    }
    // Without a permission callback the && stops early and the microphone counts as refused.
    const bool granted =
        m_env.permissions.requestMicrophone && co_await m_env.permissions.requestMicrophone();
    if (!self || generation != m_dictionaryTestGeneration) {
        co_return;
    }
    if (!granted) {
        setDictionaryTestPhase(DictionaryTestPhase::failed(
            QStringLiteral("Allow microphone access, then try again.")));
        co_return;
    }
    try {
        co_await m_dictionaryTestRecorder->start();
    } catch (const OperationCancelled&) {
        co_return;
    } catch (...) {
        // An outdated test must not put its error over the phase of a newer one.
        if (self && generation == m_dictionaryTestGeneration) {
            setDictionaryTestPhase(
                DictionaryTestPhase::failed(ErrorText::describe(std::current_exception())));
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    if (generation != m_dictionaryTestGeneration) {
        // Cancelled while the microphone started.
        (void)m_dictionaryTestRecorder->stop();
        m_dictionaryTestRecorder->clearFile();
        co_return;
    }
    setDictionaryTestPhase(DictionaryTestPhase::recording());
}

void AppModel::finishDictionaryTest()
{
    // Stopping yields the capture; an empty result means there is nothing to transcribe.
    const std::optional<RecordingCapture> capture = m_dictionaryTestRecorder->stop();
    if (!capture) {
        setDictionaryTestPhase(
            DictionaryTestPhase::failed(QStringLiteral("The test recording could not be read.")));
        return;
    }
    // Both conditions must hold: a long silent recording is refused just like a spoken one shorter
    // than minimumSpeechSeconds.
    if (capture->duration < minimumSpeechSeconds || !capture->hasSpeech) {
        m_dictionaryTestRecorder->clearFile();
        setDictionaryTestPhase(DictionaryTestPhase::failed(
            QStringLiteral("No clear speech was detected. Try again a little closer.")));
        return;
    }
    setDictionaryTestPhase(DictionaryTestPhase::transcribing());
    // Stored before the run starts, so cancelDictionaryTest can reach its stop source. The
    // coroutine gets its own reference and keeps the task alive after the slot is cleared.
    m_dictionaryTestTask = std::make_shared<RunningTask>();
    runDictionaryTest(m_dictionaryTestGeneration, capture->fileURL, m_dictionaryTestTask);
}

QCoro::Task<void> AppModel::runDictionaryTest(quint64 generation, QString file,
                                              std::shared_ptr<RunningTask> task)
{
    QPointer<AppModel> self(this);
    TranscriptionService::Request request;
    request.fileURL = file;
    request.style = DictationStyle::exact;
    request.appBundleID = ownApplicationIdentity;
    request.language = m_language;
    request.model = dictationModel();

    // Stays empty when a result arrives after a stop request; the phase is then left alone.
    std::optional<DictionaryTestPhase> outcome;
    try {
        const TranscriptionResult result =
            co_await m_env.transcribe(request, {}, task->stop.get_token());
        if (!self) {
            co_return;
        }
        // Applied even if the test was stopped meanwhile, because the service has already reported
        // the new remainder.
        if (result.remaining) {
            m_account->applyRemaining(*result.remaining);
        }
        if (!task->stop.stop_requested()) {
            outcome = result.transcript.isEmpty()
                          ? DictionaryTestPhase::failed(
                                QStringLiteral("Ondrel did not hear a clear phrase. Try again."))
                          : DictionaryTestPhase::result(result.transcript);
        }
    } catch (const OperationCancelled&) {
        outcome = DictionaryTestPhase::idle();
    } catch (const HostedFailure& failure) {
        if (self) {
            m_account->handle(failure.error);
        }
        outcome = DictionaryTestPhase::failed(failure.error.message(HostedContext::account));
    } catch (...) {
        outcome = DictionaryTestPhase::failed(ErrorText::describe(std::current_exception()));
    }
    // A newer test owns the phase, the recorder's file and the task slot now.
    if (!self || generation != m_dictionaryTestGeneration) {
        co_return;
    }
    if (outcome) {
        setDictionaryTestPhase(*outcome);
    }
    m_dictionaryTestRecorder->clearFile();
    m_dictionaryTestTask.reset();
}

void AppModel::cancelDictionaryTest()
{
    // Raised first, so a start or transcription still waiting sees that it is outdated, even if it
    // ends normally despite the stop request.
    ++m_dictionaryTestGeneration;
    if (m_dictionaryTestTask) {
        m_dictionaryTestTask->stop.request_stop();
        m_dictionaryTestTask.reset();
    }
    (void)m_dictionaryTestRecorder->stop();
    m_dictionaryTestRecorder->clearFile();
    // Avoids a change signal when no test was showing.
    if (m_dictionaryTestPhase.kind() != DictionaryTestPhase::Kind::idle) {
        setDictionaryTestPhase(DictionaryTestPhase::idle());
    }
}
