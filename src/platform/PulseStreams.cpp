#include "platform/PulseAudioCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

using namespace pulse_internal;

namespace {

// Audio a playback stream keeps queued at the server, the sink's part of it included. At 200 ms a
// stall of 150 ms of the program's threads was heard as a gap (one playback in twelve at a load of
// 55 on eight cores); at 400 ms stalls up to about 200 ms pass unheard. Pauses and seeks do not
// wait for it (cork and flush); a change of speed is heard once what is queued has played.
constexpr pa_usec_t playbackTargetMs = 400;
// A record stream's moments come from the server's latest timing reports, asked for this often:
// a loaded server's count may fall behind its clock by 2% (PipeWire's pulse server without
// real-time scheduling), which the origin then follows within a second or so.
constexpr size_t originReports = 5;
constexpr std::chrono::milliseconds timingInterval{250};

} // namespace

struct PulseRecordStream::Impl
{
    std::shared_ptr<PulseAudio::Core> core;
    Callbacks callbacks;
    pa_stream* stream = nullptr; // loop lock
    int rate = 0;
    int channels = 0;
    QString source;
    std::vector<float> silence;

    enum class State
    {
        connecting,
        ready,
        failed
    };
    std::mutex mutex;
    std::condition_variable_any changed;
    State state = State::connecting;
    uint64_t consumedBytes = 0;         // handed to onData (holes included)
    std::optional<int64_t> serverBytes; // what the server had written for us when last asked
    bool serverBytesUnknown = false;    // the server could not say
    uint64_t holeBytes = 0;             // of consumedBytes, silence for what the server lost
    int overflows = 0;
    // At the last timing answer: what the server had taken from its queue for us, less what
    // waits here, and what had reached onData by then. Equal unless audio was lost on the way.
    std::optional<int64_t> serverReadBytes;
    uint64_t consumedAtServerRead = 0;
    // Loop lock; cancelled at the close, so that its answer never reaches a closed stream.
    pa_operation* timing = nullptr;
    // Loop lock: when the stream's first frame was captured (steady clock, µs) by each of the
    // server's latest timing reports.
    std::deque<qint64> origins;
    std::chrono::steady_clock::time_point timingAsked;
    // Keeps the fresh look at the defaults going while the stream is open.
    std::shared_ptr<void> defaultsWatch;

    void setState(State value)
    {
        {
            std::lock_guard lock(mutex);
            state = value;
        }
        changed.notify_all();
    }

    void close()
    {
        PulseAudio::Core::Locker lock(core.get());
        defaultsWatch.reset();
        if (!stream) {
            return;
        }
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream, nullptr, nullptr);
        if (timing) {
            pa_operation_cancel(timing);
            pa_operation_unref(timing);
            timing = nullptr;
        }
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    void event(Event value)
    {
        if (callbacks.onEvent) {
            callbacks.onEvent(value);
        }
    }

