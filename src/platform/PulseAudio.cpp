#include "platform/PulseAudioCore.h"

Q_LOGGING_CATEGORY(lcPulse, "ondrel.pulse")

using namespace pulse_internal;

namespace {

constexpr auto retryInterval = std::chrono::milliseconds(500);

} // namespace

PulseAudio::Core::~Core()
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

void PulseAudio::Core::dropContext()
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

void PulseAudio::Core::connect()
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

void PulseAudio::Core::scheduleRetry()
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

void PulseAudio::Core::setReady(bool value)
{
    {
        std::lock_guard lock(stateMutex);
        ready = value;
    }
    stateChanged.notify_all();
}

void PulseAudio::Core::notify(Notice notice)
{
    std::vector<std::pair<int, std::shared_ptr<Listener>>> current(listeners.begin(),
                                                                   listeners.end());
    for (const auto& [id, listener] : current) {
        if (listeners.count(id)) {
            (*listener)(notice);
        }
    }
}

void PulseAudio::Core::initialAnswerArrived()
{
    if (pendingInitial > 0 && --pendingInitial == 0) {
        setReady(true);
        notify(Notice::connected);
    }
}

void PulseAudio::Core::contextState(pa_context* c, void* data)
{
    auto* core = static_cast<Core*>(data);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        core->pendingInitial = 3;
        pa_operation_unref(pa_context_subscribe(
            c,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                   PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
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
            core->sourceFormats.clear();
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

void PulseAudio::Core::subscription(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                    void* data)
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

void PulseAudio::Core::refreshServer()
{
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* core = static_cast<Core*>(data);
            if (!info) {
                return;
            }
            // PipeWire's pulse server names a default it does not have "@DEFAULT_SINK@" (or
            // "@DEFAULT_SOURCE@"): there is none.
            const auto named = [](const char* name) {
                const QString text = QString::fromUtf8(name);
                return text.startsWith(QLatin1String("@DEFAULT_")) ? QString() : text;
            };
            const QString source = named(info->default_source_name);
            const QString sink = named(info->default_sink_name);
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

void PulseAudio::Core::refreshSources()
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
                core->sourceFormatScratch[QString::fromUtf8(info->name)] = {
                    QString::fromUtf8(info->name), int(info->sample_spec.rate),
                    int(info->sample_spec.channels), info->channel_map};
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
                core->sourceFormats.swap(core->sourceFormatScratch);
                core->captureSource = capture;
            }
            core->sourceScratch.clear();
            core->sourceStateScratch.clear();
            core->sourceFormatScratch.clear();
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

void PulseAudio::Core::refreshSourceOutputs()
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

SourceInfo PulseAudio::Core::sourceInfo(const QString& name, std::chrono::milliseconds timeout,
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

std::optional<SourceInfo> PulseAudio::Core::listedSource(const QString& name) const
{
    std::lock_guard lock(infoMutex);
    const auto found = sourceFormats.find(name.isEmpty() ? defaultSource : name);
    if (found == sourceFormats.end()) {
        return std::nullopt;
    }
    return found->second;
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
