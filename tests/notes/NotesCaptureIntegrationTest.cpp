#include "ServerStallScenario.h"
#include "audio/AudioDevices.h"
#include "audio/CallHint.h"
#include "audio/EngineMicrophoneSource.h"
#include "audio/EnvelopeFile.h"
#include "audio/SystemAudioTapSource.h"
#include "audio/WaveFileWriter.h"
#include "notes/store/NoteRecorder.h"
#include "notes/store/NotesStore.h"
#include "platform/PulseAudio.h"
#include "support/EventLoopStalls.h"
#include "support/FileChecks.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Event = NoteRecorder::Event;

// 6 s sections with 2 s of overlap: a new section every 4 s.
const SectionWriterConfiguration shortSections{16000, 6, 2, 50, 0.3, 1.0};

struct Events
{
    std::mutex mutex;
    std::vector<Event> all;

    void attach(NoteRecorder& recorder)
    {
        recorder.onEvent = [this](const Event& e) {
            std::lock_guard lock(mutex);
            all.push_back(e);
        };
    }
    size_t count(Event::Kind kind)
    {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(all.begin(), all.end(),
                                    [kind](const Event& e) { return e.kind == kind; }));
    }
};

// The loudest sample a source delivered.
class Loudest
{
public:
    explicit Loudest(NoteAudioSource& source)
    {
        source.onSamples = [this](std::vector<float> block) {
            std::lock_guard lock(m_mutex);
            m_count += block.size();
            for (float s : block) {
                m_loudest = std::max(m_loudest, std::abs(s));
            }
        };
    }
    bool above(float level)
    {
        std::lock_guard lock(m_mutex);
        return m_loudest > level;
    }
    size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    float m_loudest = 0;
    size_t m_count = 0;
};

class NotesCaptureTest : public ::testing::Test
{
protected:
    // The tests load modules: on a server of their own, so that one that ends the server fails
    // itself alone.
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        own = std::make_unique<OwnSoundServer>();
        ASSERT_TRUE(own->ready());
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(pulse->waitUntilReady());
    }
    void loadModule(const QStringList& arguments) { pactl(QStringList{"load-module"} + arguments); }
    // A sink of its own for the user's voice, and its monitor as the default microphone: the
    // two sides of a call on two sinks.
    void separateVoice()
    {
        loadModule({"module-null-sink", "sink_name=voice", "rate=16000", "channels=1"});
        loadModule({"module-remap-source", "master=voice.monitor", "source_name=voicemic"});
        ASSERT_TRUE(makeDefault("source", "voicemic", [&] { return pulse->defaultSourceName(); }));
    }

    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    QTemporaryDir dir;
};

// A note's level curves over recording time, the overlap of each later section left out.
EnvelopeFile::Levels timeline(const QString& folder, qint64 sections)
{
    EnvelopeFile::Levels all;
    for (qint64 i = 0; i < sections; ++i) {
        const auto levels = EnvelopeFile::read(folder + QStringLiteral("/part-%1.env").arg(i));
        const size_t skip = i == 0 ? 0 : 40;
        for (size_t k = skip; k < levels.microphone.size(); ++k) {
            all.microphone.push_back(levels.microphone[k]);
            all.system.push_back(levels.system[k]);
        }
    }
    return all;
}

// The first and last 50 ms frame above a speech level, in ms; (-1, -1) when there is none.
std::pair<qint64, qint64> activity(const std::vector<float>& levels)
{
    qint64 first = -1;
    qint64 last = -1;
    for (size_t k = 0; k < levels.size(); ++k) {
        if (levels[k] > 0.01f) {
            last = qint64(k) * 50;
            first = first < 0 ? last : first;
        }
    }
    return {first, last};
}

