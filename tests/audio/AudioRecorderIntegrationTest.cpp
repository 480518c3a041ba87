#include "audio/AudioRecorder.h"
#include "audio/AudioRecorderError.h"
#include "platform/PulseAudio.h"
#include "support/EventLoopStalls.h"
#include "support/PlaybackFixture.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>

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
    const qsizetype count = (bytes.size() - data - 8) / 2;
    const qsizetype window = rate / 100;
    for (qsizetype at = 0; at + window <= count; at += window) {
        double sum = 0;
        for (qsizetype i = at; i < at + window; ++i) {
            const double sample = qFromLittleEndian(samples[i]) / 32768.0;
            sum += sample * sample;
        }
        if (std::sqrt(sum / double(window)) >= 0.02) {
            return double(at) / rate;
        }
    }
    return -1;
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

    // Records while `during` runs.
    template <class During> std::pair<RecordingCapture, Wall> record(During during)
    {
        QElapsedTimer outer;
        outer.start();
        TaskRunner::run(recorder->start(dir.filePath("dictation.wav")));
        QElapsedTimer inner;
        inner.start();
        during();
        const double innerSeconds = double(inner.elapsed()) / 1000.0;
        const auto capture = recorder->stop();
        const double outerSeconds = double(outer.elapsed()) / 1000.0;
        EXPECT_TRUE(capture);
        return {capture.value_or(RecordingCapture{}), Wall{outerSeconds, innerSeconds}};
    }

    // As long as the time between start and stop, in a well-formed file, with no stall.
    void expectWholeRecording(double duration, const QString& path, Wall wall)
    {
        // The server's buffering delays the first audio a little.
        EXPECT_GT(duration, wall.inner - 0.3);
        EXPECT_LE(duration, wall.outer + 0.05);
        expectConsistentWave(path);
        EXPECT_EQ(unexpectedStops, 0);
    }

    static void expectConsistentWave(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(44);
        ASSERT_EQ(header.size(), 44);
        EXPECT_EQ(qFromLittleEndian<quint32>(header.constData() + 40), quint32(file.size() - 44));
        EXPECT_EQ(qFromLittleEndian<quint32>(header.constData() + 4), quint32(file.size() - 8));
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
    const auto [capture, wall] = record([&] { ASSERT_TRUE(SpeechPlayback::play(speech)); });
    qInfo("recorded %.2f s in %.2f–%.2f s", capture.duration, wall.inner, wall.outer);
    EXPECT_TRUE(capture.hasSpeech);
    expectWholeRecording(capture.duration, capture.fileURL, wall);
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
            pactl({"set-default-source", "wide_mic"});
            wideSilence = std::make_unique<SpeechPlayback::Background>(
                SpeechPlayback::silenceFile(40, dir.path()), "wide");
            ASSERT_TRUE(
                waitUntil([&] { return pulse->defaultSourceName() == QString("wide_mic"); }, 3000));
            QTest::qWait(2000); // a null sink that starts rendering delivers its first audio late
        }
        const auto [capture, wall] =
            record([&] { ASSERT_TRUE(SpeechPlayback::play(speech, route.sink)); });
        const double heardAt = soundOnset(capture.fileURL);
        qInfo("%s: recorded %.2f s in %.2f s; speech at %.3f s in the file, %.3f s in what was "
              "played",
              route.sink, capture.duration, wall.outer, heardAt, spokenAt);
        EXPECT_TRUE(capture.hasSpeech);
        expectWholeRecording(capture.duration, capture.fileURL, wall);
        // Playing began after the recording had started, so nothing of the first word may be
        // missing: the speech comes no earlier in the file than in what was played, and only
        // the server's buffering later.
        EXPECT_GE(heardAt, spokenAt - 0.02);
        EXPECT_LE(heardAt, spokenAt + 0.5);
        recorder->clearFile();
    }
}

TEST_F(AudioRecorderIntegrationTest, SilenceIsNotSpeech)
{
    const auto [capture, wall] = record([] { QTest::qWait(3000); });
    qInfo("recorded %.2f s in %.2f–%.2f s", capture.duration, wall.inner, wall.outer);
    EXPECT_FALSE(capture.hasSpeech);
    expectWholeRecording(capture.duration, capture.fileURL, wall);
}

TEST_F(AudioRecorderIntegrationTest, SuspendedSourceTripsTheWatchdog)
{
    TaskRunner::run(recorder->start());
    // Wait until audio flows, then take the microphone away without a word.
    ASSERT_TRUE(waitUntil([&] { return recorder->writer()->snapshot().seconds > 0.5; }, 5000));
    QElapsedTimer clock;
    pactl({"suspend-source", "microphone", "1"});
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return unexpectedStops > 0; }, 6000));
    const double seconds = double(clock.elapsed()) / 1000.0;
    qInfo("watchdog fired %.2f s after the source was suspended", seconds);
    pactl({"suspend-source", "microphone", "0"});
    EXPECT_GE(seconds, 2.8);
    EXPECT_LE(seconds, 3.7);
    QTest::qWait(1000);
    EXPECT_EQ(unexpectedStops, 1);
    RecordingCapture capture = recorder->stop().value();
    expectConsistentWave(capture.fileURL);
    recorder->clearFile();
    EXPECT_FALSE(QFile::exists(capture.fileURL));
}

TEST(AudioRecorderServerTest, AHangingServerEndsTheStartInItsErrorWithoutHoldingTheWindow)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    auto pulse = std::make_shared<PulseAudio>("Ondrel", server.address());
    ASSERT_TRUE(pulse->waitUntilReady());
    QTemporaryDir dir;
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

TEST(AudioRecorderServerTest, AServerRestartIsNotTheMicrophoneTakenAway)
{
    ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    auto pulse = std::make_shared<PulseAudio>("Ondrel", server.address());
    ASSERT_TRUE(pulse->waitUntilReady());
    QTemporaryDir dir;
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
