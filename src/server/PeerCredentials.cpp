#include "server/PeerCredentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace PeerCredentials {
namespace {

// An address as the kernel's diagnostics query holds it: four 32-bit words in network order.
struct DiagAddress
{
    int family = AF_UNSPEC;
    __be32 words[4] = {};
};

std::optional<DiagAddress> diagAddress(const QString& text)
{
    const QByteArray latin = text.toLatin1();
    DiagAddress a;
    if (::inet_pton(AF_INET, latin.constData(), a.words) == 1)
        a.family = AF_INET;
    else if (::inet_pton(AF_INET6, latin.constData(), a.words) == 1)
        a.family = AF_INET6;
    else
        return std::nullopt;
    return a;
}

// An end as IPv6 words: IPv4 in its IPv4-mapped form. The kernel names a socket's ends in the
// socket's own family, so an IPv6 client of an IPv4 listener comes back as ::ffff:a.b.c.d, and
// an IPv4 client of a dual-stack listener as plain IPv4.
std::array<__be32, 4> mapped(int family, const __be32 (&words)[4])
{
    if (family == AF_INET)
        return {0, 0, htonl(0xffff), words[0]};
    return {words[0], words[1], words[2], words[3]};
}

bool validPort(int port)
{
    return port > 0 && port <= 0xffff;
}

class NetlinkSocket
{
public:
    NetlinkSocket()
        : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
    {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::optional<uid_t> owner(const Connection& connection)
{
    const auto peer = diagAddress(connection.peerAddress);
    const auto local = diagAddress(connection.localAddress);
    if (!peer || !local || peer->family != local->family || !validPort(connection.peerPort) ||
        !validPort(connection.localPort))
        return std::nullopt;

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = __u8(peer->family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    // The socket sought: its own end is the peer's, its remote end is ours.
    request.body.id.idiag_sport = htons(__u16(connection.peerPort));
    request.body.id.idiag_dport = htons(__u16(connection.localPort));
    std::memcpy(request.body.id.idiag_src, peer->words, sizeof peer->words);
    std::memcpy(request.body.id.idiag_dst, local->words, sizeof local->words);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // One socket per thread, kept: a flood of connections is answered as fast as it arrives.
    thread_local std::optional<NetlinkSocket> kernel;
    if (!kernel || kernel->fd() < 0)
        kernel.emplace();
    if (kernel->fd() < 0)
        return std::nullopt;
    thread_local __u32 sequence = 0;
    request.header.nlmsg_seq = ++sequence;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(kernel->fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) != ssize_t(sizeof request))
        return std::nullopt;
    // The kernel answers while it takes the request: the answer is there already.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(kernel->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    if (n < ssize_t(sizeof(nlmsghdr)) || header->nlmsg_seq != request.header.nlmsg_seq) {
        // Out of step with the kernel: a new socket next time.
        kernel.reset();
        return std::nullopt;
    }
    if (n < ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg))))
        return std::nullopt; // an error message (no such socket) is shorter
    if (!NLMSG_OK(header, size_t(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    // A socket its owner has closed lingers without an inode and speaks for nobody; so does an
    // end not yet accepted by any process. One still held speaks for its owner in any state: a
    // client that has sent its request and shut its writing side is still there.
    if (found.idiag_inode == 0 || found.id.idiag_sport != request.body.id.idiag_sport ||
        found.id.idiag_dport != request.body.id.idiag_dport ||
        mapped(found.idiag_family, found.id.idiag_src) != mapped(peer->family, peer->words) ||
        mapped(found.idiag_family, found.id.idiag_dst) != mapped(local->family, local->words))
        return std::nullopt;
    return uid_t(found.idiag_uid);
}

} // namespace PeerCredentials