    static void streamState(pa_stream* s, void* data)
    {
        auto* impl = static_cast<Impl*>(data);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            impl->source = QString::fromUtf8(pa_stream_get_device_name(s));
            impl->setState(State::ready);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            if (impl->state == State::connecting) {
                impl->setState(State::failed);
            } else {
                impl->event(Event::failed);
            }
            break;
        default:
            break;
        }
    }

    static void readable(pa_stream* s, size_t, void* data)
    {
        auto* impl = static_cast<Impl*>(data);
        if (impl->callbacks.onTimedData &&
            std::chrono::steady_clock::now() - impl->timingAsked >= timingInterval) {
            impl->timingAsked = std::chrono::steady_clock::now();
            if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
        }
        const size_t frameBytes = sizeof(float) * size_t(impl->channels);
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) {
                return;
            }
            const size_t frames = size / frameBytes;
            const bool hole = !bytes;
            if (hole) {
                // A hole in the stream: the server lost data there; it is silence to us.
                impl->silence.assign(frames * size_t(impl->channels), 0.0f);
                bytes = impl->silence.data();
            }
            if (frames > 0 && impl->callbacks.onTimedData) {
                impl->callbacks.onTimedData(static_cast<const float*>(bytes), frames,
                                            impl->capturedAt(impl->consumedBytes / frameBytes));
            } else if (frames > 0 && impl->callbacks.onData) {
                impl->callbacks.onData(static_cast<const float*>(bytes), frames);
            }
            pa_stream_drop(s);
            {
                std::lock_guard lock(impl->mutex);
                impl->consumedBytes += size;
                impl->holeBytes += hole ? size : 0;
            }
            impl->changed.notify_all();
        }
    }

    // When frame `index` of the stream (holes counted) was captured, by the latest report.
    std::optional<qint64> capturedAt(uint64_t index) const
    {
        if (origins.empty()) {
            return std::nullopt;
        }
        // A report comes at any point of the server's cycle (10-20 ms on PipeWire's pulse
        // server, which counts whole cycles): the middle of the latest few is as far off for
        // either stream, and one made while the sink's latency changed counts for nothing.
        std::vector<qint64> sorted(origins.begin(), origins.end());
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        return sorted[sorted.size() / 2] + qint64(std::llround(double(index) * 1e6 / rate));
    }

    // The server's report: when it was made (the answer's transport before now), `write_index`
    // frames had reached the stream's queue and the source held `source_usec` more, captured
    // and not yet handed on; so the frame it was capturing then is their sum. A sink's monitor
    // has its frames before they are heard: the sink still holds `sink_usec` of them, so the
    // frame heard then lies that much before (as pa_stream_get_time counts). Its frames are
    // placed when they are heard, which the echo follows by the room's delay alone, however
    // much the sink buffers.
    static void latencyUpdated(pa_stream* s, void* data)
    {
        auto* impl = static_cast<Impl*>(data);
        const pa_timing_info* timing = pa_stream_get_timing_info(s);
        if (!timing || timing->write_index_corrupt || pa_stream_is_suspended(s) > 0) {
            impl->origins.clear();
            return;
        }
        const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        const double frameBytes = double(sizeof(float)) * impl->channels;
        const double frame =
            double(timing->write_index) / frameBytes +
            (double(timing->source_usec) - double(timing->sink_usec)) * impl->rate / 1e6;
        impl->origins.push_back(now - qint64(timing->transport_usec) -
                                qint64(std::llround(frame * 1e6 / impl->rate)));
        if (impl->origins.size() > originReports) {
            impl->origins.pop_front();
        }
    }

    // A stream that moved or resumed counts on from a new moment: the next report tells it.
    static void askTiming(pa_stream* s, Impl* impl)
    {
        impl->origins.clear();
        if (impl->callbacks.onTimedData) {
            if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
        }
    }

    static void timingUpdated(pa_stream* s, int success, void* data)
    {
        auto* impl = static_cast<Impl*>(data);
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(s) : nullptr;
        {
            std::lock_guard lock(impl->mutex);
            if (timing && !timing->write_index_corrupt) {
                impl->serverBytes = timing->write_index;
            } else {
                impl->serverBytesUnknown = true;
            }
            // Every block sent before this answer has been handed on by now.
            if (timing && !timing->read_index_corrupt) {
                impl->serverReadBytes = timing->read_index;
                impl->consumedAtServerRead = impl->consumedBytes;
            }
        }
        impl->changed.notify_all();
    }
};

