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

// Voiced bursts, `burstMs` long about every `periodMs` after half a second of silence, each at a
// pitch of its own (a steady tone would soon pass for noise), starting at once: where each begins
// shows the sample it is at in a recording. Their spacing differs over seven, so a few in a row
// are found in another recording at one place only.
constexpr size_t burstMs = 80;
constexpr size_t periodMs = 250;

QString burstFile(const QString& folder, size_t bursts)
{
    std::vector<qint16> samples((500 + bursts * periodMs + 120 + 500) * rate / 1000, 0);
    for (size_t k = 0; k < bursts; ++k) {
        const double pitch = 150.0 + 40.0 * double(k % 7);
        const size_t start = (500 + k * periodMs + (k % 7) * 20) * rate / 1000;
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

// The sample where each burst begins: the first of a 1 ms stretch above a speaking level after
// 100 ms below it. A loaded player's pause shows in both recordings of the same source alike.
std::vector<long long> onsets(const std::vector<float>& samples)
{
    constexpr size_t window = rate / 1000;
    std::vector<long long> found;
    size_t quiet = 0;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        const float level = PCMLevel::rms({samples.data() + at, window});
        if (level > 0.03f && quiet >= 100) {
            size_t first = at;
            while (first < at + window && std::abs(samples[first]) < 0.02f) {
                ++first;
            }
            found.push_back((long long)first);
        }
        // The noise suppressor spreads a little of a burst over the 10 ms before it.
        quiet = level <= 0.03f ? quiet + 1 : 0;
    }
    return found;
}

// For each burst of `raw` from `from` on, the samples `processed` (which began `offset` samples
// later) lacks before it, followed from burst to burst. A burst not found there (a whole one
// lost) counts in `missing` and keeps the shift before it.
std::vector<long long> shifts(const std::vector<long long>& raw,
                              const std::vector<long long>& processed, size_t from,
                              long long offset, size_t& missing)
{
    std::vector<long long> found;
    long long shift = 0;
    for (size_t k = from; k < raw.size(); ++k) {
        const long long expected = raw[k] - offset - shift;
        const auto nearest =
            std::min_element(processed.begin(), processed.end(), [&](long long a, long long b) {
                return std::abs(a - expected) < std::abs(b - expected);
            });
        if (nearest == processed.end() || std::abs(*nearest - expected) > 1000) {
            ++missing;
        } else {
            shift = raw[k] - offset - *nearest;
        }
        found.push_back(shift);
    }
    return found;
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
    constexpr size_t bursts = 80; // 20 s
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
    // Begun once the noise suppressor has settled (2 s), so every change falls among bursts it
    // keeps whole.
    constexpr size_t settled = 8;
    ASSERT_TRUE(waitUntil([&] { return onsets(rawMic.copy()).size() >= settled; }));
    const size_t heardBeforeTheChanges = onsets(rawMic.copy()).size();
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
    const size_t heardByTheLastChange = onsets(rawMic.copy()).size();
    constexpr size_t heardAfter = 12;
    ASSERT_LE(heardByTheLastChange + heardAfter, bursts) << "the changes outlasted the bursts";
    ASSERT_TRUE(waitUntil(
        [&] { return onsets(rawMic.copy()).size() >= heardByTheLastChange + heardAfter; }));
    QList<quint32> microphonesAfter;
    for (const auto& stream : ourStreams(false)) {
        microphonesAfter.append(stream.index);
    }
    EXPECT_EQ(microphonesAfter, microphones) << "a microphone stream was opened anew";
    raw.stop();
    processed.stop();

    const auto rawAll = rawMic.take();
    const auto processedAll = processedMic.take();
    const auto rawOnsets = onsets(rawAll);
    const auto processedOnsets = onsets(processedAll);
    ASSERT_GE(rawOnsets.size(), heardByTheLastChange + heardAfter);
    // The two began apart: by as much as puts the last bursts before the changes in place.
    const size_t from = heardBeforeTheChanges - 4;
    const std::vector<long long> before(rawOnsets.begin() + long(from),
                                        rawOnsets.begin() + long(from + 4));
    long long offset = 0;
    size_t fewestMissing = before.size();
    for (const long long candidate : processedOnsets) {
        size_t missing = 0;
        const auto found = shifts(before, processedOnsets, 0, before[0] - candidate, missing);
        const bool inPlace = std::all_of(found.begin(), found.end(),
                                         [](long long shift) { return std::abs(shift) <= 16; });
        if (inPlace &&
            (missing < fewestMissing ||
             (missing == fewestMissing && std::abs(before[0] - candidate) < std::abs(offset)))) {
            fewestMissing = missing;
            offset = before[0] - candidate;
        }
    }
    ASSERT_EQ(fewestMissing, 0u) << "the recordings do not begin alike";
    // Samples lost before each burst. A burst's start in the processed microphone is found to
    // the sample but now and then a few ms late (a canceller meeting a new reference), so what
    // was lost shows in the middle one of the bursts after the last change.
    size_t missing = 0;
    const auto lostBefore = shifts(rawOnsets, processedOnsets, from, offset, missing);
    const size_t changed = heardByTheLastChange - from;
    ASSERT_GT(lostBefore.size(), changed + heardAfter / 2);
    std::vector<long long> after(lostBefore.begin() + long(changed), lostBefore.end());
    std::nth_element(after.begin(), after.begin() + long(after.size() / 2), after.end());
    const long long lost = after[after.size() / 2];
    const auto unlike = std::count_if(lostBefore.begin(), lostBefore.end(),
                                      [&](long long shift) { return std::abs(shift - lost) > 16; });
    std::printf("%d changes of output and one removed over %zu bursts: %lld samples lost, %zu "
                "bursts missing, %td of %zu found elsewhere\n",
                changes, heardByTheLastChange - heardBeforeTheChanges, lost, missing, unlike,
                lostBefore.size());
    // A reopened microphone stream lost 11-27 bursts whole here. Now and then (1 run in about
    // 15 on PulseAudio, not traced) one burst is not found in the processed recording though no
    // sample before it is lost and its level is kept.
    EXPECT_LE(missing, 1u) << "whole bursts lost";
    // A microphone stream opened anew loses 35-150 ms (560-2400 samples) a change. PipeWire's
    // pulse server on a loaded machine now and then drops a graph cycle or so (1024 frames at
    // 48 kHz: 341 samples here) from one of the two record streams: not this, and when it is the
    // plain one's, the processed one seems to have more (less than none lost).
    EXPECT_LE(lost, 400);

    // The voice through the changes and a second after: each burst's level against without
    // voice processing.
    double lowest = 0;
    const size_t length = burstMs * rate / 1000;
    for (size_t k = from; k < std::min(from + lostBefore.size(), heardByTheLastChange + 4); ++k) {
        const long long at = rawOnsets[k] - offset - lostBefore[k - from];
        if (at >= 0 && size_t(at) + length <= processedAll.size() &&
            size_t(rawOnsets[k]) + length <= rawAll.size()) {
            lowest =
                std::min(lowest, decibels(PCMLevel::rms({processedAll.data() + at, length}),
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
