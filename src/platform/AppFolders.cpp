#include "platform/AppFolders.h"

#include "platform/PrivateFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <unistd.h>

namespace {

QString created(const QString& path,
                PrivateFiles::Existing existing = PrivateFiles::Existing::FollowLinks)
{
    PrivateFiles::ensureFolder(path, existing);
    return path;
}

} // namespace

AppFolders::AppFolders(QString dataHome, QString configHome, QString runtimeHome,
                       QString temporaryHome, QString cacheHome)
    : m_dataHome(std::move(dataHome))
    , m_configHome(std::move(configHome))
    , m_runtimeHome(std::move(runtimeHome))
    , m_temporaryHome(std::move(temporaryHome))
    , m_cacheHome(std::move(cacheHome))
{}

AppFolders AppFolders::standard()
{
    return AppFolders(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
                      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                      qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(),
                      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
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

QString AppFolders::runtimeFolder() const
{
    if (!m_runtimeHome.isEmpty() && QFileInfo(m_runtimeHome).isDir())
        return created(QDir(m_runtimeHome).filePath(applicationFolderName),
                       PrivateFiles::Existing::MustBeOwn);
    // The temporary directory is shared with other users: the folder must be ours, not a link
    // someone placed there.
    return created(
        QDir(m_temporaryHome)
            .filePath(applicationFolderName + QLatin1Char('-') + QString::number(::geteuid())),
        PrivateFiles::Existing::MustBeOwn);
}

QString AppFolders::cacheFolder() const
{
    return created(QDir(m_cacheHome).filePath(applicationFolderName),
                   PrivateFiles::Existing::MustBeOwn);
}
