#include "audio/DictationPCMWriter.h"

#include "audio/PCMLevel.h"
#include "audio/WaveFileWriter.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"

#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDictationAudio, "ondrel.dictation-audio")

// The writer's thread. A block arrives every 20 ms, so each one costs a wake-up: the thread
// sleeps only on its own condition, and whoever hands over work wakes it after letting go of the
// lock, so it never wakes only to wait for that lock.
class DictationPCMWriter::Queue
{
public:
    Queue()
        : m_thread([this] { run(); })
    {}
    // Runs what was handed over first.
    ~Queue()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void post(std::function<void()> work)
    {
        bool asleep = false;
        {
            std::lock_guard lock(m_mutex);
            m_work.push_back(std::move(work));
            asleep = m_asleep;
        }
        if (asleep) {
            m_wake.notify_one();
        }
    }

    // Runs `work` after everything handed over before it and waits for its result.
    template <class Work> auto runInOrder(Work work)
    {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void run()
    {
        ::pthread_setname_np(::pthread_self(), "dictation-audio");
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (m_work.empty() && !m_quit) {
                m_asleep = true;
                m_wake.wait(lock);
                m_asleep = false;
            }
            if (m_work.empty()) {
                return;
            }
            std::function<void()> work = std::move(m_work.front());
            m_work.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_asleep = false;
    bool m_quit = false;
    std::thread m_thread;
};

// Syncs a descriptor of its own whenever asked, on a detached thread, so that nobody waits for
// the disk: the writer lets go of it and it ends after its last sync.
class DictationPCMWriter::Syncer
{
public:
    Syncer(const QString& path, int descriptor, StorageSync sync)
        : m_shared(std::make_shared<Shared>())
    {
        m_shared->descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (m_shared->descriptor < 0) {
            throw audioFileError("save", path, errno);
        }
        std::thread([shared = m_shared, sync = std::move(sync)] { run(*shared, sync); }).detach();
    }
    ~Syncer()
    {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->done = true;
        }
        m_shared->changed.notify_one();
    }
    // Called once from the syncer's thread after its last sync, when a sync failed that the
    // writer never reported: the final one, or one the writer's last checkpoint came too soon
    // to see.
    void onUnreportedFailure(std::function<void()> report)
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->unreportedFailure = std::move(report);
    }
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

    void request()
    {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->wanted = true;
        }
        m_shared->changed.notify_one();
    }
    // The errno of the first sync that failed, or 0. Once read as a failure, it counts as
    // reported.
    int error() const
    {
        const int error = m_shared->error;
        if (error != 0) {
            m_shared->reported = true;
        }
        return error;
    }

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool wanted = false;
        bool done = false;
        int descriptor = -1;
        std::atomic<int> error{0};
        std::atomic<bool> reported{false};
        std::function<void()> unreportedFailure; // under the mutex
    };

    static void run(Shared& s, const StorageSync& sync)
    {
        ::pthread_setname_np(::pthread_self(), "dictation-sync");
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.changed.wait(lock, [&s] { return s.wanted || s.done; });
            if (!s.wanted) {
                break;
            }
            s.wanted = false;
            lock.unlock();
            if (sync(s.descriptor) != 0) {
                const int error = errno;
                int none = 0;
                s.error.compare_exchange_strong(none, error);
                qCWarning(lcDictationAudio)
                    << "recording not saved to disk:" << qt_error_string(error);
            }
            lock.lock();
        }
        ::close(s.descriptor);
        const std::function<void()> report = std::move(s.unreportedFailure);
        lock.unlock();
        if (s.error != 0 && !s.reported && report) {
            report();
        }
    }

    std::shared_ptr<Shared> m_shared;
};

DictationPCMWriter::DictationPCMWriter(const QString& path, CapacityQuery capacity,
                                       StorageSync sync)
    : m_path(path)
    , m_capacity(std::move(capacity))
    , m_writer(std::make_unique<WaveFileWriter>(path))
    , m_syncer(std::make_unique<Syncer>(path, m_writer->descriptor(), std::move(sync)))
    , m_queue(std::make_unique<Queue>())
{}

DictationPCMWriter::~DictationPCMWriter()
{
    m_queue.reset();
}

int DictationPCMWriter::dataSync(int descriptor)
{
    return ::fdatasync(descriptor);
}

void DictationPCMWriter::append(std::vector<float> samples)
{
    m_queue->post([this, samples = std::move(samples)] { process(samples); });
}

DictationPCMWriter::Snapshot DictationPCMWriter::snapshot() const
{
    return Snapshot{double(m_bytes) / double(WaveFileWriter::bytesPerSecond), m_level,
                    m_voicedBlocks > 1};
}

void DictationPCMWriter::waitForQueue()
{
    m_queue->runInOrder([] {});
}

void DictationPCMWriter::stop()
{
    m_queue->runInOrder([this] {
        if (!m_writer) {
            return;
        }
        if (!m_failed && !m_metering.empty()) {
            meter(m_metering); // the last words' span, however short
        }
        try {
            m_writer->writeHeader();
            // The last sync ends after the stop: its failure reaches the owner from the
            // syncer's thread, unless writing had failed already.
            if (!m_failed && onLastWriteFailed) {
                m_syncer->onUnreportedFailure(onLastWriteFailed);
            }
            m_syncer->request();
        } catch (const FileError& error) {
            LogFile::warn(lcDictationAudio(), "final header not written:", error);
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
    if (::statvfs(PathBytes::encode(path).constData(), &info) != 0) {
        throw audioFileError("measure the free space of", path, errno);
    }
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void DictationPCMWriter::meter(std::span<const float> samples)
{
    const float rms = PCMLevel::rms(samples);
    ++m_totalBlocks;
    if (isVoiced(rms)) {
        ++m_voicedBlocks;
    }
    m_level = displayLevel(rms);
    m_metering.clear();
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
        LogFile::warn(lcDictationAudio(), "recording not written:", error);
        fail();
        return;
    }

    for (size_t at = 0; at < samples.size();) {
        const size_t take = std::min(samples.size() - at, size_t(meterSamples) - m_metering.size());
        const auto part = std::span(samples).subspan(at, take);
        at += take;
        if (m_metering.empty() && take == size_t(meterSamples)) {
            meter(part);
            continue;
        }
        m_metering.insert(m_metering.end(), part.begin(), part.end());
        if (m_metering.size() == size_t(meterSamples)) {
            meter(m_metering);
        }
    }

    const qint64 bytes = m_bytes;
    if (bytes - m_checkpointBytes < checkpointInterval) {
        return;
    }
    try {
        if (const int error = m_syncer->error()) {
            throw audioFileError("save", m_path, error);
        }
        m_writer->writeHeader();
        m_syncer->request();
        m_checkpointBytes = bytes;
        const std::optional<qint64> free = m_capacity ? m_capacity(m_path) : std::nullopt;
        if (free && *free < minimumFreeBytes) {
            throw audioFileError("keep writing", m_path, ENOSPC);
        }
    } catch (const FileError& error) {
        LogFile::warn(lcDictationAudio(), "recording stopped:", error);
        fail();
    }
}
