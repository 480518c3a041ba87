#include "platform/AppFolders.h"

#include "platform/FolderSurvey.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcFolders)

namespace {

// A link the user made in place of one is followed as for every folder of the program's: only to
// a folder of the user's alone.
QString created(const QString& path)
{
    // A folder on the way made and then gone before it was opened was renamed or removed
    // meanwhile: made again, a few times, rather than refused with a bare "No such file".
    for (int attempt = 1;; ++attempt) {
        try {
            PrivateFiles::ensureFolder(path);
            return path;
        } catch (const FileError& e) {
            if (e.systemError() != ENOENT || attempt == 8)
                throw;
        }
    }
}

// Why `dir` is not taken as the runtime dir; empty when it is.
QString runtimeDirRefusal(const QString& dir)
{
    QString refused;
    if (!QDir::isAbsolutePath(dir)) {
        refused = QStringLiteral("it is not an absolute path");
    } else if (struct stat status = {}; ::stat(PathBytes::encode(dir).constData(), &status) != 0) {
        refused = errno == ENOENT ? QStringLiteral("it does not exist")
                                  : QStringLiteral("it is not a folder");
    } else if (!S_ISDIR(status.st_mode)) {
        refused = QStringLiteral("it is not a folder");
    } else {
        // Taken as every folder of the program's is: this user's own, a link only to a folder of
        // theirs alone, and nothing on the way or the folder itself one that someone else could
        // change (su without "-" leaves the other user's; a root-owned one is not the user's).
        try {
            PrivateFiles::checkFolder(dir);
            if (const auto other = PrivateFiles::othersCouldChange(dir))
                refused = QStringLiteral("another user could change “%1”: %2")
                              .arg(PrivateFiles::shownPath(other->path), other->who);
        } catch (const FileError& e) {
            refused = e.message();
        }
    }
    return refused;
}

// Says once a process why the runtime dir `dir` is not used: the runtime folder is asked for
// many times.
void tellNotUsed(const QString& dir, const QString& refused, const QString& instead)
{
    static std::mutex mutex;
    static QSet<QString> told;
    // The reason last: a refusal's own sentence ends the line.
    const QString line = QStringLiteral("the runtime dir “%1” (XDG_RUNTIME_DIR) is not used, “%2” "
                                        "is used instead: %3")
                             .arg(PrivateFiles::shownPath(dir), PrivateFiles::shownPath(instead),
                                  refused.endsWith(u'.') ? refused : refused + u'.');
    const std::lock_guard lock(mutex);
    if (!told.contains(line)) {
        told.insert(line);
        // A refusal's command as the window shows it.
        const LogFile::AsShown shown;
        qCWarning(lcFolders).noquote() << line;
    }
}

} // namespace

AppFolders::AppFolders(QString dataHome, QString configHome, QString runtimeHome, QString stateHome,
                       QString cacheHome)
    : m_dataHome(std::move(dataHome))
    , m_configHome(std::move(configHome))
    , m_runtimeHome(std::move(runtimeHome))
    , m_stateHome(stateHome.isEmpty() ? standardStateHome() : std::move(stateHome))
    , m_cacheHome(std::move(cacheHome))
{}

AppFolders AppFolders::standard()
{
    return AppFolders(standardDataHome(), standardConfigHome(),
                      PathBytes::environment("XDG_RUNTIME_DIR"), standardStateHome(),
                      standardCacheHome());
}

namespace {

// `variable` when it names an absolute path, else `fallback` in the home folder.
QString xdgHome(const char* variable, const char* fallback)
{
    const QString home = PathBytes::environment(variable);
    return QDir::isAbsolutePath(home) ? QDir::cleanPath(home)
                                      : PathBytes::home() + QLatin1String(fallback);
}

} // namespace

QString AppFolders::standardDataHome()
{
    return xdgHome("XDG_DATA_HOME", "/.local/share");
}

QString AppFolders::standardConfigHome()
{
    return xdgHome("XDG_CONFIG_HOME", "/.config");
}

QString AppFolders::standardCacheHome()
{
    return xdgHome("XDG_CACHE_HOME", "/.cache");
}

