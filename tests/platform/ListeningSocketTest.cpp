#include "platform/ListeningSocket.h"
#include "support/ForeignListener.h"

#include <gtest/gtest.h>

#include <unistd.h>

// Rows as the kernel prints them: local and remote end, state (0A is LISTEN, 01 ESTABLISHED),
// queues, timers, retransmits, uid.
TEST(ListeningSocketTest, TheListenerOfAPortIsFoundInTheTables)
{
    const QByteArray table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
        "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0\n"
        "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001\n"
        "   3: 0100007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000\n"
        "   4: 00000000:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001\n"
        "   5: 0200007F:1F94 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002\n"
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000000000000:1F92 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1003\n"
        "   1: 00000000000000000000000001000000:1F95 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1004\n";
    struct Case
    {
        const char* address;
        int port;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x1F90, 1000},         // the LISTEN row, not the accepted connection's
        {"127.0.0.1", 0x1F91, 1001},         // listening on every address
        {"127.0.0.1", 0x1F92, 1003},         // on every IPv6 (and mapped IPv4) address
        {"127.0.0.1", 0x1F93, std::nullopt}, // two users' listeners match: neither is trusted
        {"127.0.0.1", 0x1F94, std::nullopt}, // another loopback address
        {"127.0.0.2", 0x1F94, 1002},         {"::1", 0x1F95, 1004},
        {"127.0.0.1", 0x1F96, std::nullopt}, // nothing listens
        {"localhost", 0x1F90, std::nullopt}, // names are not looked up
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListeningSocket::ownerInTable(table, c.address, c.port), c.owner)
            << c.address << ":" << c.port;
}

TEST(ListeningSocketTest, TheLiveTablesNameTheRealOwner)
{
    ForeignListener foreign;
    if (!foreign.available())
        GTEST_SKIP() << "making a socket of another user needs root";
    EXPECT_EQ(ListeningSocket::owner("127.0.0.1", foreign.baseUrl().port()),
              uid_t(ForeignListener::otherUid));
}
