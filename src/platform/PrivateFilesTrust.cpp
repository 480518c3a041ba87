#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace PrivateFiles {

namespace {

[[noreturn]] void untrusted(const QString& path, const QString& where)
{
    throw FileError(
        QStringLiteral("Could not use “%1”: another user could change “%2”.").arg(path, where),
        EPERM);
}

// The names of a path, "." left out.
QStringList namesOf(const QString& path)
{
    QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    names.removeAll(QStringLiteral("."));
    return names;
}

// `path` resolved as `trustedPath` does. With `missingAllowed`, nothing when the path leads to no
// entry in a folder no one else may add to (so none can appear there).
std::optional<QString> resolveTrusted(const QString& path, Writers& writers, bool missingAllowed)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList pending = namesOf(absolute);
    QString resolved = QStringLiteral("/");
    struct stat status = {};
    if (::lstat("/", &status) != 0 || !trustedOwner(status.st_uid) || writers.othersMay(status))
        untrusted(absolute, resolved);
    // Whether others may add to the folder `resolved` (a sticky one lets them add their own).
    bool openParent = false;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("..")) {
            // Its folders were checked on the way down.
            resolved = QFileInfo(resolved).path();
            openParent = ::lstat(QFile::encodeName(resolved).constData(), &status) != 0 ||
                         writers.othersMay(status);
            continue;
        }
        const QString next =
            resolved == QLatin1String("/") ? resolved + name : resolved + QLatin1Char('/') + name;
        const QByteArray native = QFile::encodeName(next);
        if (::lstat(native.constData(), &status) != 0) {
            if (errno == ENOENT && missingAllowed) {
                if (!openParent)
                    return std::nullopt;
                // Another user could put it there.
                untrusted(absolute, next);
            }
            fail("use", absolute, errno);
        }
        if (!trustedOwner(status.st_uid))
            untrusted(absolute, next);
        if (S_ISLNK(status.st_mode)) {
            if (++links > 40)
                fail("use", absolute, ELOOP);
            char buffer[4096];
            const ssize_t size = ::readlink(native.constData(), buffer, sizeof buffer);
            const QString target =
                size > 0 ? QFile::decodeName(QByteArray(buffer, size)) : QString();
            if (target.isEmpty())
                fail("use", absolute, EINVAL);
            pending = namesOf(target) + pending;
            if (target.startsWith(QLatin1Char('/'))) {
                resolved = QStringLiteral("/");
                openParent = false;
            }
            continue;
        }
        // A sticky folder lets no one replace what is not theirs, and what is in it is checked in
        // turn; but what is used as the folder itself must be one others cannot add to.
        const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
        openParent = writers.othersMay(status);
        if (openParent && !(sticky && !pending.isEmpty()))
            untrusted(absolute, next);
        if (!pending.isEmpty() && !S_ISDIR(status.st_mode))
            fail("use", absolute, ENOTDIR);
        resolved = next;
    }
    return resolved;
}

// A folder's identity, to look through each folder once however many links lead to it.
using FolderId = std::pair<dev_t, ino_t>;

void checkTrustedEntries(int fd, const QString& path, int depth, Writers& writers,
                         std::set<FolderId>& seen)
{
    if (depth > 64)
        fail("use", path, ELOOP);
    for (const std::string& name : namesAt(fd, path)) {
        const QString entryPath = path + QLatin1Char('/') + QFile::decodeName(name.c_str());
        struct stat status = {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            fail("use", entryPath, errno);
        if (!trustedOwner(status.st_uid))
            untrusted(path, entryPath);
        Descriptor sub;
        if (S_ISLNK(status.st_mode)) {
            // What it names is loaded as if it were here: checked on its way, and looked through
            // when it is a folder. A link to nothing loads nothing, where nothing can appear.
            const std::optional<QString> target = resolveTrusted(entryPath, writers, true);
            if (!target)
                continue;
            sub.reset(::open(QFile::encodeName(*target).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                if (errno == ENOTDIR)
                    continue;
                fail("look through", entryPath, errno);
            }
        } else {
            if (writers.othersMay(status))
                untrusted(path, entryPath);
            if (!S_ISDIR(status.st_mode))
                continue;
            sub.reset(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0)
                fail("look through", entryPath, errno);
        }
        if (::fstat(sub.get(), &status) != 0)
            fail("look through", entryPath, errno);
        if (seen.insert({status.st_dev, status.st_ino}).second)
            checkTrustedEntries(sub.get(), entryPath, depth + 1, writers, seen);
    }
}

} // namespace

QString trustedPath(const QString& path)
{
    Writers writers;
    return *resolveTrusted(path, writers, false);
}

void checkTrustedTree(const QString& folder)
{
    Writers writers;
    const QString resolved = *resolveTrusted(folder, writers, false);
    const Descriptor fd(::open(QFile::encodeName(resolved).constData(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0)
        fail("look through", folder, errno);
    std::set<FolderId> seen{{status.st_dev, status.st_ino}};
    checkTrustedEntries(fd.get(), QFileInfo(folder).absoluteFilePath(), 0, writers, seen);
}

QByteArray readTrusted(const QString& path, qint64 limit)
{
    const QString resolved = trustedPath(path);
    const Descriptor fd(::open(QFile::encodeName(resolved).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0)
        fail("read", path, errno);
    if (!S_ISREG(status.st_mode))
        fail("read", path, EINVAL);
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        fail("read", path, EIO);
    const QByteArray bytes = file.read(limit);
    if (file.error() != QFileDevice::NoError)
        fail("read", path, EIO);
    return bytes;
}

} // namespace PrivateFiles