TEST_F(NotesCaptureTest, ACallKeepsBothSidesApartInTheEnvelopes)
{
    separateVoice();
    const QString voiceFile = SpeechPlayback::speechFile("Hello, this is me speaking.", dir.path());
    const QString farFile = SpeechPlayback::speechFile("And this is the other side.", dir.path());
    ASSERT_FALSE(voiceFile.isEmpty() || farFile.isEmpty());
    // Null sinks render only while something plays: silence keeps both sides flowing, as the
    // devices of a real call do.
    const QString silence = SpeechPlayback::silenceFile(25, dir.path());
    const SpeechPlayback::Background voiceRoom(silence, "voice");
    const SpeechPlayback::Background farRoom(silence, "speakers");

    NoteRecorder recorder(dir.path(), std::make_shared<EngineMicrophoneSource>(pulse, false),
                          std::make_shared<SystemAudioTapSource>(pulse), 7'200'000, shortSections);
    Events events;
    events.attach(recorder);
    recorder.start();
    ASSERT_TRUE(recorder.systemActive());

    const qint64 voiceStart = recorder.elapsed();
    ASSERT_TRUE(SpeechPlayback::play(voiceFile, "voice"));
    const qint64 voiceEnd = recorder.elapsed();
    ASSERT_TRUE(SpeechPlayback::play(farFile, "speakers"));
    const qint64 farEnd = recorder.elapsed();
    // Three sections: the third opens at 10 s.
    ASSERT_TRUE(waitUntil(
        [&] { return recorder.elapsed() >= std::max<qint64>(farEnd + 500, 11'000); }, 10'000));
    const qint64 length = recorder.stop();
    EXPECT_EQ(events.count(Event::Kind::systemAudioLost), 0u);
    EXPECT_EQ(events.count(Event::Kind::failed), 0u);

    const auto sections = recorder.recorded();
    ASSERT_GE(sections.size(), 3u);
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].startMs, qint64(i) * 4'000);
        EXPECT_TRUE(sections[i].closed);
    }
    EXPECT_EQ(sections.back().endMs, length);

    // Blocks arrive in bursts: a second of slack around what was played.
    const auto levels = timeline(dir.path(), qint64(sections.size()));
    const auto [micFirst, micLast] = activity(levels.microphone);
    const auto [farFirst, farLast] = activity(levels.system);
    ASSERT_GE(micFirst, 0);
    ASSERT_GE(farFirst, 0);
    EXPECT_GE(micFirst, voiceStart - 1'000);
    EXPECT_LE(micLast, voiceEnd + 1'000);
    EXPECT_GE(farFirst, voiceEnd - 1'000);
    EXPECT_LE(farLast, farEnd + 1'000);
    EXPECT_LT(micLast, farFirst);
}

TEST_F(NotesCaptureTest, TheComputerAudioFollowsTheDefaultSink)
{
    loadModule({"module-null-sink", "sink_name=third", "rate=16000", "channels=1"});
    SystemAudioTapSource source(pulse);
    EXPECT_EQ(source.displayName(), QStringLiteral("Computer audio"));
    Loudest loudest(source);
    int failures = 0;
    source.onFailure = [&](const QString&) { ++failures; };
    source.start();
    EXPECT_EQ(source.recordedSource(), QStringLiteral("speakers.monitor"));

    pactl({"set-default-sink", "third"});
    ASSERT_TRUE(waitUntil([&] { return source.recordedSource() == "third.monitor"; }));
    ASSERT_TRUE(SpeechPlayback::play(SpeechPlayback::speechFile("Far side.", dir.path()), "third"));
    ASSERT_TRUE(waitUntil([&] { return loudest.above(0.05f); }));
    source.stop();
    EXPECT_EQ(failures, 0);
    EXPECT_GE(source.reopenCount(), 1);
}

// Every frame the server sent reaches the owner: none is lost between the server and the
// stream's consumer (the server's own count of what it took for the stream against what was
// handed on, at one moment), and none between the stream and the owner, the stop's last ones
// included (at 16 kHz, within a few samples of the converter's rounding).
TEST_F(NotesCaptureTest, TheComputerAudioHandsOnEveryFrameTheServerSent)
{
    const SpeechPlayback::Background farRoom(SpeechPlayback::silenceFile(25, dir.path()),
                                             "speakers");
    SystemAudioTapSource source(pulse);
    std::atomic<qint64> samples{0};
    source.onSamples = [&](std::vector<float> block) { samples += qint64(block.size()); };
    source.start();
    ASSERT_TRUE(waitUntil([&] { return samples >= 3 * 16000; }));
    const auto position = source.streamPosition(5s);
    ASSERT_TRUE(position && position->serverReadFrames);
    EXPECT_EQ(position->deliveredAtServerRead, *position->serverReadFrames);
    EXPECT_EQ(position->holeFrames, 0);
    EXPECT_EQ(position->overflows, 0);
    source.stop();
    const qint64 received = source.framesReceived();
    EXPECT_GE(received, position->deliveredFrames);
    // The monitor runs at 16 kHz on both servers: no conversion but the copy.
    EXPECT_NEAR(double(samples), double(received), 16.0)
        << samples << " samples of " << received << " frames";
}

// PipeWire's pulse server can leave a long-lived connection unaware of a change of default
// output; the recording follows it all the same.
TEST_F(NotesCaptureTest, TheComputerAudioFollowsADefaultSinkItsConnectionWasNotToldOf)
{
    loadModule({"module-null-sink", "sink_name=third", "rate=16000", "channels=1"});
    SystemAudioTapSource source(pulse);
    Loudest loudest(source);
    int failures = 0;
    source.onFailure = [&](const QString&) { ++failures; };
    source.start();
    ASSERT_EQ(source.recordedSource(), QStringLiteral("speakers.monitor"));

    pulse->ignoreDefaultAnswersForTesting(true);
    pactl({"set-default-sink", "third"});
    ASSERT_TRUE(waitUntil([&] { return source.recordedSource() == "third.monitor"; }))
        << source.recordedSource().toStdString();
    ASSERT_TRUE(SpeechPlayback::play(SpeechPlayback::speechFile("Far side.", dir.path()), "third"));
    ASSERT_TRUE(waitUntil([&] { return loudest.above(0.05f); }));
    source.stop();
    EXPECT_EQ(failures, 0);
    EXPECT_GE(source.reopenCount(), 1);
}

TEST_F(NotesCaptureTest, AStreamMovedOffTheMonitorIsOpenedOnItAgain)
{
    loadModule({"module-null-sink", "sink_name=elsewhere", "rate=16000", "channels=1"});
    SystemAudioTapSource source(pulse);
    int failures = 0;
    Loudest loudest(source);
    source.onFailure = [&](const QString&) { ++failures; };
    source.start();
    ASSERT_EQ(source.recordedSource(), QStringLiteral("speakers.monitor"));
    // Moved once it records: PipeWire's session manager, still placing a stream that has just
    // come, may put it back where it was going.
    ASSERT_TRUE(waitUntil([&] { return loudest.count() > 0; }));
    // The server moving the stream, as a rescue after a lost sink would, onto another monitor.
    QString ours;
    for (const QString& line : pactl({"list", "short", "source-outputs"}).split('\n')) {
        const QStringList columns = line.split('\t');
        if (columns.size() > 2 && columns[2] != "-") { // the only client's stream is ours
            ours = columns[0];
        }
    }
    ASSERT_FALSE(ours.isEmpty());
    // PipeWire's session manager now and then leaves a moved stream where it was: asked again
    // until the source has heard of a move. A repeat may come after the reopen has closed the
    // stream, so its answer is no failure.
    const auto move = [&] {
        QProcess process;
        process.start(QStringLiteral("pactl"), {"move-source-output", ours, "elsewhere.monitor"});
        process.waitForFinished(60000);
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            move();
            return waitUntil([&] { return source.reopenCount() > 0; }, 1000);
        },
        8000))
        << "the stream was not moved, or the source did not open it again";
    EXPECT_EQ(source.reopenCount(), 1);
    EXPECT_EQ(source.recordedSource(), QStringLiteral("speakers.monitor"));
    // And the reopened stream delivers what the speakers play.
    ASSERT_TRUE(SpeechPlayback::play(SpeechPlayback::speechFile("After the move.", dir.path()),
                                     "speakers"));
    ASSERT_TRUE(waitUntil([&] { return loudest.above(0.05f); }));
    source.stop();
    EXPECT_EQ(failures, 0);
}

TEST(NotesCapturePrivateServer, LosingTheOnlySinkIsReportedOnceAndTheMicrophoneGoesOn)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    const auto privatePactl = [&](const QStringList& arguments) {
        return pactl(QStringList{"-s", server.address()} + arguments);
    };
    privatePactl({"load-module", "module-sine-source", "source_name=sine", "rate=16000"});
    privatePactl({"set-default-source", "sine"});

    // The layout's "speakers" is the server's only sink.
    auto pulse = std::make_shared<PulseAudio>(QStringLiteral("Ondrel test"), server.address());
    ASSERT_TRUE(pulse->waitUntilReady());
    ASSERT_TRUE(waitUntil([&] { return pulse->defaultSinkName() == "speakers"; }));
    QTemporaryDir dir;
    NoteRecorder recorder(dir.path(), std::make_shared<EngineMicrophoneSource>(pulse, false),
                          std::make_shared<SystemAudioTapSource>(pulse), 7'200'000);
    Events events;
    events.attach(recorder);
    recorder.start();
    ASSERT_TRUE(recorder.systemActive());
    ASSERT_TRUE(waitUntil([&] { return recorder.elapsed() > 500; }));

    privatePactl({"unload-module", "module-null-sink"});
    ASSERT_TRUE(waitUntil([&] { return events.count(Event::Kind::systemAudioLost) == 1; }));
    EXPECT_FALSE(recorder.systemActive());
    const qint64 atLoss = recorder.elapsed();
    ASSERT_TRUE(waitUntil([&] { return recorder.elapsed() > atLoss + 1'000; }));
    recorder.stop();
    EXPECT_EQ(events.count(Event::Kind::systemAudioLost), 1u);
    EXPECT_EQ(events.count(Event::Kind::failed), 0u);
    {
        std::lock_guard lock(events.mutex);
        for (const auto& e : events.all) {
            if (e.kind == Event::Kind::systemAudioLost) {
                EXPECT_EQ(e.message,
                          QStringLiteral("This computer\u2019s audio could not be captured."));
            }
        }
    }
}

// A server that stops answering sends nothing, not even an event: the recording ends and says
// that the audio stopped, instead of sitting at a still clock.
TEST(NotesCapturePrivateServer, AServerThatStopsAnsweringEndsTheRecordingWithAMessage)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    auto pulse = std::make_shared<PulseAudio>(QStringLiteral("Ondrel test"), server.address());
    ASSERT_TRUE(pulse->waitUntilReady());
    QTemporaryDir dir(TestEnvironment::memoryFolderTemplate()); // timed: no busy disk
    ASSERT_TRUE(dir.isValid());
    NoteRecorder recorder(dir.path(), std::make_shared<EngineMicrophoneSource>(pulse, false),
                          nullptr, 7'200'000);
    Events events;
    events.attach(recorder);
    recorder.start();
    ASSERT_TRUE(waitUntil([&] { return recorder.elapsed() > 300; }));

    server.freeze();
    ASSERT_TRUE(waitUntil([&] { return events.count(Event::Kind::failed) == 1; },
                          int(EngineMicrophoneSource::stallTimeout.count()) + 5000));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.all.back(), Event::failed(QStringLiteral(
                                         "The microphone stopped. The audio captured so far is "
                                         "saved.")));
    }
    QElapsedTimer timer;
    timer.start();
    recorder.stop();
    EXPECT_LT(timer.elapsed(), 500);
    server.thaw();
}

using ServerStallScenario::loadOnlySink;

// The owner stops on its own thread (the window's) when the server goes away; both sources are
// reopening then, and neither may hold stop() up for the time a reopen waits for the server.
TEST(NotesCapturePrivateServer, StoppingWhileTheServerIsGoneDoesNotWaitForIt)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(loadOnlySink(server));
    auto pulse = std::make_shared<PulseAudio>(QStringLiteral("Ondrel test"), server.address());
    ASSERT_TRUE(pulse->waitUntilReady());
    ASSERT_TRUE(waitUntil([&] { return !pulse->defaultSinkName().isEmpty(); }));
    QTemporaryDir dir(TestEnvironment::memoryFolderTemplate()); // timed: no busy disk
    ASSERT_TRUE(dir.isValid());
    auto microphone = std::make_shared<EngineMicrophoneSource>(pulse, false);
    auto system = std::make_shared<SystemAudioTapSource>(pulse);
    std::atomic<bool> reopening = false;
    system->setReopenHook([&] { reopening = true; });
    NoteRecorder recorder(dir.path(), microphone, system, 7'200'000);
    recorder.start();
    ASSERT_TRUE(recorder.systemActive());
    ASSERT_TRUE(waitUntil([&] { return recorder.elapsed() > 300; }));

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return reopening.load(); }));
    QElapsedTimer timer;
    timer.start();
    recorder.stop();
    std::cout << "NoteRecorder::stop() with the server gone: " << timer.elapsed() << " ms\n";
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_FALSE(system->isRunning());
}

