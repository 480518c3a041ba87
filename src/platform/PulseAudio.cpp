#include "platform/PulseAudio.h"

#include <pulse/pulseaudio.h>

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <signal.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcPulse, "ondrel.pulse")

namespace {

// Fragments of 20 ms, well below the consumers' blocks: they re-block as they need, and little
// audio waits in the server when a recording stops or the program is killed.
constexpr int fragmentsPerSecond = 50;
constexpr auto retryInterval = std::chrono::milliseconds(500);
// Audio a playback stream keeps queued at the server.
constexpr pa_usec_t playbackTargetMs = 200;
const QString echoSourcePrefix = QStringLiteral("ondrel_voice_");

// One answer that a blocking call waits for, filled in by a callback on the loop thread.
struct Waiter
{
    std::mutex mutex;
    std::condition_variable_any changed;
    bool done = false;

    void finish()
    {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    // Also ends when a stop is requested.
    bool wait(std::chrono::milliseconds timeout, std::stop_token stop)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, stop, timeout, [this] { return done; });
    }
    bool isDone()
    {
        std::lock_guard lock(mutex);
        return done;
    }
};

// What the server lists about one source, beside its description.
struct SourceState
{
    quint32 index = 0;
    bool monitor = false;
    bool running = false;
    friend bool operator==(const SourceState&, const SourceState&) = default;
};

struct SourceInfo
{
    QString name;
    int rate = 0;
    int channels = 0;
    pa_channel_map map{};
};

} // namespace

struct PulseAudio::Core
{
    pa_threaded_mainloop* loop = nullptr;
    QByteArray clientName;
    QByteArray server;

    // Loop lock.
    pa_context* context = nullptr;
    pa_time_event* retry = nullptr;
    bool shuttingDown = false;
    int pendingInitial = 0;
    std::map<QString, std::pair<QString, bool>> sourceScratch; // name: description, is a monitor
    std::map<QString, SourceState> sourceStateScratch;
    QList<PulseAudio::SourceOutput> sourceOutputScratch;
    std::map<int, std::shared_ptr<Listener>> listeners;
    int nextListener = 1;

    std::mutex stateMutex;
    std::condition_variable_any stateChanged;
    std::atomic<bool> ready{false};

    mutable std::mutex infoMutex;
    QString defaultSource;
    QString defaultSink;
    std::map<QString, std::pair<QString, bool>> sources;
    std::map<QString, SourceState> sourceStates;
    QList<PulseAudio::SourceOutput> sourceOutputs;
    std::atomic<bool> captureSource{false};

    bool inLoop() const { return pa_threaded_mainloop_in_thread(loop) != 0; }

    // The loop lock, taken only off the loop thread (on it, it is already held).
    class Locker
    {
    public:
        explicit Locker(const Core* core)
            : m_loop(core->inLoop() ? nullptr : core->loop)
        {
            if (m_loop) {
                pa_threaded_mainloop_lock(m_loop);
            }
        }
        ~Locker()
        {
            if (m_loop) {
                pa_threaded_mainloop_unlock(m_loop);
            }
        }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    ~Core()
    {
        {
            Locker lock(this);
            shuttingDown = true;
            if (retry) {
                pa_threaded_mainloop_get_api(loop)->time_free(retry);
                retry = nullptr;
            }
            dropContext();
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    void dropContext()
    {
        if (!context) {
            return;
        }
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    void connect()
    {
        dropContext();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), clientName.constData());
        pa_context_set_state_callback(context, &Core::contextState, this);
        pa_context_set_subscribe_callback(context, &Core::subscription, this);
        if (pa_context_connect(context, server.isEmpty() ? nullptr : server.constData(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            scheduleRetry();
        }
    }

    void scheduleRetry()
    {
        if (shuttingDown || retry) {
            return;
        }
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(retryInterval.count()) * 1000);
        retry = pa_threaded_mainloop_get_api(loop)->time_new(
            pa_threaded_mainloop_get_api(loop), &when,
            [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
                auto* core = static_cast<Core*>(data);
                api->time_free(event);
                core->retry = nullptr;
                core->connect();
            },
            this);
    }

    void setReady(bool value)
    {
        {
            std::lock_guard lock(stateMutex);
            ready = value;
        }
        stateChanged.notify_all();
    }

    void notify(Notice notice)
    {
        std::vector<std::pair<int, std::shared_ptr<Listener>>> current(listeners.begin(),
                                                                       listeners.end());
        for (const auto& [id, listener] : current) {
            if (listeners.count(id)) {
                (*listener)(notice);
            }
        }
    }

    void initialAnswerArrived()
    {
        if (pendingInitial > 0 && --pendingInitial == 0) {
            setReady(true);
            notify(Notice::connected);
        }
    }

    static void contextState(pa_context* c, void* data)
    {
        auto* core = static_cast<Core*>(data);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            core->pendingInitial = 3;
            pa_operation_unref(pa_context_subscribe(
                c,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                       PA_SUBSCRIPTION_MASK_SINK |
                                       PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                nullptr, nullptr));
            core->refreshServer();
            core->refreshSources();
            core->refreshSourceOutputs();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            if (core->shuttingDown) {
                return;
            }
            qCInfo(lcPulse) << "sound server connection lost:" << pa_strerror(pa_context_errno(c));
            const bool wasReady = core->ready;
            core->pendingInitial = 0;
            {
                // Cleared before "not ready" is seen, and together with it for whoever reads
                // both under this lock: a restart never shows as a server without a microphone.
                std::lock_guard lock(core->infoMutex);
                core->sources.clear();
                core->sourceStates.clear();
                core->sourceOutputs.clear();
                core->defaultSource.clear();
                core->defaultSink.clear();
                core->captureSource = false;
                core->setReady(false);
            }
            if (wasReady) {
                core->notify(Notice::disconnected);
            }
            // The context is released by the retry, outside its own callback.
            core->scheduleRetry();
            break;
        }
        default:
            break;
        }
    }

