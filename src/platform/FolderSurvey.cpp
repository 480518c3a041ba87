#include "platform/FolderSurvey.h"

#include "platform/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

std::vector<OpenPlace> openPlacesOnTheWay(const QStringList& paths)
{
    std::vector<OpenPlace> found;
    std::set<QString> seen;
    for (const QString& path : paths) {
        QStringList pending =
            QFileInfo(path).absoluteFilePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString at = QStringLiteral("/");
        int links = 0;
        while (!pending.isEmpty()) {
            const QString name = pending.takeFirst();
            if (name == QLatin1String("."))
                continue;
            if (name == QLatin1String("..")) {
                at = QFileInfo(at).path();
                continue;
            }
            const QString entry =
                at == QLatin1String("/") ? at + name : at + QLatin1Char('/') + name;
            const QByteArray native = QFile::encodeName(entry);
            struct stat status = {};
            if (::lstat(native.constData(), &status) != 0)
                break;
            if (S_ISLNK(status.st_mode)) {
                char target[4096];
                const ssize_t size = ::readlink(native.constData(), target, sizeof target);
                if (++links > 40 || size <= 0 || size_t(size) >= sizeof target)
                    break;
                const QString to = QFile::decodeName(QByteArray(target, size));
                pending = to.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
                if (to.startsWith(QLatin1Char('/')))
                    at = QStringLiteral("/");
                continue;
            }
            if (!S_ISDIR(status.st_mode))
                break;
            at = entry;
            // Another account's folder is refused for its owner, which no command of the user's
            // mends.
            const bool trusted = status.st_uid == 0 || status.st_uid == ::geteuid();
            if ((status.st_mode & S_ISVTX) != 0 || !trusted || !seen.insert(entry).second)
                continue;
            const int fd = ::open(native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            const QString who = whoElseMayChange(fd, entry);
            ::close(fd);
            if (!who.isEmpty())
                found.push_back({entry, who});
        }
    }
    return found;
}

} // namespace PrivateFiles
