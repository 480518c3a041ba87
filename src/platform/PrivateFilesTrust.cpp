#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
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
constexpr std::uint16_t aclUser = 0x02, aclGroupObject = 0x04, aclGroup = 0x08, aclMask = 0x10;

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

QString Writers::who(const struct stat& status, int fd, const char* name, Access access, Mend* mend)
{
    const mode_t wanted = access == Access::change ? 02 : 07;
    const QString mode = QString::number(status.st_mode & 07777, 8).rightJustified(4, u'0');
    const QString verb =
        access == Access::change ? QStringLiteral("write to") : QStringLiteral("use");
    // Only the owner may change the mode or the ACL: root's entries are the administrator's.
    const auto mendBy = [&](Mend byUser) {
        if (mend)
            *mend = status.st_uid == ::geteuid() ? byUser : Mend::administrator;
    };
    if ((status.st_mode & wanted) != 0) {
        mendBy(Mend::takeWriteAway);
        return QStringLiteral("everyone may %1 it (mode %2)").arg(verb, mode);
    }
    // The group bits: the owning group's right, or the mask of an ACL that limits every entry but
    // the owner's. Links have no ACL.
    const mode_t groupBits = (status.st_mode >> 3) & 07;
    if ((groupBits & wanted) == 0)
        return {};
    const std::vector<AclEntry> entries =
        S_ISLNK(status.st_mode) ? std::vector<AclEntry>() : aclEntries(accessAcl(fd, name));
    std::uint16_t mask = 07;
    std::uint16_t owningGroup = groupBits;
    for (const AclEntry& entry : entries) {
        if (entry.tag == aclMask)
            mask = entry.permissions;
        else if (entry.tag == aclGroupObject)
            owningGroup = entry.permissions;
    }
    if ((owningGroup & mask & wanted) != 0 && !ownGroup(status.st_gid)) {
        mendBy(Mend::takeWriteAway);
        return QStringLiteral("the group “%1” may %2 it (mode %3)")
            .arg(groupName(status.st_gid), verb, mode);
    }
    for (const AclEntry& entry : entries) {
        if ((entry.permissions & mask & wanted) == 0)
            continue;
        QString named;
        if (entry.tag == aclUser && !trustedOwner(entry.id))
            named = accountName(entry.id);
        else if (entry.tag == aclGroup && !ownGroup(entry.id))
            named = QStringLiteral("the group “%1”").arg(groupName(entry.id));
        if (named.isEmpty())
            continue;
        mendBy(Mend::takeEntriesAway);
        return QStringLiteral("%1 may %2 it through an ACL entry").arg(named, verb);
    }
    return {};
}

QString Writers::whoElse(const struct stat& status, int fd, const char* name, Mend* mend)
{
    return who(status, fd, name, Access::change, mend);
}

namespace {

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    return folder == "/" ? folder + name : folder + '/' + name;
}

// `path` as bytes from the root, never cleaned: a ".." is the walk's to resolve, as the system
// would, after the links before it.
QByteArray absoluteOf(const QString& path)
{
    QByteArray native = PathBytes::encode(path);
    if (native.startsWith('/'))
        return native;
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer))
        fail("use", path, errno);
    return joined(QByteArray(buffer), native);
}

