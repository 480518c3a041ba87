#include "platform/PrivateFiles.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFilesSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

FileError::FileError(QString message, int systemError)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
    , m_systemError(systemError)
{}

namespace PrivateFiles {

namespace {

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
        temporary = PathBytes::encode(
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
    const Descriptor folder(::open(PathBytes::encode(QFileInfo(path).absolutePath()).constData(),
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
        if (::rename(temporary.constData(), PathBytes::encode(target).constData()) != 0)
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
    const QByteArray native = PathBytes::encode(target);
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

std::vector<std::string> namesAt(int fd, const QString& path)
{
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        fail("look through", path, errno);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

namespace {

// Calls `each` with the name of every entry of the folder `fd`, read as it goes: a folder of any
// width is never held whole. `each` may remove or add entries.
template <typename Each> void forEachName(int fd, const QString& path, Each each)
{
    DIR* listing = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        fail("look through", path, errno);
    const auto close = qScopeGuard([listing] { ::closedir(listing); });
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            each(entry->d_name);
    }
}

// Moves the folder `name` of `from` into `to` under a name not taken there yet, counting on
// from `next`.
void moveUp(int from, const char* name, int to, const QString& path, quint64& next)
{
    for (;;) {
        const QByteArray free = "~" + QByteArray::number(next++, 36);
        if (::renameat2(from, name, to, free.constData(), RENAME_NOREPLACE) == 0)
            return;
        if (errno != EEXIST)
            fail("remove", path, errno);
    }
}

// Removes the folder `name` of `parentFd` (named `path`) and all it holds, never following a
// link. No recursion, three descriptors and no list of names however deep or wide it is: the
// folders two levels down are moved up into it, so it gets flatter as it is emptied, and each
// entry is moved at most once.
void removeTree(int parentFd, const char* name, const QString& path)
{
    quint64 moved = 0;
    while (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        if (errno == ENOENT)
            return;
        if (errno != ENOTEMPTY && errno != EEXIST)
            fail("remove", path, errno);
        const Descriptor folder(
            ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            fail("remove", path, errno);
        // Removes a file, or an empty folder; false for a folder that holds something.
        const auto removeEntry = [](int fd, const char* entry, const QString& entryPath) {
            struct stat status = {};
            if (::fstatat(fd, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    return true;
                fail("remove", entryPath, errno);
            }
            const bool isFolder = S_ISDIR(status.st_mode);
            if (::unlinkat(fd, entry, isFolder ? AT_REMOVEDIR : 0) == 0)
                return true;
            if (!isFolder || (errno != ENOTEMPTY && errno != EEXIST))
                fail("remove", entryPath, errno);
            return false;
        };
        forEachName(folder.get(), path, [&](const char* child) {
            const QString childPath = path + QLatin1Char('/') + PathBytes::decode(child);
            if (removeEntry(folder.get(), child, childPath))
                return;
            const Descriptor sub(
                ::openat(folder.get(), child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0)
                fail("remove", childPath, errno);
            forEachName(sub.get(), childPath, [&](const char* below) {
                const QString belowPath = childPath + QLatin1Char('/') + PathBytes::decode(below);
                if (!removeEntry(sub.get(), below, belowPath))
                    moveUp(sub.get(), below, folder.get(), belowPath, moved);
            });
            // What was added meanwhile is left to the next round.
            removeEntry(folder.get(), child, childPath);
        });
    }
}

} // namespace

void removeAt(int fd, const QString& name, const QString& path)
{
    const QByteArray native = PathBytes::encode(name);
    struct stat status = {};
    if (::fstatat(fd, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        fail("remove", path, errno);
    }
    if (S_ISDIR(status.st_mode))
        removeTree(fd, native.constData(), path);
    else if (::unlinkat(fd, native.constData(), 0) != 0 && errno != ENOENT)
        fail("remove", path, errno);
}

void removePath(const QString& path)
{
    const QFileInfo entry(path);
    const Descriptor parent(::open(PathBytes::encode(entry.absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        if (errno == ENOENT)
            return;
        fail("remove", path, errno);
    }
    removeAt(parent.get(), entry.fileName(), path);
}

} // namespace PrivateFiles
