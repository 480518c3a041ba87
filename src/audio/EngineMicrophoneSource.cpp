#include "audio/EngineMicrophoneSource.h"

#include "audio/NoteCaptureError.h"
#include "audio/PCMDownmix.h"
#include "audio/PCMResampler.h"
#include "audio/SoundServerWait.h"
#include "audio/SystemAudioTapSource.h"
#include "audio/VoiceProcessingFeed.h"
#include "platform/PulseAudio.h"
#include "platform/VoiceProcessor.h"

#include <QLoggingCategory>
#include <QtConcurrent>

Q_LOGGING_CATEGORY(lcMicrophone, "ondrel.microphone")

namespace {
const QString stoppedMessage =
    QStringLiteral("The microphone stopped. The audio captured so far is saved.");

// A rebuild runs on its own thread and may wait for a restarting server: as long as the three
// waits of opening a stream took before they shared one bound.
constexpr std::chrono::milliseconds rebuildTimeout = 3 * PulseAudio::defaultTimeout;

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline)
{
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
}
} // namespace

// The state of one configuration as the loop thread sees it: the rules to turn the microphone's
// frames into 16 kHz mono, the canceller with its reference when voice processing is on, and the
// samples waiting to fill a block. The microphone is converted and processed as it arrives, so
// the canceller sees it at the pace the reference comes.
struct EngineMicrophoneSource::Delivery
{
    std::mutex mutex; // the loop thread and a tear-down may both reach for the pending samples
    std::unique_ptr<PCMResampler> resampler;
    int channels = 1;
    size_t blockSamples = 1;
    std::vector<float> pending; // 16 kHz samples
    std::unique_ptr<VoiceProcessingFeed> feed;
    std::unique_ptr<PCMResampler> referenceResampler;
    int referenceChannels = 1;

    // Every channel counts, with the canceller too: it takes the microphone as it comes, and a
    // voice may be on any input of an audio interface.
    static std::vector<float> mono(const float* frames, size_t frameCount, int channels)
    {
        const float* planes[] = {frames};
        return PCMDownmix::mono(PCMBufferView{planes, channels, int(frameCount), true}, false);
    }

    // Takes new frames, captured from `capturedAt` on (when the server told it); returns the
    // blocks that are now complete.
    std::vector<float> take(const float* frames, size_t frameCount,
                            std::optional<qint64> capturedAt = {})
    {
        std::lock_guard lock(mutex);
        if (!resampler) {
            return {};
        }
        std::vector<float> converted = resampler->convert(mono(frames, frameCount, channels));
        if (feed) {
            converted = feed->processMicrophone(converted, capturedAt);
        }
        return blocksWith(converted);
    }

    // The blocks a reference completes: microphone frames that waited for it.
    std::vector<float> takeReference(const float* frames, size_t frameCount,
                                     std::optional<qint64> capturedAt)
    {
        std::lock_guard lock(mutex);
        if (!feed || !referenceResampler) {
            return {};
        }
        return blocksWith(feed->addReference(
            referenceResampler->convert(mono(frames, frameCount, referenceChannels)), capturedAt));
    }

    std::vector<float> dropReference()
    {
        std::lock_guard lock(mutex);
        return feed ? blocksWith(feed->dropReference()) : std::vector<float>{};
    }

    // A feed for a reference that begins (anew): what the last one holds of the microphone is
    // processed and waits for the next block, so the microphone loses nothing, and its
    // canceller goes on with what it learnt (a new one turns a voice 10 dB down for its first
    // second while it learns the room's noise). False when no canceller can be set up.
    bool renewFeed()
    {
        std::lock_guard lock(mutex);
        std::unique_ptr<VoiceProcessor> processor;
        if (feed) {
            const std::vector<float> rest = feed->flush();
            pending.insert(pending.end(), rest.begin(), rest.end());
            processor = feed->takeProcessor();
            feed.reset();
        }
        if (!processor) {
            processor = VoiceProcessor::create();
        }
        if (!processor) {
            return false;
        }
        feed = std::make_unique<VoiceProcessingFeed>(std::move(processor));
        referenceResampler.reset(); // the new reference tells its format
        return true;
    }

