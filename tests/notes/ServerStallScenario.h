#pragma once

// What a sound server that stops answering costs the window, shared by the stall test and its
// Release benchmark.

#include "audio/EngineMicrophoneSource.h"
#include "audio/SystemAudioTapSource.h"
#include "notes/store/NoteRecorder.h"
#include "platform/PulseAudio.h"
#include "support/EventLoopStalls.h"
#include "support/PrivateSoundServer.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

namespace ServerStallScenario {

using namespace std::chrono_literals;

// A sink for the computer's audio on the private server.
inline bool loadOnlySink(const PrivateSoundServer& server)
{
    QProcess pactlProcess;
    pactlProcess.start("pactl", {"-s", server.address(), "load-module", "module-null-sink",
                                 "sink_name=only", "rate=16000"});
    return pactlProcess.waitForFinished(5000);
}

// What a sound server that stops answering costs the window. The owner stops and lets go of
// the recorder on the window's thread, as the notes controller does: at the user's Stop, at the
// automatic stop that the microphone's silence brings, and at quit, where the connection goes
// too. None of it may wait for the server.
enum class ServerFault
{
    killed,
    frozen,
    // Back after a kill, and frozen while the sources configure themselves anew under their
    // locks.
    frozenWhileConfiguring,
};
enum class StopMoment
{
    stop,
    automatic,
    quit,
};
struct StallCase
{
    const char* name;
    bool call;
    ServerFault fault;
    StopMoment moment;
};
// Its name in test lists and results, not its bytes.
inline void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.name;
}

// A source handed to the recorder in place of the real one, which times the recorder's stop of
// it: the part of the stop that could wait for the server, without the files' syncs.
class TimedStop : public NoteAudioSource
{
public:
    // The longest stop goes to `stopMs`, which outlives the source.
    TimedStop(std::shared_ptr<NoteAudioSource> source, std::shared_ptr<std::atomic<qint64>> stopMs)
        : m_source(std::move(source))
        , m_stopMs(std::move(stopMs))
    {}
    // The source may outlive this one (its owner holds it too): it is stopped and its callbacks,
    // which reach this one, are taken back, so that its own stop at its end delivers nowhere.
    ~TimedStop() override
    {
        m_source->stop();
        m_source->onSamples = nullptr;
        m_source->onFailure = nullptr;
    }
    TimedStop(const TimedStop&) = delete;
    TimedStop& operator=(const TimedStop&) = delete;

    QString displayName() const override { return m_source->displayName(); }
    void start() override
    {
        // No callback of the source runs once its stop has returned, which this one's end
        // calls: these never outlive it.
        m_source->onSamples = [this](std::vector<float> samples) {
            if (onSamples) {
                onSamples(std::move(samples));
            }
        };
        m_source->onFailure = [this](QString message) {
            if (onFailure) {
                onFailure(std::move(message));
            }
        };
        m_source->start();
    }
    void stop() override
    {
        QElapsedTimer timer;
        timer.start();
        m_source->stop();
        *m_stopMs = std::max<qint64>(*m_stopMs, timer.elapsed());
    }

private:
    std::shared_ptr<NoteAudioSource> m_source;
    std::shared_ptr<std::atomic<qint64>> m_stopMs;
};

struct StallFigures
{
    std::string error;      // a step of the setting that failed; empty when it ran
    qint64 stopping = 0;    // the stop's turn on the window's thread
    qint64 stoppingOwn = 0; // the same less the time the thread waited in it for a processor
    qint64 longest = 0;     // the window's longest stall from the fault on
    qint64 own = 0;         // the same less the time the thread waited in it for a processor
    qint64 sources = 0;     // the sources' stop, off the window's thread
    qint64 closing = 0;     // the recorder's whole stop, files included
    bool failed = false;    // the recording reported a failure
};

#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            StallFigures failure;                                                                  \
            failure.error = #condition;                                                            \
            return failure;                                                                        \
        }                                                                                          \
    } while (false)

// Runs its function when the scope ends, whichever way it ends.
template <typename Function> struct AtScopeEnd
{
    Function function;
    ~AtScopeEnd() { function(); }
};

