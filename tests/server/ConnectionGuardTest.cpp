#include "LocalServiceFixture.h"

#include "server/ServiceStore.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr uid_t nobody = 65534;

// The other user's connections come from ports above the kernel's ephemeral range, so that no
// port of this user's own calls is ever taken for one of theirs.
int connectTo(quint16 port)
{
    static quint16 next = 61000;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 4000; ++tries) {
        from.sin_port = htons(next);
        next = next >= 64999 ? 61000 : next + 1;
        if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
            break;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A connection from `from` (a loopback address of its own, so the other user takes none of this
// user's ports) to `to`:`port`; -1 when it fails.
int connectFrom(const char* from, const char* to, quint16 port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The port is chosen at connect, for this pair of addresses only.
    ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A connection to 127.0.0.1:`port` from an IPv6 socket, through ::ffff:127.0.0.1 as many
// runtimes make it; -1 when it fails. System calls only.
int connectMapped(quint16 port)
{
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// `count` established connections from `from` to listeners of its own on 127.0.0.2, left in
// their accept queues. System calls only: runs in a copy of a threaded process.
bool holdIdleConnections(int count, const char* from)
{
    constexpr int perListener = 4000; // within the kernel's largest queue (somaxconn)
    for (int held = 0; held < count;) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, perListener + 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        for (int i = 0; i < perListener && held < count; ++i, ++held) {
            if (connectFrom(from, "127.0.0.2", ntohs(a.sin_port)) < 0)
                return false;
        }
    }
    return true;
}

quint16 localPortOf(int socket)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Everything the peer sends back until it closes or `seconds` pass.
QByteArray readAnswer(int socket, int seconds = 5)
{
    timeval timeout{seconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, qsizetype(n));
    return answer;
}

qint64 residentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// This thread in a network namespace of its own while the object lives, with the loopback
// interface up and only the ephemeral ports `range` ("first last"). Threads it starts meanwhile
// share the namespace.
class PrivateNetwork
{
public:
    explicit PrivateNetwork(const char* range)
        : m_previous(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        if (m_previous < 0 || ::unshare(CLONE_NEWNET) != 0)
            return;
        m_entered = true;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        bool up = ::ioctl(s, SIOCGIFFLAGS, &loopback) == 0;
        loopback.ifr_flags = short(loopback.ifr_flags | IFF_UP);
        up = up && ::ioctl(s, SIOCSIFFLAGS, &loopback) == 0;
        ::close(s);
        const int ports = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
        m_ready = up && ports >= 0 &&
                  ::write(ports, range, std::strlen(range)) == ssize_t(std::strlen(range));
        if (ports >= 0)
            ::close(ports);
    }
    ~PrivateNetwork()
    {
        if (m_entered)
            ::setns(m_previous, CLONE_NEWNET);
        if (m_previous >= 0)
            ::close(m_previous);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    bool ready() const { return m_ready; }

private:
    int m_previous;
    bool m_entered = false;
    bool m_ready = false;
};

// The local service with every accept decision noted by the peer's port.
class ConnectionGuardTest : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        startServer([this](HostedServer::Options& o) {
            o.headerDeadline = std::chrono::milliseconds(1000);
            o.peerOwner = [this](const PeerCredentials::Connection& c) {
                const auto owner = PeerCredentials::owner(c);
                std::lock_guard lock(decisionsMutex);
                decisions.append({c.peerPort, owner && *owner == ::getuid()});
                if (c.peerAddress != LocalServiceEndpoint::loopbackAddress && owner == ::getuid())
                    ++admittedFromElsewhere;
                return owner;
            };
        });
        endpoint = *LocalServiceEndpoint::read(endpointFile());
    }
    // The server notes its decisions here: it stops before this fixture's members go.
    void TearDown() override { server.reset(); }

    // Runs `attack` in a child that has become "nobody" (system calls only: this is a copy of a
    // threaded process); the ports it used come back through the pipe it is given. Meanwhile this
    // user keeps calling both ports; the slowest answer in milliseconds.
    qint64 whileAnotherUser(const std::function<void(int ports)>& attack)
    {
        int pipeEnds[2];
        EXPECT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            ::signal(SIGPIPE, SIG_IGN);
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(2);
            attack(pipeEnds[1]);
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        qint64 slowest = 0;
        int status = 0;
        do {
            QElapsedTimer timer;
            timer.start();
            EXPECT_EQ(fetchPage(endpoint.pageURL("/support")).first, 200);
            slowest = std::max(slowest, timer.restart());
            EXPECT_NO_THROW(TaskRunner::run(client->me()));
            slowest = std::max(slowest, timer.elapsed());
        } while (::waitpid(child, &status, WNOHANG) == 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        QByteArray ports;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            ports.append(buffer, qsizetype(n));
        ::close(pipeEnds[0]);
        for (qsizetype i = 0; i + 1 < ports.size(); i += 2)
            attackPorts.insert(quint16(quint8(ports[i]) << 8 | quint8(ports[i + 1])));
        return slowest;
    }

    static void reportPort(int pipe, int socket)
    {
        const quint16 port = localPortOf(socket);
        const unsigned char bytes[2] = {quint8(port >> 8), quint8(port)};
        (void)!::write(pipe, bytes, 2);
    }

    // How many of the other user's connections were let in, of how many were decided, once the
    // server has decided on all of them (closed ones wait in the queue until it accepts them).
    std::pair<int, int> admittedOfAttack()
    {
        std::pair<int, int> counts;
        const auto count = [&] {
            std::lock_guard lock(decisionsMutex);
            counts = {0, 0};
            for (const auto& [port, ok] : decisions) {
                if (!attackPorts.contains(quint16(port)))
                    continue;
                ++counts.second;
                counts.first += ok ? 1 : 0;
            }
            return counts.second >= attackPorts.size();
        };
        EXPECT_TRUE(waitUntil(count)) << counts.second << " of " << attackPorts.size();
        return counts;
    }

    LocalServiceEndpoint endpoint;
    std::mutex decisionsMutex;
    QList<std::pair<int, bool>> decisions;
    QSet<quint16> attackPorts;
    int admittedFromElsewhere = 0;
};

} // namespace

TEST_F(ConnectionGuardTest, AnotherUsersHeaderFloodIsDroppedUnread)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    signIn();
    [[maybe_unused]] const qint64 before = residentKiB();
    const quint16 apiPort = endpoint.port;
    const quint16 pagePort = endpoint.pagePort;
    const qint64 slowest = whileAnotherUser([=](int pipe) {
        static char fill[1 << 16];
        std::memset(fill, 'h', sizeof fill);
        const char start[] = "GET /support HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: ";
        // 200 MB of header on each port, on a new connection whenever one is dropped.
        for (const quint16 port : {apiPort, pagePort}) {
            for (qint64 sent = 0; sent < 200'000'000;) {
                const int s = connectTo(port);
                if (s < 0)
                    break;
                reportPort(pipe, s);
                ssize_t n = ::send(s, start, sizeof start - 1, MSG_NOSIGNAL);
                while (n > 0 && sent < 200'000'000) {
                    sent += n;
                    n = ::send(s, fill, sizeof fill, MSG_NOSIGNAL);
                }
                ::close(s);
            }
        }
    });
    EXPECT_LT(slowest, 1000);
    const auto [admitted, decided] = admittedOfAttack();
    EXPECT_GT(decided, 0);
    EXPECT_EQ(admitted, 0);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory resident in its quarantine.)
    EXPECT_LT(residentKiB() - before, 20 * 1024) << "KiB before: " << before;
#endif
}

