/*
 * Runs HostedClient over real TLS connections to a loopback fake and checks how answers become
 * results or HostedError values, what is sent and where, and how size caps, time-outs, stops and
 * parallel calls behave. A test sets a reply with fake.once for one request or fake.on for all of
 * an action, makes the call, and reads back what the fake saw. Where another authority, base URL
 * or transport option is needed, the test builds its own client beside the fixture's. Some tests
 * change environment variables, logging rules or the Qt message handler; these belong to the whole
 * process, so they are put back before the test ends.
 */
#include "HostedClientFixture.h"

#include "platform/OperationCancelled.h"
#include "support/FileChecks.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <mutex>
#include <sys/stat.h>

using Reply = FakeHostedService::Reply;

namespace {

// Works on its own copy of the reply, so it can wrap a json or raw reply right inside the table.
Reply withHeader(Reply r, const QByteArray& name, const QByteArray& value)
{
    r.headers.append({name, value});
    return r;
}

Reply redirect()
{
    Reply r;
    // The table expects http_302 for this, so the client has to report the redirect itself rather
    // than follow it.
    r.redirect = true;
    return r;
}

struct StatusCase
{
    const char* name;
    Reply reply;
    // Compared with the data it carries, not just its kind. A 402 whose remaining seconds are 12.5
    // and "60" must give no remaining at all, rather than a rounded or half-filled one.
    HostedError expected;
};

} // namespace

// Every failed answer is read by its status, its "error" code and, for some, its other keys.
TEST_F(HostedClientTest, MapsFailedAnswersToErrors)
{
    // Codes match by case, so SESSION_EXPIRED is read as a 401 without a known code. For 429 a
    // whole number in the body beats the header: 30 against 12 gives 30. A body of 2.5 is not
    // whole, so the header's +7 counts; negative delays become 0, and a date gives none. A 503
    // message is trimmed and kept, but one with a line break inside or 301 characters long is
    // dropped, as is the message of a 500.
    const std::vector<StatusCase> cases = {
        {"401 session_expired", FakeHostedService::json(401, {{"error", "session_expired"}}),
         HostedError::sessionExpired()},
        {"401 code in capitals", FakeHostedService::json(401, {{"error", "SESSION_EXPIRED"}}),
         HostedError::signInRequired()},
        {"401 beta_access_required",
         FakeHostedService::json(401, {{"error", "beta_access_required"}}),
         HostedError::accessCodeInvalid()},
        {"401 without code", FakeHostedService::raw(401, ""), HostedError::signInRequired()},
        {"402 summaries",
         FakeHostedService::json(402, {{"resetsAt", "2026-03-01T00:00:00Z"},
                                       {"feature", "summaries"},
                                       {"remaining", QJsonObject{{"dictationSeconds", 0}}}}),
         HostedError::allowanceUsed({"2026-03-01T00:00:00Z", true, HostedRemaining{0, {}}})},
        {"402 bare", FakeHostedService::json(402, {{"resetsAt", 5}}),
         HostedError::allowanceUsed({"", false, std::nullopt})},
        {"402 remaining unreadable",
         FakeHostedService::json(
             402, {{"remaining", QJsonObject{{"dictationSeconds", 12.5}, {"notesSeconds", "60"}}}}),
         HostedError::allowanceUsed({"", false, std::nullopt})},
        {"408", FakeHostedService::raw(408, ""), HostedError::unavailable()},
        {"410 sign_in_cancelled", FakeHostedService::json(410, {{"error", "sign_in_cancelled"}}),
         HostedError::signInCancelled()},
        {"410 other", FakeHostedService::json(410, {{"error", "gone"}}),
         HostedError::signInExpired()},
        {"429 service_busy",
         withHeader(FakeHostedService::json(429, {{"error", "service_busy"}}), "Retry-After", "12"),
         HostedError::busy()},
        {"429 header", withHeader(FakeHostedService::raw(429, ""), "Retry-After", "12"),
         HostedError::rateLimited(12)},
        {"429 body wins",
         withHeader(FakeHostedService::json(429, {{"retryAfterSec", 30}}), "Retry-After", "12"),
         HostedError::rateLimited(30)},
        {"429 date header",
         withHeader(FakeHostedService::raw(429, ""), "Retry-After",
                    "Wed, 21 Oct 2026 07:28:00 GMT"),
         HostedError::rateLimited(std::nullopt)},
        {"429 fractional body, signed header",
         withHeader(FakeHostedService::json(429, {{"retryAfterSec", 2.5}}), "Retry-After", "+7"),
         HostedError::rateLimited(7)},
        {"429 negative header", withHeader(FakeHostedService::raw(429, ""), "Retry-After", "-5"),
         HostedError::rateLimited(0)},
        {"429 negative body", FakeHostedService::json(429, {{"retryAfterSec", -30}}),
         HostedError::rateLimited(0)},
        {"503 accounts_unavailable",
         FakeHostedService::json(503, {{"error", "accounts_unavailable"}}),
         HostedError::accountsUnavailable()},
        {"503 other", FakeHostedService::json(503, {{"error", "down"}}),
         HostedError::unavailable()},
        {"503 with what to do",
         FakeHostedService::json(503, {{"error", "engine_failed"},
                                       {"message", " Connect your Groq account in Settings, "
                                                   "then retry.\n"}}),
         HostedError::unavailable("Connect your Groq account in Settings, then retry.")},
        {"503 with a line break inside", FakeHostedService::json(503, {{"message", "a\u2028b"}}),
         HostedError::unavailable()},
        {"503 with a page for a reason",
         FakeHostedService::json(503, {{"message", QString(301, QLatin1Char('x'))}}),
         HostedError::unavailable()},
        {"500 with a message", FakeHostedService::json(500, {{"message", "Disk full."}}),
         HostedError::unavailable()},
        {"502", FakeHostedService::raw(502, "<html>bad gateway</html>"),
         HostedError::unavailable()},
        {"600 without code", FakeHostedService::raw(600, ""),
         HostedError::invalidRequest("http_600")},
        {"400 code", FakeHostedService::json(400, {{"error", "bad_audio"}}),
         HostedError::invalidRequest("bad_audio")},
        {"400 empty", FakeHostedService::raw(400, ""), HostedError::invalidRequest("http_400")},
        {"404 html", FakeHostedService::raw(404, "<html></html>"),
         HostedError::invalidRequest("http_404")},
        {"201 not accepted", FakeHostedService::json(201, {}),
         HostedError::invalidRequest("http_201")},
        {"redirect", redirect(), HostedError::invalidRequest("http_302")},
        {"200 html", FakeHostedService::raw(200, "<html>hello</html>"),
         HostedError::invalidResponse()},
    };
    for (const auto& c : cases) {
        // Good for one request only, so each case has to use up its own reply before the next is
        // queued.
        fake.once("me", c.reply);
        const auto error = hostedError(client->me());
        // A call that returned normally gives an empty optional, which the next line would
        // dereference.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name << ": got " << error->what();
    }
    EXPECT_EQ(fake.neverHits(), 0);
}

