#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcFolders, "folders")

namespace PrivateFiles {

namespace {

template <typename Entry, typename Id, typename Lookup>
QString nameOf(Lookup lookup, Id id, char* Entry::*field)
{
    std::vector<char> buffer(16 * 1024);
    Entry entry = {};
    Entry* found = nullptr;
    if (lookup(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->*field);
    return QString::number(id);
}

QString groupName(gid_t gid)
{
    return nameOf<group>(::getgrgid_r, gid, &group::gr_name);
}

// The access ACL of an entry, read through a descriptor; empty when it has none.
QByteArray accessAcl(int fd, const char* name)
{
    const QByteArray path =
        "/proc/self/fd/" + QByteArray::number(fd) + (name ? "/" + QByteArray(name) : QByteArray());
    const auto read = name ? ::lgetxattr : ::getxattr;
    QByteArray acl(1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t size =
            read(path.constData(), "system.posix_acl_access", acl.data(), size_t(acl.size()));
        if (size >= 0)
            return acl.left(size);
        // A long ACL is read whole, never taken for none.
        const ssize_t needed =
            errno == ERANGE ? read(path.constData(), "system.posix_acl_access", nullptr, 0) : -1;
        if (needed <= 0)
            return {};
        acl.resize(needed);
    }
}

// The entries of an access ACL as the kernel stores it: a version, then tag, permissions, id.
struct AclEntry
{
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
constexpr std::uint16_t aclUser = 0x02, aclGroup = 0x08, aclMask = 0x10;

std::vector<AclEntry> aclEntries(const QByteArray& acl)
{
    std::vector<AclEntry> entries;
    for (qsizetype at = 4; at + 8 <= acl.size(); at += 8) {
        AclEntry entry = {};
        std::memcpy(&entry.tag, acl.constData() + at, 2);
        std::memcpy(&entry.permissions, acl.constData() + at + 2, 2);
        std::memcpy(&entry.id, acl.constData() + at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

} // namespace

QString accountName(uid_t uid)
{
    return nameOf<passwd>(::getpwuid_r, uid, &passwd::pw_name);
}

bool Writers::ownGroup(gid_t gid)
{
    const auto known = m_private.find(gid);
    return known != m_private.end()
               ? known->second
               : m_private.emplace(gid, OwnGroup::isOwnPrivateGroup(gid)).first->second;
}

bool Writers::namesOthers(int fd, const char* name)
{
    for (const AclEntry& entry : aclEntries(accessAcl(fd, name)))
        if (entry.tag == aclUser || entry.tag == aclGroup)
            return true;
    return false;
}

QString Writers::aclWriter(const struct stat& status, int fd, const char* name)
{
    // Links have no ACL; with none, the mode says it all.
    if (S_ISLNK(status.st_mode) || (status.st_mode & S_IWGRP) == 0)
        return {};
    const std::vector<AclEntry> entries = aclEntries(accessAcl(fd, name));
    std::uint16_t mask = 07;
    for (const AclEntry& entry : entries)
        if (entry.tag == aclMask)
            mask = entry.permissions;
    for (const AclEntry& entry : entries) {
        if ((entry.permissions & mask & 02) == 0)
            continue;
        if (entry.tag == aclUser && !trustedOwner(entry.id))
            return accountName(entry.id);
        if (entry.tag == aclGroup && !ownGroup(entry.id))
            return QStringLiteral("the group “%1”").arg(groupName(entry.id));
    }
    return {};
}

QString Writers::whoElse(const struct stat& status, const QString& path, int fd, const char* name)
{
    const QString mode = QString::number(status.st_mode & 07777, 8).rightJustified(4, u'0');
    QString who;
    if ((status.st_mode & S_IWOTH) != 0)
        who = QStringLiteral("everyone may write to it (mode %1)").arg(mode);
    else if ((status.st_mode & S_IWGRP) != 0 && !ownGroup(status.st_gid))
        who = QStringLiteral("the group “%1” may write to it (mode %2)")
                  .arg(groupName(status.st_gid), mode);
    if (!who.isEmpty())
        return who + QStringLiteral(". Take their write access away (chmod go-w “%1”)").arg(path);
    // An ACL's named entries are limited by its mask, which the group bits show.
    const QString named = aclWriter(status, fd, name);
    if (named.isEmpty())
        return {};
    return QStringLiteral("%1 may write to it through an ACL entry. Take the entry away (setfacl "
                          "-b “%2”)")
        .arg(named, path);
}

namespace {

// The names of a path, "." left out.
QStringList namesOf(const QString& path)
{
    QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    names.removeAll(QStringLiteral("."));
    return names;
}

QString joined(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

[[noreturn]] void refuse(const QString& prefix, const QString& entry, const QString& why)
{
    throw FileError(
        QStringLiteral("%1: another user could change “%2”: %3.").arg(prefix, entry, why), EPERM);
}

QString belongsTo(uid_t owner, const QString& parent)
{
    const QString name = accountName(owner);
    return QStringLiteral("it belongs to %1. Move it out of “%2”; as it belongs to %1, the "
                          "administrator may have to remove it")
        .arg(name, parent);
}

// What a walk along a path may do, and what it leaves to its caller.
struct Walk
{
    // The text before a refusal ("Could not use “…”").
    QString prefix;
    // Missing folders are made, mode 0700.
    bool create = false;
    // A link as the last name is followed; otherwise it is refused.
    bool followLast = true;
    // The last entry is checked as those on the way are; otherwise the caller checks it.
    bool checkLast = true;
    // A missing last entry is no failure where no one else could add it.
    bool missingAllowed = false;
};

// Where a walk ended.
struct Reached
{
    Descriptor fd; // O_PATH, of the last entry itself
    struct stat status = {};
    QString resolved;    // the path with its links resolved
    bool linked = false; // the last name was a link
    bool missing = false;
};

// Follows `path` from the root through descriptors, one name at a time, never following a link
// unchecked: every folder and link on the way belongs to this user or root, and no one else may
// change it (a sticky folder others may add to is passed through: what is in it is checked in
// turn). Throws FileError naming the first place that fails, its owner and what to do.
Reached walkTo(const QString& path, Writers& writers, const Walk& walk)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    struct Level
    {
        Descriptor fd;
        QString path;
        bool open; // others may add to it
    };
    std::vector<Level> levels;
    const auto enterRoot = [&] {
        levels.clear();
        Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status = {};
        if (root.get() < 0 || ::fstat(root.get(), &status) != 0)
            fail("use", absolute, errno);
        if (!trustedOwner(status.st_uid))
            refuse(walk.prefix, QStringLiteral("/"), belongsTo(status.st_uid, QStringLiteral("/")));
        if (const QString who = writers.whoElse(status, QStringLiteral("/"), root.get());
            !who.isEmpty())
            refuse(walk.prefix, QStringLiteral("/"), who);
        levels.push_back({std::move(root), QStringLiteral("/"), false});
    };
    enterRoot();
    QStringList pending = namesOf(absolute);
    Reached reached;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("..")) {
            // The folder it was entered from, checked on the way down.
            if (levels.size() > 1)
                levels.pop_back();
            if (pending.isEmpty())
                pending.append(QStringLiteral("."));
            continue;
        }
        const bool last = pending.isEmpty();
        const Level& at = levels.back();
        const QByteArray native = QFile::encodeName(name);
        const QString entry = name == QLatin1String(".") ? at.path : joined(at.path, name);
        Descriptor fd(::openat(at.fd.get(), native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT && walk.create) {
            if (::mkdirat(at.fd.get(), native.constData(), S_IRWXU) != 0 && errno != EEXIST)
                fail("create the folder", entry, errno);
            fd.reset(::openat(at.fd.get(), native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (fd.get() < 0) {
            if (errno == ENOENT && walk.missingAllowed && last) {
                // Another user could put it there.
                if (at.open)
                    refuse(walk.prefix, entry,
                           QStringLiteral("it is missing from a folder others may add to"));
                reached.missing = true;
                reached.resolved = entry;
                return reached;
            }
            fail("use", entry, errno);
        }
        struct stat status = {};
        if (::fstat(fd.get(), &status) != 0)
            fail("use", entry, errno);
        const bool checked = !last || walk.checkLast || S_ISLNK(status.st_mode);
        if (checked && !trustedOwner(status.st_uid))
            refuse(walk.prefix, entry, belongsTo(status.st_uid, at.path));
        if (S_ISLNK(status.st_mode)) {
            if (last && !walk.followLast)
                throw FileError(QStringLiteral("%1: it is a link.").arg(walk.prefix), ELOOP);
            if (++links > 40)
                fail("use", absolute, ELOOP);
            char buffer[4096];
            const ssize_t size = ::readlinkat(fd.get(), "", buffer, sizeof buffer);
            if (size <= 0 || size_t(size) >= sizeof buffer)
                fail("use", entry, size < 0 ? errno : EINVAL);
            const QString target = QFile::decodeName(QByteArray(buffer, size));
            QStringList names = namesOf(target);
            if (names.isEmpty())
                names.append(QStringLiteral("."));
            pending = names + pending;
            if (target.startsWith(QLatin1Char('/')))
                enterRoot();
            reached.linked = reached.linked || last;
            continue;
        }
        const QString who = checked ? writers.whoElse(status, entry, fd.get()) : QString();
        if (!last) {
            if (!S_ISDIR(status.st_mode))
                fail("use", entry, ENOTDIR);
            // A sticky folder lets no one replace what is not theirs; what is used as the folder
            // itself must be one others cannot add to.
            if (!who.isEmpty() && (status.st_mode & S_ISVTX) == 0)
                refuse(walk.prefix, entry, who);
            if (name == QLatin1String("."))
                continue;
            levels.push_back({std::move(fd), entry, !who.isEmpty()});
            continue;
        }
        if (!who.isEmpty())
            refuse(walk.prefix, entry, who);
        reached.fd = std::move(fd);
        reached.status = status;
        reached.resolved = entry;
    }
    if (reached.fd.get() < 0) {
        // The path was the root, or ended in ".." or a link to it.
        const Level& at = levels.back();
        reached.fd.reset(::openat(at.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (reached.fd.get() < 0 || ::fstat(reached.fd.get(), &reached.status) != 0)
            fail("use", absolute, errno);
        reached.resolved = at.path;
        if (walk.checkLast) {
            if (const QString who = writers.whoElse(reached.status, at.path, reached.fd.get());
                !who.isEmpty())
                refuse(walk.prefix, at.path, who);
        }
    }
    return reached;
}

// A descriptor to read or look through what `reached` names.
Descriptor reopen(const Reached& reached, int flags, const QString& path)
{
    Descriptor fd(::open(("/proc/self/fd/" + QByteArray::number(reached.fd.get())).constData(),
                         flags | O_CLOEXEC));
    if (fd.get() < 0)
        fail("use", path, errno);
    return fd;
}

QString useFolder(const QString& path)
{
    return QStringLiteral("Could not use the folder “%1”").arg(path);
}

QString use(const QString& path)
{
    return QStringLiteral("Could not use “%1”").arg(path);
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
            refuse(use(path), entryPath, belongsTo(status.st_uid, path));
        Descriptor sub;
        if (S_ISLNK(status.st_mode)) {
            // What it names is loaded as if it were here: checked on its way, and looked through
            // when it is a folder. A link to nothing loads nothing, where nothing can appear.
            Walk walk{use(path)};
            walk.missingAllowed = true;
            const Reached target = walkTo(entryPath, writers, walk);
            if (target.missing || !S_ISDIR(target.status.st_mode))
                continue;
            sub = reopen(target, O_RDONLY | O_DIRECTORY, entryPath);
        } else {
            if (const QString who = writers.whoElse(status, entryPath, fd, name.c_str());
                !who.isEmpty())
                refuse(use(path), entryPath, who);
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

void ensureFolder(const QString& path, Existing existing)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    Writers writers;
    Walk walk{useFolder(absolute)};
    walk.create = true;
    walk.followLast = existing == Existing::FollowLinks;
    walk.checkLast = false;
    const Reached reached = walkTo(absolute, writers, walk);
    const struct stat& status = reached.status;
    if (!S_ISDIR(status.st_mode))
        fail("use the folder", absolute, ENOTDIR);
    if (status.st_uid != ::geteuid())
        throw FileError(
            QStringLiteral("%1: %2.").arg(
                walk.prefix, belongsTo(status.st_uid, QFileInfo(reached.resolved).path())),
            EPERM);
    // A link is the user's way to keep the folder elsewhere, never to make a folder others use
    // (a shared one, the user's documents, a system folder) ours: what it names must already be
    // private to this user, and is never re-moded.
    if (reached.linked) {
        const int fd = reached.fd.get();
        const bool change = writers.othersMay(status, fd) || (status.st_mode & S_ISVTX) != 0;
        const bool use =
            (status.st_mode & S_IRWXO) != 0 ||
            ((status.st_mode & S_IRWXG) != 0 &&
             (!OwnGroup::isOwnPrivateGroup(status.st_gid) || Writers::namesOthers(fd)));
        if (change || use)
            throw FileError(
                QStringLiteral("%1: it is a link to a folder others may %2: “%3”. Link only to a "
                               "folder of yours that no one else may use (chmod 700 it), or "
                               "remove the link.")
                    .arg(walk.prefix, change ? QStringLiteral("change") : QStringLiteral("use"),
                         reached.resolved),
                EPERM);
        return;
    }
    if ((status.st_mode & 07777) == S_IRWXU)
        return;
    // The folder itself only: nothing in it is removed, moved or re-moded. What others put there
    // while it was open is refused where the program would use it.
    const QString who = writers.whoElse(status, absolute, reached.fd.get());
    const Descriptor folder = reopen(reached, O_RDONLY | O_DIRECTORY, absolute);
    if (::fchmod(folder.get(), S_IRWXU) != 0)
        fail("make the folder private", absolute, errno);
    if (!who.isEmpty())
        qCWarning(lcFolders).noquote()
            << QStringLiteral("the folder “%1” was open to others (%2): it is private now (mode "
                              "0700); nothing in it was removed or changed")
                   .arg(absolute, who.section(QStringLiteral(". "), 0, 0));
}

QString trustedPath(const QString& path)
{
    Writers writers;
    return walkTo(path, writers, Walk{use(QFileInfo(path).absoluteFilePath())}).resolved;
}

void checkTrustedTree(const QString& folder)
{
    Writers writers;
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    const Reached reached = walkTo(absolute, writers, Walk{use(absolute)});
    const Descriptor fd = reopen(reached, O_RDONLY | O_DIRECTORY, absolute);
    std::set<FolderId> seen{{reached.status.st_dev, reached.status.st_ino}};
    checkTrustedEntries(fd.get(), absolute, 0, writers, seen);
}

QByteArray readTrusted(const QString& path, qint64 limit)
{
    Writers writers;
    const Reached reached = walkTo(path, writers, Walk{use(QFileInfo(path).absoluteFilePath())});
    if (!S_ISREG(reached.status.st_mode))
        fail("read", path, EINVAL);
    const Descriptor fd = reopen(reached, O_RDONLY | O_NONBLOCK, path);
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        fail("read", path, EIO);
    const QByteArray bytes = file.read(limit);
    if (file.error() != QFileDevice::NoError)
        fail("read", path, EIO);
    return bytes;
}

std::optional<QString> otherOwner(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status = {};
    for (const auto look : {::lstat, ::stat})
        if (look(native.constData(), &status) == 0 && status.st_uid != ::geteuid())
            return accountName(status.st_uid);
    return std::nullopt;
}

QString whoElseMayChange(int fd, const QString& path)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return describe(errno);
    return Writers().whoElse(status, path, fd);
}

} // namespace PrivateFiles