TEST_F(ConnectionGuardTest, AnotherUsersSlowConnectionsHoldNothing)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    signIn();
    const quint16 apiPort = endpoint.port;
    const quint16 pagePort = endpoint.pagePort;
    const qint64 slowest = whileAnotherUser([=](int pipe) {
        int sockets[32];
        int open = 0;
        for (int i = 0; i < 32; ++i) {
            sockets[i] = connectTo(i % 2 ? apiPort : pagePort);
            if (sockets[i] >= 0) {
                reportPort(pipe, sockets[i]);
                ++open;
            }
        }
        // A byte now and then for three seconds.
        for (int round = 0; round < 12; ++round) {
            for (int i = 0; i < 32; ++i) {
                if (sockets[i] >= 0)
                    (void)::send(sockets[i], "G", 1, MSG_NOSIGNAL);
            }
            ::usleep(250'000);
        }
        (void)open;
    });
    EXPECT_LT(slowest, 1000);
    const auto [admitted, decided] = admittedOfAttack();
    EXPECT_EQ(decided, 32);
    EXPECT_EQ(admitted, 0);
}

// A request written and its socket closed at once: the closed end lingers in the kernel's
// tables with uid 0 and must not pass for anyone.
TEST_F(ConnectionGuardTest, AnotherUsersClosedSocketPassesForNobody)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    signIn();
    const quint16 pagePort = endpoint.pagePort;
    const QByteArray request =
        "GET /support HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(pagePort) + "\r\n\r\n";
    const qint64 slowest = whileAnotherUser([&, pagePort](int pipe) {
        for (int i = 0; i < 200; ++i) {
            const int s = connectTo(pagePort);
            if (s < 0)
                continue;
            reportPort(pipe, s);
            (void)::send(s, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
            ::close(s);
        }
    });
    EXPECT_LT(slowest, 1000);
    const auto [admitted, decided] = admittedOfAttack();
    EXPECT_GT(decided, 0);
    EXPECT_EQ(admitted, 0);
}

