#include "platform/PrivateFiles.h"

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

Q_LOGGING_CATEGORY(lcFolders, "folders")

FileError::FileError(QString message, int systemError)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
    , m_systemError(systemError)
{}

namespace PrivateFiles {

void RemovedEntries::add(const QString& path, qsizetype entries)
{
    if (m_first.size() < shownPaths)
        m_first.append(path);
    ++m_paths;
    m_count += entries;
}

QString RemovedEntries::summary() const
{
    QStringList shown = m_first;
    if (m_paths > m_first.size())
        shown.append(QStringLiteral("…"));
    return QStringLiteral("[%1] (%2 in all)")
        .arg(shown.join(QStringLiteral(", ")), QString::number(m_count));
}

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

// Left in a folder while its repair runs: a repair cut short is done again by the next call.
constexpr char repairMark[] = ".repair-unfinished";

// Whether what is removed is what others could have put there, as the message says.
enum class Removing
{
    Planted,
    Own,
};

[[noreturn]] void failRemoving(const QString& path, int error, Removing what = Removing::Planted)
{
    if (what == Removing::Own)
        fail("remove", path, error);
    throw FileError(QStringLiteral("Could not remove “%1”, which another user could have put "
                                   "there: %2.")
                        .arg(path, describe(error)),
                    error);
}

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
void moveUp(int from, const char* name, int to, const QString& path, Removing what, quint64& next)
{
    for (;;) {
        const QByteArray free = "~" + QByteArray::number(next++, 36);
        if (::renameat2(from, name, to, free.constData(), RENAME_NOREPLACE) == 0)
            return;
        if (errno != EEXIST)
            failRemoving(path, errno, what);
    }
}

// Removes the folder `name` of `parentFd` (named `path`) and all it holds, never following a
// link. No recursion, three descriptors and no list of names however deep or wide it is: the
// folders two levels down are moved up into it, so it gets flatter as it is emptied, and each
// entry is moved at most once. Gives the number of entries removed.
qsizetype removeTree(int parentFd, const char* name, const QString& path,
                     Removing what = Removing::Planted)
{
    qsizetype count = 0;
    quint64 moved = 0;
    while (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        if (errno == ENOENT)
            return count;
        if (errno != ENOTEMPTY && errno != EEXIST)
            failRemoving(path, errno, what);
        const Descriptor folder(
            ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            failRemoving(path, errno, what);
        // Removes a file, or an empty folder; false for a folder that holds something.
        const auto removeEntry = [&count, what](int fd, const char* entry,
                                                const QString& entryPath) {
            struct stat status = {};
            if (::fstatat(fd, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    return true;
                failRemoving(entryPath, errno, what);
            }
            const bool isFolder = S_ISDIR(status.st_mode);
            if (::unlinkat(fd, entry, isFolder ? AT_REMOVEDIR : 0) == 0) {
                ++count;
                return true;
            }
            if (!isFolder || (errno != ENOTEMPTY && errno != EEXIST))
                failRemoving(entryPath, errno, what);
            return false;
        };
        forEachName(folder.get(), path, [&](const char* child) {
            const QString childPath = path + QLatin1Char('/') + QFile::decodeName(child);
            if (removeEntry(folder.get(), child, childPath))
                return;
            const Descriptor sub(
                ::openat(folder.get(), child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0)
                failRemoving(childPath, errno, what);
            forEachName(sub.get(), childPath, [&](const char* below) {
                const QString belowPath = childPath + QLatin1Char('/') + QFile::decodeName(below);
                if (!removeEntry(sub.get(), below, belowPath))
                    moveUp(sub.get(), below, folder.get(), belowPath, what, moved);
            });
            // What was added meanwhile is left to the next round.
            removeEntry(folder.get(), child, childPath);
        });
    }
    return count + 1;
}

// A folder of this user's being repaired, and the folders of this user's in it still to repair.
struct OwnFolder
{
    dev_t device;
    ino_t inode;
    std::vector<std::string> folders;
    std::size_t next = 0;
};

// Repairs the entries of this user's folder `fd` (named `path`, already private): removes what
// others own, and at the top the `replaceable` names unless they are private files of this
// user's; makes this user's files that others may change private; keeps this user's links,
// pipes and sockets as they are, never following them. Gives the folders of this user's in it.
OwnFolder repairEntries(int fd, const QString& path, bool top, const QStringList& replaceable,
                        RemovedEntries& removed)
{
    struct stat self = {};
    if (::fstat(fd, &self) != 0)
        fail("look through", path, errno);
    OwnFolder folder{self.st_dev, self.st_ino, {}};
    forEachName(fd, path, [&](const char* name) {
        if (top && std::strcmp(name, repairMark) == 0)
            return;
        const QString entryPath = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat status = {};
        if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        const bool own = status.st_uid == ::geteuid();
        const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (own && S_ISDIR(status.st_mode)) {
            folder.folders.emplace_back(name);
            return;
        }
        // A name others could have given to an entry of the user's is made anew.
        const bool replace = top && replaceable.contains(QFile::decodeName(name)) &&
                             !(S_ISREG(status.st_mode) && !othersMayWrite);
        if (own && !replace) {
            if (S_ISREG(status.st_mode) && othersMayWrite &&
                ::fchmodat(fd, name, S_IRUSR | S_IWUSR, 0) != 0)
                fail("make private", entryPath, errno);
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            removed.add(entryPath, removeTree(fd, name, entryPath));
            return;
        }
        if (::unlinkat(fd, name, 0) != 0)
            failRemoving(entryPath, errno);
        removed.add(entryPath);
    });
    return folder;
}

// Repairs the private folder `topFd` and every folder of this user's below it, one descriptor
// at a time and without recursion: a folder is left for the one above through "..", which must be
// the folder it was entered from.
void repairTree(int topFd, const QString& top, const QStringList& replaceable,
                RemovedEntries& removed)
{
    Descriptor fd(::fcntl(topFd, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0)
        fail("look through", top, errno);
    QString path = top;
    std::vector<OwnFolder> open;
    open.push_back(repairEntries(fd.get(), path, true, replaceable, removed));
    for (;;) {
        OwnFolder& current = open.back();
        if (current.next < current.folders.size()) {
            const std::string& name = current.folders[current.next++];
            const QString entryPath = path + QLatin1Char('/') + QFile::decodeName(name.c_str());
            Descriptor sub(
                ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat status = {};
            if (sub.get() < 0 || ::fstat(sub.get(), &status) != 0 || status.st_uid != ::geteuid() ||
                ::fchmod(sub.get(), S_IRWXU) != 0)
                fail("look through", entryPath, sub.get() < 0 ? errno : EPERM);
            OwnFolder inside = repairEntries(sub.get(), entryPath, false, {}, removed);
            fd.reset(sub.release());
            path = entryPath;
            open.push_back(std::move(inside));
            continue;
        }
        open.pop_back();
        if (open.empty())
            return;
        Descriptor parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status = {};
        if (parent.get() < 0 || ::fstat(parent.get(), &status) != 0)
            fail("look through", path, errno);
        if (status.st_dev != open.back().device || status.st_ino != open.back().inode)
            throw FileError(
                QStringLiteral("Could not repair “%1”: it was moved while it was repaired.")
                    .arg(path),
                EBUSY);
        fd.reset(parent.release());
        path.truncate(path.lastIndexOf(QLatin1Char('/')));
    }
}

// Repairs the own folder `fd` that others could change, or whose last repair did not finish.
RemovedEntries repairFolder(int fd, const QString& path, const FolderRepair& repair)
{
    // Marked before it is closed to others, and the mark goes only once it is clean: whatever
    // stops the repair halfway, the next call sees a folder still to be repaired.
    struct stat mark = {};
    if (::fstatat(fd, repairMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(S_ISREG(mark.st_mode) && mark.st_uid == ::geteuid()) &&
        ::unlinkat(fd, repairMark, S_ISDIR(mark.st_mode) ? AT_REMOVEDIR : 0) != 0)
        fail("repair the folder", path, errno);
    const Descriptor marker(::openat(fd, repairMark,
                                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                     S_IRUSR | S_IWUSR));
    if (marker.get() < 0 || ::fsync(fd) != 0)
        fail("repair the folder", path, errno);
    if (::fchmod(fd, S_IRWXU) != 0)
        fail("make the folder private", path, errno);
    RemovedEntries removed;
    repairTree(fd, path, repair.replaceable, removed);
    if (repair.verify)
        repair.verify(fd, path, removed);
    if (::unlinkat(fd, repairMark, 0) != 0)
        fail("repair the folder", path, errno);
    ::fsync(fd);
    qCWarning(lcFolders).noquote()
        << QStringLiteral("the folder “%1” could be changed by others: it is private again, and "
                          "what others could have put in it was removed: %2")
               .arg(path, removed.summary());
    return removed;
}

[[noreturn]] void refuseFolder(const QString& path, const QString& why, int error)
{
    throw FileError(QStringLiteral("Could not use the folder “%1”: %2.").arg(path, why), error);
}

// Refuses a link in place of the folder `path` that another user made, or could have put there.
void checkFollowedLink(const QString& path, const struct stat& link)
{
    if (!trustedOwner(link.st_uid))
        refuseFolder(path, QStringLiteral("it is a link another user made; remove it"), EPERM);
    const QString parent = QFileInfo(path).path();
    struct stat above = {};
    if (::stat(QFile::encodeName(parent).constData(), &above) != 0)
        fail("use the folder", parent, errno);
    if (Writers().othersMay(above))
        refuseFolder(path,
                     QStringLiteral("it is a link in “%1”, which others may change, so another "
                                    "user could have put it there. Make “%1” private (chmod 700 "
                                    "it) and check where the link leads")
                         .arg(parent),
                     EPERM);
}

} // namespace

std::optional<RemovedEntries> ensureFolder(const QString& path, Existing existing,
                                           const FolderRepair& repair)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    makeFolders(absolute);

    const QByteArray native = QFile::encodeName(absolute);
    Descriptor fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool linked = false;
    if (fd.get() < 0) {
        const int error = errno;
        struct stat link = {};
        const bool isLink = (error == ELOOP || error == ENOTDIR) &&
                            ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode);
        if (!isLink)
            fail("use the folder", absolute, error == ELOOP ? ENOTDIR : error);
        if (existing == Existing::MustBeOwn)
            refuseFolder(absolute, QStringLiteral("it is a link"), ELOOP);
        checkFollowedLink(absolute, link);
        fd.reset(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0)
            fail("use the folder", absolute, errno);
        linked = true;
    }
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0)
        fail("use the folder", absolute, errno);
    if (status.st_uid != ::geteuid())
        refuseFolder(absolute,
                     linked ? QStringLiteral("it is a link to a folder of another user")
                            : QStringLiteral("it belongs to another user"),
                     EPERM);
    // A link is the user's way to keep the folder elsewhere, never to make a folder others use
    // (a shared one, the user's documents, a system folder) ours: what it names must already be
    // private to this user.
    if (linked) {
        const bool change = Writers().othersMay(status) || (status.st_mode & S_ISVTX) != 0;
        const bool use =
            (status.st_mode & S_IRWXO) != 0 ||
            ((status.st_mode & S_IRWXG) != 0 && !OwnGroup::isOwnPrivateGroup(status.st_gid));
        if (change || use)
            refuseFolder(absolute,
                         QStringLiteral("it is a link to a folder others may %1: “%2”. Link only "
                                        "to a folder of yours that no one else may use (chmod "
                                        "700 it), or remove the link")
                             .arg(change ? QStringLiteral("change") : QStringLiteral("use"),
                                  QFileInfo(absolute).canonicalFilePath()),
                         EPERM);
    }
    struct stat mark = {};
    if (Writers().othersMay(status) ||
        ::fstatat(fd.get(), repairMark, &mark, AT_SYMLINK_NOFOLLOW) == 0)
        return repairFolder(fd.get(), absolute, repair);
    // Only others' reading is taken away here: nothing they could have put in it.
    if ((status.st_mode & 07777) != S_IRWXU && ::fchmod(fd.get(), S_IRWXU) != 0)
        fail("make the folder private", absolute, errno);
    return std::nullopt;
}

void removeAt(int fd, const QString& name, const QString& path)
{
    const QByteArray native = QFile::encodeName(name);
    struct stat status = {};
    if (::fstatat(fd, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        fail("remove", path, errno);
    }
    if (S_ISDIR(status.st_mode))
        removeTree(fd, native.constData(), path, Removing::Own);
    else if (::unlinkat(fd, native.constData(), 0) != 0 && errno != ENOENT)
        fail("remove", path, errno);
}

void removePath(const QString& path)
{
    const QFileInfo entry(path);
    const Descriptor parent(::open(QFile::encodeName(entry.absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        if (errno == ENOENT)
            return;
        fail("remove", path, errno);
    }
    removeAt(parent.get(), entry.fileName(), path);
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
