/*
 * Drives AccountModel over a memory keyring, a scripted account service, in-memory defaults and a
 * clock the tests control. A test stores credentials, a cached view and the service's answers,
 * builds a model from them with make(), runs its coroutines, and compares the state, notice,
 * cache, keyring and recorded events. Gates, hold flags and a hanging clock stop a load, a sign-in
 * or a keyring call at a known point, which makes the overlapping cases repeatable.
 * AccountSavingTest extends the same fixture with a fake workspace for the saving of text.
 */
#include "service/AccountModel.h"

#include "AccountTestSupport.h"
#include "platform/Defaults.h"
#include "platform/TransportError.h"
#include "records/TranscriptionServiceError.h"
#include "service/AccountWorkspace.h"
#include "service/MemoryCredentials.h"
#include "support/FakeHostedService.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <ostream>

using namespace AccountTest;
using State = AccountModel::State;
using Result = AccountModel::RefreshResult;

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// its type and not in the unnamed one below.
void PrintTo(const AccountNotice& n, std::ostream* os)
{
    *os << (n.isError ? "error \"" : "information \"") << n.text.toStdString() << '"';
}
// The kind is printed beside the title because signedOut and unavailable share the title "Sign
// in", and a mismatch between them would otherwise print two equal texts.
void PrintTo(const AccountState& s, std::ostream* os)
{
    *os << "state " << int(s.kind) << " \"" << s.sidebarTitle().toStdString() << '"';
}

namespace {

const QString session = FakeHostedService::sessionToken('s');
const QString code = FakeHostedService::accessCode('c');

// Returns an optional so that it compares directly with AccountModel::notice(), which is empty
// when there is nothing to say.
std::optional<AccountNotice> error(const QString& text)
{
    return AccountNotice::error(text);
}
std::optional<AccountNotice> information(const QString& text)
{
    return AccountNotice::information(text);
}

// Records each sync; with `hold` set a sync lasts until the gate opens or it is stopped.
struct FakeWorkspace : AccountWorkspace
{
    int syncs = 0;
    // Counts the syncs that were stopped while they waited at their gate; one that ends by a
    // failure is not counted.
    int cancelled = 0;
    QStringList calls; // "uid token"
    bool hold = false;
    // A list keeps a gate at its address while a coroutine waits on it; a vector would move the
    // gates as it grew.
    std::list<Gate> gates; // one per held sync: a stopped gate stays open
    // Whether it is set is what counts: sync() throws the same time-out for any text.
    std::optional<QString> failure;
    QString lastNotice;

    QString notice() const override { return lastNotice; }

    // Lets the held syncs go on and later ones pass. Opening the gates alone would not be enough,
    // since the next sync would add a new gate and wait there.
    void release()
    {
        hold = false;
        for (Gate& gate : gates)
            gate.open();
    }

    // Records the call before it waits, so that a test can see a sync that is still held. The
    // failure is looked at after the wait, so a sync stopped at its gate ends as cancelled even
    // when a failure is set.
    QCoro::Task<void> sync(QString uid, QString token, std::stop_token stop) override
    {
        ++syncs;
        calls << uid + u' ' + token;
        if (hold) {
            try {
                QCoro::Task<void> waiting = gates.emplace_back().wait(stop);
                co_await std::move(waiting);
            } catch (const OperationCancelled&) {
                // Counted and passed on: swallowing the cancellation would make a stopped sync
                // look like one that saved everything.
                ++cancelled;
                throw;
            }
        }
        if (failure)
            throw TransportError(TransportError::Kind::timedOut);
    }
};

// Holds what an AccountModel is built from, so that a test can build several models in a row over
// the same keyring, defaults and client, as later starts of the program would.
class AccountModelTest : public ::testing::Test
{
protected:
    // The memory keyring behind the model's token store; every call is checked to be made off
    // the main thread.
    CredentialBackend backend()
    {
        const CredentialBackend memory = CredentialBackend::memory(keyring);
        auto check = [this] {
            // Counted here on the worker thread and compared with 0 in TearDown, so one wrong call
            // anywhere in a test fails it.
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++mainThreadCalls;
        };
        return {[=, this](const QString& name) {
                    check();
                    // Counted before the wait below, so a read that is being held has already been
                    // counted.
                    ++lookups;
                    // Blocks the worker thread and leaves the main one free, so the test can go on
                    // using the model. The test has to clear the flag itself, or the read does not
                    // end.
                    while (holdLookups)
                        QThread::msleep(1);
                    return memory.lookup(name);
                },
                [=, this](const QString& value, const QString& name) {
                    check();
                    // Refused before the memory keyring is touched, so a value saved earlier under
                    // the same name stays.
                    if (refuseSaves)
                        throw TranscriptionServiceError::bridgeUnavailable("refused");
                    memory.save(value, name);
                },
                [=](const QString& name) {
                    check();
                    return memory.remove(name);
                },
                [=, this](const QString& name) {
                    check();
                    ++authorizations;
                    while (holdAuthorize)
                        QThread::msleep(1);
                    return memory.authorize(name);
                }};
    }

    // Replaces the current model by a new one. References from earlier calls are dead afterwards,
    // while events, opened and the counters carry on, so a test that compares them for a later
    // model clears them first.
    AccountModel& make()
    {
        model = std::make_unique<AccountModel>(
            client, tokens, *defaults, clock.clock(),
            [this](const QUrl& url) {
                opened.append(url);
                return browserOpens;
            },
            [] { return QStringLiteral("desk"); });
        // Set after the assignment because the callbacks read through the model member. The title
        // in the text records which state was shown at that moment, so the list tells both the
        // order of the callbacks and whether the state had already changed.
        model->onCredentialChange = [this] {
            events << "credential " + model->state().sidebarTitle();
            workingAtCallback.append(model->isWorking());
        };
        model->onInteractiveSignIn = [this] {
            events << "interactive " + model->state().sidebarTitle();
        };
        return *model;
    }

    // Writes straight into the memory keyring, past backend() and its checks. The token store does
    // not hear of it, which is why tests that have already read a token call tokens.invalidate()
    // afterwards.
    void store(const QString& item, const QString& value) { keyring->save(value, item); }
    void cacheView(const AccountView& v = view()) { ASSERT_TRUE(v.writeCache(*defaults)); }
    std::optional<AccountView> cached() const { return AccountView::cached(*defaults); }
    template <class T> T run(QCoro::Task<T>&& task) { return TaskRunner::run(std::move(task)); }
    void run(QCoro::Task<void>&& task) { TaskRunner::run(std::move(task)); }
    // Waits for the sign-in to end with whatever outcome. signIn() returns while the sign-in is
    // still running, so results are compared after this.
    bool signInEnds()
    {
        return waitUntil([this] { return !model->isSigningIn(); });
    }

    void TearDown() override
    {
        // Done here and not left to the destructors: the workspace of AccountSavingTest belongs to
        // the derived fixture and would be destroyed before this member of the base, while the
        // model still pointed to it.
        model.reset();
        EXPECT_EQ(mainThreadCalls, 0) << "the keyring was used on the main thread";
    }

    std::shared_ptr<MemoryCredentials> keyring = std::make_shared<MemoryCredentials>();
    // This and the following flags and counters are atomic because the keyring callbacks use them
    // on worker threads while the test sets or reads them on the main one.
    std::atomic<int> mainThreadCalls = 0;
    std::atomic<int> authorizations = 0;
    std::atomic<bool> refuseSaves = false;
    std::atomic<bool> holdLookups = false; // keyring reads wait while set
    std::atomic<int> lookups = 0;
    std::atomic<bool> holdAuthorize = false; // the unlock prompt stays up while set
    // Has to stay below the keyring: members are initialised in the order of their declaration,
    // and backend() copies the keyring pointer while this one is being built.
    HostedTokenStore tokens{backend(), [](auto) {}};
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    FakeAccountService client;
    VirtualClock clock;
    QList<QUrl> opened;
    // What the callback that opens a page answers; false stands for a desktop without a browser to
    // start.
    bool browserOpens = true;
    QStringList events;
    QList<bool> workingAtCallback; // isWorking as each onCredentialChange saw it
    std::unique_ptr<AccountModel> model;
};

} // namespace

