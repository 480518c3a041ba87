/*
 * Drives an application model, built by the shared fixture on fake services, through its side
 * tools: the dictionary test, the connection check, the login item, copying the last transcript
 * and a developer insertion. A test arranges the fakes, builds the model with make(), calls a
 * method and compares the phase or message the model then publishes. Much of the work ends on the
 * event loop, so actions alternate with waitUntil or processEvents, and a value read with no wait
 * in between has to be set by the call itself. What a launch should find is therefore arranged
 * before make(), while later changes to the fakes test whether the model looks again.
 */
#include "AppModelFixture.h"

#include "service/HostedFailure.h"

using namespace AppModelTest;

namespace {

using TestKind = DictionaryTestPhase::Kind;

class Tools : public Fixture
{
public:
    // Records a test phrase and hands it to the transcription.
    std::shared_ptr<FakeTranscriber::Call> recordTestPhrase()
    {
        // The same toggle starts and stops the test: this call opens the recording, the second one
        // ends it and sends the phrase.
        model->toggleDictionaryTest();
        EXPECT_TRUE(
            waitUntil([&] { return model->dictionaryTestPhase().kind() == TestKind::recording; }));
        microphone->play(1.0, 0.1f);
        EXPECT_TRUE(waitUntil([&] { return microphone->running.load(); }));
        // Counted so that a call left by an earlier phrase is not mistaken for this one. With one
        // older call, before is 1 and only a second call is returned; otherwise the result is
        // null, which callers must check. Nothing waits after the stop, so the request has to be
        // made within the toggle.
        const size_t before = transcriber.calls.size();
        // The writer counts what it received before the stop.
        QCoreApplication::processEvents();
        model->toggleDictionaryTest();
        return transcriber.calls.size() > before ? transcriber.calls.back() : nullptr;
    }
};

TEST_F(Tools, the_dictionary_test_sends_the_phrase_as_heard_and_cleans_up)
{
    AppModel& m = make();
    auto call = recordTestPhrase();
    ASSERT_TRUE(call);
    EXPECT_EQ(m.dictionaryTestPhase().kind(), TestKind::transcribing);
    // Dictionary words or context in the request could pull the answer towards an expected
    // spelling, and the result would no longer show what was heard.
    EXPECT_EQ(call->request.style, DictationStyle::exact);
    EXPECT_TRUE(call->request.dictionary.empty());
    EXPECT_TRUE(call->request.contextBefore.isEmpty());
    EXPECT_FALSE(call->request.replyAssist);
    const QString file = call->request.fileURL;
    // The recording must last until the answer is in and be gone once the result shows, so its
    // existence is checked on both sides of the answer.
    EXPECT_TRUE(QFile::exists(file));
    call->answer(QStringLiteral("Kelvane"));
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::result; }));
    EXPECT_EQ(m.dictionaryTestPhase(), DictionaryTestPhase::result("Kelvane"));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(m.history().empty()); // the test never touches the history
}

TEST_F(Tools, a_cancelled_older_test_leaves_a_newer_one_alone)
{
    AppModel& m = make();
    auto older = recordTestPhrase();
    ASSERT_TRUE(older);
    // Cancelling returns the phase to idle within the call, which lets the next phrase start
    // without a wait.
    m.cancelDictionaryTest();
    EXPECT_EQ(m.dictionaryTestPhase(), DictionaryTestPhase::idle());
    auto newer = recordTestPhrase();
    ASSERT_TRUE(newer);
    ASSERT_NE(older, newer);
    // The older task ends now, as cancelled; the newer test's phase and file stay.
    QCoreApplication::processEvents();
    // Nobody answers the older call; cancelling alone finishes it. The events processed next let
    // its task run to the end, where a cleanup that did not check whose test is current would
    // reset the newer phase or delete the newer file.
    EXPECT_TRUE(waitUntil([&] { return older->answered.isFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(m.dictionaryTestPhase().kind(), TestKind::transcribing);
    EXPECT_TRUE(QFile::exists(newer->request.fileURL));
    newer->answer(QStringLiteral("Ondrel"));
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::result; }));
}

