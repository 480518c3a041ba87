/*
 * Makes an audio file with tone bursts at known times, records what the default sink plays and
 * compares the two. PlaybackFixture::make turns espeak-ng speech into 16 kHz PCM, adds noise and
 * bursts, encodes it and keeps the decoded samples as the reference. MonitorRecording gathers
 * samples and block arrival times in the stream's callback, under a mutex its readers take as
 * well. The PlaybackAnalysis functions take plain sample vectors and no lock, so they work on a
 * copy of the recording.
 */
#include "support/PlaybackFixture.h"

#include "platform/Media.h"
#include "platform/PulseAudio.h"
#include "support/SpeechPlayback.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

std::optional<PlaybackFixture> PlaybackFixture::make(const QString& folder, double seconds)
{
    const QString spoken = folder + "/spoken.wav";
    const QString raw = folder + "/speech.raw";
    // The volume of 0.4 keeps speech peaks below about 13110, half the bursts' 26000.
    if (!SpeechPlayback::runTool(
            "espeak-ng", {"-w", spoken,
                          "The planning meeting covered the budget, the hiring plan and the new "
                          "office. Everyone agreed to meet again next week and review the "
                          "numbers together."}) ||
        !SpeechPlayback::runTool("sox", {spoken, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                         "signed-integer", raw, "vol", "0.4"})) {
        return std::nullopt;
    }
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "the speech could not be read";
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    std::vector<qint16> pcm(size_t(bytes.size()) / 2);
    std::memcpy(pcm.data(), bytes.constData(), pcm.size() * 2);
    if (seconds > 0 && !pcm.empty()) {
        const size_t length = size_t(std::llround(seconds * rate));
        // `once` keeps the length before the resize, so the loop repeats the original speech: with
        // 80000 samples stretched to 192000, sample 80000 takes sample 0 again. Longer speech is
        // cut by the resize alone.
        const size_t once = pcm.size();
        pcm.resize(length);
        for (size_t i = once; i < length; ++i)
            pcm[i] = pcm[i % once];
    }

    PlaybackFixture fixture;
    fixture.path = folder + "/audio.m4a";
    const double length = double(pcm.size()) / rate;
    // A burst must start more than a second before the end: 6 s of audio gets bursts at 1 and 3,
    // as 5 + 1 is not below 6.
    for (double at = 1.0; at + 1.0 < length; at += 2.0)
        fixture.bursts.push_back(at);
    // The fixed seed gives the same noise on each run, from -60 to 60 as the upper bound is
    // exclusive.
    QRandomGenerator noise(7);
    for (qint16& sample : pcm)
        sample = qint16(std::clamp(int(sample) + int(noise.bounded(-60, 61)), -32768, 32767));
    // Bursts replace the samples after the noise is in, so the tone stays pure. Each is 0.2 *
    // 16000 = 3200 samples, 16 to a period.
    for (const double at : fixture.bursts) {
        const size_t start = size_t(std::llround(at * rate));
        for (size_t i = 0; i < size_t(burstSeconds * rate) && start + i < pcm.size(); ++i) {
            pcm[start + i] = qint16(
                std::lround(26000 * std::sin(2 * std::numbers::pi * toneHz * double(i) / rate)));
        }
    }
    try {
        Media::encodeAac(
            QByteArray(reinterpret_cast<const char*>(pcm.data()), qsizetype(pcm.size() * 2)),
            fixture.path);
        const QByteArray decoded = Media::decodePcm16kMono(fixture.path);
        const auto* samples = reinterpret_cast<const qint16*>(decoded.constData());
        fixture.decoded.resize(size_t(decoded.size()) / 2);
        for (size_t i = 0; i < fixture.decoded.size(); ++i)
            fixture.decoded[i] = float(samples[i]) / 32768.0f;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the fixture could not be encoded: " << error.what();
        return std::nullopt;
    }
    return fixture;
}

MonitorRecording::MonitorRecording(PulseAudio& pulse)
{
    PulseRecordStream::Callbacks callbacks;
    callbacks.onData = [this](const float* frames, size_t count) {
        std::lock_guard lock(m_mutex);
        m_samples.insert(m_samples.end(), frames, frames + count);
        m_blocks.push_back(Block{m_samples.size(), Clock::now()});
    };
    m_stream = pulse.openRecord(QStringLiteral("@DEFAULT_MONITOR@"), std::move(callbacks));
    // The callback stores `count` floats per block, which is one per frame only in mono, and the
    // analysis counts at PlaybackFixture::rate.
    EXPECT_EQ(m_stream->channels(), 1);
    EXPECT_EQ(m_stream->rate(), PlaybackFixture::rate);
    m_stream->start();
}

MonitorRecording::~MonitorRecording()
{
    // Closed in the body, while the mutex and vectors the callback writes to still exist.
    m_stream->close();
}

std::vector<float> MonitorRecording::samples() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

void MonitorRecording::catchUp(std::vector<float>& copy) const
{
    std::lock_guard lock(m_mutex);
    // `copy` must hold an unbroken start of this recording, since its size alone marks where to go
    // on: at 1000 of 1500 samples, 1000 to 1499 are appended.
    if (copy.size() < m_samples.size())
        copy.insert(copy.end(), m_samples.begin() + std::ptrdiff_t(copy.size()), m_samples.end());
}

size_t MonitorRecording::size() const
{
    std::lock_guard lock(m_mutex);
    return m_samples.size();
}

