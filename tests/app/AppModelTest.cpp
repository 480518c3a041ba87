#include "AppModelFixture.h"

#include "platform/PrivateFiles.h"
#include "platform/TransportError.h"
#include "records/RawValue.h"
#include "service/HostedFailure.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <unistd.h>

using namespace AppModelTest;

namespace {

using Kind = DictationPhase::Kind;

class Road : public Fixture
{
protected:
    // A live model whose start waits for the microphone permission until `answer` is given.
    AppModel& makeWithHeldMicrophoneAnswer(QFutureInterface<bool>& answer)
    {
        answer.reportStarted();
        return make(true, [&](AppModel::Environment& env) {
            env.permissions.requestMicrophone = [answer]() mutable -> QCoro::Task<bool> {
                QFuture<bool> asked = answer.future();
                co_return co_await asked;
            };
        });
    }
};

TEST_F(Road, a_dictation_is_recorded_transcribed_stored_and_inserted)
{
    AppModel& m = make();
    startRecording();
    ASSERT_TRUE(m.recordingEntryID());
    const QUuid id = *m.recordingEntryID();
    const TranscriptEntry* started = entry(id);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->source, "Editor");
    ASSERT_TRUE(started->recordingFileName);
    const QString path = recordingPath(*started);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(m.transcribingHistoryIDs().contains(id));
    EXPECT_TRUE(panels.recordingShown);
    EXPECT_EQ(panels.hudState.destination(), "Inserts into Editor");
    EXPECT_EQ(panels.hudState.shortcut(), m.shortcut().displayName());

    microphone->play(1.0, 0.1f);
    ASSERT_TRUE(waitUntil([&] { return m.recorder().writer()->snapshot().seconds >= 0.99; }));
    m.toggle(false);
    EXPECT_EQ(m.phase().kind(), Kind::transcribing) << m.phase().message().toStdString();
    ASSERT_EQ(transcriber.calls.size(), 1u);
    auto call = transcriber.calls.back();
    EXPECT_EQ(call->request.fileURL, path);
    EXPECT_FALSE(call->request.completedOnly);
    EXPECT_EQ(call->request.model, DictationModel::hosted);

    call->answer(QStringLiteral("Hello there."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }));
    EXPECT_EQ(field->insertedTexts, QStringList{"Hello there."});
    EXPECT_EQ(m.lastTranscript(), "Hello there.");
    const TranscriptEntry* done = entry(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->text, "Hello there.");
    EXPECT_FALSE(done->recordingFileName);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(m.transcribingHistoryIDs().contains(id));
    EXPECT_FALSE(m.hasHistoryTask(id));
    EXPECT_FALSE(panels.recordingShown);
}

// A second trigger while the start still decides is the stop the user means, not a second
// start: the one recording ends as soon as it begins, with what was said meanwhile.
TEST_F(Road, a_second_trigger_during_the_start_stops_the_recording_as_it_begins)
{
    QFutureInterface<bool> answer;
    AppModel& m = makeWithHeldMicrophoneAnswer(answer);
    QList<Kind> phases;
    QObject::connect(&m, &AppModel::phaseChanged, &m, [&] { phases.append(m.phase().kind()); });
    m.toggle(false);
    ASSERT_TRUE(waitUntil([&] { return microphone && microphone->running; }));
    microphone->play(1.0, 0.1f);
    m.toggle(false);
    ASSERT_TRUE(m.isStarting());
    answer.reportResult(true);
    answer.reportFinished();
    ASSERT_TRUE(waitUntil([&] { return !m.isStarting(); }));
    EXPECT_EQ(phases, (QList<Kind>{Kind::recording, Kind::transcribing}));
    EXPECT_FALSE(microphone && microphone->running);
    EXPECT_EQ(m.history().size(), 1u);
    ASSERT_EQ(transcriber.calls.size(), 1u);
}

TEST_F(Road, the_panel_clock_counts_from_the_press_not_from_the_audio)
{
    std::atomic<double> clock = 1000;
    AppModel& m = make(true, [&](AppModel::Environment& env) {
        env.now = [&clock] { return Timestamp{clock.load()}; };
    });
    m.toggle(false);
    // The checks take time while the microphone already records.
    clock = clock + 0.4;
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::recording; }));
    EXPECT_EQ(m.elapsed(), "0:00");
    // 3.2 s after the press, with far less audio delivered yet.
    clock = clock + 2.8;
    ASSERT_TRUE(waitUntil([&] { return m.elapsed() == "0:03"; })) << m.elapsed().toStdString();
    EXPECT_EQ(panels.hud().elapsed(), "0:03");
}