TEST_F(HostedClientTest, SendsJsonWithTheBearerAndNoCookie)
{
    fake.on("me", FakeHostedService::json(200, {{"account", QJsonObject{{"id", "u1"}}},
                                                {"limits", QJsonObject{}},
                                                {"usage", QJsonObject{}}}));
    const AccountView view = TaskRunner::run(client->me());
    EXPECT_EQ(view.account.id, "u1");
    const auto request = only();
    EXPECT_EQ(request.path, "account");
    EXPECT_EQ(request.body, QJsonObject({{"action", "me"}}));
    // The token comes from the fixture's callback, which hands out the current value of bearer.
    EXPECT_EQ(request.authorization, "Bearer " + token('a').toUtf8());
    EXPECT_EQ(request.contentType, "application/json");
    EXPECT_EQ(request.accept, "application/json");
    EXPECT_EQ(request.cookie, "");
}

// Every call, where the fake expects it (it fails the test on any other path) and its time-out.
TEST_F(HostedClientTest, EachCallGoesToItsPathWithItsTimeOut)
{
    // Lets onSend run on another thread than the test's. The checks at the end read the list
    // without the lock, as all calls are over by then.
    std::mutex mutex;
    QList<std::pair<QString, qint64>> sent; // URL path, idle limit in ms
    HttpTransport::Options options;
    options.onSend = [&](const HttpRequest& r) {
        std::lock_guard lock(mutex);
        // This is the limit before the fixture's tenfold scaling: an account call shows 20000 ms
        // here though it gives up after 2 s.
        sent.append({r.url.path(), qint64(r.idleTimeout.count())});
    };
    const auto c = makeClient(fake.caFile(), {}, options);
    HostedDictationRequest dictation;
    dictation.audio = QByteArray(1000, 'x');
    const std::vector<HostedSummaryPart> parts = {{1, "Hello.", 0}};

    struct Call
    {
        const char* action;
        const char* path;
        qint64 seconds;
        std::function<void()> send;
    };
    // No replies are set up, as only the outgoing request matters; hostedError takes whatever
    // failure comes back. Sign-out runs without it because it returns normally even when the
    // service fails.
    const std::vector<Call> calls = {
        {"desktop-start", "/api/auth", 20, [&] { hostedError(c->desktopStart("c", "d")); }},
        {"desktop-claim", "/api/auth", 20, [&] { hostedError(c->desktopClaim("p", "v")); }},
        {"me", "/api/account", 20, [&] { hostedError(c->me()); }},
        {"signout", "/api/auth", 10, [&] { TaskRunner::run(c->signOut(token('b'))); }},
        {"delete", "/api/account", 30, [&] { hostedError(c->deleteAccount()); }},
        {"dictate", "/api/dictate", 125, [&] { hostedError(c->dictate(dictation)); }},
        {"transcribe", "/api/notes", 110,
         [&] { hostedError(c->transcribeNote(QByteArray(1000, 'w'), "en")); }},
        {"summarize", "/api/notes", 75, [&] { hostedError(c->summarize(parts)); }},
        {"ask", "/api/notes", 75, [&] { hostedError(c->ask("Why?", parts)); }},
        {"chunk", "/api/review", 30,
         [&] {
             // uploadReview sends the body as given, so the action the fake sorts by has to be
             // written out here.
             hostedError(c->uploadReview({{"action", "chunk"}}));
         }},
    };
    // One call ends before the next begins, which keeps both recordings in the order of the table
    // and lets the loop below match them by index.
    for (const Call& call : calls)
        call.send();

    const auto requests = fake.requests();
    // Both sizes must hold before the loop, or its indexes could run past the end.
    ASSERT_EQ(requests.size(), qsizetype(calls.size()));
    ASSERT_EQ(sent.size(), qsizetype(calls.size()));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(requests[qsizetype(i)].action, calls[i].action);
        EXPECT_EQ(sent[qsizetype(i)].first.toStdString(), calls[i].path) << calls[i].action;
        EXPECT_EQ(sent[qsizetype(i)].second, calls[i].seconds * 1000) << calls[i].action;
    }
}

