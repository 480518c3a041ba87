#pragma once

// Shared by the folder checks and the trust checks of PrivateFiles: descriptors, failures, and
// who counts as another user.

#include "platform/OwnGroup.h"

#include "platform/PrivateFiles.h"

#include <QString>

#include <cstring>
#include <map>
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

// Whether others may write to entries met in one check: the group databases are read once per
// group the check meets, not once per entry. An entry's access ACL counts: a named user or group
// that may write is someone else unless it is this user, root or the user's own private group.
class Writers
{
public:
    // Who else may change the entry `status` describes and what the user can do about it, for a
    // message about `path` ("everyone may write to it (mode 0777). Take their write access away
    // (chmod go-w “…”)"); empty when no one may. Its ACL is read from `fd` itself (any
    // descriptor, O_PATH included) or, with `name`, from the entry `name` in the folder `fd`,
    // never through a link.
    QString whoElse(const struct stat& status, const QString& path, int fd,
                    const char* name = nullptr);
    bool othersMay(const struct stat& status, int fd, const char* name = nullptr)
    {
        return !whoElse(status, {}, fd, name).isEmpty();
    }
    // Whether the entry has an access ACL naming users or groups besides its owner and group.
    static bool namesOthers(int fd, const char* name = nullptr);

private:
    bool ownGroup(gid_t gid);
    QString aclWriter(const struct stat& status, int fd, const char* name);

    std::map<gid_t, bool> m_private;
};

} // namespace PrivateFiles
