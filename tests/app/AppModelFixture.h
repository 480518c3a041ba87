/*
 * Puts an AppModel on top of fakes that the test body can reach, so that a dictation can be driven
 * and observed step by step. Fixture::make() packs pointers to the fixture's own members into an
 * Environment and builds the account and then the model. dictate() toggles recording on, plays
 * samples through the live microphone, toggles it off and hands back the pending transcription
 * call. The test answers or fails that call, which resumes the coroutine the model is waiting on,
 * and the outcome is read from the panels, field or clipboard. Since the model works through raw
 * pointers into the fixture, the fixture's destructor drops it first.
 */
#pragma once

#include "app/AppModel.h"
#include "desktop/DesktopFakes.h"
#include "desktop/FieldMicrophoneState.h"
#include "desktop/HUDState.h"
#include "desktop/HotKeyFakes.h"
#include "desktop/PlacementState.h"
#include "platform/Defaults.h"
#include "platform/OperationCancelled.h"
#include "service/AccountTestSupport.h"
#include "service/HostedTokenStore.h"
#include "service/MemoryCredentials.h"
#include "store/PendingRecordingStore.h"
#include "support/FakeHostedService.h"
#include "support/Wait.h"

#include <QFile>
#include <QFutureInterface>
#include <QTemporaryDir>

#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <atomic>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace AppModelTest {

// Shared by the front application, its window and field and the key in accessibility.focus, so
// that all of them describe one process.
constexpr qint32 editorPid = 5100;

// The panels as calls and flags.
class FakePanels final : public DictationPanels
{
public:
    HUDState& hud() override { return hudState; }
    void showRecordingPanel(const AccessibleRef&) override { recordingShown = true; }
    void hideRecordingPanel() override { recordingShown = false; }
    PlacementState& placement() override { return placementState; }
    void showPlacement(const QString& message) override
    {
        placementShown = true;
        placementMessage = message;
    }
    void hidePlacement() override { placementShown = false; }
    FieldMicrophoneState& fieldMicrophone() override { return microphoneState; }
    void showFieldMicrophone(const AccessibleRef&) override { microphoneShown = true; }
    void hideFieldMicrophone() override { microphoneShown = false; }
    // The log takes a copy before the alert is moved into current; the other way round it would
    // record an emptied one. alerts only grows, while current holds the latest alert until it is
    // dismissed.
    void showAlert(Alert alert) override
    {
        alerts.push_back(alert);
        current = std::move(alert);
    }
    void dismissAlert() override { current.reset(); }
    std::optional<QUuid> alertEntryID() const override
    {
        return current ? current->entryID : std::nullopt;
    }
    std::optional<HostedContext> alertServiceStart() const override
    {
        return current ? current->serviceStart : std::nullopt;
    }
    // A changed detail goes through showAlert() again, so it adds a second, silent entry to
    // alerts, and a test that counts alerts counts redraws too. The same detail, or no alert on
    // show, adds nothing.
    void redrawAlert(const QString& detail) override
    {
        if (current && current->detail != detail) {
            Alert alert = *current;
            alert.detail = detail;
            alert.playSound = false;
            showAlert(std::move(alert));
        }
    }

    HUDState hudState;
    PlacementState placementState;
    FieldMicrophoneState microphoneState;
    bool recordingShown = false;
    bool placementShown = false;
    QString placementMessage;
    bool microphoneShown = false;
    std::vector<Alert> alerts;
    std::optional<Alert> current;
};

// A microphone the test plays into: 0.1 is speech, 0 silence.
class FakeMicrophone final : public NoteAudioSource
{
public:
    QString displayName() const override { return QStringLiteral("Fake"); }
    // The fixture's pointer to the live microphone forgets it when the recorder lets it go.
    explicit FakeMicrophone(FakeMicrophone** holder = nullptr)
        : m_holder(holder)
    {}
    // Clears the holder only if it still points here. Should a newer microphone exist by the time
    // this one is destroyed, the holder names the newer one and has to keep it.
    ~FakeMicrophone() override
    {
        if (m_holder && *m_holder == this)
            *m_holder = nullptr;
    }
    void start() override { running = true; }
    void stop() override { running = false; }
    // In blocks of a tenth of a second, as a sound server delivers them.
    void play(double seconds, float value)
    {
        // running is looked at before each block, so a stop during playback ends it, and playing
        // before start() delivers nothing. For 0.25 seconds the count is 4000 samples, sent as
        // 1600, 1600 and 800.
        for (size_t left = size_t(seconds * 16000); running && left > 0;) {
            const size_t block = std::min<size_t>(left, 1600);
            onSamples(std::vector<float>(block, value));
            left -= block;
        }
    }
    std::atomic<bool> running = false;

private:
    FakeMicrophone** m_holder;
};

