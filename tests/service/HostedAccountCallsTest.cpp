/*
 * Checks the account and review calls of HostedClient: a test queues an answer under its action in
 * the loopback fake, makes the call, then compares the result and the request that went out. Since
 * only() expects exactly one recorded request, it has to come before the test's second call to the
 * fake. Status 200 alone doesn't count as success; an answer that lacks a needed field must become
 * an error, not a half-filled result. The last test needs no server and covers the account service
 * whose calls fail at once.
 */
#include "HostedClientFixture.h"

#include "service/UnreachableAccountService.h"

namespace {

// The empty limits and usage are deliberate: a claim with this account must be accepted, so their
// keys are optional.
const QJsonObject kAccount{{"account", QJsonObject{{"id", "u1"}, {"email", "sam@example.com"}}},
                           {"limits", QJsonObject{}},
                           {"usage", QJsonObject{}}};

} // namespace

TEST_F(HostedClientTest, DesktopStartValidatesTheSignInPage)
{
    // The lifetime is missing and the interval is a string, not a number, so both fall back: 600 s
    // and 3 s, not the 5 in the text.
    fake.once("desktop-start",
              FakeHostedService::json(200, {{"pollId", "p1"},
                                            {"authUrl", "https://example.com/signin?x=1"},
                                            {"intervalSec", "5"}}));
    const DesktopSignInStart start = TaskRunner::run(client->desktopStart("challenge", "Desk"));
    EXPECT_EQ(start, (DesktopSignInStart{"p1", QUrl("https://example.com/signin?x=1"), 600, 3}));
    EXPECT_EQ(
        only().body,
        QJsonObject({{"action", "desktop-start"}, {"challenge", "challenge"}, {"device", "Desk"}}));

    // Each answer breaks one rule: the page must be https, it must name a host, and the poll id
    // must be there and not be empty.
    for (const QJsonObject& bad :
         {QJsonObject{{"pollId", "p1"}, {"authUrl", "http://example.com/signin"}},
          QJsonObject{{"pollId", "p1"}, {"authUrl", "https:///nohost"}},
          QJsonObject{{"pollId", ""}, {"authUrl", "https://example.com/"}},
          QJsonObject{{"authUrl", "https://example.com/"}}}) {
        fake.once("desktop-start", FakeHostedService::json(200, bad));
        EXPECT_EQ(hostedError(client->desktopStart("c", "d")), HostedError::invalidResponse());
    }
}

TEST_F(HostedClientTest, DesktopClaimNeedsAWellFormedSessionAndAccount)
{
    const QString session = token('S');
    QJsonObject signedIn = {{"session", session}, {"account", kAccount}};
    fake.once("desktop-claim", FakeHostedService::json(200, signedIn));
    const DesktopClaim claim = TaskRunner::run(client->desktopClaim("p", "v"));
    // Ends the test before account is dereferenced below.
    ASSERT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
    EXPECT_EQ(claim.session, session);
    EXPECT_EQ(claim.account->account.email, "sam@example.com");

    // In turn: a session one character short, a token of another kind, no account at all, and an
    // account object without its inner account. A session is refused even when the rest of the
    // answer is good.
    for (const QJsonObject& bad :
         {QJsonObject{{"session", session.chopped(1)}, {"account", kAccount}},
          QJsonObject{{"session", FakeHostedService::accessCode('S')}, {"account", kAccount}},
          QJsonObject{{"session", session}},
          QJsonObject{{"session", session}, {"account", QJsonObject{{"limits", QJsonObject{}}}}}}) {
        fake.once("desktop-claim", FakeHostedService::json(200, bad));
        EXPECT_EQ(hostedError(client->desktopClaim("p", "v")), HostedError::invalidResponse());
    }
    fake.once("desktop-claim", FakeHostedService::json(410, {{"error", "sign_in_cancelled"}}));
    EXPECT_EQ(hostedError(client->desktopClaim("p", "v")), HostedError::signInCancelled());
}

TEST_F(HostedClientTest, DeleteAccountNeedsDeletedTrue)
{
    // A refusal sent with status 200 must not pass for a deletion.
    fake.once("delete", FakeHostedService::json(200, {{"deleted", false}}));
    EXPECT_EQ(hostedError(client->deleteAccount()), HostedError::invalidResponse());
    EXPECT_EQ(only().body, QJsonObject({{"action", "delete"}, {"confirm", "DELETE"}}));

    // A message of blanks counts as none, so the result equals an empty AccountDeletion; other
    // text loses only the white space around it.
    fake.once("delete", FakeHostedService::json(200, {{"deleted", true}, {"message", "   "}}));
    EXPECT_EQ(TaskRunner::run(client->deleteAccount()), AccountDeletion{});
    fake.once("delete",
              FakeHostedService::json(200, {{"deleted", true}, {"message", "\n Gone. \n"}}));
    EXPECT_EQ(TaskRunner::run(client->deleteAccount()), AccountDeletion{"Gone."});
}

TEST_F(HostedClientTest, ReviewUploadSucceedsOnlyWhenSaved)
{
    const QJsonObject body{{"action", "chunk"}, {"hash", "abc"}, {"data", "AAAA"}};
    fake.once("chunk", FakeHostedService::json(200, {{"saved", true}}));
    TaskRunner::run(client->uploadReview(body));
    EXPECT_EQ(only().body, body);
    EXPECT_EQ(only().path, "review");

    // Without an error code the status names the failure, and a code such as too_big takes its
    // place. Status 201 fails even with saved true, as only 200 is accepted.
    fake.once("chunk", FakeHostedService::json(200, {{"saved", false}}));
    EXPECT_EQ(hostedError(client->uploadReview(body)), HostedError::invalidRequest("http_200"));
    fake.once("chunk", FakeHostedService::json(200, {{"saved", false}, {"error", "too_big"}}));
    EXPECT_EQ(hostedError(client->uploadReview(body)), HostedError::invalidRequest("too_big"));
    fake.once("chunk", FakeHostedService::json(201, {{"saved", true}}));
    EXPECT_EQ(hostedError(client->uploadReview(body)), HostedError::invalidRequest("http_201"));
}

TEST_F(HostedClientTest, SignOutSendsTheGivenTokenAndNeverFails)
{
    // The stored credential can't be read here, and the fixture's token is filled with another
    // letter, so the header checked below can only come from the argument.
    bearer = HostedBearer::locked();
    fake.on("signout", FakeHostedService::raw(500, ""));
    TaskRunner::run(client->signOut(token('z')));
    EXPECT_EQ(only().authorization, "Bearer " + token('z').toUtf8());
    EXPECT_EQ(only().body, QJsonObject({{"action", "signout"}}));

    // Port 1 on the loopback address is expected to have no listener, so the connection itself
    // fails.
    HostedClient down(std::make_unique<HttpTransport>(HttpTransport::Options{fake.caFile()}),
                      QUrl("https://127.0.0.1:1/api/"), [] { return HostedBearer::none(); });
    TaskRunner::run(down.signOut(token('z'))); // network down: returns normally
}

TEST(UnreachableAccountService, CallsAreUnavailableAndSignOutDoesNothing)
{
    UnreachableAccountService account;
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(account.me()), HostedError::unavailable());
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(account.desktopStart("c", "d")),
              HostedError::unavailable());
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(account.desktopClaim("p", "v")),
              HostedError::unavailable());
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(account.deleteAccount()),
              HostedError::unavailable());
    // Passes only if nothing is thrown, unlike the four calls above: signing out must not fail
    // because the service is out of reach.
    TaskRunner::run(account.signOut("token"));
}
