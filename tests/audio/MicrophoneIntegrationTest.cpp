#include "audio/EngineMicrophoneSource.h"
#include "audio/NoteCaptureError.h"
#include "audio/PCMLevel.h"
#include "platform/PulseAudio.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "support/Pactl.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A 48 kHz stereo source "second" beside the microphone: a remap of a null sink of that format.
// Both servers make it so (PipeWire's remap takes the server's rate, whatever rate= says). It
// delivers while what it returns plays silence to that sink.
std::unique_ptr<SpeechPlayback::Background> loadSecondSource(const QString& folder)
{
    pactl({"load-module", "module-null-sink", "sink_name=wide", "rate=48000", "channels=2"});
    pactl({"load-module", "module-remap-source", "master=wide.monitor", "source_name=second",
           "channels=2"});
    return std::make_unique<SpeechPlayback::Background>(SpeechPlayback::silenceFile(30, folder),
                                                        QStringLiteral("wide"));
}

// Samples as the owner receives them, with the block sizes.
struct Collector
{
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<size_t> blocks;
    std::atomic<int> failures{0};

    void attach(NoteAudioSource& source)
    {
        source.onSamples = [this](std::vector<float> block) {
            std::lock_guard lock(mutex);
            blocks.push_back(block.size());
            samples.insert(samples.end(), block.begin(), block.end());
        };
        source.onFailure = [this](const QString&) { ++failures; };
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

class MicrophoneTest : public ::testing::Test
{
protected:
    // Every test here loads modules: on a server of its own, so that one that ends the server
    // fails itself alone.
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        own = std::make_unique<OwnSoundServer>();
        ASSERT_TRUE(own->ready());
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(pulse->waitUntilReady());
    }
    QString loadModule(const QStringList& arguments)
    {
        return pactl(QStringList{"load-module"} + arguments).trimmed();
    }
    // No stream of ours records once stop() returns.
    void expectNothingLeft() { EXPECT_EQ(clientRecordStreams(), 0); }
    // Record streams of clients (the remap source records the speakers' monitor as a module).
    static int clientRecordStreams()
    {
        int count = 0;
        for (const QString& line : pactl({"list", "short", "source-outputs"}).split('\n')) {
            const QStringList columns = line.split('\t');
            count += columns.size() > 2 && columns[2] != "-" ? 1 : 0;
        }
        return count;
    }

    // The null sink renders, and so the microphone delivers, only while something plays.
    std::unique_ptr<SpeechPlayback::Background> playSilence(double seconds = 30)
    {
        return std::make_unique<SpeechPlayback::Background>(
            SpeechPlayback::silenceFile(seconds, dir.path()));
    }

    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    QTemporaryDir dir;
};

} // namespace

TEST_F(MicrophoneTest, DeliversSixteenKilohertzBlocksOfTheDefaultSource)
{
    const auto silence = playSilence();
    EngineMicrophoneSource source(pulse, false);
    EXPECT_EQ(source.displayName().toStdString(), "Microphone"); // the test source's description
    Collector collector;
    collector.attach(source);
    source.start();
    source.start(); // a second start changes nothing
    ASSERT_TRUE(source.isRunning());
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 3 * 1365; }, 8000));
    source.stop();
    EXPECT_FALSE(source.isRunning());

    // Whole blocks, the 85 ms of 4096 frames at 48 kHz, and one flushed rest. At 16 kHz (the
    // microphone on PulseAudio) that is 1365 samples; a 48 kHz microphone (on PipeWire) gives
    // 1365 or 1366 in turn, and its first block lacks what the resampler holds back.
    ASSERT_GE(collector.blocks.size(), 3u);
    EXPECT_NEAR(double(collector.blocks.front()), 1365.0, 32.0);
    for (size_t i = 1; i + 1 < collector.blocks.size(); ++i) {
        EXPECT_TRUE(collector.blocks[i] == 1365u || collector.blocks[i] == 1366u)
            << collector.blocks[i];
    }
    expectNothingLeft();
    const size_t afterStop = collector.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.count(), afterStop);
}