TEST(AccountStateTest, SidebarTitle)
{
    // Without an email the title depends on the account's kind: "invite" is named as an access
    // code, the others by the general title.
    const QList<std::pair<State, QString>> cases = {
        {State::signingIn(), "Signing in…"},
        {State::signedIn(view("a", "ana@example.com")), "ana@example.com"},
        {State::signedIn(view("a", "", "invite")), "Access code"},
        {State::signedIn(view("a", "", "google")), "Ondrel account"},
        {State::signedIn(view("a", "", "apple")), "Ondrel account"},
        {State::signedOut(), "Sign in"},
        {State::unavailable(), "Sign in"},
    };
    for (const auto& [state, title] : cases)
        EXPECT_EQ(state.sidebarTitle(), title);
}

TEST_F(AccountModelTest, StartsFromTheCachedViewAndReadsNothingElse)
{
    cacheView();
    EXPECT_EQ(make().state(), State::signedIn(view()));
    EXPECT_EQ(client.meCalls + client.startCalls, 0);

    // A cache that does not parse counts as no cached account, so the model starts signed out.
    defaults->setData(AccountView::cacheKey, "{not json");
    EXPECT_EQ(make().state(), State::signedOut());
    EXPECT_EQ(defaults->data(AccountView::cacheKey), QByteArray("{not json")); // left in place
}

TEST_F(AccountModelTest, ALockedKeyringKeepsTheShownAccountAndLoadsNothing)
{
    store("session", session);
    // Locked before the first read, so the token store has no earlier answer to fall back on.
    keyring->setUnreadable(true);
    cacheView();
    AccountModel& m = make();
    EXPECT_EQ(run(m.refresh(false)), Result::notLoaded);
    EXPECT_TRUE(m.keychainLocked());
    EXPECT_EQ(m.state(), State::signedIn(view()));
    EXPECT_EQ(client.meCalls, 0);
    // A locked keyring cannot show that nothing is stored, so the answer stays yes and the shown
    // account is not taken for a signed-out one.
    EXPECT_TRUE(run(m.hasCredential()));
    EXPECT_FALSE(m.lastRefresh());

    // Nothing was loaded, so the minute's throttle has not begun.
    keyring->setUnreadable(false);
    client.accounts = {view()};
    EXPECT_EQ(run(m.refresh(false)), Result::loaded);
    EXPECT_FALSE(m.keychainLocked());
}

TEST_F(AccountModelTest, NoStoredCredentialSignsOutAtTheFirstRefresh)
{
    cacheView();
    // The cached view shows an account without any proof of it. The first refresh finds an open
    // keyring with no credential in it, so the view and its cache go and the change is reported
    // once.
    AccountModel& m = make();
    EXPECT_EQ(run(m.refresh(false)), Result::notLoaded);
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_FALSE(defaults->contains(AccountView::cacheKey));
    EXPECT_EQ(events, QStringList{"credential Sign in"});
    EXPECT_FALSE(run(m.hasCredential()));
}

TEST_F(AccountModelTest, LoadsAtMostOnceAMinuteUnlessForcedAndOneAtATime)
{
    store("session", session);
    client.accountFallback = view();
    // Counted from the first load, the clock runs like this: 0 s loaded, 30 s held back, 30 s
    // loaded by force, 89 s held back, 90 s loaded. A forced load starts the minute again, and
    // exactly 60 seconds are enough.
    AccountModel& m = make();
    EXPECT_EQ(run(m.refresh(false)), Result::loaded);
    EXPECT_EQ(events, QStringList{"credential ana@example.com"}); // an account appeared
    clock.now = clock.now.addSecs(30);
    EXPECT_EQ(run(m.refresh(false)), Result::notStarted);
    EXPECT_EQ(client.meCalls, 1);
    EXPECT_EQ(run(m.refresh(true)), Result::loaded);
    EXPECT_EQ(client.meCalls, 2);
    clock.now = clock.now.addSecs(59);
    EXPECT_EQ(run(m.refresh(false)), Result::notStarted);
    clock.now = clock.now.addSecs(1);
    EXPECT_EQ(run(m.refresh(false)), Result::loaded);

    Gate gate;
    client.holdMe = &gate;
    auto first = m.refresh(true);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    // An unforced refresh does not wait for the load under way; it reports at once that it started
    // nothing.
    EXPECT_EQ(run(m.refresh(false)), Result::notStarted);
    // A forced refresh meanwhile (Check pressed while the launch's load runs) joins that load.
    auto joined = m.refresh(true);
    gate.open();
    EXPECT_EQ(run(std::move(joined)), Result::loaded);
    EXPECT_EQ(run(std::move(first)), Result::loaded);
    // The first load, the forced one, the one after the minute and the held one; the joined
    // refresh sent no request of its own.
    EXPECT_EQ(client.meCalls, 4);

    // With the clock hanging, the sign-in stays in its wait between claims. Even a forced refresh
    // is not started during that time.
    clock.hang = true;
    m.signIn();
    EXPECT_EQ(run(m.refresh(true)), Result::notStarted);
    m.cancelSignIn();
    EXPECT_TRUE(signInEnds());
}

// The connection check must not read a cached account as "connected" while offline.
TEST_F(AccountModelTest, AForcedRefreshTellsWhetherTheServiceAnswered)
{
    store("session", session);
    cacheView();
    AccountModel& m = make();
    client.accounts = {HostedError::offline()};
    EXPECT_EQ(run(m.refresh(true)), Result::notLoaded);
    EXPECT_EQ(m.state(), State::signedIn(view())); // the shown account stays, silently
    EXPECT_FALSE(m.notice());

    // The same account with another email: what was loaded replaces both the shown view and the
    // cached one.
    client.accounts = {view("acct-1", "new@example.com")};
    EXPECT_EQ(run(m.refresh(true)), Result::loaded);
    EXPECT_EQ(m.state(), State::signedIn(view("acct-1", "new@example.com")));
    EXPECT_EQ(cached(), view("acct-1", "new@example.com"));
}

TEST_F(AccountModelTest, AFailedLoadWithoutAShownAccountSaysWhy)
{
    store("session", session);
    AccountModel& m = make();
    client.accounts = {HostedError::offline()};
    run(m.refresh(true));
    // The same failure stays silent when an account is shown, as in the test above. With none
    // shown, the user is told what failed and then why.
    EXPECT_EQ(m.notice(), error("Couldn’t load your account. Couldn’t reach Ondrel. Check your "
                                "internet connection and try again."));
    EXPECT_EQ(m.state(), State::signedOut());
}