QString AppFolders::standardStateHome()
{
    return xdgHome("XDG_STATE_HOME", "/.local/state");
}

QString AppFolders::resourceFolder()
{
    // From the executable itself: the service has no QCoreApplication to ask, and its working
    // folder is wherever it was started from.
    const QString folder = QFileInfo(executablePath()).dir().filePath("resources");
    struct stat status = {};
    return ::stat(PathBytes::encode(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode)
               ? folder
               : QString();
}

QString AppFolders::executablePath()
{
    // Read as bytes: the folder it was installed in may have a name that is no UTF-8.
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length > 0 && size_t(length) < sizeof buffer)
        return PathBytes::decode(QByteArray(buffer, length));
    return QCoreApplication::applicationFilePath();
}

QString AppFolders::dataPath() const
{
    return QDir(m_dataHome).filePath(applicationFolderName);
}

QString AppFolders::dataFolder() const
{
    return created(dataPath());
}

QString AppFolders::dataSubfolder(const QString& name) const
{
    // Names are ours, but a separator or ".." would still lead outside the data folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        throw FileError(
            QStringLiteral("“%1” is not a folder name.").arg(PrivateFiles::shownPath(name)),
            EINVAL);
    return created(QDir(dataFolder()).filePath(name));
}

QString AppFolders::configFolder() const
{
    return created(QDir(m_configHome).filePath(applicationFolderName));
}

QString AppFolders::runtimePath() const
{
    // Without a runtime dir, a folder of the user's own: a fixed name in a folder others may
    // add to (the temporary directory) could be taken by another account first.
    const QString state =
        QDir(m_stateHome).filePath(applicationFolderName + QStringLiteral("/run"));
    if (m_runtimeHome.isEmpty())
        return state;
    if (const QString refused = runtimeDirRefusal(m_runtimeHome); !refused.isEmpty()) {
        tellNotUsed(m_runtimeHome, refused, state);
        return state;
    }
    return QDir(m_runtimeHome).filePath(applicationFolderName);
}

QString AppFolders::runtimeFolder() const
{
    const QString path = runtimePath();
    // In the state folder, which a link of the user's may stand for: taken first as that folder,
    // as the log's folder is, so that one rule judges the link wherever it is met.
    if (const QString state = QDir(m_stateHome).filePath(applicationFolderName);
        QFileInfo(path).path() == state)
        created(state);
    return created(path);
}

QString AppFolders::cachePath() const
{
    return QDir(m_cacheHome).filePath(applicationFolderName);
}

QString AppFolders::cacheFolder() const
{
    return created(cachePath());
}

void AppFolders::ensureForStart(Needs needs) const
{
    std::optional<FileError> refused;
    PrivateFiles::PlacesRefusal refusal;
    bool onlyPlaces = true;
    std::vector<QString (AppFolders::*)() const> ensures{&AppFolders::runtimeFolder,
                                                         &AppFolders::dataFolder};
    if (needs == Needs::settingsToo)
        ensures.push_back(&AppFolders::configFolder);
    for (const auto ensure : ensures) {
        try {
            (this->*ensure)();
        } catch (const PrivateFiles::Untrusted& e) {
            refusal.add(e.place());
            if (!refused)
                refused = e;
        } catch (const FileError& e) {
            onlyPlaces = false;
            if (!refused)
                refused = e;
        }
    }
    if (!refused)
        return;
    // Another cause (a full disk, a link to a folder others use) stands as it is.
    if (!onlyPlaces)
        throw *refused;
    QStringList used{runtimePath()};
    for (const QString& home : {m_dataHome, m_configHome, m_cacheHome, m_stateHome})
        if (!home.isEmpty())
            used.append(QDir(home).filePath(applicationFolderName));
    PrivateFiles::PlacesRefusal all;
    for (const PrivateFiles::RefusedPlace& place : PrivateFiles::openPlacesOnTheWay(used))
        all.add(place);
    for (const PrivateFiles::RefusedPlace& place : refusal.places)
        all.add(place);
    throw PlacesRefused(all);
}