TEST_F(Tools, dictionary_test_refusals_and_failures)
{
    AppModel& m = make();
    // A running dictation makes the toggle refuse at once. It is cancelled afterwards, as it would
    // block the rest of the test too.
    startRecording();
    m.toggleDictionaryTest();
    EXPECT_EQ(m.dictionaryTestPhase(),
              DictionaryTestPhase::failed("Finish the current dictation first."));
    m.cancel();

    m.toggleDictionaryTest();
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::recording; }));
    m.toggleDictionaryTest(); // nothing heard
    EXPECT_EQ(
        m.dictionaryTestPhase(),
        DictionaryTestPhase::failed("No clear speech was detected. Try again a little closer."));

    // Starts straight from the failed phase above: a failure needs no reset before the next
    // attempt.
    auto call = recordTestPhrase();
    ASSERT_TRUE(call);
    // The failure carries the dictation context, yet the expected text is worded for the account
    // context: the model picks the wording for this place itself.
    call->fail(std::make_exception_ptr(
        HostedFailure(HostedError::sessionExpired(), HostedContext::dictation)));
    ASSERT_TRUE(waitUntil([&] { return m.dictionaryTestPhase().kind() == TestKind::failed; }));
    EXPECT_EQ(m.dictionaryTestPhase().text(),
              HostedError::sessionExpired().message(HostedContext::account));

    // Switched off after the model was built, so access has to be looked up when the test starts.
    // The phase is still failed from the step before, so the wait compares the whole phase;
    // waiting for the kind alone would pass on the old failure.
    microphoneAvailable = false;
    m.toggleDictionaryTest();
    ASSERT_TRUE(waitUntil([&] {
        return m.dictionaryTestPhase() ==
               DictionaryTestPhase::failed("Allow microphone access, then try again.");
    }));
}

TEST_F(Tools, the_connection_check_says_connected_only_when_the_service_answered)
{
    // One situation and the message the check must end with. arrange runs after the common reset
    // and before the model is built, so its changes are already there at launch.
    struct Case
    {
        const char* name;
        std::function<void(Tools&)> arrange;
        QString outcome;
    };
    const std::vector<Case> cases = {
        {"the service answers",
         [](Tools& t) { t.accountService.accountFallback = AccountTest::view(); },
         "Ondrel is connected"},
        {"the service answers but its engine needs a key",
         [](Tools& t) {
             // An answer alone is not enough for "connected": a problem reported in the account
             // view takes the place of that message.
             AccountView view = AccountTest::view();
             view.engineProblem = "Connect your Groq account in Settings, then retry.";
             t.accountService.accountFallback = view;
         },
         "Connect your Groq account in Settings, then retry."},
        {"offline with a cached account",
         [](Tools& t) {
             // The cached account gives the model something to show while offline, but must not
             // count as an answer from the service.
             ASSERT_TRUE(AccountTest::view().writeCache(*t.defaults));
             t.accountService.accountFallback = HostedError::offline();
         },
         "Ondrel couldn’t be reached. Check your connection."},
        {"the service on this computer could not start",
         [](Tools& t) {
             ASSERT_TRUE(AccountTest::view().writeCache(*t.defaults));
             // The same offline error, now with a detail. The detail changes the outcome from
             // "couldn’t be reached" to "didn’t start", followed by the detail itself.
             t.accountService.accountFallback = HostedError::offline(
                 "Could not use the folder “/home/u/.local/share/Kelvane/service”: Not a "
                 "directory.");
         },
         "Ondrel’s web service didn’t start: Could not use the folder "
         "“/home/u/.local/share/Kelvane/service”: Not a directory."},
        {"no sign-in", [](Tools& t) { t.keyring->remove(HostedTokenStore::sessionItem); },
         "Sign in to use Ondrel"},
        {"no sign-in while the service on this computer answers",
         [](Tools& t) {
             t.keyring->remove(HostedTokenStore::sessionItem);
             // An endpoint with no refusal means the local service is up, but without a sign-in
             // the check still asks for one.
             t.localService = LocalService::Reached{LocalServiceEndpoint(), {}, {}};
         },
         "Sign in to use Ondrel"},
        {"no sign-in while the service on this computer cannot start",
         [](Tools& t) {
             t.keyring->remove(HostedTokenStore::sessionItem);
             // No endpoint and a refusal: this message comes before the request to sign in, unlike
             // in the two cases above.
             t.localService = LocalService::Reached{std::nullopt, AccountTest::refusal, {}};
         },
         AccountTest::refusalText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier case left behind: a cached account in the defaults, a removed
        // session item, a local service result. Without this the outcome would depend on the order
        // of the table.
        defaults = Defaults::inMemory();
        keyring->save(FakeHostedService::sessionToken('s'), HostedTokenStore::sessionItem);
        accountService.accountFallback = HostedError::unavailable();
        localService.reset();
        c.arrange(*this);
        // The wait that follows also accepts a missing credential, because the signed-out cases
        // may have no account call to wait for.
        AppModel& m = make();
        // Let the launch refresh pass so that the check makes its own.
        ASSERT_TRUE(waitUntil([&] { return accountService.meCalls >= 1 || !m.hasCredential(); }));
        QCoreApplication::processEvents();
        // The phases as they are published: the check may finish before the call returns when
        // the refresh has nothing to wait for, so "checking" is looked for in the signals.
        std::vector<TranscriptionCheckPhase> phases;
        const auto connection =
            QObject::connect(&m, &AppModel::transcriptionCheckPhaseChanged, &m,
                             [&] { phases.push_back(m.transcriptionCheckPhase()); });
        m.checkTranscriptionStatus();
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.front(), TranscriptionCheckPhase::checking());
        ASSERT_TRUE(waitUntil([&] {
            return m.transcriptionCheckPhase().kind() != TranscriptionCheckPhase::Kind::checking;
        }));
        EXPECT_EQ(m.transcriptionCheckPhase().message(), c.outcome);
        // The slot writes to phases, which ends with this round of the loop, so it is disconnected
        // before the credential change publishes another phase.
        QObject::disconnect(connection);
        // An outcome belongs to the credential it was checked with; a change drops it to idle
        // within the call.
        m.accountCredentialChanged();
        EXPECT_EQ(m.transcriptionCheckPhase(), TranscriptionCheckPhase::idle());
    }
}