TEST_F(Road, refusals_come_in_their_order_and_leave_no_entry)
{
    struct Case
    {
        const char* name;
        std::function<void(Fixture&)> arrange;
        QString message;
        bool setupAlert;
        std::optional<AppSection> section;
    };
    const std::vector<Case> cases = {
        {"secure field",
         [](Fixture& f) {
             f.field->subroleValue = QStringLiteral("AXSecureTextField");
             f.accessibility.trusted = true;
         },
         "Dictation is unavailable in password and secure text fields.", false, std::nullopt},
        {"no accessibility, also without a sign-in",
         [](Fixture& f) {
             f.accessibility.trusted = false;
             f.keyring->remove(HostedTokenStore::sessionItem);
         },
         "Allow cursor insertion once, then Ondrel can type into the field you were using.", false,
         AppSection::settings},
        {"no sign-in, also without a microphone",
         [](Fixture& f) {
             f.keyring->remove(HostedTokenStore::sessionItem);
             f.microphoneAvailable = false;
         },
         "Sign in to Ondrel to dictate.", true, AppSection::home},
        {"no sign-in while the service on this computer cannot start",
         [](Fixture& f) {
             f.keyring->remove(HostedTokenStore::sessionItem);
             f.localService = LocalService::Reached{std::nullopt, AccountTest::refusal, {}};
         },
         AccountTest::refusalText, true, AppSection::home},
        {"no sign-in while the service on this computer answers",
         [](Fixture& f) {
             f.keyring->remove(HostedTokenStore::sessionItem);
             f.localService = LocalService::Reached{LocalServiceEndpoint(), {}, {}};
         },
         "Sign in to Ondrel to dictate.", true, AppSection::home},
        {"no microphone", [](Fixture& f) { f.microphoneAvailable = false; },
         "Allow microphone access in the system settings, then try again.", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.reset();
        microphone = nullptr;
        panels.alerts.clear();
        accessibility.trusted = true;
        microphoneAvailable = true;
        field->subroleValue.reset();
        keyring->save(FakeHostedService::sessionToken('s'), HostedTokenStore::sessionItem);
        localService.reset();
        c.arrange(*this);
        AppModel& m = make();
        bool sectionShown = false;
        QObject::connect(&m, &AppModel::selectedSectionChanged, [&] { sectionShown = true; });
        m.toggle(false);
        ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::failed; }));
        EXPECT_EQ(m.phase().message(), c.message);
        EXPECT_TRUE(m.history().empty());
        EXPECT_EQ(!panels.alerts.empty(), c.setupAlert);
        if (c.setupAlert) {
            EXPECT_EQ(panels.alerts.back().title, "Recording did not start");
            EXPECT_EQ(panels.alerts.back().detail, c.message);
            EXPECT_EQ(panels.alerts.back().actionTitle, "Open Ondrel");
        }
        if (c.section) {
            EXPECT_EQ(m.selectedSection(), *c.section);
            EXPECT_TRUE(sectionShown || *c.section == AppSection::home);
        }
        // The microphone began with the press: the refusal released it and deleted its file.
        EXPECT_TRUE(waitUntil([&] { return !m.isStarting(); }));
        EXPECT_FALSE(microphone && microphone->running);
        EXPECT_FALSE(m.recorder().fileURL());
        EXPECT_TRUE(QDir(pending.directoryURL()).isEmpty());
    }
    EXPECT_EQ(trustPrompts, 1);
}

