#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

// Which user owns the socket listening on a TCP port of this computer, from the kernel's socket
// tables (/proc/net/tcp and tcp6): before a plain-http request to a loopback address carries a
// key or a recording, the server must be this user's own.
namespace ListeningSocket {

// The uid of the socket in state LISTEN on `address` (numeric) and `port`, or on every address
// and `port`, in one table's text. Nothing when none listens there, or when listeners of
// different users match.
std::optional<uid_t> ownerInTable(const QByteArray& table, const QString& address, int port);
// Looks in the live tables of this network namespace.
std::optional<uid_t> owner(const QString& address, int port);

} // namespace ListeningSocket