MonitorRecording::Clock::time_point MonitorRecording::arrival(size_t index) const
{
    std::lock_guard lock(m_mutex);
    // With blocks ending at 160 and 480, index 160 belongs to the second. An index not yet
    // recorded gets the last block's time.
    for (const Block& block : m_blocks) {
        if (index < block.end)
            return block.at;
    }
    return m_blocks.empty() ? Clock::now() : m_blocks.back().at;
}

namespace PlaybackAnalysis {

namespace {

constexpr size_t window = 160; // 10 ms: 1 kHz is exactly its tenth frequency bin
// Silence as the sink renders it: a dithered stream of zeros moves the last bit or two.
constexpr float quiet = 3.0f / 32768;

bool isQuiet(float sample)
{
    return std::abs(sample) <= quiet;
}

// The share of the window's energy at 1 kHz, and its energy.
std::pair<double, double> toneShare(const float* x)
{
    // Goertzel's algorithm: a recurrence that yields the power of one frequency bin without a full
    // transform.
    const double w = 2 * std::numbers::pi * PlaybackFixture::toneHz / PlaybackFixture::rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    double energy = 0;
    for (size_t i = 0; i < window; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(x[i]) * x[i];
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    if (energy <= 0)
        return {0, 0};
    // A pure tone of amplitude A has power (A * window / 2)² and energy A² * window / 2, so its
    // share is 1.
    return {power / (energy * window / 2), energy / window};
}

} // namespace

std::vector<size_t> toneOnsets(const std::vector<float>& samples, size_t from, size_t minimumGap)
{
    std::vector<size_t> onsets;
    for (size_t i = from; i + window <= samples.size(); i += 8) {
        const auto [share, energy] = toneShare(samples.data() + i);
        // A window partly over the tone and otherwise silent has a share near the part covered, so
        // an onset can come up to about 16 samples early.
        if (share > 0.9 && energy > 0.05) {
            if (onsets.empty() || i >= onsets.back() + minimumGap)
                onsets.push_back(i);
        }
    }
    return onsets;
}

double frequency(const std::vector<float>& samples, size_t begin, size_t end)
{
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (size_t i = begin + 1; i < end && i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Interpolates between the two samples: -0.2 followed by 0.6 crosses 0.25 of the way.
            const double at = double(i - 1) + samples[i - 1] / double(samples[i - 1] - samples[i]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // Eleven crossings enclose ten periods: over 160 samples that is 10 / 0.01 s = 1000 Hz.
    return (crossings - 1) / ((last - first) / PlaybackFixture::rate);
}

namespace {

// How well `length` samples at `x` match the reference from `offset` on: their normalised
// correlation, 1 for the same shape.
double matchScore(const float* x, double xx, const std::vector<float>& reference, long offset,
                  size_t length)
{
    const float* y = reference.data() + offset;
    double xy = 0;
    double yy = 0;
    for (size_t i = 0; i < length; ++i) {
        xy += double(x[i]) * y[i];
        yy += double(y[i]) * y[i];
    }
    // The small term keeps digital silence from dividing by zero; its score is then 0.
    return xy / std::sqrt(xx * yy + 1e-12);
}

} // namespace

long locate(const std::vector<float>& samples, size_t begin, size_t length,
            const std::vector<float>& reference, long expected, long range)
{
    if (begin + length > samples.size())
        return -1;
    const float* x = samples.data() + begin;
    double xx = 0;
    for (size_t i = 0; i < length; ++i)
        xx += double(x[i]) * x[i];
    long best = -1;
    double bestScore = 0.9; // a match must be this close to be one
    for (long offset = std::max(0L, expected - range); offset <= expected + range; ++offset) {
        if (size_t(offset) + length > reference.size())
            break;
        const double score = matchScore(x, xx, reference, offset, length);
        if (score > bestScore) {
            bestScore = score;
            best = offset;
        }
    }
    return best;
}

double locateFinely(const std::vector<float>& samples, size_t begin, size_t length,
                    const std::vector<float>& reference, long expected, long range)
{
    const long best = locate(samples, begin, length, reference, expected, range);
    // No match (-1) and offset 0 lack a left neighbour, and the last offset a right one, so these
    // stay whole.
    if (best < 1 || size_t(best + 1) + length > reference.size())
        return double(best);
    const float* x = samples.data() + begin;
    double xx = 0;
    for (size_t i = 0; i < length; ++i)
        xx += double(x[i]) * x[i];
    // The peak of the parabola through the best offset and its neighbours.
    const double before = matchScore(x, xx, reference, best - 1, length);
    const double at = matchScore(x, xx, reference, best, length);
    const double after = matchScore(x, xx, reference, best + 1, length);
    const double curve = before - 2 * at + after;
    // Scores 0.90, 0.98 and 0.96 give a curve of -0.10 and a shift of 0.5 * -0.06 / -0.10 = 0.3
    // towards the later offset.
    return curve < 0 ? double(best) + 0.5 * (before - after) / curve : double(best);
}

std::vector<std::pair<size_t, size_t>> silences(const std::vector<float>& samples, size_t from,
                                                size_t minimum)
{
    std::vector<std::pair<size_t, size_t>> runs;
    size_t start = from;
    // Goes one past the last sample so that silence reaching the end is closed as well.
    for (size_t i = from; i <= samples.size(); ++i) {
        if (i == samples.size() || !isQuiet(samples[i])) {
            if (i - start >= minimum)
                runs.emplace_back(start, i);
            start = i + 1;
        }
    }
    return runs;
}

std::optional<size_t> firstSound(const std::vector<float>& samples, size_t from)
{
    for (size_t i = from; i < samples.size(); ++i) {
        if (!isQuiet(samples[i]))
            return i;
    }
    return std::nullopt;
}

} // namespace PlaybackAnalysis