// The places a start needs are shown first, and each look at them says what is true then: a
// dictation that failed on them, its alert and the check are drawn again from the look, naming
// only what is still open, and go once nothing is. So does a dictation whose transcription found
// the service missing, its alert with it.
TEST_F(Road, a_refusal_of_places_is_drawn_again_from_each_look_and_goes_once_mended)
{
    using AccountTest::didNotStart;
    const PrivateFiles::PlacesRefusal& both = AccountTest::twoPlaces;
    const PrivateFiles::PlacesRefusal& one = AccountTest::onePlace;
    const auto refused = AccountTest::refusedOn;
    const auto check = [&](AppModel& m) {
        m.checkTranscriptionStatus();
        return waitUntil([&] {
            return m.transcriptionCheckPhase().kind() != TranscriptionCheckPhase::Kind::checking;
        });
    };

    keyring->remove(HostedTokenStore::sessionItem);
    localService = refused(both);
    AppModel& m = make();
    m.toggle(false);
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::failed; }));
    EXPECT_EQ(m.phase().message(), didNotStart + both.render());
    EXPECT_EQ(m.homeNotice(), AccountNotice::error(both.render()));
    ASSERT_TRUE(panels.current);
    EXPECT_EQ(panels.current->title, "Recording did not start");
    EXPECT_EQ(panels.current->detail, didNotStart + both.render());

    // One mended by hand: every notice names the other alone, the alert silently.
    localService = refused(one);
    ASSERT_TRUE(check(m));
    EXPECT_EQ(m.transcriptionCheckPhase().message(), didNotStart + one.render());
    EXPECT_EQ(m.phase().message(), didNotStart + one.render());
    EXPECT_EQ(m.homeNotice(), AccountNotice::error(one.render()));
    ASSERT_TRUE(panels.current);
    EXPECT_EQ(panels.current->title, "Recording did not start");
    EXPECT_EQ(panels.current->detail, didNotStart + one.render());
    EXPECT_FALSE(panels.current->playSound);

    // The other mended, and "Sign in to Ondrel" pressed: the service answers its start and is
    // looked at again. Nothing of the places is left, nor the alert, nor the check's sentence.
    localService = LocalService::Reached{LocalServiceEndpoint(), {}, {}};
    accountClock.hang = true;
    m.performHomePrimaryAction();
    ASSERT_TRUE(waitUntil([&] { return !account->startRefusal(); }));
    EXPECT_EQ(m.phase().kind(), Kind::ready);
    EXPECT_FALSE(panels.current);
    EXPECT_EQ(m.transcriptionCheckPhase(), TranscriptionCheckPhase::idle());
    const auto notice = m.homeNotice();
    EXPECT_FALSE(notice && notice->text.contains("chmod")) << notice->text.toStdString();
    account->cancelSignIn();
    ASSERT_TRUE(waitUntil([&] { return !account->isSigningIn(); }));
    accountClock.hang = false;
    ASSERT_TRUE(check(m));
    EXPECT_EQ(m.transcriptionCheckPhase().message(), "Sign in to use Ondrel");

    // Signed in, the transcription found the service refused: drawn again from the check's look,
    // and gone with what it named; the recording stays in History.
    keyring->save(FakeHostedService::sessionToken('s'), HostedTokenStore::sessionItem);
    accountService.accountFallback = AccountTest::view();
    localService = refused(both);
    make();
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = model->history().front().id;
    call->fail(std::make_exception_ptr(
        HostedFailure(HostedError::offline(both.render()), HostedContext::dictation)));
    ASSERT_TRUE(waitUntil([&] { return model->phase().kind() == Kind::failed; }));
    const QString kept = " Your recording is kept in History.";
    EXPECT_EQ(model->phase().message(), didNotStart + both.render() + kept);
    ASSERT_TRUE(panels.current);
    EXPECT_EQ(panels.current->title, "Dictation wasn’t transcribed");
    localService = refused(one);
    ASSERT_TRUE(check(*model));
    EXPECT_EQ(model->phase().message(), didNotStart + one.render() + kept);
    ASSERT_TRUE(panels.current);
    EXPECT_EQ(panels.current->detail, didNotStart + one.render() + kept);
    EXPECT_EQ(panels.current->actionTitle, "Retry & copy");
    EXPECT_EQ(panels.current->entryID, id);
    localService = LocalService::Reached{LocalServiceEndpoint(), {}, {}};
    ASSERT_TRUE(check(*model));
    EXPECT_EQ(model->phase().kind(), Kind::ready);
    EXPECT_FALSE(panels.current);
    const TranscriptEntry* e = entry(id);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->recordingFileName);
}

// People speak as they press: the microphone records while the start still decides. A start
// that goes on keeps what was heard meanwhile; a refused one drops it with its file.
TEST_F(Road, the_microphone_records_while_the_start_still_decides)
{
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        model.reset();
        microphone = nullptr;
        QFutureInterface<bool> answer;
        AppModel& m = makeWithHeldMicrophoneAnswer(answer);
        m.toggle(false);
        ASSERT_TRUE(waitUntil([&] { return microphone && microphone->running; }));
        EXPECT_EQ(m.phase().kind(), Kind::ready);
        EXPECT_TRUE(m.history().empty());
        microphone->play(0.5, 0.1f);
        answer.reportResult(granted);
        answer.reportFinished();
        ASSERT_TRUE(waitUntil([&] { return !m.isStarting(); }));
        if (granted) {
            ASSERT_EQ(m.phase().kind(), Kind::recording);
            ASSERT_TRUE(m.recorder().writer());
            EXPECT_TRUE(
                waitUntil([&] { return m.recorder().writer()->snapshot().seconds >= 0.5; }));
            EXPECT_EQ(m.history().size(), 1u);
            m.cancel();
        } else {
            EXPECT_EQ(m.phase().kind(), Kind::failed);
            EXPECT_FALSE(microphone && microphone->running);
            EXPECT_TRUE(m.history().empty());
            EXPECT_TRUE(QDir(pending.directoryURL()).isEmpty());
        }
    }
}

