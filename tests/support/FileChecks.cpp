#include "support/FileChecks.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace FileChecks {

int modeOf(const QString& path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

bool shareThroughAcl(const QString& path, unsigned uid, unsigned readers, unsigned rights)
{
    const auto entry = [](quint16 tag, quint16 permissions, quint32 id) {
        QByteArray bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &permissions, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    // Owner, the named user, the owning group, the mask, others: the mode's own bits kept.
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    const auto bits = [&status](int shift) { return quint16((status.st_mode >> shift) & 07); };
    QByteArray acl = QByteArray::fromHex("02000000") + entry(0x01, bits(6), ~0u);
    for (unsigned reader = 0; reader < readers; ++reader)
        acl += entry(0x02, 4, 10000 + reader);
    acl += entry(0x02, quint16(rights), uid) + entry(0x04, bits(3), ~0u) + entry(0x10, 7, ~0u) +
           entry(0x20, bits(0), ~0u);
    return ::lsetxattr(QFile::encodeName(path).constData(), "system.posix_acl_access",
                       acl.constData(), size_t(acl.size()), 0) == 0;
}

QString commandIn(const QString& sentence, const QString& start)
{
    const qsizetype from = sentence.indexOf(u'(' + start);
    if (from < 0)
        return {};
    // It ends where its parenthesis closes the clause.
    static const QRegularExpression end(QStringLiteral("\\)[.,;]"));
    const qsizetype to = sentence.indexOf(end, from);
    return to < 0 ? QString() : sentence.mid(from + 1, to - from - 1);
}

int runByBash(const QString& command)
{
    QProcess bash;
    bash.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), command});
    if (!bash.waitForFinished(30000))
        return -1;
    return bash.exitStatus() == QProcess::NormalExit ? bash.exitCode() : -1;
}

BytesFolder::BytesFolder(const QString& home)
    : path(QFile::encodeName(home) + "/caf\xe9")
    , made(::mkdir(path.constData(), 0700) == 0)
{}

BytesFolder::~BytesFolder()
{
    ::rename(path.constData(), (path.chopped(1) + "e").constData());
}

bool plantOpenFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool open = ::fchmod(fd, 0666) == 0;
    ::close(fd);
    return open;
}

} // namespace FileChecks