// Signed in as well, the check looks again at the places a start needs, also when the account
// cannot load because the service did not start: the refusal shown since the launch names what
// is still open after a part was mended, and goes once all of it is.
TEST_F(Tools, the_check_looks_again_at_the_places_also_when_signed_in)
{
    using AccountTest::didNotStart;
    const PrivateFiles::PlacesRefusal& both = AccountTest::twoPlaces;
    const PrivateFiles::PlacesRefusal& one = AccountTest::onePlace;
    ASSERT_TRUE(AccountTest::view().writeCache(*defaults));
    // The local service result and the account error describe the same refusal and are changed
    // together in each step below.
    localService = AccountTest::refusedOn(both);
    accountService.accountFallback = HostedError::offline(both.render());
    AppModel& m = make();
    // Puts the launch's refusal in place by hand, so that the check has a standing one to replace.
    account->setStartRefusal(both.render());
    // Usable repeatedly because "checking" is published before the call returns; the wait
    // therefore cannot pass on the previous outcome. Gives false if the check never ends.
    const auto check = [&] {
        m.checkTranscriptionStatus();
        return waitUntil([&] {
            return m.transcriptionCheckPhase().kind() != TranscriptionCheckPhase::Kind::checking;
        });
    };
    ASSERT_TRUE(check());
    EXPECT_EQ(m.transcriptionCheckPhase().message(), didNotStart + both.render());
    EXPECT_EQ(m.homeNotice(), AccountNotice::error(both.render()));

    // One of the two places is mended. The message and the home notice must both shrink to the
    // remaining one, so the old refusal is replaced, not kept or added to.
    localService = AccountTest::refusedOn(one);
    accountService.accountFallback = HostedError::offline(one.render());
    ASSERT_TRUE(check());
    EXPECT_EQ(m.transcriptionCheckPhase().message(), didNotStart + one.render());
    EXPECT_EQ(m.homeNotice(), AccountNotice::error(one.render()));

    localService = LocalService::Reached{LocalServiceEndpoint(), {}, {}};
    accountService.accountFallback = AccountTest::view();
    ASSERT_TRUE(check());
    EXPECT_EQ(m.transcriptionCheckPhase().message(), "Ondrel is connected");
    EXPECT_FALSE(account->startRefusal());
    EXPECT_FALSE(m.homeNotice());
}

