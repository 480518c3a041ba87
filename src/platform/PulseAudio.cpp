/*
 * Keeps a connection to a PulseAudio server on a loop thread and mirrors the server's defaults,
 * sources and record streams for callers on other threads. Once connected it subscribes to changes
 * and asks for three first answers; when they are in, it is ready. A lost connection empties the
 * mirror and is tried again after a pause. The mirror is written under infoMutex, and listeners
 * are told after that lock is released. While someone watches the defaults, a second thread asks
 * for them over fresh connections and hands what it sees to the loop thread, which decides whether
 * to take it.
 */
#include "platform/PulseAudioCore.h"

Q_LOGGING_CATEGORY(lcPulse, "ondrel.pulse")

using namespace pulse_internal;

namespace {

constexpr auto retryInterval = std::chrono::milliseconds(500);
// How often a fresh connection looks at the defaults while a record stream is open, and how
// long one look may take.
constexpr auto lookInterval = std::chrono::milliseconds(1000);
constexpr auto lookBound = std::chrono::milliseconds(2000);
constexpr pa_usec_t lookPollUsec = 50'000; // a stop is seen within this

// PipeWire's pulse server names a default it does not have "@DEFAULT_SINK@" (or
// "@DEFAULT_SOURCE@"): there is none.
QString namedDefault(const char* name)
{
    // A null name gives an empty string too, so callers test one case for "no default".
    const QString text = QString::fromUtf8(name);
    return text.startsWith(QLatin1String("@DEFAULT_")) ? QString() : text;
}

struct MainloopFree
{
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Disconnects before giving up the reference. In askDefaults the context is declared after the
// loop, so it is destroyed first, while the loop whose API it uses still exists.
struct ContextEnd
{
    void operator()(pa_context* context) const
    {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

struct Defaults
{
    QString source;
    QString sink;
};

// One short-lived connection that asks the server's defaults and goes: a client only, it loads
// nothing and leaves nothing behind.
std::optional<Defaults> askDefaults(const QByteArray& clientName, const QByteArray& server,
                                    std::stop_token stop)
{
    // A plain main loop, run by the calling thread itself: the Core's loop and its lock play no
    // part, so that loop goes on serving callbacks during a look.
    const std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) {
        return std::nullopt;
    }
    const std::unique_ptr<pa_context, ContextEnd> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), clientName.constData()));
    if (!context ||
        pa_context_connect(context.get(), server.isEmpty() ? nullptr : server.constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::nullopt;
    }
    // "done" is apart from "defaults" because the server can answer with no info: the wait then
    // ends at once and the result is empty, as for a failed connection.
    struct Answer
    {
        bool done = false;
        std::optional<Defaults> defaults;
    } answer;
    pa_operation* op = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + lookBound;
    while (!answer.done && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state)) {
            break;
        }
        // The question can be put only once the context is ready, and "op" keeps later rounds from
        // putting it again.
        if (state == PA_CONTEXT_READY && !op) {
            op = pa_context_get_server_info(
                context.get(),
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* answer = static_cast<Answer*>(data);
                    answer->done = true;
                    if (info) {
                        answer->defaults = Defaults{namedDefault(info->default_source_name),
                                                    namedDefault(info->default_sink_name)};
                    }
                },
                &answer);
            if (!op) {
                break;
            }
        }
        // Poll sleeps at most 50,000 µs (50 ms) when nothing arrives, then the loop condition
        // looks at the stop token and the deadline again. Without a timeout here a silent server
        // would hold the thread past both.
        if (pa_mainloop_prepare(loop.get(), int(lookPollUsec)) < 0 ||
            pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
            break;
        }
    }
    if (op) {
        // After a stop or the deadline the question may still be open. Its callback holds a
        // pointer to "answer" on this stack, so it is cancelled before the function returns.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
    }
    return answer.defaults;
}

} // namespace