// Just after the program starts, the desktop's first answer on accessibility may still be on its
// way, and trust reads as missing until it comes: a press or a request for cursor insertion then
// waits for the answer, and only an answer that says off refuses or prompts.
TEST_F(Road, a_press_before_the_first_answer_on_accessibility_waits_for_it)
{
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "answered on" : "answered off");
        model.reset();
        microphone = nullptr;
        trustPrompts = 0;
        accessibility.trusted = false;
        std::optional<QFutureInterface<void>> answer;
        const auto pending = [&answer]() -> QCoro::Task<void> {
            if (!answer) {
                answer.emplace();
                answer->reportStarted();
            }
            co_await answer->future();
        };
        AppModel& m = make(true, [&](AppModel::Environment& env) {
            env.permissions.accessibilityAnswered = pending;
        });
        const auto answerNow = [&] {
            accessibility.trusted = on;
            answer->reportFinished();
            answer.reset();
        };

        m.toggle(false);
        ASSERT_TRUE(answer) << "the press did not wait for the answer";
        EXPECT_EQ(m.phase().kind(), Kind::ready);
        answerNow();
        ASSERT_TRUE(waitUntil([&] { return !m.isStarting(); }));
        if (on) {
            EXPECT_EQ(m.phase().kind(), Kind::recording) << m.phase().message().toStdString();
            ASSERT_TRUE(m.recordingTarget());
            EXPECT_EQ(m.recordingTarget()->element.get(), field.get());
            m.cancel();
        } else {
            EXPECT_EQ(m.phase().message(), "Allow cursor insertion once, then Ondrel can type "
                                           "into the field you were using.");
            EXPECT_EQ(m.selectedSection(), AppSection::settings);
        }
        EXPECT_EQ(trustPrompts, on ? 0 : 1);

        accessibility.trusted = false;
        m.requestCursorInsertion();
        ASSERT_TRUE(answer) << "the request did not wait for the answer";
        EXPECT_EQ(trustPrompts, on ? 0 : 1);
        answerNow();
        EXPECT_TRUE(waitUntil([&] { return trustPrompts == (on ? 0 : 2); }));
        EXPECT_EQ(m.accessibilityGranted(), on);
    }
}

TEST_F(Road, a_recording_without_speech_keeps_its_entry_and_ends_its_progress)
{
    AppModel& m = make();
    auto call = dictate(1.0, 0.0f);
    EXPECT_FALSE(call);
    ASSERT_EQ(m.history().size(), 1u);
    const TranscriptEntry e = m.history().front();
    EXPECT_EQ(e.transcriptionError, "No clear speech was detected. The recording is still saved.");
    EXPECT_TRUE(e.recordingFileName);
    EXPECT_TRUE(QFile::exists(recordingPath(e)));
    EXPECT_EQ(m.phase(), DictationPhase::failed(
                             "No clear speech was detected. The recording is saved in History."));
    // Nothing transcribes it, so it must not show as in progress, and a retry may start.
    EXPECT_TRUE(m.transcribingHistoryIDs().isEmpty());
    m.retryHistoryEntry(e.id, false);
    EXPECT_EQ(transcriber.calls.size(), 1u);
}

TEST_F(Road, a_recorder_that_lost_its_capture_ends_the_entry_progress)
{
    AppModel& m = make();
    startRecording();
    const QUuid id = *m.recordingEntryID();
    (void)m.recorder().stop(); // the capture ended beneath the model
    m.toggle(false);
    EXPECT_EQ(m.phase(), DictationPhase::failed("The recording could not be read."));
    EXPECT_FALSE(m.recordingEntryID());
    EXPECT_FALSE(m.transcribingHistoryIDs().contains(id));
    EXPECT_FALSE(panels.recordingShown);
}

TEST_F(Road, cancel_while_transcribing_keeps_the_text_for_history_only)
{
    AppModel& m = make();
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = m.history().front().id;
    m.cancel();
    EXPECT_EQ(m.phase().kind(), Kind::ready);
    EXPECT_TRUE(m.isHistoryOnly(id));
    call->answer(QStringLiteral("Kept only."));
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    EXPECT_EQ(entry(id)->text, "Kept only.");
    EXPECT_TRUE(field->insertedTexts.isEmpty());
    EXPECT_EQ(m.phase().kind(), Kind::ready);
}