// Check pressed while the launch's own load is signing the account in: the check takes that
// load's answer and is not reset on the way by the sign-in it brings.
TEST_F(Tools, a_check_during_the_launch_load_ends_with_that_loads_answer)
{
    keyring->save(FakeHostedService::sessionToken('s'), HostedTokenStore::sessionItem);
    accountService.accountFallback = AccountTest::view();
    AccountTest::Gate gate;
    // Holds the account call open, so that the check is certain to be pressed while the launch's
    // load is still under way.
    accountService.holdMe = &gate;
    AppModel& m = make();
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    std::vector<TranscriptionCheckPhase> phases;
    QObject::connect(&m, &AppModel::transcriptionCheckPhaseChanged, &m,
                     [&] { phases.push_back(m.transcriptionCheckPhase()); });
    m.checkTranscriptionStatus();
    gate.open();
    ASSERT_TRUE(waitUntil([&] {
        return m.transcriptionCheckPhase().kind() != TranscriptionCheckPhase::Kind::checking;
    }));
    // The whole sequence is compared: an idle between the two entries would mean that the sign-in
    // had reset the check.
    EXPECT_EQ(phases, (std::vector<TranscriptionCheckPhase>{
                          TranscriptionCheckPhase::checking(),
                          TranscriptionCheckPhase::ready(QStringLiteral("Ondrel is connected"))}));
    // A single account call shows that the check joined the running load instead of asking again.
    EXPECT_EQ(accountService.meCalls, 1);
}

TEST_F(Tools, the_login_item_is_registered_once_and_switched_by_the_user)
{
    // These variables play the system's login item. They outlive the models built below, as a real
    // entry outlives a restart of the application.
    bool registered = false;
    bool refuse = true;
    int writes = 0;
    QString standing; // what stands in the entry's place, refused
    // The captures belong to the lambda objects, not to the coroutine frames, so the port must
    // live as long as a task started from it.
    const auto port = [&] {
        AppModel::LoginItemPort p;
        p.status = [&]() -> QCoro::Task<LoginItem::Status> {
            co_return LoginItem::Status{registered, standing};
        };
        p.setEnabled = [&](bool enabled) -> QCoro::Task<bool> {
            // Counts attempts, refused ones included, so an unchanged count proves that nothing
            // was tried.
            ++writes;
            if (!refuse && standing.isEmpty()) {
                registered = enabled;
            }
            co_return !refuse && standing.isEmpty();
        };
        return p;
    };
    // Each call stands for a new launch. It gives a pointer because m has to move on to the next
    // model, which a reference cannot do.
    const auto build = [&] {
        return &make(true, [&](AppModel::Environment& env) { env.loginItem = port(); });
    };

    AppModel* m = build();
    ASSERT_TRUE(waitUntil([&] { return m->launchAtLoginError().has_value(); }));
    EXPECT_EQ(m->launchAtLoginError(),
              "Turn on Start at login in Settings to keep Ondrel available.");
    // The key is stored only after a registration that worked. A refused first attempt leaves it
    // unset, and that is what makes the next launch try again.
    EXPECT_FALSE(defaults->contains(QStringLiteral("configuredLaunchAtLogin")));

    refuse = false; // the next launch tries again
    m = build();
    ASSERT_TRUE(waitUntil([&] { return m->launchAtLoginEnabled(); }));
    EXPECT_EQ(defaults->boolean(QStringLiteral("configuredLaunchAtLogin")), true);

    m->setLaunchAtLogin(false);
    ASSERT_TRUE(waitUntil([&] { return !m->launchAtLoginEnabled(); }));
    // The item is off and would now accept a registration, so only the stored key keeps the next
    // launch from switching it on again.
    const int before = writes;
    m = build(); // switched off stays off
    QCoreApplication::processEvents();
    EXPECT_EQ(writes, before);
    EXPECT_FALSE(m->launchAtLoginEnabled());

    // A refused switch by the user gets its own message, different from the one after a failed
    // attempt at launch.
    refuse = true;
    m->setLaunchAtLogin(true);
    ASSERT_TRUE(waitUntil([&] { return m->launchAtLoginError().has_value(); }));
    EXPECT_EQ(m->launchAtLoginError(), "The system could not update the login item.");
    EXPECT_FALSE(m->launchAtLoginEnabled());
}

