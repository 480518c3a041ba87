/*
 * Mixes two sample queues into 16-bit audio and cuts the result into overlapping sections, each
 * with a file of level records beside it. The owner opens the first section, appends to the queues
 * and calls drain(), which passes samples to emitSamples(). That writes them, remembers the latest
 * audio and records as the next overlap, and changes section when one is full. At the end,
 * drain(true) comes first, then writeEnvelopeFrame(), then closeSection(), which does not write a
 * partly filled envelope frame itself.
 */
#include "audio/SectionWriter.h"

#include "audio/EnvelopeFile.h"
#include "audio/WaveFileWriter.h"
#include "platform/PathBytes.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// write() may take only part of a record or be interrupted by a signal, so the loop goes on from
// the first byte not yet written.
void writeRecord(int fd, const QByteArray& record, const QString& path)
{
    const char* data = record.constData();
    size_t size = size_t(record.size());
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw audioFileError("write", path, errno);
        }
        data += n;
        size -= size_t(n);
    }
}

// Clamping before the conversion keeps a loud sum inside 16 bits: 0.8 + 0.7 is held at 1.0 and
// becomes 32767.
qint16 mixed(float microphone, float system)
{
    return qint16(std::clamp(microphone + system, -1.0f, 1.0f) * 32767.0f);
}

} // namespace

// Turns the configured times into sample counts once: a 100 ms envelope frame at 16,000 Hz would
// be 1,600 samples. The tail limit is a number of envelope records, not samples.
SectionWriter::SectionWriter(QString directory, bool hasSystemSource,
                             SectionWriterConfiguration configuration)
    : systemSourceActive(hasSystemSource)
    , m_directory(std::move(directory))
    , m_configuration(configuration)
    , m_sectionLength(qint64(configuration.sectionSeconds) * configuration.sampleRate)
    , m_overlapLength(qint64(configuration.overlapSeconds) * configuration.sampleRate)
    , m_frameLength(qint64(configuration.sampleRate) * configuration.envelopeFrameMs / 1000)
    , m_tailFrameLimit(size_t(configuration.overlapSeconds * 1000 / configuration.envelopeFrameMs))
    , m_allowedLag(qint64(configuration.maximumLagSeconds * configuration.sampleRate))
    , m_checkpointInterval(qint64(configuration.checkpointSeconds * configuration.sampleRate))
{}

// Only releases the descriptor: no pending frame is written and no end is reported, so
// closeSection() has to come before destruction.
SectionWriter::~SectionWriter()
{
    if (m_envelope >= 0) {
        ::close(m_envelope);
    }
}

QString SectionWriter::sectionPath(qint64 index, const char* extension) const
{
    return m_directory + QStringLiteral("/part-%1.%2").arg(index).arg(QLatin1String(extension));
}

QString SectionWriter::sectionAudioPath(qint64 index) const
{
    return sectionPath(index, "wav");
}

