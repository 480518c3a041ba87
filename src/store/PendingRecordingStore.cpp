#include "store/PendingRecordingStore.h"

#include "platform/AppFolders.h"
#include "platform/JsonCoding.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString defaultDirectory()
{
    // Only the path: the folder is made when the first recording needs it.
    return AppFolders::standardDataHome() + QLatin1Char('/') + AppFolders::applicationFolderName +
           QLatin1Char('/') + AppFolders::pendingDictationsName;
}

} // namespace

PendingRecordingStore::PendingRecordingStore(std::optional<QString> directory)
    : m_directory(directory ? *directory : defaultDirectory())
{}

QString PendingRecordingStore::prepare(const QUuid& id) const
{
    PrivateFiles::ensureFolder(m_directory);
    return m_directory + QLatin1Char('/') + Json::uuidText(id) + QStringLiteral(".wav");
}

std::optional<QString> PendingRecordingStore::url(const QString& fileName) const
{
    // A bare name is its own last path component: no separator, not empty. Names may come from
    // synced history entries, and a NUL would cut the path short at the system call.
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.contains(QChar(0)))
        return std::nullopt;
    if (!fileName.endsWith(QStringLiteral(".wav")) && !fileName.endsWith(QStringLiteral(".m4a")))
        return std::nullopt;
    const QString path = m_directory + QLatin1Char('/') + fileName;
    if (!PathBytes::exists(path))
        return std::nullopt;
    return path;
}

void PendingRecordingStore::remove(const QString& fileName) const
{
    const auto path = url(fileName);
    if (!path)
        return;
    PathBytes::remove(*path);
    PathBytes::remove(sectionCachePath(*path));
}

QString PendingRecordingStore::sectionCachePath(const QString& recordingPath)
{
    return recordingPath + QStringLiteral(".progress.json");
}
