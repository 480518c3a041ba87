#include "platform/FolderSurvey.h"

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

} // namespace

std::vector<RefusedPlace> openPlacesOnTheWay(const QStringList& paths)
{
    std::vector<RefusedPlace> found;
    std::set<QByteArray> seen;
    for (const QString& path : paths) {
        // Bytes from here on: a name that is no UTF-8 is looked at as it is.
        QByteArrayList pending = namesOf(
            QFile::encodeName(QDir::isAbsolutePath(path) ? path : QDir::current().filePath(path)));
        QByteArray at = "/";
        int links = 0;
        while (!pending.isEmpty()) {
            const QByteArray name = pending.takeFirst();
            if (name == "..") {
                at = parentOf(at);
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
                const QByteArray to(target, size);
                pending = namesOf(to) + pending;
                if (to.startsWith('/'))
                    at = "/";
                continue;
            }
            if (!S_ISDIR(status.st_mode))
                break;
            at = entry;
            // Another account's folder is refused by the walk for its owner.
            const bool trusted = status.st_uid == 0 || status.st_uid == ::geteuid();
            if ((status.st_mode & S_ISVTX) != 0 || !trusted || !seen.insert(entry).second)
                continue;
            const int fd = ::open(entry.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            std::optional<RefusedPlace> open = openPlaceAt(fd, entry);
            ::close(fd);
            if (open)
                found.push_back(std::move(*open));
        }
    }
    return found;
}

} // namespace PrivateFiles