TEST_F(ConnectionGuardTest, AHeaderMustFitAndArriveInTime)
{
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(endpoint.pagePort) + "\r\n";
    // Over 64 KiB of header: refused, not kept.
    int s = connectTo(endpoint.pagePort);
    const QByteArray large =
        "GET /support HTTP/1.1\r\n" + host + "X-Fill: " + QByteArray(65 * 1024, 'h') + "\r\n\r\n";
    ASSERT_EQ(::send(s, large.constData(), size_t(large.size()), MSG_NOSIGNAL), large.size());
    EXPECT_TRUE(readAnswer(s).startsWith("HTTP/1.1 431")) << "answered";
    ::close(s);
    // Within it: served.
    s = connectTo(endpoint.pagePort);
    const QByteArray fits = "GET /support HTTP/1.1\r\n" + host +
                            "X-Fill: " + QByteArray(60 * 1024, 'h') +
                            "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(s, fits.constData(), size_t(fits.size()), MSG_NOSIGNAL), fits.size());
    EXPECT_TRUE(readAnswer(s).startsWith("HTTP/1.1 200"));
    ::close(s);

    // A header that trickles in is cut off at the deadline (one second here), though each byte
    // arrives well within the idle time.
    s = connectTo(endpoint.pagePort);
    QElapsedTimer timer;
    timer.start();
    bool open = true;
    for (int i = 0; i < 40 && open; ++i) {
        open = ::send(s, "G", 1, MSG_NOSIGNAL) == 1;
        ::usleep(100'000);
    }
    EXPECT_TRUE(readAnswer(s, 1).isEmpty());
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_FALSE(open);
    ::close(s);
}

TEST_F(ConnectionGuardTest, AnAnnouncedBodyOverTheLimitIsAnsweredAtOnce)
{
    signIn();
    // Lengths the HTTP layer cannot hold, or that are no length, are answered by it; the others
    // in the service's own form.
    const struct
    {
        const char* length;
        int status;
        bool serviceForm;
    } cases[] = {
        {"7000000", 413, true},
        {"99999999999", 413, true},
        {"99999999999999999999", 413, false},
        {"-1", 400, false},
    };
    for (const auto& c : cases) {
        httplib::SSLClient raw("127.0.0.1", endpoint.port);
        raw.enable_server_certificate_verification(false);
        raw.set_read_timeout(3, 0);
        const httplib::Headers headers{{"Content-Length", c.length},
                                       {"Authorization", authorization().toStdString()}};
        // No body follows: a server waiting for it would time the client out.
        const auto res = raw.Post("/api/account", headers, "", "application/json");
        ASSERT_TRUE(res) << c.length;
        EXPECT_EQ(res->status, c.status) << c.length;
        if (c.serviceForm) {
            EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
                          .object()
                          .value("error"),
                      "payload_too_large")
                << c.length;
        }
    }
}