// The endpoint is one more path component of the base URL, with or without its final "/".
TEST_F(HostedClientTest, AppendsThePathToAnyBaseUrl)
{
    fake.on("delete", FakeHostedService::json(200, {{"deleted", true}}));
    // Resolving "account" as a relative reference would turn /api/ into /api/account but /api into
    // /account. This second base catches a client that joins its URLs that way.
    QUrl bare = fake.baseUrl();
    bare.setPath("/api");
    for (const QUrl& base : {fake.baseUrl(), bare}) {
        // The client is a temporary, which lives until the end of this expression and so outlasts
        // the call that uses it.
        EXPECT_NO_THROW(TaskRunner::run(makeClient(fake.caFile(), base)->deleteAccount()))
            << base.toString().toStdString();
    }
    ASSERT_EQ(fake.requestCount(), 2);
    for (const auto& request : fake.requests())
        EXPECT_EQ(request.path, "account");
}

// A peer that answers with something other than HTTP gave an answer, just not a readable one;
// one that closes without a byte is a failed connection.
TEST_F(HostedClientTest, AnswersThatAreNotHttpAreUnreadable)
{
    // The binary case gives its length, 4 bytes and 7 characters, because it starts with a zero
    // byte. Read as a C string it would be empty and turn into the last case, which expects
    // offline.
    const std::vector<std::pair<QByteArray, HostedError>> cases = {
        {"SSH-2.0-OpenSSH_9.2\r\n", HostedError::invalidResponse()},
        {"HTTP/1.1 abc\r\n\r\n", HostedError::invalidResponse()},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n{}", HostedError::invalidResponse()},
        {QByteArray("\x00\x01\x02\x03 binary", 11), HostedError::invalidResponse()},
        {"", HostedError::offline()},
    };
    for (const auto& [answer, expected] : cases) {
        // Each raw answer has its own base URL, hence a client for each case.
        const auto c = makeClient(fake.caFile(), fake.rawAnswerBaseUrl(answer));
        EXPECT_EQ(hostedError(c->me()), expected) << answer.toStdString();
    }
}

