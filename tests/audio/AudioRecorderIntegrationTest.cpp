#include "audio/AudioRecorder.h"
#include "audio/AudioRecorderError.h"
#include "platform/PulseAudio.h"
#include "support/EventLoopStalls.h"
#include "support/PlaybackFixture.h"
#include "support/PrivateSoundServer.h"
#include "support/SourceReference.h"
#include "support/SpeechPlayback.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <qcoro/qcorotask.h>

#include "support/Pactl.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace {

// Seconds into a 16-bit mono WAV at which sound first rises above -34 dBFS, in 10 ms windows;
// -1 when it never does.
double soundOnset(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return -1;
    }
    const QByteArray bytes = file.readAll();
    const qsizetype data = bytes.indexOf("data");
    if (data < 0 || bytes.size() < 44) {
        return -1;
    }
    const int rate = int(qFromLittleEndian<quint32>(bytes.constData() + 24));
    const auto* samples = reinterpret_cast<const qint16*>(bytes.constData() + data + 8);
    std::vector<float> values(size_t((bytes.size() - data - 8) / 2));
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = float(qFromLittleEndian(samples[i])) / 32768.0f;
    }
    return SoundOnset::seconds(values, rate);
}

// A WAV whose header counts the bytes the file holds.
void expectConsistentWave(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray header = file.read(44);
    ASSERT_EQ(header.size(), 44);
    EXPECT_EQ(qFromLittleEndian<quint32>(header.constData() + 40), quint32(file.size() - 44));
    EXPECT_EQ(qFromLittleEndian<quint32>(header.constData() + 4), quint32(file.size() - 8));
}

class AudioRecorderIntegrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(QCoro::waitFor(AudioRecorder::requestPermission(pulse)));
        recorder = std::make_unique<AudioRecorder>(AudioRecorder::systemEnvironment(pulse));
        recorder->onUnexpectedStop = [this] { ++unexpectedStops; };
        // The test microphone hears the speakers, which render only while something plays.
        silence = std::make_unique<SpeechPlayback::Background>(
            SpeechPlayback::silenceFile(40, dir.path()));
        // A null sink that starts rendering delivers its first audio late: until the microphone
        // hears it, a recording would miss its first second or two.
        MonitorRecording rendering(*pulse);
        ASSERT_TRUE(waitUntil([&] { return rendering.size() > 0; }, 10000));
    }

    // Wall-clock seconds of a recording: from the call to start to the return of stop, and from
    // the return of start to the call to stop. Audio can arrive while start is still running, so
    // the recording lies between the two.
    struct Wall
    {
        double outer = 0;
        double inner = 0;
    };

    // Where the sound server put the first sound in a reference recording of the same source:
    // seconds from the call to start, and from its return. On a loaded machine the players that
    // feed the test's server start and run late, and the speech with them.
    struct Onset
    {
        double fromCall = -1;
        double fromReturn = -1;
    };

    struct Recording
    {
        RecordingCapture capture;
        Wall wall;
        Onset delivered;
        // Seconds of audio the server handed over per second from the call to start to the
        // return of stop, by the reference: under 1 where a loaded machine holds the server up.
        double pace = 1;
    };

    // Records while `during` runs.
    template <class During> Recording record(During during)
    {
        using Clock = SourceReference::Clock;
        SourceReference reference(*pulse);
        EXPECT_TRUE(waitUntil([&] { return reference.flowing(); }, 10000));
        const auto startCalled = Clock::now();
        TaskRunner::run(recorder->start(dir.filePath("dictation.wav")));
        const auto started = Clock::now();
        during();
        const auto stopCalled = Clock::now();
        const auto capture = recorder->stop();
        const auto stopped = Clock::now();
        EXPECT_TRUE(capture);
        const auto seconds = [](Clock::duration span) {
            return std::chrono::duration<double>(span).count();
        };
        const double outer = seconds(stopped - startCalled);
        return {capture.value_or(RecordingCapture{}), Wall{outer, seconds(stopCalled - started)},
                Onset{reference.onsetAfter(startCalled), reference.onsetAfter(started)},
                outer > 0 ? reference.secondsBetween(startCalled, stopped) / outer : 1};
    }

    // As long as the server delivered audio between start and stop, in a well-formed file, with
    // no stall.
    void expectWholeRecording(const Recording& recording)
    {
        qInfo("recorded %.3f s in %.2f–%.2f s, the server delivering %.1f%% of real time",
              recording.capture.duration, recording.wall.inner, recording.wall.outer,
              100 * recording.pace);
        // The server's buffering delays the first audio a little.
        EXPECT_GT(recording.capture.duration,
                  std::min(1.0, recording.pace) * recording.wall.inner - 0.3);
        EXPECT_LE(recording.capture.duration, recording.wall.outer + 0.05);
        expectConsistentWave(recording.capture.fileURL);
        EXPECT_EQ(unexpectedStops, 0);
    }

    QTemporaryDir dir;
    std::shared_ptr<PulseAudio> pulse;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<SpeechPlayback::Background> silence;
    int unexpectedStops = 0;
};

} // namespace

