#pragma once

#include "audio/NoteAudioSource.h"

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

class PCMResampler;
class PulseAudio;
class PulseRecordStream;

// The microphone: the default capture source of the sound server, optionally with voice
// processing. Frames are converted to 16 kHz mono (the mean of all channels) as they come and
// handed out in blocks of 4096 frames' worth at the source's own rate, so every owner gets the same
// blocks whatever fragment sizes the server delivers.
//
// Voice processing runs in this process: the canceller (VoiceProcessingFeed) takes the
// microphone with what the default output plays, recorded from its monitor, as the echo's
// reference, and removes that from the microphone, with noise suppression. Nothing is loaded into
// the sound server. The microphone waits for a late reference no more than a few tens of ms,
// and not at all for one that stops or never comes. Where the canceller
// cannot run (the monitor does not open, say) the microphone is recorded without it, and the log
// says so.
//
// A change of the default source, a stream the server ended, or a reconnected server rebuilds the
// capture on the source's own thread (a stream moved to another source keeps its format and
// simply goes on); when that fails, capture stops and `onFailure` hears why. A change of the
// default output, with voice processing, reopens only the reference there: the microphone records
// on and loses nothing. stop() always wins over such a rebuild: once it returns, no stream
// is open. A server that stops answering sends no event at all: a running stream that is not
// suspended and delivers nothing for `stallTimeout` also ends capture with `onFailure`.
//
// stop() never waits for the sound server: it withdraws the waits of a configuration under way,
// so a frozen server holds up no owner's thread (the window's).
class EngineMicrophoneSource : public NoteAudioSource
{
public:
    static constexpr int blockFrames = 4096;
    // 20 ms at 48 kHz: a recording that must lose little to a crash hands out its audio at
    // least this often, and no more often than the server's 20 ms fragments come.
    static constexpr int shortBlockFrames = 960;
    // Blocks are `framesAt48k` frames at 48 kHz and above; a slower source gets blocks of the
    // same duration (about 85 ms for the default), so no more audio waits here for a block to
    // fill, where a crash would lose it.
    static int blockFramesAt(int rate, int framesAt48k = blockFrames);
    static constexpr std::chrono::milliseconds stallTimeout{5000};
    // How long a stop waits for the audio the server already made to reach it: a loop thread
    // that a busy machine held back catches up in far less once it runs.
    static constexpr std::chrono::milliseconds stopCatchUp{300};

    // `startTimeout` bounds all of start()'s waits for the sound server together; blocks are
    // `framesAt48k` frames long at 48 kHz.
    EngineMicrophoneSource(std::shared_ptr<PulseAudio> pulse, bool voiceProcessing,
                           std::chrono::milliseconds startTimeout = std::chrono::seconds(3),
                           int framesAt48k = blockFrames);
    ~EngineMicrophoneSource() override;

    QString displayName() const override;
    void start() override;
    void stop() override;

    bool isRunning() const;
    bool voiceProcessingActive() const;
    bool voiceProcessingRefused() const;
    // Waits until no rebuild is queued or running (for tests and orderly shutdown).
    void waitForRebuilds();
    // Frames taken from the server since the source was made, for tests and diagnostics.
    qint64 capturedFrames() const { return m_capturedFrames; }
    // Test builds call `hook` on the rebuild thread as a rebuild (of the capture, or of the
    // reference alone) begins, so a test can stop the source at that very moment.
    void setRebuildHook(std::function<void()> hook) { m_rebuildHook = std::move(hook); }

private:
    struct Delivery;

    using Deadline = std::chrono::steady_clock::time_point;

    // These run with m_stateMutex held; `stop` ends their waits for the server.
    void configure(Deadline deadline, std::stop_token stop);
    void configureEngine(Deadline deadline, std::stop_token stop);
    // The canceller and the record stream of the default output's monitor; throws PulseError.
    void openReference(const std::shared_ptr<Delivery>& delivery, Deadline deadline,
                       std::stop_token stop);
    void tearDown(std::vector<float>& flushed);
    std::stop_token stopToken();

    void scheduleRebuild();
    void rebuild();
    // A change of the default output: the reference follows it, the microphone records on.
    void scheduleReferenceRebuild();
    void rebuildReference();
    // The watchdog's thread: notices a stream that delivers nothing.
    void watch();
    void stopWatching();
    void stalled();
    void deliver(std::vector<float> samples);

    std::shared_ptr<PulseAudio> m_pulse;
    const bool m_wantsVoiceProcessing;
    const std::chrono::milliseconds m_startTimeout;
    const int m_blockFramesAt48k;

    // Held by a rebuild from its start to its last callback, and by stop(): no callback of a
    // rebuild runs once stop() has returned. Taken before m_stateMutex.
    std::recursive_mutex m_callbackMutex;
    // Orders start(), stop() and rebuilds. Lock order: m_stateMutex, then the sound server's
    // loop lock, then a delivery's lock.
    mutable std::mutex m_stateMutex;
    std::unique_ptr<PulseRecordStream> m_stream;
    // What the default output plays, while voice processing is active.
    std::unique_ptr<PulseRecordStream> m_reference;
    // Read by the server's notices, which may not take m_stateMutex.
    std::atomic<bool> m_followsOutput{false};
    int m_subscription = 0;
    bool m_running = false;
    // Moved on by start() and stop(): a rebuild begun before either is no longer wanted.
    std::atomic<quint64> m_generation{0};
    // Renewed by start(), requested by stop() before it takes any lock.
    std::mutex m_stopMutex;
    std::stop_source m_stop;
    bool m_voiceProcessingRefused = false;
    bool m_voiceProcessingActive = false;

    // What the loop thread uses for the current stream; replaced at each configuration.
    std::shared_ptr<Delivery> m_delivery;
    std::atomic<qint64> m_capturedFrames{0};

    std::mutex m_rebuildMutex;
    bool m_rebuildQueued = false;
    bool m_referenceRebuildQueued = false;
    std::atomic<bool> m_rebuilding{false};
    std::atomic<bool> m_suspended{false};

    std::thread m_watchdog;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchQuit = false;
    std::function<void()> m_rebuildHook;
    QThreadPool m_pool;
};
