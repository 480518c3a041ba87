#include "audio/EngineMicrophoneSource.h"
#include "audio/PCMLevel.h"
#include "audio/WaveFileWriter.h"
#include "platform/PulseAudio.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>

namespace {

constexpr size_t rate = 16000;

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
    std::vector<float> copy()
    {
        std::lock_guard lock(mutex);
        return samples;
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

double decibels(double a, double b)
{
    return 20 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9));
}

// The whole energy of `samples` as a level: the same sound recorded from a moment earlier or
// later gives the same.
double energy(const std::vector<float>& samples)
{
    double sum = 0;
    for (const float sample : samples) {
        sum += double(sample) * sample;
    }
    return std::sqrt(sum);
}

// How much lower `processed` is than `raw` in the middle one of the 20 ms frames from `fromFrame`
// where `raw` sounds.
double medianRemoved(const std::vector<float>& raw, const std::vector<float>& processed,
                     size_t fromFrame)
{
    const auto rawLevels = levels(raw);
    const auto processedLevels = levels(processed);
    std::vector<double> removed;
    for (size_t f = fromFrame; f < std::min(rawLevels.size(), processedLevels.size()); ++f) {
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

// Voiced bursts, `burstMs` long every `periodMs`, each at a pitch of its own (a steady tone would
// soon pass for noise), starting at once: where each begins shows the sample it is at in a
// recording. The first `warmingBursts` let the noise suppressor settle; after a longer pause
// `bursts` more are measured.
constexpr size_t burstMs = 80;
constexpr size_t periodMs = 250;
constexpr size_t warmingBursts = 8;
constexpr size_t markingPauseMs = 600;

QString burstFile(const QString& folder, size_t bursts)
{
    const size_t ms = 500 + (warmingBursts + bursts) * periodMs + markingPauseMs + 500;
    std::vector<qint16> samples(ms * rate / 1000, 0);
    for (size_t k = 0; k < warmingBursts + bursts; ++k) {
        const double pitch = 150.0 + 40.0 * double(k % 7);
        const size_t start =
            (500 + k * periodMs + (k >= warmingBursts ? markingPauseMs : 0)) * rate / 1000;
        for (size_t i = 0; i < burstMs * rate / 1000; ++i) {
            const double t = double(i) / rate;
            double sum = 0;
            for (int harmonic = 1; harmonic <= 8; ++harmonic) {
                sum += std::sin(2 * std::numbers::pi * pitch * harmonic * t) / harmonic;
            }
            samples[start + i] = qint16(std::lround(0.15 * sum * 32767));
        }
    }
    const QString path = folder + QStringLiteral("/bursts.wav");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    const qint64 bytes = qint64(samples.size() * sizeof(qint16));
    file.write(WaveFileWriter::header(bytes));
    file.write(reinterpret_cast<const char*>(samples.data()), bytes);
    return path;
}

// The sample where each measured burst begins: the first of a 1 ms stretch above a speaking
// level after 100 ms below it, from the one after the marking pause on (none before it).
std::vector<size_t> measuredOnsets(const std::vector<float>& samples)
{
    constexpr size_t window = rate / 1000;
    std::vector<size_t> found;
    bool marked = false;
    size_t quiet = 0;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        const float level = PCMLevel::rms({samples.data() + at, window});
        if (level > 0.03f && quiet >= 100) {
            if (quiet >= markingPauseMs - 100 && !found.empty()) {
                found.clear();
                marked = true;
            }
            size_t first = at;
            while (first < at + window && std::abs(samples[first]) < 0.02f) {
                ++first;
            }
            found.push_back(first);
        }
        // The noise suppressor spreads a little of a burst over the 10 ms before it.
        quiet = level <= 0.03f ? quiet + 1 : 0;
    }
    return marked ? found : std::vector<size_t>{};
}

// A laptop with two outputs on a sound server of the test's own: "laptop" (48 kHz stereo) and
// "headphones" (16 kHz mono, so the reference changes format too), and the default microphone,
// a remap of the sink "voice", which hears what is played there.
class VoiceMicrophoneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestEnvironment::require("PULSE_SERVER").isEmpty());
        own = std::make_unique<OwnSoundServer>();
        ASSERT_TRUE(own->ready());
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(pulse->waitUntilReady());
    }

    void loadLaptop()
    {
        pactl({"load-module", "module-null-sink", "sink_name=laptop", "rate=48000", "channels=2"});
        headphones = pactl({"load-module", "module-null-sink", "sink_name=headphones", "rate=16000",
                            "channels=1"});
        pactl({"load-module", "module-null-sink", "sink_name=voice", "rate=16000", "channels=1"});
        pactl(
            {"load-module", "module-remap-source", "master=voice.monitor", "source_name=voicemic"});
        ASSERT_TRUE(makeDefault("sink", "laptop", [&] { return pulse->defaultSinkName(); }));
        ASSERT_TRUE(makeDefault("source", "voicemic", [&] { return pulse->defaultSourceName(); }));
        // Null sinks render only while something plays: silence keeps them going, as a sound
        // card runs.
        const QString silence = SpeechPlayback::silenceFile(120, dir.path());
        for (const char* sink : {"laptop", "headphones", "voice"}) {
            running.push_back(std::make_unique<SpeechPlayback::Background>(silence, sink));
        }
    }

    // This process's record streams: on a monitor (the reference) or not (the microphones).
    QList<PulseAudio::SourceOutput> ourStreams(bool onMonitor) const
    {
        QList<PulseAudio::SourceOutput> streams;
        for (const auto& stream : pulse->sourceOutputs()) {
            if (stream.processId == QCoreApplication::applicationPid() &&
                stream.onMonitor == onMonitor) {
                streams.append(stream);
            }
        }
        return streams;
    }

    // Waits until the one reference is a stream other than `previous` on the default output's
    // monitor; returns its index.
    std::optional<quint32> referenceFollows(std::optional<quint32> previous)
    {
        std::optional<quint32> now;
        const bool followed = waitUntil([&] {
            const auto streams = ourStreams(true);
            if (streams.size() != 1 || streams[0].index == previous ||
                streams[0].sourceName != pulse->defaultSinkName() + ".monitor") {
                return false;
            }
            now = streams[0].index;
            return true;
        });
        if (!followed) {
            ADD_FAILURE() << "the reference did not follow the default output "
                          << pulse->defaultSinkName().toStdString();
            return std::nullopt;
        }
        return now;
    }

    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    QTemporaryDir dir;
    QString headphones; // its module
    std::vector<std::unique_ptr<SpeechPlayback::Background>> running;
};

} // namespace