// The transcription engine, answered by the test.
class FakeTranscriber
{
public:
    // One request to the engine, owned jointly by the calls list and the suspended run(). The
    // outcome is stored before the future is finished, because finishing is what lets run() go on,
    // and it reads result and error just once.
    struct Call
    {
        TranscriptionService::Request request;
        TranscriptionService::ProgressHandler progress;
        std::stop_token stop;
        QFutureInterface<void> answered;
        std::optional<TranscriptionResult> result;
        std::exception_ptr error;

        // Gives the same text as raw, final and trigger transcript. A test that needs them to
        // differ fills in a TranscriptionResult and uses the other overload.
        void answer(const QString& text)
        {
            TranscriptionResult r;
            r.rawTranscript = text;
            r.transcript = text;
            r.triggerTranscript = text;
            answer(r);
        }
        void answer(TranscriptionResult r)
        {
            result = std::move(r);
            answered.reportFinished();
        }
        void fail(std::exception_ptr e)
        {
            error = std::move(e);
            answered.reportFinished();
        }
    };

    // The returned function captures this, so the transcriber has to outlive the model that holds
    // it.
    AppModel::Transcribe function()
    {
        return [this](TranscriptionService::Request request,
                      TranscriptionService::ProgressHandler progress,
                      std::stop_token stop) { return run(std::move(request), progress, stop); };
    }

    // QCoro tasks start eagerly, so the call is already in the list when the model's invocation
    // returns; dictate() counts on that. The task then sleeps until the test finishes the call or
    // a stop is requested. The parameters are taken by value because they must live on in the
    // coroutine across that sleep.
    QCoro::Task<TranscriptionResult> run(TranscriptionService::Request request,
                                         TranscriptionService::ProgressHandler progress,
                                         std::stop_token stop)
    {
        auto call = std::make_shared<Call>();
        call->request = std::move(request);
        call->progress = std::move(progress);
        call->stop = stop;
        call->answered.reportStarted();
        calls.push_back(call);
        {
            // Copies of a QFutureInterface share one state, so the stop callback and
            // Call::answer() finish the same future. A stop requested before this point runs the
            // callback while it is being constructed, and the wait ends at once. The block also
            // unregisters the callback before the outcome is read.
            QFutureInterface<void> answered = call->answered;
            std::stop_callback onStop(stop, [answered]() mutable { answered.reportFinished(); });
            QFuture<void> done = answered.future();
            co_await done;
        }
        if (call->error) {
            std::rethrow_exception(call->error);
        }
        // No error and no result means that the stop callback ended the wait, not the test.
        if (!call->result) {
            throw OperationCancelled();
        }
        co_return *call->result;
    }

    // In order of request. Finished calls stay listed, so earlier requests can still be inspected.
    std::vector<std::shared_ptr<Call>> calls;
};

// Starts from an editor in front with an empty, settable, focused field, and a keyring that
// already holds a session token. Tests change the members from there.
class Fixture : public ::testing::Test
{
public:
    Fixture()
    {
        keyring->save(FakeHostedService::sessionToken('s'), HostedTokenStore::sessionItem);
        windows.front = FakeWindowSystem::app(editorPid, QStringLiteral("org.example.editor"));
        windows.front->localizedName = QStringLiteral("Editor");
        // Holds its own copy of the front application, taken after the name is set; a test that
        // changes front later has to update this list as well.
        windows.running = {*windows.front};
        window->frameValue = QRectF(0, 0, 800, 600);
        window->add(field);
        field->windowElement = window;
        field->settable = true;
        field->text = QString();
        field->selection = TextRange{0, 0};
        field->frameValue = QRectF(10, 500, 400, 30);
        accessibility.focus[editorPid] = field;
        // No synthetic keys here: text reaches the field through its accessible text, where the
        // test sees it.
        windows.keysAvailable = false;
    }

