#include "server/PeerCredentials.h"

#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace PeerCredentials {
namespace {

// The state column of a connection both ends hold open (TCP_ESTABLISHED).
const QByteArray established = QByteArrayLiteral("01");

// An address as 16 bytes (IPv4 as an IPv4-mapped IPv6 address), so both tables compare alike.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseNumeric(const QString& text)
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

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit
// word of the address in the machine's byte order.
std::optional<std::pair<Address, int>> parseEntry(const QByteArray& field)
{
    const qsizetype colon = field.indexOf(':');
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
        std::memcpy(out + w * 4, &value, 4);
    }
    return std::pair(a, port);
}

} // namespace

std::optional<uid_t> ownerInTable(const QByteArray& table, const Connection& connection)
{
    const auto peer = parseNumeric(connection.peerAddress);
    const auto local = parseNumeric(connection.localAddress);
    if (!peer || !local)
        return std::nullopt;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10)
            continue;
        const auto from = parseEntry(fields[1]);
        const auto to = parseEntry(fields[2]);
        if (!from || !to || from->first != *peer || from->second != connection.peerPort ||
            to->first != *local || to->second != connection.localPort)
            continue;
        // A socket its owner has closed lingers with uid 0 and no inode: it speaks for nobody.
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        bool inodeOk = false;
        const qulonglong inode = fields[9].toULongLong(&inodeOk);
        if (fields[3] == established && ok && inodeOk && inode != 0)
            return uid_t(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> owner(const Connection& connection)
{
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The files have no size; readAll reads to their end.
        if (const auto uid = ownerInTable(file.readAll(), connection))
            return uid;
    }
    return std::nullopt;
}

} // namespace PeerCredentials
