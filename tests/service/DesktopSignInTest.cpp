/*
 * Drives one desktop sign-in from the start call to its final outcome, against a fake account
 * service and a virtual clock, so a window of an hour costs no real waiting. A test queues answers
 * in client.starts and client.claims, calls run(), then compares the outcome with the calls and
 * pauses the fakes recorded. Client, clock and stop source outlive a single run, so loops that
 * compare counts or pauses per case reset them first. The last test leaves the fakes and measures
 * the live clock in real time.
 */
#include "service/DesktopSignIn.h"

#include "AccountTestSupport.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

using namespace AccountTest;
using Outcome = SignInOutcome::Kind;

namespace {

// Expected when the network fails without words of its own; an offline error that carries refusal
// is expected with refusalText instead.
const QString offlineText =
    QStringLiteral("Couldn’t reach Ondrel. Check your internet connection and try again.");
const QString startText = QStringLiteral("Sign-in couldn’t start. Try again shortly.");
using AccountTest::refusal;
using AccountTest::refusalText;

class DesktopSignInTest : public ::testing::Test
{
protected:
    // Each call builds a new DesktopSignIn, so nothing kept in that object reaches the next run.
    // Once stop has been requested, later runs would get a token that is already stopped, until
    // stop is replaced.
    SignInOutcome run(DesktopSignIn::VerifierFactory verifier = &DesktopSignIn::randomVerifier)
    {
        DesktopSignIn signIn(client, clock.clock(), std::move(verifier));
        return TaskRunner::run(signIn.run(QStringLiteral("desk"), started(), stop.get_token()));
    }
    DesktopSignIn::Started started()
    {
        // The body has no co_await, so it is done with the captured this before the caller goes
        // on. A suspension here would need the closure to outlive it.
        return [this](DesktopSignInStart start) -> QCoro::Task<void> {
            starts.append(start);
            // Moves virtual time while the page opens, which tells a window counted from the start
            // call apart from one counted from here.
            clock.now = clock.now.addSecs(startedTakes);
            co_return;
        };
    }

    FakeAccountService client;
    VirtualClock clock;
    std::stop_source stop;
    QList<DesktopSignInStart> starts;
    qint64 startedTakes = 0; // seconds the caller takes to open the page
};

} // namespace

TEST_F(DesktopSignInTest, VerifierAndChallengeAreBase64UrlOfTheirBytes)
{
    // Worked out apart with Python's hashlib and base64.urlsafe_b64encode.
    EXPECT_EQ(DesktopSignIn::challenge("dBjftJeZ4CVP-mJ0xqF4i8bnuZd7_tebv_ELGU6sgYY"),
              "O7PJ8DR9QEJBNgl30pzIF7vEDYsdNlCeIAFD-v-CHqc");
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the padding
    // is dropped. The set leaves out "+", "/" and "=", which belong to plain base64.
    const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    const auto a = DesktopSignIn::randomVerifier();
    const auto b = DesktopSignIn::randomVerifier();
    // Stops the test on an empty optional, since both are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(form.match(*a).hasMatch()) << a->toStdString();
    EXPECT_TRUE(form.match(DesktopSignIn::challenge(*a)).hasMatch());
    EXPECT_NE(*a, *b);
}

TEST_F(DesktopSignInTest, WithoutSecureRandomBytesNothingStarts)
{
    // A factory without a verifier has to end the run before the start call, because the challenge
    // is made from the verifier.
    EXPECT_EQ(run([] { return std::nullopt; }), SignInOutcome::failed(startText));
    EXPECT_EQ(client.startCalls, 0);
}

namespace {

// A failure of the web service, told with the sentence the account shows for it.
SignInOutcome told(const QString& sentence, const HostedError& error)
{
    // The order must match the members of SignInOutcome; the two empty ones are what a failure
    // leaves unset. The error is part of the comparison, so a right sentence with the wrong cause
    // still fails.
    return {Outcome::failed, {}, {}, sentence, error};
}

} // namespace

