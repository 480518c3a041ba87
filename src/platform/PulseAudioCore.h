#pragma once

// The sound-server connection shared by PulseAudio's source files; nothing outside them
// includes it.

#include "platform/PulseAudio.h"

#include <pulse/pulseaudio.h>

#include <QLoggingCategory>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcPulse)

namespace pulse_internal {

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

} // namespace pulse_internal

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
    std::map<QString, pulse_internal::SourceState> sourceStateScratch;
    std::map<QString, pulse_internal::SourceInfo> sourceFormatScratch;
    QList<PulseAudio::SourceOutput> sourceOutputScratch;
    std::map<int, std::shared_ptr<Listener>> listeners;
    int nextListener = 1;

    std::mutex stateMutex;
    std::condition_variable_any stateChanged;
    std::atomic<bool> ready{false};

    mutable std::mutex infoMutex;
    QString defaultSource;
    QString defaultSink;

    // PipeWire's pulse server can leave a long-lived connection unaware of a change of default
    // (it keeps answering the old one), so while a record stream is open a fresh connection
    // looks now and then; see DefaultsLook in PulseAudio.cpp.
    // Loop lock: what this connection last answered, and how often it answered something new.
    QString answeredSource;
    QString answeredSink;
    quint64 answers = 0;
    // Loop lock: the fresh look's latest answer, applied on the loop thread.
    QString lookedSource;
    QString lookedSink;
    quint64 lookedAfter = 0; // `answers` when that look began
    std::mutex lookMutex;
    std::condition_variable_any lookWake;
    int lookWatchers = 0; // lookMutex
    std::jthread look;    // started by the first watcher, ended with the core
#ifdef ONDREL_TESTING
    std::atomic<bool> answersIgnored{false};
#endif
    std::map<QString, std::pair<QString, bool>> sources;
    std::map<QString, pulse_internal::SourceState> sourceStates;
    std::map<QString, pulse_internal::SourceInfo> sourceFormats;
    QList<PulseAudio::SourceOutput> sourceOutputs;
    std::atomic<bool> captureSource{false};

    bool inLoop() const
    {
        return pa_threaded_mainloop_in_thread(loop) != 0;
    }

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

    ~Core();

    void dropContext();
    void connect();
    void scheduleRetry();
    void setReady(bool value);
    void notify(Notice notice);
    void initialAnswerArrived();
    static void contextState(pa_context* c, void* data);
    static void subscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data);
    void refreshServer();
    void refreshSources();
    void refreshSourceOutputs();
    // Sets the defaults to `source` and `sink` and tells the listeners what changed.
    void takeDefaults(const QString& source, const QString& sink);
    // Keeps the fresh look going while the returned handle lives.
    std::shared_ptr<void> watchDefaults();
    void lookForDefaults(std::stop_token stop);
    static void applyLook(pa_mainloop_api*, void* data);
    pulse_internal::SourceInfo sourceInfo(const QString& name, std::chrono::milliseconds timeout,
                                          std::stop_token stop);
    // The source `name` (the default one when empty) as the server last listed it, asked nothing.
    std::optional<pulse_internal::SourceInfo> listedSource(const QString& name) const;

    // Starts one request under the loop lock and waits for its answer without the lock.
    template <class Start>
    void request(pulse_internal::Waiter& waiter, std::chrono::milliseconds timeout,
                 std::stop_token stop, Start start)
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
};