    // No canceller from now on; what it holds of the microphone waits for the next block.
    void endFeed()
    {
        std::lock_guard lock(mutex);
        if (feed) {
            const std::vector<float> rest = feed->flush();
            pending.insert(pending.end(), rest.begin(), rest.end());
            feed.reset();
        }
    }

    // Adds processed samples; returns the blocks that are now complete.
    std::vector<float> blocksWith(const std::vector<float>& processed)
    {
        pending.insert(pending.end(), processed.begin(), processed.end());
        const size_t whole = pending.size() / blockSamples * blockSamples;
        std::vector<float> blocks(pending.begin(), pending.begin() + long(whole));
        pending.erase(pending.begin(), pending.begin() + long(whole));
        return blocks;
    }

    // What is left when the stream ends, the resampler's and the canceller's last samples
    // included, so the last words are not cut off.
    std::vector<float> flush()
    {
        std::lock_guard lock(mutex);
        if (!resampler) {
            return {};
        }
        std::vector<float> rest = resampler->drain();
        if (feed) {
            rest = feed->processMicrophone(rest);
            const std::vector<float> last = feed->flush();
            rest.insert(rest.end(), last.begin(), last.end());
        }
        pending.insert(pending.end(), rest.begin(), rest.end());
        return std::exchange(pending, {});
    }
};

EngineMicrophoneSource::EngineMicrophoneSource(std::shared_ptr<PulseAudio> pulse,
                                               bool voiceProcessing,
                                               std::chrono::milliseconds startTimeout,
                                               int framesAt48k)
    : m_pulse(std::move(pulse))
    , m_wantsVoiceProcessing(voiceProcessing)
    , m_startTimeout(startTimeout)
    , m_blockFramesAt48k(framesAt48k)
{
    m_pool.setMaxThreadCount(1);
}

EngineMicrophoneSource::~EngineMicrophoneSource()
{
    stop();
    m_pool.waitForDone();
}

int EngineMicrophoneSource::blockFramesAt(int rate, int framesAt48k)
{
    constexpr int fullRate = 48000;
    return rate >= fullRate ? framesAt48k : std::max(1, int(qint64(framesAt48k) * rate / fullRate));
}

QString EngineMicrophoneSource::displayName() const
{
    return m_pulse->sourceDescription(m_pulse->defaultSourceName())
        .value_or(QStringLiteral("Microphone"));
}

bool EngineMicrophoneSource::isRunning() const
{
    std::lock_guard lock(m_stateMutex);
    return m_running;
}

bool EngineMicrophoneSource::voiceProcessingActive() const
{
    std::lock_guard lock(m_stateMutex);
    return m_voiceProcessingActive;
}

bool EngineMicrophoneSource::voiceProcessingRefused() const
{
    std::lock_guard lock(m_stateMutex);
    return m_voiceProcessingRefused;
}

void EngineMicrophoneSource::waitForRebuilds()
{
    m_pool.waitForDone();
}

std::stop_token EngineMicrophoneSource::stopToken()
{
    std::lock_guard lock(m_stopMutex);
    return m_stop.get_token();
}

void EngineMicrophoneSource::start()
{
    std::lock_guard lock(m_stateMutex);
    if (m_running) {
        return;
    }
    {
        std::lock_guard stopLock(m_stopMutex);
        if (m_stop.stop_requested()) {
            m_stop = std::stop_source();
        }
    }
    const std::stop_token stop = stopToken();
    const Deadline deadline = std::chrono::steady_clock::now() + m_startTimeout;
    configure(deadline, stop);
    ++m_generation;
    m_running = true;
    if (!m_watchdog.joinable()) {
        m_watchQuit = false;
        m_watchdog = std::thread([this] { watch(); });
    }
    // A rebuild that failed leaves its subscription until stop(); an owner that starts again
    // without stopping must not leave that listener behind to outlive this object.
    if (m_subscription) {
        m_pulse->unsubscribe(m_subscription);
    }
    m_subscription = m_pulse->subscribe([this](PulseAudio::Notice notice) {
        switch (notice) {
        case PulseAudio::Notice::defaultSinkChanged:
            // The reference is the monitor of the output that was the default when it opened.
            if (m_followsOutput) {
                scheduleReferenceRebuild();
            }
            break;
        case PulseAudio::Notice::defaultSourceChanged:
        case PulseAudio::Notice::connected:
            scheduleRebuild();
            break;
        default:
            break;
        }
    });
}

