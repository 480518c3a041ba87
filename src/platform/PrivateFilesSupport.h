#pragma once

// Shared by the folder checks and the trust checks of PrivateFiles: descriptors, failures, and
// who counts as another user.

#include "platform/OwnGroup.h"

#include "platform/PlaceRefusal.h"
#include "platform/PrivateFiles.h"

#include <QByteArrayList>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace PrivateFiles {

class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {}
    Descriptor(Descriptor&& other) noexcept
        : m_fd(other.release())
    {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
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
        if (m_fd >= 0 && m_fd != fd)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

inline QString describe(int error)
{
    char buffer[256];
    // The GNU strerror_r gives a pointer that may or may not be the buffer.
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

[[noreturn]] inline void fail(const char* action, const QString& path, int error)
{
    throw FileError(
        QStringLiteral("Could not %1 “%2”: %3.").arg(QLatin1String(action), path, describe(error)),
        error);
}

inline bool trustedOwner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

// The account's name, or its number when it has none.
QString accountName(uid_t uid);

// A path as bytes, as the system names it, and as text, only to show it.
inline QString shown(const QByteArray& path)
{
    return shownPath(path);
}

// A refusal of a place someone else could change, as a value (`place`) and as the sentence
// that shows it: "<prefix>: another user could change “<place>”: <who>. <advice>."; for the
// folder or file that was asked for itself, "<prefix>: <who>. <advice>.", or for a link in its
// place "<prefix>: it is a link to “<target>”: <who>. <advice>.".
class Untrusted : public FileError
{
public:
    Untrusted(const QString& prefix, RefusedPlace place, bool itself = false)
        : FileError(QStringLiteral("%1: %2. %3.").arg(prefix, why(place, itself), advice(place)),
                    EPERM)
        , m_place(std::move(place))
    {}
    const RefusedPlace& place() const { return m_place; }
    void raise() const override { throw *this; }
    Untrusted* clone() const override { return new Untrusted(*this); }

private:
    static QString why(const RefusedPlace& place, bool itself)
    {
        if (!itself)
            return reason(place);
        return place.target.isEmpty() ? place.who
                                      : QStringLiteral("it is a link to “%1”: %2")
                                            .arg(shownPath(place.target), place.who);
    }

    RefusedPlace m_place;
};

// The names of a path, "." and empty ones left out: bytes, as the system takes them.
inline QByteArrayList namesOf(const QByteArray& path)
{
    QByteArrayList names;
    for (const QByteArray& name : path.split('/'))
        if (!name.isEmpty() && name != ".")
            names.append(name);
    return names;
}

// What someone other than this user and root may do to an entry.
enum class Access
{
    change, // write to it: replace, add or remove what it holds
    use,    // anything: read, enter or run it too
};

// The one rule of who counts as someone else, for entries met in one check: the group databases
// are read once per group the check meets, not once per entry. Anyone but this user and root is
// someone else, a group is unless it is this user's own private group, and an entry's access ACL
// counts: its named users and groups and its owning group have what their entry gives within its
// mask (the group bits of the mode show the mask, not the owning group's right, when it has one).
class Writers
{
public:
    // Who else may change the entry `status` describes, for a message about it ("everyone may
    // write to it (mode 0777)"), and in `mend` what the user can do about it; empty when no one
    // may. Its ACL is read from `fd` itself (any descriptor, O_PATH included) or, with `name`,
    // from the entry `name` in the folder `fd`, never through a link.
    QString whoElse(const struct stat& status, int fd, const char* name = nullptr,
                    Mend* mend = nullptr);
    // Who else may use the entry at all (read, enter or run it too), said as `whoElse` says it.
    QString whoElseMayUse(const struct stat& status, int fd)
    {
        return who(status, fd, nullptr, Access::use);
    }
    // Whether anyone else may do `access` to the entry.
    bool othersMay(const struct stat& status, int fd, const char* name = nullptr,
                   Access access = Access::change)
    {
        return !who(status, fd, name, access).isEmpty();
    }

private:
    bool ownGroup(gid_t gid);
    // Who else may do `access`, as the start of a sentence ("everyone may write to it (mode
    // 0777)"); empty when no one may. `mend` says what the user can do about it.
    QString who(const struct stat& status, int fd, const char* name, Access access,
                Mend* mend = nullptr);

    std::map<gid_t, bool> m_private;
};

// The one rule for a link the user put in place of a folder of the program's, wherever it is
// judged: it is the user's way to keep the folder elsewhere, never to make a folder others use (a
// shared one, the user's documents, a system folder) the program's, so what it names (`target`,
// the folder `fd` with `status`) must already be the user's alone. The link's refusal, with what
// mends it, or nothing when it may be followed. `linkFolderOwner` owns the folder the link is in:
// only they can remove it.
std::optional<RefusedPlace> linkedFolderRefusal(Writers& writers, const QByteArray& link,
                                                uid_t linkFolderOwner, const QByteArray& target,
                                                int fd, const struct stat& status);

} // namespace PrivateFiles