// An answer over the cap ends the call as unreadable, and the transfer stops there instead of
// taking the rest.
TEST_F(HostedClientTest, AnswersOverTheCapAreUnreadable)
{
    const QByteArray account = R"({"account":{"id":"u1"},"limits":{},"usage":{}})";
    // 16 MiB, or 16777216 bytes. It has to equal the client's own limit, since the cases sit
    // exactly on it and one byte above.
    const qint64 cap = 16 * 1024 * 1024;
    struct Case
    {
        const char* name;
        bool chunked;
        qint64 size;
        bool accepted;
    };
    // An announced size can be refused from the header alone, while a chunked answer gives no
    // total, so the client has to count as it reads. The last case, 128 MiB, is the one that shows
    // the transfer stopping early.
    const std::vector<Case> cases = {
        {"announced, at the cap", false, cap, true},
        {"announced, one byte over", false, cap + 1, false},
        {"chunked, at the cap", true, cap, true},
        {"chunked, one byte over", true, cap + 1, false},
        {"chunked, far over", true, 8 * cap, false},
    };
    for (const Case& c : cases) {
        Reply reply = FakeHostedService::raw(200, account);
        reply.chunked = c.chunked;
        // Padding brings the body to the wanted size and must leave the JSON readable, as the
        // accepted cases still expect the id u1.
        reply.padTo = c.size;
        fake.once("me", reply);
        // The fake's count runs on across the cases, so only the difference belongs to this one.
        const qint64 before = fake.streamedBytes();
        if (c.accepted) {
            EXPECT_EQ(TaskRunner::run(client->me()).account.id, "u1") << c.name;
        } else {
            EXPECT_EQ(hostedError(client->me()), HostedError::invalidResponse()) << c.name;
            // The client can stop reading at the cap while more bytes already sit in buffers on
            // the way; one further cap of room allows for them.
            EXPECT_LT(fake.streamedBytes() - before, 2 * cap) << c.name;
        }
    }
}

TEST_F(HostedClientTest, NoUsableCredentialSendsNothing)
{
    // The client asks for the credential anew at each call, so changing the member is enough and
    // the client need not be rebuilt.
    bearer = HostedBearer::none();
    EXPECT_EQ(hostedError(client->me()), HostedError::signInRequired());
    // A locked keyring is told apart from having no credential: signing in again would not be the
    // answer to it.
    bearer = HostedBearer::locked();
    EXPECT_EQ(hostedError(client->deleteAccount()), HostedError::keychainLocked());
    EXPECT_EQ(hostedError(client->uploadReview({{"action", "chunk"}})),
              HostedError::keychainLocked());
    EXPECT_EQ(fake.requestCount(), 0);
}

// Sign-in steps carry no stored credential, so a locked keyring never stops them.
TEST_F(HostedClientTest, SignInStepsSendNoCredential)
{
    bearer = HostedBearer::locked();
    // For a claim, status 202 alone means pending; the body isn't JSON and must not matter.
    fake.on("desktop-claim", FakeHostedService::raw(202, "whatever"));
    EXPECT_EQ(TaskRunner::run(client->desktopClaim("poll", "verifier")), DesktopClaim::pending());
    EXPECT_EQ(only().authorization, "");
    EXPECT_EQ(
        only().body,
        QJsonObject({{"action", "desktop-claim"}, {"pollId", "poll"}, {"verifier", "verifier"}}));
    // The credential must not even be asked for, which is more than leaving it out of the header.
    EXPECT_EQ(credentialReads, 0);
}