TEST_F(Tools, what_stands_in_the_login_items_place_is_said_until_a_look_finds_it_gone)
{
    bool registered = false;
    int writes = 0;
    QString standing =
        QStringLiteral("Could not use “/h/.config/autostart/ondrel.desktop”: it is a "
                       "named pipe, not Ondrel's entry, which Ondrel leaves as it "
                       "is. Rename it out of the way (mv -T …).");
    AppModel& m = make(true, [&](AppModel::Environment& env) {
        env.loginItem.status = [&]() -> QCoro::Task<LoginItem::Status> {
            co_return LoginItem::Status{registered, standing};
        };
        env.loginItem.setEnabled = [&](bool enabled) -> QCoro::Task<bool> {
            ++writes;
            // A refusal leaves the state as it was, so a failed switch never looks like a change.
            registered = standing.isEmpty() ? enabled : registered;
            co_return standing.isEmpty();
        };
    });
    // The first launch does not try to register over it.
    ASSERT_TRUE(waitUntil([&] { return m.launchAtLoginError() == standing; }));
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(defaults->contains(AppModel::configuredLaunchAtLoginKey));

    // A switch the item refuses shows the refusal, not a failure of the system.
    m.setLaunchAtLogin(true);
    ASSERT_TRUE(waitUntil([&] { return writes == 1; }));
    // The count rises before the refusal is returned, so the model needs these events to take it
    // in. Waiting for the error text would prove nothing, since the same text was already shown
    // before the switch.
    QCoreApplication::processEvents();
    EXPECT_EQ(m.launchAtLoginError(), standing);

    // Mended: the next look drops it.
    standing.clear();
    // Clearing the variable does not notify the model; the error stays until the status is asked
    // for again.
    m.lookAtLaunchAtLogin();
    ASSERT_TRUE(waitUntil([&] { return !m.launchAtLoginError().has_value(); }));
    m.setLaunchAtLogin(true);
    ASSERT_TRUE(waitUntil([&] { return m.launchAtLoginEnabled(); }));
}

TEST_F(Tools, copying_the_last_transcript_and_the_developer_insertion)
{
    AppModel& m = make();
    // With no transcript there is nothing to copy, and the phase stays ready instead of claiming a
    // copy.
    m.copyLastTranscript(); // nothing yet
    EXPECT_EQ(m.phase(), DictationPhase::ready());
    auto call = dictate();
    call->answer(QStringLiteral("Copy me."));
    ASSERT_TRUE(waitUntil([&] { return m.lastTranscript() == "Copy me."; }));
    // The transcript can be set before the dictation has finished, so the ready phase is waited
    // for as well; otherwise its arrival could overwrite the copied phase checked next.
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == DictationPhase::Kind::ready; }));
    m.copyLastTranscript();
    EXPECT_EQ(m.phase(), DictationPhase::copied("Transcript copied. Paste it where you want it."));
    // value(0) gives an empty pair when there are no formats, so an empty clipboard fails the
    // comparison instead of crashing.
    EXPECT_EQ(QString::fromUtf8(clipboard.content.formats.value(0).second), "Copy me.");

    EXPECT_FALSE(QCoro::waitFor(m.insertQAText(QStringLiteral("Grüße")))); // no switch
    // Added before the second model is built; the first one, built without the switch, has just
    // refused the same kind of call.
    arguments << QStringLiteral("--qa-state-log");
    AppModel& withSwitch = make();
    EXPECT_TRUE(QCoro::waitFor(withSwitch.insertQAText(QStringLiteral("Grüße 🎉"))));
    // The leading space is not in the argument; it is added because text already stands in the
    // field. The emoji takes two UTF-16 units in a QString, so the check also shows that such
    // pairs arrive whole.
    EXPECT_TRUE(field->insertedTexts.contains(QStringLiteral(" Grüße 🎉"))); // after "Copy me."
}

} // namespace