    static void subscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data)
    {
        auto* core = static_cast<Core*>(data);
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            core->refreshServer();
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            core->refreshSources();
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            // A sink that goes can take the default sink with it.
            core->refreshServer();
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
            core->refreshSourceOutputs();
            break;
        default:
            break;
        }
    }

    void refreshServer()
    {
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* core = static_cast<Core*>(data);
                if (!info) {
                    return;
                }
                const QString source = QString::fromUtf8(info->default_source_name);
                const QString sink = QString::fromUtf8(info->default_sink_name);
                bool sourceChanged = false;
                bool sinkChanged = false;
                {
                    std::lock_guard lock(core->infoMutex);
                    sourceChanged = source != core->defaultSource;
                    sinkChanged = sink != core->defaultSink;
                    core->defaultSource = source;
                    core->defaultSink = sink;
                }
                if (core->ready) {
                    if (sourceChanged) {
                        core->notify(Notice::defaultSourceChanged);
                    }
                    if (sinkChanged) {
                        core->notify(Notice::defaultSinkChanged);
                    }
                }
                core->initialAnswerArrived();
            },
            this);
        if (op) {
            pa_operation_unref(op);
        }
    }

    void refreshSources()
    {
        // Answers arrive in order, so one scratch list, swapped in at each end of list, is
        // enough even when refreshes overlap.
        pa_operation* op = pa_context_get_source_info_list(
            context,
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* core = static_cast<Core*>(data);
                if (info) {
                    core->sourceScratch[QString::fromUtf8(info->name)] = {
                        QString::fromUtf8(info->description),
                        info->monitor_of_sink != PA_INVALID_INDEX};
                    core->sourceStateScratch[QString::fromUtf8(info->name)] = {
                        info->index, info->monitor_of_sink != PA_INVALID_INDEX,
                        info->state == PA_SOURCE_RUNNING};
                }
                if (!eol) {
                    return;
                }
                bool changed = false;
                bool capture = false;
                for (const auto& entry : core->sourceScratch) {
                    capture = capture || !entry.second.second;
                }
                {
                    std::lock_guard lock(core->infoMutex);
                    changed = core->sources != core->sourceScratch;
                    core->sources.swap(core->sourceScratch);
                    core->sourceStates.swap(core->sourceStateScratch);
                    core->captureSource = capture;
                }
                core->sourceScratch.clear();
                core->sourceStateScratch.clear();
                if (changed && core->ready) {
                    core->notify(Notice::sourcesChanged);
                }
                core->initialAnswerArrived();
            },
            this);
        if (op) {
            pa_operation_unref(op);
        }
    }

    void refreshSourceOutputs()
    {
        pa_operation* op = pa_context_get_source_output_info_list(
            context,
            [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
                auto* core = static_cast<Core*>(data);
                if (info) {
                    const auto property = [info](const char* key) {
                        const char* value = pa_proplist_gets(info->proplist, key);
                        return value ? QString::fromUtf8(value) : QString();
                    };
                    PulseAudio::SourceOutput output;
                    output.index = info->index;
                    // A module's own stream has no client; a client's is owned by the protocol
                    // module.
                    output.ownedByModule = info->client == PA_INVALID_INDEX;
                    output.processId = property(PA_PROP_APPLICATION_PROCESS_ID).toLongLong();
                    output.processBinary = property(PA_PROP_APPLICATION_PROCESS_BINARY);
                    output.applicationId = property(PA_PROP_APPLICATION_ID);
                    if (output.applicationId.isEmpty()) {
                        output.applicationId = property("pipewire.access.portal.app_id");
                    }
                    output.sourceIndex = info->source;
                    core->sourceOutputScratch.append(output);
                }
                if (!eol) {
                    return;
                }
                {
                    std::lock_guard lock(core->infoMutex);
                    core->sourceOutputs.swap(core->sourceOutputScratch);
                }
                core->sourceOutputScratch.clear();
                core->initialAnswerArrived();
            },
            this);
        if (op) {
            pa_operation_unref(op);
        }
    }

    // Starts one request under the loop lock and waits for its answer without the lock.
    template <class Start>
    void request(Waiter& waiter, std::chrono::milliseconds timeout, std::stop_token stop,
                 Start start)
    {
        if (inLoop()) {
            throw PulseError("A blocking sound-server request was made from the loop thread.");
        }
        pa_operation* op = nullptr;
        {
            Locker lock(this);
            if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) {
                throw PulseError("The sound server is not connected.");
            }
            op = start(context);
            if (!op) {
                throw PulseError(pa_strerror(pa_context_errno(context)));
            }
        }
        waiter.wait(timeout, stop);
        Locker lock(this);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        if (!waiter.isDone()) {
            throw PulseError(stop.stop_requested() ? "The sound-server request was withdrawn."
                                                   : "The sound server did not answer in time.");
        }
    }

    SourceInfo sourceInfo(const QString& name, std::chrono::milliseconds timeout,
                          std::stop_token stop)
    {
        struct Answer
        {
            Waiter waiter;
            std::optional<SourceInfo> info;
        } answer;
        const QByteArray native = name.toUtf8();
        request(answer.waiter, timeout, stop, [&](pa_context* c) {
            return pa_context_get_source_info_by_name(
                c, native.constData(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* answer = static_cast<Answer*>(data);
                    if (info) {
                        answer->info =
                            SourceInfo{QString::fromUtf8(info->name), int(info->sample_spec.rate),
                                       int(info->sample_spec.channels), info->channel_map};
                    }
                    if (eol) {
                        answer->waiter.finish();
                    }
                },
                &answer);
        });
        if (!answer.info) {
            throw PulseError(
                QStringLiteral("There is no sound source \u201c%1\u201d.").arg(name).toStdString());
        }
        return *answer.info;
    }
};