TEST_F(MicrophoneTest, StopHandsOverEverythingItHolds)
{
    // Stopped while part of a block waits to be filled: the owner still gets every frame, the
    // last few that a 48 kHz source's resampler holds included. The speakers' monitor is 16 kHz
    // on either server, so one frame is one sample there; "second" is 48 kHz.
    const auto secondPlays = loadSecondSource(dir.path());
    const auto silence = playSilence();
    for (const auto& [mic, framesPerSample] :
         {std::pair{"speakers.monitor", 1}, std::pair{"second", 3}}) {
        ASSERT_TRUE(makeDefault("source", mic, [&] { return pulse->defaultSourceName(); }));
        EngineMicrophoneSource source(pulse, false);
        Collector collector;
        collector.attach(source);
        source.start();
        const qint64 block = 1365 * framesPerSample;
        ASSERT_TRUE(waitUntil(
            [&] { return source.capturedFrames() > block && source.capturedFrames() % block != 0; },
            5000));
        source.stop();
        EXPECT_NEAR(double(collector.count()), double(source.capturedFrames()) / framesPerSample,
                    1.0)
            << mic;
    }
}

TEST_F(MicrophoneTest, RecordsWhatIsPlayed)
{
    EngineMicrophoneSource source(pulse, false);
    Collector collector;
    collector.attach(source);
    source.start();
    ASSERT_TRUE(SpeechPlayback::playSpeech("Testing the microphone, one two three."));
    source.stop();
    std::lock_guard lock(collector.mutex);
    float loudest = 0;
    for (size_t at = 0; at + 1600 <= collector.samples.size(); at += 1600) {
        loudest = std::max(loudest, PCMLevel::rms({collector.samples.data() + at, 1600}));
    }
    EXPECT_GT(loudest, 0.01f);
}

TEST_F(MicrophoneTest, FollowsANewDefaultSourceAtItsOwnRate)
{
    const auto secondPlays = loadSecondSource(dir.path());
    EngineMicrophoneSource source(pulse, false);
    Collector collector;
    collector.attach(source);
    source.start();
    pactl({"set-default-source", "second"});
    ASSERT_TRUE(waitUntil(
        [&] {
            return pactl({"list", "source-outputs"}).contains("float32le 2ch 48000Hz");
        },
        5000));
    source.waitForRebuilds();
    {
        std::lock_guard lock(collector.mutex);
        collector.blocks.clear();
    }
    // A null sink that starts rendering delivers its first audio late.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(collector.mutex);
            return !collector.blocks.empty();
        },
        10000));
    EXPECT_TRUE(source.isRunning());
    EXPECT_EQ(collector.failures, 0);
    {
        std::lock_guard lock(collector.mutex);
        // 4096 frames at 48 kHz: 1365 or so samples at 16 kHz.
        EXPECT_NEAR(double(collector.blocks.front()), 1365.0, 20.0);
    }
    source.stop();
    expectNothingLeft();
}

TEST_F(MicrophoneTest, StaysWhereTheUserMovesIt)
{
    const auto secondPlays = loadSecondSource(dir.path());
    const auto silence = playSilence();
    EngineMicrophoneSource source(pulse, false);
    Collector collector;
    collector.attach(source);
    source.start();
    // Moved once it records, as a user does: PipeWire's session manager, still placing a stream
    // that has just come, may put it back where it was going.
    ASSERT_TRUE(waitUntil([&] { return collector.count() > 0; }, 5000));
    QString stream;
    for (const QString& line : pactl({"list", "short", "source-outputs"}).split('\n')) {
        const QStringList columns = line.split('\t');
        if (columns.size() > 2 && columns[2] != "-") {
            stream = columns[0];
        }
    }
    ASSERT_FALSE(stream.isEmpty());
    const QString second = pactl({"list", "short", "sources"})
                               .split('\n')
                               .filter("\tsecond\t")
                               .value(0)
                               .section('\t', 0, 0);
    const auto onSecond = [&] {
        return pactl({"list", "short", "source-outputs"})
                   .split('\n')
                   .filter(QRegularExpression("^" + stream + "\t" + second + "\t"))
                   .size() == 1;
    };
    // PipeWire's session manager links it there a moment after the server answers, and now and
    // then not at all (1 of about 15 moves): asked again, as a user would in the mixer.
    ASSERT_TRUE(waitUntil(
        [&] {
            pactl({"move-source-output", stream, "second"});
            return waitUntil(onSecond, 1000);
        },
        8000))
        << "the server did not move the stream";
    std::this_thread::sleep_for(1000ms);
    source.waitForRebuilds();
    const size_t before = collector.count();
    ASSERT_TRUE(waitUntil([&] { return collector.count() > before + 4096; }, 5000));
    EXPECT_TRUE(onSecond()) << "the stream was taken back from where the user put it";
    EXPECT_EQ(collector.failures, 0);
    source.stop();
    expectNothingLeft();
}