TEST_F(AudioRecorderIntegrationTest, RecordsSpeechForAsLongAsItRuns)
{
    const QString speech =
        SpeechPlayback::speechFile("Please insert this sentence at the cursor.", dir.path());
    const Recording recording = record([&] { ASSERT_TRUE(SpeechPlayback::play(speech)); });
    EXPECT_TRUE(recording.capture.hasSpeech);
    expectWholeRecording(recording);
}

TEST_F(AudioRecorderIntegrationTest, SpeechStartsInTheFileWhenItWasPlayedAtEitherRate)
{
    const QString speech =
        SpeechPlayback::speechFile("Seven apples fell from the old tree.", dir.path());
    const double spokenAt = soundOnset(speech);
    ASSERT_GT(spokenAt, 0.4);
    struct Route
    {
        const char* sink;
        const char* source;
    };
    // The shared microphone hears a 16 kHz mono sink; the other is 48 kHz stereo, as most
    // sound cards are.
    for (const Route& route : {Route{"speakers", "microphone"}, Route{"wide", "wide_mic"}}) {
        SCOPED_TRACE(route.sink);
        // Puts the shared server back as it was, whatever happens below.
        struct Restore
        {
            QStringList modules;
            ~Restore()
            {
                pactl({"set-default-source", "microphone"});
                // The remap source goes first: it would go with its sink by itself.
                for (auto module = modules.crbegin(); module != modules.crend(); ++module) {
                    pactl({"unload-module", *module});
                }
            }
        } restore;
        std::unique_ptr<SpeechPlayback::Background> wideSilence;
        if (QString(route.sink) != "speakers") {
            restore.modules << pactl(
                {"load-module", "module-null-sink", "sink_name=wide", "rate=48000", "channels=2"});
            restore.modules << pactl({"load-module", "module-remap-source", "master=wide.monitor",
                                      "source_name=wide_mic"});
            wideSilence = std::make_unique<SpeechPlayback::Background>(
                SpeechPlayback::silenceFile(40, dir.path()), "wide");
            ASSERT_TRUE(
                makeDefault("source", "wide_mic", [&] { return pulse->defaultSourceName(); }));
            QTest::qWait(2000); // a null sink that starts rendering delivers its first audio late
        }
        const Recording recording =
            record([&] { ASSERT_TRUE(SpeechPlayback::play(speech, route.sink)); });
        const double heardAt = soundOnset(recording.capture.fileURL);
        qInfo("%s: speech at %.3f s in the file, %.3f s in what was played; the server delivered "
              "it %.3f s after the call to start, %.3f s after its return",
              route.sink, heardAt, spokenAt, recording.delivered.fromCall,
              recording.delivered.fromReturn);
        EXPECT_TRUE(recording.capture.hasSpeech);
        expectWholeRecording(recording);
        // Playing began after the recording had started, so nothing of the first word may be
        // missing: the speech comes no earlier in the file than in what was played, nor than the
        // server delivered it after start returned, and no later than it delivered it after
        // start was called.
        EXPECT_GE(heardAt, spokenAt - 0.02);
        EXPECT_GE(heardAt, recording.delivered.fromReturn - 0.05);
        EXPECT_LE(heardAt, recording.delivered.fromCall + 0.05);
        recorder->clearFile();
    }
}

TEST_F(AudioRecorderIntegrationTest, SilenceIsNotSpeech)
{
    const Recording recording = record([] { QTest::qWait(3000); });
    EXPECT_FALSE(recording.capture.hasSpeech);
    expectWholeRecording(recording);
}

