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

// Whether others may write to entries met in one check: the group databases are read once per
// group the check meets, not once per entry.
class Writers
{
public:
    bool othersMay(const struct stat& status)
    {
        if ((status.st_mode & S_IWOTH) != 0)
            return true;
        if ((status.st_mode & S_IWGRP) == 0)
            return false;
        const auto known = m_private.find(status.st_gid);
        const bool own =
            known != m_private.end()
                ? known->second
                : m_private.emplace(status.st_gid, OwnGroup::isOwnPrivateGroup(status.st_gid))
                      .first->second;
        return !own;
    }

private:
    std::map<gid_t, bool> m_private;
};

} // namespace PrivateFiles