PulseAudio::Core::~Core()
{
    // The look takes the loop lock: it ends before the loop does.
    look.request_stop();
    // The look thread is joined before the loop lock is taken below: it may itself be waiting for
    // that lock, and joining with the lock held would then never end.
    lookWake.notify_all();
    if (look.joinable()) {
        look.join();
    }
    {
        // From here on scheduleRetry does nothing, so no new timer can appear after the pending
        // one is freed. The scope gives the lock back before the loop is stopped, since stopping
        // waits for the loop thread, which needs the lock to finish.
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
    // The callbacks go first: disconnecting ends the context, and contextState would take that for
    // a lost connection, telling listeners and arming a retry. Does nothing when there is no
    // context, so connect can call it the first time too.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

// Starts over with a new context, as one that failed or ended cannot be connected again. Call it
// with the loop lock held or from the loop thread. A return without error only means the attempt
// has begun; contextState learns how it ends.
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
    // At most one timer is pending. A failed attempt can be reported both by connect and by the
    // state callback, and the second call then finds the first one's timer.
    if (shuttingDown || retry) {
        return;
    }
    timeval when{};
    // PulseAudio counts in microseconds: 500 ms becomes 500 * 1000 = 500,000 µs from now.
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(retryInterval.count()) * 1000);
    retry = pa_threaded_mainloop_get_api(loop)->time_new(
        pa_threaded_mainloop_get_api(loop), &when,
        [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
            auto* core = static_cast<Core*>(data);
            api->time_free(event);
            // Cleared before connect runs: if that attempt fails at once, scheduleRetry must find
            // no timer pending, or it would return and no further attempt would follow.
            core->retry = nullptr;
            core->connect();
        },
        this);
}

void PulseAudio::Core::setReady(bool value)
{
    {
        // The flag changes under the mutex that waitUntilReady holds while it tests the flag, so
        // the change cannot fall between its test and its sleep and leave it waiting.
        std::lock_guard lock(stateMutex);
        ready = value;
    }
    stateChanged.notify_all();
}

void PulseAudio::Core::notify(Notice notice)
{
    // Walks a copy, so a listener may add or remove listeners without breaking the loop. The count
    // check skips one that an earlier listener has just removed, and the shared pointer keeps a
    // function alive even if its own entry is erased while it runs.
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
    // Counts the first answers down, 3 to 2 to 1 to 0, and announces the connection at zero.
    // Refreshes answered after that find zero and change nothing here.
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
        // One for each refresh below: server, sources and source outputs. The three must match
        // this number, or ready comes too early or not at all. The subscription goes out before
        // them, so a change made while the lists are being read still brings an event.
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
        // Remembered before it is cleared: listeners hear "disconnected" only if the connection
        // had been ready, not for each failed attempt while the server is away.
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
            // Forgotten along with the defaults. If "mic" stayed here, a new connection that
            // answers "mic" again would bring no news, and the default source would stay empty.
            // Raising the counter also discards a look that began before the loss.
            core->answeredSource.clear();
            core->answeredSink.clear();
            ++core->answers;
            // Takes stateMutex while infoMutex is held. Code that needs both must keep this order;
            // the reverse could deadlock.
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
    // The mask leaves only the kind of object and drops whether it was added, changed or removed.
    // The event's index is not used either: the whole answer is asked for again.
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
#ifdef ONDREL_TESTING
            if (core->answersIgnored) {
                core->initialAnswerArrived();
                return;
            }
#endif
            // Only what this connection answers anew is news: PipeWire's pulse server can keep
            // answering a default that has changed, which must not undo what a fresh look found.
            const QString source = namedDefault(info->default_source_name);
            const QString sink = namedDefault(info->default_sink_name);
            // Each default is judged by itself. Say the server answered "a" and a look then found
            // "b": a repeated "a" is no news and "b" stays, while "c" is taken. If only the sink
            // is new, the source goes on as it stands in the mirror, not as answered here.
            const bool newSource = source != core->answeredSource;
            const bool newSink = sink != core->answeredSink;
            core->answeredSource = source;
            core->answeredSink = sink;
            if (newSource || newSink) {
                ++core->answers;
                QString currentSource;
                QString currentSink;
                {
                    std::lock_guard lock(core->infoMutex);
                    currentSource = core->defaultSource;
                    currentSink = core->defaultSink;
                }
                core->takeDefaults(newSource ? source : currentSource,
                                   newSink ? sink : currentSink);
            }
            core->initialAnswerArrived();
        },
        this);
    if (op) {
        pa_operation_unref(op);
    }
}