TEST_F(HostedClientTest, TransportFailuresAreOffline)
{
    Reply drop;
    drop.drop = true;
    fake.once("me", drop);
    EXPECT_EQ(hostedError(client->me()), HostedError::offline());

    Reply hang;
    hang.hang = true;
    fake.once("me", hang);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(hostedError(client->me()), HostedError::offline()); // 20 s scaled to 2 s idle
    // If the fixture's scaling got lost, the call would wait the full 20 s and fail here.
    EXPECT_LT(clock.elapsed(), 5000);

    // The fake has a 200 ready, but this client trusts another authority. The handshake fails, and
    // that counts as offline like any other failed connection.
    auto untrusting = makeClient(fake.otherCaFile());
    fake.on("me", FakeHostedService::json(200, {}));
    EXPECT_EQ(hostedError(untrusting->me()), HostedError::offline());

    HostedClient closed(std::make_unique<HttpTransport>(HttpTransport::Options{fake.caFile()}),
                        QUrl("https://127.0.0.1:1/api/"), [] { return HostedBearer::none(); });
    // A sign-in step is used because it needs no credential. With HostedBearer::none(), me() would
    // end in signInRequired before it tried to connect.
    EXPECT_EQ(hostedError(closed.desktopStart("c", "d")), HostedError::offline());
}

TEST_F(HostedClientTest, CancellationIsNeverOffline)
{
    Reply hang;
    hang.hang = true;
    fake.on("dictate", hang);
    std::stop_source stop;
    // Leaves 200 ms for the request to get under way. The dictation's own idle limit, 125 s scaled
    // to 12.5 s, is far off, so a time-out can't be what ends the call.
    QTimer::singleShot(200, [&] { stop.request_stop(); });
    HostedDictationRequest request;
    request.audio = QByteArray(1000, 'x');
    // Only OperationCancelled passes. It is caught first and silently; a HostedError such as
    // offline would reach the second handler and fail the test.
    try {
        TaskRunner::run(client->dictate(request, stop.get_token()));
        ADD_FAILURE() << "a cancelled dictation returned";
    } catch (const OperationCancelled&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << "a cancelled dictation threw " << e.what();
    }
}

// The transcription service sends several parts of one dictation side by side.
TEST_F(HostedClientTest, ThreeRequestsRunAtOnce)
{
    Reply slow = FakeHostedService::json(200, {{"transcript", "part"}});
    slow.delayMs = 1000;
    fake.on("dictate", slow);
    HostedDictationRequest request;
    request.audio = QByteArray(1000, 'x');

    QElapsedTimer clock;
    clock.start();
    // A QCoro task starts running when it is called, so all three requests are under way before
    // the first co_await. The lambda has a name because the coroutine reads its captures through
    // the closure after it resumes; a temporary closure could be gone by then.
    auto all = [&]() -> QCoro::Task<int> {
        auto a = client->dictate(request);
        auto b = client->dictate(request);
        auto c = client->dictate(request);
        const auto ra = co_await std::move(a);
        const auto rb = co_await std::move(b);
        const auto rc = co_await std::move(c);
        co_return int(ra.transcript.size() + rb.transcript.size() + rc.transcript.size());
    };
    // Three transcripts of "part", 4 characters each.
    EXPECT_EQ(TaskRunner::run(all()), 12);
    EXPECT_EQ(fake.maxInFlight(), 3);
    EXPECT_LT(clock.elapsed(), 2500); // one after another would take 3 s
}

namespace {
// Global because a Qt message handler is a plain function pointer and can't carry captures.
QStringList logged;
void collect(QtMsgType, const QMessageLogContext&, const QString& message)
{
    logged.append(message);
}
} // namespace

// Neither logs nor error texts ever carry a credential, whatever the outcome.
TEST_F(HostedClientTest, CredentialsNeverReachLogsOrErrors)
{
    // Turns on debug output as well, so the most talkative logging is what gets searched.
    QLoggingCategory::setFilterRules("*.debug=true");
    logged.clear();
    const auto previous = qInstallMessageHandler(collect);
    QStringList texts;
    // One reply for each way to fail: a refused session, a broken service and an unreadable body.
    // Every error is also worded for all three contexts, since the text shown may differ between
    // them.
    for (const Reply& reply : {FakeHostedService::json(401, {{"error", "session_expired"}}),
                               FakeHostedService::raw(500, ""), FakeHostedService::raw(200, "x")}) {
        fake.once("me", reply);
        if (const auto error = hostedError(client->me())) {
            texts << QString::fromUtf8(error->what());
            for (auto c : {HostedContext::dictation, HostedContext::notes, HostedContext::account})
                texts << error->message(c);
        }
    }
    auto down = makeClient(fake.otherCaFile());
    if (const auto error = hostedError(down->me()))
        texts << QString::fromUtf8(error->what());
    // The token 'q' is passed in directly and the connection fails, so this covers a credential
    // that never was the stored one.
    TaskRunner::run(down->signOut(token('q')));
    // Put back before the checks, so that their own output isn't collected.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());

    // Each of the three replies adds 4 texts and the failed connection one more, 13 in all. If one
    // reply gave no error, only 9 would be left and this would fail.
    EXPECT_GE(texts.size(), 10);
    // With nothing logged, the search below would pass without proving a thing.
    EXPECT_FALSE(logged.isEmpty());
    for (const QString& text : texts + logged) {
        // Leaves out the first four characters, so a token logged without its beginning is still
        // found.
        EXPECT_FALSE(text.contains(token('a').mid(4))) << text.toStdString();
        EXPECT_FALSE(text.contains(token('q').mid(4))) << text.toStdString();
    }
}