TEST_F(VoiceMicrophoneTest, RecordsOnThroughChangesOfTheDefaultOutput)
{
    // The microphone with voice processing beside the same microphone without it, while the
    // default output changes back and forth and then goes: each reference follows the output,
    // the microphone stream stays the same one, and every burst is where the plain microphone
    // has it.
    ASSERT_NO_FATAL_FAILURE(loadLaptop());
    constexpr size_t bursts = 72; // 18 s
    const QString file = burstFile(dir.path(), bursts);
    Recording rawMic;
    Recording processedMic;
    EngineMicrophoneSource raw(pulse, false);
    EngineMicrophoneSource processed(pulse, true);
    rawMic.attach(raw);
    processedMic.attach(processed);
    processed.start();
    raw.start();
    ASSERT_TRUE(processed.voiceProcessingActive());
    std::optional<quint32> reference = referenceFollows(std::nullopt);
    ASSERT_TRUE(reference);
    ASSERT_TRUE(waitUntil([&] { return ourStreams(false).size() == 2; }));
    QList<quint32> microphones;
    for (const auto& stream : ourStreams(false)) {
        microphones.append(stream.index);
    }

    SpeechPlayback::Background playing(file, "voice");
    // Begun once the measured bursts are heard, so every change falls among them.
    ASSERT_TRUE(waitUntil([&] { return measuredOnsets(rawMic.copy()).size() >= 2; }));
    constexpr int changes = 12;
    for (int change = 0; change < changes; ++change) {
        const char* output = change % 2 == 0 ? "headphones" : "laptop";
        ASSERT_TRUE(makeDefault("sink", output, [&] { return pulse->defaultSinkName(); }));
        reference = referenceFollows(reference);
        ASSERT_TRUE(reference) << "change " << change;
    }
    // The output goes while it is the default: the server picks another.
    ASSERT_TRUE(makeDefault("sink", "headphones", [&] { return pulse->defaultSinkName(); }));
    ASSERT_TRUE(referenceFollows(reference));
    pactl({"unload-module", headphones});
    ASSERT_TRUE(waitUntil([&] { return pulse->defaultSinkName() != "headphones"; }));
    ASSERT_TRUE(referenceFollows(std::nullopt));
    const size_t heardByTheLastChange = measuredOnsets(rawMic.copy()).size();
    ASSERT_LT(heardByTheLastChange, bursts) << "the changes outlasted the bursts";

    // Every burst heard, and half a second after the last.
    ASSERT_TRUE(waitUntil([&] {
        const auto samples = rawMic.copy();
        const auto found = measuredOnsets(samples);
        return found.size() >= bursts && samples.size() > found.back() + rate / 2;
    }));
    QList<quint32> microphonesAfter;
    for (const auto& stream : ourStreams(false)) {
        microphonesAfter.append(stream.index);
    }
    EXPECT_EQ(microphonesAfter, microphones) << "a microphone stream was opened anew";
    raw.stop();
    processed.stop();

    const auto rawAll = rawMic.take();
    const auto processedAll = processedMic.take();
    const auto rawOnsets = measuredOnsets(rawAll);
    const auto processedOnsets = measuredOnsets(processedAll);
    // Started apart by a few ms, the two record the same; a lost stretch shows here too.
    std::printf("recorded %zu samples without voice processing, %zu with\n", rawAll.size(),
                processedAll.size());
    ASSERT_EQ(rawOnsets.size(), bursts);
    ASSERT_EQ(processedOnsets.size(), bursts) << "whole bursts lost";
    // Samples lost before each burst: where it is against the first, in each recording. A
    // burst's start in the processed microphone is found to the sample but now and then a few
    // ms late (a canceller meeting a new reference), so what was lost shows in the middle one
    // of the bursts after the last change.
    std::vector<long long> shifts;
    for (size_t k = 0; k < bursts; ++k) {
        shifts.push_back((long long)(rawOnsets[k] - rawOnsets[0]) -
                         (long long)(processedOnsets[k] - processedOnsets[0]));
    }
    std::vector<long long> after(shifts.begin() + long(heardByTheLastChange), shifts.end());
    std::nth_element(after.begin(), after.begin() + long(after.size() / 2), after.end());
    const long long lost = after[after.size() / 2];
    const auto unlike = std::count_if(shifts.begin(), shifts.end(),
                                      [&](long long shift) { return std::abs(shift - lost) > 16; });
    std::printf("%d changes of output and one removed (%zu bursts heard by then): %lld samples "
                "lost, %td of %zu bursts found elsewhere\n",
                changes, heardByTheLastChange, lost, unlike, bursts);
    // A microphone stream opened anew loses tens of milliseconds (hundreds of samples) a change.
    EXPECT_LE(std::abs(lost), 16);

    // The voice through the changes and a second after: each burst's level against without
    // voice processing.
    double lowest = 0;
    for (size_t k = 0; k < std::min(bursts, heardByTheLastChange + 4); ++k) {
        const size_t length = burstMs * rate / 1000;
        if (processedOnsets[k] + length <= processedAll.size()) {
            lowest = std::min(
                lowest, decibels(PCMLevel::rms({processedAll.data() + processedOnsets[k], length}),
                                 PCMLevel::rms({rawAll.data() + rawOnsets[k], length})));
        }
    }
    std::printf("the voice through the changes: its quietest burst %.1f dB against without\n",
                lowest);
    // A canceller made anew at each change learns the room's noise again: 11-12 dB down.
    EXPECT_GE(lowest, -6.0);
}

