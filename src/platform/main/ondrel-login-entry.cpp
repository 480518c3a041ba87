// ondrel-login-entry --check TO: whether a desktop entry can name the installed copy TO (its
// path is UTF-8); where it cannot, says why and exits with status 3, and the install makes no
// menu entry.
// ondrel-login-entry FROM TO: the install's step that points the user's login entry, where it
// starts the copy FROM (one tried from the build folder), at the installed copy TO. The entry is
// read and replaced as the program does it itself: what stands in its place that is not the
// program's own file, or a folder others may change, is left as it is and said with what mends
// it. The entry is the account's whose home it is in: an install run by another account (root
// keeping the user's HOME) leaves it alone and says so.
#include "platform/AppFolders.h"
#include "platform/LoginItem.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QDir>

#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The nearest folder that exists from `path` up, with its owner.
std::optional<std::pair<QByteArray, uid_t>> ownerOfNearest(const QString& path)
{
    for (QByteArray at = PathBytes::encode(QDir::cleanPath(path)); !at.isEmpty();) {
        struct stat status = {};
        if (::stat(at.constData(), &status) == 0)
            return std::pair{at, status.st_uid};
        const qsizetype slash = at.lastIndexOf('/');
        at = slash > 0 ? at.left(slash) : slash == 0 && at != "/" ? QByteArray("/") : QByteArray();
    }
    return std::nullopt;
}

// Why the entry in `configHome` is not this account's to change, as one line; empty when it is:
// the config home (or the nearest folder above it that exists) and the home it is in belong to
// another account than the one that runs this. The system's folders (root's) are no one's home.
QString othersEntry(const QString& configHome, const QString& home)
{
    const QString cleanHome = QDir::cleanPath(home);
    QStringList places{configHome};
    if (!home.isEmpty() && (QDir::cleanPath(configHome) + u'/').startsWith(cleanHome + u'/'))
        places.append(cleanHome);
    for (const QString& place : places) {
        const auto nearest = ownerOfNearest(place);
        if (!nearest || nearest->second == ::geteuid() || nearest->second == 0)
            continue;
        return QStringLiteral("-- Leaving the login entry alone: “%1” belongs to %2, and this "
                              "install runs as %3; the entry is theirs to change.")
            .arg(PrivateFiles::shownPath(nearest->first),
                 PrivateFiles::accountName(nearest->second),
                 PrivateFiles::accountName(::geteuid()));
    }
    return {};
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: ondrel-login-entry [--check | FROM] TO\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--check") == 0) {
        const QString reason = LoginItem::unnamable(PathBytes::decode(argv[2]));
        if (reason.isEmpty())
            return 0;
        std::fprintf(stderr, "%s\n", qUtf8Printable(reason));
        return 3;
    }
    const QString configHome = AppFolders::standardConfigHome();
    if (const QString theirs = othersEntry(configHome, PathBytes::home()); !theirs.isEmpty()) {
        std::printf("%s\n", qUtf8Printable(theirs));
        return 0;
    }
    LoginItem item(configHome, PathBytes::decode(argv[2]));
    try {
        if (item.takeOver(PathBytes::decode(argv[1])))
            std::printf("-- Updating: %s\n", qUtf8Printable(PrivateFiles::shownPath(
                                                 PathBytes::encode(item.filePath()))));
        return 0;
    } catch (const FileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