// Stores both defaults and tells listeners which of them changed. The mutex is released first, as
// a listener may well call defaultSourceName, which takes it. Before ready nothing is told: the
// "connected" notice covers what was stored until then.
void PulseAudio::Core::takeDefaults(const QString& source, const QString& sink)
{
    bool sourceChanged = false;
    bool sinkChanged = false;
    {
        std::lock_guard lock(infoMutex);
        sourceChanged = source != defaultSource;
        sinkChanged = sink != defaultSink;
        defaultSource = source;
        defaultSink = sink;
    }
    if (ready) {
        if (sourceChanged) {
            notify(Notice::defaultSourceChanged);
        }
        if (sinkChanged) {
            notify(Notice::defaultSinkChanged);
        }
    }
}

// Counts a watcher for as long as the returned handle or a copy of it lives. The first watcher
// starts the thread, which then stays until the Core ends: when the count goes 1, 0, 1 the thread
// is only woken. The handle does not keep the Core alive, so it must be released before the Core
// is destroyed.
std::shared_ptr<void> PulseAudio::Core::watchDefaults()
{
    {
        std::lock_guard lock(lookMutex);
        if (++lookWatchers == 1 && !look.joinable()) {
            look = std::jthread([this](std::stop_token stop) { lookForDefaults(stop); });
        }
    }
    lookWake.notify_all();
    return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
        {
            std::lock_guard lock(lookMutex);
            --lookWatchers;
        }
        lookWake.notify_all();
    });
}

void PulseAudio::Core::lookForDefaults(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(lookMutex);
            // Sleeps without a time limit while nobody watches. Once someone does, the first look
            // comes a full interval later, and each further one an interval after the last has
            // ended.
            if (!lookWake.wait(lock, stop, [this] { return lookWatchers > 0; })) {
                return;
            }
            // The interval, ended early only by a stop or the last watcher going.
            if (lookWake.wait_for(lock, stop, lookInterval, [this] { return lookWatchers == 0; }) ||
                stop.stop_requested()) {
                continue;
            }
        }
        if (!ready) {
            continue;
        }
        quint64 before = 0;
        {
            // The counter belongs to the loop thread, so it is read under the loop lock. The lock
            // is released before the look, which may take up to two seconds.
            Locker lock(this);
            before = answers;
        }
        const std::optional<Defaults> seen = askDefaults(clientName, server, stop);
        if (!seen) {
            continue;
        }
        Locker lock(this);
        lookedSource = seen->source;
        lookedSink = seen->sink;
        lookedAfter = before;
        // Handed over, not applied here, so that listeners are called from the loop thread as for
        // every other notice.
        pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop), &Core::applyLook, this);
    }
}