// The build's own https host, unless a build with the service test hooks (never a release
// build) is pointed at a fake through the environment.
TEST(HostedClientEndpoint, BaseUrlIsTheBuildConstantUnlessTestHooksPointElsewhere)
{
    const QByteArray saved = qgetenv("ONDREL_SERVICE_BASE_URL");
    qunsetenv("ONDREL_SERVICE_BASE_URL");
    // Read while the variable is unset, as the value the later check compares with.
    const QUrl production = HostedClient::productionBaseURL();
    EXPECT_EQ(production.scheme(), "https");
    EXPECT_FALSE(production.host().isEmpty());
    EXPECT_EQ(production.path(), "/api/");

    qputenv("ONDREL_SERVICE_BASE_URL", "https://127.0.0.1:4443/api/");
#if ONDREL_SERVICE_TEST_HOOKS
    // The variable was set after the first read, so this also shows that the address is looked up
    // again and not kept from before.
    EXPECT_EQ(HostedClient::productionBaseURL(), QUrl("https://127.0.0.1:4443/api/"));
#else
    // Without the hooks the variable must have no effect at all.
    EXPECT_EQ(HostedClient::productionBaseURL(), production);
#endif
    // An unset variable also reads as empty, so empty means it has to be removed again rather than
    // set to nothing.
    if (saved.isEmpty())
        qunsetenv("ONDREL_SERVICE_BASE_URL");
    else
        qputenv("ONDREL_SERVICE_BASE_URL", saved);
}

// The test hook's authority is read by the bytes its variable holds, in a folder named in bytes
// that are no text, never from a look-alike folder that names another authority.
TEST_F(HostedClientTest, TheTestHooksAuthorityIsReadByItsBytes)
{
    fake.on("me", FakeHostedService::json(200, {{"account", QJsonObject{{"id", "u1"}}},
                                                {"limits", QJsonObject{}},
                                                {"usage", QJsonObject{}}}));
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    // Ends in a real question mark, which a lossy conversion to text may put in place of a byte it
    // can't read. Such a conversion would open this folder instead.
    const QByteArray alike = QFile::encodeName(home.path()) + "/caf?";
    ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
    ASSERT_TRUE(
        FileChecks::writeFileAt(cafe.path + "/ca.pem", FileChecks::contents(fake.caFile())));
    // The look-alike holds an authority that did not sign the fake's certificate. A wrong lookup
    // then breaks the handshake, where a missing file might leave the cause unclear.
    ASSERT_TRUE(
        FileChecks::writeFileAt(alike + "/ca.pem", FileChecks::contents(fake.otherCaFile())));
    // Set only around forBuild: the client has to take both values while it is built, since they
    // are gone again before the call is made.
    qputenv("ONDREL_SERVICE_BASE_URL", fake.baseUrl().toString().toUtf8());
    qputenv("ONDREL_SERVICE_CA_FILE", cafe.path + "/ca.pem");
    // Hides the fixture's client for the rest of the test. The second callback offers no local
    // endpoint, so the call below has to go to the address from the environment.
    const auto client = HostedClient::forBuild(
        [this] { return bearer; }, [] { return std::optional<LocalServiceEndpoint>(); });
    qunsetenv("ONDREL_SERVICE_BASE_URL");
    qunsetenv("ONDREL_SERVICE_CA_FILE");
    ASSERT_FALSE(client->usesLocalService());
    EXPECT_EQ(TaskRunner::run(client->me()).account.id, "u1");
}
