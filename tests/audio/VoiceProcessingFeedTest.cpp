#include "audio/VoiceProcessingFeed.h"
#include "audio/PCMLevel.h"
#include "platform/VoiceProcessor.h"
#include "support/Syllables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace {

constexpr size_t rate = VoiceProcessor::rate;

// A voice: harmonics of `pitch` Hz in syllables.
std::vector<float> voiced(size_t count, double pitch, double syllablesPerSecond)
{
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double envelope = std::sin(std::numbers::pi * syllablesPerSecond * t);
        double sum = 0;
        for (int harmonic = 1; harmonic <= 12; ++harmonic) {
            sum += std::sin(2 * std::numbers::pi * pitch * harmonic * t) / harmonic;
        }
        samples[i] = float(0.08 * sum * envelope * envelope);
    }
    return samples;
}

// A quiet room: the microphone's own noise, about -70 dBFS.
std::vector<float> roomNoise(size_t count)
{
    std::mt19937 random(99);
    std::normal_distribution<float> noise(0.0f, 0.0003f);
    std::vector<float> samples(count);
    for (float& sample : samples) {
        sample = noise(random);
    }
    return samples;
}

// `far` heard in the room `delayMs` later at -6 dB, plus what is said near the microphone.
std::vector<float> microphone(const std::vector<float>& far, int delayMs,
                              const std::vector<float>& near)
{
    std::vector<float> samples = roomNoise(near.size());
    const size_t delay = size_t(delayMs) * rate / 1000;
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] += near[i] + (i >= delay ? 0.5f * far[i - delay] : 0.0f);
    }
    return samples;
}

double decibels(std::span<const float> a, std::span<const float> b)
{
    return 20 * std::log10(double(PCMLevel::rms(a)) / double(PCMLevel::rms(b)));
}

// How the reference arrives beside the microphone, which comes in 20 ms pieces: `pieceMs` of
// reference before each of them, unless `gapAt` says it is held back there.
struct Arrival
{
    const char* name;
    size_t referencePieceMs;
    // From this piece of the microphone on, no reference comes for `gapPieces` pieces; what was
    // held back then comes at once (when `late`), or never.
    size_t gapAt = 0;
    size_t gapPieces = 0;
    bool late = true;
};

// Runs the call through the feed; the processed microphone, whole.
std::vector<float> run(const std::vector<float>& reference, const std::vector<float>& mic,
                       const Arrival& arrival, VoiceProcessingFeed& feed)
{
    const size_t piece = 20 * rate / 1000;
    const size_t referencePiece = arrival.referencePieceMs * rate / 1000;
    std::vector<float> processed;
    size_t referenceAt = 0;
    for (size_t at = 0, n = 0; at < mic.size(); at += piece, ++n) {
        const bool held = n >= arrival.gapAt && n < arrival.gapAt + arrival.gapPieces;
        const size_t due =
            std::min(reference.size(), (at + piece) / referencePiece * referencePiece);
        if (!held && due > referenceAt) {
            const size_t from = arrival.late ? referenceAt : std::max(referenceAt, due - piece);
            feed.addReference({reference.begin() + long(from), reference.begin() + long(due)});
            referenceAt = due;
        } else if (held && !arrival.late) {
            referenceAt = due; // lost, not late
        }
        const size_t end = std::min(mic.size(), at + piece);
        const auto out = feed.processMicrophone({mic.begin() + long(at), mic.begin() + long(end)});
        processed.insert(processed.end(), out.begin(), out.end());
        // Every whole frame comes out as its piece comes in, whatever the reference does.
        EXPECT_EQ(processed.size(),
                  end / VoiceProcessor::frameSamples * VoiceProcessor::frameSamples)
            << arrival.name;
    }
    const auto last = feed.flush();
    processed.insert(processed.end(), last.begin(), last.end());
    return processed;
}

VoiceProcessingFeed makeFeed()
{
    auto processor = VoiceProcessor::create();
    EXPECT_TRUE(processor);
    return VoiceProcessingFeed(std::move(processor));
}

} // namespace

TEST(VoiceProcessingFeed, RemovesWhatTheSpeakersPlayFromTheMicrophone)
{
    // Ten seconds of the far side heard in the room; measured after four, as the canceller
    // converges (and has its reference back, when it was held back at two).
    const size_t length = 10 * rate + 77; // a partial frame at the end
    const auto far = syllables(length, 1);
    const std::vector<float> silence(length, 0.0f);
    for (const int delayMs : {30, 120, 250}) {
        for (const Arrival& arrival :
             {Arrival{"in step", 20}, Arrival{"held back 300 ms once", 20, 100, 15}}) {
            auto feed = makeFeed();
            const auto mic = microphone(far, delayMs, silence);
            const auto processed = run(far, mic, arrival, feed);
            ASSERT_EQ(processed.size(), mic.size()) << arrival.name;
            const std::span<const float> settledIn(mic.data() + 4 * rate, 6 * rate);
            const std::span<const float> settledOut(processed.data() + 4 * rate, 6 * rate);
            EXPECT_GE(decibels(settledIn, settledOut), 20.0)
                << delayMs << " ms, reference " << arrival.name;
        }
    }
}

TEST(VoiceProcessingFeed, LeavesTheNearEndAsItIs)
{
    // What is said near the microphone while the speakers play nothing, or while they play
    // something else at once: kept within 3 dB (it is no echo of the reference) and never
    // silenced in the double talk.
    const size_t length = 8 * rate;
    const auto near = voiced(length, 140, 2.2);
    const auto far = syllables(length, 3);
    const std::vector<float> quiet(length, 0.0f);
    const std::span<const float> nearSettled(near.data() + 2 * rate, 6 * rate);

    auto alone = makeFeed();
    const auto aloneOut = run(quiet, microphone(quiet, 30, near), Arrival{"silent", 20}, alone);
    EXPECT_NEAR(decibels({aloneOut.data() + 2 * rate, 6 * rate}, nearSettled), 0.0, 3.0);

    auto both = makeFeed();
    const auto bothOut = run(far, microphone(far, 30, near), Arrival{"in step", 20}, both);
    // Noise against a voice all the time is harder on the canceller than two people talking: the
    // real voices keep more (the call tests), but the suppressor that wipes the near side out
    // takes it below this.
    EXPECT_GE(decibels({bothOut.data() + 2 * rate, 6 * rate}, nearSettled), -12.0);
}

TEST(VoiceProcessingFeed, TheMicrophoneNeverWaitsForTheReference)
{
    // A reference that never comes, stops, or comes a second late: the microphone's frames come
    // out as they come in (checked by run()), and the flush gives the partial frame.
    const size_t length = 3 * rate + 33;
    const auto far = syllables(length, 4);
    const auto mic = microphone(far, 30, std::vector<float>(length, 0.0f));
    for (const Arrival& arrival :
         {Arrival{"never", 20, 0, 1000}, Arrival{"stops after a second", 20, 50, 1000, false},
          Arrival{"a second late", 20, 25, 50}}) {
        auto feed = makeFeed();
        EXPECT_EQ(run(far, mic, arrival, feed).size(), mic.size()) << arrival.name;
    }
}
