/*
 * Feeds an owner with mono samples from a sound server's record stream. The server's loop thread
 * converts each block and queues it; a pool of one thread hands the blocks out and also runs the
 * reopens, so the two never overlap. Each stream has its own delivery object, which can be
 * switched off so that blocks already queued for a replaced stream are discarded. Stopping first
 * invalidates a waiting reopen, then lets queued blocks out, and takes the callback lock before
 * the state lock, as a reopen does when it installs a stream.
 */
#include "audio/SystemAudioTapSource.h"

#include "audio/NoteCaptureError.h"
#include "audio/PCMDownmix.h"
#include "audio/PCMResampler.h"
#include "audio/SoundServerWait.h"
#include "platform/PulseAudio.h"

#include <QLoggingCategory>
#include <QScopeGuard>

Q_LOGGING_CATEGORY(lcSystemAudio, "ondrel.system-audio")

namespace {
// A reopen may wait for a restarting server.
constexpr std::chrono::milliseconds reopenTimeout = 3 * PulseAudio::defaultTimeout;
// A note needs every sample, not the last ones at once: on PipeWire's pulse server a busy machine
// lost or repeated whole graph cycles of the other side in 20 ms fragments (8 of them in a 150 s
// note at a load of 60), none in 100 ms ones.
constexpr std::chrono::milliseconds tapFragment{100};
} // namespace

// What the loop thread uses for one stream: its format and converter, and whether its data is
// still wanted.
struct SystemAudioTapSource::Delivery
{
    std::mutex mutex;
    std::unique_ptr<PCMResampler> resampler;
    int channels = 1;
    bool dropping = false;

    std::vector<float> convert(const float* frames, size_t frameCount)
    {
        std::lock_guard lock(mutex);
        // The converter is missing until open() has learnt the stream's rate, so data arriving
        // earlier yields an empty block, which the caller discards.
        if (dropping || !resampler) {
            return {};
        }
        const float* planes[] = {frames};
        return resampler->convert(
            PCMDownmix::mono(PCMBufferView{planes, channels, int(frameCount), true}, false));
    }

    void drop()
    {
        std::lock_guard lock(mutex);
        dropping = true;
    }

    // What the converter still holds; nothing is taken after it.
    std::vector<float> finish()
    {
        std::lock_guard lock(mutex);
        std::vector<float> rest;
        if (!dropping && resampler) {
            rest = resampler->drain();
        }
        dropping = true;
        return rest;
    }
};

SystemAudioTapSource::SystemAudioTapSource(std::shared_ptr<PulseAudio> pulse,
                                           std::chrono::milliseconds startTimeout)
    : m_pulse(std::move(pulse))
    , m_startTimeout(startTimeout)
{
    m_pool.setMaxThreadCount(1);
}

SystemAudioTapSource::~SystemAudioTapSource()
{
    // stop() waits only a bounded time for the pool. Queued jobs hold `this`, so the destructor
    // must wait for the rest without a limit.
    stop();
    m_pool.waitForDone();
}

bool SystemAudioTapSource::systemAudioSupported(const PulseAudio& pulse)
{
    return !pulse.defaultSinkName().isEmpty();
}

bool SystemAudioTapSource::isRunning() const
{
    std::lock_guard lock(m_stateMutex);
    return m_running;
}

QString SystemAudioTapSource::recordedSource() const
{
    std::lock_guard lock(m_stateMutex);
    return m_stream ? m_stream->sourceName() : QString();
}

std::optional<PulseRecordStream::Position>
SystemAudioTapSource::streamPosition(std::chrono::milliseconds bound)
{
    std::lock_guard lock(m_stateMutex);
    if (!m_stream) {
        return std::nullopt;
    }
    m_stream->catchUp(bound);
    return m_stream->position();
}

std::stop_token SystemAudioTapSource::stopToken()
{
    std::lock_guard lock(m_stopMutex);
    return m_stop.get_token();
}

