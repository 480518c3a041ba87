#include "platform/AppFolders.h"

#include "platform/FolderSurvey.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unistd.h>

namespace {

QString created(const QString& path,
                PrivateFiles::Existing existing = PrivateFiles::Existing::FollowLinks)
{
    // A folder on the way made and then gone before it was opened was renamed or removed
    // meanwhile: made again, a few times, rather than refused with a bare "No such file".
    for (int attempt = 1;; ++attempt) {
        try {
            PrivateFiles::ensureFolder(path, existing);
            return path;
        } catch (const FileError& e) {
            if (e.systemError() != ENOENT || attempt == 8)
                throw;
        }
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
    return AppFolders(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
                      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                      qEnvironmentVariable("XDG_RUNTIME_DIR"), standardStateHome(),
                      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
}

QString AppFolders::standardStateHome()
{
    const QString home = qEnvironmentVariable("XDG_STATE_HOME");
    return QDir::isAbsolutePath(home) ? QDir::cleanPath(home)
                                      : QDir::homePath() + QStringLiteral("/.local/state");
}

QString AppFolders::resourceFolder()
{
    // From the executable itself: the service has no QCoreApplication to ask, and its working
    // folder is wherever it was started from.
    const QString folder = QFileInfo(executablePath()).dir().filePath("resources");
    return QFileInfo(folder).isDir() ? folder : QString();
}

QString AppFolders::executablePath()
{
    const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return path.isEmpty() ? QCoreApplication::applicationFilePath() : path;
}

QString AppFolders::dataFolder() const
{
    return created(QDir(m_dataHome).filePath(applicationFolderName));
}

QString AppFolders::dataSubfolder(const QString& name) const
{
    // Names are ours, but a separator or ".." would still lead outside the data folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        throw FileError(QStringLiteral("“%1” is not a folder name.").arg(name), EINVAL);
    return created(QDir(dataFolder()).filePath(name));
}

QString AppFolders::configFolder() const
{
    return created(QDir(m_configHome).filePath(applicationFolderName));
}

QString AppFolders::runtimePath() const
{
    if (!m_runtimeHome.isEmpty() && QFileInfo(m_runtimeHome).isDir())
        return QDir(m_runtimeHome).filePath(applicationFolderName);
    // Without a runtime dir, a folder of the user's own: a fixed name in a folder others may
    // add to (the temporary directory) could be taken by another account first.
    return QDir(m_stateHome).filePath(applicationFolderName + QStringLiteral("/run"));
}

QString AppFolders::runtimeFolder() const
{
    return created(runtimePath(), PrivateFiles::Existing::MustBeOwn);
}

QString AppFolders::cacheFolder() const
{
    return created(QDir(m_cacheHome).filePath(applicationFolderName),
                   PrivateFiles::Existing::MustBeOwn);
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
