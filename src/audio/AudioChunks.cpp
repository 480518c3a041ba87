#include "audio/AudioChunks.h"

#include "audio/WaveFileWriter.h"
#include "platform/Media.h"
#include "platform/OperationCancelled.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "records/TranscriptionServiceError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

FileError fileError(const QString& what, const QString& path, int error = errno)
{
    return FileError(QStringLiteral("%1 “%2”: %3")
                         .arg(what, PrivateFiles::shownPath(path), qt_error_string(error)),
                     error);
}

// A new part folder, 0700, made without intermediate folders: the root must be ours already.
QString makePartFolder(const QString& partsRoot)
{
    const QString path = QDir(partsRoot).filePath(
        AudioChunks::folderPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    if (::mkdir(PathBytes::encode(path).constData(), 0700) != 0)
        throw fileError(QStringLiteral("Could not create the folder"), path);
    return path;
}

// Parts are temporary: written whole under a hidden name and renamed, so a reader never sees
// half a part. They skip the flush to disk that kept files get, since a crash discards them.
void writePart(const QString& path, const QByteArray& header, const QByteArray& samples)
{
    const QString temporary = path + QStringLiteral(".partial");
    const QByteArray name = PathBytes::encode(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fileError(QStringLiteral("Could not write"), path);
    QFile file;
    bool ok = file.open(fd, QIODevice::WriteOnly, QFile::AutoCloseHandle);
    ok = ok && file.write(header) == header.size() && file.write(samples) == samples.size();
    const int error = errno;
    file.close();
    if (!ok || ::rename(name.constData(), PathBytes::encode(path).constData()) != 0) {
        const int cause = ok ? errno : error;
        ::unlink(name.constData());
        throw fileError(QStringLiteral("Could not write"), path, cause);
    }
}

// Removes the part folder when the cut fails, so a failed call leaves nothing behind.
class FolderGuard
{
public:
    explicit FolderGuard(QString path)
        : m_path(std::move(path))
    {}
    ~FolderGuard()
    {
        if (!m_released)
            PathBytes::removeAll(m_path);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    const QString& path() const { return m_path; }
    QString release()
    {
        m_released = true;
        return m_path;
    }

private:
    QString m_path;
    bool m_released = false;
};

AudioChunks prepareWave(const QString& path, bool completedOnly, const QString& partsRoot)
{
    QFile file;
    if (!PathBytes::openForReading(file, path))
        throw fileError(QStringLiteral("Could not open"), path, errno);

    const QByteArray header = file.read(AudioChunks::waveHeaderBytes);
    if (header.size() < AudioChunks::waveHeaderBytes)
        throw TranscriptionServiceError::unsupportedRecording();
    // Only the low bytes of the channel count (1), the sample rate (16,000) and the bit depth
    // (16) are checked: our own writer made the file, and a damaged size field is expected
    // after a crash. The length comes from the file, not the header.
    const auto byte = [&](int i) { return quint8(header.at(i)); };
    if (!header.startsWith("RIFF") || byte(22) != 1 || byte(24) != 0x80 || byte(25) != 0x3E ||
        byte(34) != 16)
        throw TranscriptionServiceError::unsupportedRecording();

    const qint64 length = file.size();
    if (length < AudioChunks::waveHeaderBytes + 1 || length > AudioChunks::waveMaxFileBytes)
        throw TranscriptionServiceError::unsupportedRecording();
    const qint64 data = length - AudioChunks::waveHeaderBytes;
    const qint64 count = completedOnly
                             ? data / AudioChunks::wavePartBytes
                             : (data + AudioChunks::wavePartBytes - 1) / AudioChunks::wavePartBytes;

    FolderGuard folder(makePartFolder(partsRoot));
    AudioChunks chunks;
    const qint64 evenData = data & ~qint64(1);
    for (qint64 i = 0; i < count; ++i) {
        const qint64 nominal = i * AudioChunks::wavePartBytes;
        const qint64 start = std::max<qint64>(nominal - AudioChunks::waveLeadInBytes, 0);
        const qint64 end = std::min(nominal + AudioChunks::wavePartBytes, evenData);
        const qint64 size = std::max<qint64>(end - start, 0);
        if (!file.seek(AudioChunks::waveHeaderBytes + start))
            throw TranscriptionServiceError::unsupportedRecording();
        const QByteArray samples = file.read(size);
        if (samples.size() < size)
            throw TranscriptionServiceError::unsupportedRecording();
        const QString part = QDir(folder.path()).filePath(QStringLiteral("%1.wav").arg(i));
        writePart(part, WaveFileWriter::header(size), samples);
        chunks.files.push_back(part);
    }
    chunks.directory = folder.release();
    return chunks;
}

qint64 fileSize(const QString& path)
{
    struct stat st = {};
    if (::stat(PathBytes::encode(path).constData(), &st) != 0)
        throw fileError(QStringLiteral("Could not read"), path);
    return qint64(st.st_size);
}

AudioChunks prepareCompressed(const QString& path, double seconds, const QString& partsRoot,
                              const std::stop_token& stop)
{
    FolderGuard folder(makePartFolder(partsRoot));
    const double span = AudioChunks::compressedPartSeconds;
    const qint64 count = std::max<qint64>(1, qint64(std::ceil((seconds - 0.25) / span)));
    AudioChunks chunks;
    for (qint64 i = 0; i < count; ++i) {
        if (stop.stop_requested())
            throw OperationCancelled();
        const QString part = QDir(folder.path()).filePath(QStringLiteral("%1.m4a").arg(i));
        const double start = std::max(span * double(i) - AudioChunks::compressedLeadInSeconds, 0.0);
        const double end = i == count - 1 ? seconds : span * double(i + 1);
        Media::exportRange(path, part, start, end);
        const qint64 size = fileSize(part);
        if (size < 256 || size > AudioChunks::partMaxBytes)
            throw TranscriptionServiceError::recordingTooLarge();
        chunks.files.push_back(part);
    }
    chunks.directory = folder.release();
    return chunks;
}

} // namespace

AudioChunks AudioChunks::prepare(const QString& path, bool completedOnly, const QString& partsRoot,
                                 std::stop_token stop)
{
    // Only a recording no one else could have put or changed there: what is read after this, by
    // path, is then the file that was checked.
    PrivateFiles::checkOwnFile(path);
    if (QFileInfo(path).suffix() == QLatin1String("wav"))
        return prepareWave(path, completedOnly, partsRoot);

    const qint64 size = fileSize(path);
    if (size > compressedMaxFileBytes)
        throw TranscriptionServiceError::recordingTooLarge();
    if (size <= 1024)
        return AudioChunks{{path}, std::nullopt};

    const double seconds = Media::duration(path);
    // Over an hour is unreadable rather than too long: no recording of ours is that long.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3610)
        throw TranscriptionServiceError::unsupportedRecording();
    if (seconds <= compressedPartSeconds + 0.25 && size <= partMaxBytes)
        return AudioChunks{{path}, std::nullopt};
    return prepareCompressed(path, seconds, partsRoot, stop);
}

void AudioChunks::removeTemporaryFiles() const
{
    if (directory)
        PathBytes::removeAll(*directory);
}

void AudioChunks::sweep(const QString& partsRoot)
{
    for (const QString& name :
         PathBytes::names(partsRoot, {folderPrefix + QLatin1Char('*')}, PathBytes::Kind::folders))
        PathBytes::removeAll(partsRoot + QLatin1Char('/') + name);
}
