#include "platform/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

FileError::FileError(QString message, int systemError)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
    , m_systemError(systemError)
{}

namespace PrivateFiles {

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

QString describe(int error)
{
    char buffer[256];
    // The GNU strerror_r gives a pointer that may or may not be the buffer.
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

[[noreturn]] void fail(const char* action, const QString& path, int error)
{
    throw FileError(
        QStringLiteral("Could not %1 “%2”: %3.").arg(QLatin1String(action), path, describe(error)),
        error);
}

void writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("save", path, errno);
        }
        data += written;
        left -= written;
    }
}

// mkdir -p with 0700 for every folder it has to create.
void makeFolders(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), S_IRWXU) == 0 || errno == EEXIST)
        return;
    if (errno != ENOENT)
        fail("create the folder", path, errno);
    const QString parent = QFileInfo(path).absolutePath();
    if (parent == path)
        fail("create the folder", path, ENOENT);
    makeFolders(parent);
    if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST)
        fail("create the folder", path, errno);
}

} // namespace

namespace {

// A new private file beside `target` holding `bytes`, flushed to disk; its name is returned.
QByteArray writeTemporary(const QString& target, const QByteArray& bytes)
{
    const QFileInfo info(target);
    QByteArray temporary;
    Descriptor fd;
    // O_EXCL with a random name: never reuse or follow a file someone else put there. The name
    // is shortened so that a long file name still leaves room for the suffix.
    const QString prefix = info.absolutePath() + QStringLiteral("/.") + info.fileName().left(64) +
                           QStringLiteral(".tmp-");
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temporary = QFile::encodeName(
            prefix + QString::number(QRandomGenerator::system()->generate64(), 36));
        fd.reset(::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR));
        if (fd.get() < 0 && errno != EEXIST)
            fail("save", target, errno);
    }
    if (fd.get() < 0)
        fail("save", target, EEXIST);

    try {
        // The umask may have taken bits away; set exactly 0600 on the open file itself.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
            fail("save", target, errno);
        writeAll(fd.get(), bytes, target);
        if (::fsync(fd.get()) != 0)
            fail("save", target, errno);
        if (::close(fd.release()) != 0)
            fail("save", target, errno);
    } catch (...) {
        ::unlink(temporary.constData());
        throw;
    }
    return temporary;
}

// Makes a rename or link in the folder durable; the file is already in place, so this is best
// effort.
void syncFolder(const QString& path)
{
    const Descriptor folder(::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        ::fsync(folder.get());
}

} // namespace

void writeAtomically(const QString& path, const QByteArray& bytes,
                     const std::function<void()>& beforeReplacing)
{
    const QString target = QFileInfo(path).absoluteFilePath();
    const QByteArray temporary = writeTemporary(target, bytes);
    try {
        if (beforeReplacing)
            beforeReplacing();
        if (::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0)
            fail("save", target, errno);
    } catch (...) {
        ::unlink(temporary.constData());
        throw;
    }
    syncFolder(target);
}

void writeNew(const QString& path, const QByteArray& bytes)
{
    const QString target = QFileInfo(path).absoluteFilePath();
    const QByteArray temporary = writeTemporary(target, bytes);
    const QByteArray native = QFile::encodeName(target);
    // link() never replaces an existing file, and the target appears complete or not at all.
    int linked = ::link(temporary.constData(), native.constData());
    int error = errno;
    // A file system without hard links (vfat, exFAT, some shares) can still rename without
    // replacing.
    if (linked != 0 && (error == EPERM || error == EOPNOTSUPP || error == ENOSYS)) {
        linked = ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, native.constData(),
                             RENAME_NOREPLACE);
        error = errno;
    }
    ::unlink(temporary.constData());
    if (linked != 0)
        fail("save", target, error);
    syncFolder(target);
}

void ensureFolder(const QString& path, Existing existing)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    makeFolders(absolute);

    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (existing == Existing::MustBeOwn)
        flags |= O_NOFOLLOW;
    const Descriptor fd(::open(QFile::encodeName(absolute).constData(), flags));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat link = {};
        if ((error == ELOOP || error == ENOTDIR) &&
            ::lstat(QFile::encodeName(absolute).constData(), &link) == 0 && S_ISLNK(link.st_mode))
            throw FileError(
                QStringLiteral("Could not use the folder “%1”: it is a link.").arg(absolute),
                ELOOP);
        fail("use the folder", absolute, error == ELOOP ? ENOTDIR : error);
    }
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0)
        fail("use the folder", absolute, errno);
    if (status.st_uid != ::geteuid()) {
        if (existing == Existing::MustBeOwn)
            throw FileError(
                QStringLiteral("Could not use the folder “%1”: it belongs to another user.")
                    .arg(absolute),
                EPERM);
        return;
    }
    if ((status.st_mode & 07777) != S_IRWXU && ::fchmod(fd.get(), S_IRWXU) != 0)
        fail("make the folder private", absolute, errno);
}

namespace {

// A regular file of this user's that no one else may change.
bool isOwnFile(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The first `limit` bytes of an own file whose mode has none of `othersMay`.
std::optional<QByteArray> readOwnFile(const QString& path, qint64 limit, mode_t othersMay)
{
    // Non-blocking: a pipe put in its place must not hold the reader.
    const Descriptor fd(::open(QFile::encodeName(path).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !isOwnFile(status) ||
        (status.st_mode & othersMay) != 0)
        return std::nullopt;
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return std::nullopt;
    return file.read(limit);
}

} // namespace

std::optional<QByteArray> readOwn(const QString& path, qint64 limit)
{
    return readOwnFile(path, limit, 0);
}

std::optional<QByteArray> readSecret(const QString& path, qint64 limit)
{
    return readOwnFile(path, limit, S_IRGRP | S_IROTH);
}

void checkOwnFile(const QString& path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT)
            return;
        fail("use the file", path, errno);
    }
    if (!isOwnFile(status))
        throw FileError(
            QStringLiteral("Could not use the file “%1”: it is a link, belongs to another user or "
                           "others may change it.")
                .arg(path),
            EPERM);
}

} // namespace PrivateFiles