void SystemAudioTapSource::start()
{
    std::lock_guard lock(m_stateMutex);
    if (m_running) {
        return;
    }
    {
        std::lock_guard stopLock(m_stopMutex);
        // A stop source cannot be reset once it has been used, so a restart needs a fresh one;
        // otherwise the waits given its token would end at once.
        if (m_stop.stop_requested()) {
            m_stop = std::stop_source();
        }
    }
    if (!m_pulse->waitUntilReady(m_startTimeout) || m_pulse->defaultSinkName().isEmpty()) {
        throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
    }
    Opened opened = open(m_startTimeout, stopToken());
    m_stream = std::move(opened.stream);
    m_delivery = std::move(opened.delivery);
    m_stream->start();
    ++m_generation;
    m_running = true;
    m_subscription = m_pulse->subscribe([this](PulseAudio::Notice notice) {
        if (notice == PulseAudio::Notice::defaultSinkChanged ||
            notice == PulseAudio::Notice::connected) {
            scheduleReopen();
        }
    });
}

void SystemAudioTapSource::stop()
{
    ++m_generation; // a reopen waiting for the server gives up
    {
        // Requested before m_stateMutex is taken: start() holds that mutex while it opens a
        // stream, and this request is what can end the opening early.
        std::lock_guard lock(m_stopMutex);
        m_stop.request_stop();
    }
    // What the other side said up to the stop is kept, even when this process lags behind the
    // server: what the server holds, and the blocks already made, reach the owner first.
    {
        std::lock_guard lock(m_stateMutex);
        if (m_stream) {
            m_stream->catchUp(stopCatchUp);
            m_stream->close();
        }
    }
    // From inside onSamples this would be the pool's own thread waiting for itself, so the wait is
    // left out there. The callback mutex below is recursive for the same case.
    if (m_handingOut.load() != std::this_thread::get_id()) {
        m_pool.waitForDone(int(stopCatchUp.count()));
    }
    std::lock_guard callbacks(m_callbackMutex);
    std::vector<float> rest;
    {
        std::lock_guard lock(m_stateMutex);
        m_running = false;
        if (m_subscription) {
            m_pulse->unsubscribe(m_subscription);
            m_subscription = 0;
        }
        if (m_stream) {
            m_stream->close();
            m_stream.reset();
        }
        if (m_delivery) {
            // Blocks still queued past the wait's bound are not handed out.
            rest = m_delivery->finish();
            m_delivery.reset();
        }
    }
    // The state mutex is free again here, so the owner may call isRunning() from the callback; the
    // callback mutex is still held.
    if (!rest.empty() && onSamples) {
        onSamples(std::move(rest));
    }
}

SystemAudioTapSource::Opened SystemAudioTapSource::open(std::chrono::milliseconds timeout,
                                                        std::stop_token stop)
{
    // Shared by both callbacks and the queued blocks, so it outlives the stream for as long as a
    // block still refers to it.
    auto delivery = std::make_shared<Delivery>();
    PulseRecordStream::Callbacks callbacks;
    callbacks.onData = [this, delivery](const float* frames, size_t count) {
        m_framesReceived += qint64(count);
        auto block = std::make_shared<std::vector<float>>(delivery->convert(frames, count));
        if (block->empty()) {
            return;
        }
        // Off the loop thread: an owner's hand-off must never hold up the sound server.
        m_pool.start([this, delivery, block] {
            std::lock_guard callbacks(m_callbackMutex);
            m_handingOut = std::this_thread::get_id();
            const auto handedOut = qScopeGuard([this] { m_handingOut = std::thread::id(); });
            {
                // Checked again on the pool thread because drop() may have come after the block
                // was converted. The lock ends before onSamples, so the loop thread can convert
                // the next block while the owner works.
                std::lock_guard lock(delivery->mutex);
                if (delivery->dropping || !delivery->resampler) {
                    return; // stopped, moved or replaced meanwhile
                }
            }
            if (onSamples) {
                onSamples(std::move(*block));
            }
        });
    };
    callbacks.onEvent = [this, delivery](PulseRecordStream::Event event) {
        // A moved stream may already carry another source, so its data is cut off here and not
        // only when the reopen runs. After a failure, blocks queued ahead of the reopen are still
        // handed out.
        if (event == PulseRecordStream::Event::moved) {
            delivery->drop();
            scheduleReopen();
        } else if (event == PulseRecordStream::Event::failed) {
            scheduleReopen();
        }
    };
    Opened opened;
    try {
        opened.stream = m_pulse->openRecord(monitorSource, std::move(callbacks), timeout,
                                            std::move(stop), tapFragment);
    } catch (const PulseError& error) {
        qCWarning(lcSystemAudio) << "computer audio not opened:" << error.what();
        throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
    }
    auto resampler = PCMResampler::create(opened.stream->rate());
    if (!resampler || opened.stream->channels() <= 0) {
        opened.stream->close();
        throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
    }
    {
        // Under the lock because the loop thread may already be calling convert(); channel count
        // and converter appear to it together.
        std::lock_guard lock(delivery->mutex);
        delivery->channels = opened.stream->channels();
        delivery->resampler = std::move(resampler);
    }
    opened.delivery = std::move(delivery);
    return opened;
}