// Every accept looks up one connection: the other user's crowd of sockets elsewhere on the
// computer and a flood of connections closed at once slow none of this user's calls.
TEST_F(ConnectionGuardTest, AnotherUsersConnectionFloodDelaysNoCall)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    signIn();
    const quint16 ports[2] = {endpoint.port, endpoint.pagePort};
    const qint64 slowest = whileAnotherUser([=](int) {
        // 20,000 idle connections between addresses of the other user's own, held by two
        // processes (so each stays within its limit of open files) and never accepted.
        int holding[2];
        if (::pipe(holding) != 0)
            ::_exit(3);
        const pid_t holder = ::fork();
        if (!holdIdleConnections(10'000, holder == 0 ? "127.0.0.3" : "127.0.0.4"))
            ::_exit(4);
        if (holder == 0) {
            // Until the other process closes its end, after the flood.
            ::close(holding[1]);
            char byte;
            (void)!::read(holding[0], &byte, 1);
            ::_exit(0);
        }
        ::close(holding[0]);
        // 32 threads connecting to both ports and closing at once, for three seconds.
        std::atomic<bool> stop = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < 32; ++t) {
            threads.emplace_back([&, t] {
                // Source addresses in turn, so closed connections never use up the ports.
                char from[32];
                for (unsigned n = 0; !stop; ++n) {
                    std::snprintf(from, sizeof from, "127.0.%d.%u", 10 + t, 1 + n % 250);
                    const int s = connectFrom(from, "127.0.0.1", ports[n % 2]);
                    if (s >= 0)
                        ::close(s);
                }
            });
        }
        ::sleep(3);
        stop = true;
        for (auto& thread : threads)
            thread.join();
        ::close(holding[1]);
        int status = 0;
        if (holder < 0 || ::waitpid(holder, &status, 0) != holder || WEXITSTATUS(status) != 0)
            ::_exit(5);
    });
    std::printf("this user's slowest call: %lld ms\n", static_cast<long long>(slowest));
    // Mostly well under a second; on a loaded machine the flood now and then fills a queue of
    // the listening sockets, and a call then waits for its connection request to be sent again
    // (one second). Looking through every socket on the computer took calls past 15 seconds.
    EXPECT_LT(slowest, 3000);
    std::lock_guard lock(decisionsMutex);
    EXPECT_EQ(admittedFromElsewhere, 0);
}

// A request sent and the writing side shut at once, as some clients do: the call is still this
// user's, whatever state the connection is in when it is accepted.
TEST_F(ConnectionGuardTest, ThisUsersHalfClosedCallsAreAnswered)
{
    const QByteArray request =
        "GET /support HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.pagePort) +
        "\r\nConnection: close\r\n\r\n";
    constexpr int calls = 100;
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
        const int s = connectTo(endpoint.pagePort);
        ASSERT_GE(s, 0);
        ASSERT_EQ(::send(s, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
                  request.size());
        ::shutdown(s, SHUT_WR);
        answered += readAnswer(s).startsWith("HTTP/1.1 200") ? 1 : 0;
        ::close(s);
    }
    std::printf("half-closed calls answered: %d of %d\n", answered, calls);
    EXPECT_EQ(answered, calls);
}

