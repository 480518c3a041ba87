#include "audio/SystemAudioTapSource.h"

#include "audio/NoteCaptureError.h"
#include "audio/PCMDownmix.h"
#include "audio/PCMResampler.h"
#include "platform/PulseAudio.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSystemAudio, "ondrel.system-audio")

namespace {
// A reopen may wait for a restarting server.
constexpr std::chrono::milliseconds reopenTimeout = 3 * PulseAudio::defaultTimeout;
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

void SystemAudioTapSource::start()
{
    std::lock_guard lock(m_stateMutex);
    if (m_running) {
        return;
    }
    if (!m_pulse->waitUntilReady(m_startTimeout) || m_pulse->defaultSinkName().isEmpty()) {
        throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
    }
    open(m_startTimeout);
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
    std::lock_guard callbacks(m_callbackMutex);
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
        m_delivery->drop(); // blocks still queued for the owner are not handed out
        m_delivery.reset();
    }
}

void SystemAudioTapSource::open(std::chrono::milliseconds timeout)
{
    auto delivery = std::make_shared<Delivery>();
    PulseRecordStream::Callbacks callbacks;
    callbacks.onData = [this, delivery](const float* frames, size_t count) {
        auto block = std::make_shared<std::vector<float>>(delivery->convert(frames, count));
        if (block->empty()) {
            return;
        }
        // Off the loop thread: an owner's hand-off must never hold up the sound server.
        m_pool.start([this, delivery, block] {
            std::lock_guard callbacks(m_callbackMutex);
            {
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
        if (event == PulseRecordStream::Event::moved) {
            delivery->drop();
            scheduleReopen();
        } else if (event == PulseRecordStream::Event::failed) {
            scheduleReopen();
        }
    };
    try {
        m_stream = m_pulse->openRecord(monitorSource, std::move(callbacks), timeout);
    } catch (const PulseError& error) {
        qCWarning(lcSystemAudio) << "computer audio not opened:" << error.what();
        throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
    }
    auto resampler = PCMResampler::create(m_stream->rate());
    if (!resampler || m_stream->channels() <= 0) {
        m_stream->close();
        m_stream.reset();
        throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
    }
    {
        std::lock_guard lock(delivery->mutex);
        delivery->channels = m_stream->channels();
        delivery->resampler = std::move(resampler);
    }
    m_delivery = delivery;
    m_stream->start();
}

void SystemAudioTapSource::scheduleReopen()
{
    {
        std::lock_guard lock(m_reopenMutex);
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
        std::lock_guard lock(m_reopenMutex);
        m_reopenQueued = false;
    }
    std::lock_guard callbacks(m_callbackMutex);
    bool failed = false;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_running) {
            return;
        }
        if (m_delivery) {
            m_delivery->drop();
        }
        if (m_stream) {
            m_stream->close();
            m_stream.reset();
        }
        try {
            if (m_pulse->defaultSinkName().isEmpty() && m_pulse->isReady()) {
                throw NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable);
            }
            open(reopenTimeout);
            ++m_reopens;
        } catch (const NoteCaptureError&) {
            m_running = false;
            m_pulse->unsubscribe(m_subscription);
            m_subscription = 0;
            failed = true;
        }
    }
    if (failed && onFailure) {
        onFailure(
            NoteCaptureError(NoteCaptureError::Kind::systemAudioUnavailable).errorDescription());
    }
}