// A machine too busy to run the program's sound thread for a while: the server goes on recording
// and holds the audio for it. A stop right after must still keep what was said up to it.
TEST_F(AudioRecorderIntegrationTest, AStopKeepsTheAudioTheServerHeldWhileTheProgramLagged)
{
    // A stream of its own on the same connection blocks the loop thread in its callback; it
    // closes only after the stop, so that nothing but the stop lets the loop catch up first.
    std::mutex gate;
    std::atomic<bool> blocked = false;
    std::unique_lock closed(gate);
    std::unique_ptr<PulseRecordStream> holding;
    const Recording recording = record([&] {
        QTest::qWait(1000);
        PulseRecordStream::Callbacks callbacks;
        callbacks.onData = [&](const float*, size_t) {
            blocked = true;
            std::lock_guard wait(gate);
        };
        callbacks.onFormat = [](int, int) {};
        holding = pulse->openRecord(QString(), std::move(callbacks));
        ASSERT_TRUE(waitUntil([&] { return blocked.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        closed.unlock();
    });
    if (closed.owns_lock()) {
        closed.unlock();
    }
    holding.reset();
    expectWholeRecording(recording);
}

// On a sound server of the test's own, which the test stops, freezes or starts again.
class AudioRecorderServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        ASSERT_TRUE(server.start());
        pulse = std::make_shared<PulseAudio>("Ondrel", server.address());
        ASSERT_TRUE(pulse->waitUntilReady());
    }

    PrivateSoundServer server;
    std::shared_ptr<PulseAudio> pulse;
    QTemporaryDir dir;
};

// The microphone falls silent without a word: the server stops answering (SIGSTOP), which both
// servers let a test do, and so its stream delivers nothing more.
TEST_F(AudioRecorderServerTest, AMicrophoneThatFallsSilentTripsTheWatchdog)
{
    AudioRecorder recorder(AudioRecorder::systemEnvironment(pulse));
    int unexpectedStops = 0;
    recorder.onUnexpectedStop = [&] { ++unexpectedStops; };
    TaskRunner::run(recorder.start(dir.filePath(QStringLiteral("silent.wav"))));
    // Wait until audio flows, then take the microphone away without a word.
    ASSERT_TRUE(waitUntil([&] { return recorder.writer()->snapshot().seconds > 0.5; }, 5000));
    QElapsedTimer clock;
    server.freeze();
    clock.start();
    const bool tripped = waitUntil([&] { return unexpectedStops > 0; }, 6000);
    const double seconds = double(clock.elapsed()) / 1000.0;
    server.thaw();
    ASSERT_TRUE(tripped);
    qInfo("watchdog fired %.2f s after the microphone fell silent", seconds);
    EXPECT_GE(seconds, 2.8);
    EXPECT_LE(seconds, 3.7);
    QTest::qWait(1000);
    EXPECT_EQ(unexpectedStops, 1);
    RecordingCapture capture = recorder.stop().value();
    expectConsistentWave(capture.fileURL);
    recorder.clearFile();
    EXPECT_FALSE(QFile::exists(capture.fileURL));
}

TEST_F(AudioRecorderServerTest, AHangingServerEndsTheStartInItsErrorWithoutHoldingTheWindow)
{
    AudioRecorder recorder(AudioRecorder::systemEnvironment(pulse));

    server.freeze(); // connected, but answering nothing
    EventLoopStalls stalls;
    QElapsedTimer clock;
    clock.start();
    const auto error = TaskRunner::errorOf<AudioRecorderError>(
        recorder.start(dir.filePath(QStringLiteral("hanging.wav"))));
    const qint64 took = clock.elapsed();
    const qint64 longest = stalls.longestMs();
    server.thaw();
    qInfo("start ended after %lld ms; longest main-thread stall %lld ms", took, longest);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "The microphone could not start. Try again.");
    EXPECT_LE(took, AudioRecorder::startTimeout.count() + 700);
    EXPECT_LT(longest, 1000); // a busy machine may add a little; a wait adds seconds
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("hanging.wav"))));
    EXPECT_FALSE(recorder.isRecording());

    // The server answers again: so does the microphone.
    TaskRunner::run(recorder.start(dir.filePath(QStringLiteral("after.wav"))));
    ASSERT_TRUE(waitUntil([&] { return recorder.writer()->snapshot().seconds > 0.3; }, 5000));
    EXPECT_TRUE(recorder.stop());
}

TEST_F(AudioRecorderServerTest, AServerRestartIsNotTheMicrophoneTakenAway)
{
    AudioRecorder::Environment environment = AudioRecorder::systemEnvironment(pulse);
    environment.uptime = [] { return 0.0; }; // the stall detector stays out of this
    AudioRecorder recorder(environment);
    int unexpectedStops = 0;
    recorder.onUnexpectedStop = [&] { ++unexpectedStops; };
    TaskRunner::run(recorder.start(dir.filePath(QStringLiteral("restart.wav"))));
    ASSERT_TRUE(waitUntil([&] { return recorder.writer()->snapshot().seconds > 0.5; }, 5000));

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !pulse->isReady(); }, 3000));
    QTest::qWait(3 * AudioRecorder::watchdogIntervalMs); // the watchdog looks while it is away
    ASSERT_TRUE(server.start());
    const double before = recorder.writer()->snapshot().seconds;
    ASSERT_TRUE(
        waitUntil([&] { return recorder.writer()->snapshot().seconds > before + 1.0; }, 8000));
    EXPECT_EQ(unexpectedStops, 0);
    EXPECT_TRUE(recorder.stop());
}
