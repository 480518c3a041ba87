#include "audio/EngineMicrophoneSource.h"
#include "audio/PCMLevel.h"
#include "platform/PulseAudio.h"
#include "support/CallSinks.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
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

// How much of the far side a canceller took off: over the whole stretch, in the middle 20 ms
// frame, and second by second (the seconds where the raw microphone sounds).
struct Removal
{
    double whole = 0;
    double middleFrame = 0;
    int seconds = 0;
    int secondsUnder20 = 0;
    int secondsUnder10 = 0;
    double worstSecond = 1000;
};

Removal removal(const std::vector<float>& raw, const std::vector<float>& processed,
                size_t fromFrame, size_t toFrame)
{
    Removal result;
    result.whole = decibels(level(raw, fromFrame, toFrame), level(processed, fromFrame, toFrame));
    result.middleFrame = medianRemoved(raw, processed, fromFrame, toFrame);
    const double sounding = 0.1 * level(raw, fromFrame, toFrame);
    for (size_t second = fromFrame; second + 50 <= toFrame; second += 50) {
        if (level(raw, second, second + 50) < sounding) {
            continue; // a pause in the speech: nothing to remove
        }
        const double removed =
            decibels(level(raw, second, second + 50), level(processed, second, second + 50));
        ++result.seconds;
        result.secondsUnder20 += removed < 20 ? 1 : 0;
        result.secondsUnder10 += removed < 10 ? 1 : 0;
        result.worstSecond = std::min(result.worstSecond, removed);
    }
    return result;
}

std::string describe(const Removal& r)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "%.1f dB lower over the whole (%.1f in the middle frame, worst second %.1f, "
                  "%d of %d seconds under 20 dB, %d under 10)",
                  r.whole, r.middleFrame, r.worstSecond, r.secondsUnder20, r.seconds,
                  r.secondsUnder10);
    return text;
}

constexpr int roomRate = 48000;
const QString roomMap = QStringLiteral("front-left,front-right,rear-left,rear-right");

