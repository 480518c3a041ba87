#include "platform/ListeningSocket.h"

#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace ListeningSocket {
namespace {

// Both tables compared alike: IPv4 as an IPv4-mapped IPv6 address.
using Address = std::array<unsigned char, 16>;

constexpr Address v4Any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
constexpr Address v6Any{};
const QByteArray listenState = "0A";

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

// The local column, "0100007F:1F90" or 32 hex digits and a port: the kernel prints each 32-bit
// word of the address in the machine's byte order.
std::optional<std::pair<Address, int>> localEnd(const QByteArray& field)
{
    const qsizetype colon = field.indexOf(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    bool ok = false;
    const int port = int(field.mid(colon + 1).toUInt(&ok, 16));
    if (!ok)
        return std::nullopt;
    Address a{};
    const bool v4 = colon == 8;
    if (v4)
        a[10] = a[11] = 0xff;
    for (int word = 0; word < int(colon / 8); ++word) {
        const quint32 value = field.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        std::memcpy(a.data() + (v4 ? 12 : word * 4), &value, 4);
    }
    return std::pair(a, port);
}

} // namespace

std::optional<uid_t> ownerInTable(const QByteArray& table, const QString& address, int port)
{
    const auto wanted = numeric(address);
    if (!wanted)
        return std::nullopt;
    std::optional<uid_t> found;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 8 || fields[3] != listenState)
            continue;
        const auto local = localEnd(fields[1]);
        if (!local || local->second != port ||
            (local->first != *wanted && local->first != v4Any && local->first != v6Any))
            continue;
        bool ok = false;
        const uid_t uid = uid_t(fields[7].toUInt(&ok));
        if (!ok || (found && *found != uid))
            return std::nullopt;
        found = uid;
    }
    return found;
}

std::optional<uid_t> owner(const QString& address, int port)
{
    QByteArray tables;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        // The files have no size; readAll reads to their end.
        if (file.open(QIODevice::ReadOnly))
            tables += file.readAll();
    }
    return ownerInTable(tables, address, port);
}

} // namespace ListeningSocket