    ~Fixture() override
    {
        // The model points at the account, and the account was given references to tokens and
        // defaults, so they go in this order while everything they use still exists.
        model.reset();
        account.reset();
    }

    // Most closures look at the fixture when they are called, so flipping microphoneAvailable or
    // clipboardWorks in mid-test takes effect at the next question. arguments is copied here and
    // has to be set before make().
    AppModel::Environment environment()
    {
        AppModel::Environment env;
        env.defaults = defaults.get();
        env.account = account.get();
        env.pendingRecordings = &pending;
        env.panels = &panels;
        env.windows = &windows;
        env.accessibility = &accessibility;
        env.clipboard = &clipboard;
        env.hotKeys = &hotKeys;
        env.keyMonitor = &keyMonitor;
        // The recorder receives ownership and the fixture keeps a borrowed pointer, which is null
        // whenever no microphone is alive.
        env.recorder.makeMicrophone = [this] {
            auto source = std::make_unique<FakeMicrophone>(&microphone);
            microphone = source.get();
            return std::unique_ptr<NoteAudioSource>(std::move(source));
        };
        env.recorder.microphoneAuthorized = [this] { return microphoneAvailable; };
        env.recorder.uptime = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        env.recorder.beginActivity = [](const QString&) { return std::shared_ptr<void>(); };
        env.recorder.temporaryFolder = [this] { return folder.path(); };
        // The same 1,099,511,627,776 for whatever path is asked about, so results do not depend on
        // the disk of the machine running the tests.
        env.recorder.capacity = [](const QString&) { return std::optional<qint64>(1LL << 40); };
        // Reads the member at each call, so a test can swap storageSync after make(). As the call
        // comes from the writer's thread, swap it while nothing is being written.
        env.recorder.sync = [this](int descriptor) { return storageSync(descriptor); };
        env.transcribe = transcriber.function();
        env.permissions.microphoneGranted = [this] { return microphoneAvailable; };
        env.permissions.requestMicrophone = [this]() -> QCoro::Task<bool> {
            co_return microphoneAvailable;
        };
        env.permissions.accessibilityTrusted = [this] { return accessibility.trusted; };
        env.permissions.promptAccessibility = [this] { ++trustPrompts; };
        env.shell.orderOutKeyWindow = [this] { ++keyWindowsOrderedOut; };
        env.copyRecoveredTranscript = [this](const QString& text) {
            copies.append(text);
            return clipboardWorks;
        };
        env.arguments = arguments;
        env.launchRetryDelay = std::chrono::milliseconds(0);
        return env;
    }

    // `adjust` changes the environment before the model is made.
    AppModel& make(bool live = true, const std::function<void(AppModel::Environment&)>& adjust = {})
    {
        // A second make() acts like a relaunch: the old model and account go before tokens is
        // replaced, since the account refers to it, while the keyring, defaults and pending
        // recordings carry over.
        model.reset();
        account.reset();
        tokens =
            std::make_unique<HostedTokenStore>(CredentialBackend::memory(keyring), [](auto) {});
        account = std::make_unique<AccountModel>(accountService, *tokens, *defaults,
                                                 accountClock.clock(), [this](const QUrl& page) {
                                                     openedPages.append(page);
                                                     return true;
                                                 });
        // Whether there is a service is decided here, so localService has to be set before make()
        // and stay set; its value may change between looks.
        if (localService) {
            // A copy each look: QCoro moves from a non-const value that is co_returned.
            account->setLocalService([this]() -> QCoro::Task<LocalService::Reached> {
                co_return LocalService::Reached(*localService);
            });
        }
        AppModel::Environment env = environment();
        if (adjust) {
            adjust(env);
        }
        model = std::make_unique<AppModel>(std::move(env), live);
        // The credential is read off the main thread.
        EXPECT_TRUE(waitUntil([this] { return model->hasCredential() == credentialExpected(); }));
        return *model;
    }

