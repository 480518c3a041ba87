/*
 * Drives HttpTransport against small servers on this computer and checks the outcome, status and
 * failure kind that each post ends in. The tests built on the fixture register a reply under "me",
 * the same word the request body gives as its action, then post and compare what came back with
 * what the fake service recorded. The plain HTTP tests stand apart because they need a listener
 * without TLS, or one that belongs to another user. The last test checks that the path of the
 * authority file reaches the file system byte for byte.
 */
#include "platform/HttpTransport.h"
#include "platform/PathBytes.h"
#include "support/FakeHostedService.h"
#include "support/FileChecks.h"
#include "support/ForeignListener.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Outcome = HttpResponse::Outcome;

namespace {

// GoogleTest builds a new fixture object for each test, so registered replies and request counts
// never carry over from one test to the next.
class HttpTransportTest : public ::testing::Test
{
protected:
    FakeHostedService fake;

    HttpRequest request(const QString& path, std::chrono::milliseconds idle = 5s)
    {
        HttpRequest r;
        // A relative path replaces what follows the last slash of the base URL and keeps its host
        // and port.
        r.url = fake.baseUrl().resolved(QUrl(path));
        r.body = R"({"action":"me"})";
        r.headers = {{"Content-Type", "application/json"}};
        r.idleTimeout = idle;
        return r;
    }
    HttpTransport transport(qint64 sendCap = 0)
    {
        // Trusts the fake's own authority, without which each handshake would fail. Only the slow
        // upload passes a send cap.
        return HttpTransport({fake.caFile(), 15s, 4, sendCap});
    }
};

} // namespace

TEST_F(HttpTransportTest, ReturnsTheAnswerWithItsHeaders)
{
    // An error status with a body that is no JSON still counts as answered: judging the status and
    // reading the body are left to the caller.
    auto reply = FakeHostedService::raw(429, "not json");
    reply.headers = {{"Retry-After", "12"}};
    fake.on("me", reply);
    HttpTransport t = transport();
    const HttpResponse r = t.post(request("account"));
    ASSERT_EQ(r.outcome, Outcome::answered) << r.failure.toStdString();
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "not json");
    // The server sends "Retry-After", so both lookups differ from it in case and must still find
    // it.
    EXPECT_EQ(r.header("retry-after"), QByteArray("12"));
    EXPECT_EQ(r.header("RETRY-AFTER"), QByteArray("12"));
    ASSERT_EQ(fake.requestCount(), 1);
    EXPECT_EQ(fake.requests()[0].cookie, "");
}

TEST_F(HttpTransportTest, NeverFollowsARedirect)
{
    FakeHostedService::Reply redirect;
    redirect.redirect = true;
    fake.on("me", redirect);
    HttpTransport t = transport();
    const HttpResponse r = t.post(request("account"));
    EXPECT_EQ(r.outcome, Outcome::answered);
    // The redirect itself comes back as an ordinary answer. Had it been followed, the status would
    // be that of its target.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(fake.neverHits(), 0);
}

TEST_F(HttpTransportTest, RefusesACertificateFromAnUntrustedAuthority)
{
    fake.on("me", FakeHostedService::json(200, {}));
    // Covers both a file that names a different authority and no file named at all.
    for (const QString& ca : {fake.otherCaFile(), QString()}) {
        HttpTransport t({ca, 15s, 1, 0});
        const HttpResponse answer = t.post(request("account"));
        EXPECT_EQ(answer.outcome, Outcome::failed) << ca.toStdString();
        EXPECT_EQ(answer.failureKind, TransportError::Kind::secureConnectionFailed);
    }
    // Checked after both rounds: the handshake fails before any request is sent, so the service
    // has recorded none.
    EXPECT_EQ(fake.requestCount(), 0);
}

TEST_F(HttpTransportTest, RefusesPlainHttp)
{
    HttpTransport t = transport();
    HttpRequest r = request("account");
    // Only the scheme changes, so the address and port still lead to a live server. The check on
    // the failure text tells a refused scheme from a connection that merely broke.
    r.url.setScheme("http");
    const HttpResponse answer = t.post(r);
    EXPECT_EQ(answer.outcome, Outcome::failed);
    EXPECT_TRUE(answer.failure.contains("not supported")) << answer.failure.toStdString();
}