void EngineMicrophoneSource::stop()
{
    ++m_generation; // a rebuild waiting for the server gives up
    {
        // A configuration waiting for the server under the locks gives up too.
        std::lock_guard lock(m_stopMutex);
        m_stop.request_stop();
    }
    stopWatching();
    // Waits for a rebuild's callbacks; re-entered when an owner stops from within one.
    std::lock_guard callbacks(m_callbackMutex);
    std::vector<float> flushed;
    {
        std::lock_guard lock(m_stateMutex);
        m_running = false;
        if (m_subscription) {
            m_pulse->unsubscribe(m_subscription);
            m_subscription = 0;
        }
        // What was said up to the stop is kept even when this process lags behind the server.
        if (m_stream) {
            m_stream->catchUp(stopCatchUp);
        }
        tearDown(flushed);
    }
    deliver(std::move(flushed));
}

void EngineMicrophoneSource::tearDown(std::vector<float>& flushed)
{
    if (m_stream) {
        m_stream->close();
        m_stream.reset();
    }
    if (m_reference) {
        m_reference->close();
        m_reference.reset();
    }
    if (m_delivery) {
        const auto rest = m_delivery->flush();
        flushed.insert(flushed.end(), rest.begin(), rest.end());
        if (m_delivery->feed && m_delivery->feed->resets() > 0) {
            qCInfo(lcMicrophone) << "the echo canceller started afresh"
                                 << m_delivery->feed->resets() << "times";
        }
        m_delivery.reset();
    }
    m_voiceProcessingActive = false;
    m_followsOutput = false;
}

void EngineMicrophoneSource::configure(Deadline deadline, std::stop_token stop)
{
    try {
        configureEngine(deadline, stop);
    } catch (const NoteCaptureError&) {
        if (!m_voiceProcessingActive || stop.stop_requested()) {
            throw;
        }
        qCInfo(lcMicrophone) << "recording without voice processing from now on";
        std::vector<float> none;
        tearDown(none);
        m_voiceProcessingRefused = true;
        configureEngine(deadline, stop);
    }
}

void EngineMicrophoneSource::openReference(const std::shared_ptr<Delivery>& shared,
                                           Deadline deadline, std::stop_token stop)
{
    PulseRecordStream::Callbacks callbacks;
    // Microphone frames that waited for their reference go to the owners as it comes.
    callbacks.onTimedData = [this, shared](const float* frames, size_t count,
                                           std::optional<qint64> capturedAt) {
        deliver(shared->takeReference(frames, count, capturedAt));
    };
    callbacks.onEvent = [this, shared](PulseRecordStream::Event event) {
        // A reference moved elsewhere (a rescued monitor stream lands on the microphone) or
        // ended is no longer what the speakers play: silence stands in until the next
        // configuration or change of output, and the microphone goes on.
        if (event == PulseRecordStream::Event::moved || event == PulseRecordStream::Event::failed) {
            deliver(shared->dropReference());
        }
    };
    callbacks.onFormat = [shared](int rate, int channels) {
        auto resampler = PCMResampler::create(rate);
        if (!resampler || channels <= 0) {
            throw PulseError("What the speakers play has no usable format.");
        }
        std::lock_guard lock(shared->mutex);
        shared->referenceChannels = channels;
        shared->referenceResampler = std::move(resampler);
    };
    if (!shared->renewFeed()) {
        throw PulseError("The echo canceller could not be set up.");
    }
    try {
        m_reference = m_pulse->openRecord(SystemAudioTapSource::monitorSource, std::move(callbacks),
                                          remaining(deadline), stop);
    } catch (const PulseError&) {
        shared->endFeed();
        throw;
    }
}

