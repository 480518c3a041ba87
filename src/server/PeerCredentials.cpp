#include "server/PeerCredentials.h"

#include "platform/SocketTable.h"

#include <QFile>
#include <QList>

namespace PeerCredentials {
namespace {

// The state column of a connection both ends hold open (TCP_ESTABLISHED).
const QByteArray established = QByteArrayLiteral("01");

} // namespace

std::optional<uid_t> ownerInTable(const QByteArray& table, const Connection& connection)
{
    const auto peer = SocketTable::numeric(connection.peerAddress);
    const auto local = SocketTable::numeric(connection.localAddress);
    if (!peer || !local)
        return std::nullopt;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10)
            continue;
        const auto from = SocketTable::end(fields[1]);
        const auto to = SocketTable::end(fields[2]);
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