inline StallFigures run(const StallCase& c)
{
    // First, so it ends last: whichever step fails, the case's own server goes with it.
    PrivateSoundServer server;
    REQUIRE(server.start());
    if (c.call) {
        REQUIRE(loadOnlySink(server));
    }
    // What the callbacks below reach, made before all that calls them.
    std::atomic<bool> restarted = false;
    std::atomic<bool> frozenNow = false;
    bool failed = false;
    QObject context;
    auto pulse = std::make_shared<PulseAudio>(QStringLiteral("Ondrel test"), server.address());
    REQUIRE(pulse->waitUntilReady());
    REQUIRE(waitUntil([&] { return !c.call || !pulse->defaultSinkName().isEmpty(); }));
    QTemporaryDir dir;
    auto microphone = std::make_shared<EngineMicrophoneSource>(pulse, c.call);
    auto system = c.call ? std::make_shared<SystemAudioTapSource>(pulse) : nullptr;
    const auto sourcesStopMs = std::make_shared<std::atomic<qint64>>(0);
    auto recorder = std::make_shared<NoteRecorder>(
        dir.path(), std::make_shared<TimedStop>(microphone, sourcesStopMs),
        system ? std::make_shared<TimedStop>(system, sourcesStopMs) : nullptr, 7'200'000);
    recorder->onEvent = [&](const NoteRecorder::Event& event) {
        if (event.kind == NoteRecorder::Event::Kind::failed) {
            QMetaObject::invokeMethod(
                &context, [&] { failed = true; }, Qt::QueuedConnection);
        }
    };
    int listening = 0;
    bool recording = false;
    // A step that fails leaves nothing running behind it: the listener goes, and the recording
    // stops (its sources call nothing back once stopped) before what their callbacks reach.
    const AtScopeEnd ending{[&] {
        if (listening != 0) {
            pulse->unsubscribe(listening);
        }
        server.thaw();
        if (recorder && recording) {
            recorder->stop();
        }
    }};
    try {
        recorder->start();
        recording = true;
    } catch (const std::exception&) {
    }
    REQUIRE(recording);
    REQUIRE((microphone->voiceProcessingActive()) == (c.call));
    REQUIRE((recorder->systemActive()) == (c.call));
    REQUIRE(waitUntil([&] { return recorder->elapsed() > 300; }));

    // Counted once the fault is in place: killing and starting the server block this thread
    // in the test's own helper.
    std::optional<EventLoopStalls> stalls;
    if (c.fault == ServerFault::frozen) {
        server.freeze();
    } else {
        if (c.fault == ServerFault::frozenWhileConfiguring) {
            // The server is back, and frozen as the sources hear that it is, before any of
            // their rebuilds can ask it anything: they configure anew under their locks with
            // a server that answers nothing. Listeners run on the connection's loop thread,
            // whose lock every request takes, so none gets through first, in any build. The
            // listener waits for the restart to return, which names the process to freeze.
            listening = pulse->subscribe([&](PulseAudio::Notice notice) {
                if (notice != PulseAudio::Notice::connected || frozenNow) {
                    return;
                }
                for (int i = 0; i < 20'000 && !restarted; ++i) {
                    std::this_thread::sleep_for(1ms);
                }
                if (restarted) {
                    server.freeze();
                    frozenNow = true;
                }
            });
        }
        server.stop();
        REQUIRE(waitUntil([&] { return !pulse->isReady(); }));
        if (c.fault == ServerFault::frozenWhileConfiguring) {
            REQUIRE(server.start());
            restarted = true;
            REQUIRE(waitUntil([&] { return frozenNow.load(); }, 10'000));
            pulse->unsubscribe(std::exchange(listening, 0));
        }
    }
    stalls.emplace();
    if (c.moment == StopMoment::automatic) {
        // The microphone's silence ends the recording: after its stall time on a frozen server,
        // after its wait for a killed one.
        REQUIRE(waitUntil([&] { return failed; }, 20'000));
    }
    // As the notes controller does: the recorder stops on the controller's store worker and the
    // window's thread lets go of it at once.
    QThreadPool worker;
    worker.setMaxThreadCount(1);
    QElapsedTimer timer;
    timer.start();
    const qint64 waitedBefore = EventLoopStalls::processorWaitNs();
    QFuture<qint64> stopped = QtConcurrent::run(&worker, [recorder] {
        QElapsedTimer closing;
        closing.start();
        recorder->stop();
        return closing.elapsed();
    });
    recorder.reset();
    microphone.reset();
    system.reset();
    if (c.moment == StopMoment::quit) {
        pulse.reset();
    }
    const qint64 stopping = timer.elapsed();
    const qint64 stoppingOwn =
        stopping - (EventLoopStalls::processorWaitNs() - waitedBefore) / 1'000'000;
    REQUIRE(waitUntil([&] { return stopped.isFinished(); }, 20'000));
    StallFigures figures;
    figures.stopping = stopping;
    figures.stoppingOwn = stoppingOwn;
    figures.longest = stalls->longestMs();
    figures.own = stalls->longestOwnMs();
    figures.sources = *sourcesStopMs;
    figures.closing = stopped.result();
    figures.failed = failed;
    server.thaw();
    return figures;
}

#undef REQUIRE

} // namespace ServerStallScenario