    // Derived from the keyring so that make() also works for a test that emptied it: the wait is
    // then for hasCredential() to be false, not for a credential that cannot come.
    bool credentialExpected() const { return !keyring->values().isEmpty(); }

    // Starts a dictation and waits until it records.
    void startRecording()
    {
        model->toggle(false);
        // A failed ASSERT leaves this helper only, not the test that called it. Callers that need
        // the recording check HasFatalFailure(), as dictate() does.
        ASSERT_TRUE(waitUntil([this] {
            return model->phase().kind() == DictationPhase::Kind::recording;
        })) << model->phase().message().toStdString();
    }

    // Records speech for `seconds` and stops; the transcription call is then running.
    std::shared_ptr<FakeTranscriber::Call> dictate(double seconds = 1.0, float value = 0.1f)
    {
        startRecording();
        if (::testing::Test::HasFatalFailure()) {
            return nullptr; // no recording, so no microphone to play into
        }
        microphone->play(seconds, value);
        // Stopping before the writer has counted the samples could cut the take short. The 0.01 is
        // slack for rounding: one second of speech passes from 0.99 on.
        EXPECT_TRUE(waitUntil([&] {
            return model->recorder().writer() &&
                   model->recorder().writer()->snapshot().seconds >= seconds - 0.01;
        }));
        const size_t before = transcriber.calls.size();
        model->toggle(false);
        // Looks straight after toggle(), without waiting, so only a call made during the toggle is
        // found. A count going from 0 to 1 returns the new call; an unchanged count means the
        // dictation never reached the engine and gives null, which callers have to check.
        if (transcriber.calls.size() == before) {
            return nullptr;
        }
        return transcriber.calls.back();
    }

    // The pointer leads into the model's own list, so look the entry up again after anything that
    // may change the history.
    const TranscriptEntry* entry(const QUuid& id) const
    {
        for (const TranscriptEntry& e : model->history()) {
            if (e.id == id) {
                return &e;
            }
        }
        return nullptr;
    }

    // For an entry without a recording this is the directory with a trailing slash, not an empty
    // string, so check recordingFileName first where that matters.
    QString recordingPath(const TranscriptEntry& e) const
    {
        return pending.directoryURL() + QLatin1Char('/') + e.recordingFileName.value_or(QString());
    }

    // Comes first because the initializer of pending reads its path, and because members are
    // destroyed in reverse order, which removes the directory last.
    QTemporaryDir folder;
    PendingRecordingStore pending{folder.path() + QStringLiteral("/pending")};
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    std::shared_ptr<MemoryCredentials> keyring = std::make_shared<MemoryCredentials>();
    std::unique_ptr<HostedTokenStore> tokens;
    AccountTest::FakeAccountService accountService;
    AccountTest::VirtualClock accountClock;
    // The pages the account model opened in place of the browser.
    QList<QUrl> openedPages;
    std::unique_ptr<AccountModel> account;
    // The web service on this computer, for a test that has one: what asking it to start gives.
    std::optional<LocalService::Reached> localService;
    FakePanels panels;
    FakeWindowSystem windows;
    FakeAccessibility accessibility;
    FakeClipboard clipboard;
    FakeGlobalHotKeys hotKeys;
    FakeKeyMonitor keyMonitor;
    FakeTranscriber transcriber;
    FakeMicrophone* microphone = nullptr;
    std::shared_ptr<FakeElement> window = fakeElement(editorPid, QStringLiteral("AXWindow"));
    std::shared_ptr<FakeElement> field = fakeElement(editorPid, QStringLiteral("AXTextField"));
    bool microphoneAvailable = true;
    // Forces a dictation's file to storage, on the writer's sync thread.
    std::function<int(int)> storageSync = DictationPCMWriter::dataSync;
    bool clipboardWorks = true;
    int trustPrompts = 0;
    int keyWindowsOrderedOut = 0;
    QStringList copies;
    QStringList arguments{QStringLiteral("ondrel")};
    std::unique_ptr<AppModel> model;
};

} // namespace AppModelTest
