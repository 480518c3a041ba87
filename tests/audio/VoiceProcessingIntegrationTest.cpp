#include "audio/EngineMicrophoneSource.h"
#include "audio/PCMLevel.h"
#include "audio/SystemAudioTapSource.h"
#include "platform/PulseAudio.h"
#include "support/CallSinks.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

const QString farSide =
    QStringLiteral("Good morning everyone. The launch moves to Friday because the supplier needs "
                   "two more days, and the budget review follows next Tuesday afternoon.");
const QString nearSide =
    QStringLiteral("Thanks, I will tell the design team about Friday and book the room.");

struct Recording
{
    std::mutex mutex;
    std::vector<float> samples;

    void attach(NoteAudioSource& source)
    {
        source.onSamples = [this](std::vector<float> block) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), block.begin(), block.end());
        };
    }
    std::vector<float> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(samples, {});
    }
};

// 20 ms levels of 16 kHz samples.
std::vector<float> levels(const std::vector<float>& samples)
{
    std::vector<float> out;
    for (size_t at = 0; at + 320 <= samples.size(); at += 320) {
        out.push_back(PCMLevel::rms({samples.data() + at, 320}));
    }
    return out;
}

// The first and last 20 ms frame louder than a speaking level.
std::pair<size_t, size_t> speaking(const std::vector<float>& samples)
{
    const auto frames = levels(samples);
    size_t first = frames.size();
    size_t last = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        if (frames[f] > 0.01f) {
            first = std::min(first, f);
            last = f;
        }
    }
    return {first, last};
}

double level(const std::vector<float>& samples, size_t fromFrame, size_t toFrame)
{
    const size_t from = std::min(samples.size(), fromFrame * 320);
    const size_t to = std::min(samples.size(), toFrame * 320);
    return to > from ? double(PCMLevel::rms({samples.data() + from, to - from})) : 0.0;
}

double decibels(double a, double b)
{
    return 20 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9));
}

// How much lower `processed` is than `raw` in the middle one of the 20 ms frames where `raw`
// sounds: a canceller that removes nothing, or works against a reference that comes after the
// echo, stays low in most frames; a moment the loaded server delivers no reference leaks its
// few frames of echo, and only those.
double medianRemoved(const std::vector<float>& raw, const std::vector<float>& processed,
                     size_t fromFrame, size_t toFrame)
{
    const auto rawLevels = levels(raw);
    const auto processedLevels = levels(processed);
    std::vector<double> removed;
    for (size_t f = fromFrame; f < std::min({toFrame, rawLevels.size(), processedLevels.size()});
         ++f) {
        if (rawLevels[f] > 0.01f) {
            removed.push_back(decibels(rawLevels[f], processedLevels[f]));
        }
    }
    if (removed.empty()) {
        return 0.0;
    }
    std::nth_element(removed.begin(), removed.begin() + long(removed.size() / 2), removed.end());
    return removed[removed.size() / 2];
}

