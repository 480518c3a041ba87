#include "server/PeerCredentials.h"

#include "support/Wait.h"

#include <gtest/gtest.h>
#include <httplib.h>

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

// A connection to `listener` from a socket made by `uid` in a child, held open until the write
// end of the pipe `release` is closed; the accepted end.
int acceptFrom(int listener, uid_t uid, const int release[2])
{
    sockaddr_storage target{};
    socklen_t length = sizeof target;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&target), &length);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        const int s = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&target), length) != 0)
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