// The stop leaves the last sync to the writer's thread; when it fails the user is told, and the
// dictation's text still comes.
TEST_F(Road, a_failed_last_write_is_told_and_the_text_kept)
{
    AppModel& m = make();
    std::atomic<bool> failed = false;
    storageSync = [&failed](int) {
        failed = true;
        errno = EIO;
        return -1;
    };
    auto call = dictate(0.5); // no checkpoint: the stop's sync is the only one
    ASSERT_TRUE(call);
    const QUuid id = m.history().front().id;
    ASSERT_TRUE(waitUntil([&] { return !panels.alerts.empty(); }));
    EXPECT_TRUE(failed);
    EXPECT_EQ(panels.alerts.back().title, "Recording not saved");
    EXPECT_EQ(panels.alerts.back().detail,
              "The audio could not be saved to disk. Its text is kept in History.");
    call->answer(QStringLiteral("Still here."));
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    EXPECT_EQ(entry(id)->text, "Still here.");
}

TEST_F(Road, failures_keep_the_recording_and_raise_the_alert_for_their_kind)
{
    struct Case
    {
        HostedError error;
        QString title;
        QString action;
        AppSection opens;
        QString shown = {}; // the sentence, where the service wrote it
    };
    const std::vector<Case> cases = {
        {HostedError::allowanceUsed({}), "Dictation time used", "Open Ondrel",
         AppSection::settings},
        {HostedError::sessionExpired(), "Sign in to finish this dictation", "Open Ondrel",
         AppSection::settings},
        {HostedError::offline(), "Dictation wasn’t transcribed", "Retry & copy", AppSection::home},
        {HostedError::unavailable(), "Dictation wasn’t transcribed", "Retry & copy",
         AppSection::home,
         "Ondrel is temporarily unavailable. Try again shortly. Your recording is kept in "
         "History."},
        // Something to set up first: a retry now would fail the same way.
        {HostedError::unavailable("Connect your Groq account in Settings, then retry."),
         "Dictation wasn’t transcribed", "Open Ondrel", AppSection::settings,
         "Connect your Groq account in Settings, then retry. Your recording is kept in History."},
        {HostedError::unavailable("Groq rejected the key. Reconnect your account in Settings."),
         "Dictation wasn’t transcribed", "Open Ondrel", AppSection::settings},
        {HostedError::unavailable("Choose a speech engine in Settings, then retry."),
         "Dictation wasn’t transcribed", "Open Ondrel", AppSection::settings},
        {HostedError::unavailable("Install Qwen in Settings, then retry."),
         "Dictation wasn’t transcribed", "Open Ondrel", AppSection::settings},
        {HostedError::unavailable("Another user of this computer runs the speech server at that "
                                  "address, so your key and recording were not sent. Check the "
                                  "address."),
         "Dictation wasn’t transcribed", "Open Ondrel", AppSection::settings},
        // The engine out of reach or at its limit for now: a retry can go through.
        {HostedError::unavailable("Groq could not be reached. Check your connection and retry."),
         "Dictation wasn’t transcribed", "Retry & copy", AppSection::home,
         "Groq could not be reached. Check your connection and retry. Your recording is kept in "
         "History."},
        {HostedError::unavailable("Your Groq limit was reached. Wait and retry, or switch to "
                                  "Qwen."),
         "Dictation wasn’t transcribed", "Retry & copy", AppSection::home},
        {HostedError::rateLimited(30), "Dictation wasn’t transcribed", "Retry & copy",
         AppSection::home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        model.reset();
        defaults = Defaults::inMemory();
        keyring->save(FakeHostedService::sessionToken('s'), HostedTokenStore::sessionItem);
        panels.alerts.clear();
        transcriber.calls.clear();
        AppModel& m = make();
        auto call = dictate();
        ASSERT_TRUE(call);
        const QUuid id = m.history().front().id;
        const QString message = HostedFailure(c.error, HostedContext::dictation).errorDescription();
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(message, c.shown);
        }
        call->fail(std::make_exception_ptr(HostedFailure(c.error, HostedContext::dictation)));
        ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::failed; }));
        EXPECT_EQ(m.phase().message(), message);
        const TranscriptEntry* e = entry(id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->transcriptionError, message);
        EXPECT_TRUE(e->recordingFileName);
        EXPECT_TRUE(QFile::exists(recordingPath(*e)));
        ASSERT_FALSE(panels.alerts.empty());
        const auto& alert = panels.alerts.back();
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(alert.detail, message);
        EXPECT_EQ(alert.actionTitle, c.action);
        EXPECT_EQ(alert.entryID, id);
        EXPECT_TRUE(alert.playSound);
        if (c.action == "Open Ondrel") {
            alert.action();
            EXPECT_EQ(m.selectedSection(), c.opens);
        }
        // An expired session signs out off the main thread; the next case's session must not
        // be stored before that sign-out has removed this one.
        if (c.error.kind() == HostedError::Kind::sessionExpired) {
            ASSERT_TRUE(waitUntil([&] { return keyring->values().isEmpty(); }));
        }
    }
}