void SystemAudioTapSource::scheduleReopen()
{
    {
        std::lock_guard lock(m_reopenMutex);
        // Several notices in a row, such as a reconnect followed by a new default sink, lead to
        // one reopen.
        if (m_reopenQueued) {
            return;
        }
        m_reopenQueued = true;
    }
    m_pool.start([this] { reopen(); });
}

void SystemAudioTapSource::reopen()
{
    {
        // Cleared before any work, so a notice that arrives during this reopen queues another one
        // and the newer sink is not missed.
        std::lock_guard lock(m_reopenMutex);
        m_reopenQueued = false;
    }
    quint64 generation = 0;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_running) {
            return;
        }
        generation = m_generation;
        if (m_delivery) {
            m_delivery->drop();
            m_delivery.reset();
        }
        if (m_stream) {
            m_stream->close();
            m_stream.reset();
        }
    }
#ifdef ONDREL_TESTING
    if (m_reopenHook) {
        m_reopenHook();
    }
#endif
    // No lock is held while the server is waited for: stop() wins at once.
    const std::stop_token stop = stopToken();
    const auto stale = [this, generation, &stop] {
        return m_generation != generation || stop.stop_requested();
    };
    const auto deadline = std::chrono::steady_clock::now() + reopenTimeout;
    Opened opened;
    bool failed = false;
    if (waitForSoundServer(*m_pulse, deadline, stale, stop)) {
        try {
            if (m_pulse->defaultSinkName().isEmpty()) {
                throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
            }
            // What remains of the one deadline, but at least 1 ms: if the server came up 200 ms
            // before the deadline, opening gets about 200 ms.
            opened = open(std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())),
                          stop);
        } catch (const NoteCaptureError&) {
            failed = true;
        }
    } else {
        // Giving up because of a stop is no failure; an expired deadline is.
        failed = !stale();
    }

    std::lock_guard callbacks(m_callbackMutex);
    {
        std::lock_guard lock(m_stateMutex);
        // Asked again under the lock, since stop() may have run while the stream was being opened.
        // A stream opened for nothing is closed here, as no member owns it yet.
        if (!m_running || stale()) {
            if (opened.stream) {
                opened.stream->close();
            }
            return; // stopped or started anew meanwhile
        }
        if (failed) {
            m_running = false;
            m_pulse->unsubscribe(m_subscription);
            m_subscription = 0;
        } else {
            m_stream = std::move(opened.stream);
            m_delivery = std::move(opened.delivery);
            m_stream->start();
            ++m_reopens;
        }
    }
    // Reported after the state mutex is released but under the callback mutex, so a stop() on
    // another thread cannot return while the report is running.
    if (failed && onFailure) {
        onFailure(
            NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable).errorDescription());
    }
}