PulseRecordStream::PulseRecordStream(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{}

PulseRecordStream::~PulseRecordStream()
{
    m_impl->close();
}

int PulseRecordStream::rate() const
{
    return m_impl->rate;
}

int PulseRecordStream::channels() const
{
    return m_impl->channels;
}

QString PulseRecordStream::sourceName() const
{
    return m_impl->source;
}

void PulseRecordStream::start()
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (m_impl->stream) {
        if (pa_operation* op = pa_stream_cork(m_impl->stream, 0, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
    }
}

void PulseRecordStream::catchUp(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Impl& impl = *m_impl;
    if (impl.core->inLoop()) {
        return; // the loop cannot wait for itself
    }
    {
        std::lock_guard lock(impl.mutex);
        impl.serverBytes.reset();
        impl.serverBytesUnknown = false;
    }
    {
        PulseAudio::Core::Locker lock(impl.core.get());
        if (!impl.stream || pa_stream_get_state(impl.stream) != PA_STREAM_READY) {
            return;
        }
        // The answer comes after every block the server sent before it, and tells how much it
        // had written for this stream, including what it has not sent yet.
        if (impl.timing) {
            pa_operation_cancel(impl.timing);
            pa_operation_unref(impl.timing);
        }
        impl.timing = pa_stream_update_timing_info(impl.stream, &Impl::timingUpdated, &impl);
        if (!impl.timing) {
            return;
        }
    }
    std::unique_lock lock(impl.mutex);
    impl.changed.wait_until(lock, deadline, [&] {
        return impl.serverBytesUnknown || impl.state != Impl::State::ready ||
               (impl.serverBytes && int64_t(impl.consumedBytes) >= *impl.serverBytes);
    });
}

PulseRecordStream::Position PulseRecordStream::position() const
{
    const Impl& impl = *m_impl;
    const qint64 frameBytes = qint64(sizeof(float)) * std::max(1, impl.channels);
    std::lock_guard lock(m_impl->mutex);
    Position position;
    position.deliveredFrames = qint64(impl.consumedBytes) / frameBytes;
    position.holeFrames = qint64(impl.holeBytes) / frameBytes;
    position.overflows = impl.overflows;
    if (impl.serverReadBytes) {
        position.serverReadFrames = *impl.serverReadBytes / frameBytes;
        position.deliveredAtServerRead = qint64(impl.consumedAtServerRead) / frameBytes;
    }
    return position;
}

void PulseRecordStream::close()
{
    m_impl->close();
}

// ---------------------------------------------------------------------------------------------

struct PulsePlaybackStream::Impl
{
    std::shared_ptr<PulseAudio::Core> core;
    Callbacks callbacks;
    pa_stream* stream = nullptr; // loop lock
    int rate = 0;
    int channels = 0;
    std::atomic<bool> ready{false};
    int corksPending = 0; // loop lock: setPaused() calls the server has not answered yet
    // Loop lock: operations whose callbacks point at this object, cancelled at close so that no
    // answer arriving after it reaches freed memory.
    std::vector<pa_operation*> watched;

    size_t frameBytes() const { return sizeof(float) * size_t(channels); }

    void watch(pa_operation* op)
    {
        if (!op)
            return;
        std::erase_if(watched, [](pa_operation* o) {
            if (pa_operation_get_state(o) == PA_OPERATION_RUNNING)
                return false;
            pa_operation_unref(o);
            return true;
        });
        watched.push_back(op);
    }

    void event(Event value)
    {
        if (callbacks.onEvent)
            callbacks.onEvent(value);
    }

    void close()
    {
        PulseAudio::Core::Locker lock(core.get());
        ready = false;
        for (pa_operation* op : watched) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        watched.clear();
        if (!stream)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    static void streamState(pa_stream* s, void* data)
    {
        auto* impl = static_cast<Impl*>(data);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            impl->ready = true;
            impl->event(Event::ready);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            impl->ready = false;
            impl->event(Event::failed);
            break;
        default:
            break;
        }
    }

    // Runs an operation whose answer nobody waits for.
    static void release(pa_operation* op)
    {
        if (op)
            pa_operation_unref(op);
    }
};

PulsePlaybackStream::PulsePlaybackStream(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{}

PulsePlaybackStream::~PulsePlaybackStream()
{
    m_impl->close();
}

int PulsePlaybackStream::rate() const
{
    return m_impl->rate;
}

int PulsePlaybackStream::channels() const
{
    return m_impl->channels;
}

bool PulsePlaybackStream::isReady() const
{
    return m_impl->ready;
}

size_t PulsePlaybackStream::writableFrames() const
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return 0;
    const size_t bytes = pa_stream_writable_size(m_impl->stream);
    return bytes == size_t(-1) ? 0 : bytes / m_impl->frameBytes();
}

bool PulsePlaybackStream::write(const float* frames, size_t frameCount)
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return false;
    return pa_stream_write(m_impl->stream, frames, frameCount * m_impl->frameBytes(), nullptr, 0,
                           PA_SEEK_RELATIVE) == 0;
}

void PulsePlaybackStream::flush()
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return;
    Impl::release(pa_stream_flush(m_impl->stream, nullptr, nullptr));
    // The latency is unknown until the server answers with the new write position.
    Impl::release(pa_stream_update_timing_info(m_impl->stream, nullptr, nullptr));
}

void PulsePlaybackStream::setPaused(bool paused)
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return;
    ++m_impl->corksPending;
    m_impl->watch(pa_stream_cork(
        m_impl->stream, paused ? 1 : 0,
        [](pa_stream* s, int, void* data) {
            auto* impl = static_cast<Impl*>(data);
            if (--impl->corksPending > 0 || pa_stream_is_corked(s) != 1)
                return;
            // Paused: where the server stopped comes with the next timing report.
            impl->watch(pa_stream_update_timing_info(
                s,
                [](pa_stream* s, int success, void* data) {
                    auto* impl = static_cast<Impl*>(data);
                    if (success && impl->corksPending == 0 && pa_stream_is_corked(s) == 1)
                        impl->event(Event::paused);
                },
                impl));
        },
        m_impl.get()));
    Impl::release(pa_stream_update_timing_info(m_impl->stream, nullptr, nullptr));
}

