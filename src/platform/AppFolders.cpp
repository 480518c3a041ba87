#include "platform/AppFolders.h"

#include "platform/FolderSurvey.h"
#include "platform/PrivateFiles.h"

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

// One refusal for every place of `places`, with one command that mends them all. The command
// comes first: the program shows the start of a long reason only.
FileError openPlacesRefused(const std::vector<PrivateFiles::OpenPlace>& places)
{
    QStringList reasons;
    QStringList modes;
    QStringList entries;
    for (const PrivateFiles::OpenPlace& place : places) {
        // "<who may write> (mode 0775). Take their write access away (chmod go-w …)"
        const qsizetype advice = place.who.lastIndexOf(QStringLiteral(". Take "));
        reasons.append(QStringLiteral("“%1”: %2").arg(place.path, place.who.left(advice)));
        const QString quoted = PrivateFiles::shellWord(place.path);
        (place.who.indexOf(QStringLiteral("(setfacl -b "), advice) >= 0 ? entries : modes)
            .append(quoted);
    }
    QStringList commands;
    if (!modes.isEmpty())
        commands.append(QStringLiteral("chmod go-w ") + modes.join(u' '));
    if (!entries.isEmpty())
        commands.append(QStringLiteral("setfacl -b ") + entries.join(u' '));
    const QString what = entries.isEmpty() ? QStringLiteral("their write access")
                         : modes.isEmpty() ? QStringLiteral("the entries")
                                           : QStringLiteral("their write access and the entries");
    return FileError(QStringLiteral("Could not use the program's folders: another user could "
                                    "change %1 folders on their way. Take %2 away (%3). %4.")
                         .arg(QString::number(places.size()), what,
                              commands.join(QStringLiteral(" && ")),
                              reasons.join(QStringLiteral("; "))),
                     EPERM);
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

void AppFolders::ensureForStart() const
{
    std::optional<FileError> refused;
    for (const auto ensure : {&AppFolders::runtimeFolder, &AppFolders::dataFolder}) {
        try {
            (this->*ensure)();
        } catch (const FileError& e) {
            if (!refused)
                refused = e;
        }
    }
    if (!refused)
        return;
    QStringList used{runtimePath()};
    for (const QString& home : {m_dataHome, m_configHome, m_cacheHome, m_stateHome})
        if (!home.isEmpty())
            used.append(QDir(home).filePath(applicationFolderName));
    const std::vector<PrivateFiles::OpenPlace> places = PrivateFiles::openPlacesOnTheWay(used);
    // Only when the refusal is about one of them: another reason (an owner) stands as it is.
    const bool aboutThem = std::any_of(places.begin(), places.end(), [&](const auto& place) {
        return refused->message().contains(QStringLiteral("“%1”").arg(place.path));
    });
    if (places.size() < 2 || !aboutThem)
        throw *refused;
    throw openPlacesRefused(places);
}