// Where `b` is `a` later, within `maxMs`: by the 20 ms levels' best match.
int lagMs(const std::vector<float>& a, const std::vector<float>& b, int maxMs)
{
    const auto la = levels(a);
    const auto lb = levels(b);
    int best = 0;
    double bestScore = -1;
    for (int lag = 0; lag <= maxMs / 20; ++lag) {
        double score = 0;
        for (size_t f = 0; f + size_t(lag) < lb.size() && f < la.size(); ++f) {
            score += double(la[f]) * double(lb[f + size_t(lag)]);
        }
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best * 20;
}

// What the sound server holds apart from client streams: modules, sinks and sources by index,
// name, driver and format (a source's state changes as it is recorded, so it is left out).
QString serverLayout()
{
    QString layout;
    for (const char* list : {"modules", "sinks", "sources"}) {
        for (const QString& line : pactl({"list", "short", list}).split('\n')) {
            layout += line.section('\t', 0, list == QStringLiteral("modules") ? 2 : 3) + '\n';
        }
    }
    return layout;
}

// Record streams of this process's and its children's clients.
int clientRecordStreams()
{
    int count = 0;
    for (const QString& line : pactl({"list", "short", "source-outputs"}).split('\n')) {
        const QStringList columns = line.split('\t');
        count += columns.size() > 2 && columns[2] != "-" ? 1 : 0;
    }
    return count;
}

// A laptop on a sound server of the test's own: the default output "laptop" (48 kHz stereo)
// and the default microphone, which hears what is said near it and, through the room, what the
// laptop plays, `delayMs` later at -6 dB (both played into "voice" as the room mixes them).
class LaptopCall : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        own = std::make_unique<OwnSoundServer>();
        ASSERT_TRUE(own->ready());
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(pulse->waitUntilReady());
        pactl({"load-module", "module-null-sink", "sink_name=laptop", "rate=48000", "channels=2"});
        pactl({"load-module", "module-null-sink", "sink_name=voice", "rate=16000", "channels=1"});
        pactl(
            {"load-module", "module-remap-source", "master=voice.monitor", "source_name=voicemic"});
        ASSERT_TRUE(makeDefault("sink", "laptop", [&] { return pulse->defaultSinkName(); }));
        ASSERT_TRUE(makeDefault("source", "voicemic", [&] { return pulse->defaultSourceName(); }));
        far = SpeechPlayback::speechFile(farSide, dir.path());
        near = SpeechPlayback::speechFile(nearSide, dir.path());
        ASSERT_FALSE(far.isEmpty() || near.isEmpty());
        // The far side as the laptop plays it, in its own format, and what the microphone hears
        // of that: the room's delay later, at -6 dB.
        const QString farSpoken = far;
        far = dir.filePath("far-48k.wav");
        ASSERT_TRUE(SpeechPlayback::runTool("sox", {farSpoken, "-r", "48000", "-c", "2", far}));
        echo = dir.filePath("echo.wav");
        ASSERT_TRUE(SpeechPlayback::runTool("sox", {far, "-r", "16000", "-c", "1", echo, "pad",
                                                    QString::number(GetParam() / 1000.0), "0",
                                                    "vol", "0.5"}));
        echoAndNear = dir.filePath("echo-and-near.wav");
        ASSERT_TRUE(SpeechPlayback::runTool("sox", {"-m", echo, near, echoAndNear}));
        // Null sinks render only while something plays: silence keeps them going, as a
        // sound card runs, so both streams come at a steady pace from the start.
        const QString silence = SpeechPlayback::silenceFile(90, dir.path());
        for (const char* sink : {"laptop", "voice"}) {
            running.push_back(std::make_unique<SpeechPlayback::Background>(silence, sink));
        }
    }

    // Plays `speakers` on the laptop and, at once, `heard` to the microphone.
    static bool playInTheRoom(const QString& speakers, const QString& heard)
    {
        SpeechPlayback::Background playing(speakers, "laptop");
        return SpeechPlayback::play(heard, "voice");
    }

    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    QTemporaryDir dir;
    QString far;
    QString near;
    QString echo;
    QString echoAndNear;
    std::vector<std::unique_ptr<SpeechPlayback::Background>> running;
};

} // namespace

