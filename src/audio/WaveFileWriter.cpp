/*
 * Keeps a growing sound file readable by writing a header first and correcting its sizes in place
 * later. Samples are appended at the descriptor's own position and counted in m_dataBytes;
 * writeHeader() turns that count into a fresh header at offset 0, and checkpoint() also syncs the
 * file. close() ends with a checkpoint, while the destructor only closes the descriptor. repair()
 * needs no writer and takes the count from the file's length instead.
 */
#include "audio/WaveFileWriter.h"

#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Writes all of `size` bytes at the current position (or at `offset`), across short writes.
bool writeAll(int fd, const char* data, size_t size, off_t offset = -1)
{
    // A write may take only part of the bytes, so the loop moves on by what was taken; EINTR
    // repeats the same piece. On failure errno is left for the caller to report.
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= size_t(n);
        // The -1 that means "current position" must stay as it is: adding n to it would give 0 or
        // more and send the next round to pwrite near the start of the file.
        if (offset >= 0) {
            offset += n;
        }
    }
    return true;
}

// Closes the descriptor on every way out of repair(), also when it throws. A negative value, from
// an open that failed, is held but not closed.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

FileError audioFileError(const char* action, const QString& path, int error)
{
    // The arg() call with several arguments fills all places in one pass, so a "%1" within the
    // path is not replaced.
    return FileError(QStringLiteral("Could not %1 \u201c%2\u201d: %3.")
                         .arg(QLatin1String(action), PrivateFiles::shownPath(path),
                              QString::fromStdString(std::generic_category().message(error))),
                     error);
}

QByteArray WaveFileWriter::header(qint64 dataBytes)
{
    constexpr qint64 max32 = std::numeric_limits<quint32>::max();
    // The RIFF size counts everything after its own field: 44 header bytes less the first 8, plus
    // the data. So 32000 data bytes give 32036. Both sizes stop at the 32-bit maximum instead of
    // wrapping round.
    const auto chunkSize = quint32(std::min(dataBytes + 36, max32));
    const auto dataSize = quint32(std::clamp<qint64>(dataBytes, 0, max32));
    // The buffer starts uninitialized, so the puts below must fill exactly headerBytes, in this
    // order.
    QByteArray bytes(headerBytes, Qt::Uninitialized);
    char* p = bytes.data();
    auto put32 = [&p](quint32 v) {
        qToLittleEndian(v, p);
        p += 4;
    };
    auto put16 = [&p](quint16 v) {
        qToLittleEndian(v, p);
        p += 2;
    };
    auto tag = [&p](const char* text) {
        std::copy_n(text, 4, p);
        p += 4;
    };
    tag("RIFF");
    put32(chunkSize);
    tag("WAVE");
    tag("fmt ");
    // The length of the format fields that follow, up to the "data" tag: 2 + 2 + 4 + 4 + 2 + 2.
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(16000);
    put32(quint32(bytesPerSecond));
    put16(2); // block align
    put16(16);
    tag("data");
    put32(dataSize);
    return bytes;
}

WaveFileWriter::WaveFileWriter(const QString& path)
    : m_path(path)
{
    m_fd =
        ::open(PathBytes::encode(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        throw audioFileError("create", path, errno);
    }
    // O_TRUNC keeps the mode of a file that was already there.
    const QByteArray empty = header(0);
    if (::fchmod(m_fd, 0600) != 0 || !writeAll(m_fd, empty.constData(), size_t(empty.size())) ||
        ::lseek(m_fd, 0, SEEK_END) < 0) {
        // close() may change errno, so it is saved first. The descriptor must be closed here
        // because a constructor that throws gets no destructor call.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw audioFileError("create", path, error);
    }
}

WaveFileWriter::~WaveFileWriter()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void WaveFileWriter::write(std::span<const qint16> samples)
{
    if (samples.empty()) {
        return;
    }
    const size_t size = samples.size_bytes();
    bool written = false;
    if constexpr (std::endian::native == std::endian::little) {
        written = writeAll(m_fd, reinterpret_cast<const char*>(samples.data()), size);
    } else {
        std::vector<qint16> little(samples.size());
        qToLittleEndian<qint16>(samples.data(), qsizetype(samples.size()), little.data());
        written = writeAll(m_fd, reinterpret_cast<const char*>(little.data()), size);
    }
    if (!written) {
        throw audioFileError("write", m_path, errno);
    }
    m_dataBytes += qint64(size);
}

void WaveFileWriter::checkpoint()
{
    // The header goes first so that the one sync covers it together with the samples it counts.
    writeHeader();
    if (::fdatasync(m_fd) != 0) {
        throw audioFileError("save", m_path, errno);
    }
}

void WaveFileWriter::writeHeader()
{
    // pwrite leaves the position at the end of the file for the next samples.
    const QByteArray bytes = header(m_dataBytes);
    if (!writeAll(m_fd, bytes.constData(), size_t(bytes.size()), 0)) {
        throw audioFileError("save", m_path, errno);
    }
}

void WaveFileWriter::close()
{
    checkpoint();
    // Reached only when the checkpoint succeeded. m_fd is cleared so that the destructor does not
    // close the same number again.
    const int fd = m_fd;
    m_fd = -1;
    ::close(fd);
}

qint64 WaveFileWriter::repair(const QString& path)
{
    // Only a file no one else could have put there or changed: a link is never followed into
    // another file to rewrite it.
    PrivateFiles::checkOwnFile(path);
    const QByteArray native = PathBytes::encode(path);
    struct stat info
    {};
    if (::stat(native.constData(), &info) != 0) {
        throw audioFileError("read", path, errno);
    }
    // Rounds down to whole 2-byte samples: a file of 32045 bytes has 32001 after the header, of
    // which 32000 are kept.
    const qint64 dataBytes = std::max<qint64>(info.st_size - headerBytes, 0) / 2 * 2;
    if (dataBytes == 0) {
        return 0;
    }
    const Descriptor fd(::open(native.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    const QByteArray bytes = header(dataBytes);
    // The steps stop at the first failure, so errno belongs to it, and it is read before `fd`
    // closes the file.
    if (fd.get() < 0 || ::ftruncate(fd.get(), headerBytes + dataBytes) != 0 ||
        !writeAll(fd.get(), bytes.constData(), size_t(bytes.size()), 0) || ::fsync(fd.get()) != 0) {
        throw audioFileError("repair", path, errno);
    }
    // Multiplying first keeps parts of a second: 3200 bytes give 100 ms.
    return dataBytes * 1000 / bytesPerSecond;
}