QByteArray homeOf(uid_t uid)
{
    std::vector<char> buffer(16 * 1024);
    passwd entry = {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

// Whether the entry `status` describes is, or holds, its owner's home or a folder the environment
// names: what the administrator gave that account, or what the program was pointed at (root
// keeping a user's HOME), never something planted in the user's way.
bool ownersOwnPlace(const struct stat& status)
{
    QByteArrayList given{homeOf(status.st_uid)};
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        given.append(qgetenv(variable));
    for (const QByteArray& path : given) {
        if (!path.startsWith('/'))
            continue;
        // By identity, as the system finds each folder: the walk names it with its links resolved.
        QByteArray at;
        for (const QByteArray& name : namesOf(path)) {
            at += '/' + name;
            struct stat folder = {};
            if (::stat(at.constData(), &folder) == 0 && folder.st_dev == status.st_dev &&
                folder.st_ino == status.st_ino)
                return true;
        }
    }
    return false;
}

// The entry `status` describes, which another account owns, found in a folder that `parentOwner`
// owns: the user can rename it out of the way only in a folder of their own. Root owns the folders
// that hold every account's home: there only what no account was given is out of root's way.
RefusedPlace ownedBy(const struct stat& status, const QByteArray& entry, uid_t parentOwner)
{
    const QString name = accountName(status.st_uid);
    const bool ownFolder = parentOwner == ::geteuid();
    Mend mend = Mend::administrator;
    if (ownFolder && ::geteuid() != 0)
        mend = Mend::renameAside;
    else if (status.st_uid != 0 && ownersOwnPlace(status))
        mend = Mend::leaveToOwner;
    else if (ownFolder)
        mend = Mend::renameAside;
    return {entry, QStringLiteral("it belongs to %1").arg(name), mend, name};
}

[[noreturn]] void refuse(const QString& prefix, RefusedPlace place, bool itself = false)
{
    throw Untrusted(prefix, std::move(place), itself);
}

// The entry `fd` (named `entry`) when others may change it, and what mends it.
std::optional<RefusedPlace> openPlace(Writers& writers, const struct stat& status,
                                      const QByteArray& entry, int fd, const char* name = nullptr)
{
    Mend mend = Mend::administrator;
    const QString who = writers.whoElse(status, fd, name, &mend);
    if (who.isEmpty())
        return std::nullopt;
    return RefusedPlace{entry, who, mend, {}};
}

} // namespace

std::optional<RefusedPlace> linkedFolderRefusal(Writers& writers, const QByteArray& link,
                                                uid_t linkFolderOwner, const QByteArray& target,
                                                int fd, const struct stat& status)
{
    RefusedPlace place{link, {}, Mend::administrator, {}, target};
    if (status.st_uid != ::geteuid()) {
        // Not the user's to close: the link is what the user made, and removing it is all it
        // takes, where the folder it is in is theirs.
        place.owner = accountName(status.st_uid);
        place.who = QStringLiteral("it belongs to %1").arg(place.owner);
        if (linkFolderOwner == ::geteuid())
            place.mend = Mend::removeLink;
        return place;
    }
    place.who = writers.whoElse(status, fd);
    if (place.who.isEmpty())
        place.who = writers.whoElseMayUse(status, fd);
    if (place.who.isEmpty())
        return std::nullopt;
    place.mend = Mend::closeLinked;
    return place;
}

namespace {

// The link that stood as a path's last name, as the walk followed it.
struct LastLink
{
    QByteArray path;
    uid_t folderOwner = 0;
    QByteArray target; // what it names, from the root (its links not resolved)
};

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
    // A missing entry is no failure where no one else could add it.
    bool missingAllowed = false;
    // Set once the path's last name is found to be a link and followed.
    LastLink* lastLink = nullptr;
};

// Where a walk ended.
struct Reached
{
    Descriptor fd; // O_PATH, of the last entry itself
    struct stat status = {};
    uid_t parentOwner = 0;     // of the folder it was found in
    QByteArray resolved;       // the path with its links resolved
    bool linked = false;       // the last name was a link
    QByteArray link;           // that link, where it is
    uid_t linkFolderOwner = 0; // of the folder the link is in
    bool missing = false;
};

// Follows `absolute` from the root through descriptors, one name at a time, never following a
// link unchecked: every folder and link on the way belongs to this user or root, and no one else
// may change it (a sticky folder others may add to is passed through: what is in it is checked in
// turn). Each is judged by its own mode, ACL and owner wherever it is: a folder closed to others
// holds them out by path only, and a descriptor or working folder they opened before it was
// closed, or a bind mount, outlives that. Names are the bytes on disk. Throws FileError naming
// the first place that fails, its owner and what to do.
Reached walkTo(const QByteArray& absolute, Writers& writers, const Walk& walk)
{
    struct Level
    {
        Descriptor fd;
        QByteArray path;
        bool open; // others may add to it
        uid_t owner;
    };
    std::vector<Level> levels;
    const auto enterRoot = [&] {
        levels.clear();
        Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status = {};
        if (root.get() < 0 || ::fstat(root.get(), &status) != 0)
            fail("use", shown(absolute), errno);
        if (!trustedOwner(status.st_uid))
            refuse(walk.prefix, ownedBy(status, "/", 0));
        if (auto open = openPlace(writers, status, "/", root.get()))
            refuse(walk.prefix, std::move(*open));
        levels.push_back({std::move(root), "/", false, status.st_uid});
    };
    enterRoot();
    QByteArrayList pending = namesOf(absolute);
    Reached reached;
    int links = 0;
    while (!pending.isEmpty()) {
        const QByteArray name = pending.takeFirst();
        if (name == "..") {
            // The folder it was entered from, checked on the way down: never the system's "..",
            // which a folder moved meanwhile would make another one.
            if (levels.size() > 1)
                levels.pop_back();
            if (pending.isEmpty())
                pending.append(".");
            continue;
        }
        const bool last = pending.isEmpty();
        const Level& at = levels.back();
        const QByteArray entry = name == "." ? at.path : joined(at.path, name);
        Descriptor fd(::openat(at.fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT && walk.create) {
            if (::mkdirat(at.fd.get(), name.constData(), S_IRWXU) != 0 && errno != EEXIST)
                fail("create the folder", shown(entry), errno);
            fd.reset(::openat(at.fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (fd.get() < 0) {
            if (errno == ENOENT && walk.missingAllowed) {
                // Another user could put it there.
                if (at.open)
                    refuse(walk.prefix,
                           {entry,
                            QStringLiteral("it is missing from a folder others may add to"),
                            Mend::administrator,
                            {}});
                reached.missing = true;
                reached.resolved = entry;
                return reached;
            }
            fail("use", shown(entry), errno);
        }
        struct stat status = {};
        if (::fstat(fd.get(), &status) != 0)
            fail("use", shown(entry), errno);
        const bool checked = !last || walk.checkLast || S_ISLNK(status.st_mode);
        if (checked && !trustedOwner(status.st_uid))
            refuse(walk.prefix, ownedBy(status, entry, at.owner));
        if (S_ISLNK(status.st_mode)) {
            if (last && !walk.followLast)
                throw FileError(QStringLiteral("%1: it is a link.").arg(walk.prefix), ELOOP);
            if (++links > 40)
                fail("use", shown(absolute), ELOOP);
            char buffer[4096];
            const ssize_t size = ::readlinkat(fd.get(), "", buffer, sizeof buffer);
            if (size <= 0 || size_t(size) >= sizeof buffer)
                fail("use", shown(entry), size < 0 ? errno : EINVAL);
            const QByteArray target(buffer, size);
            QByteArrayList names = namesOf(target);
            if (names.isEmpty())
                names.append(".");
            pending = names + pending;
            if (last && !reached.linked) {
                reached.link = entry;
                reached.linkFolderOwner = at.owner;
                if (walk.lastLink)
                    *walk.lastLink = {entry, at.owner,
                                      target.startsWith('/') ? target : joined(at.path, target)};
            }
            reached.linked = reached.linked || last;
            if (target.startsWith('/'))
                enterRoot();
            continue;
        }
        std::optional<RefusedPlace> open =
            checked ? openPlace(writers, status, entry, fd.get()) : std::nullopt;
        if (!last) {
            if (!S_ISDIR(status.st_mode))
                fail("use", shown(entry), ENOTDIR);
            // A sticky folder lets no one replace what is not theirs; what is used as the folder
            // itself must be one others cannot add to.
            if (open && (status.st_mode & S_ISVTX) == 0)
                refuse(walk.prefix, std::move(*open));
            if (name == ".")
                continue;
            levels.push_back({std::move(fd), entry, open.has_value(), status.st_uid});
            continue;
        }
        if (open)
            refuse(walk.prefix, std::move(*open));
        reached.fd = std::move(fd);
        reached.status = status;
        reached.resolved = entry;
        reached.parentOwner = at.owner;
    }
    if (reached.fd.get() < 0) {
        // The path was the root, or ended in ".." or a link to it.
        const Level& at = levels.back();
        reached.fd.reset(::openat(at.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (reached.fd.get() < 0 || ::fstat(reached.fd.get(), &reached.status) != 0)
            fail("use", shown(absolute), errno);
        reached.resolved = at.path;
        reached.parentOwner = levels.size() > 1 ? levels[levels.size() - 2].owner : 0;
        if (walk.checkLast) {
            if (auto open = openPlace(writers, reached.status, at.path, reached.fd.get()))
                refuse(walk.prefix, std::move(*open));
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

uid_t ownerOf(int fd)
{
    struct stat status = {};
    return ::fstat(fd, &status) == 0 ? status.st_uid : 0;
}

// A folder's identity, to look through each folder once however many links lead to it.
using FolderId = std::pair<dev_t, ino_t>;

void checkTrustedEntries(int fd, const QByteArray& path, int depth, Writers& writers,
                         std::set<FolderId>& seen)
{
    if (depth > 64)
        fail("use", shown(path), ELOOP);
    for (const std::string& name : namesAt(fd, shown(path))) {
        const QByteArray entryPath = path + '/' + QByteArray::fromStdString(name);
        struct stat status = {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            fail("use", shown(entryPath), errno);
        if (!trustedOwner(status.st_uid))
            refuse(use(shown(path)), ownedBy(status, entryPath, ownerOf(fd)));
        Descriptor sub;
        if (S_ISLNK(status.st_mode)) {
            // What it names is loaded as if it were here: checked on its way, and looked through
            // when it is a folder. A link to nothing loads nothing, where nothing can appear.
            Walk walk{use(shown(path))};
            walk.missingAllowed = true;
            const Reached target = walkTo(entryPath, writers, walk);
            if (target.missing || !S_ISDIR(target.status.st_mode))
                continue;
            sub = reopen(target, O_RDONLY | O_DIRECTORY, shown(entryPath));
        } else {
            if (auto open = openPlace(writers, status, entryPath, fd, name.c_str()))
                refuse(use(shown(path)), std::move(*open));
            if (!S_ISDIR(status.st_mode))
                continue;
            sub.reset(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0)
                fail("look through", shown(entryPath), errno);
        }
        if (::fstat(sub.get(), &status) != 0)
            fail("look through", shown(entryPath), errno);
        if (seen.insert({status.st_dev, status.st_ino}).second)
            checkTrustedEntries(sub.get(), entryPath, depth + 1, writers, seen);
    }
}

// The folder `path` as `ensureFolder` takes it: made when `create`, and checked; a descriptor of
// it (O_PATH), or nothing when it is missing and not made.
std::optional<Reached> reachFolder(const QString& path, Existing existing, bool create,
                                   Writers& writers)
{
    const QByteArray absolute = absoluteOf(path);
    const QString shownPath = shown(absolute);
    Walk walk{useFolder(shownPath)};
    walk.create = create;
    walk.missingAllowed = !create;
    walk.followLast = existing == Existing::FollowLinks;
    walk.checkLast = false;
    Reached reached = walkTo(absolute, writers, walk);
    if (reached.missing)
        return std::nullopt;
    const struct stat& status = reached.status;
    if (!S_ISDIR(status.st_mode))
        fail("use the folder", shownPath, ENOTDIR);
    // What a link names is never re-moded.
    if (reached.linked) {
        if (auto place = linkedFolderRefusal(writers, reached.link, reached.linkFolderOwner,
                                             reached.resolved, reached.fd.get(), status))
            refuse(walk.prefix, std::move(*place), true);
    } else if (status.st_uid != ::geteuid()) {
        refuse(walk.prefix, ownedBy(status, reached.resolved, reached.parentOwner), true);
    }
    return reached;
}

} // namespace

void ensureFolder(const QString& path, Existing existing)
{
    ::close(openFolder(path, existing));
}

int openFolder(const QString& path, Existing existing)
{
    Writers writers;
    const Reached reached = *reachFolder(path, existing, true, writers);
    const QString shownPath = shown(absoluteOf(path));
    Descriptor folder = reopen(reached, O_RDONLY | O_DIRECTORY, shownPath);
    if (reached.linked || (reached.status.st_mode & 07777) == S_IRWXU)
        return folder.release();
    // The folder itself only: nothing in it is removed, moved or re-moded. What others put there
    // while it was open is refused where the program would use it.
    const QString who = writers.whoElse(reached.status, reached.fd.get());
    if (::fchmod(folder.get(), S_IRWXU) != 0)
        fail("make the folder private", shownPath, errno);
    const QString before =
        QString::number(reached.status.st_mode & 07777, 8).rightJustified(4, u'0');
    qCWarning(lcFolders).noquote()
        << (who.isEmpty()
                ? QStringLiteral("the folder “%1” was mode %2, though no one else could change it: "
                                 "it is private now (mode 0700); nothing in it was removed or "
                                 "changed")
                      .arg(shownPath, before)
                : QStringLiteral("the folder “%1” was open to others (%2): it is private now (mode "
                                 "0700); nothing in it was removed or changed")
                      .arg(shownPath, who));
    return folder.release();
}

void checkFolder(const QString& path, Existing existing)
{
    Writers writers;
    reachFolder(path, existing, false, writers);
}

QByteArray trustedPath(const QString& path)
{
    Writers writers;
    const QByteArray absolute = absoluteOf(path);
    return walkTo(absolute, writers, Walk{use(shown(absolute))}).resolved;
}

void checkTrustedTree(const QString& folder)
{
    Writers writers;
    const QByteArray absolute = absoluteOf(folder);
    const Reached reached = walkTo(absolute, writers, Walk{use(shown(absolute))});
    const Descriptor fd = reopen(reached, O_RDONLY | O_DIRECTORY, shown(absolute));
    std::set<FolderId> seen{{reached.status.st_dev, reached.status.st_ino}};
    checkTrustedEntries(fd.get(), absolute, 0, writers, seen);
}

namespace {

// What a read of a file the program trusts follows and allows.
struct FileRead
{
    bool followLast = true;
    bool mustBeOwn = false;    // this user's, not root's
    bool othersMayRead = true; // false: a secret
};

// A descriptor to read the file `path`, reached as `read` says and checked as the walk checks;
// nothing when it is missing where nothing can appear. Throws FileError.
std::optional<Descriptor> openChecked(const QByteArray& absolute, const FileRead& read)
{
    Writers writers;
    const QString shownPath = shown(absolute);
    Walk walk{use(shownPath)};
    walk.followLast = read.followLast;
    walk.missingAllowed = true;
    const Reached reached = walkTo(absolute, writers, walk);
    if (reached.missing)
        return std::nullopt;
    if (!S_ISREG(reached.status.st_mode))
        throw FileError(QStringLiteral("%1: it is not a file.").arg(walk.prefix), EINVAL);
    if (read.mustBeOwn && reached.status.st_uid != ::geteuid())
        refuse(walk.prefix, ownedBy(reached.status, reached.resolved, reached.parentOwner));
    if (!read.othersMayRead &&
        writers.othersMay(reached.status, reached.fd.get(), nullptr, Access::use))
        throw FileError(QStringLiteral("%1: others may read it. Take their access away (chmod "
                                       "go= %2).")
                            .arg(walk.prefix, shellWord(reached.resolved)),
                        EPERM);
    // Non-blocking: a pipe put in its place meanwhile must not hold the reader.
    return reopen(reached, O_RDONLY | O_NONBLOCK, shownPath);
}

// Up to `limit` bytes, as many as the file holds: a large limit costs nothing.
QByteArray readFrom(const Descriptor& fd, const QString& path, qint64 limit)
{
    QByteArray bytes;
    char buffer[64 * 1024];
    while (bytes.size() < limit) {
        const ssize_t got =
            ::read(fd.get(), buffer, size_t(std::min<qint64>(limit - bytes.size(), sizeof buffer)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read", path, errno);
        if (got == 0)
            break;
        bytes.append(buffer, got);
    }
    return bytes;
}

// Nothing when the file is missing where nothing can appear. Throws FileError.
std::optional<QByteArray> readIfThere(const QString& path, qint64 limit, const FileRead& read)
{
    const std::optional<Descriptor> fd = openChecked(absoluteOf(path), read);
    if (!fd)
        return std::nullopt;
    return readFrom(*fd, path, limit);
}

std::optional<QByteArray> readIf(const QString& path, qint64 limit, const FileRead& read)
{
    try {
        return readIfThere(path, limit, read);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

} // namespace

QByteArray readTrusted(const QString& path, qint64 limit)
{
    const std::optional<Descriptor> fd = openChecked(absoluteOf(path), FileRead{});
    if (!fd)
        fail("read", path, ENOENT);
    return readFrom(*fd, path, limit);
}

std::optional<QByteArray> readTrustedIfThere(const QString& path, qint64 limit)
{
    return readIfThere(path, limit, FileRead{});
}

std::optional<QByteArray> readOwn(const QString& path, qint64 limit)
{
    return readIf(path, limit, FileRead{false, true, true});
}

std::optional<QByteArray> readOwnIfThere(const QString& path, qint64 limit)
{
    return readIfThere(path, limit, FileRead{false, true, true});
}

std::optional<QByteArray> readSecret(const QString& path, qint64 limit)
{
    return readIf(path, limit, FileRead{false, true, false});
}

void checkOwnFile(const QString& path)
{
    openChecked(absoluteOf(path), FileRead{false, true, true});
}

void checkOwnFile(const QByteArray& path)
{
    openChecked(path.startsWith('/') ? path : absoluteOf(PathBytes::decode(path)),
                FileRead{false, true, true});
}

std::optional<RefusedPlace> othersCouldChange(const QString& path)
{
    Writers writers;
    const QByteArray absolute = absoluteOf(path);
    Walk walk{use(shown(absolute))};
    walk.missingAllowed = true;
    try {
        walkTo(absolute, writers, walk);
        return std::nullopt;
    } catch (const Untrusted& e) {
        return e.place();
    } catch (const FileError&) {
        // The way stops where the system's would (a file or a loop of links on it, a folder this
        // user may not enter) once every place before was found closed to others: none of them
        // could make it lead on.
        return std::nullopt;
    }
}

std::optional<RefusedPlace> othersCouldChangeEntry(const QString& path)
{
    Writers writers;
    const QByteArray absolute = absoluteOf(path);
    LastLink link;
    Walk walk{use(shown(absolute))};
    walk.missingAllowed = true;
    walk.lastLink = &link;
    try {
        walkTo(absolute, writers, walk);
        return std::nullopt;
    } catch (const Untrusted& e) {
        RefusedPlace place = e.place();
        // Past the user's own link, what only its owner or the administrator could mend is left
        // where it is: the user's part is the link.
        const bool pastOwnLink = !link.path.isEmpty() && link.folderOwner == ::geteuid();
        if (!pastOwnLink || (place.mend != Mend::administrator && place.mend != Mend::renameAside &&
                             place.mend != Mend::leaveToOwner))
            return place;
        const QString who = place.path == link.target
                                ? place.who
                                : QStringLiteral("another user could change “%1” on its way: %2")
                                      .arg(shownPath(place.path), place.who);
        return RefusedPlace{link.path, who, Mend::removeLinkAlone, place.owner, link.target};
    } catch (const FileError&) {
        return std::nullopt;
    }
}

QString whoElseMayChange(int fd)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return describe(errno);
    return Writers().whoElse(status, fd);
}

std::optional<RefusedPlace> openPlaceAt(int fd, const QByteArray& path)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    Writers writers;
    return openPlace(writers, status, path, fd);
}

} // namespace PrivateFiles
