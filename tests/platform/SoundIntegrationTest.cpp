/*
 * Plays synthesised speech into the speakers device of a PulseAudio server and checks that about
 * the same amount of speech comes back on the default source. The speech is padded with silence
 * and dumped as raw samples, from which measure() derives the expected figures. Recorder then
 * captures while paplay plays the padded take, and measure() judges the capture by the same
 * yardstick. Levels and durations are compared, not samples, because the two takes do not start at
 * the same moment. Recording has to be running before the player starts, or the first words could
 * be lost.
 */
#include "support/TestEnvironment.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pulse/pulseaudio.h>
#include <vector>

namespace {

// The sox arguments in the test repeat this rate as text, so the two have to change together.
constexpr int sampleRate = 16000;
constexpr double leadingSilence = 0.5;
// A null sink hands its monitor the audio in bursts: the long tail lets the last burst arrive.
constexpr double trailingSilence = 2.5;

// How loud a take is and for how long it is loud, measured in 20 ms frames.
struct Loudness
{
    // The same value is the lower clamp in measure(), so a take too short for one frame reads like
    // digital silence.
    double peakDb = -120;  // loudest frame
    double floorDb = -120; // the quietest tenth of the frames
    // Gaps between words are left out, so this is at most spanSeconds.
    double activeSeconds = 0;
    double spanSeconds = 0; // first loud frame to last
};

// Works on whole frames of 320 samples; a shorter remainder at the end is ignored, and fewer than
// 320 samples give the default result.
Loudness measure(const std::vector<qint16>& samples)
{
    constexpr size_t frame = sampleRate / 50;
    std::vector<double> levels;
    for (size_t start = 0; start + frame <= samples.size(); start += frame) {
        double sum = 0;
        for (size_t i = start; i < start + frame; ++i)
            sum += double(samples[i]) * samples[i];
        // Full scale becomes 1.0, so an RMS of 3276.8 is 0.1, or -20 dB.
        const double rms = std::sqrt(sum / frame) / 32768.0;
        // The inner bound keeps log10 away from zero; it alone would allow -140 dB, which the
        // outer bound lifts to -120.
        levels.push_back(std::max(-120.0, 20 * std::log10(std::max(rms, 1e-7))));
    }
    Loudness result;
    if (levels.empty())
        return result;
    // A copy, because the search for the first and last loud frame needs the levels in time order.
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    result.peakDb = sorted.back();
    result.floorDb = sorted[sorted.size() / 10];
    // Loud means near the peak and clear of the floor; quiet syllable tails do not count.
    const double threshold = std::max(result.peakDb - 35, result.floorDb + 20);
    size_t first = levels.size(), last = 0, active = 0;
    // With a peak of -10 dB and a floor of -120 dB the threshold is -45 dB. Steady noise peaking
    // at -20 over a floor of -25 puts it at -5, so no frame counts as loud.
    for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] > threshold) {
            first = std::min(first, i);
            last = i;
            ++active;
        }
    }
    const double frameSeconds = double(frame) / sampleRate;
    result.activeSeconds = active * frameSeconds;
    // Both ends count: loud frames 10 to 12 span three frames, 0.06 s. Without a loud frame the
    // unsigned subtraction would wrap, hence the check on active.
    result.spanSeconds = active ? (last - first + 1) * frameSeconds : 0;
    return result;
}

// Returns an empty string on success and otherwise the reason, which the callers' ASSERT_EQ then
// prints.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        return program + " did not finish: " + process.errorString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + " failed: " + QString::fromLocal8Bit(process.readAllStandardError());
    return {};
}

// A libpulse record stream on the default source, driven by a main loop of its own.
class Recorder
{
public:
    Recorder()
        : m_loop(pa_mainloop_new())
    {
        m_context.reset(pa_context_new(pa_mainloop_get_api(m_loop.get()), "ondrel-sound-test"));
    }

