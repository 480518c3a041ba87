/*
 * Finds the listener by reading the kernel's tables as text: owner() joins the IPv4 and IPv6
 * tables, and ownerInTable() turns the wanted address to numeric form and compares it with each
 * listening line.
 */
#include "platform/ListeningSocket.h"

#include "platform/SocketTable.h"

#include <QFile>
#include <QList>

namespace ListeningSocket {
namespace {

using SocketTable::Address;

constexpr Address v4Any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
constexpr Address v6Any{};
const QByteArray listenState = "0A";

} // namespace

std::optional<uid_t> ownerInTable(const QByteArray& table, const QString& address, int port)
{
    const auto wanted = SocketTable::numeric(address);
    if (!wanted)
        return std::nullopt;
    std::optional<uid_t> found;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // This also drops the second table's header, which stands mid-text once the tables are
        // joined: its fourth field is "st".
        if (fields.size() < 8 || fields[3] != listenState)
            continue;
        const auto local = SocketTable::end(fields[1]);
        if (!local || local->second != port ||
            (local->first != *wanted && local->first != v4Any && local->first != v6Any))
            continue;
        bool ok = false;
        const uid_t uid = uid_t(fields[7].toUInt(&ok));
        // Disagreeing owners end the search, since either could receive the connection; repeated
        // lines of one uid are fine.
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
