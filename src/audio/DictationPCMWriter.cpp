#include "audio/DictationPCMWriter.h"

#include "audio/PCMLevel.h"
#include "audio/WaveFileWriter.h"

#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <sys/statvfs.h>

Q_LOGGING_CATEGORY(lcDictationAudio, "ondrel.dictation-audio")

namespace {

// Runs `work` on the serial queue after everything queued before it and waits for its result.
// (A QFuture's wait may run a queued task on the waiting thread, out of order: not here.)
template <class Work> auto runInOrder(QThreadPool& queue, Work work)
{
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue.start([&task] { task(); });
    return result.get();
}

} // namespace

DictationPCMWriter::DictationPCMWriter(const QString& path, CapacityQuery capacity)
    : m_path(path)
    , m_capacity(std::move(capacity))
    , m_writer(std::make_unique<WaveFileWriter>(path))
{
    m_queue.setObjectName(QStringLiteral("dictation-audio"));
    m_queue.setMaxThreadCount(1);
}

DictationPCMWriter::~DictationPCMWriter()
{
    m_queue.waitForDone();
}

void DictationPCMWriter::append(std::vector<float> samples)
{
    m_queue.start([this, samples = std::move(samples)] { process(samples); });
}

DictationPCMWriter::Snapshot DictationPCMWriter::snapshot() const
{
    return Snapshot{double(m_bytes) / double(WaveFileWriter::bytesPerSecond), m_level,
                    m_voicedBlocks > 1};
}

void DictationPCMWriter::waitForQueue()
{
    runInOrder(m_queue, [] {});
}

void DictationPCMWriter::stop()
{
    runInOrder(m_queue, [this] {
        if (!m_writer) {
            return;
        }
        try {
            m_writer->close();
        } catch (const FileError& error) {
            qCWarning(lcDictationAudio) << "final header not written:" << error.what();
            m_failed = true;
        }
        m_writer.reset();
    });
}

std::vector<qint16> DictationPCMWriter::toInt16(std::span<const float> samples)
{
    std::vector<qint16> converted(samples.size());
    std::transform(samples.begin(), samples.end(), converted.begin(), [](float sample) {
        const float scaled = sample * 32767.0f;
        if (!std::isfinite(scaled)) {
            return qint16(0);
        }
        return qint16(std::clamp(std::trunc(scaled), -32768.0f, 32767.0f));
    });
    return converted;
}

float DictationPCMWriter::decibels(float rms)
{
    return rms == 0 ? -160.0f : 20.0f * std::log10(rms);
}

bool DictationPCMWriter::isVoiced(float rms)
{
    const float db = decibels(rms);
    return std::isfinite(db) && db >= speechThresholdDecibels;
}

double DictationPCMWriter::displayLevel(float rms)
{
    if (rms == 0) {
        return 0;
    }
    // -54 dBFS and below shows empty, -6 dBFS and above full.
    return std::clamp((20.0 * std::log10(double(rms)) + 54.0) / 48.0, 0.0, 1.0);
}

std::optional<qint64> DictationPCMWriter::volumeCapacity(const QString& path)
{
    struct statvfs info
    {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) {
        throw audioFileError("measure the free space of", path, errno);
    }
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void DictationPCMWriter::fail()
{
    m_failed = true;
    if (onFailure) {
        onFailure();
    }
}

void DictationPCMWriter::process(const std::vector<float>& samples)
{
    if (!m_writer || m_failed) {
        return;
    }
    try {
        m_writer->write(toInt16(samples));
        m_bytes = m_writer->dataBytes();
    } catch (const FileError& error) {
        qCWarning(lcDictationAudio) << "recording not written:" << error.what();
        fail();
        return;
    }

    const float rms = PCMLevel::rms(samples);
    ++m_totalBlocks;
    if (isVoiced(rms)) {
        ++m_voicedBlocks;
    }
    m_level = displayLevel(rms);

    const qint64 bytes = m_bytes;
    if (bytes - m_checkpointBytes < checkpointInterval) {
        return;
    }
    try {
        m_writer->checkpoint();
        m_checkpointBytes = bytes;
        const std::optional<qint64> free = m_capacity ? m_capacity(m_path) : std::nullopt;
        if (free && *free < minimumFreeBytes) {
            throw audioFileError("keep writing", m_path, ENOSPC);
        }
    } catch (const FileError& error) {
        qCWarning(lcDictationAudio) << "recording stopped:" << error.what();
        fail();
    }
}