// The previous section must be closed first, since m_envelope is overwritten here without being
// closed.
void SectionWriter::openSection(const std::vector<qint16>& carrying,
                                const std::vector<QByteArray>& frames)
{
    // The index moves on only once the section exists: a retry after a failed open makes the
    // same section again, and the open section stays the one that holds the data.
    const qint64 index = m_sectionIndex + 1;
    const QString wavePath = sectionPath(index, "wav");
    const QString envelopePath = sectionPath(index, "env");
    std::unique_ptr<WaveFileWriter> wave;
    int envelope = -1;
    try {
        wave = std::make_unique<WaveFileWriter>(wavePath);
        envelope = ::open(PathBytes::encode(envelopePath).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (envelope < 0) {
            throw audioFileError("create", envelopePath, errno);
        }
        // O_TRUNC keeps the mode of a file that was already there.
        if (::fchmod(envelope, 0600) != 0) {
            throw audioFileError("create", envelopePath, errno);
        }
        wave->write(carrying);
        for (const QByteArray& record : frames) {
            writeRecord(envelope, record, envelopePath);
        }
    } catch (...) {
        // Never reported, and only a copy of the section before: nothing may find it later.
        if (envelope >= 0) {
            ::close(envelope);
            ::unlink(PathBytes::encode(envelopePath).constData());
        }
        if (wave) {
            wave.reset();
            ::unlink(PathBytes::encode(wavePath).constData());
        }
        throw;
    }
    m_sectionIndex = index;
    m_wave = std::move(wave);
    m_envelope = envelope;
    // Carried samples count towards the section's length but not towards m_writtenSamples, so the
    // overlap shortens the new audio a section can take.
    m_sectionSamples = qint64(carrying.size());
    if (onSectionOpened) {
        // The start lies before the current position by the overlap: at 16,000 Hz, 160,000 samples
        // written and 32,000 carried give 8,000 ms.
        onSectionOpened(m_sectionIndex, (m_writtenSamples - qint64(carrying.size())) * 1000 /
                                            m_configuration.sampleRate);
    }
}

void SectionWriter::drain(bool flush)
{
    // The queues are left as they are, so samples that arrive before the first section are kept
    // for it.
    if (m_sectionIndex < 0) {
        return;
    }
    if (!systemSourceActive) {
        emitSamples(microphoneQueue.data(), nullptr, microphoneQueue.size());
        microphoneQueue.clear();
        return;
    }
    // The stretch both sources cover is written first. After it at least one queue is empty, so at
    // most one of the two blocks below has anything to write.
    const size_t both = std::min(microphoneQueue.size(), systemQueue.size());
    if (both > 0) {
        emitSamples(microphoneQueue.data(), systemQueue.data(), both);
        microphoneQueue.erase(microphoneQueue.begin(), microphoneQueue.begin() + long(both));
        systemQueue.erase(systemQueue.begin(), systemQueue.begin() + long(both));
    }
    // A source that is ahead waits for the other up to this many samples. With a lag of 8,000 and
    // 12,000 queued, 4,000 are written alone and 8,000 stay to be mixed.
    const size_t lag = flush ? 0 : size_t(m_allowedLag);
    if (microphoneQueue.size() > lag) {
        const size_t ahead = microphoneQueue.size() - lag;
        emitSamples(microphoneQueue.data(), nullptr, ahead);
        microphoneQueue.erase(microphoneQueue.begin(), microphoneQueue.begin() + long(ahead));
    }
    if (systemQueue.size() > lag) {
        const size_t ahead = systemQueue.size() - lag;
        emitSamples(nullptr, systemQueue.data(), ahead);
        systemQueue.erase(systemQueue.begin(), systemQueue.begin() + long(ahead));
    }
}

void SectionWriter::emitSamples(const float* microphone, const float* system, size_t count)
{
    size_t done = 0;
    while (done < count) {
        // Checked before writing, so a section that was filled exactly is followed by a new one
        // only when more samples arrive.
        if (m_sectionSamples >= m_sectionLength) {
            const std::vector<qint16> carried(m_tail.begin(), m_tail.end());
            const std::vector<QByteArray> frames(m_tailFrames.begin(), m_tailFrames.end());
            closeSection();
            openSection(carried, frames);
        }
        // The chunk stops at whichever comes first: the end of the input, of the section or of the
        // envelope frame. With 500 samples left, room for 300 and 200 missing from the frame, it
        // is 200.
        const size_t n = size_t(std::min({qint64(count - done), m_sectionLength - m_sectionSamples,
                                          m_frameLength - m_frameCount}));
        m_mixed.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const float m = microphone ? microphone[done + i] : 0.0f;
            const float s = system ? system[done + i] : 0.0f;
            m_mixed[i] = mixed(m, s);
            // Levels are summed per source before mixing and clamping, so the envelope shows each
            // source on its own.
            m_microphoneSquares += double(m) * double(m);
            m_systemSquares += double(s) * double(s);
        }
        if (m_wave) {
            m_wave->write(m_mixed);
        }
        // The tail is not cleared when a section changes; it holds the last mixed samples, up to
        // the overlap length.
        m_tail.insert(m_tail.end(), m_mixed.begin(), m_mixed.end());
        while (qint64(m_tail.size()) > m_overlapLength) {
            m_tail.pop_front();
        }
        done += n;
        m_sectionSamples += qint64(n);
        m_writtenSamples += qint64(n);
        m_samplesSinceCheckpoint += qint64(n);
        m_frameCount += qint64(n);
        // The count carries on across a section change, so a frame begun in one section is
        // recorded in the next if it fills there.
        if (m_frameCount >= m_frameLength) {
            writeEnvelopeFrame();
        }
        // The floor of 1 makes a zero interval mean a checkpoint after every chunk.
        if (m_samplesSinceCheckpoint >= std::max<qint64>(m_checkpointInterval, 1)) {
            checkpoint();
        }
    }
}

void SectionWriter::writeEnvelopeFrame()
{
    if (m_frameCount < 1) {
        return;
    }
    // Divides by the samples really counted, so a short last frame still gets its true level.
    const auto level = [this](double squares) {
        return float(std::sqrt(squares / double(m_frameCount)));
    };
    const QByteArray record =
        EnvelopeFile::encode(level(m_microphoneSquares), level(m_systemSquares));
    if (m_envelope >= 0) {
        writeRecord(m_envelope, record, sectionPath(m_sectionIndex, "env"));
    }
    // Kept after writing too, because openSection() puts these records at the start of the next
    // envelope file.
    m_tailFrames.push_back(record);
    while (m_tailFrames.size() > m_tailFrameLimit) {
        m_tailFrames.pop_front();
    }
    m_frameCount = 0;
    m_microphoneSquares = 0;
    m_systemSquares = 0;
}

void SectionWriter::checkpoint()
{
    // Reset before the sync, so after a failure the next automatic attempt comes a full interval
    // later.
    m_samplesSinceCheckpoint = 0;
    if (m_wave) {
        m_wave->checkpoint();
    }
    if (m_envelope >= 0 && ::fdatasync(m_envelope) != 0) {
        throw audioFileError("save", sectionPath(m_sectionIndex, "env"), errno);
    }
}

void SectionWriter::closeSection()
{
    if (!m_wave) {
        return;
    }
    m_wave->close();
    // The envelope is synchronised before its descriptor is closed, so a failure is thrown while
    // the section still counts as open.
    if (::fdatasync(m_envelope) != 0) {
        throw audioFileError("save", sectionPath(m_sectionIndex, "env"), errno);
    }
    ::close(m_envelope);
    m_envelope = -1;
    // With m_wave empty a second call returns at once; m_sectionIndex stays, so the next section
    // gets the following number.
    m_wave.reset();
    m_samplesSinceCheckpoint = 0;
    if (onSectionClosed) {
        // The end is the full recording time so far, which lies after the next section's start by
        // the carried overlap.
        onSectionClosed(m_sectionIndex, m_writtenSamples * 1000 / m_configuration.sampleRate);
    }
}
