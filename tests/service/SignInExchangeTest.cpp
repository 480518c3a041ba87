/*
 * Signs an AccountModel in through a real client against a loopback fake and checks how refused,
 * cancelled and expired attempts end. start() sets up the fake's exchange, builds a model on the
 * shared client, token store and defaults, signs in and waits until the attempt is over. The model
 * gives the sign-in page to an opener, which records it and may act on it as the user would. The
 * tests then compare state, notice and the exchange's counters. A special reply to the start
 * request has to be queued before start() runs.
 */
#include "AccountTestSupport.h"
#include "platform/Defaults.h"
#include "service/AccountModel.h"
#include "service/HostedClient.h"
#include "service/MemoryCredentials.h"
#include "support/FakeSignInExchange.h"

#include <gtest/gtest.h>

using namespace AccountTest;
using Visit = FakeSignInExchange::Visit;

namespace {

// Browser sign-in through the real client against the loopback fake's sign-in exchange, in
// virtual time. The page opener stands in for the user in the browser.
class SignInExchangeTest : public ::testing::Test
{
protected:
    // An empty onOpen leaves the page opened but not acted on, as the local time-out needs. The
    // model is stored before signIn(), since an opener may call back into it, as the cancelling
    // test does.
    void start(FakeSignInExchange::Options options, std::function<void(const QUrl&)> onOpen)
    {
        options.account = accountJson();
        exchange = std::make_unique<FakeSignInExchange>(fake, options);
        model = std::make_unique<AccountModel>(
            *client, tokens, *defaults, clock.clock(),
            [this, onOpen](const QUrl& url) {
                opened.append(url);
                if (onOpen)
                    onOpen(url);
                return true;
            },
            [] { return QStringLiteral("desk"); });
        model->signIn();
        ASSERT_TRUE(waitUntil([this] { return !model->isSigningIn(); }, 20000));
    }
    std::function<void(const QUrl&)> visiting(Visit what)
    {
        return [this, what](const QUrl& url) { exchange->visit(url, what); };
    }

    // The order of these members matters: tokens is built from keyring, and client from fake and
    // tokens. The model comes last and so is destroyed first, while what it was given still
    // exists.
    FakeHostedService fake;
    std::unique_ptr<FakeSignInExchange> exchange;
    std::shared_ptr<MemoryCredentials> keyring = std::make_shared<MemoryCredentials>();
    HostedTokenStore tokens{CredentialBackend::memory(keyring), [](auto) {}};
    std::unique_ptr<HostedClient> client = [this] {
        HttpTransport::Options options;
        options.caFile = fake.caFile();
        options.idleTimeoutScale = 0.1;
        return std::make_unique<HostedClient>(std::make_unique<HttpTransport>(options),
                                              fake.baseUrl(), tokens.credentialsProvider());
    }();
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    VirtualClock clock;
    QList<QUrl> opened;
    std::unique_ptr<AccountModel> model;
};

} // namespace

TEST_F(SignInExchangeTest, EveryWayASignInEndsShowsItsSentence)
{
    struct Case
    {
        const char* name;
        std::optional<FakeHostedService::Reply> startReply;
        FakeSignInExchange::Options options;
        std::optional<Visit> visit;
        std::optional<AccountNotice> notice;
        bool pageOpened;
    };
    const auto tooLong = AccountNotice::error("That sign-in took too long. Try again.");
    const auto notStarted = AccountNotice::error("Sign-in couldn’t start. Try again shortly.");
    FakeSignInExchange::Options plain;
    FakeSignInExchange::Options shortWindow;
    shortWindow.expiresInSec = 30;
    FakeSignInExchange::Options plainHttp;
    plainHttp.pageScheme = "http";
    const QList<Case> cases = {
        {"rate limited",
         FakeHostedService::json(429, {{"error", "rate_limited"}, {"retryAfterSec", 60}}), plain,
         std::nullopt,
         AccountNotice::error("Too many sign-in attempts. Wait a minute and try again."), false},
        {"busy", FakeHostedService::json(429, {{"error", "service_busy"}}), plain, std::nullopt,
         notStarted, false},
        {"page not https", std::nullopt, plainHttp, std::nullopt, notStarted, false},
        {"cancelled in the browser", std::nullopt, plain, Visit::cancel,
         AccountNotice::information("Sign-in was cancelled."), true},
        {"expired by the service", std::nullopt, plain, Visit::expire, tooLong, true},
        {"local time-out", std::nullopt, shortWindow, std::nullopt, tooLong, true},
    };
    // Each case gets a new exchange from start(), so the claims counted after the loop are those
    // of the last case alone: the short window has to stay last.
    for (const Case& c : cases) {
        opened.clear();
        if (c.startReply)
            fake.once("desktop-start", *c.startReply);
        start(c.options, c.visit ? visiting(*c.visit) : nullptr);
        EXPECT_EQ(model->state(), AccountState::signedOut()) << c.name;
        EXPECT_EQ(model->notice(), c.notice) << c.name;
        EXPECT_EQ(opened.size(), c.pageOpened ? 1 : 0) << c.name;
        // The keyring is shared by the cases, so a credential left by an earlier one would show
        // here too.
        EXPECT_TRUE(keyring->values().isEmpty()) << c.name;
        EXPECT_EQ(exchange->verifierMismatches(), 0) << c.name;
    }
    // The local window of 30 s at 3 s: nine claims, none after the deadline.
    EXPECT_EQ(exchange->claimsAnswered(), 9);
}

// Cancels from inside the opener, before a claim is answered. A cancel made in the browser shows a
// notice; this one leaves none.
TEST_F(SignInExchangeTest, CancellingInTheProgramEndsQuietly)
{
    start({}, [this](const QUrl&) { model->cancelSignIn(); });
    EXPECT_EQ(model->state(), AccountState::signedOut());
    EXPECT_FALSE(model->notice());
    EXPECT_EQ(exchange->claimsAnswered(), 0);
}