TEST_F(HttpTransportTest, DroppedConnectionAndIdleServerFail)
{
    FakeHostedService::Reply drop;
    drop.drop = true;
    fake.on("me", drop);
    HttpTransport t = transport();
    const HttpResponse dropped = t.post(request("account"));
    EXPECT_EQ(dropped.outcome, Outcome::failed);
    EXPECT_EQ(dropped.failureKind, TransportError::Kind::connectionLost);

    FakeHostedService::Reply hang;
    hang.hang = true;
    // Registers a second reply for the same action, which has to take the place of the dropping
    // one for the time-out to be reached.
    fake.on("me", hang);
    QElapsedTimer clock;
    clock.start();
    const HttpResponse idle = t.post(request("account", 1s));
    EXPECT_EQ(idle.outcome, Outcome::failed);
    EXPECT_EQ(idle.failureKind, TransportError::Kind::timedOut);
    // The lower bound leaves a little room below the 1 s limit for timer rounding. The upper one
    // shows that this request's own limit ended the wait, not the helper's default of 5 s.
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 4000);
}

// The time-out limits idle time, not the whole transfer: a slow upload that keeps moving
// outlasts it.
TEST_F(HttpTransportTest, SlowUploadOutlastsTheIdleLimit)
{
    fake.on("me", FakeHostedService::json(200, {{"ok", true}}));
    // About 4,000,000 bytes at 1,500,000 a second take some 2.7 s, well beyond the idle limit of 1
    // s set on the request.
    HttpTransport t = transport(1'500'000);
    HttpRequest r = request("account", 1s);
    r.body = R"({"action":"me","pad":")" + QByteArray(4'000'000, 'a') + R"("})";
    QElapsedTimer clock;
    clock.start();
    const HttpResponse answer = t.post(r);
    EXPECT_EQ(answer.outcome, Outcome::answered) << answer.failure.toStdString();
    // Shows that the cap really slowed the upload. A fast transfer would be answered too, but
    // would prove nothing about the idle limit.
    EXPECT_GE(clock.elapsed(), 2000);
    ASSERT_EQ(fake.requestCount(), 1);
    EXPECT_EQ(fake.requests()[0].rawBody, r.body);
}

TEST_F(HttpTransportTest, StopTokenCancelsATransferInFlight)
{
    FakeHostedService::Reply hang;
    hang.hang = true;
    fake.on("me", hang);
    HttpTransport t = transport();
    std::stop_source stop;
    // The post blocks this thread, so the stop has to come from another one. The 300 ms let the
    // request get under way first.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    QElapsedTimer clock;
    clock.start();
    // The idle limit of 30 s is far above the 2.5 s allowed below, so a time-out cannot pass for a
    // cancellation.
    const HttpResponse r = t.post(request("account", 30s), stop.get_token());
    canceller.join();
    EXPECT_EQ(r.outcome, Outcome::cancelled);
    EXPECT_LT(clock.elapsed(), 2500);

    // The token stays stopped, so a post that starts after the stop must be cancelled as well.
    EXPECT_EQ(t.post(request("account"), stop.get_token()).outcome, Outcome::cancelled);
}

namespace {

// A plain-HTTP server on loopback that answers each connection with 200 "ok".
class PlainLoopbackServer
{
public:
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns: the connection waits in the queue until it is accepted.
    PlainLoopbackServer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port is still 0 here, which lets the system pick a free one; getsockname then reads
        // back which it was.
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), size);
        listen(m_listener, 4);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener, POLLIN, 0};
                // Waits at most 50 ms at a time so that the loop sees m_stop soon. A plain
                // blocking accept would leave the destructor stuck in join.
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const int fd = accept(m_listener, nullptr, nullptr);
                char buffer[4096];
                QByteArray request;
                // The blank line that ends the headers may arrive split over several reads, so the
                // search runs over all the bytes gathered so far.
                while (!request.contains("\r\n\r\n")) {
                    const ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    request.append(buffer, n);
                }
                // Counts a connection even if the client left before its headers were complete, so
                // a count of 0 means that no connection was taken up.
                ++m_served;
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                     "Connection: close\r\n\r\nok";
                // The terminating zero is left out, so exactly the two bytes promised by
                // Content-Length follow the headers.
                [[maybe_unused]] const ssize_t sent = write(fd, reply, sizeof reply - 1);
                close(fd);
            }
        });
    }
    ~PlainLoopbackServer()
    {
        // The order matters: the thread must have ended before the socket is closed, or it could
        // poll a descriptor that is no longer its own.
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    int port() const { return m_port; }
    int served() const { return m_served; }

private:
    int m_listener = -1;
    int m_port = 0;
    // Both atomics are shared between the server thread and the test's thread.
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_served = 0;
    std::thread m_thread;
};

} // namespace