// The outside engine passes a failed transfer on as it is; the user reads the transport's words.
TEST_F(Road, a_failed_transfer_is_shown_in_the_transport_words)
{
    AppModel& m = make();
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = m.history().front().id;
    call->fail(std::make_exception_ptr(TransportError(TransportError::Kind::timedOut)));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::failed; }));
    EXPECT_EQ(m.phase().message(), "The request timed out.");
    const TranscriptEntry* e = entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->transcriptionError, "The request timed out.");
    ASSERT_FALSE(panels.alerts.empty());
    EXPECT_EQ(panels.alerts.back().title, "Dictation wasn’t transcribed");
    EXPECT_EQ(panels.alerts.back().actionTitle, "Retry & copy");
}

TEST_F(Road, retry_and_copy_copies_when_the_text_arrives)
{
    AppModel& m = make();
    auto first = dictate();
    ASSERT_TRUE(first);
    const QUuid id = m.history().front().id;
    first->fail(
        std::make_exception_ptr(HostedFailure(HostedError::offline(), HostedContext::dictation)));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::failed; }));
    panels.alerts.back().action(); // "Retry & copy"
    EXPECT_EQ(panels.alerts.back().title, "Retrying dictation…");
    EXPECT_TRUE(panels.alerts.back().isWorking);
    EXPECT_TRUE(m.copiesOnCompletion(id));
    ASSERT_EQ(transcriber.calls.size(), 2u);
    EXPECT_FALSE(entry(id)->transcriptionError);

    transcriber.calls.back()->answer(QStringLiteral("Second time lucky."));
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    EXPECT_EQ(copies, QStringList{"Second time lucky."});
    EXPECT_EQ(panels.alerts.back().title, "Dictation copied");
    EXPECT_EQ(m.phase(), DictationPhase::copied("Copied to the clipboard."));
    EXPECT_TRUE(field->insertedTexts.isEmpty()); // a retry never types

    // The recording is gone now: a retry of the text copies at once.
    copies.clear();
    m.retryHistoryEntry(id, true);
    EXPECT_EQ(copies, QStringList{"Second time lucky."});
    EXPECT_EQ(transcriber.calls.size(), 2u);
}