// At launch the service on this computer is started: one that refused says why in the notice;
// one that answers, or the product's service, says nothing; a sign-in begun meanwhile says what
// it found itself.
TEST_F(AccountModelTest, TheLaunchSaysWhyTheServiceOnThisComputerDidNotStart)
{
    const struct
    {
        const char* name;
        std::optional<LocalService::Reached> service;
        bool signingIn;
        std::optional<AccountNotice> notice;
    } cases[] = {
        {"refused", LocalService::Reached{std::nullopt, AccountTest::refusal, {}}, false,
         error(AccountTest::refusalText)},
        {"refused during a sign-in", LocalService::Reached{std::nullopt, AccountTest::refusal, {}},
         true, std::nullopt},
        {"answers", LocalService::Reached{LocalServiceEndpoint(), {}, {}}, false, std::nullopt},
        {"the product's", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountModel& m = make();
        AccountTest::Gate started;
        // A model without this function has no service on this computer to look for, which is the
        // last row.
        if (c.service)
            m.setLocalService([&]() -> QCoro::Task<LocalService::Reached> {
                // Holds the look until the test opens the gate, so that in the second row the
                // sign-in is already waiting when the refusal arrives.
                co_await started.wait(std::stop_token());
                co_return *c.service;
            });
        // A QCoro task starts running when it is called, so this one is already under way when the
        // sign-in begins; run() below sees it to its end.
        QCoro::Task<void> starting = m.startLocalService();
        clock.hang = c.signingIn;
        if (c.signingIn) {
            m.signIn();
            ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
        }
        started.open();
        run(std::move(starting));
        EXPECT_EQ(m.notice(), c.notice);
        if (c.signingIn) {
            EXPECT_TRUE(m.isSigningIn());
            m.cancelSignIn();
            ASSERT_TRUE(signInEnds());
        }
    }
    clock.hang = false;

    // Mended meanwhile: the next look finds the service there, and the launch's sentence goes.
    AccountModel& m = make();
    // The lambda captures it by reference, so assigning to it later changes what the next look
    // finds, as if the service had been mended meanwhile.
    LocalService::Reached reached{std::nullopt, AccountTest::refusal, {}};
    // A copy each look: QCoro moves from a non-const value that is co_returned.
    m.setLocalService(
        [&]() -> QCoro::Task<LocalService::Reached> { co_return LocalService::Reached(reached); });
    run(m.startLocalService());
    ASSERT_EQ(m.notice(), error(AccountTest::refusalText));
    // Still refused: the sentence stays.
    EXPECT_TRUE(QCoro::waitFor(m.serviceFailure()));
    EXPECT_EQ(m.notice(), error(AccountTest::refusalText));
    reached = {LocalServiceEndpoint(), {}, {}};
    EXPECT_FALSE(QCoro::waitFor(m.serviceFailure()));
    EXPECT_FALSE(m.notice());
}

// A refusal of the start's places is looked at again when the service answers: the start of a
// sign-in, or a load of the account. Mended meanwhile, it goes, and so does the failure; the look
// is told even when it finds what the last found.
TEST_F(AccountModelTest, TheServiceAnsweringLooksAgainAtARefusalOfItsPlaces)
{
    const PrivateFiles::PlacesRefusal& places = AccountTest::onePlace;
    const LocalService::Reached refused = AccountTest::refusedOn(places);
    const LocalService::Reached answers{LocalServiceEndpoint(), {}, {}};
    store("session", session);
    client.accountFallback = view();
    const struct
    {
        const char* name;
        std::function<void(AccountModel&)> answer;
    } cases[] = {
        {"a sign-in started",
         [&](AccountModel& m) {
             // The clock hangs in the wait that follows the start, so once it is waiting the
             // service has answered the start and the sign-in is still open.
             clock.hang = true;
             m.signIn();
             ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
         }},
        {"a load", [&](AccountModel& m) { EXPECT_EQ(run(m.refresh(true)), Result::loaded); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountModel& m = make();
        LocalService::Reached reached = refused;
        int looks = 0;
        m.setLocalService([&]() -> QCoro::Task<LocalService::Reached> {
            ++looks;
            co_return LocalService::Reached(reached);
        });
        int told = 0;
        QObject::connect(&m, &AccountModel::startRefusalChanged, [&] { ++told; });
        EXPECT_TRUE(QCoro::waitFor(m.serviceFailure()));
        ASSERT_EQ(m.startRefusal(), places.render());
        EXPECT_EQ(m.startFailure(), HostedError::offline(places.render()));
        EXPECT_TRUE(QCoro::waitFor(m.serviceFailure()));
        // Both looks found the same refusal and the signal came both times, so a listener may not
        // take it as a sign that the text differs.
        EXPECT_EQ(told, 2);

        reached = answers;
        c.answer(m);
        // The look runs by itself after the service's answer, so its result has to be waited for.
        EXPECT_TRUE(waitUntil([&] { return !m.startRefusal(); })) << looks << " looks";
        EXPECT_FALSE(m.startFailure());
        // The two looks made above and one set off by the service's answer.
        EXPECT_EQ(looks, 3);
        if (m.isSigningIn()) {
            m.cancelSignIn();
            ASSERT_TRUE(signInEnds());
        }
        clock.hang = false;
    }
}

// A notice that says why the service did not start, from the launch, a sign-in or a load, says
// what each later look found: a part mended leaves the rest, and once nothing is left it goes.
TEST_F(AccountModelTest, ANoticeOfTheServiceSaysWhatTheLatestLookFound)
{
    using AccountTest::didNotStart;
    const PrivateFiles::PlacesRefusal& both = AccountTest::twoPlaces;
    const PrivateFiles::PlacesRefusal& one = AccountTest::onePlace;
    const auto refused = AccountTest::refusedOn;
    // Each way of telling puts up the same refusal. The launch takes it from the look at the
    // service, the other two from the error that the client answers with.
    const struct
    {
        const char* name;
        std::function<void(AccountModel&)> tell;
        // Stays in front of the sentence while later looks rewrite what follows it, so a failed
        // load keeps saying that it was the load that failed.
        QString before; // what the notice says first
    } cases[] = {
        {"the launch", [&](AccountModel& m) { run(m.startLocalService()); }, ""},
        {"a sign-in",
         [&](AccountModel& m) {
             client.starts = {HostedError::offline(both.render())};
             m.signIn();
             ASSERT_TRUE(signInEnds());
         },
         ""},
        {"a load",
         [&](AccountModel& m) {
             store("session", session);
             client.accounts = {HostedError::offline(both.render())};
             EXPECT_EQ(run(m.refresh(true)), Result::notLoaded);
         },
         "Couldn’t load your account. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session stored for one row must not be found by the model of another.
        keyring->remove("session");
        AccountModel& m = make();
        LocalService::Reached reached = refused(both);
        m.setLocalService([&]() -> QCoro::Task<LocalService::Reached> {
            co_return LocalService::Reached(reached);
        });
        c.tell(m);
        EXPECT_EQ(m.notice(), error(c.before + didNotStart + both.render()));
        // One of the two places is mended: the notice has to shrink to the one that is left and
        // not keep the older text.
        reached = refused(one);
        EXPECT_TRUE(QCoro::waitFor(m.serviceFailure()));
        EXPECT_EQ(m.notice(), error(c.before + didNotStart + one.render()));
        reached = {LocalServiceEndpoint(), {}, {}};
        EXPECT_FALSE(QCoro::waitFor(m.serviceFailure()));
        EXPECT_FALSE(m.notice());
    }
}

TEST_F(AccountModelTest, ALoadClearsOnlyAnErrorNoticeAndASignInClearsAny)
{
    AccountModel& m = make();
    client.accounts = {HostedError::offline()};
    // The code is kept although the service could not be reached, which leaves an information
    // notice and not an error.
    EXPECT_TRUE(run(m.saveAccessCode(code)));
    const auto saved = information("Code saved. Ondrel couldn’t be reached to check it yet.");
    ASSERT_EQ(m.notice(), saved);
    client.accounts = {view()};
    EXPECT_EQ(run(m.refresh(true)), Result::loaded);
    EXPECT_EQ(m.notice(), saved);

    // Lower case is not the word that confirms a deletion, so this is a short way to put up an
    // error notice.
    EXPECT_FALSE(run(m.deleteAccount("delete")));
    client.accounts = {view()};
    EXPECT_EQ(run(m.refresh(true)), Result::loaded);
    EXPECT_FALSE(m.notice());

    EXPECT_FALSE(run(m.deleteAccount("delete")));
    clock.hang = true;
    m.signIn();
    // Checked before any waiting: the notice goes as soon as signIn() is called, not when the
    // sign-in ends.
    EXPECT_FALSE(m.notice());
    m.cancelSignIn();
    ASSERT_TRUE(signInEnds());
}

TEST_F(AccountModelTest, BrowserSignInSavesTheSessionAndShowsTheAccount)
{
    // The first claim is answered as pending, so the model has to wait and ask again before it
    // gets the session.
    client.claims = {DesktopClaim::pending(), DesktopClaim::signedIn(session, view())};
    AccountModel& m = make();
    QList<State> states;
    QObject::connect(&m, &AccountModel::stateChanged, [&] { states.append(m.state()); });
    m.signIn();
    ASSERT_TRUE(signInEnds());

    const QUrl page = FakeAccountService::start().authURL;
    EXPECT_EQ(opened, QList<QUrl>{page});
    // Signing in without a page, signing in with the page once the start is answered, then signed
    // in.
    ASSERT_EQ(states.size(), 3);
    EXPECT_EQ(states[0], State::signingIn());
    EXPECT_EQ(states[1], State::signingIn(page));
    EXPECT_EQ(m.state(), State::signedIn(view()));
    EXPECT_EQ(keyring->values().value("session"), session);
    // The key is spelled out because views are stored under it between starts: under another key,
    // an account cached earlier would no longer be found.
    const auto stored = defaults->data("hostedAccountViewV1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(AccountView::fromJson(QJsonDocument::fromJson(*stored).object()), view());
    EXPECT_EQ(m.lastRefresh(), clock.now);
    // What the windows bind to.
    EXPECT_EQ(m.property("state").value<AccountState>(), m.state());
    EXPECT_FALSE(m.notice());
    // The credential callback comes first, and the account is already shown in both.
    EXPECT_EQ(events, (QStringList{"credential ana@example.com", "interactive ana@example.com"}));
    EXPECT_EQ(client.lastDevice, "desk");
}

TEST_F(AccountModelTest, SignInOutcomesGoBackToTheEarlierStateWithTheirNotice)
{
    using Claim = FakeAccountService::Answer<DesktopClaim>;
    struct Case
    {
        const char* name;
        // Whether an account is shown before the sign-in, and so what a failed one has to go back
        // to.
        bool cached;
        QList<FakeAccountService::Answer<DesktopSignInStart>> starts;
        QList<Claim> claims;
        // With accounts switched off at the service, the model becomes unavailable if no account
        // was shown; a shown account stays.
        State state;
        std::optional<AccountNotice> notice;
    };
    const std::optional<AccountNotice> tooLong = error("That sign-in took too long. Try again.");
    const QList<Case> cases = {
        {"rate limited start",
         false,
         {HostedError::rateLimited(30)},
         {},
         State::signedOut(),
         error("Too many sign-in attempts. Wait a minute and try again.")},
        {"cancelled in the browser",
         false,
         {},
         {HostedError::signInCancelled()},
         State::signedOut(),
         information("Sign-in was cancelled.")},
        {"expired", true, {}, {HostedError::signInExpired()}, State::signedIn(view()), tooLong},
        {"timed out", false, {FakeAccountService::start(30, 10)}, {}, State::signedOut(), tooLong},
        {"accounts off, signed out",
         false,
         {HostedError::accountsUnavailable()},
         {},
         State::unavailable(),
         std::nullopt},
        {"accounts off, signed in",
         true,
         {},
         {HostedError::accountsUnavailable()},
         State::signedIn(view()),
         std::nullopt},
    };
    for (const Case& c : cases) {
        defaults->remove(AccountView::cacheKey);
        if (c.cached)
            cacheView();
        // Drops the answers and the call counts left by the row before.
        client = {};
        client.starts = c.starts;
        client.claims = c.claims;
        events.clear();
        AccountModel& m = make();
        m.signIn();
        ASSERT_TRUE(signInEnds()) << c.name;
        EXPECT_EQ(m.state(), c.state) << c.name;
        EXPECT_EQ(m.notice(), c.notice) << c.name;
        // None of these outcomes stores or removes a credential, so no callback may run and the
        // keyring stays empty.
        EXPECT_TRUE(events.isEmpty()) << c.name;
        EXPECT_TRUE(keyring->values().isEmpty()) << c.name;
    }
}

TEST_F(AccountModelTest, OneSignInAtATimeAndCancellingGoesBack)
{
    // Brings the model to unavailable first, so that going back after the cancel can be told apart
    // from simply ending signed out.
    client.starts = {HostedError::accountsUnavailable()};
    AccountModel& m = make();
    m.signIn();
    ASSERT_TRUE(signInEnds());
    ASSERT_EQ(m.state(), State::unavailable());

    clock.hang = true;
    m.signIn();
    m.signIn();
    ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
    // One start from the sign-in that failed above and one from the pair of calls, so the second
    // press began nothing.
    EXPECT_EQ(client.startCalls, 2);
    m.reopenSignInPage();
    // The sign-in opened the page once and this call again; the failed attempt had no page to
    // open.
    EXPECT_EQ(opened.size(), 2); // the page again
    m.cancelSignIn();
    ASSERT_TRUE(signInEnds());
    EXPECT_EQ(m.state(), State::unavailable());
    EXPECT_FALSE(m.notice());
    // The wait comes before the first claim, so a sign-in cancelled during it has not asked for a
    // session yet.
    EXPECT_EQ(client.claimCalls, 0);
}

// Without a browser to start, the sign-in goes on and the notice gives the page's address.
TEST_F(AccountModelTest, APageThatCannotOpenIsGivenAsAnAddressToCopy)
{
    browserOpens = false;
    clock.hang = true;
    AccountModel& m = make();
    m.signIn();
    ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
    const QUrl page = FakeAccountService::start().authURL;
    EXPECT_EQ(m.state(), State::signingIn(page));
    EXPECT_EQ(m.notice(), error("Ondrel couldn’t open your browser. Open this address in it: " +
                                page.toString()));
    m.cancelSignIn();
    ASSERT_TRUE(signInEnds());

    // The site's pages are the local service's, and say so when it is not there: why it did
    // not start, in its own words, and the outage sentence when it gave no reason.
    LocalServiceEndpoint local;
    local.pagePort = 4001;
    LocalService::Reached reached{local, {}, {}};
    m.setLocalService(
        [&]() -> QCoro::Task<LocalService::Reached> { co_return LocalService::Reached(reached); });
    browserOpens = true;
    opened.clear();
    m.openSitePage("/app/");
    // openSitePage() returns before the service has been looked for, so the page and the notices
    // below have to be waited for.
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first(), QUrl("http://127.0.0.1:4001/app/"));
    const struct
    {
        QString failure;
        QString notice;
    } refusals[] = {
        {AccountTest::refusal, AccountTest::refusalText},
        {"", "Ondrel’s web service didn’t start, so the page can’t open. Try again shortly."},
    };
    for (const auto& refusal : refusals) {
        reached = {std::nullopt, refusal.failure, {}};
        m.openSitePage("/app/");
        EXPECT_TRUE(waitUntil([&] { return m.notice() == error(refusal.notice); }));
    }
    // Still just the page from before: neither refusal sent the browser to a service that is not
    // there.
    EXPECT_EQ(opened.size(), 1);
}

// A load that was under way when the user started a sign-in does not overwrite it.
TEST_F(AccountModelTest, ALoadDoesNotOvertakeASignInStartedMeanwhile)
{
    store("accessCode", code);
    AccountModel& m = make();
    Gate gate;
    client.holdMe = &gate;
    client.accounts = {view("acct-9", "", "invite")};
    auto loading = m.refresh(true);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    clock.hang = true;
    m.signIn();
    ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
    gate.open();
    // The account arrives while the sign-in waits, and is dropped: the load reports that nothing
    // was loaded, the sign-in page stays in the state and no callback runs.
    EXPECT_EQ(run(std::move(loading)), Result::notLoaded);
    EXPECT_EQ(m.state(), State::signingIn(FakeAccountService::start().authURL));
    EXPECT_TRUE(events.isEmpty());
    m.cancelSignIn();
    ASSERT_TRUE(signInEnds());
}

TEST_F(AccountModelTest, ARefusedSessionSaveKeepsTheEarlierState)
{
    refuseSaves = true;
    cacheView(view("old"));
    client.claims = {DesktopClaim::signedIn(session, view())};
    AccountModel& m = make();
    m.signIn();
    ASSERT_TRUE(signInEnds());
    // The service did sign the user in, but the session could not be saved, so the earlier account
    // stays and the new one is not shown.
    EXPECT_EQ(m.state(), State::signedIn(view("old")));
    EXPECT_EQ(m.notice(), error("The keyring could not save your sign-in. Try again."));
    EXPECT_TRUE(events.isEmpty());

    // Saved at the next try: a keyring flagged as locked evidently is not.
    run(m.handle(HostedError::keychainLocked()));
    ASSERT_TRUE(m.keychainLocked());
    refuseSaves = false;
    client.claims = {DesktopClaim::signedIn(session, view())};
    m.signIn();
    ASSERT_TRUE(signInEnds());
    EXPECT_EQ(m.state(), State::signedIn(view()));
    EXPECT_FALSE(m.keychainLocked());
    EXPECT_FALSE(m.notice());
}

// A sign-out while a sign-in runs stays a sign-out: the earlier account does not come back.
TEST_F(AccountModelTest, ASignOutDuringSignInWins)
{
    store("session", session);
    cacheView();
    AccountModel& m = make();
    clock.hang = true;
    m.signIn();
    ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
    run(m.signOut());
    // The sign-in winds down after it is stopped, and going back to the earlier state is part of
    // how a cancelled one ends. Comparing before that would miss an account that came back late.
    ASSERT_TRUE(signInEnds());
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_TRUE(keyring->values().isEmpty());
    EXPECT_FALSE(cached());
}

// An account load that was under way when the user signed out must not bring the account back.
TEST_F(AccountModelTest, ASignOutDuringALoadWins)
{
    store("session", session);
    cacheView();
    AccountModel& m = make();
    Gate gate;
    client.holdMe = &gate;
    client.accounts = {view()};
    auto loading = m.refresh(true);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    run(m.signOut());
    // Forgets the sign-out's own callback, so whatever is recorded from here on comes from the
    // late answer.
    events.clear();
    gate.open();
    EXPECT_EQ(run(std::move(loading)), Result::notLoaded);
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_FALSE(cached());
    EXPECT_TRUE(events.isEmpty());

    // A load that starts while the sign-out still waits for the keyring.
    store("session", session);
    // Makes the token store forget what it read before, so that it finds the session that was just
    // put back.
    tokens.invalidate();
    cacheView();
    AccountModel& other = make();
    Gate held;
    client.holdMe = &held;
    client.accounts = {view()};
    holdLookups = true;
    auto signingOut = other.signOut();
    ASSERT_TRUE(waitUntil([&] { return lookups > 0; }));
    // Gets as far as its request to the service and is held there, so its answer comes after the
    // sign-out has finished and has to be dropped.
    auto reloading = other.refresh(true);
    holdLookups = false;
    ASSERT_TRUE(waitUntil([&] { return held.waiting(); }));
    run(std::move(signingOut));
    held.open();
    EXPECT_EQ(run(std::move(reloading)), Result::notLoaded);
    EXPECT_EQ(other.state(), State::signedOut());
    EXPECT_FALSE(cached());

    // The check of a new access code.
    AccountModel& third = make();
    Gate checking;
    client.holdMe = &checking;
    client.accounts = {view("acct-9", "", "invite")};
    // The code is saved before it is checked, so the sign-out has to remove it from the keyring as
    // well as make the answer count for nothing.
    auto entering = third.saveAccessCode(code);
    ASSERT_TRUE(waitUntil([&] { return checking.waiting(); }));
    run(third.signOut());
    events.clear();
    checking.open();
    EXPECT_FALSE(run(std::move(entering)));
    EXPECT_EQ(third.state(), State::signedOut());
    EXPECT_FALSE(third.isWorking());
    EXPECT_FALSE(cached());
    EXPECT_TRUE(keyring->values().isEmpty());
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(AccountModelTest, RejectedCredentialsSignOutUnlessTheOtherIsStored)
{
    // The session expires while an access code is stored: the account is reloaded.
    store("session", session);
    store("accessCode", code);
    cacheView();
    client.accounts = {view("acct-2", "code@example.com", "invite")};
    AccountModel& m = make();
    // Removes the rejected session alone; the access code stays and is what the reload uses.
    run(m.handle(HostedError::sessionExpired()));
    EXPECT_FALSE(keyring->values().contains("session"));
    // The callback runs as soon as the credential has changed. The old account is still shown
    // then, since the reload has not been answered.
    EXPECT_EQ(events, QStringList{"credential ana@example.com"});
    // handle() may end before the reload it set off, so the new account has to be waited for.
    ASSERT_TRUE(waitUntil(
        [&] { return client.meCalls == 1 && !m.state().view->account.email.startsWith("ana"); }));
    EXPECT_EQ(m.state(), State::signedIn(view("acct-2", "code@example.com", "invite")));
    EXPECT_FALSE(m.notice());

    // The access code is rejected with no session left: signed out.
    events.clear();
    // This was the last credential, so there is nothing to reload with and the model signs out,
    // with the reason in the notice.
    run(m.handle(HostedError::accessCodeInvalid()));
    EXPECT_TRUE(keyring->values().isEmpty());
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_FALSE(cached());
    EXPECT_EQ(m.notice(), error("That access code has expired or isn’t valid."));
    EXPECT_EQ(events, QStringList{"credential Sign in"});
    // The session expires with nothing else stored.
    store("session", session);
    cacheView();
    AccountModel& other = make();
    run(other.handle(HostedError::sessionExpired()));
    EXPECT_EQ(other.state(), State::signedOut());
    EXPECT_EQ(other.notice(), error("Your sign-in expired. Sign in again."));
    EXPECT_TRUE(keyring->values().isEmpty());
}

TEST_F(AccountModelTest, SignInRequiredSignsOutOnlyWhenNothingIsStored)
{
    store("accessCode", code);
    cacheView();
    AccountModel& m = make();
    // The error alone proves nothing about the stored code, so the account stays while a
    // credential is there.
    run(m.handle(HostedError::signInRequired()));
    EXPECT_EQ(m.state(), State::signedIn(view()));

    keyring->remove("accessCode");
    tokens.invalidate();
    run(m.handle(HostedError::signInRequired()));
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_FALSE(cached());
    // Unlike an expired session, this sign-out gives no notice.
    EXPECT_FALSE(m.notice());
    EXPECT_EQ(events, QStringList{"credential Sign in"});

    run(m.handle(HostedError::keychainLocked()));
    EXPECT_FALSE(m.keychainLocked()); // nothing shown, nothing locked
}

TEST_F(AccountModelTest, AUsedUpAllowanceUpdatesTheViewAndReloads)
{
    store("session", session);
    cacheView();
    // The reloads fail, so the changes seen below come from handle() itself and not from a freshly
    // loaded account.
    client.accountFallback = HostedError::offline();
    AccountModel& m = make();

    run(m.handle(HostedError::allowanceUsed({"", false, HostedRemaining{0, std::nullopt}})));
    AccountView used = view();
    used.remaining.dictationSeconds = 0;
    // With 0 seconds left, the full allowance of 7200 counts as used. The notes had no number in
    // the error and keep theirs.
    used.usage.dictationSeconds = 7200;
    EXPECT_EQ(m.state(), State::signedIn(used));
    EXPECT_EQ(cached(), used);
    ASSERT_TRUE(waitUntil([&] { return client.meCalls == 1; }));

    // Summaries ran out: the view stays, the reload still runs.
    run(m.handle(HostedError::allowanceUsed({"", true, std::nullopt})));
    EXPECT_EQ(m.state(), State::signedIn(used));
    ASSERT_TRUE(waitUntil([&] { return client.meCalls == 2; }));

    // Transcription time ran out without numbers: only the remaining dictation goes to 0.
    cacheView();
    AccountModel& fresh = make();
    run(fresh.handle(HostedError::allowanceUsed({"", false, std::nullopt})));
    AccountView zero = view();
    // Without numbers the usage is not worked out anew, so it stays as it was beside a remaining
    // time of 0.
    zero.remaining.dictationSeconds = 0;
    EXPECT_EQ(fresh.state(), State::signedIn(zero));
}

TEST_F(AccountModelTest, ApplyRemainingPublishesOnlyAChange)
{
    cacheView();
    AccountModel& m = make();
    // A marker in place of the cached view shows whether the cache is written: numbers equal to
    // the shown ones may neither signal a change nor touch it.
    defaults->setData(AccountView::cacheKey, "marker");
    QSignalSpy changes(&m, &AccountModel::stateChanged);
    const AccountView shown = view();
    m.applyRemaining({shown.remaining.dictationSeconds, shown.remaining.notesSeconds});
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(defaults->data(AccountView::cacheKey), QByteArray("marker"));

    // The missing dictation value leaves that part alone. Of 36000 seconds for notes 100 are left,
    // so the usage becomes 35900.
    m.applyRemaining({std::nullopt, 100});
    AccountView updated = view();
    updated.remaining.notesSeconds = 100;
    updated.usage.notesSeconds = 36000 - 100;
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(m.state(), State::signedIn(updated));
    EXPECT_EQ(cached(), updated);
}

TEST_F(AccountModelTest, UnlockingTheKeyringAsksOnceAndReloads)
{
    store("session", session);
    keyring->setUnreadable(true);
    cacheView();
    client.accounts = {view()};
    AccountModel& m = make();
    run(m.refresh(true));
    ASSERT_TRUE(m.keychainLocked());

    // The prompt stays up until the second press: a quick keyring must not end it first.
    holdAuthorize = true;
    auto first = m.authorizeKeychain();
    EXPECT_TRUE(m.isWorking());
    run(m.authorizeKeychain()); // pressed again: nothing
    holdAuthorize = false;
    run(std::move(first));
    EXPECT_EQ(authorizations, 1);
    EXPECT_FALSE(m.isWorking());
    EXPECT_FALSE(m.keychainLocked());
    EXPECT_EQ(client.meCalls, 1);
    // The shown account is the same as before, but its credential has become readable, and that
    // counts as a change.
    EXPECT_EQ(events, QStringList{"credential ana@example.com"});

    // Nothing usable read: the flag stays while the account is shown.
    keyring->remove("session");
    keyring->setUnreadable(true);
    run(m.authorizeKeychain());
    EXPECT_TRUE(m.keychainLocked());
    EXPECT_EQ(m.notice(), error("Keyring access was not approved. Try again, or sign in again."));

    // Signed out while the prompt was up: the unlock no longer matters and says nothing.
    keyring->setUnreadable(false);
    store("session", session);
    holdAuthorize = true;
    // The presses above have been counted too, so the wait below looks for one prompt more than
    // this.
    const int asked = authorizations;
    auto unlocking = m.authorizeKeychain();
    ASSERT_TRUE(waitUntil([&] { return authorizations > asked; }));
    events.clear();
    run(m.signOut());
    holdAuthorize = false;
    run(std::move(unlocking));
    EXPECT_FALSE(m.notice());
    EXPECT_FALSE(m.isWorking());
    EXPECT_FALSE(m.keychainLocked());
    EXPECT_EQ(events, QStringList{"credential Sign in"}); // the sign-out's only
}

TEST_F(AccountModelTest, SignOutEndsTheServiceSessionOnlyForASessionToken)
{
    FakeWorkspace workspace;
    clock.hang = true; // the saving loop waits
    // The switch is stored under the account's id, so it takes effect once acct-1 has been loaded.
    defaults->setBool("workspaceEnabledV1.acct-1", true);
    store("session", session);
    store("accessCode", code);
    client.accounts = {view()};
    AccountModel& m = make();
    m.setWorkspace(&workspace);
    run(m.refresh(true));
    EXPECT_TRUE(m.workspaceEnabled());
    EXPECT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
    events.clear();

    run(m.signOut());
    // Both credentials leave the keyring, but the session is the one the service is told about.
    EXPECT_EQ(client.signedOutTokens, QStringList{session});
    EXPECT_TRUE(keyring->values().isEmpty());
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_FALSE(cached());
    EXPECT_FALSE(m.notice());
    EXPECT_FALSE(m.workspaceEnabled());
    EXPECT_EQ(events, QStringList{"credential Sign in"});

    // The model is already signed out here, and a sign-out still removes a code found in the
    // keyring.
    store("accessCode", code);
    tokens.invalidate();
    run(m.signOut());
    EXPECT_EQ(client.signedOutTokens.size(), 1); // an access code alone is not signed out
    EXPECT_TRUE(keyring->values().isEmpty());
}

TEST_F(AccountModelTest, ASignOutTheKeyringCouldNotCompleteSaysSo)
{
    store("session", session);
    cacheView();
    AccountModel& m = make();
    // Leaves the session with the token store, so the sign-out knows there is something to remove
    // when the keyring no longer answers.
    ASSERT_TRUE(run(m.hasCredential()));
    keyring->setUnreadable(true); // locked after the session was read
    run(m.signOut());
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_EQ(m.notice(), error(AccountModel::keyringKeptSignInMessage));
    // The sentence is written out once here; the other tests compare with the constant and would
    // follow a change of its wording unnoticed.
    EXPECT_EQ(m.notice()->text, "Signed out, but your keyring kept the saved sign-in. Unlock your "
                                "keyring, then sign out again to remove it.");
    EXPECT_FALSE(cached());
    EXPECT_EQ(keyring->values().value("session"), session);

    keyring->setUnreadable(false);
    // Nothing is shown any more, yet the sign-out tries the keyring again; this is how the user
    // gets rid of what it kept.
    run(m.signOut());
    EXPECT_FALSE(m.notice());
    EXPECT_TRUE(keyring->values().isEmpty());
}

TEST_F(AccountModelTest, DeletingTheAccount)
{
    struct Case
    {
        const char* name;
        QString confirmation;
        FakeAccountService::Answer<AccountDeletion> answer;
        // The keyring locks after the token has been read: the service can still delete the
        // account, but the saved session cannot be removed.
        bool locked;
        bool deleted;
        std::optional<AccountNotice> notice;
    };
    const QList<Case> cases = {
        {"not confirmed", "delete", AccountDeletion{}, false, false,
         error("Type DELETE to confirm.")},
        {"deleted with a message", "DELETE", AccountDeletion{"Sorry to see you go."}, false, true,
         information("Sorry to see you go.")},
        {"deleted", "DELETE", AccountDeletion{}, false, true,
         information("Your Ondrel account was deleted.")},
        {"deleted, keyring locked", "DELETE", AccountDeletion{}, true, true,
         error(AccountModel::keyringKeptSignInMessage)},
        {"access code", "DELETE", HostedError::invalidRequest("not_supported"), false, false,
         error("An access code has no account to delete. Remove it with Sign out.")},
        {"offline", "DELETE", HostedError::offline(), false, false,
         error("Your account was not deleted. Couldn’t reach Ondrel. Check your internet "
               "connection and try again.")},
    };
    for (const Case& c : cases) {
        store("session", session);
        keyring->setUnreadable(false);
        tokens.invalidate();
        cacheView();
        client = {};
        client.deletions = {c.answer};
        events.clear();
        AccountModel& m = make();
        if (c.locked) {
            ASSERT_TRUE(run(m.hasCredential()));
            keyring->setUnreadable(true);
        }
        // make() leaves the list alone, so what the rows before recorded has to go.
        workingAtCallback.clear();
        EXPECT_EQ(run(m.deleteAccount(c.confirmation)), c.deleted) << c.name;
        EXPECT_EQ(m.notice(), c.notice) << c.name;
        EXPECT_FALSE(m.isWorking()) << c.name;
        // Without the exact word the service is not asked at all.
        EXPECT_EQ(client.deleteCalls, c.confirmation == "DELETE" ? 1 : 0) << c.name;
        EXPECT_EQ(m.state(), c.deleted ? State::signedOut() : State::signedIn(view())) << c.name;
        EXPECT_EQ(cached().has_value(), !c.deleted) << c.name;
        EXPECT_EQ(events, c.deleted ? QStringList{"credential Sign in"} : QStringList{}) << c.name;
        // Cleared only after the callbacks.
        // As a std::vector: Qt's comparison of two empty lists of bool passes a null pointer to
        // memcmp, which the undefined-behaviour checks stop at.
        EXPECT_EQ(std::vector<bool>(workingAtCallback.begin(), workingAtCallback.end()),
                  c.deleted ? std::vector<bool>{true} : std::vector<bool>{})
            << c.name;
        // Empty after a deletion, except when the locked keyring kept the session; a failed
        // deletion leaves it in place.
        EXPECT_EQ(keyring->values().isEmpty(), c.deleted && !c.locked) << c.name;
    }

    // The session expired: it is removed and the account signed out before the notice is set.
    store("session", session);
    tokens.invalidate();
    cacheView();
    client = {};
    // The service refuses the deletion because the session has expired. The model then signs out
    // as for any expired session, and the notice still says first that the account was not
    // deleted.
    client.deletions = {HostedError::sessionExpired()};
    AccountModel& m = make();
    EXPECT_FALSE(run(m.deleteAccount("DELETE")));
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_TRUE(keyring->values().isEmpty());
    EXPECT_EQ(m.notice(),
              error("Your account was not deleted. Your sign-in expired. Sign in again."));
}

TEST_F(AccountModelTest, EnteringAnAccessCode)
{
    AccountModel& m = make();
    // A code that was cut short is refused before it is saved.
    EXPECT_FALSE(run(m.saveAccessCode(code.left(46))));
    EXPECT_EQ(m.notice(), error("That doesn’t look like a Ondrel access code. Codes start with "
                                "kva_."));
    EXPECT_TRUE(keyring->values().isEmpty());

    refuseSaves = true;
    EXPECT_FALSE(run(m.saveAccessCode(code)));
    EXPECT_EQ(m.notice(), error("The keyring could not save the code. Try again."));
    refuseSaves = false;

    // No verdict from the service: kept, and said so.
    client.accounts = {HostedError::offline()};
    EXPECT_TRUE(run(m.saveAccessCode(code)));
    EXPECT_EQ(m.notice(), information("Code saved. Ondrel couldn’t be reached to check it yet."));
    EXPECT_EQ(m.state(), State::signedOut());
    EXPECT_EQ(keyring->values().value("accessCode"), code);
    // The state is still signed out, but a credential is stored now, and the callback reports
    // that.
    EXPECT_EQ(events, QStringList{"credential Sign in"});
    // The service on this computer could not start: kept, and what to do first is said.
    client.accounts = {HostedError::offline(AccountTest::refusal)};
    EXPECT_TRUE(run(m.saveAccessCode(code)));
    EXPECT_EQ(m.notice(), error("Code saved. " + AccountTest::refusalText));
    EXPECT_EQ(keyring->values().value("accessCode"), code);

    // Rejected: removed again.
    events.clear();
    client.accounts = {HostedError::accessCodeInvalid()};
    EXPECT_FALSE(run(m.saveAccessCode(code)));
    EXPECT_EQ(m.notice(), error("That access code has expired or isn’t valid."));
    // The code had been stored by the attempts above as well; after a rejection it may not stay.
    EXPECT_TRUE(keyring->values().isEmpty());
    EXPECT_EQ(events, QStringList{"credential Sign in"});

    // Accepted, with the white space around it trimmed.
    events.clear();
    const AccountView invite = view("acct-9", "", "invite");
    client.accounts = {invite};
    EXPECT_TRUE(run(m.saveAccessCode("  " + code + "\n")));
    EXPECT_EQ(keyring->values().value("accessCode"), code);
    EXPECT_EQ(m.state(), State::signedIn(invite));
    EXPECT_FALSE(m.notice());
    EXPECT_EQ(m.lastRefresh(), clock.now);
    // The interactive callback comes with an accepted code; the codes that were kept unchecked or
    // rejected had the credential one alone.
    EXPECT_EQ(events, (QStringList{"credential Access code", "interactive Access code"}));
    EXPECT_FALSE(m.isWorking());
    // isWorking is cleared only after the callbacks, in every outcome above that called one.
    EXPECT_EQ(workingAtCallback, QList<bool>(4, true));
}

TEST_F(AccountModelTest, APreviewModelOnlyShowsItsState)
{
    // Built from a state and a notice alone, with no service or keyring behind it, so the calls
    // below have to end without changing either.
    AccountModel preview(State::signedIn(view()), information("Preview"));
    preview.signIn();
    EXPECT_EQ(preview.state(), State::signedIn(view()));
    EXPECT_EQ(run(preview.refresh(true)), Result::notStarted);
    run(preview.signOut());
    run(preview.handle(HostedError::sessionExpired()));
    EXPECT_FALSE(run(preview.deleteAccount("DELETE")));
    EXPECT_FALSE(run(preview.saveAccessCode(code)));
    run(preview.authorizeKeychain());
    EXPECT_EQ(preview.state(), State::signedIn(view()));
    EXPECT_EQ(preview.notice(), information("Preview"));
    EXPECT_FALSE(preview.isWorking());
    // With no keyring to ask, the answer follows the shown state: yes when signed in, no when
    // signed out.
    EXPECT_TRUE(run(preview.hasCredential()));
    EXPECT_FALSE(run(AccountModel(State::signedOut(), std::nullopt).hasCredential()));
}

TEST_F(AccountModelTest, AccountSavingFollowsTheSwitchOfTheShownAccount)
{
    FakeWorkspace workspace;
    clock.hang = true; // the saving loop waits
    defaults->setBool("workspaceEnabledV1.acct-2", true);
    store("session", session);
    // The first load shows acct-1, whose switch is not stored, and nothing is saved. The second
    // shows acct-2, whose switch is on, and saving starts without a press.
    client.accounts = {view("acct-1"), view("acct-2")};
    AccountModel& m = make();
    m.setWorkspace(&workspace);
    run(m.refresh(true));
    EXPECT_FALSE(m.workspaceEnabled());
    EXPECT_EQ(workspace.syncs, 0);
    run(m.refresh(true));
    EXPECT_TRUE(m.workspaceEnabled());
    EXPECT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
}

// Account saving: the switch, its status line and the 60-second loop, in virtual time.
class AccountSavingTest : public AccountModelTest
{
protected:
    // Shows the account from the cache, without a load. A test that expects saving to start has to
    // store a session as well.
    AccountModel& signedIn(const AccountView& v = view())
    {
        cacheView(v);
        AccountModel& m = make();
        m.setWorkspace(&workspace);
        QObject::connect(&m, &AccountModel::workspaceStatusChanged,
                         [this, &m] { statuses << m.workspaceStatus(); });
        return m;
    }
    bool idle()
    {
        return waitUntil([this] { return !model->isWorkspaceSyncing(); });
    }

    FakeWorkspace workspace;
    QStringList statuses;
};

TEST_F(AccountSavingTest, TurningItOnSavesAtOnceThenEverySixtySeconds)
{
    store("session", session);
    // Stored beside the session so that a sync using the wrong credential would show up in the
    // recorded calls.
    store("accessCode", code);
    AccountModel& m = signedIn();
    QList<QDateTime> times;
    // The clock does not hang in this test, so the loop's pauses pass in virtual time while the
    // first sync is still held.
    workspace.hold = true;
    m.setWorkspaceEnabled(true);
    EXPECT_TRUE(defaults->boolean("workspaceEnabledV1.acct-1").value_or(false));
    ASSERT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
    EXPECT_EQ(m.workspaceStatus(), AccountModel::workspaceSavingStatus);
    // A sync that lasts through the loop's attempts: they do nothing.
    ASSERT_TRUE(waitUntil([&] { return clock.pauses.size() >= 3; }));
    EXPECT_EQ(workspace.syncs, 1);
    workspace.release();
    ASSERT_TRUE(waitUntil([&] { return workspace.syncs >= 3; }));
    m.setWorkspaceEnabled(false);
    EXPECT_TRUE(idle());
    for (double pause : clock.pauses)
        EXPECT_EQ(pause, 60);
    // The session token only, never the access code.
    for (const QString& call : workspace.calls)
        EXPECT_EQ(call, "acct-1 " + session);
    // The first two alone are compared, because the number of further rounds before the switch
    // goes off varies.
    EXPECT_EQ(statuses.mid(0, 2),
              QStringList({"Saving text to your account…",
                           "Text saved to your account. Audio stays on this computer."}));
    EXPECT_EQ(m.workspaceStatus(),
              "Account saving paused. Existing cloud text stays in your account.");
}

TEST_F(AccountSavingTest, TurningItOffMidSyncCancelsAndKeepsThePausedText)
{
    store("session", session);
    // Keeps the loop in its pause, so the sync that is held is the one started by the switch.
    clock.hang = true;
    AccountModel& m = signedIn();
    workspace.hold = true;
    // The cancelled sync does not get as far as this failure. One that went on after the stop
    // would, and could overwrite the paused text.
    workspace.failure = "late";
    m.setWorkspaceEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
    m.setWorkspaceEnabled(false);
    EXPECT_TRUE(idle());
    EXPECT_EQ(workspace.cancelled, 1);
    EXPECT_FALSE(m.workspaceEnabled());
    EXPECT_EQ(m.workspaceStatus(), AccountModel::workspacePausedStatus);
}

TEST_F(AccountSavingTest, AFailureIsShownAndTheSwitchStaysOn)
{
    store("session", session);
    clock.hang = true;
    AccountModel& m = signedIn();
    workspace.failure = "down";
    m.setWorkspaceEnabled(true);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
    // The failure's own text becomes the status, and it may arrive a little after the sync was
    // counted.
    EXPECT_TRUE(waitUntil([&] {
        return m.workspaceStatus() ==
               QString::fromUtf8(TransportError(TransportError::Kind::timedOut).what());
    }));
    EXPECT_TRUE(m.workspaceEnabled());
}

TEST_F(AccountSavingTest, WhatAPassCouldNotAddFollowsTheSavedText)
{
    store("session", session);
    clock.hang = true;
    AccountModel& m = signedIn();
    workspace.lastNotice = "2 words from your account could not be added here.";
    m.setWorkspaceEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
    // The workspace's notice is added after the saved text in the same status line, so the user
    // reads both.
    EXPECT_TRUE(waitUntil([&] {
        return m.workspaceStatus() == "Text saved to your account. Audio stays on this computer. 2 "
                                      "words from your account could not be added here.";
    }));
}

TEST_F(AccountSavingTest, NothingStartsWithoutASessionAccount)
{
    struct Row
    {
        const char* name;
        QString kind;
        bool sessionStored;
        bool codeStored;
        bool locked;
        bool stored; // the switch is stored
    };
    // An access-code account has no saving, so even its switch is not stored. The other two keep
    // the switch, but without a session token that can be read no sync starts and the status stays
    // silent.
    const std::vector<Row> table{
        {"an access-code account", "invite", false, true, false, false},
        {"an access code alone for a session account", "google", false, true, false, true},
        {"a locked keyring", "google", true, false, true, true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // Unlocked before the removals, because the row before may have left the keyring locked.
        keyring->setUnreadable(false);
        keyring->remove("session");
        keyring->remove("accessCode");
        if (row.sessionStored)
            store("session", session);
        if (row.codeStored)
            store("accessCode", code);
        keyring->setUnreadable(row.locked);
        tokens.invalidate();
        defaults = Defaults::inMemory();
        workspace.syncs = 0;
        statuses.clear();
        AccountModel& m = signedIn(view("acct-1", "ana@example.com", row.kind));
        m.setWorkspaceEnabled(true);
        EXPECT_TRUE(idle());
        EXPECT_EQ(workspace.syncs, 0);
        EXPECT_TRUE(statuses.isEmpty());
        EXPECT_EQ(m.workspaceEnabled(), row.stored);
        EXPECT_EQ(defaults->contains("workspaceEnabledV1.acct-1"), row.stored);
        // The model has to be gone before the next row replaces the defaults, to which it holds a
        // reference.
        model.reset();
    }
}

TEST_F(AccountSavingTest, EachAccountKeepsItsOwnSwitchAcrossSignOut)
{
    store("session", session);
    client.accounts = {view("acct-1")};
    AccountModel& m = signedIn();
    workspace.hold = true;
    m.setWorkspaceEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return workspace.syncs == 1; }));
    // Stops the held sync and switches saving off for the signed-out state, while the stored
    // switch of acct-1 stays as it was.
    run(m.signOut());
    EXPECT_TRUE(idle());
    EXPECT_EQ(workspace.cancelled, 1);
    EXPECT_FALSE(m.workspaceEnabled());

    store("session", session);
    tokens.invalidate();
    // Loads acct-1 again, and its stored switch starts the second sync without
    // setWorkspaceEnabled() being called.
    run(m.refresh(true));
    EXPECT_TRUE(m.workspaceEnabled());
    EXPECT_TRUE(waitUntil([&] { return workspace.syncs == 2; }));

    run(m.signOut());
    EXPECT_TRUE(idle());
    store("session", session);
    tokens.invalidate();
    client.accounts = {view("acct-2", "bo@example.com")};
    run(m.refresh(true));
    EXPECT_FALSE(m.workspaceEnabled());
    EXPECT_TRUE(idle());
    // No third sync: acct-2 has no stored switch and does not take over the one of acct-1.
    EXPECT_EQ(workspace.syncs, 2);
}