// 48 kHz samples of a speech file.
std::vector<float> samplesOf(const QString& file, const QString& folder)
{
    const QString raw = folder + "/samples.f32";
    if (!SpeechPlayback::runTool("sox", {file, "-r", QString::number(roomRate), "-c", "1", "-e",
                                         "floating-point", "-b", "32", "-t", "raw", raw})) {
        return {};
    }
    QFile in(raw);
    if (!in.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = in.readAll();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// The whole room as one stream of the laptop's four channels: what it plays on the first two,
// what its microphone hears on the third, and that again inverted on the fourth. The output's
// monitor (the mean of its channels) then holds what is played alone, and the microphone
// (the third channel) hears its echo exactly as late as it was written: no second player's
// start, no loopback's buffer moves it.
bool writeRoom(const QString& path, const std::vector<float>& played,
               const std::vector<float>& heard)
{
    const size_t frames = std::max(played.size(), heard.size());
    std::vector<float> interleaved(frames * 4, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        const float p = i < played.size() ? played[i] : 0.0f;
        const float h = i < heard.size() ? heard[i] : 0.0f;
        interleaved[4 * i] = p;
        interleaved[4 * i + 1] = p;
        interleaved[4 * i + 2] = h;
        interleaved[4 * i + 3] = -h;
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    const quint32 dataBytes = quint32(interleaved.size() * sizeof(float));
    QByteArray header = "RIFF" + u32(36 + dataBytes) + "WAVEfmt " + u32(16) + u16(3) + u16(4) +
                        u32(roomRate) + u32(roomRate * 16) + u16(16) + u16(32) + "data" +
                        u32(dataBytes);
    return out.write(header) == header.size() &&
           out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes) ==
               qint64(dataBytes);
}

// What the microphone hears of `played` through the room: from each change on, `delayMs` later
// at `gain`.
struct Echo
{
    size_t fromSample;
    int delayMs;
    float gain;
};

std::vector<float> heardOf(const std::vector<float>& played, const std::vector<Echo>& echoes)
{
    std::vector<float> heard(played.size(), 0.0f);
    size_t change = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        while (change + 1 < echoes.size() && i >= echoes[change + 1].fromSample) {
            ++change;
        }
        const size_t delay = size_t(echoes[change].delayMs) * roomRate / 1000;
        heard[i] = i >= delay ? echoes[change].gain * played[i - delay] : 0.0f;
    }
    return heard;
}

std::vector<float> mixed(std::vector<float> a, const std::vector<float>& b)
{
    a.resize(std::max(a.size(), b.size()), 0.0f);
    for (size_t i = 0; i < b.size(); ++i) {
        a[i] += b[i];
    }
    return a;
}

// A laptop on a sound server of the test's own: the default output "laptop" (48 kHz) and the
// default microphone, which hears what is said near it and, through the room, what the laptop
// plays, made as one stream (writeRoom) so the room's delay is the same in every run.
class CallRoom : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        own = std::make_unique<OwnSoundServer>();
        ASSERT_TRUE(own->ready());
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(pulse->waitUntilReady());
        pactl({"load-module", "module-null-sink", "sink_name=laptop", "rate=48000", "channels=4",
               "channel_map=" + roomMap, "format=float32le"});
        pactl({"load-module", "module-remap-source", "master=laptop.monitor",
               "source_name=voicemic", "channels=1", "master_channel_map=rear-left",
               "channel_map=mono", "remix=no"});
        ASSERT_TRUE(makeDefault("sink", "laptop", [&] { return pulse->defaultSinkName(); }));
        ASSERT_TRUE(makeDefault("source", "voicemic", [&] { return pulse->defaultSourceName(); }));
        far = samplesOf(SpeechPlayback::speechFile(farSide, dir.path()), dir.path());
        near = samplesOf(SpeechPlayback::speechFile(nearSide, dir.path()), dir.path());
        ASSERT_FALSE(far.empty() || near.empty());
        // A null sink renders only while something plays: silence keeps it going, as a sound
        // card runs, so both streams come at a steady pace from the start. It asks for the
        // sink's short latency (what the sink holds ahead of the microphone, which records its
        // monitor); one of its pieces late on a busy machine leaves a moment of silence, which
        // it is anyway.
        silence.start("paplay", {"--device=laptop", "--latency-msec=10",
                                 SpeechPlayback::silenceFile(120, dir.path())});
        ASSERT_TRUE(silence.waitForStarted());
    }

    void TearDown() override
    {
        silence.kill();
        silence.waitForFinished();
    }

    // Plays the room to its end.
    bool play(const std::vector<float>& played, const std::vector<float>& heard)
    {
        const QString file = dir.filePath("room.wav");
        // Channel by channel as written: a file's own map may remix them. With its queue of a
        // quarter second at the server (and no say in the sink's latency), a busy machine
        // never leaves it without audio: a gap would move the echo against what is played.
        return writeRoom(file, played, heard) &&
               SpeechPlayback::runTool("paplay",
                                       {"--device=laptop", "--channel-map=" + roomMap, file});
    }

    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    QTemporaryDir dir;
    std::vector<float> far;
    std::vector<float> near;
    QProcess silence;
};

class LaptopCall : public CallRoom, public ::testing::WithParamInterface<int>
{};

// One stream's frames (its first channel) placed on the server's timeline by the moment each
// piece was captured, in 1 ms levels.
struct TimedRecording
{
    std::mutex mutex;
    int rate = 0;
    int channels = 1;
    std::map<qint64, std::pair<double, int>> squares; // by ms: sum of squares, samples
    size_t timed = 0;
    size_t untimed = 0;

    PulseRecordStream::Callbacks callbacks()
    {
        PulseRecordStream::Callbacks result;
        result.onFormat = [this](int r, int c) {
            rate = r;
            channels = c;
        };
        result.onTimedData = [this](const float* frames, size_t count,
                                    std::optional<qint64> capturedAt) {
            std::lock_guard lock(mutex);
            if (!capturedAt) {
                ++untimed;
                return;
            }
            ++timed;
            for (size_t i = 0; i < count; ++i) {
                const float sample = frames[i * size_t(channels)];
                auto& [sum, n] = squares[(*capturedAt + qint64(i) * 1'000'000 / rate) / 1000];
                sum += double(sample) * sample;
                ++n;
            }
        };
        return result;
    }

    double levelAt(qint64 ms) const
    {
        const auto found = squares.find(ms);
        return found == squares.end() ? 0.0 : std::sqrt(found->second.first / found->second.second);
    }
};