void EngineMicrophoneSource::configureEngine(Deadline deadline, std::stop_token stop)
{
    auto delivery = std::make_shared<Delivery>();
    if (m_wantsVoiceProcessing && !m_voiceProcessingActive && !m_voiceProcessingRefused) {
        // The reference opens first, so it leads from the microphone's first frame, and follows
        // the default output: where it does not open, a change of output or the next
        // configuration tries again.
        m_followsOutput = true;
        try {
            openReference(delivery, deadline, stop);
            m_voiceProcessingActive = true;
        } catch (const PulseError& error) {
            qCInfo(lcMicrophone) << "recording without voice processing:" << error.what();
            m_voiceProcessingActive = false;
        }
    }

    PulseRecordStream::Callbacks callbacks;
    if (m_voiceProcessingActive) {
        // Placed beside the reference by when the server captured it, whenever it arrives.
        callbacks.onTimedData = [this, delivery](const float* frames, size_t count,
                                                 std::optional<qint64> capturedAt) {
            m_capturedFrames += qint64(count);
            deliver(delivery->take(frames, count, capturedAt));
        };
    } else {
        callbacks.onData = [this, delivery](const float* frames, size_t count) {
            m_capturedFrames += qint64(count);
            deliver(delivery->take(frames, count));
        };
    }
    callbacks.onEvent = [this](PulseRecordStream::Event event) {
        // A moved stream keeps its format, so capture simply goes on where the server (a source
        // that went away) or the user (a mixer) put it; rebuilding would undo the user's choice.
        if (event == PulseRecordStream::Event::failed) {
            scheduleRebuild();
        } else if (event == PulseRecordStream::Event::suspended ||
                   event == PulseRecordStream::Event::resumed) {
            m_suspended = event == PulseRecordStream::Event::suspended;
        }
    };
    // The delivery is readied before the stream connects, so the stream starts running: the
    // audio from the moment the server makes it is kept, with no further round trip to unpause.
    callbacks.onFormat = [this, delivery](int rate, int channels) {
        auto resampler = PCMResampler::create(rate);
        if (!resampler || channels <= 0) {
            throw PulseError("The sound source has no usable format.");
        }
        std::lock_guard lock(delivery->mutex);
        delivery->channels = channels;
        delivery->blockSamples =
            size_t(std::max<qint64>(1, qint64(blockFramesAt(rate, m_blockFramesAt48k)) *
                                           qint64(PCMResampler::targetRate) / rate));
        delivery->resampler = std::move(resampler);
    };
    m_suspended = false;
    // Whatever the microphone does from here, the delivery's reference is torn down with it.
    m_delivery = delivery;
    try {
        m_stream = m_pulse->openRecord(QString(), std::move(callbacks), remaining(deadline), stop);
    } catch (const PulseError& error) {
        qCWarning(lcMicrophone) << "microphone not opened:" << error.what();
        throw NoteCaptureError(NoteCaptureError::Kind::microphoneUnavailable);
    }
}

void EngineMicrophoneSource::scheduleRebuild()
{
    {
        std::lock_guard lock(m_rebuildMutex);
        if (m_rebuildQueued) {
            return;
        }
        m_rebuildQueued = true;
    }
    m_rebuilding = true;
    m_pool.start([this] { rebuild(); });
}

