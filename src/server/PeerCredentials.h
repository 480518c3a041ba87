#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

// Which user owns the other end of a TCP connection on this computer, from the kernel's socket
// tables (/proc/net/tcp and tcp6): the peer's socket is the entry whose local end is the peer's
// address and port and whose remote end is ours, while it is established and held by a process.
namespace PeerCredentials {

struct Connection
{
    QString peerAddress; // numeric, as the server saw it
    int peerPort = 0;
    QString localAddress;
    int localPort = 0;
};

// The uid column of the peer's entry in one table's text, or nothing when no established entry
// with an inode matches.
std::optional<uid_t> ownerInTable(const QByteArray& table, const Connection& connection);
// Looks in the live tables of this network namespace.
std::optional<uid_t> owner(const Connection& connection);

} // namespace PeerCredentials
