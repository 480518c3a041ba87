#include "platform/FolderSurvey.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

namespace {

QByteArray parentOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

uid_t ownerOf(const QByteArray& path)
{
    struct stat status = {};
    return ::lstat(path.constData(), &status) == 0 ? status.st_uid : 0;
}

class Survey
{
public:
    // Follows `path` by name from the root, as the folder walk does, noting what others could
    // change; with `linksOnly`, only the links in place of the program's folders.
    void follow(const QString& path, bool linksOnly)
    {
        // Bytes from here on: a name that is no UTF-8 is looked at as it is.
        QByteArrayList pending = namesOf(
            PathBytes::encode(QDir::isAbsolutePath(path) ? path : QDir::current().filePath(path)));
        QByteArray at = "/";
        int links = 0;
        // A link in place of a folder of the program's, while what it names is followed: once
        // only `after` names are left, `at` is its folder.
        struct
        {
            QByteArray path;
            QByteArray folder;
            qsizetype after = -1;
        } link;
        // Whether `at` is what that link names, which its rule then judges alone.
        const auto linkReached = [&] {
            if (link.after < 0 || pending.size() != link.after)
                return false;
            link.after = -1;
            if (m_judged.insert(link.path).second)
                judge(link.path, link.folder, at);
            m_seen.insert(at);
            return true;
        };
        while (!pending.isEmpty()) {
            const QByteArray name = pending.takeFirst();
            if (name == "..") {
                at = parentOf(at);
                linkReached();
                continue;
            }
            const QByteArray entry = at == "/" ? at + name : at + '/' + name;
            struct stat status = {};
            if (::lstat(entry.constData(), &status) != 0)
                break;
            if (S_ISLNK(status.st_mode)) {
                char target[4096];
                const ssize_t size = ::readlink(entry.constData(), target, sizeof target);
                if (++links > 40 || size <= 0 || size_t(size) >= sizeof target)
                    break;
                // The path's own last name, or one judged as such for another path on the way.
                if (link.after < 0 && (pending.isEmpty() || m_judged.count(entry) != 0))
                    link = {entry, at, pending.size()};
                const QByteArray to(target, size);
                pending = namesOf(to) + pending;
                if (to.startsWith('/'))
                    at = "/";
                linkReached();
                continue;
            }
            if (!S_ISDIR(status.st_mode))
                break;
            at = entry;
            if (linkReached() || linksOnly)
                continue;
            // Another account's folder is refused by the walk for its owner.
            const bool trusted = status.st_uid == 0 || status.st_uid == ::geteuid();
            if ((status.st_mode & S_ISVTX) != 0 || !trusted || !m_seen.insert(entry).second)
                continue;
            const Descriptor fd(::open(entry.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0)
                continue;
            if (std::optional<RefusedPlace> open = openPlaceAt(fd.get(), entry))
                found.push_back(std::move(*open));
        }
    }

    std::vector<RefusedPlace> found;

private:
    void judge(const QByteArray& link, const QByteArray& folder, const QByteArray& target)
    {
        const int fd = ::open(target.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status = {};
        if (fd >= 0 && ::fstat(fd, &status) == 0) {
            if (auto place =
                    linkedFolderRefusal(m_writers, link, ownerOf(folder), target, fd, status))
                found.push_back(std::move(*place));
        }
        if (fd >= 0)
            ::close(fd);
    }

    Writers m_writers;
    std::set<QByteArray> m_seen;
    std::set<QByteArray> m_judged;
};

} // namespace

std::vector<RefusedPlace> openPlacesOnTheWay(const QStringList& paths)
{
    Survey survey;
    // The links in place of the program's folders first: what one names is judged by the link
    // rule alone, also where the way to another of the folders passes through it.
    for (const QString& path : paths)
        survey.follow(path, true);
    for (const QString& path : paths)
        survey.follow(path, false);
    return survey.found;
}

} // namespace PrivateFiles