// Takes the look's result if nothing has overtaken it. With the counter at 7 when the look began,
// an answer with news, or a lost connection, makes it 8 and the result is dropped; the next look
// starts from 8.
void PulseAudio::Core::applyLook(pa_mainloop_api*, void* data)
{
    auto* core = static_cast<Core*>(data);
    // News on this connection since the look began may be newer than what the look saw.
    if (!core->ready || core->answers != core->lookedAfter) {
        return;
    }
    QString source;
    QString sink;
    {
        std::lock_guard lock(core->infoMutex);
        source = core->defaultSource;
        sink = core->defaultSink;
    }
    if (core->lookedSource != source || core->lookedSink != sink) {
        qCInfo(lcPulse) << "a fresh connection sees other defaults:" << core->lookedSink
                        << core->lookedSource;
        // The answered names are left alone on purpose: they record what this connection said,
        // which lets refreshServer tell a repeated old answer from a new one.
        core->takeDefaults(core->lookedSource, core->lookedSink);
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
            // Called once for each source, then once more with no info and "eol" set. The scratch
            // maps fill up in between, so readers see the old list or the new one, never half of
            // one.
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
            // The flag in the pair marks a monitor. One source that is not a monitor is enough:
            // with only "speakers.monitor" in the list, there is no capture source.
            for (const auto& entry : core->sourceScratch) {
                capture = capture || !entry.second.second;
            }
            {
                std::lock_guard lock(core->infoMutex);
                // Compares names, descriptions and monitor flags only. A source that starts
                // running, or changes its format, is stored below but brings no notice.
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
                // A missing property reads as an empty string, which converts to 0, so a process
                // id of 0 means it is not known.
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
                // No notice follows, unlike for sources: a caller sees new streams when it next
                // asks sourceOutputs.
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

// Asks the server and waits for the reply, where listedSource reads the mirror at once. Throws
// PulseError if no source came back.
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
    // An unknown name ends the list without an entry, so the waiter finishes with "info" still
    // empty.
    if (!answer.info) {
        throw PulseError(
            QStringLiteral("There is no sound source \u201c%1\u201d.").arg(name).toStdString());
    }
    return *answer.info;
}

std::optional<SourceInfo> PulseAudio::Core::listedSource(const QString& name) const
{
    std::lock_guard lock(infoMutex);
    QString wanted = name.isEmpty() ? defaultSource : name;
    // Resolved here, not by the server: the server resolves it by what it last told this
    // connection, which a fresh look may have found out of date.
    if (name == QLatin1String("@DEFAULT_MONITOR@") && !defaultSink.isEmpty()) {
        // A sink's monitor is looked up by the sink's name plus a suffix: "speakers" gives
        // "speakers.monitor". With no default sink the name stays as given and is simply not found
        // in the list.
        wanted = defaultSink + QStringLiteral(".monitor");
    }
    const auto found = sourceFormats.find(wanted);
    if (found == sourceFormats.end()) {
        return std::nullopt;
    }
    return found->second;
}

// ---------------------------------------------------------------------------------------------

PulseAudio::PulseAudio(const QString& clientName, const QString& server)
    : m_core(std::make_shared<Core>())
{
    // The names and the loop must be set before connect, which reads all three. The first attempt
    // is prepared before the loop thread starts; its callbacks run once that thread does.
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
    // Returns whether the connection is ready at the end of the wait: false after a timeout or a
    // stop, true at once if it already was.
    return m_core->stateChanged.wait_for(lock, stop, timeout,
                                         [this] { return bool(m_core->ready); });
}

bool PulseAudio::hasCaptureSource() const
{
    return m_core->captureSource;
}

bool PulseAudio::lacksCaptureSource() const
{
    // Not the plain opposite of hasCaptureSource, which is also false while there is no
    // connection. Both values are read under the lock that contextState holds while clearing them,
    // so a server that restarts is not reported as lacking a microphone.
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
    // A source without a description counts as not found, so a returned text is never empty.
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
        // Matched by index in a copy of the list. An output whose source is not listed yet keeps
        // its initial name and monitor flag, and may be matched on a later call.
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
    // Ids count upwards and are not used again, so an old id cannot remove a later listener.
    // Someone who subscribes after the connection is ready gets no "connected" notice for it and
    // should ask isReady.
    const int id = m_core->nextListener++;
    m_core->listeners[id] = std::make_shared<Listener>(std::move(listener));
    return id;
}

void PulseAudio::unsubscribe(int id)
{
    // Notices are given with the loop lock held, so a caller on another thread waits here until a
    // running one has ended.
    Core::Locker lock(m_core.get());
    m_core->listeners.erase(id);
}

void PulseAudio::ignoreDefaultAnswersForTesting([[maybe_unused]] bool ignore)
{
#ifdef ONDREL_TESTING
    m_core->answersIgnored = ignore;
#endif
}
