/*
 * Decides who spoke each word by comparing microphone and computer-audio levels over the frames
 * the word covers. calibrate first measures the whole envelope: how strongly the computer audio
 * leaks into the microphone, and how loud each side usually is. label then subtracts that leak,
 * compares each side with its own usual level, and fills short gaps between words of one side.
 * Words that stay undecided get the unclear key, so the result has one entry per word.
 */
#include "notes/processing/SpeakerLabeler.h"

#include "notes/store/Note.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace SpeakerLabeler {

namespace {

constexpr float leakSystemFloor = 0.01f;
constexpr size_t leakRatiosNeeded = 20;
constexpr float leakMost = 8.0f;
constexpr float microphoneFloor = 0.004f;
constexpr float systemFloor = 0.002f;
constexpr size_t levelsNeeded = 10;
constexpr float defaultLevel = 0.05f;
constexpr float dominance = 1.6f;
constexpr qint64 smoothingMs = 300;

// Takes the nearest rank of a sorted copy: with 20 values and fraction 0.2, 19 * 0.2 = 3.8 rounds
// to index 4, the fifth smallest.
float percentile(std::vector<float> values, double fraction)
{
    if (values.empty())
        return 0.0f;
    std::sort(values.begin(), values.end());
    const double position = std::round(double(values.size() - 1) * fraction);
    const auto index = size_t(std::clamp(position, 0.0, double(values.size() - 1)));
    return values[index];
}

} // namespace

Calibration calibrate(const EnergyEnvelope& envelope)
{
    const size_t n = std::min(envelope.microphone.size(), envelope.system.size());
    Calibration c;
    std::vector<float> ratios;
    // The floor leaves out near-silent computer audio, which would give wild ratios or a division
    // by zero.
    for (size_t f = 0; f < n; ++f)
        if (envelope.system[f] >= leakSystemFloor)
            ratios.push_back(envelope.microphone[f] / envelope.system[f]);
    // The user's own speech raises a frame's ratio, so a low percentile leans towards frames that
    // hold mostly leaked sound. With fewer than 20 usable frames the leak is 0 and nothing is
    // subtracted.
    c.leak = ratios.size() >= leakRatiosNeeded ? std::min(percentile(ratios, 0.2), leakMost) : 0.0f;

    std::vector<float> residuals, systemLevels;
    for (size_t f = 0; f < n; ++f) {
        // With a leak of 0.4, a microphone level of 0.06 and a system level of 0.05, 0.04 remains
        // as the user's share.
        const float residual = std::max(envelope.microphone[f] - c.leak * envelope.system[f], 0.0f);
        if (residual >= microphoneFloor)
            residuals.push_back(residual);
        if (envelope.system[f] >= systemFloor)
            systemLevels.push_back(envelope.system[f]);
    }
    // Both branches give a positive level, here and for the system below, so label can divide by
    // them.
    c.microphoneLevel = residuals.size() >= levelsNeeded
                            ? std::max(percentile(residuals, 0.8), microphoneFloor)
                            : defaultLevel;
    c.systemLevel = systemLevels.size() >= levelsNeeded
                        ? std::max(percentile(systemLevels, 0.8), systemFloor)
                        : defaultLevel;
    return c;
}

QStringList label(const std::vector<TimedWord>& words, const EnergyEnvelope& envelope)
{
    QStringList result;
    if (words.empty())
        return result;
    const Calibration c = calibrate(envelope);
    const qint64 frames = qint64(std::min(envelope.microphone.size(), envelope.system.size()));
    const qint64 last = frames - 1;

    std::vector<std::optional<QString>> labels;
    labels.reserve(words.size());
    for (const TimedWord& w : words) {
        // Without frames there is nothing to measure. Stopping here also avoids dividing by a zero
        // frame length and clamping to a last frame of -1.
        if (envelope.frameMs < 1 || frames == 0) {
            labels.emplace_back();
            continue;
        }
        const qint64 a = std::clamp<qint64>(w.startMs / envelope.frameMs, 0, last);
        const qint64 end = std::max(w.endMs, w.startMs + 1);
        // The end is exclusive: with 100 ms frames, a word from 250 to 400 ms covers frames 2 and
        // 3. A word without length counts as 1 ms and still covers one frame, and words past the
        // envelope use its last frame.
        const qint64 b = std::clamp<qint64>((end - 1) / envelope.frameMs, a, last);
        float micSquares = 0.0f, sysSquares = 0.0f;
        for (qint64 f = a; f <= b; ++f) {
            const float residual = std::max(
                envelope.microphone[size_t(f)] - c.leak * envelope.system[size_t(f)], 0.0f);
            micSquares += residual * residual;
            sysSquares += envelope.system[size_t(f)] * envelope.system[size_t(f)];
        }
        const float count = float(b - a + 1);
        const float mic = std::sqrt(micSquares / count);
        const float sys = std::sqrt(sysSquares / count);
        if (mic < microphoneFloor) {
            labels.push_back(sys >= systemFloor ? std::optional(Note::themSpeaker) : std::nullopt);
        } else if (sys < systemFloor) {
            labels.push_back(Note::youSpeaker);
        } else {
            // Both sides are audible, so each is measured against its own usual level. If m is 0.9
            // and s is 0.5, m passes 1.6 * 0.5 = 0.8 and the word is the user's; at 0.7 neither
            // side dominates and it stays unlabelled.
            const float m = mic / c.microphoneLevel;
            const float s = sys / c.systemLevel;
            if (m >= dominance * s)
                labels.push_back(Note::youSpeaker);
            else if (s >= dominance * m)
                labels.push_back(Note::themSpeaker);
            else
                labels.emplace_back();
        }
    }

    // A short unlabelled word between two words of one side belongs to that side; decided on
    // the measured labels only, so a filled word never fills its neighbour.
    result.reserve(qsizetype(words.size()));
    for (size_t i = 0; i < words.size(); ++i) {
        if (labels[i]) {
            result.append(*labels[i]);
            continue;
        }
        // The first and last words lack a neighbour and are never filled. Overlapping words give a
        // negative gap, which passes the limit.
        if (i > 0 && i + 1 < words.size() && labels[i - 1] && labels[i + 1] &&
            *labels[i - 1] == *labels[i + 1] && words[i].endMs - words[i].startMs <= smoothingMs &&
            words[i].startMs - words[i - 1].endMs <= smoothingMs &&
            words[i + 1].startMs - words[i].endMs <= smoothingMs) {
            result.append(*labels[i - 1]);
            continue;
        }
        result.append(Note::unclearSpeaker);
    }
    return result;
}

} // namespace SpeakerLabeler
