/*
 * Brings numeric addresses and kernel table columns to the same 16 bytes in network order, so that
 * two addresses can be compared byte by byte.
 */
#include "platform/SocketTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace SocketTable {

std::optional<Address> numeric(const QString& text)
{
    Address a{};
    const QByteArray latin = text.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        a[10] = a[11] = 0xff;
        std::memcpy(a.data() + 12, &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, latin.constData(), &v6) == 1) {
        std::memcpy(a.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

std::optional<std::pair<Address, int>> end(const QByteArray& field)
{
    const qsizetype colon = field.indexOf(':');
    // Eight hex digits stand before the colon for IPv4, 32 for IPv6; a field without a colon gives
    // -1 and is refused here too.
    if (colon != 8 && colon != 32)
        return std::nullopt;
    bool ok = false;
    const int port = int(field.mid(colon + 1).toUInt(&ok, 16));
    if (!ok || port > 65535)
        return std::nullopt;
    Address a{};
    const int words = int(colon / 8);
    unsigned char* out = words == 1 ? a.data() + 12 : a.data();
    if (words == 1)
        a[10] = a[11] = 0xff;
    for (int w = 0; w < words; ++w) {
        const quint32 value = field.mid(w * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        // Copying the number's own bytes undoes the kernel's printing: on a little-endian machine
        // 0100007F lands as 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(out + w * 4, &value, 4);
    }
    return std::pair(a, port);
}

} // namespace SocketTable
