/*
 * Opens a loopback socket under another user's uid and lets one thread count what arrives there.
 * The thread serves one connection at a time, and tests read its progress through atomic counters.
 * Short poll timeouts let it notice the destructor's stop flag.
 */
#include "support/ForeignListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

ForeignListener::ForeignListener()
{
    // Without root m_listener stays -1 and no thread starts.
    if (::geteuid() != 0)
        return;
    // The kernel gives a socket the file-system uid of the thread that makes it, and lists it
    // under that uid.
    const int previous = ::setfsuid(otherUid);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(uid_t(previous));
    // The port stays 0, so bind() picks a free one and getsockname() reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_listener = fd;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            ++m_connections;
            char buffer[4096];
            for (;;) {
                pollfd c{client, POLLIN, 0};
                if (m_stop || ::poll(&c, 1, 50) < 0)
                    break;
                // No events means that the 50 ms ran out; a closed connection does set some, and
                // read() then returns 0.
                if (c.revents == 0)
                    continue;
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                m_received += int(n);
            }
            ::close(client);
            // Raised after the last bytes are counted, so a test that sees it can rely on that
            // connection's share of m_received.
            ++m_finished;
        }
    });
}

ForeignListener::~ForeignListener()
{
    // The thread uses m_listener, so it must be joined before the socket closes.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

QUrl ForeignListener::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}
