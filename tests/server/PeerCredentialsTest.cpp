#include "server/PeerCredentials.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include <unistd.h>

namespace {

// Two connections between 127.0.0.1:8080 (us) and 127.0.0.1:51000 (the peer), each end listed,
// plus the listening socket; the peer's end belongs to uid 1000. Peers 51003 and 51004 have
// closed their end (FIN_WAIT2, TIME_WAIT: uid 0, no inode); 51005 is an orphan without an inode.
const QByteArray tcp =
    R"(  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   104        0 1 1 0000000000000000 100 0 0 10 0
   1: 0100007F:1F90 0100007F:C738 01 00000000:00000000 00:00000000 00000000   104        0 2 1 0000000000000000 20 4 30 10 -1
   2: 0100007F:C738 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0000000000000000 20 4 30 10 -1
   3: 0100007F:C73B 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0000000000000000 20 4 30 10 -1
   4: 0100007F:C73C 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000
   5: 0100007F:C73D 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0000000000000000 20 4 30 10 -1
)";
// The same over IPv6 loopback, peer port 51001, peer uid 1001.
const QByteArray tcp6 =
    R"(  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 00000000000000000000000001000000:C739 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 4 1 0000000000000000 20 4 30 10 -1
)";

} // namespace

TEST(PeerCredentials, FindsThePeersEndInATable)
{
    struct Case
    {
        const char* name;
        QByteArray table;
        PeerCredentials::Connection connection;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"IPv4 peer", tcp, {"127.0.0.1", 51000, "127.0.0.1", 8080}, 1000},
        {"our own end is not the peer", tcp, {"127.0.0.1", 8080, "127.0.0.1", 51000}, 104},
        {"another port", tcp, {"127.0.0.1", 51002, "127.0.0.1", 8080}, std::nullopt},
        {"another local port", tcp, {"127.0.0.1", 51000, "127.0.0.1", 8081}, std::nullopt},
        {"another address", tcp, {"127.0.0.2", 51000, "127.0.0.1", 8080}, std::nullopt},
        {"peer closed, waiting for our end",
         tcp,
         {"127.0.0.1", 51003, "127.0.0.1", 8080},
         std::nullopt},
        {"peer closed, time wait", tcp, {"127.0.0.1", 51004, "127.0.0.1", 8080}, std::nullopt},
        {"established without an inode",
         tcp,
         {"127.0.0.1", 51005, "127.0.0.1", 8080},
         std::nullopt},
        {"IPv6 peer", tcp6, {"::1", 51001, "::1", 8080}, 1001},
        {"not an address", tcp, {"localhost", 51000, "127.0.0.1", 8080}, std::nullopt},
        {"garbage", "a\nb c d e f g h i\n", {"127.0.0.1", 1, "127.0.0.1", 2}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeerCredentials::ownerInTable(c.table, c.connection), c.owner) << c.name;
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
