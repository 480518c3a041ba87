/*
 * Checks that a browser sign-in reaches the system keyring, and that a session the keyring refused
 * to give up cannot bring the account back once it is removed. A second launch() in a test stands
 * for the next start of the program: it gets its own token store, client and model, and shares
 * just the keyring, the defaults, the clock and the fake service with the first, so what it knows
 * came from storage and not from memory.
 */
#include "AccountTestSupport.h"
#include "platform/Defaults.h"
#include "service/AccountModel.h"
#include "service/ConnectionStore.h"
#include "service/HostedClient.h"
#include "support/FakeSignInExchange.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

// Last: it takes back Qt's "signals" keyword for GLib.
#include "TestKeyring.h"

using namespace AccountTest;

namespace {

// The account model over the real test keyring and the real client against the loopback fake.
class AccountModelIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("ONDREL_TEST_SERVICES");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        // Items left by an earlier run would make a new model find a credential the test did not
        // store.
        for (const char* name : {"session", "accessCode"})
            ASSERT_TRUE(store.remove(name));
        fake.on("signout", FakeHostedService::json(200, {}));
    }
    void TearDown() override
    {
        // The models go before the keyring is touched. It may still be locked if a test stopped
        // halfway, and has to be open for the session to be removed.
        models.clear();
        keyring.unlock();
        store.remove("session");
    }

    // A model as a new start of the program builds it: its own token store over the keyring.
    AccountModel& launch(AccountModel::OpenURL openURL = {})
    {
        // Held by pointer, so that references from an earlier launch stay valid when the vectors
        // grow.
        auto& tokens = stores.emplace_back(
            std::make_unique<HostedTokenStore>(CredentialBackend::keychain(store)));
        HttpTransport::Options options;
        options.caFile = fake.caFile();
        options.idleTimeoutScale = 0.1;
        clients.push_back(std::make_unique<HostedClient>(std::make_unique<HttpTransport>(options),
                                                         fake.baseUrl(),
                                                         tokens->credentialsProvider()));
        models.push_back(std::make_unique<AccountModel>(*clients.back(), *tokens, *defaults,
                                                        clock.clock(), std::move(openURL)));
        return *models.back();
    }
    int requests(const QString& action) const
    {
        int n = 0;
        for (const auto& r : fake.requests())
            n += r.action == action;
        return n;
    }

    ConnectionStore store;
    TestKeyring::Keyring keyring;
    FakeHostedService fake;
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    VirtualClock clock;
    // Members are destroyed in reverse order: models before the clients they call, and clients
    // before the stores that give them credentials.
    std::vector<std::unique_ptr<HostedTokenStore>> stores;
    std::vector<std::unique_ptr<HostedClient>> clients;
    std::vector<std::unique_ptr<AccountModel>> models;
};

} // namespace

TEST_F(AccountModelIntegration, BrowserSignInSavesTheSessionToTheKeyring)
{
    FakeSignInExchange::Options options;
    options.account = accountJson();
    FakeSignInExchange exchange(fake, options);
    // The exchange plays the user's browser; returning true tells the model that the page was
    // opened.
    AccountModel& m = launch([&](const QUrl& page) {
        exchange.visit(page);
        return true;
    });
    m.signIn();
    ASSERT_TRUE(waitUntil([&] { return !m.isSigningIn(); }, 20000));

    EXPECT_EQ(m.state(), AccountState::signedIn(view()));
    EXPECT_FALSE(m.notice());
    ASSERT_FALSE(exchange.issuedSession().isEmpty());
    EXPECT_EQ(store.lookup("session", false), CredentialLookup::value(exchange.issuedSession()));
    EXPECT_EQ(exchange.claimsAnswered(), 3); // two pending answers, then the session
    EXPECT_EQ(exchange.verifierMismatches(), 0);
    EXPECT_EQ(exchange.lastDevice(), AccountModel::hostDeviceName());

    // The next start finds the session.
    AccountModel& next = launch();
    EXPECT_TRUE(TaskRunner::run(next.hasCredential()));
}

TEST_F(AccountModelIntegration, ASignOutTheLockedKeyringRefusedDoesNotSignBackInLater)
{
    const QString session = FakeHostedService::sessionToken('k');
    store.save(session, "session");
    ASSERT_TRUE(view().writeCache(*defaults));
    AccountModel& m = launch();
    // Reads the token while the keyring is still open, so that the sign-out has one to send to the
    // service after the lock.
    ASSERT_TRUE(TaskRunner::run(m.hasCredential()));

    keyring.lock();
    TaskRunner::run(m.signOut());
    EXPECT_EQ(m.state(), AccountState::signedOut());
    EXPECT_EQ(m.notice(), AccountNotice::error(AccountModel::keyringKeptSignInMessage));
    // The service is told without the sign-out waiting for its answer.
    EXPECT_TRUE(waitUntil([&] { return requests("signout") == 1; }));
    EXPECT_EQ(keyring.itemCount(ConnectionStore::service, "session"), 1);

    // Unlocked, the kept session would sign the next start back in; signing out again
    // removes it.
    keyring.unlock();
    TaskRunner::run(m.signOut());
    EXPECT_FALSE(m.notice());
    EXPECT_EQ(keyring.itemCount(ConnectionStore::service, "session"), 0);

    AccountModel& next = launch();
    // A model starts from the cached view, so being signed out here also shows that the sign-out
    // dropped the cache.
    EXPECT_EQ(next.state(), AccountState::signedOut());
    EXPECT_EQ(TaskRunner::run(next.refresh(true)), AccountModel::RefreshResult::notLoaded);
    EXPECT_EQ(next.state(), AccountState::signedOut());
    EXPECT_FALSE(TaskRunner::run(next.hasCredential()));
    // Without a stored credential the refresh ends before the service is asked.
    EXPECT_EQ(requests("me"), 0);
}