    // Empty when the stream is recording, else why not.
    std::string start()
    {
        // No autospawn: a missing server must fail the test, not be replaced by a new one.
        if (pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return pa_strerror(pa_context_errno(m_context.get()));
        // Connecting goes on only while the loop runs. A true result means the state is final, not
        // that it is good, so readiness is checked separately.
        if (!iterateUntil([&] { return settled(pa_context_get_state(m_context.get())); }, 5000) ||
            pa_context_get_state(m_context.get()) != PA_CONTEXT_READY)
            return "no connection: " + error();

        const pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, sampleRate, 1};
        m_stream.reset(pa_stream_new(m_context.get(), "speech check", &sampleSpec, nullptr));
        // The callback keeps this pointer, so the recorder must stay where it is once started.
        pa_stream_set_read_callback(m_stream.get(), &Recorder::onRead, this);
        pa_buffer_attr attributes{};
        // The largest value leaves the buffer limit to the server. A fragment of 16000 * 2 / 10 =
        // 3200 bytes is 100 ms of audio.
        attributes.maxlength = uint32_t(-1);
        attributes.fragsize = sampleRate * 2 / 10;
        if (pa_stream_connect_record(m_stream.get(), nullptr, &attributes,
                                     PA_STREAM_ADJUST_LATENCY) < 0)
            return "cannot record: " + error();
        if (!iterateUntil([&] { return settled(pa_stream_get_state(m_stream.get())); }, 5000) ||
            pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return "the record stream did not start: " + error();
        return {};
    }

    // Needs the stream that start() creates, so call it after start() has succeeded.
    std::string deviceName() const { return pa_stream_get_device_name(m_stream.get()); }

    // Runs the loop until the predicate holds; false when the time ran out or the server went.
    bool iterateUntil(const std::function<bool()>& done, int milliseconds)
    {
        const QDeadlineTimer deadline(milliseconds);
        // The predicate is tested before the deadline, so one that already holds succeeds even
        // with no time left.
        while (!done()) {
            if (deadline.hasExpired() || m_failed)
                return false;
            // The timeout is in microseconds: a silent server still lets the deadline be checked
            // about every 50 ms. Dispatching is what calls onRead().
            if (pa_mainloop_prepare(m_loop.get(), 50000) < 0 ||
                pa_mainloop_poll(m_loop.get()) < 0 || pa_mainloop_dispatch(m_loop.get()) < 0)
                return false;
        }
        return true;
    }

    const std::vector<qint16>& samples() const { return m_samples; }

private:
    template <typename State> bool settled(State state)
    {
        // The two state enums do not convert into each other, so the branch for the other type
        // must not be compiled.
        if constexpr (std::is_same_v<State, pa_context_state_t>)
            return PA_CONTEXT_IS_GOOD(state) == 0 || state == PA_CONTEXT_READY;
        else
            return PA_STREAM_IS_GOOD(state) == 0 || state == PA_STREAM_READY;
    }
    std::string error() const { return pa_strerror(pa_context_errno(m_context.get())); }

    static void onRead(pa_stream* stream, size_t, void* self)
    {
        auto& recorder = *static_cast<Recorder*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // A callback cannot return an error; the flag makes iterateUntil() give up.
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                recorder.m_failed = true;
                return;
            }
            // Zero bytes means nothing is buffered, and then there is no fragment to drop. A hole
            // has a null pointer but a size, and must be dropped.
            if (bytes == 0)
                return;
            const auto* first = static_cast<const qint16*>(data);
            if (data)
                recorder.m_samples.insert(recorder.m_samples.end(), first, first + bytes / 2);
            else // a hole in the stream is silence
                recorder.m_samples.resize(recorder.m_samples.size() + bytes / 2, 0);
            // Comes after the copy, as the data is gone afterwards; without it the next peek would
            // return the same fragment.
            pa_stream_drop(stream);
        }
    }

    struct LoopFree
    {
        void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
    };
    struct ContextFree
    {
        void operator()(pa_context* context) const
        {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
    };
    struct StreamFree
    {
        void operator()(pa_stream* stream) const
        {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    };
    // Declared in this order so the stream goes before its context and the context before the
    // loop.
    std::unique_ptr<pa_mainloop, LoopFree> m_loop;
    std::unique_ptr<pa_context, ContextFree> m_context;
    std::unique_ptr<pa_stream, StreamFree> m_stream;
    std::vector<qint16> m_samples;
    bool m_failed = false;
};

// An unreadable file gives no samples; measure() then reports a span of zero and the speech
// assertion stops the test.
std::vector<qint16> readRaw(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<qint16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

TEST(SoundIntegrationTest, SpeechPlayedToTheSpeakersIsHeardOnTheDefaultSource)
{
    if (TestEnvironment::require("PULSE_SERVER").isEmpty())
        return;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString speech = folder.filePath("speech.wav");
    const QString padded = folder.filePath("padded.wav");
    const QString reference = folder.filePath("padded.raw");
    ASSERT_EQ(run("espeak-ng", {"-v", "en-us", "-w", speech, "hello world, this is a test"}), "");
    ASSERT_EQ(
        run("sox", {speech, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", padded,
                    "pad", QString::number(leadingSilence), QString::number(trailingSilence)}),
        "");
    ASSERT_EQ(run("sox", {padded, "-t", "raw", reference}), "");
    const std::vector<qint16> played = readRaw(reference);
    const Loudness expected = measure(played);
    ASSERT_GT(expected.spanSeconds, 1.0) << "espeak-ng made no speech";

    Recorder recorder;
    ASSERT_EQ(recorder.start(), "");
    EXPECT_EQ(recorder.deviceName(), "microphone");

    QProcess player;
    player.start("paplay", {"--device=speakers", padded});
    ASSERT_TRUE(player.waitForStarted(5000)) << player.errorString().toStdString();
    // The whole padded take plus a second for the player to start.
    const size_t wanted = played.size() + sampleRate;
    // Recording runs in real time, so the limit grows with the take: 80000 samples give 5000 +
    // 10000 ms.
    const bool complete = recorder.iterateUntil([&] { return recorder.samples().size() >= wanted; },
                                                int(1000 * played.size() / sampleRate) + 10000);
    EXPECT_TRUE(complete) << "recorded " << recorder.samples().size() << " of " << wanted
                          << " samples";
    ASSERT_TRUE(player.waitForFinished(10000));
    EXPECT_EQ(player.exitCode(), 0) << player.readAllStandardError().toStdString();

    const Loudness heard = measure(recorder.samples());
    EXPECT_GT(heard.peakDb, -30) << "the speech did not reach the microphone";
    EXPECT_GT(heard.peakDb - heard.floorDb, 40) << "speech is not clear of the silence";
    // The fixed part absorbs frame rounding and edges, the tenth scales with length: a span of 2 s
    // may be off by 0.45 s.
    EXPECT_NEAR(heard.spanSeconds, expected.spanSeconds, 0.25 + 0.1 * expected.spanSeconds);
    EXPECT_NEAR(heard.activeSeconds, expected.activeSeconds, 0.25 + 0.1 * expected.activeSeconds)
        << "parts of the speech went missing";
}

} // namespace
