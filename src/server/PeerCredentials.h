#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

// Which user owns the other end of a TCP connection on this computer: the kernel is asked for
// the one socket whose local end is the peer's address and port and whose remote end is ours
// (a socket-diagnostics query by its four-part address, so the cost does not grow with the
// number of sockets on the computer). Only an end that a process still holds speaks for a user,
// in whatever state the connection is.
namespace PeerCredentials {

struct Connection
{
    QString peerAddress; // numeric, as the server saw it
    int peerPort = 0;
    QString localAddress;
    int localPort = 0;
};

// Looks in this network namespace; nothing when there is no such socket or the kernel cannot
// be asked.
std::optional<uid_t> owner(const Connection& connection);

} // namespace PeerCredentials