// This user's calls from an IPv6 socket through the mapped address are answered on both ports;
// another user's made the same way are still refused at accept.
TEST_F(ConnectionGuardTest, CallsThroughTheMappedAddressAreThisUsersOnly)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    signIn();
    const QByteArray request =
        "GET /support HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.pagePort) +
        "\r\nConnection: close\r\n\r\n";
    const int s = connectMapped(endpoint.pagePort);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::send(s, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());
    const QByteArray answer = readAnswer(s);
    ::close(s);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).toStdString();
    // The endpoint table lets such a socket in too.
    const int api = connectMapped(endpoint.port);
    ASSERT_GE(api, 0);
    const int apiPort = localPortOf(api);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(decisionsMutex);
        return decisions.contains(std::pair(apiPort, true));
    }));
    ::close(api);

    whileAnotherUser([&](int pipe) {
        char buffer[256];
        for (const quint16 port : {endpoint.port, endpoint.pagePort}) {
            const int t = connectMapped(port);
            if (t < 0)
                ::_exit(3);
            reportPort(pipe, t);
            ::send(t, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
            if (::recv(t, buffer, sizeof buffer, 0) > 0)
                ::_exit(4);
            ::close(t);
        }
    });
    const auto [admitted, decided] = admittedOfAttack();
    EXPECT_EQ(decided, 2);
    EXPECT_EQ(admitted, 0);
}

namespace {

// The service on a private network with 1,000 ephemeral ports, so that another user can hold
// more connections than there are.
class HeldConnectionsTest : public ConnectionGuardTest
{
protected:
    static constexpr int ephemeralPorts = 1000;

    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root to act as another user and for a network of its own";
        network.emplace("40000 40999");
        ASSERT_TRUE(network->ready());
        // Its transfers' threads start from here, inside the network.
        client = makeClient();
        ConnectionGuardTest::SetUp();
    }
    void TearDown() override
    {
        ConnectionGuardTest::TearDown();
        network.reset();
    }

    int refusedSoFar()
    {
        std::lock_guard lock(decisionsMutex);
        return int(std::count_if(decisions.begin(), decisions.end(),
                                 [](const auto& d) { return !d.second; }));
    }

    std::optional<PrivateNetwork> network;
};

} // namespace

// Refused connections that the other user keeps open must not pin the ports towards the service:
// refused with a reset, each frees its port at once, and this user's calls find ports.
TEST_F(HeldConnectionsTest, AnotherUsersHeldConnectionsLeaveThisUsersCallsAnswered)
{
    signIn();
    const quint16 ports[2] = {endpoint.port, endpoint.pagePort};
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(2);
        // More connections to each port than there are ephemeral ports, every one kept open:
        // from ports the kernel picks while it has any, then from ports above the range.
        int held = 0;
        for (const quint16 port : ports) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < ephemeralPorts + 200; ++i) {
                int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    ::close(s);
                    s = connectTo(port);
                }
                held += s >= 0 ? 1 : 0;
            }
        }
        (void)!::write(ready[1], &held, sizeof held);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    int held = 0;
    ASSERT_EQ(::read(ready[0], &held, sizeof held), ssize_t(sizeof held));
    EXPECT_EQ(held, 2 * (ephemeralPorts + 200));
    // Every one of them refused before this user calls.
    EXPECT_TRUE(waitUntil([&] { return refusedSoFar() >= held; }, 30'000)) << refusedSoFar();

    constexpr int calls = 20;
    int answered = 0;
    qint64 slowest = 0;
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer timer;
        timer.start();
        const bool page = fetchPage(endpoint.pageURL("/support")).first == 200;
        bool api = true;
        try {
            TaskRunner::run(client->me());
        } catch (...) {
            api = false;
        }
        slowest = std::max(slowest, timer.elapsed());
        answered += (page ? 1 : 0) + (api ? 1 : 0);
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    std::printf("while another user holds %d connections: %d of %d calls answered, slowest "
                "%lld ms\n",
                held, answered, 2 * calls, static_cast<long long>(slowest));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(answered, 2 * calls);
    // Well under a second when the machine is quiet; a loaded one has taken calls past that.
    EXPECT_LT(slowest, 3000);
}

namespace {

// A free port below the kernel's ephemeral range, so that no program's connection takes it as
// its own end while a test waits to listen there; 0 if none is found.
quint16 freeFixedPort()
{
    for (int port = 20000 + ::getpid() % 8000, tries = 0; tries < 1000; ++port, ++tries) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(probe);
        if (free)
            return quint16(port);
    }
    return 0;
}

} // namespace