TEST_F(VoiceMicrophoneTest, RemovesTheEchoOfANewDefaultOutput)
{
    // A call begun on the laptop's speakers goes on in the headphones: what they play, heard in
    // the room 30 ms later at -6 dB, is removed from the microphone.
    ASSERT_NO_FATAL_FAILURE(loadLaptop());
    const QString farSpoken = SpeechPlayback::speechFile(
        QStringLiteral("Good morning everyone. The launch moves to Friday because the supplier "
                       "needs two more days, and the budget review follows next Tuesday."),
        dir.path());
    ASSERT_FALSE(farSpoken.isEmpty());
    const QString echo = dir.filePath("echo.wav");
    ASSERT_TRUE(
        SpeechPlayback::runTool("sox", {farSpoken, echo, "pad", "0.03", "0", "vol", "0.5"}));
    Recording rawMic;
    Recording processedMic;
    EngineMicrophoneSource raw(pulse, false);
    EngineMicrophoneSource processed(pulse, true);
    rawMic.attach(raw);
    processedMic.attach(processed);
    processed.start();
    raw.start();
    ASSERT_TRUE(processed.voiceProcessingActive());
    const auto reference = referenceFollows(std::nullopt);
    ASSERT_TRUE(reference);
    ASSERT_TRUE(makeDefault("sink", "headphones", [&] { return pulse->defaultSinkName(); }));
    // Where it does not follow, what comes next shows what that does.
    EXPECT_TRUE(referenceFollows(reference));
    rawMic.take();
    processedMic.take();
    {
        SpeechPlayback::Background speakers(farSpoken, "headphones");
        ASSERT_TRUE(SpeechPlayback::play(echo, "voice"));
    }
    raw.stop();
    processed.stop();
    const auto heard = rawMic.take();
    const auto kept = processedMic.take();
    const auto heardLevels = levels(heard);
    const auto first = size_t(std::find_if(heardLevels.begin(), heardLevels.end(),
                                           [](float level) { return level > 0.01f; }) -
                              heardLevels.begin());
    ASSERT_LT(first + 200, heardLevels.size()) << "the echo did not reach the microphone";
    // From two seconds into the speech, as the canceller has converged.
    const double removed = medianRemoved(heard, kept, first + 100);
    std::printf("the new output's echo %.1f dB lower in the middle frame\n", removed);
    // Against the old output's silent monitor the canceller removes nothing: 0-3 dB.
    EXPECT_GE(removed, 10.0);
}