// ---------------------------------------------------------------------------------------------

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
        if (!stream) {
            return;
        }
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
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
        const size_t frameBytes = sizeof(float) * size_t(impl->channels);
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) {
                return;
            }
            const size_t frames = size / frameBytes;
            if (!bytes) {
                // A hole in the stream: the server lost data there; it is silence to us.
                impl->silence.assign(frames * size_t(impl->channels), 0.0f);
                bytes = impl->silence.data();
            }
            if (frames > 0 && impl->callbacks.onData) {
                impl->callbacks.onData(static_cast<const float*>(bytes), frames);
            }
            pa_stream_drop(s);
        }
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

PulseAudio::PulseAudio(const QString& clientName, const QString& server)
    : m_core(std::make_shared<Core>())
{
    m_core->clientName = clientName.toUtf8();
    m_core->server = server.toUtf8();
    m_core->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(m_core->loop, "pulse-loop");
    {
        Core::Locker lock(m_core.get());
        m_core->connect();
    }
    if (pa_threaded_mainloop_start(m_core->loop) < 0) {
        qCWarning(lcPulse) << "the sound-server loop thread did not start";
    }
}

PulseAudio::~PulseAudio() = default;

bool PulseAudio::isReady() const
{
    return m_core->ready;
}

bool PulseAudio::waitUntilReady(std::chrono::milliseconds timeout, std::stop_token stop)
{
    std::unique_lock lock(m_core->stateMutex);
    return m_core->stateChanged.wait_for(lock, stop, timeout,
                                         [this] { return bool(m_core->ready); });
}