TEST_F(DesktopSignInTest, StartFailuresEndTheRunWithTheirOutcome)
{
    // A rate limit gives the same sentence with or without a delay, so the 5 seconds are not
    // shown. Only the offline cases keep their error in the outcome.
    const QList<std::pair<HostedError, SignInOutcome>> cases = {
        {HostedError::rateLimited(5), SignInOutcome::failed("Too many sign-in attempts. Wait a "
                                                            "minute and try again.")},
        {HostedError::rateLimited(std::nullopt),
         SignInOutcome::failed("Too many sign-in attempts. Wait a minute and try again.")},
        {HostedError::accountsUnavailable(), SignInOutcome::of(Outcome::notConfigured)},
        {HostedError::offline(), told(offlineText, HostedError::offline())},
        {HostedError::offline(refusal), told(refusalText, HostedError::offline(refusal))},
        {HostedError::busy(), SignInOutcome::failed(startText)},
        {HostedError::invalidResponse(), SignInOutcome::failed(startText)},
    };
    for (const auto& [error, expected] : cases) {
        client.starts = {error};
        EXPECT_EQ(run(), expected) << error.what();
    }
    // Neither count is reset in the loop, so these two checks cover all seven failures at once.
    EXPECT_TRUE(starts.isEmpty());
    EXPECT_EQ(client.claimCalls, 0);
}

// A pause comes before each claim. With {0, 0} the window becomes 30 s and the interval 1 s:
// claims at 1 to 29 s, and the pause that reaches 30 s ends the run. With {-5, 60} the interval
// becomes 15 s, which leaves one claim. With {45, 3} the window stays 45 s, and claims at 3 to 42
// s make 14.
TEST_F(DesktopSignInTest, PollsAtTheBoundedIntervalUntilTheLocalDeadline)
{
    struct Case
    {
        qint64 expiresInSec, intervalSec;
        double pause;
        int claims;
    };
    // The window is at least 30 s; the interval 1 to 15 s. The pause that reaches the deadline
    // ends the run without another claim.
    const QList<Case> cases = {{0, 0, 1, 29}, {-5, 60, 15, 1}, {29, 3, 3, 9}, {45, 3, 3, 14}};
    for (const Case& c : cases) {
        // Drops the claim count and the queued answers of the case before.
        client = {};
        clock.pauses.clear();
        client.starts = {FakeAccountService::start(c.expiresInSec, c.intervalSec)};
        EXPECT_EQ(run().kind, Outcome::timedOut) << c.expiresInSec << "/" << c.intervalSec;
        EXPECT_EQ(client.claimCalls, c.claims) << c.expiresInSec << "/" << c.intervalSec;
        EXPECT_EQ(clock.pauses, QList<double>(c.claims + 1, c.pause));
    }
}

TEST_F(DesktopSignInTest, TheWindowStartsOnceThePageIsOpen)
{
    // Counted from the start call, the 30 s would be over before the first claim. Counted from the
    // open page, claims at 10 and 20 s both fit.
    startedTakes = 100; // longer than the whole window
    client.starts = {FakeAccountService::start(30, 10)};
    client.claims = {DesktopClaim::pending(), DesktopClaim::signedIn("kvs_x", view())};
    EXPECT_EQ(run(), SignInOutcome::signedIn("kvs_x", view()));
    EXPECT_EQ(client.claimCalls, 2);
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(client.lastDevice, "desk");
}

TEST_F(DesktopSignInTest, SlowingDownAnswersLengthenTheIntervalUpToThirtySeconds)
{
    struct Case
    {
        const char* name;
        qint64 interval;
        QList<FakeAccountService::Answer<DesktopClaim>> claims;
        QList<double> pauses;
    };
    // The next pause is double the last, or the service's delay if that is longer, and at most 30
    // s. So 3 with a delay of 45 gives 30, 5 with a delay of 2 gives 10, and three busy answers
    // give 10, 20 and 30 instead of 40. The pending answer then leaves the interval at 30.
    const QList<Case> cases = {
        {"rate limited with a long delay", 3, {HostedError::rateLimited(45)}, {3, 30}},
        {"rate limited without delay", 3, {HostedError::rateLimited(std::nullopt)}, {3, 6}},
        {"rate limited with a short delay", 5, {HostedError::rateLimited(2)}, {5, 10}},
        {"busy three times",
         5,
         {HostedError::busy(), HostedError::busy(), HostedError::busy(), DesktopClaim::pending()},
         {5, 10, 20, 30, 30}},
    };
    for (const Case& c : cases) {
        client = {};
        clock.pauses.clear();
        // An hour keeps the deadline out of the way of the longest case, whose pauses add up to 95
        // s.
        client.starts = {FakeAccountService::start(3600, c.interval)};
        client.claims = c.claims;
        client.claims.append(DesktopClaim::signedIn("kvs_x", view()));
        EXPECT_EQ(run().kind, Outcome::signedIn) << c.name;
        EXPECT_EQ(clock.pauses, c.pauses) << c.name;
    }
}