TEST_F(VoiceMicrophoneTest, VoiceProcessingKeepsAVoiceOnAnyChannel)
{
    // A two-input audio interface with the microphone in input 2: a stereo source (a null
    // sink's monitor) whose voice is on its second channel alone. With voice processing it is
    // kept as without.
    pactl({"load-module", "module-null-sink", "sink_name=interface", "rate=48000", "channels=2"});
    ASSERT_TRUE(
        makeDefault("source", "interface.monitor", [&] { return pulse->defaultSourceName(); }));
    const QString spoken = SpeechPlayback::speechFile(
        QStringLiteral("Testing the second input of the interface, one two three."), dir.path());
    ASSERT_FALSE(spoken.isEmpty());
    const QString secondChannel = dir.filePath("second-channel.wav");
    ASSERT_TRUE(SpeechPlayback::runTool(
        "sox", {spoken, "-r", "48000", "-c", "2", secondChannel, "remix", "0", "1"}));
    const QString silence = SpeechPlayback::silenceFile(60, dir.path());
    SpeechPlayback::Background speakers(silence, "speakers");
    SpeechPlayback::Background interface(silence, "interface");
    Recording rawMic;
    Recording processedMic;
    EngineMicrophoneSource raw(pulse, false);
    EngineMicrophoneSource processed(pulse, true);
    rawMic.attach(raw);
    processedMic.attach(processed);
    processed.start();
    raw.start();
    ASSERT_TRUE(processed.voiceProcessingActive());
    ASSERT_TRUE(SpeechPlayback::play(secondChannel, "interface"));
    raw.stop();
    processed.stop();
    const auto heard = rawMic.take();
    const auto heardLevels = levels(heard);
    ASSERT_FALSE(heardLevels.empty());
    ASSERT_GT(*std::max_element(heardLevels.begin(), heardLevels.end()), 0.01f)
        << "the voice did not reach the microphone";
    const double kept = decibels(energy(processedMic.take()), energy(heard));
    std::printf("the second channel's voice %+.1f dB with voice processing against without\n",
                kept);
    // The first channel alone is 57 dB down.
    EXPECT_NEAR(kept, 0.0, 6.0);
}