// A waiting recording another account took over is neither cut nor sent by the real service: the
// history says why, and the recording stays where and as it is.
TEST_F(Road, a_retry_of_a_recording_another_account_could_change_says_why)
{
    TranscriptionService::Options options;
    options.partsFolder = folder.filePath("parts");
    TranscriptionService service(options);
    bool real = false;
    AppModel& m = make(true, [&](AppModel::Environment& env) {
        env.transcribe = [&, fake = env.transcribe](TranscriptionService::Request request,
                                                    TranscriptionService::ProgressHandler progress,
                                                    std::stop_token stop) {
            return real ? service.transcribe(std::move(request), std::move(progress), stop)
                        : fake(std::move(request), std::move(progress), stop);
        };
    });
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = m.history().front().id;
    call->fail(
        std::make_exception_ptr(HostedFailure(HostedError::busy(), HostedContext::dictation)));
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    const QString recording = recordingPath(*entry(id));
    if (::chown(QFile::encodeName(recording).constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    const QByteArray bytes = FileChecks::contents(recording);

    real = true;
    m.retryHistoryEntry(id, true);
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    EXPECT_EQ(entry(id)->transcriptionError,
              QStringLiteral("Could not use “%1”: another user could change “%1”: it belongs to "
                             "nobody. Rename it out of the way (mv -T %2 %3); as it belongs to "
                             "nobody, the administrator may have to remove it.")
                  .arg(recording, PrivateFiles::shellWord(QFile::encodeName(recording)),
                       PrivateFiles::shellWord(QFile::encodeName(recording + ".nobody"))));
    EXPECT_TRUE(entry(id)->recordingFileName);
    EXPECT_EQ(FileChecks::contents(recording), bytes);
    EXPECT_EQ(QFileInfo(recording).ownerId(), 65534u);
    EXPECT_EQ(transcriber.calls.size(), 1u);
}

TEST_F(Road, a_retry_of_a_missing_recording_says_so)
{
    AppModel& m = make();
    auto call = dictate();
    const QUuid id = m.history().front().id;
    call->fail(
        std::make_exception_ptr(HostedFailure(HostedError::busy(), HostedContext::dictation)));
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    QFile::remove(recordingPath(*entry(id)));
    m.retryHistoryEntry(id, true);
    EXPECT_EQ(entry(id)->transcriptionError, "The saved recording is no longer available.");
    EXPECT_EQ(panels.alerts.back().title, "Recording unavailable");
    EXPECT_EQ(panels.alerts.back().detail, "The saved audio could not be found.");
    EXPECT_EQ(transcriber.calls.size(), 1u);
}

TEST_F(Road, the_launch_retries_the_three_newest_waiting_recordings)
{
    make(false); // a preview model: nothing runs at launch
    std::vector<QUuid> ids;
    for (int i = 0; i < 5; ++i) {
        TranscriptEntry e;
        e.id = QUuid::createUuid();
        e.createdAt = Timestamp::now().addSeconds(i);
        e.source = QStringLiteral("Editor");
        e.recordingFileName = pending.prepare(e.id).section('/', -1);
        QFile file(pending.directoryURL() + '/' + *e.recordingFileName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        model->dataStore().addHistory(e);
        ids.push_back(e.id);
    }
    EXPECT_TRUE(transcriber.calls.empty());
    model.reset();
    AppModel& m = make(true);
    ASSERT_TRUE(waitUntil([&] { return transcriber.calls.size() == 3u; }));
    QStringList retried;
    for (const auto& call : transcriber.calls) {
        retried << call->request.fileURL.section('/', -1).section('.', 0, 0);
    }
    for (int i = 4; i >= 2; --i) {
        EXPECT_TRUE(retried.contains(ids[size_t(i)].toString(QUuid::WithoutBraces).toUpper())) << i;
    }
    EXPECT_EQ(accountService.meCalls, 1); // the account was refreshed first, with force
    EXPECT_TRUE(m.isHistoryOnly(ids[4]));
}

// An application outside accessibility never shows a field: the prompt says what brings it in,
// a restart only where the application's toolkit then takes part.
TEST_F(Road, an_application_outside_accessibility_is_asked_to_restart_where_that_helps)
{
    for (const bool joins : {true, false}) {
        SCOPED_TRACE(joins ? "joins once restarted" : "never joins");
        accessibility.focus[editorPid] = field;
        accessibility.unseen.clear();
        accessibility.neverJoins.clear();
        AppModel& m = make();
        auto call = dictate();
        ASSERT_TRUE(call);
        accessibility.focus.erase(editorPid);
        accessibility.unseen.insert(editorPid);
        if (!joins)
            accessibility.neverJoins.insert(editorPid);
        call->answer(QStringLiteral("Place me."));
        ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::awaitingPlacement; }));
        EXPECT_EQ(panels.placementMessage, joins ? "Restart this app to insert into it, or copy."
                                                 : "Click a text field to insert your transcript.");
    }
}

TEST_F(Road, a_transcript_without_a_field_waits_for_one)
{
    AppModel& m = make();
    auto call = dictate();
    accessibility.focus.erase(editorPid); // the focus left every field
    call->answer(QStringLiteral("Place me."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::awaitingPlacement; }));
    EXPECT_EQ(panels.placementMessage, "Click a text field to insert your transcript.");
    EXPECT_EQ(m.pendingTranscript(), "Place me.");

    accessibility.focus[editorPid] = field;
    m.targetTracker().onTargetChanged({windows.front, field, TargetUpdateReason::geometryChanged});
    EXPECT_TRUE(field->insertedTexts.isEmpty()); // a moved window inserts nothing
    m.targetTracker().onTargetChanged({windows.front, field, TargetUpdateReason::focusChanged});
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }));
    EXPECT_EQ(field->insertedTexts, QStringList{"Place me."});
    EXPECT_FALSE(panels.placementShown);
}

TEST_F(Road, a_late_placement_result_changes_nothing_after_a_cancel)
{
    AppModel& m = make();
    auto call = dictate();
    accessibility.focus.erase(editorPid);
    call->answer(QStringLiteral("Too late."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::awaitingPlacement; }));
    // The insertion waits for the modifier keys' release and the field's focus; cancel first.
    field->acceptsSelectedText = false;
    field->settable = false;
    windows.keysAvailable = false;
    accessibility.focus[editorPid] = field;
    m.targetTracker().onTargetChanged({windows.front, field, TargetUpdateReason::focusChanged});
    m.cancel();
    EXPECT_EQ(m.phase().kind(), Kind::ready);
    // The failed insertion's answer would bring the prompt back; after the cancel it must not.
    EXPECT_FALSE(
        waitUntil([&] { return m.phase().kind() != Kind::ready || panels.placementShown; }, 2000));
    EXPECT_FALSE(windows.pasteKeys.isEmpty()); // the insertion did run to its answer
}

