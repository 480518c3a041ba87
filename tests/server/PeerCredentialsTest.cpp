#include "server/PeerCredentials.h"

#include "support/Wait.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

int listenOn(int family)
{
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    a.ss_family = sa_family_t(family);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        reinterpret_cast<sockaddr_in6&>(a).sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s, 8), 0);
    return s;
}

// Both ends of a socket as the server names them.
PeerCredentials::Connection connectionOf(int accepted)
{
    sockaddr_storage ends[2]{};
    socklen_t length = sizeof ends[0];
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&ends[0]), &length);
    length = sizeof ends[1];
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&ends[1]), &length);
    QString addresses[2];
    int ports[2] = {};
    for (int i = 0; i < 2; ++i) {
        char text[INET6_ADDRSTRLEN] = {};
        if (ends[i].ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(ends[i]);
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            ports[i] = ntohs(a.sin_port);
        } else {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(ends[i]);
            ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
            ports[i] = ntohs(a.sin6_port);
        }
        addresses[i] = QString::fromLatin1(text);
    }
    return {addresses[0], ports[0], addresses[1], ports[1]};
}

// The listener's address as a client socket of `family` (the listener's own when 0) reaches it:
// an IPv4 address in its IPv4-mapped IPv6 form, and such a form as plain IPv4.
sockaddr_storage targetOf(int listener, int family, socklen_t& length)
{
    sockaddr_storage bound{};
    length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    if (family == 0 || family == bound.ss_family)
        return bound;
    sockaddr_storage target{};
    target.ss_family = sa_family_t(family);
    if (family == AF_INET6) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(bound);
        auto& to = reinterpret_cast<sockaddr_in6&>(target);
        to.sin6_port = from.sin_port;
        to.sin6_addr.s6_addr[10] = to.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&to.sin6_addr.s6_addr[12], &from.sin_addr, 4);
        length = sizeof to;
    } else {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(bound);
        auto& to = reinterpret_cast<sockaddr_in&>(target);
        to.sin_port = from.sin6_port;
        std::memcpy(&to.sin_addr, &from.sin6_addr.s6_addr[12], 4);
        length = sizeof to;
    }
    return target;
}

// A connection to `listener` from a socket of `family` (the listener's own when 0) made by `uid`
// in a child, held open until the write end of the pipe `release` is closed; the accepted end.
int acceptFrom(int listener, uid_t uid, const int release[2], int family = 0)
{
    socklen_t length = 0;
    const sockaddr_storage target = targetOf(listener, family, length);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        const int s = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&target), length) != 0)
            ::_exit(3);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace

// The kernel is asked for exactly the peer's end: by both addresses and ports, in either family,
// and only while the peer holds it open.
TEST(PeerCredentials, NamesTheOwnerOfThePeersEnd)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    for (const int family : {AF_INET, AF_INET6}) {
        const int listener = listenOn(family);
        int release[2];
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        const int mine = acceptFrom(listener, ::getuid(), release);
        const int theirs = acceptFrom(listener, nobody, release);
        ASSERT_GE(mine, 0);
        ASSERT_GE(theirs, 0);
        const PeerCredentials::Connection ours = connectionOf(mine);
        auto otherPort = ours;
        ++otherPort.peerPort;
        auto otherLocalPort = ours;
        ++otherLocalPort.localPort;
        // The other user's connection looked up the wrong way round finds the accepting end.
        auto swapped = connectionOf(theirs);
        std::swap(swapped.peerPort, swapped.localPort);
        std::swap(swapped.peerAddress, swapped.localAddress);
        auto name = ours;
        name.peerAddress = "localhost";
        auto mixed = ours;
        mixed.localAddress = family == AF_INET ? "::1" : "127.0.0.1";
        const struct
        {
            const char* name;
            PeerCredentials::Connection connection;
            std::optional<uid_t> owner;
        } cases[] = {
            {"this user's peer", ours, ::getuid()},
            {"another user's peer", connectionOf(theirs), nobody},
            {"another peer port", otherPort, std::nullopt},
            {"another local port", otherLocalPort, std::nullopt},
            {"the accepting end", swapped, ::getuid()},
            {"a name", name, std::nullopt},
            {"two families", mixed, std::nullopt},
        };
        for (const auto& c : cases)
            EXPECT_EQ(PeerCredentials::owner(c.connection), c.owner) << c.name << " " << family;

        // Once the peers have closed their ends, those speak for nobody.
        const PeerCredentials::Connection other = connectionOf(theirs);
        ::close(release[1]);
        EXPECT_TRUE(waitUntil([&] {
            return !PeerCredentials::owner(ours) && !PeerCredentials::owner(other);
        })) << family;
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        ::close(release[0]);
        ::close(mine);
        ::close(theirs);
        ::close(listener);
    }
}

// Across the two families through the IPv4-mapped form, as dual-stack clients and servers meet:
// an IPv6 socket connecting to ::ffff:127.0.0.1 (the default of many runtimes) reaches an IPv4
// listener, and a plain IPv4 client reaches an IPv6 listener bound to the mapped address. The
// kernel names such a socket's ends in its own family, and it still speaks for its owner only.
TEST(PeerCredentials, NamesTheOwnerAcrossTheMappedForm)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    for (const int family : {AF_INET, AF_INET6}) {
        const int client = family == AF_INET ? AF_INET6 : AF_INET;
        int listener = -1;
        if (family == AF_INET) {
            listener = listenOn(AF_INET);
        } else {
            listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int off = 0;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(listener, 8), 0);
        }
        int release[2];
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        const int mine = acceptFrom(listener, ::getuid(), release, client);
        const int theirs = acceptFrom(listener, nobody, release, client);
        ASSERT_GE(mine, 0) << family;
        ASSERT_GE(theirs, 0) << family;
        EXPECT_EQ(PeerCredentials::owner(connectionOf(mine)), ::getuid()) << family;
        EXPECT_EQ(PeerCredentials::owner(connectionOf(theirs)), nobody) << family;
        ::close(release[1]);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        ::close(release[0]);
        ::close(mine);
        ::close(theirs);
        ::close(listener);
    }
}

TEST(PeerCredentials, ALiveConnectionOfOursIsOurs)
{
    httplib::Server server;
    PeerCredentials::Connection seen;
    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        seen = {QString::fromStdString(req.remote_addr), req.remote_port,
                QString::fromStdString(req.local_addr), req.local_port};
        const auto owner = PeerCredentials::owner(seen);
        res.set_content(owner ? std::to_string(*owner) : "none", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/");
    server.stop();
    thread.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, std::to_string(::getuid()));
    EXPECT_EQ(seen.localPort, port);
}

// A connection of ours stays ours once either end has shut its writing side: a client that sends
// its request and then shuts its side, or one the server has started to close.
TEST(PeerCredentials, AHalfClosedConnectionOfOursIsStillOurs)
{
    for (const bool peerShuts : {true, false}) {
        const int listener = listenOn(AF_INET);
        sockaddr_in target{};
        socklen_t length = sizeof target;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&target), &length);
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&target), length), 0);
        if (peerShuts)
            ::shutdown(peer, SHUT_WR);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        if (!peerShuts)
            ::shutdown(accepted, SHUT_WR);
        EXPECT_EQ(PeerCredentials::owner(connectionOf(accepted)), ::getuid()) << peerShuts;
        ::close(peer);
        ::close(accepted);
        ::close(listener);
    }
}