void EngineMicrophoneSource::rebuild()
{
    {
        std::lock_guard lock(m_rebuildMutex);
        m_rebuildQueued = false;
    }
    struct Rebuilt
    {
        std::atomic<bool>& rebuilding;
        ~Rebuilt() { rebuilding = false; }
    } rebuilt{m_rebuilding};
    const quint64 generation = m_generation;
    const std::stop_token stop = stopToken();
    const auto deadline = std::chrono::steady_clock::now() + rebuildTimeout;
    // A server on its way back is waited for before any lock is taken: stop() wins at once.
    waitForSoundServer(
        *m_pulse, deadline, [this, generation] { return m_generation != generation; }, stop);
    // Held through the callbacks below, so none of them runs once stop() has returned.
    std::lock_guard callbacks(m_callbackMutex);
#ifdef ONDREL_TESTING
    if (m_rebuildHook) {
        m_rebuildHook();
    }
#endif
    std::vector<float> flushed;
    bool failed = false;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_running || m_generation != generation) {
            return; // stopped meanwhile: stop wins
        }
        tearDown(flushed);
        try {
            configure(deadline, stop);
        } catch (const NoteCaptureError&) {
            // A stop that withdrew the configuration's waits is no failure: stop() tears down.
            m_running = false;
            failed = m_generation == generation;
        }
    }
    deliver(std::move(flushed));
    if (failed && onFailure) {
        onFailure(stoppedMessage);
    }
}

void EngineMicrophoneSource::scheduleReferenceRebuild()
{
    {
        std::lock_guard lock(m_rebuildMutex);
        // A rebuild still to come opens the reference on the output that is the default then.
        if (m_rebuildQueued || m_referenceRebuildQueued) {
            return;
        }
        m_referenceRebuildQueued = true;
    }
    m_pool.start([this] { rebuildReference(); });
}

void EngineMicrophoneSource::rebuildReference()
{
    {
        std::lock_guard lock(m_rebuildMutex);
        m_referenceRebuildQueued = false;
    }
    const quint64 generation = m_generation;
    const std::stop_token stop = stopToken();
    const auto deadline = std::chrono::steady_clock::now() + rebuildTimeout;
    waitForSoundServer(
        *m_pulse, deadline, [this, generation] { return m_generation != generation; }, stop);
    std::lock_guard callbacks(m_callbackMutex);
#ifdef ONDREL_TESTING
    if (m_rebuildHook) {
        m_rebuildHook();
    }
#endif
    std::lock_guard lock(m_stateMutex);
    if (!m_running || m_generation != generation || !m_followsOutput || !m_delivery) {
        return; // stopped meanwhile, or rebuilt without voice processing
    }
    // The microphone stream runs on throughout: only its canceller starts again, with the
    // new output's monitor as the reference.
    if (m_reference) {
        m_reference->close();
        m_reference.reset();
    }
    try {
        openReference(m_delivery, deadline, stop);
        m_voiceProcessingActive = true;
    } catch (const PulseError& error) {
        // The microphone goes on without the canceller; the next change of output tries again.
        if (!stop.stop_requested()) {
            qCInfo(lcMicrophone) << "recording without voice processing:" << error.what();
        }
        m_voiceProcessingActive = false;
    }
}

void EngineMicrophoneSource::deliver(std::vector<float> samples)
{
    if (!samples.empty() && onSamples) {
        onSamples(std::move(samples));
    }
}

void EngineMicrophoneSource::watch()
{
    constexpr std::chrono::milliseconds interval(250);
    qint64 frames = m_capturedFrames;
    auto since = std::chrono::steady_clock::now();
    std::unique_lock lock(m_watchMutex);
    while (!m_watchWake.wait_for(lock, interval, [this] { return m_watchQuit; })) {
        const auto now = std::chrono::steady_clock::now();
        // A rebuild and a suspended source have their own reasons to deliver nothing.
        if (m_capturedFrames != frames || m_suspended || m_rebuilding) {
            frames = m_capturedFrames;
            since = now;
        } else if (now - since >= stallTimeout) {
            since = now;
            m_pool.start([this] { stalled(); });
        }
    }
}

void EngineMicrophoneSource::stopWatching()
{
    {
        std::lock_guard lock(m_watchMutex);
        m_watchQuit = true;
    }
    m_watchWake.notify_all();
    if (m_watchdog.joinable()) {
        m_watchdog.join();
    }
}

void EngineMicrophoneSource::stalled()
{
    std::lock_guard callbacks(m_callbackMutex);
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_running) {
            return;
        }
        qCWarning(lcMicrophone) << "the microphone delivered nothing for" << stallTimeout.count()
                                << "ms: capture stopped";
        m_running = false;
    }
    if (onFailure) {
        onFailure(stoppedMessage);
    }
}