TEST_F(MicrophoneTest, StopDuringADefaultSourceChangeLeavesNothingBehind)
{
    const auto secondPlays = loadSecondSource(dir.path());
    // A new default source rebuilds the capture; a new default output, with voice processing,
    // the reference alone.
    struct Case
    {
        bool voice;
        const char* kind;
        const char* changed;
        const char* before;
    };
    for (const auto& [voice, kind, changed, before] :
         {Case{false, "source", "second", "microphone"},
          Case{true, "source", "second", "microphone"}, Case{true, "sink", "wide", "speakers"}}) {
        EngineMicrophoneSource source(pulse, voice);
        Collector collector;
        collector.attach(source);
        // The rebuild that the change causes waits until stop() has begun.
        std::promise<void> rebuilding;
        std::promise<void> stopping;
        std::atomic<bool> held{false};
        source.setRebuildHook([&] {
            if (held.exchange(true)) {
                return;
            }
            rebuilding.set_value();
            stopping.get_future().wait();
            std::this_thread::sleep_for(50ms); // stop() is under way by now
        });
        source.start();
        pactl({QStringLiteral("set-default-%1").arg(kind), changed});
        ASSERT_EQ(rebuilding.get_future().wait_for(5s), std::future_status::ready) << kind;
        stopping.set_value();
        source.stop();
        source.waitForRebuilds();
        EXPECT_FALSE(source.isRunning()) << "a rebuild restarted a stopped source";
        expectNothingLeft();
        EXPECT_EQ(collector.failures, 0);
        pactl({QStringLiteral("set-default-%1").arg(kind), before});
    }
}

TEST_F(MicrophoneTest, CaptureCarriesOnAcrossAServerRestart)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    auto own = std::make_shared<PulseAudio>("Ondrel", server.address());
    ASSERT_TRUE(own->waitUntilReady());
    EngineMicrophoneSource source(own, false);
    Collector collector;
    collector.attach(source);
    source.start();
    ASSERT_TRUE(waitUntil([&] { return collector.count() > 4096; }, 5000));

    server.stop();
    // Looked at the moment "not ready" shows: what the server told is gone by then.
    const QDeadlineTimer deadline(3000);
    while (own->isReady() && !deadline.hasExpired()) {
    }
    ASSERT_FALSE(own->isReady());
    EXPECT_FALSE(own->hasCaptureSource());
    EXPECT_TRUE(own->defaultSourceName().isEmpty());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(own->waitUntilReady());
    EXPECT_TRUE(own->hasCaptureSource());
    const size_t before = collector.count();
    ASSERT_TRUE(waitUntil([&] { return collector.count() > before + 8192; }, 8000));
    EXPECT_TRUE(source.isRunning());
    EXPECT_EQ(collector.failures, 0);
    source.stop();
}

TEST_F(MicrophoneTest, CaptureEndsWithAMessageWhenTheServerStaysAway)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    auto own = std::make_shared<PulseAudio>("Ondrel", server.address());
    ASSERT_TRUE(own->waitUntilReady());
    EngineMicrophoneSource source(own, false);
    std::mutex mutex;
    QStringList messages;
    source.onSamples = [](std::vector<float>) {};
    source.onFailure = [&](const QString& message) {
        std::lock_guard lock(mutex);
        messages.append(message);
    };
    source.start();
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !source.isRunning(); }, 12000));
    source.waitForRebuilds();
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages, QStringList{"The microphone stopped. The audio captured so far is saved."});
    source.stop(); // still expected of the owner, and harmless
}

TEST_F(MicrophoneTest, StartingAgainAfterAFailedRebuildLeavesNoListenerBehind)
{
    // No resampler takes 4 kHz, so the rebuild onto this source fails. A null sink's monitor
    // keeps the rate asked for on both servers.
    loadModule({"module-null-sink", "sink_name=narrow", "rate=4000", "channels=1"});
    EngineMicrophoneSource source(pulse, false);
    Collector collector;
    collector.attach(source);
    source.start();
    pactl({"set-default-source", "narrow.monitor"});
    ASSERT_TRUE(waitUntil([&] { return collector.failures == 1; }, 5000));
    source.waitForRebuilds();
    EXPECT_FALSE(source.isRunning());

    // The owner starts again without stopping first, then stops.
    pactl({"set-default-source", "microphone"});
    std::this_thread::sleep_for(300ms);
    source.waitForRebuilds();
    source.start();
    ASSERT_TRUE(source.isRunning());
    source.stop();
    source.waitForRebuilds();

    std::atomic<int> rebuilds{0};
    source.setRebuildHook([&] { ++rebuilds; });
    pactl({"set-default-source", "narrow.monitor"});
    std::this_thread::sleep_for(500ms);
    source.waitForRebuilds();
    EXPECT_EQ(rebuilds, 0) << "a listener of the first start outlived stop()";
    expectNothingLeft();
}
