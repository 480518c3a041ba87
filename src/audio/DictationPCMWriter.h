#pragma once

#include <QString>

#include <atomic>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class WaveFileWriter;

// Writes a dictation's 16 kHz float blocks to its WAV file on a serial queue of its own:
// converts them to 16-bit samples and writes each block as it comes, meters the audio for the
// level and for speech in spans of `meterSamples`, rewrites the header about once a second and
// stops writing for good when the disk is nearly full. The spans keep "speech" meaning two
// voiced stretches of about 85 ms whatever size the blocks come in: the microphone hands out
// short blocks, so that a crash loses little.
//
// append() may be called from any thread. snapshot() reads what the queue last published and
// never waits for it, so a writer stuck in a write cannot hold its caller; stop() waits for the
// queue, so a snapshot taken after stop() counts every block appended before it. The file is
// forced to storage by a thread of its own: a busy disk takes hundreds of milliseconds to sync,
// and neither the next blocks (lost at a crash while they wait) nor stop() wait for that.
class DictationPCMWriter
{
public:
    struct Snapshot
    {
        double seconds = 0;
        double level = 0; // 0...1
        bool speech = false;
    };
    // The free bytes of the volume that holds `path`; nothing when unknown. Throws FileError
    // when the query fails.
    using CapacityQuery = std::function<std::optional<qint64>(const QString& path)>;
    // Forces an open file to storage: 0, or -1 with errno set.
    using StorageSync = std::function<int(int descriptor)>;

    static constexpr qint64 checkpointInterval = 32000;    // one second of audio
    static constexpr qint64 minimumFreeBytes = 16'000'000; // below this, writing stops
    static constexpr float speechThresholdDecibels = -50.0f;
    static constexpr int meterSamples = 1365; // 85 ms, 4096 frames at 48 kHz

    // Creates the file (throws FileError).
    explicit DictationPCMWriter(const QString& path, CapacityQuery capacity = volumeCapacity,
                                StorageSync sync = dataSync);
    // Waits for the queue; the file is closed without a final header if stop() was not called.
    // The last sync may still be running: it ends on its own.
    ~DictationPCMWriter();

    DictationPCMWriter(const DictationPCMWriter&) = delete;
    DictationPCMWriter& operator=(const DictationPCMWriter&) = delete;

    void append(std::vector<float> samples);
    Snapshot snapshot() const;
    // Waits until every block appended so far has been handled (for tests and benchmarks).
    void waitForQueue();
    // The final header, and the last sync asked for without waiting for it. A failure of the
    // header only marks the writer failed; a failure of the last sync goes to onLastWriteFailed.
    void stop();

    // Called on the writer's queue, once, when writing fails.
    std::function<void()> onFailure;
    // Called once from a thread of the writer's after stop() (the writer may be gone by then)
    // when the file did not reach storage whole: the last sync failed, or a sync whose failure
    // onFailure never reported. Not called when writing had failed before the stop.
    std::function<void()> onLastWriteFailed;

    static std::optional<qint64> volumeCapacity(const QString& path);
    static int dataSync(int descriptor);

    // The sample rules, shared with whoever meters the same way.
    static std::vector<qint16> toInt16(std::span<const float> samples);
    static float decibels(float rms);
    static bool isVoiced(float rms);
    static double displayLevel(float rms);

private:
    void process(const std::vector<float>& samples);
    void meter(std::span<const float> samples);
    void fail();

    QString m_path;
    CapacityQuery m_capacity;
    // Queue state.
    std::unique_ptr<WaveFileWriter> m_writer;
    int m_totalBlocks = 0;
    std::vector<float> m_metering; // the span being gathered, fewer than meterSamples
    qint64 m_checkpointBytes = 0;
    bool m_failed = false;
    // Written on the queue only, read from any thread.
    std::atomic<int> m_voicedBlocks{0};
    std::atomic<qint64> m_bytes{0};
    std::atomic<double> m_level{0};

    class Syncer;
    std::unique_ptr<Syncer> m_syncer;
    // One thread: blocks are handled in the order they came. Last, so it ends first.
    class Queue;
    std::unique_ptr<Queue> m_queue;
};