TEST(HttpTransportPlainTest, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed)
{
    PlainLoopbackServer server;
    HttpRequest r;
    r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port()));
    r.idleTimeout = 5s;

    // With the options left at their defaults, even a loopback address is refused over plain HTTP,
    // and the server sees no connection.
    HttpTransport::Options strict;
    EXPECT_EQ(HttpTransport(strict).post(r).outcome, Outcome::failed);
    EXPECT_EQ(server.served(), 0);

    HttpTransport::Options loopback;
    loopback.allowLoopbackHttp = true;
    const HttpResponse answer = HttpTransport(loopback).post(r);
    ASSERT_EQ(answer.outcome, Outcome::answered) << answer.failure.toStdString();
    EXPECT_EQ(answer.body, "ok");

    // The same server through the IPv4-mapped form of its address, from an IPv6 socket.
    r.url = QUrl(QStringLiteral("http://[::ffff:127.0.0.1]:%1/x").arg(server.port()));
    const HttpResponse mapped = HttpTransport(loopback).post(r);
    ASSERT_EQ(mapped.outcome, Outcome::answered) << mapped.failure.toStdString();
    EXPECT_EQ(mapped.body, "ok");

    for (const char* host :
         {"127.0.0.1", "127.200.0.9", "::1", "localhost", "LocalHost", "::ffff:127.0.0.1"})
        EXPECT_TRUE(HttpTransport::isLoopbackHost(host)) << host;
    for (const char* host : {"10.0.0.1", "128.0.0.1", "localhost.example.com", "::2", "", "1",
                             "::ffff:10.0.0.1", "::127.0.0.1"})
        EXPECT_FALSE(HttpTransport::isLoopbackHost(host)) << host;
}

// Another user of the computer listening on a loopback port gets no byte of the request.
TEST(HttpTransportPlainTest, AnotherUsersPlainServerIsSentNothing)
{
    ForeignListener foreign;
    if (!foreign.available())
        GTEST_SKIP() << "making a socket of another user needs root";
    HttpTransport::Options loopback;
    loopback.allowLoopbackHttp = true;
    HttpRequest r;
    r.url = foreign.baseUrl().resolved(QUrl("/openai/v1/audio/transcriptions"));
    r.headers = {{"Authorization", "Bearer secret"}};
    r.body = "RIFF recording";
    r.idleTimeout = 5s;
    const HttpResponse answer = HttpTransport(loopback).post(r);
    EXPECT_EQ(answer.outcome, Outcome::foreignServer) << answer.failure.toStdString();
    // The listener takes the connection on a thread of its own, maybe after the answer.
    ASSERT_TRUE(waitUntil([&] { return foreign.finished() == 1; }));
    EXPECT_EQ(foreign.connections(), 1);
    // The connection itself is made, but neither the headers with their authorization nor the body
    // may follow.
    EXPECT_EQ(foreign.received(), 0);
    // Nor through the IPv4-mapped form of its address.
    QUrl mapped = r.url;
    mapped.setHost(QStringLiteral("::ffff:127.0.0.1"));
    r.url = mapped;
    EXPECT_EQ(HttpTransport(loopback).post(r).outcome, Outcome::foreignServer);
    // The listener's counts add up over both posts, so the second attempt brings them to 2 while
    // the received bytes stay at 0.
    ASSERT_TRUE(waitUntil([&] { return foreign.finished() == 2; }));
    EXPECT_EQ(foreign.connections(), 2);
    EXPECT_EQ(foreign.received(), 0);
}

// The authority's file is read from a folder named in bytes that are no text as it is, never from
// a look-alike that names another authority.
TEST(HttpTransportPaths, TheAuthorityIsReadByItsBytes)
{
    FakeHostedService fake;
    fake.on("me", FakeHostedService::json(200, {}));
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    // A question mark is what a lossy conversion commonly puts in place of a byte it cannot
    // express, so such a path would end up in this folder.
    const QByteArray alike = QFile::encodeName(home.path()) + "/caf?";
    ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
    // The two folders hold different authorities under the same file name. Reading the wrong one
    // makes the handshake fail, so an answer proves which file was used.
    ASSERT_TRUE(
        FileChecks::writeFileAt(cafe.path + "/ca.pem", FileChecks::contents(fake.caFile())));
    ASSERT_TRUE(
        FileChecks::writeFileAt(alike + "/ca.pem", FileChecks::contents(fake.otherCaFile())));

    HttpTransport transport({PathBytes::decode(cafe.path + "/ca.pem"), 15s, 1, 0});
    HttpRequest request;
    request.url = fake.baseUrl().resolved(QUrl("account"));
    request.body = R"({"action":"me"})";
    request.headers = {{"Content-Type", "application/json"}};
    const HttpResponse answer = transport.post(request);
    EXPECT_EQ(answer.outcome, Outcome::answered) << answer.failure.toStdString();
    EXPECT_EQ(answer.status, 200);
}