TEST_F(Road, a_late_section_cannot_erase_a_failure)
{
    AppModel& m = make();
    startRecording();
    const QUuid id = *m.recordingEntryID();
    microphone->play(60.5, 0.1f);
    // The meter hands the first whole minute to a live transcription.
    ASSERT_TRUE(waitUntil([&] { return m.hasLiveDictationTask(); }, 8000));
    EXPECT_EQ(m.liveDictationBoundary(), 1);
    auto live = transcriber.calls.front();
    EXPECT_TRUE(live->request.completedOnly);

    m.toggle(false);
    ASSERT_EQ(transcriber.calls.size(), 2u);
    EXPECT_FALSE(m.hasLiveDictationTask()); // dropped, not cancelled
    EXPECT_FALSE(live->stop.stop_requested());
    transcriber.calls.back()->fail(
        std::make_exception_ptr(HostedFailure(HostedError::offline(), HostedContext::dictation)));
    ASSERT_TRUE(waitUntil([&] { return !m.hasHistoryTask(id); }));
    const auto error = entry(id)->transcriptionError;
    ASSERT_TRUE(error);

    TranscriptionResult partial;
    partial.transcript = QStringLiteral("first minute");
    live->progress(partial);
    EXPECT_EQ(entry(id)->transcriptionError, error);
    EXPECT_TRUE(entry(id)->text.isEmpty());
}

TEST_F(Road, an_entry_cut_from_the_history_still_delivers_its_text)
{
    AppModel& m = make();
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = m.history().front().id;
    const QString path = recordingPath(m.history().front());
    // Sixty newer dictations that all wait too push it out of the kept history.
    std::vector<QUuid> newer;
    const auto addNewer = [&](int i) {
        TranscriptEntry e;
        e.id = QUuid::createUuid();
        e.createdAt = Timestamp::now().addSeconds(100 + i);
        e.source = QStringLiteral("Editor");
        e.recordingFileName = e.id.toString(QUuid::WithoutBraces).toUpper() + ".wav";
        m.dataStore().addHistory(e);
        newer.push_back(e.id);
    };
    for (int i = 0; i < 59; ++i) {
        addNewer(i);
    }
    TranscriptionResult partial;
    partial.transcript = QStringLiteral("Delivered");
    call->progress(partial); // the model's list now holds all sixty
    addNewer(59);
    m.retryHistoryEntry(newer.front(), false); // its recording is missing: a rewrite and reload
    ASSERT_FALSE(entry(id));

    call->answer(QStringLiteral("Delivered anyway."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }));
    EXPECT_EQ(field->insertedTexts, QStringList{"Delivered anyway."});
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(panels.recordingShown);
    EXPECT_FALSE(m.activeForegroundTranscriptionID());
}

// The recording is the only copy of the words until the history holding its text is on disk.
TEST_F(Road, a_delivered_recording_stays_until_its_text_is_written)
{
    AppModel& m = make();
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = m.history().front().id;
    const QString path = recordingPath(m.history().front());
    defaults->setWritesFail(true); // the write of the text does not reach the disk
    call->answer(QStringLiteral("Hello there."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }));
    EXPECT_EQ(field->insertedTexts, QStringList{"Hello there."});
    QCoreApplication::processEvents();
    EXPECT_TRUE(QFile::exists(path)) << "deleted before its text was saved";

    defaults->setWritesFail(false);
    m.setStyle(m.style()); // the next write carries the text to disk
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(path); }));
    EXPECT_EQ(entry(id)->text, "Hello there.");
}

// Clearing the history cancels the foreground dictation with its entry: the phase must not stay
// "transcribing", which the shortcut ignores.
TEST_F(Road, clearing_the_history_during_the_foreground_transcription_ends_its_phase)
{
    AppModel& m = make();
    auto call = dictate();
    ASSERT_TRUE(call);
    ASSERT_EQ(m.phase().kind(), Kind::transcribing);
    m.clearHistory();
    EXPECT_EQ(m.phase().kind(), Kind::ready);
    EXPECT_FALSE(panels.recordingShown);
    EXPECT_TRUE(m.history().empty());
    call->answer(QStringLiteral("Too late."));
    QCoreApplication::processEvents();
    EXPECT_TRUE(field->insertedTexts.isEmpty());

    startRecording(); // the shortcut works again
    EXPECT_TRUE(m.recordingEntryID());
}

} // namespace
