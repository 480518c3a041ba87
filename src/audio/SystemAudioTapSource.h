#pragma once

#include "audio/NoteAudioSource.h"

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/PulseAudio.h"

// The computer's audio: a record stream on the default sink's monitor, downmixed over all its
// channels and resampled to 16 kHz. A monitor hears everything the sink plays, this program's
// own sounds included.
//
// The server resolves the monitor to a fixed source when the stream opens, so the stream never
// follows a later default sink by itself: a default-sink change, a server that comes back, a
// stream the server ended, or one it moved elsewhere (a rescued monitor stream lands on the
// default source, the microphone) reopens it on the default sink's monitor. Data of a moved
// stream is dropped until then. When no reopen succeeds, capture stops and `onFailure` hears
// why. Blocks reach `onSamples` on the source's own thread, never the sound server's.
class SystemAudioTapSource : public NoteAudioSource
{
public:
    static inline const QString monitorSource = QStringLiteral("@DEFAULT_MONITOR@");

    explicit SystemAudioTapSource(std::shared_ptr<PulseAudio> pulse,
                                  std::chrono::milliseconds startTimeout = std::chrono::seconds(3));
    ~SystemAudioTapSource() override;

    // Whether the computer's audio can be recorded: the server has a default sink.
    static bool systemAudioSupported(const PulseAudio& pulse);

    QString displayName() const override { return QStringLiteral("Computer audio"); }
    // Throws NoteCaptureError::systemAudioUnavailable without a server or a default sink.
    void start() override;
    void stop() override;

    bool isRunning() const;
    // Times the stream was opened again, for tests.
    int reopenCount() const { return m_reopens; }
    // The source the current stream records, for tests.
    QString recordedSource() const;
    // For tests: the current stream's position once it has caught up with the server (up to
    // `bound`); none without a stream.
    std::optional<PulseRecordStream::Position> streamPosition(std::chrono::milliseconds bound);
    // Frames the server delivered to this source's streams, at their rate, for tests.
    qint64 framesReceived() const { return m_framesReceived; }
    // How long a stop waits for what the server already holds, as the microphone does.
    static constexpr std::chrono::milliseconds stopCatchUp{300};
    // Test builds call `hook` on the reopen thread as a reopen begins, before it waits for the
    // server, so a test can stop the source while a reopen waits.
    void setReopenHook(std::function<void()> hook) { m_reopenHook = std::move(hook); }

private:
    struct Delivery;
    struct Opened
    {
        std::unique_ptr<PulseRecordStream> stream;
        std::shared_ptr<Delivery> delivery;
    };

    // Touches no member but the server, so it runs without the locks: a reopen waits for the
    // server without holding up stop(), and stop() ends that wait through `stop`.
    Opened open(std::chrono::milliseconds timeout, std::stop_token stop = {});
    std::stop_token stopToken();
    void scheduleReopen();
    void reopen();

    std::shared_ptr<PulseAudio> m_pulse;
    const std::chrono::milliseconds m_startTimeout;

    // Held while a block is handed out or a failure reported, and by stop(): no callback runs
    // once stop() returns. Never held while waiting for the server.
    std::recursive_mutex m_callbackMutex;
    // Lock order: m_stateMutex, then the sound server's loop lock, then a delivery's lock.
    mutable std::mutex m_stateMutex;
    std::unique_ptr<PulseRecordStream> m_stream;
    std::shared_ptr<Delivery> m_delivery;
    int m_subscription = 0;
    bool m_running = false;
    // Moved on by start() and stop(): a reopen begun before either is no longer wanted.
    std::atomic<quint64> m_generation{0};
    std::atomic<int> m_reopens{0};
    std::atomic<qint64> m_framesReceived{0};
    // Renewed by start(), requested by stop(): a destructor never waits for a reopen's server.
    std::mutex m_stopMutex;
    std::stop_source m_stop;
    std::function<void()> m_reopenHook;

    std::mutex m_reopenMutex;
    bool m_reopenQueued = false;
    // The pool's thread while it hands out a block: a stop from within onSamples does not wait
    // for itself.
    std::atomic<std::thread::id> m_handingOut{};
    // The source's own thread: hands out blocks and reopens the stream, in order.
    QThreadPool m_pool;
};
