/*
 * Runs the hosted server inside the test process and talks to it over real connections: through
 * the program's client for account and speech calls, a plain HTTP client for the pages, and raw
 * posts where a request has to be malformed. A sign-in goes in a fixed order: start, fetch the
 * page for its form token, post the decision, claim the poll with the verifier. The claimed
 * session goes into the fixture's `bearer`, which the client and `authorization()` take their
 * token from, so it must be set before a call that needs an account. Tests that need other options
 * start the server again over the same data folder and endpoint file.
 */
#include "LocalServiceFixture.h"

#include "platform/Sha256.h"
#include "service/CredentialForm.h"

#include <QFile>
#include <QJsonArray>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

// The audio is filler, not a real WAV: the tests that use it turn on its size alone.
HostedDictationRequest dictation(qsizetype bytes)
{
    HostedDictationRequest r;
    r.audio = QByteArray(bytes, 'a');
    r.mediaType = "audio/wav";
    r.language = "auto";
    r.cleanupMode = "light";
    r.writingSurface = "generic";
    return r;
}

} // namespace

// One poll is claimed three times: pending before the decision, signed in after it, and expired
// once the session has been handed out.
TEST_F(LocalServiceTest, SignsInThroughTheApprovalPageAndServesTheAccount)
{
    // The device name holds angle brackets, so that the page must escape them: `<desk>` has to
    // arrive as `&lt;desk&gt;`, while the apostrophe stays as it is.
    const Started s = startSignIn(QStringLiteral("Ana's <desk>"));
    const auto endpoint = LocalServiceEndpoint::read(endpointFile());
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(s.start.authURL.scheme(), "http");
    EXPECT_EQ(s.start.authURL.host(), "127.0.0.1");
    // The approval page is plain HTTP on a port of its own; `post()` goes to `baseURL()` and
    // trusts the announced certificate instead.
    EXPECT_EQ(s.start.authURL.port(), endpoint->pagePort);
    EXPECT_EQ(s.start.expiresInSec, 600);
    EXPECT_EQ(s.start.intervalSec, 2);
    // An early claim must not use up the poll: the same id and verifier are claimed again after
    // the approval.
    EXPECT_EQ(TaskRunner::run(client->desktopClaim(s.start.pollId, s.verifier)),
              DesktopClaim::pending());

    const auto [status, html] = fetchPage(s.start.authURL);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(html.contains("Ana's &lt;desk&gt;")) << html.toStdString();
    EXPECT_TRUE(html.contains(">Continue</button>") && html.contains(">Cancel</button>"));
    // Without an engine, the page says where to choose one.
    EXPECT_TRUE(html.contains("href=\"/settings\""));
    // So does the help page, always.
    EXPECT_TRUE(fetchPage(endpoint->pageURL("/support")).second.contains("href=\"/settings\""));
    // The page opened again (or an older tab) decides the same sign-in with the same form.
    const QString firstView = formToken(html);
    EXPECT_EQ(formToken(fetchPage(s.start.authURL).second), firstView);
    // The token is passed in, because `submitPage` given an empty one would fetch the page again
    // and use what it finds there.
    ASSERT_EQ(submitPage(s.start.authURL, "approve", firstView), 200);
    // The form's token is spent once used.
    EXPECT_EQ(submitPage(s.start.authURL, "approve", lastFormToken), 400);

    const DesktopClaim claim = TaskRunner::run(client->desktopClaim(s.start.pollId, s.verifier));
    ASSERT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
    EXPECT_TRUE(CredentialForm::isSessionToken(claim.session));
    // Fatal where the checks around it are not: the lines below dereference the optional.
    ASSERT_TRUE(claim.account);
    EXPECT_EQ(claim.account->account.kind, "google");
    EXPECT_EQ(claim.account->account.email, "");
    EXPECT_FALSE(claim.account->account.id.isEmpty());
    EXPECT_FALSE(claim.account->limits.notesEnabled);
    EXPECT_TRUE(claim.account->reviewArchive);
    // The poll is used up.
    EXPECT_EQ(hostedError(client->desktopClaim(s.start.pollId, s.verifier)),
              HostedError::signInExpired());

    // From here on the client sends the claimed session. The view that came with the claim and the
    // one `me` answers must be equal in full.
    bearer = HostedBearer::withToken(claim.session);
    EXPECT_EQ(TaskRunner::run(client->me()), *claim.account);
    // Only a digest of the session is kept on disk.
    QByteArray stored;
    // The files directly in the folder are joined whatever their format, so the search need not
    // know which of them holds the sessions.
    for (const QFileInfo& f : QDir(dataFolder()).entryInfoList(QDir::Files)) {
        QFile file(f.filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        stored += file.readAll();
    }
    EXPECT_FALSE(stored.contains(claim.session.toUtf8()));
    // Finding the digest in hex shows that the sessions were among the bytes read; without it, the
    // absence checked above would prove little.
    EXPECT_TRUE(stored.contains(Sha256::hash(claim.session.toUtf8()).toHex()));

    // `bearer` still holds the token after this, so the next call presents an ended session and
    // gets "expired", not the answer for a missing one.
    TaskRunner::run(client->signOut(claim.session));
    EXPECT_EQ(hostedError(client->me()), HostedError::sessionExpired());
}

TEST_F(LocalServiceTest, SignInEndsAsTheUserDecidesOrTheProofFails)
{
    // The page answers 200 to a cancel as to an approval; the client learns of the decision from
    // its claim.
    const Started cancelled = startSignIn();
    ASSERT_EQ(submitPage(cancelled.start.authURL, "cancel"), 200);
    EXPECT_EQ(hostedError(client->desktopClaim(cancelled.start.pollId, cancelled.verifier)),
              HostedError::signInCancelled());

    // The failing attempts below all aim at this one sign-in, and none may decide it or use it up:
    // the claim with the right verifier must still say pending.
    const Started s = startSignIn();
    // A fresh random verifier does not match the challenge the sign-in was started with.
    EXPECT_EQ(hostedError(client->desktopClaim(s.start.pollId, *DesktopSignIn::randomVerifier())),
              HostedError::invalidRequest("invalid_verifier"));
    // A form of another origin, or with a made-up token, approves nothing.
    EXPECT_EQ(submitPage(s.start.authURL, "approve", {}, "http://evil.example"), 403);
    // Here the token alone is wrong. In the submission before, the empty token made `submitPage`
    // fetch the real one, so the Origin header alone was.
    EXPECT_EQ(submitPage(s.start.authURL, "approve", QStringLiteral("made-up")), 400);
    EXPECT_EQ(TaskRunner::run(client->desktopClaim(s.start.pollId, s.verifier)),
              DesktopClaim::pending());
    // A poll id that was never given out gets the same answer as one that expired or was used.
    EXPECT_EQ(hostedError(client->desktopClaim(QStringLiteral("unknown"), s.verifier)),
              HostedError::signInExpired());
}

TEST_F(LocalServiceTest, AnUnapprovedSignInExpires)
{
    // `startServer` assigns over the server from `SetUp`, which destroys that one before the new
    // one starts listening.
    startServer([](HostedServer::Options& o) { o.signInExpirySeconds = 1; });
    const Started s = startSignIn();
    EXPECT_EQ(s.start.expiresInSec, 1);
    // 100 ms past the expiry of one second. A shorter wait could still find the sign-in pending.
    QThread::msleep(1100);
    EXPECT_EQ(fetchPage(s.start.authURL).first, 410);
    EXPECT_EQ(hostedError(client->desktopClaim(s.start.pollId, s.verifier)),
              HostedError::signInExpired());
}

TEST_F(LocalServiceTest, SpeechCallsAreCheckedThenUnavailableWithoutAnEngine)
{
    signIn();
    // Refused before the engine question: the recording could never be read.
    EXPECT_EQ(hostedError(client->dictate(dictation(255))),
              HostedError::invalidRequest("invalid_recording"));
    // Temporarily unavailable, saying what to do: the recording is kept for a retry.
    const HostedError notChosen =
        HostedError::unavailable(QStringLiteral("Choose a speech engine in Settings, then retry."));
    // 256 bytes is the smallest recording let through: 255 is refused above as invalid, while 256
    // gets as far as the missing engine.
    EXPECT_EQ(hostedError(client->dictate(dictation(256))), notChosen);
    // The upper bound is inclusive: 3,000,000 bytes pass the check, and the test of refusals below
    // sends 3,000,001 to be refused.
    EXPECT_EQ(hostedError(client->dictate(dictation(3'000'000))), notChosen);
    EXPECT_EQ(hostedError(client->transcribeNote(QByteArray(1000, 'w'), "en")), notChosen);
    EXPECT_EQ(hostedError(client->summarize({HostedSummaryPart{1, "text", 0}})), notChosen);
    EXPECT_EQ(hostedError(client->ask("why", {HostedSummaryPart{1, "text", 0}})), notChosen);
}

TEST_F(LocalServiceTest, RefusalsReachTheClientAsTheServiceErrors)
{
    signIn();
    const QByteArray auth = authorization();
    const QByteArray jsonType = "application/json";
    // A device name of 70 KiB is well-formed JSON, so size is the one ground for refusing it.
    const QByteArray tooLong =
        "{\"action\":\"desktop-start\",\"device\":\"" + QByteArray(70 * 1024, 'd') + "\"}";
    // Valid Base64 characters, about 7.3 million of them, so the answer must be 413 for the body's
    // size and not 400 for the audio.
    const QByteArray overAll = "{\"audioBase64\":\"" + QByteArray(7 * 1024 * 1024, 'A') + "\"}";
    // 3,000,001 bytes become 4,000,004 Base64 characters. That body is still within the path's
    // bound, so the refusal comes from the decoded length: 400, not 413.
    const QByteArray bigAudio =
        "{\"audioBase64\":\"" + QByteArray(3'000'001, 'a').toBase64() + "\"}";
    struct Case
    {
        const char* name;
        QString path;
        QByteArray body;
        // These replace the default headers of `post` altogether, so a case must name its
        // Content-Type itself.
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
        const char* error;
    };
    // Some cases also fix the order of the checks: an unknown path, or an action sent to the wrong
    // path, is reported as such even without a session. Two bodies name `delete`, one unconfirmed
    // and one with the key given twice; the `me` after the loop shows that neither removed the
    // account.
    const Case cases[] = {
        {"no session",
         "account",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}},
         401,
         "sign_in_required"},
        {"unknown session",
         "account",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}, {"Authorization", "Bearer kvs_" + QByteArray(43, 'x')}},
         401,
         "session_expired"},
        {"access code",
         "account",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}, {"Authorization", "Bearer kva_" + QByteArray(43, 'x')}},
         401,
         "beta_access_required"},
        {"not JSON",
         "account",
         "{action:me}",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_json"},
        {"not an object",
         "account",
         R"(["me"])",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_json"},
        {"not UTF-8",
         "account",
         "{\"action\":\"m\xff\"}",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_json"},
        {"trailing bytes",
         "account",
         R"({"action":"me"} x)",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_json"},
        {"key named twice",
         "account",
         R"({"action":"delete","action":"me"})",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_json"},
        {"nested key named twice, once escaped",
         "account",
         R"({"action":"me","x":[{"a":1,"\u0061":2}]})",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_json"},
        {"other media type",
         "account",
         R"({"action":"me"})",
         {{"Content-Type", "text/plain"}, {"Authorization", auth}},
         415,
         "unsupported_media_type"},
        {"unknown path",
         "nothing",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}},
         404,
         "not_found"},
        {"action on another path",
         "auth",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}},
         400,
         "unknown_action"},
        {"unknown action",
         "account",
         R"({"action":"mine"})",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "unknown_action"},
        {"dictation with an action",
         "dictate",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "unknown_action"},
        {"audio not Base64",
         "dictate",
         R"({"audioBase64":"****"})",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_recording"},
        {"audio over 3,000,000 bytes",
         "dictate",
         bigAudio,
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "invalid_recording"},
        // The answer comes before the body is read, so a client still sending 70 KB may find the
        // connection closed under it; one that waits for the go-ahead reads the answer.
        {"body over the path's bound",
         "auth",
         tooLong,
         {{"Content-Type", jsonType}, {"Expect", "100-continue"}},
         413,
         "payload_too_large"},
        {"body over every bound",
         "dictate",
         overAll,
         {{"Content-Type", jsonType}, {"Authorization", auth}, {"Expect", "100-continue"}},
         413,
         "payload_too_large"},
        {"deletion unconfirmed",
         "account",
         R"({"action":"delete"})",
         {{"Content-Type", jsonType}, {"Authorization", auth}},
         400,
         "confirmation_required"},
        {"host not the loopback address",
         "account",
         R"({"action":"me"})",
         {{"Content-Type", jsonType}, {"Authorization", auth}, {"Host", "localhost"}},
         421,
         "misdirected_request"},
    };
    for (const Case& c : cases) {
        // Each post makes its own transport, so a connection the server closes on an oversized
        // body does not carry over into the next case.
        const HttpResponse r = post(c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A body that is not a JSON object reads as an empty string here and fails the comparison.
        EXPECT_EQ(json(r).value("error").toString(), QString::fromLatin1(c.error)) << c.name;
    }
    // Still signed in after all of them.
    EXPECT_NO_THROW(TaskRunner::run(client->me()));
}

TEST_F(LocalServiceTest, APeerOfAnotherUserIsRefused)
{
    startServer([](HostedServer::Options& o) {
        o.peerOwner = [](const PeerCredentials::Connection&) { return ::getuid() + 1; };
    });
    // A well-formed token that no session has: if the call got as far as the session check, the
    // answer would be "expired" instead of "offline".
    bearer = HostedBearer::withToken("kvs_" + QString(43, 'x'));
    // Closed at accept: no answer at all.
    EXPECT_EQ(hostedError(client->me()), HostedError::offline());
    // The announcement can still be read, as it is a file; the page's port must turn the peer away
    // just as the client's port does.
    const auto page = LocalServiceEndpoint::read(endpointFile());
    QUrl url;
    url.setScheme("http");
    url.setHost("127.0.0.1");
    url.setPort(page->pagePort);
    url.setPath("/signin");
    url.setQuery("poll=x");
    EXPECT_EQ(fetchPage(url).first, 0);
}

TEST_F(LocalServiceTest, TheLibraryOutlivesARestartAndGoesWithTheAccount)
{
    const AccountView view = signIn();
    const QString id = view.account.id;
    const auto before = LocalServiceEndpoint::read(endpointFile());
    // Nothing has been saved yet, hence the expected version 0. This one save brings the library
    // to revision 1, which is read back after the restart.
    const QJsonObject save{{"action", "workspace-save"},
                           {"accountId", id},
                           {"expectedVersion", 0},
                           {"mutationId", "6F9619FF-8B86-D011-B42D-00CF4FC964FF"},
                           {"record", QJsonObject{{"id", "writing-settings"},
                                                  {"kind", "settings"},
                                                  {"title", "Style"},
                                                  {"text", ""},
                                                  {"createdAt", 0},
                                                  {"data", QJsonObject{}}}}};
    EXPECT_EQ(post("account", QJsonDocument(save).toJson(),
                   {{"Content-Type", "application/json"}, {"Authorization", authorization()}})
                  .status,
              200);
    const QByteArray piece = "review piece";
    TaskRunner::run(
        client->uploadReview(QJsonObject{{"action", "chunk"},
                                         {"hash", QString::fromLatin1(Sha256::hash(piece).toHex())},
                                         {"data", QString::fromLatin1(piece.toBase64())}}));
    // The manifest names the piece by its SHA-256 alone, so the chunk is uploaded first. The
    // manifest's id becomes the name of the record file looked for below.
    TaskRunner::run(client->uploadReview(QJsonObject{
        {"action", "commit"},
        {"manifest",
         QJsonObject{
             {"id", "1700000000000-a"},
             {"files", QJsonArray{QJsonObject{{"chunks", QJsonArray{QString::fromLatin1(
                                                             Sha256::hash(piece).toHex())}}}}}}}}));

    // Stopped here rather than by `startServer`, which builds the new server before it drops the
    // old one: the removal of the announcement can only be seen in between.
    server.reset();
    EXPECT_FALSE(QFile::exists(endpointFile()));
    startServer();
    const auto after = LocalServiceEndpoint::read(endpointFile());
    // Port and certificate must stay the same across the restart, and so must the session:
    // `bearer` is not renewed before the next call.
    EXPECT_EQ(after->port, before->port);
    EXPECT_EQ(after->certificateSha256, before->certificateSha256);
    EXPECT_EQ(TaskRunner::run(client->me()).account.id, id);
    // -1 lies below the revision of the save, so the record is included in the answer.
    const QJsonObject read{{"action", "workspace-read"}, {"accountId", id}, {"sinceRevision", -1}};
    const auto records =
        json(post("account", QJsonDocument(read).toJson(),
                  {{"Content-Type", "application/json"}, {"Authorization", authorization()}}));
    EXPECT_EQ(records.value("revision").toInteger(), 1);
    EXPECT_EQ(records.value("records").toArray().size(), 1);
    EXPECT_TRUE(QFile::exists(QDir(dataFolder()).filePath("review/records/1700000000000-a.json")));

    EXPECT_TRUE(TaskRunner::run(client->deleteAccount()).message.has_value());
    EXPECT_EQ(hostedError(client->me()), HostedError::sessionExpired());
    EXPECT_FALSE(QFile::exists(QDir(dataFolder()).filePath("review")));
    // Signing in again makes a new account; the deleted one does not come back under its old id.
    EXPECT_NE(signIn().account.id, id);
}

// A Save whose keyring step fails puts the engine file back as it was: both or neither change.
TEST_F(LocalServiceTest, ASaveTheKeyringRefusesLeavesTheEngineAsItWas)
{
    server.reset();
    startServer([](HostedServer::Options& o) {
        // The keyring appears to hold a key already, so that there is one to replace or remove.
        o.engineKey = [] { return std::optional<QString>(QStringLiteral("gsk_earlier")); };
        // The two steps report failure differently, storing by an exception and removing by
        // returning false. Both must end in the engine file being put back.
        o.storeEngineKey = [](const QString&) { throw std::runtime_error("locked"); };
        o.removeEngineKey = [] { return false; };
    });
    const QUrl page = LocalServiceEndpoint::read(endpointFile())->pageURL("/settings");
    // Fetches the page before each submission for a current form token, then posts the form as a
    // browser would. Status 0 means that no answer came.
    const auto save = [&](httplib::Params form) {
        form.emplace("token", formToken(fetchPage(page).second).toStdString());
        httplib::Client browser("127.0.0.1", page.port());
        // With redirects followed, the status and text are those of the page the user ends up on.
        browser.set_follow_location(true);
        const auto res = browser.Post("/settings", form);
        return res ? std::pair(res->status, QString::fromStdString(res->body))
                   : std::pair(0, QString());
    };
    const QString engineFile = QDir(dataFolder()).filePath("engine.json");
    const auto engineText = [&] {
        QFile f(engineFile);
        // A missing file gets a text of its own, so that one left behind empty would not pass for
        // none.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("(none)");
    };
    const struct
    {
        const char* why;
        httplib::Params form;
        QString says;
    } cases[] = {
        {"a new key",
         {{"engine", "outside"}, {"baseURL", "https://speech.example"}, {"key", "gsk_new"}},
         "The keyring could not save the key. Try again. Nothing was changed."},
        {"the key removed",
         {{"engine", "outside"}, {"baseURL", "https://speech.example"}, {"removeKey", "1"}},
         "The keyring could not remove the key. Unlock it and try again. Nothing was changed."},
    };
    // The first round starts before this test has saved any engine, the second with a saved one,
    // so that putting back is tried from both states.
    for (const bool earlierFile : {false, true}) {
        if (earlierFile) {
            // This form neither gives nor removes a key, so it must succeed although both keyring
            // steps are set to fail.
            ASSERT_EQ(save({{"engine", "none"}, {"chatModel", "earlier-model"}}).first, 200);
        }
        // Taken once per round and compared after each case, so a change left by the first case
        // would show at once.
        const QString before = engineText();
        for (const auto& c : cases) {
            const auto [status, body] = save(c.form);
            EXPECT_EQ(status, 500) << c.why;
            EXPECT_TRUE(body.contains(c.says)) << c.why << ": " << body.toStdString();
            EXPECT_EQ(engineText(), before) << c.why;
        }
    }
}