TEST_P(LaptopCall, VoiceProcessingRemovesWhatTheComputerPlaysAndKeepsTheVoice)
{
    const int delayMs = GetParam();
    const QString before = serverLayout();
    EngineMicrophoneSource raw(pulse, false);
    EngineMicrophoneSource processed(pulse, true);
    SystemAudioTapSource computer(pulse);
    Recording rawMic;
    Recording processedMic;
    Recording played;
    rawMic.attach(raw);
    processedMic.attach(processed);
    played.attach(computer);
    computer.start();
    processed.start();
    raw.start();
    ASSERT_TRUE(processed.voiceProcessingActive());

    // The far side alone: measured from two seconds into its speech.
    ASSERT_TRUE(playInTheRoom(far, echo));
    const QString during = serverLayout();
    const auto farRaw = rawMic.take();
    const auto farProcessed = processedMic.take();
    const auto farPlayed = played.take();
    const auto [farFirst, farLast] = speaking(farRaw);
    ASSERT_LT(farFirst + 150, farLast) << "the far side did not reach the microphone";
    const double farRemoved = decibels(level(farRaw, farFirst + 100, farLast),
                                       level(farProcessed, farFirst + 100, farLast));
    const double farRemovedMostly = medianRemoved(farRaw, farProcessed, farFirst + 100, farLast);

    // The near side alone.
    ASSERT_TRUE(SpeechPlayback::play(near, "voice"));
    const auto nearRaw = rawMic.take();
    const auto nearProcessed = processedMic.take();
    played.take();
    const auto [nearFirst, nearLast] = speaking(nearRaw);
    ASSERT_LT(nearFirst + 50, nearLast) << "the near side did not reach the microphone";
    const double nearKept =
        decibels(level(nearProcessed, nearFirst, nearLast), level(nearRaw, nearFirst, nearLast));

    // Both at once: the near side's level in the processed microphone against its level alone.
    ASSERT_TRUE(playInTheRoom(far, echoAndNear));
    const auto bothProcessed = processedMic.take();
    rawMic.take();
    const size_t bothFirst = speaking(bothProcessed).first;
    const double doubleTalkKept =
        decibels(level(bothProcessed, bothFirst, bothFirst + (nearLast - nearFirst)),
                 level(nearRaw, nearFirst, nearLast));

    raw.stop();
    processed.stop();
    computer.stop();
    EXPECT_TRUE(waitUntil([] { return clientRecordStreams() == 0; }));
    const QString after = serverLayout();

    std::printf("room %d ms (measured %d ms): far side %.1f dB lower (%.1f in the middle frame), "
                "near side alone %+.1f dB, near side in double talk %+.1f dB of its level alone\n",
                delayMs, lagMs(farPlayed, farRaw, 600), farRemoved, farRemovedMostly, nearKept,
                doubleTalkKept);
    // A canceller that removes nothing stays under 3 dB; one whose microphone does not wait for
    // a reference PipeWire's pulse server hands out a fragment late takes 10-14 off a 30 ms room.
    EXPECT_GE(farRemovedMostly, 20.0);
    EXPECT_NEAR(nearKept, 0.0, 3.0);
    // Both talking at once, the suppressor takes 8-11 dB off the near side; one that wipes it
    // out takes 20 and more.
    EXPECT_GE(doubleTalkKept, -12.0);
    // Nothing of the program's in the user's server, during the call or after.
    EXPECT_EQ(during.toStdString(), before.toStdString());
    EXPECT_EQ(after.toStdString(), before.toStdString());
}

INSTANTIATE_TEST_SUITE_P(RoomDelays, LaptopCall, ::testing::Values(30, 120, 250),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// Run by the next test as a process of its own: records a call until it is killed.
TEST(VoiceProcessingChild, DISABLED_RecordsACallUntilKilled)
{
    auto pulse = std::make_shared<PulseAudio>();
    ASSERT_TRUE(pulse->waitUntilReady());
    EngineMicrophoneSource source(pulse, true);
    std::atomic<size_t> samples{0};
    source.onSamples = [&](std::vector<float> block) { samples += block.size(); };
    source.start();
    ASSERT_TRUE(source.voiceProcessingActive());
    ASSERT_TRUE(waitUntil([&] { return samples > 0; }));
    std::printf("recording\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
}

TEST_F(CallSinksTest, ACallKilledMidwayLeavesTheSoundServerAsItWas)
{
    const QString silence = SpeechPlayback::silenceFile(60, dir.path());
    SpeechPlayback::Background speakers(silence, CallSinks::farSink);
    SpeechPlayback::Background voice(silence, CallSinks::voiceSink);
    const QString before = serverLayout();
    QProcess call;
    call.start(QCoreApplication::applicationFilePath(),
               {"--gtest_also_run_disabled_tests",
                "--gtest_filter=VoiceProcessingChild.DISABLED_RecordsACallUntilKilled"});
    QByteArray said;
    ASSERT_TRUE(waitUntil([&] {
        said += call.readAllStandardOutput();
        return said.contains("recording\n") || call.state() == QProcess::NotRunning;
    })) << said.constData();
    ASSERT_TRUE(said.contains("recording\n")) << said.constData();
    // The microphone and what the speakers play, as two streams of a client; nothing else.
    EXPECT_EQ(clientRecordStreams(), 2);
    EXPECT_EQ(serverLayout().toStdString(), before.toStdString());
    ::kill(pid_t(call.processId()), SIGKILL);
    ASSERT_TRUE(call.waitForFinished(10000));
    EXPECT_TRUE(waitUntil([] { return clientRecordStreams() == 0; }));
    EXPECT_EQ(serverLayout().toStdString(), before.toStdString());
}