bool PulseAudio::hasCaptureSource() const
{
    return m_core->captureSource;
}

bool PulseAudio::lacksCaptureSource() const
{
    std::lock_guard lock(m_core->infoMutex);
    return m_core->ready && !m_core->captureSource;
}

QString PulseAudio::defaultSourceName() const
{
    std::lock_guard lock(m_core->infoMutex);
    return m_core->defaultSource;
}

QString PulseAudio::defaultSinkName() const
{
    std::lock_guard lock(m_core->infoMutex);
    return m_core->defaultSink;
}

std::optional<QString> PulseAudio::sourceDescription(const QString& sourceName) const
{
    std::lock_guard lock(m_core->infoMutex);
    const auto found = m_core->sources.find(sourceName);
    if (found == m_core->sources.end() || found->second.first.isEmpty()) {
        return std::nullopt;
    }
    return found->second.first;
}

bool PulseAudio::isSourceRunning(const QString& sourceName) const
{
    std::lock_guard lock(m_core->infoMutex);
    const auto found = m_core->sourceStates.find(sourceName);
    return found != m_core->sourceStates.end() && found->second.running;
}

QList<PulseAudio::SourceOutput> PulseAudio::sourceOutputs() const
{
    std::lock_guard lock(m_core->infoMutex);
    QList<SourceOutput> outputs = m_core->sourceOutputs;
    // The two lists arrive apart: sources are matched to outputs when asked.
    for (SourceOutput& output : outputs) {
        for (const auto& [name, state] : m_core->sourceStates) {
            if (state.index == output.sourceIndex) {
                output.sourceName = name;
                output.onMonitor = state.monitor;
            }
        }
    }
    return outputs;
}

int PulseAudio::subscribe(Listener listener)
{
    Core::Locker lock(m_core.get());
    const int id = m_core->nextListener++;
    m_core->listeners[id] = std::make_shared<Listener>(std::move(listener));
    return id;
}

void PulseAudio::unsubscribe(int id)
{
    Core::Locker lock(m_core.get());
    m_core->listeners.erase(id);
}