TEST_F(DesktopSignInTest, ToleratesNineteenNetworkFailuresInOneSignIn)
{
    for (const int failures : {19, 20}) {
        client = {};
        client.starts = {FakeAccountService::start(3600, 1)};
        for (int i = 0; i < failures; ++i) {
            // Both kinds count toward one total. With 20 failures the last one, i = 19, is
            // offline.
            client.claims.append(i % 2 ? HostedError::offline() : HostedError::unavailable());
            client.claims.append(DesktopClaim::pending()); // pending answers do not reset it
        }
        client.claims.append(DesktopClaim::signedIn("kvs_x", view()));
        const SignInOutcome outcome = run();
        if (failures == 19)
            EXPECT_EQ(outcome.kind, Outcome::signedIn);
        else
            EXPECT_EQ(outcome, told(offlineText, HostedError::offline()));
    }
    // The twentieth says why: the service on this computer that could not start in its words,
    // an outage with the network's sentence.
    for (const auto& [last, expected] : {std::pair{HostedError::offline(refusal), refusalText},
                                         std::pair{HostedError::unavailable(), offlineText}}) {
        client = {};
        client.starts = {FakeAccountService::start(3600, 1)};
        for (int i = 0; i < 19; ++i)
            client.claims.append(HostedError::offline());
        client.claims.append(last);
        // An unavailable answer comes out as a plain offline error, so the outcome need not hold
        // the very error that ended the run.
        EXPECT_EQ(run(),
                  told(expected,
                       last.kind() == HostedError::Kind::offline ? last : HostedError::offline()))
            << last.what();
    }
}

TEST_F(DesktopSignInTest, ClaimAnswersThatEndTheRun)
{
    const QList<std::pair<HostedError, SignInOutcome>> cases = {
        {HostedError::signInCancelled(), SignInOutcome::of(Outcome::cancelledInBrowser)},
        {HostedError::signInExpired(), SignInOutcome::of(Outcome::expired)},
        {HostedError::accountsUnavailable(), SignInOutcome::of(Outcome::notConfigured)},
        {HostedError::invalidResponse(),
         SignInOutcome::failed("Sign-in couldn’t finish. Try again.")},
        {HostedError::sessionExpired(),
         SignInOutcome::failed("Sign-in couldn’t finish. Try again.")},
    };
    for (const auto& [error, expected] : cases) {
        // The pending answer first shows that the run was already polling when the final answer
        // came.
        client.claims = {DesktopClaim::pending(), error};
        EXPECT_EQ(run(), expected) << error.what();
    }
}

TEST_F(DesktopSignInTest, AStopEndsTheRunWhereverItWaits)
{
    // While the start call is in flight: the page is never handed out.
    Gate gate;
    client.holdStart = &gate;
    DesktopSignIn signIn(client, clock.clock());
    auto running = signIn.run("desk", started(), stop.get_token());
    // Without this wait the stop could come before the call is in flight, and the test would check
    // a token stopped from the outset.
    ASSERT_TRUE(waitUntil([&] { return gate.waiting(); }));
    stop.request_stop();
    EXPECT_EQ(TaskRunner::run(std::move(running)).kind, Outcome::cancelledByUser);
    EXPECT_TRUE(starts.isEmpty());

    // During a pause: no claim follows.
    client = {};
    // A stop request can't be taken back, so the second run needs a new source. The same signIn is
    // used again, which also shows that a cancelled run leaves it usable.
    stop = {};
    clock.hang = true;
    auto polling = signIn.run("desk", started(), stop.get_token());
    ASSERT_TRUE(waitUntil([&] { return clock.hanging.waiting(); }));
    stop.request_stop();
    EXPECT_EQ(TaskRunner::run(std::move(polling)).kind, Outcome::cancelledByUser);
    EXPECT_EQ(starts.size(), 1);
    EXPECT_EQ(client.claimCalls, 0);
}

TEST(SignInClockTest, TheLivePauseWaitsAndAStopEndsItEarly)
{
    const SignInClock live = SignInClock::live();
    QElapsedTimer timer;
    timer.start();
    TaskRunner::run(live.sleep(0.05, {}));
    // The pause is 50 ms; the lower bound allows for a timer that fires slightly early.
    EXPECT_GE(timer.elapsed(), 45);

    std::stop_source stop;
    QTimer::singleShot(20, [&] { stop.request_stop(); });
    timer.restart();
    EXPECT_TRUE(TaskRunner::errorOf<OperationCancelled>(live.sleep(30, stop.get_token())));
    // Far below the 30 s asked for, so only the stop can have ended the pause, yet loose enough
    // for a slow machine.
    EXPECT_LT(timer.elapsed(), 5000);
}