void PulsePlaybackStream::drain()
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return;
    m_impl->watch(pa_stream_drain(
        m_impl->stream,
        [](pa_stream*, int success, void* data) {
            // A flush or a close cancels the drain: only a completed one counts.
            if (success)
                static_cast<Impl*>(data)->event(Event::drained);
        },
        m_impl.get()));
}

std::optional<qint64> PulsePlaybackStream::latencyMicroseconds() const
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return std::nullopt;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_impl->stream, &latency, &negative) < 0)
        return std::nullopt;
    return negative ? -qint64(latency) : qint64(latency);
}

std::optional<qint64> PulsePlaybackStream::queuedFrames() const
{
    PulseAudio::Core::Locker lock(m_impl->core.get());
    if (!m_impl->stream || !m_impl->ready)
        return std::nullopt;
    const pa_timing_info* timing = pa_stream_get_timing_info(m_impl->stream);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt)
        return std::nullopt;
    return (timing->write_index - timing->read_index) / qint64(m_impl->frameBytes());
}

void PulsePlaybackStream::close()
{
    m_impl->close();
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<PulseRecordStream> PulseAudio::openRecord(const QString& sourceName,
                                                          PulseRecordStream::Callbacks callbacks,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop,
                                                          std::chrono::milliseconds fragment)
{
    if (m_core->inLoop()) {
        throw PulseError("A record stream was opened from the loop thread.");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto remaining = [deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    if (!waitUntilReady(remaining(), stop)) {
        throw PulseError("The sound server is not running.");
    }
    // A source the server has listed is asked for at once: a round trip less between a press of
    // the shortcut and the first sample. Should its format have changed unseen, the server
    // converts to the one asked for.
    const std::optional<SourceInfo> listed = m_core->listedSource(sourceName);
    const SourceInfo info =
        listed ? *listed
               : m_core->sourceInfo(sourceName.isEmpty() ? QStringLiteral("@DEFAULT_SOURCE@")
                                                         : sourceName,
                                    remaining(), stop);
    if (info.rate <= 0 || info.channels <= 0) {
        throw PulseError("The sound source has no usable format.");
    }

    const bool running = bool(callbacks.onFormat);
    if (running) {
        callbacks.onFormat(info.rate, info.channels);
    }
    auto impl = std::make_unique<PulseRecordStream::Impl>();
    impl->core = m_core;
    impl->callbacks = std::move(callbacks);
    impl->rate = info.rate;
    impl->channels = info.channels;
    impl->defaultsWatch = m_core->watchDefaults();
    {
        Core::Locker lock(m_core.get());
        if (!m_core->context) {
            throw PulseError("The sound server is not connected.");
        }
        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, uint32_t(info.rate),
                                        uint8_t(info.channels)};
        pa_channel_map map = info.map;
        if (!pa_channel_map_compatible(&map, &sampleSpec)) {
            pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        impl->stream = pa_stream_new(m_core->context, "Recording", &sampleSpec, &map);
        if (!impl->stream) {
            throw PulseError(pa_strerror(pa_context_errno(m_core->context)));
        }
        auto* raw = impl.get();
        pa_stream_set_state_callback(impl->stream, &PulseRecordStream::Impl::streamState, raw);
        pa_stream_set_read_callback(impl->stream, &PulseRecordStream::Impl::readable, raw);
        pa_stream_set_moved_callback(
            impl->stream,
            [](pa_stream* s, void* data) {
                auto* impl = static_cast<PulseRecordStream::Impl*>(data);
                PulseRecordStream::Impl::askTiming(s, impl);
                impl->event(PulseRecordStream::Event::moved);
            },
            raw);
        pa_stream_set_suspended_callback(
            impl->stream,
            [](pa_stream* s, void* data) {
                auto* impl = static_cast<PulseRecordStream::Impl*>(data);
                PulseRecordStream::Impl::askTiming(s, impl);
                impl->event(pa_stream_is_suspended(s) > 0 ? PulseRecordStream::Event::suspended
                                                          : PulseRecordStream::Event::resumed);
            },
            raw);
        const bool timed = bool(impl->callbacks.onTimedData);
        if (timed) {
            pa_stream_set_latency_update_callback(impl->stream,
                                                  &PulseRecordStream::Impl::latencyUpdated, raw);
        }
        pa_stream_set_overflow_callback(
            impl->stream,
            [](pa_stream*, void* data) {
                auto* impl = static_cast<PulseRecordStream::Impl*>(data);
                {
                    std::lock_guard lock(impl->mutex);
                    ++impl->overflows;
                }
                qCWarning(lcPulse) << "the sound server dropped audio of" << impl->source
                                   << "that this program did not take in time";
            },
            raw);
        pa_buffer_attr attributes{};
        attributes.maxlength = uint32_t(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = uint32_t(-1);
        // The consumers re-block as they need.
        attributes.fragsize =
            uint32_t(std::max<qint64>(1, qint64(info.rate) * fragment.count() / 1000) *
                     info.channels * qint64(sizeof(float)));
        const QByteArray device = info.name.toUtf8();
        if (pa_stream_connect_record(impl->stream, device.constData(), &attributes,
                                     pa_stream_flags_t((running ? 0 : PA_STREAM_START_CORKED) |
                                                       (timed ? PA_STREAM_AUTO_TIMING_UPDATE : 0) |
                                                       PA_STREAM_ADJUST_LATENCY)) < 0) {
            const QByteArray error = pa_strerror(pa_context_errno(m_core->context));
            impl->close();
            throw PulseError(error.toStdString());
        }
    }
    bool ready = false;
    {
        std::unique_lock lock(impl->mutex);
        impl->changed.wait_until(lock, stop, deadline, [&] {
            return impl->state != PulseRecordStream::Impl::State::connecting;
        });
        ready = impl->state == PulseRecordStream::Impl::State::ready;
    }
    if (!ready) {
        impl->close();
        throw PulseError("The sound source did not start recording.");
    }
    return std::unique_ptr<PulseRecordStream>(new PulseRecordStream(std::move(impl)));
}

std::unique_ptr<PulsePlaybackStream>
PulseAudio::openPlayback(int rate, int channels, PulsePlaybackStream::Callbacks callbacks)
{
    if (rate <= 0 || channels <= 0 || channels > int(PA_CHANNELS_MAX))
        throw PulseError("The audio has no usable format.");
    auto impl = std::make_unique<PulsePlaybackStream::Impl>();
    impl->core = m_core;
    impl->callbacks = std::move(callbacks);
    impl->rate = rate;
    impl->channels = channels;
    Core::Locker lock(m_core.get());
    if (!m_core->ready || !m_core->context ||
        pa_context_get_state(m_core->context) != PA_CONTEXT_READY) {
        throw PulseError("The sound server is not running.");
    }
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, uint32_t(rate), uint8_t(channels)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    impl->stream = pa_stream_new(m_core->context, "Playback", &sampleSpec, &map);
    if (!impl->stream)
        throw PulseError(pa_strerror(pa_context_errno(m_core->context)));
    auto* raw = impl.get();
    pa_stream_set_state_callback(impl->stream, &PulsePlaybackStream::Impl::streamState, raw);
    pa_stream_set_write_callback(
        impl->stream,
        [](pa_stream*, size_t, void* data) {
            auto* impl = static_cast<PulsePlaybackStream::Impl*>(data);
            if (impl->callbacks.onWritable)
                impl->callbacks.onWritable();
        },
        raw);
    // A short target buffer: a change of speed is soon heard.
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.tlength =
        uint32_t(pa_usec_to_bytes(playbackTargetMs * PA_USEC_PER_MSEC, &sampleSpec));
    attributes.prebuf = attributes.minreq = attributes.fragsize = uint32_t(-1);
    if (pa_stream_connect_playback(
            impl->stream, nullptr, &attributes,
            pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                              PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE),
            nullptr, nullptr) < 0) {
        const QByteArray error = pa_strerror(pa_context_errno(m_core->context));
        pa_stream_set_state_callback(impl->stream, nullptr, nullptr);
        pa_stream_set_write_callback(impl->stream, nullptr, nullptr);
        pa_stream_unref(impl->stream);
        impl->stream = nullptr;
        throw PulseError(error.toStdString());
    }
    return std::unique_ptr<PulsePlaybackStream>(new PulsePlaybackStream(std::move(impl)));
}