// What a sound server that stops answering costs the window (ServerStallScenario.h): none of
// the stops may wait for the server.
using ServerStallScenario::ServerFault;
using ServerStallScenario::StallCase;
using ServerStallScenario::StopMoment;

class ServerStall : public ::testing::TestWithParam<StallCase>
{
protected:
    static constexpr qint64 ownStallBoundMs = 150;
};

TEST_P(ServerStall, NoWindowStallAtTheStop)
{
    const StallCase c = GetParam();
    const ServerStallScenario::StallFigures f = ServerStallScenario::run(c);
    ASSERT_EQ(f.error, "");
    std::cout << c.name << ": stop and release " << f.stopping << " ms (" << f.stoppingOwn
              << " ms not waiting for a processor), longest stall " << f.longest << " ms (" << f.own
              << " ms), the sources stopped in " << f.sources << " ms, the recorder in "
              << f.closing << " ms\n";
    // The window's thread never waits for the server, at the stop or at quit, where the
    // connection goes too. A wait for the server is one long block of the thread's own: one
    // of 200 ms at the stop fails here. The machine's share is left out (EventLoopStalls): the
    // thread's waits for a processor, and its sleeps in the wait for events, from which a
    // loaded machine wakes it up to 180 ms late. The goal of 100 ms is bench_server_stall's
    // (own_stall_ms), in a Release build.
    EXPECT_LT(f.stoppingOwn, ownStallBoundMs);
    EXPECT_LT(f.own, ownStallBoundMs);
    // Off the window's thread neither: the sources' stop, which quit waits for on the
    // controller's worker, waits for the audio already made (EngineMicrophoneSource::stopCatchUp)
    // but for none of the server's answers, each of which would take it to the server's timeout
    // (3 s): half of that is the bound.
    EXPECT_LT(f.sources, 1'500);
    // Only the files are waited for, which a busy disk syncs in a few hundred milliseconds.
    EXPECT_LT(f.closing, 2'500);
    if (c.moment != StopMoment::automatic) {
        // The owner's stop wins over the microphone's watchdog.
        EXPECT_FALSE(f.failed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    NotesCapturePrivateServer, ServerStall,
    ::testing::Values(
        StallCase{"CallKilledStop", true, ServerFault::killed, StopMoment::stop},
        StallCase{"CallKilledAutomatic", true, ServerFault::killed, StopMoment::automatic},
        StallCase{"CallKilledQuit", true, ServerFault::killed, StopMoment::quit},
        StallCase{"CallFrozenStop", true, ServerFault::frozen, StopMoment::stop},
        StallCase{"CallFrozenAutomatic", true, ServerFault::frozen, StopMoment::automatic},
        StallCase{"CallFrozenQuit", true, ServerFault::frozen, StopMoment::quit},
        StallCase{"CallFrozenWhileConfiguringStop", true, ServerFault::frozenWhileConfiguring,
                  StopMoment::stop},
        StallCase{"CallFrozenWhileConfiguringQuit", true, ServerFault::frozenWhileConfiguring,
                  StopMoment::quit},
        StallCase{"RoomKilledStop", false, ServerFault::killed, StopMoment::stop},
        StallCase{"RoomKilledAutomatic", false, ServerFault::killed, StopMoment::automatic},
        StallCase{"RoomKilledQuit", false, ServerFault::killed, StopMoment::quit},
        StallCase{"RoomFrozenStop", false, ServerFault::frozen, StopMoment::stop},
        StallCase{"RoomFrozenAutomatic", false, ServerFault::frozen, StopMoment::automatic},
        StallCase{"RoomFrozenQuit", false, ServerFault::frozen, StopMoment::quit},
        StallCase{"RoomFrozenWhileConfiguringStop", false, ServerFault::frozenWhileConfiguring,
                  StopMoment::stop}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST_F(NotesCaptureTest, AnotherProgramRecordingTheMicrophoneHintsAtACall)
{
    EXPECT_FALSE(AudioDevices::defaultInputRunning(*pulse));
    EXPECT_EQ(CallHint::from(AudioDevices::bundleIDsRecordingInput(*pulse),
                             AudioDevices::defaultInputRunning(*pulse)),
              (CallHint{false, std::nullopt}));

    QProcess plain;
    plain.start("parecord", {"--raw", "--device=microphone", "/dev/null"});
    ASSERT_TRUE(plain.waitForStarted());
    ASSERT_TRUE(waitUntil([&] {
        return AudioDevices::bundleIDsRecordingInput(*pulse).contains("pacat"); // parecord's binary
    }));
    ASSERT_TRUE(waitUntil([&] { return AudioDevices::defaultInputRunning(*pulse); }));
    EXPECT_EQ(CallHint::from(AudioDevices::bundleIDsRecordingInput(*pulse), false),
              (CallHint{true, std::nullopt}));

    QProcess zoom;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PULSE_PROP", "application.process.binary=zoom");
    zoom.setProcessEnvironment(environment);
    zoom.start("parecord", {"--raw", "--device=microphone", "/dev/null"});
    ASSERT_TRUE(zoom.waitForStarted());
    ASSERT_TRUE(waitUntil([&] {
        return CallHint::from(AudioDevices::bundleIDsRecordingInput(*pulse), false).appName ==
               QStringLiteral("Zoom");
    }));
    // The remap source's own stream on the speakers' monitor is no program recording.
    EXPECT_EQ(AudioDevices::bundleIDsRecordingInput(*pulse), (QStringList{"pacat", "zoom"}));
    plain.kill();
    zoom.kill();
    plain.waitForFinished();
    zoom.waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return AudioDevices::bundleIDsRecordingInput(*pulse).isEmpty(); }));
}

TEST_F(NotesCaptureTest, AKilledRecordingIsRecoveredUpToItsLastSecond)
{
    const auto sound =
        std::make_unique<SpeechPlayback::Background>(SpeechPlayback::silenceFile(40, dir.path()));
    const QString root = dir.filePath("Notes");
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(ONDREL_BUILD_DIR "/tests/notes/notes_recording_helper"), {root});
    ASSERT_TRUE(helper.waitForStarted());
    QString noteId;
    qint64 lastElapsed = 0;
    qint64 lastCpu = 0;
    std::pair<qint64, qint64> steadyFrom{0, 0}; // elapsed and CPU once start-up is over
    QByteArray pending;
    const auto readLines = [&] {
        pending += helper.readAllStandardOutput();
        while (pending.contains('\n')) {
            const qsizetype end = pending.indexOf('\n');
            const QList<QByteArray> words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 2 && words[0] == "note") {
                noteId = QString::fromLatin1(words[1]);
            } else if (words.size() == 4 && words[0] == "elapsed") {
                lastElapsed = words[1].toLongLong();
                lastCpu = words[3].toLongLong();
                if (steadyFrom.first == 0 && lastElapsed >= 5'000) {
                    steadyFrom = {lastElapsed, lastCpu};
                }
            }
        }
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            readLines();
            return lastElapsed >= 15'000 || helper.state() == QProcess::NotRunning;
        },
        30'000));
    ASSERT_EQ(helper.state(), QProcess::Running);
    ::kill(pid_t(helper.processId()), SIGKILL);
    helper.waitForFinished();
    readLines();
    ASSERT_FALSE(noteId.isEmpty());
    // The closing figure: CPU of recording both sources at real time.
    const double steadyCpu = double(lastCpu - steadyFrom.second);
    const double steadyAudio = double(lastElapsed - steadyFrom.first);
    std::printf("two-source recording: %lld ms CPU for %lld ms of audio in all; %.0f ms CPU for "
                "%.0f ms once started (%.1f%% of one core)\n",
                static_cast<long long>(lastCpu), static_cast<long long>(lastElapsed), steadyCpu,
                steadyAudio, 100.0 * steadyCpu / steadyAudio);

    NotesStore store(root);
    const auto recovered = store.recoverInterrupted(shortSections);
    ASSERT_EQ(recovered.size(), 1u);
    const Note& note = recovered[0];
    EXPECT_EQ(note.state, NoteState::interrupted);
    ASSERT_GE(note.sections.size(), 4u);
    for (const auto& section : note.sections) {
        EXPECT_TRUE(section.closed);
        EXPECT_EQ(section.startMs, section.index * 4'000);
        const QByteArray wave = FileChecks::contents(store.sectionAudioURL(note.id, section.index));
        EXPECT_EQ(qint64(qFromLittleEndian<quint32>(wave.constData() + 40)), wave.size() - 44);
    }
    const qint64 block = 4096 * 1000 / 16000;
    EXPECT_GE(note.sections.back().endMs, lastElapsed);
    EXPECT_LE(note.sections.back().endMs, lastElapsed + 1'000 + block);
    EXPECT_TRUE(store.recoverInterrupted(shortSections).empty());
}

} // namespace
