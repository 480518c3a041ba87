/*
 * Identifies a running service by its pid, start time and executable, using /proc and the lock
 * file. The service side takes ofThisProcess and toJson; the other side gets the same data back
 * through read and fromJson. Only then do isRunning and runs compare it with the present state of
 * the system, so a parsed identity alone proves nothing about a live process. lockHolder works
 * without the file's content and asks the kernel's lock table instead.
 */
#include "service/ServiceIdentity.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A small file of /proc, read whole.
QByteArray procFile(const QString& path)
{
    QFile file(path);
    // A process that has ended has no such file; callers get empty bytes and treat them as no
    // answer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.read(64 * 1024);
}

// The state and start time of `pid` from /proc/PID/stat, which every user may read.
struct ProcessStart
{
    char state = 0;
    quint64 startTime = 0;
};

std::optional<ProcessStart> processStart(qint64 pid)
{
    const QByteArray stat = procFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The name in parentheses may hold spaces and parentheses itself: fields follow the last.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    // Skipping the parenthesis and the space after it makes the state index 0, so field n of the
    // line is at index n - 3 and the start time, the 22nd, at 19. For "7 (a) b) S 1", the last
    // parenthesis leaves "S 1".
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    // The state is the 3rd field of the line, the start time the 22nd.
    if (fields.size() < 20 || fields[0].isEmpty())
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ProcessStart{fields[0][0], start};
}

std::optional<uid_t> realUser(qint64 pid)
{
    for (const QByteArray& line : procFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("Uid:")) {
            bool ok = false;
            // The line lists the real, effective, saved and filesystem user ids, separated by
            // tabs. simplified turns the tabs into single spaces, and the first entry is the real
            // one.
            const uint uid = line.mid(4).simplified().split(' ').value(0).toUInt(&ok);
            return ok ? std::optional<uid_t>(uid_t(uid)) : std::nullopt;
        }
    return std::nullopt;
}

// The path `executable` names, with the links of its folder resolved even when the file itself
// is missing.
QString resolved(const QString& executable)
{
    const QFileInfo info(executable);
    const QString file = PathBytes::canonical(executable);
    if (!file.isEmpty())
        return file;
    // With "bin" linking to "/opt/app" and "bin/tool" missing, this gives "/opt/app/tool". The
    // result is empty when the folder cannot be resolved either.
    const QString folder = PathBytes::canonical(info.absolutePath());
    return folder.isEmpty() ? QString() : QDir(folder).filePath(info.fileName());
}

} // namespace

std::optional<ServiceIdentity> ServiceIdentity::ofThisProcess()
{
    ServiceIdentity self;
    self.processId = ::getpid();
    const auto start = processStart(self.processId);
    // A process may always look at its own executable, readable or not.
    struct stat file = {};
    if (!start || ::stat("/proc/self/exe", &file) != 0)
        return std::nullopt;
    self.startTime = start->startTime;
    self.executable = PathBytes::linkTarget(QStringLiteral("/proc/self/exe"));
    // These come from the file behind the link, which is the one being run even if another file
    // now stands at its path.
    self.device = file.st_dev;
    self.inode = file.st_ino;
    return self;
}

QByteArray ServiceIdentity::toJson() const
{
    // The start time, device and inode are written as text, since a JSON number read as a double
    // is exact only up to 2^53. fromJson expects strings for them as well.
    return QJsonDocument(QJsonObject{{"pid", processId},
                                     {"startTime", QString::number(startTime)},
                                     {"executable", executable},
                                     {"device", QString::number(device)},
                                     {"inode", QString::number(inode)}})
        .toJson(QJsonDocument::Compact);
}

std::optional<ServiceIdentity> ServiceIdentity::fromJson(const QByteArray& json)
{
    // Text that does not parse yields an empty object, whose pid of 0 is refused below.
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    ServiceIdentity identity;
    bool start = false, device = false, inode = false;
    identity.processId = o.value("pid").toInteger(0);
    identity.startTime = o.value("startTime").toString().toULongLong(&start);
    identity.executable = o.value("executable").toString();
    identity.device = o.value("device").toString().toULongLong(&device);
    identity.inode = o.value("inode").toString().toULongLong(&inode);
    if (identity.processId <= 0 || !start || !device || !inode || identity.executable.isEmpty())
        return std::nullopt;
    return identity;
}

std::optional<ServiceIdentity> ServiceIdentity::read(const QString& lockFile)
{
    const auto bytes = PrivateFiles::readSecret(lockFile, 4096);
    return bytes ? fromJson(*bytes) : std::nullopt;
}

bool ServiceIdentity::isRunning() const
{
    // The start time must match as well as the pid, because the pid may belong to a newer process
    // by now.
    const auto start = processStart(processId);
    // A zombie runs nothing any more.
    return start && start->state != 'Z' && start->startTime == startTime &&
           realUser(processId) == ::getuid();
}

bool ServiceIdentity::runs(const QString& path) const
{
    struct stat file = {};
    if (::stat(PathBytes::encode(path).constData(), &file) == 0 && file.st_dev == device &&
        file.st_ino == inode)
        return true;
    // After an update the path holds a new inode, so the test above fails for a service still
    // running the old file. The stored path still matches. An unresolvable path is kept from
    // matching by the test for empty.
    const QString expected = resolved(path);
    return !expected.isEmpty() && expected == executable;
}

qint64 ServiceIdentity::lockHolder(const QString& lockFile)
{
    struct stat file = {};
    if (::stat(PathBytes::encode(lockFile).constData(), &file) != 0)
        return 0;
    // The kernel names the locked file by device and inode, not by path: device 8:1 with inode
    // 1234 is written "08:01:1234", the device numbers in hex and the inode in decimal.
    const QByteArray id = QStringLiteral("%1:%2:%3")
                              .arg(major(file.st_dev), 2, 16, QLatin1Char('0'))
                              .arg(minor(file.st_dev), 2, 16, QLatin1Char('0'))
                              .arg(file.st_ino)
                              .toLatin1();
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; waiters are marked "->".
    for (const QByteArray& line : procFile(QStringLiteral("/proc/locks")).split('\n')) {
        // In a waiter's line the "->" takes index 1 and moves the rest along, so the comparison
        // with "FLOCK" skips it and only a holder's pid is returned.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[5] == id)
            return fields[4].toLongLong();
    }
    return 0;
}

QString ServiceIdentity::describeProcess(qint64 pid)
{
    // The name is empty when the process is already gone; the message then gives the number alone.
    const QString name =
        QString::fromUtf8(procFile(QStringLiteral("/proc/%1/comm").arg(pid))).trimmed().left(64);
    return name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                          : QStringLiteral("“%1” (process %2)").arg(name).arg(pid);
}