// How much later `b` has what `a` has on the server's timeline, in ms: the best match of their
// 1 ms levels within `maxMs`.
int timelineLagMs(const TimedRecording& a, const TimedRecording& b, int maxMs)
{
    int best = 0;
    double bestScore = -1;
    for (int lag = -maxMs; lag <= maxMs; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (const auto& [ms, unused] : a.squares) {
            const double la = a.levelAt(ms);
            const double lb = b.levelAt(ms + lag);
            ab += la * lb;
            aa += la * la;
            bb += lb * lb;
        }
        const double score = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

} // namespace

TEST_P(LaptopCall, TheServersTimingPlacesTheEchoItsDelayAfterWhatWasPlayed)
{
    // What the output renders and what the microphone captures, each placed by its own sample
    // count and the server's timing: the echo lies the room's delay after what was played,
    // however the two streams' pieces arrive.
    const int delayMs = GetParam();
    TimedRecording played;
    TimedRecording heard;
    auto output = pulse->openRecord(QStringLiteral("laptop.monitor"), played.callbacks());
    auto microphone = pulse->openRecord(QStringLiteral("voicemic"), heard.callbacks());
    ASSERT_TRUE(play(far, heardOf(far, {{0, delayMs, 0.5f}})));
    microphone->close();
    output->close();
    ASSERT_GT(played.timed, 0u);
    ASSERT_GT(heard.timed, 0u);
    const int measured = timelineLagMs(played, heard, 400);
    std::printf("room %d ms: on the server's timeline %d ms (%zu and %zu pieces untimed)\n",
                delayMs, measured, played.untimed, heard.untimed);
    // PulseAudio places both to the millisecond; PipeWire's pulse server counts whole cycles of
    // its graph (10-20 ms), and a report may come anywhere in one. Pairing by arrival is off by
    // up to a few hundred ms on a busy machine, a monitor taken as rendered by the sink's
    // latency (10 ms here, up to two seconds as the sink's streams ask).
    const bool pipewire = qEnvironmentVariable("ONDREL_SOUND_SERVER") == "pipewire";
    EXPECT_NEAR(measured, delayMs, pipewire ? 15 : 3);
}

TEST_P(LaptopCall, VoiceProcessingRemovesWhatTheComputerPlaysAndKeepsTheVoice)
{
    const int delayMs = GetParam();
    const QString before = serverLayout();
    EngineMicrophoneSource raw(pulse, false);
    EngineMicrophoneSource processed(pulse, true);
    Recording rawMic;
    Recording processedMic;
    rawMic.attach(raw);
    processedMic.attach(processed);
    processed.start();
    raw.start();
    ASSERT_TRUE(processed.voiceProcessingActive());

    // The far side alone: measured from two seconds into its speech.
    const auto echo = heardOf(far, {{0, delayMs, 0.5f}});
    ASSERT_TRUE(play(far, echo));
    const QString during = serverLayout();
    const auto farRaw = rawMic.take();
    const auto farProcessed = processedMic.take();
    const auto [farFirst, farLast] = speaking(farRaw);
    ASSERT_LT(farFirst + 150, farLast) << "the far side did not reach the microphone";
    const Removal farRemoved = removal(farRaw, farProcessed, farFirst + 100, farLast);

    // The near side alone.
    ASSERT_TRUE(play({}, near));
    const auto nearRaw = rawMic.take();
    const auto nearProcessed = processedMic.take();
    const auto [nearFirst, nearLast] = speaking(nearRaw);
    ASSERT_LT(nearFirst + 50, nearLast) << "the near side did not reach the microphone";
    const double nearKept =
        decibels(level(nearProcessed, nearFirst, nearLast), level(nearRaw, nearFirst, nearLast));

    // Both at once: the near side's level in the processed microphone against its level alone.
    ASSERT_TRUE(play(far, mixed(echo, near)));
    const auto bothProcessed = processedMic.take();
    rawMic.take();
    const size_t bothFirst = speaking(bothProcessed).first;
    const double doubleTalkKept =
        decibels(level(bothProcessed, bothFirst, bothFirst + (nearLast - nearFirst)),
                 level(nearRaw, nearFirst, nearLast));

    raw.stop();
    processed.stop();
    EXPECT_TRUE(waitUntil([] { return clientRecordStreams() == 0; }));
    const QString after = serverLayout();

    std::printf("room %d ms: far side %s; near side alone %+.2f dB, in double talk %+.1f dB of its "
                "level alone\n",
                delayMs, describe(farRemoved).c_str(), nearKept, doubleTalkKept);
    // A canceller that removes nothing stays under 3 dB; one used in 60 of every 100 frames
    // takes 5 dB off the whole, one switched on only after 5 s 4 dB.
    EXPECT_GE(farRemoved.whole, 20.0);
    EXPECT_GE(farRemoved.middleFrame, 20.0);
    // After the first two, no second lets the echo through.
    EXPECT_EQ(farRemoved.secondsUnder10, 0);
    EXPECT_NEAR(nearKept, 0.0, 0.5);
    // Both talking at once, the suppressor takes 8-11 dB off the near side; one that wipes it
    // out takes 20 and more.
    EXPECT_GE(doubleTalkKept, -12.0);
    // Nothing of the program's in the user's server, during the call or after.
    EXPECT_EQ(during.toStdString(), before.toStdString());
    EXPECT_EQ(after.toStdString(), before.toStdString());
}

INSTANTIATE_TEST_SUITE_P(RoomDelays, LaptopCall, ::testing::Values(30, 120, 250),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST_F(CallRoom, VoiceProcessingFollowsAnEchoThatMovesOrGetsLouder)
{
    // The far side three times over: first heard 120 ms later at -30 dB; then the echo's delay
    // moves by 150 ms (an output that buffers anew); then it becomes 24 dB louder (a speaker
    // turned up by its own knob). From two seconds after each change the echo is gone again.
    const size_t length = far.size();
    std::vector<float> played;
    for (int i = 0; i < 3; ++i) {
        played.insert(played.end(), far.begin(), far.end());
    }
    const float quiet = 0.5f / 15.85f;
    const auto heard =
        heardOf(played, {{0, 120, quiet}, {length, 270, quiet}, {2 * length, 270, 0.5f}});
    EngineMicrophoneSource raw(pulse, false);
    EngineMicrophoneSource processed(pulse, true);
    Recording rawMic;
    Recording processedMic;
    rawMic.attach(raw);
    processedMic.attach(processed);
    processed.start();
    raw.start();
    ASSERT_TRUE(processed.voiceProcessingActive());
    ASSERT_TRUE(play(played, heard));
    raw.stop();
    processed.stop();
    const auto rawSamples = rawMic.take();
    const auto processedSamples = processedMic.take();

    // Where each part begins in the recording: the first speech is where the room's first
    // sounds, and the parts follow it as written.
    const size_t perFrame = roomRate / 50;
    size_t heardFirst = 0;
    while (heardFirst * perFrame + perFrame <= heard.size() &&
           PCMLevel::rms({heard.data() + heardFirst * perFrame, perFrame}) <=
               0.01f * quiet / 0.5f) {
        ++heardFirst;
    }
    const size_t recordedFirst = [&] {
        const auto frames = levels(rawSamples);
        size_t f = 0;
        while (f < frames.size() && frames[f] <= 0.01f * quiet / 0.5f) {
            ++f;
        }
        return f;
    }();
    ASSERT_LT(recordedFirst, levels(rawSamples).size()) << "the far side did not reach the "
                                                           "microphone";
    const auto frameOf = [&](size_t sample) {
        return size_t(std::max<long long>(0, (long long)(recordedFirst + sample / perFrame) -
                                                 (long long)heardFirst));
    };
    struct Part
    {
        const char* name;
        size_t from;
        size_t to;
    };
    const size_t partFrames = length / perFrame;
    for (const auto& [name, from, to] :
         {Part{"at first", frameOf(0) + 100, frameOf(length)},
          Part{"after the delay moved", frameOf(length) + 100, frameOf(2 * length)},
          Part{"after the echo got louder", frameOf(2 * length) + 100,
               std::min(frameOf(3 * length), frameOf(0) + 3 * partFrames)}}) {
        const Removal part = removal(rawSamples, processedSamples, from, to);
        std::printf("%s: %s\n", name, describe(part).c_str());
        EXPECT_GE(part.whole, 20.0) << name;
        EXPECT_EQ(part.secondsUnder10, 0) << name;
    }
}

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