// Connections that arrive while the service starts are checked against the port they came to.
TEST(ServiceStart, EarlyConnectionsAreCheckedAgainstTheirOwnPort)
{
    for (int round = 0; round < 10; ++round) {
        QTemporaryDir home;
        const QString folder = home.filePath("service");
        // A caller that knows the port of the last run calls before the service listens.
        const quint16 port = freeFixedPort();
        ASSERT_NE(port, 0);
        ServiceStore(folder).setLastPort(port);
        std::mutex seenMutex;
        QList<int> seen;
        HostedServer::Options options;
        options.dataFolder = folder;
        options.endpointFile = home.filePath("ondrel-service.json");
        options.uid = ::getuid();
        options.peerOwner = [&](const PeerCredentials::Connection& c) {
            std::lock_guard lock(seenMutex);
            seen.append(c.localPort);
            return PeerCredentials::owner(c);
        };
        std::atomic<bool> stop = false;
        std::thread caller([&] {
            while (!stop) {
                // From another address: a connection to a port nobody listens on yet could
                // otherwise be given that very port as its own end, and hold it.
                const int s = connectFrom("127.0.0.2", "127.0.0.1", port);
                if (s >= 0)
                    ::close(s);
            }
        });
        HostedServer server(options);
        server.start();
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(seenMutex);
            return !seen.isEmpty();
        }));
        stop = true;
        caller.join();
        server.stop();
        ASSERT_EQ(server.endpoint().port, port);
        std::lock_guard lock(seenMutex);
        EXPECT_EQ(seen.count(int(port)), seen.size())
            << "round " << round << ": " << seen.size() << " connections, ports " << seen.first();
    }
}

// Another service of this user (under another runtime folder) listens on the port this one used
// last: this one takes a port of its own rather than sharing that one's connections; the port is
// taken again once it is free.
TEST(ServiceStart, TheLastPortIsTakenAgainOnlyWhenItIsFree)
{
    QTemporaryDir home;
    const auto optionsIn = [&](const QString& name) {
        HostedServer::Options options;
        options.dataFolder = home.filePath(name);
        options.endpointFile = home.filePath(name + ".json");
        options.uid = ::getuid();
        return options;
    };
    const quint16 taken = freeFixedPort();
    ASSERT_NE(taken, 0);
    ServiceStore(home.filePath("first")).setLastPort(taken);
    auto first = std::make_unique<HostedServer>(optionsIn("first"));
    first->start();
    ASSERT_EQ(first->endpoint().port, taken);
    ServiceStore(home.filePath("second")).setLastPort(taken);
    HostedServer second(optionsIn("second"));
    second.start();
    EXPECT_NE(second.endpoint().port, taken);
    EXPECT_TRUE(LocalService::answers(first->endpoint()));
    EXPECT_TRUE(LocalService::answers(second.endpoint()));

    first.reset();
    ServiceStore(home.filePath("third")).setLastPort(taken);
    HostedServer third(optionsIn("third"));
    third.start();
    EXPECT_EQ(third.endpoint().port, taken);
}
