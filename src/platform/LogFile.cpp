#include "platform/LogFile.h"

#include "platform/OwnGroup.h"
#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString describe(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why an entry found in place of the log cannot be appended to; empty when it can.
QString unusable(const struct stat& status)
{
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("a link");
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("a pipe");
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("not a regular file");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("another user's");
    if ((status.st_mode & 0077) != 0)
        return QStringLiteral("open to others");
    if (status.st_nlink != 1)
        return QStringLiteral("linked elsewhere");
    return {};
}

// Why a folder cannot hold the log; empty when it can.
QString unusableFolder(const struct stat& status)
{
    if (status.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    if (OwnGroup::othersMayWrite(status.st_mode, status.st_gid))
        return QStringLiteral("others could change it");
    return {};
}

// mkdir -p with 0700 for every folder made.
void makeFolders(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), S_IRWXU) == 0 || errno == EEXIST)
        return;
    const QString parent = QFileInfo(path).absolutePath();
    if (errno != ENOENT || parent == path)
        throw FileError(
            QStringLiteral("Could not create the folder “%1”: %2.").arg(path, describe(errno)),
            errno);
    makeFolders(parent);
    if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST)
        throw FileError(
            QStringLiteral("Could not create the folder “%1”: %2.").arg(path, describe(errno)),
            errno);
}

} // namespace

QString LogFile::stateFolder()
{
    QString home = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(home))
        home = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(home) + QStringLiteral("/Kelvane");
}

std::optional<QString> LogFile::refusal(const QString& folder)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return std::nullopt;
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("“%1” is a link").arg(folder);
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("“%1” is not a folder").arg(folder);
    const QString why = unusableFolder(status);
    return why.isEmpty() ? std::nullopt
                         : std::optional(QStringLiteral("“%1”: %2").arg(folder, why));
}

LogFile::LogFile(const QString& folder, const QString& name, qint64 limit)
    : m_folder(QDir::cleanPath(QDir(folder).absolutePath()))
    , m_name(QFile::encodeName(name))
    , m_limit(limit)
{
    // The folder above is the user's own choice and may be a link; the log's folder may not.
    const QString above = QFileInfo(m_folder).path();
    makeFolders(above);
    const int parent =
        ::open(QFile::encodeName(above).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        throw FileError(
            QStringLiteral("Could not use the folder “%1”: %2.").arg(above, describe(errno)),
            errno);
    const QByteArray leaf = QFile::encodeName(QFileInfo(m_folder).fileName());
    if (::mkdirat(parent, leaf.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        const int error = errno;
        ::close(parent);
        throw FileError(
            QStringLiteral("Could not create the folder “%1”: %2.").arg(m_folder, describe(error)),
            error);
    }
    m_folderFd =
        ::openat(parent, leaf.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(parent);
    struct stat status = {};
    QString why;
    if (m_folderFd < 0)
        why = error == ELOOP || error == ENOTDIR ? QStringLiteral("it is a link or not a folder")
                                                 : describe(error);
    else if (::fstat(m_folderFd, &status) != 0)
        why = describe(errno);
    else
        why = unusableFolder(status);
    if (!why.isEmpty()) {
        if (m_folderFd >= 0)
            ::close(m_folderFd);
        m_folderFd = -1;
        throw FileError(
            QStringLiteral("Could not keep a log in the folder “%1”: %2.").arg(m_folder, why),
            EPERM);
    }
    open();
}

LogFile::~LogFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

void LogFile::open()
{
    // Non-blocking: a pipe put in its place must not hold the writer.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    m_fd = ::openat(m_folderFd, m_name.constData(), flags | O_CREAT, S_IRUSR | S_IWUSR);
    struct stat status = {};
    QString replaced;
    if (m_fd >= 0 && ::fstat(m_fd, &status) == 0)
        replaced = unusable(status);
    else if (::fstatat(m_folderFd, m_name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        replaced = unusable(status);
    if (m_fd < 0 && replaced.isEmpty())
        throw FileError(QStringLiteral("Could not open the log “%1/%2”: %3.")
                            .arg(m_folder, QFile::decodeName(m_name), describe(errno)),
                        errno);
    if (!replaced.isEmpty()) {
        if (m_fd >= 0)
            ::close(m_fd);
        // Removed, never followed or written through; a new file takes its name.
        m_fd = -1;
        if (::unlinkat(m_folderFd, m_name.constData(), 0) == 0)
            m_fd = ::openat(m_folderFd, m_name.constData(), flags | O_CREAT | O_EXCL,
                            S_IRUSR | S_IWUSR);
        if (m_fd < 0)
            throw FileError(QStringLiteral("Could not replace the log “%1/%2”, %3.")
                                .arg(m_folder, QFile::decodeName(m_name), replaced),
                            EPERM);
        status.st_size = 0;
    }
    m_size = status.st_size;
    if (!replaced.isEmpty())
        append(QStringLiteral("the log file was %1: it was replaced").arg(replaced));
}

void LogFile::append(const QString& line)
{
    const QByteArray bytes = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() +
                             ' ' + line.toUtf8() + '\n';
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return;
    if (m_size > 0 && m_size + bytes.size() > m_limit) {
        // The older part is kept once; the file is started anew.
        const QByteArray older = m_name + ".1";
        if (::renameat(m_folderFd, m_name.constData(), m_folderFd, older.constData()) == 0) {
            ::close(m_fd);
            m_fd = ::openat(m_folderFd, m_name.constData(),
                            O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                                O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
            if (m_fd < 0)
                return;
        } else if (::ftruncate(m_fd, 0) != 0) {
            return;
        }
        m_size = 0;
    }
    const ssize_t written = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
    if (written > 0)
        m_size += written;
}
