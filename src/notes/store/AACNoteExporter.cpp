#include "notes/store/AACNoteExporter.h"

#include "platform/Media.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr qsizetype headerBytes = 44;
constexpr qint64 samplesPerMs = 16;
constexpr int bitRate = 32000;
// Samples encoded between two looks at the stop token: a quarter of a second, about a
// millisecond of work, and still well under the quit's budget on a machine that is busy.
constexpr qsizetype stopCheckSamples = 4000;

// Flushes a file (or a folder's entries) to disk.
void sync(const QString& path, int flags)
{
    const int fd = ::open(PathBytes::encode(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        throw AACNoteExporter::Error(
            QStringLiteral("open %1: %2").arg(path, qt_error_string(errno)));
    const int r = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (r != 0)
        throw AACNoteExporter::Error(
            QStringLiteral("sync %1: %2").arg(path, qt_error_string(error)));
}

void removeLeftovers(const QDir& folder)
{
    const QStringList names = PathBytes::names(
        folder.path(), {AACNoteExporter::temporaryPrefix + u'*' + AACNoteExporter::temporarySuffix},
        PathBytes::Kind::files);
    for (const QString& name : names)
        PathBytes::remove(folder.filePath(name));
}

} // namespace

AACNoteExporter::Error::Error(QString detail)
    : m_detail(std::move(detail))
    , m_what(m_detail.toUtf8())
{}

void AACNoteExporter::exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target)
{
    exportAudio(pieces, target, {});
}

void AACNoteExporter::exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target,
                                  std::stop_token stop)
{
    const QDir folder = QFileInfo(target).absoluteDir();
    removeLeftovers(folder);
    const QString temporary = folder.filePath(
        temporaryPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
        temporarySuffix);
    try {
        {
            Media::AacWriter writer(temporary, bitRate);
            const auto checkStop = [&stop] {
                if (stop.stop_requested())
                    throw OperationCancelled();
            };
            for (const NoteAudioPiece& piece : pieces) {
                checkStop();
                // One section at a time: memory holds at most one section. Only audio no one but
                // the user could have changed, on the whole way to it.
                QByteArray bytes;
                try {
                    bytes = PrivateFiles::readTrusted(piece.url, qint64(1) << 32);
                } catch (const FileError& e) {
                    throw Error(e.message());
                }
                const qsizetype n =
                    bytes.size() > headerBytes ? (bytes.size() - headerBytes) / 2 : 0;
                const qsizetype skip = qsizetype(
                    std::min<qint64>(std::max<qint64>(piece.skipMs, 0) * samplesPerMs, n));
                if (n - skip <= 0)
                    continue;
                const auto* samples =
                    reinterpret_cast<const qint16*>(bytes.constData() + headerBytes);
                for (qsizetype at = skip; at < n; at += stopCheckSamples) {
                    checkStop();
                    writer.append(samples + at, std::min(stopCheckSamples, n - at));
                }
            }
            writer.finish();
        }
        sync(temporary, O_RDONLY);
        // One rename: the old target is there until the new audio takes its place.
        if (::rename(PathBytes::encode(temporary).constData(),
                     PathBytes::encode(target).constData()) != 0)
            throw Error(QStringLiteral("rename to %1: %2").arg(target, qt_error_string(errno)));
    } catch (...) {
        PathBytes::remove(temporary);
        throw;
    }
    try {
        sync(folder.absolutePath(), O_RDONLY | O_DIRECTORY);
    } catch (const Error&) {
        // The audio is in place; a folder that cannot be synced now is synced by the system later.
    }
}
