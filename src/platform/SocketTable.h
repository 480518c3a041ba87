#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <utility>

// The text of the kernel's TCP socket tables (/proc/net/tcp and tcp6): their addresses, so that
// both tables and numeric addresses compare alike.
namespace SocketTable {

// 16 bytes; IPv4 as an IPv4-mapped IPv6 address.
using Address = std::array<unsigned char, 16>;

// A numeric IPv4 or IPv6 address; nothing for a name.
std::optional<Address> numeric(const QString& text);
// An address column, "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as address and
// port. The kernel prints each 32-bit word of the address in the machine's byte order.
std::optional<std::pair<Address, int>> end(const QByteArray& field);

} // namespace SocketTable