std::unique_ptr<PulseRecordStream> PulseAudio::openRecord(const QString& sourceName,
                                                          PulseRecordStream::Callbacks callbacks,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop)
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
    const SourceInfo info = m_core->sourceInfo(
        sourceName.isEmpty() ? QStringLiteral("@DEFAULT_SOURCE@") : sourceName, remaining(), stop);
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
            [](pa_stream*, void* data) {
                static_cast<PulseRecordStream::Impl*>(data)->event(PulseRecordStream::Event::moved);
            },
            raw);
        pa_stream_set_suspended_callback(
            impl->stream,
            [](pa_stream* s, void* data) {
                static_cast<PulseRecordStream::Impl*>(data)->event(
                    pa_stream_is_suspended(s) > 0 ? PulseRecordStream::Event::suspended
                                                  : PulseRecordStream::Event::resumed);
            },
            raw);
        pa_buffer_attr attributes{};
        attributes.maxlength = uint32_t(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = uint32_t(-1);
        attributes.fragsize = uint32_t(std::max(1, info.rate / fragmentsPerSecond) * info.channels *
                                       int(sizeof(float)));
        const QByteArray device = info.name.toUtf8();
        if (pa_stream_connect_record(impl->stream, device.constData(), &attributes,
                                     pa_stream_flags_t((running ? 0 : PA_STREAM_START_CORKED) |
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
    // A short target buffer: playback starts, pauses and jumps soon after it is asked to.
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

QList<PulseAudio::ModuleInfo> PulseAudio::modules(std::chrono::milliseconds timeout,
                                                  std::stop_token stop)
{
    struct Answer
    {
        Waiter waiter;
        QList<ModuleInfo> modules;
    } answer;
    m_core->request(answer.waiter, timeout, stop, [&](pa_context* c) {
        return pa_context_get_module_info_list(
            c,
            [](pa_context*, const pa_module_info* info, int eol, void* data) {
                auto* answer = static_cast<Answer*>(data);
                if (info) {
                    answer->modules.append({info->index, QString::fromUtf8(info->name),
                                            QString::fromUtf8(info->argument)});
                }
                if (eol) {
                    answer->waiter.finish();
                }
            },
            &answer);
    });
    return answer.modules;
}

quint32 PulseAudio::loadModule(const QString& name, const QString& argument,
                               std::chrono::milliseconds timeout, std::stop_token stop)
{
    struct Answer
    {
        Waiter waiter;
        quint32 index = PA_INVALID_INDEX;
    } answer;
    const QByteArray nativeName = name.toUtf8();
    const QByteArray nativeArgument = argument.toUtf8();
    m_core->request(answer.waiter, timeout, stop, [&](pa_context* c) {
        return pa_context_load_module(
            c, nativeName.constData(), nativeArgument.constData(),
            [](pa_context*, uint32_t index, void* data) {
                auto* answer = static_cast<Answer*>(data);
                answer->index = index;
                answer->waiter.finish();
            },
            &answer);
    });
    if (answer.index == PA_INVALID_INDEX) {
        throw PulseError(
            QStringLiteral("The sound server did not load %1.").arg(name).toStdString());
    }
    return answer.index;
}

void PulseAudio::unloadModule(quint32 index, std::chrono::milliseconds timeout)
{
    struct Answer
    {
        Waiter waiter;
        bool success = false;
    } answer;
    m_core->request(answer.waiter, timeout, {}, [&](pa_context* c) {
        return pa_context_unload_module(
            c, index,
            [](pa_context*, int success, void* data) {
                auto* answer = static_cast<Answer*>(data);
                answer->success = success != 0;
                answer->waiter.finish();
            },
            &answer);
    });
    if (!answer.success) {
        throw PulseError("The sound server did not unload a module.");
    }
}

void PulseAudio::unloadModuleLater(quint32 index)
{
    Core::Locker lock(m_core.get());
    if (!m_core->context || pa_context_get_state(m_core->context) != PA_CONTEXT_READY) {
        return; // a server that went away took its modules with it
    }
    if (pa_operation* op = pa_context_unload_module(
            m_core->context, index,
            [](pa_context*, int success, void*) {
                if (!success) {
                    qCWarning(lcPulse) << "the sound server did not unload a module";
                }
            },
            nullptr)) {
        pa_operation_unref(op);
    }
}

PulseAudio::EchoCanceller PulseAudio::loadEchoCanceller(const QString& masterSource,
                                                        std::chrono::milliseconds timeout,
                                                        std::stop_token stop)
{
    // The name goes into the module's argument line: anything that could end the value or
    // start another argument is refused rather than quoted.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_.:@-]+$"));
    if (!plainName.match(masterSource).hasMatch()) {
        throw PulseError("The sound source name cannot be passed to echo cancellation.");
    }
    static std::atomic<int> counter{0};
    const QString id = QStringLiteral("%1_%2").arg(::getpid()).arg(++counter);
    EchoCanceller canceller;
    canceller.sourceName = echoSourcePrefix + id;
    // The canceller's analog gain control would turn the user's microphone volume down and
    // leave it there; its digital gain control evens out the level inside the stream instead.
    const QString argument =
        QStringLiteral("source_master=%1 source_name=%2 sink_name=%3 use_master_format=1 "
                       "aec_method=webrtc "
                       "aec_args=\"analog_gain_control=0 digital_gain_control=1\"")
            .arg(masterSource, canceller.sourceName, QStringLiteral("ondrel_voice_sink_") + id);
    canceller.moduleIndex =
        loadModule(QStringLiteral("module-echo-cancel"), argument, timeout, std::move(stop));
    return canceller;
}

bool PulseAudio::isEchoCancellerSource(const QString& sourceName)
{
    return sourceName.startsWith(echoSourcePrefix);
}

int PulseAudio::unloadStaleEchoCancellers(std::chrono::milliseconds timeout, std::stop_token stop)
{
    static const QRegularExpression ours(QStringLiteral("source_name=ondrel_voice_(\\d+)_\\d+"));
    int unloaded = 0;
    for (const ModuleInfo& module : modules(timeout, stop)) {
        if (module.name != QLatin1String("module-echo-cancel")) {
            continue;
        }
        const auto match = ours.match(module.argument);
        if (!match.hasMatch()) {
            continue;
        }
        const pid_t pid = pid_t(match.captured(1).toLongLong());
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) {
            continue; // ours or a live process's
        }
        qCInfo(lcPulse) << "unloading echo cancellation left by process" << pid;
        unloadModule(module.index, timeout);
        ++unloaded;
    }
    return unloaded;
}
