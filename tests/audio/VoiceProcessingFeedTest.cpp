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

// How the reference arrives beside the microphone, which comes in 20 ms pieces: before each of
// them, the reference up to `lateMs` before its end in pieces of `referencePieceMs`, unless
// `gapAt` says it is held back there.
struct Arrival
{
    const char* name;
    size_t referencePieceMs;
    // From this piece of the microphone on, no reference comes for `gapPieces` pieces; what was
    // held back then comes at once (when `late`), or never.
    size_t gapAt = 0;
    size_t gapPieces = 0;
    bool late = true;
    size_t lateMs = 0;
    // Pieces say when they were captured, as the server tells it.
    bool timed = false;
    // The reference began this long before the microphone (it opens first), with other sound.
    size_t leadMs = 0;
};

struct Outcome
{
    std::vector<float> processed; // whole, the flush's included
    // The most microphone samples waiting after any piece, and after the last one.
    size_t mostWaiting = 0;
    size_t lastWaiting = 0;
};

// Runs the call through the feed.
Outcome run(const std::vector<float>& reference, const std::vector<float>& mic,
            const Arrival& arrival, VoiceProcessingFeed& feed)
{
    const size_t piece = 20 * rate / 1000;
    const size_t referencePiece = arrival.referencePieceMs * rate / 1000;
    const size_t late = arrival.lateMs * rate / 1000;
    Outcome outcome;
    auto& processed = outcome.processed;
    size_t referenceAt = 0;
    const auto timeOf = [&](size_t sample, size_t before = 0) {
        return arrival.timed ? std::optional<qint64>((qint64(sample) - qint64(before)) * 1'000'000 /
                                                     qint64(rate))
                             : std::nullopt;
    };
    if (arrival.leadMs > 0) {
        const size_t lead = arrival.leadMs * rate / 1000;
        const auto out = feed.addReference(syllables(lead, 9), timeOf(0, lead));
        processed.insert(processed.end(), out.begin(), out.end());
    }
    for (size_t at = 0, n = 0; at < mic.size(); at += piece, ++n) {
        const bool held = n >= arrival.gapAt && n < arrival.gapAt + arrival.gapPieces;
        const size_t due = std::min(reference.size(), (at + piece - std::min(at + piece, late)) /
                                                          referencePiece * referencePiece);
        if (!held && due > referenceAt) {
            const size_t from = arrival.late ? referenceAt : std::max(referenceAt, due - piece);
            const auto out = feed.addReference(
                {reference.begin() + long(from), reference.begin() + long(due)}, timeOf(from));
            processed.insert(processed.end(), out.begin(), out.end());
            referenceAt = due;
        } else if (held && !arrival.late) {
            referenceAt = due; // lost, not late
        }
        const size_t end = std::min(mic.size(), at + piece);
        const auto out =
            feed.processMicrophone({mic.begin() + long(at), mic.begin() + long(end)}, timeOf(at));
        processed.insert(processed.end(), out.begin(), out.end());
        const size_t whole = end / VoiceProcessor::frameSamples * VoiceProcessor::frameSamples;
        EXPECT_LE(processed.size(), whole) << arrival.name;
        outcome.lastWaiting = whole - std::min(whole, processed.size());
        outcome.mostWaiting = std::max(outcome.mostWaiting, outcome.lastWaiting);
    }
    const auto last = feed.flush();
    processed.insert(processed.end(), last.begin(), last.end());
    return outcome;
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
             {Arrival{"in step", 20}, Arrival{"held back 300 ms once", 20, 100, 15},
              Arrival{.name = "a fragment late", .referencePieceMs = 20, .lateMs = 20},
              Arrival{.name = "a long fragment late", .referencePieceMs = 40, .lateMs = 40},
              Arrival{.name = "three fragments late", .referencePieceMs = 20, .lateMs = 60},
              Arrival{.name = "two long fragments late", .referencePieceMs = 40, .lateMs = 80},
              // By their moments, whatever the counts say.
              Arrival{.name = "began 370 ms before",
              .referencePieceMs = 20,
              .timed = true,
              .leadMs = 370},
              Arrival{.name = "300 ms lost once",
              .referencePieceMs = 20,
              .gapAt = 100,
              .gapPieces = 15,
              .late = false,
              .timed = true}}) {
            auto feed = makeFeed();
            const auto mic = microphone(far, delayMs, silence);
            const auto processed = run(far, mic, arrival, feed).processed;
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
    const auto aloneOut =
        run(quiet, microphone(quiet, 30, near), Arrival{"silent", 20}, alone).processed;
    EXPECT_NEAR(decibels({aloneOut.data() + 2 * rate, 6 * rate}, nearSettled), 0.0, 3.0);

    auto both = makeFeed();
    const auto bothOut =
        run(far, microphone(far, 30, near), Arrival{"in step", 20}, both).processed;
    // Noise against a voice all the time is harder on the canceller than two people talking: the
    // real voices keep more (the call tests), but the suppressor that wipes the near side out
    // takes it below this.
    EXPECT_GE(decibels({bothOut.data() + 2 * rate, 6 * rate}, nearSettled), -12.0);
}

TEST(VoiceProcessingFeed, TheMicrophoneWaitsForItsReferenceOnlyBriefly)
{
    // However the reference comes, a microphone frame waits for it no longer than the bound: not
    // at all for one that never comes, and after one stops only until the bound has passed. The
    // flush hands over every sample still waiting, the partial frame included.
    const size_t length = 3 * rate + 33;
    const auto far = syllables(length, 4);
    const auto mic = microphone(far, 30, std::vector<float>(length, 0.0f));
    constexpr size_t bound = VoiceProcessingFeed::maxWaitFrames * VoiceProcessor::frameSamples;
    struct Case
    {
        Arrival arrival;
        size_t mostWaiting;
        bool stopped;
    };
    for (const auto& [arrival, mostWaiting, stopped] :
         {Case{Arrival{"never", 20, 0, 1000}, 0, true},
          Case{Arrival{"stops after a second", 20, 50, 1000, false}, bound, true},
          Case{Arrival{"a second late", 20, 25, 50}, bound, false},
          Case{Arrival{.name = "a fragment late", .referencePieceMs = 40, .lateMs = 40}, bound,
               false}}) {
        auto feed = makeFeed();
        const auto outcome = run(far, mic, arrival, feed);
        EXPECT_EQ(outcome.processed.size(), mic.size()) << arrival.name;
        EXPECT_LE(outcome.mostWaiting, mostWaiting) << arrival.name;
        if (stopped) {
            EXPECT_EQ(outcome.lastWaiting, 0u) << arrival.name;
        }
    }
}

TEST(VoiceProcessingFeed, AFrameWaitsForAReferenceThatComesAfterIt)
{
    // The reference is held back two frames: a microphone frame whose reference has not come
    // waits for it, comes out with it, and a dropped reference ends every wait at once.
    const auto far = syllables(rate, 5);
    const auto mic = microphone(far, 30, std::vector<float>(rate, 0.0f));
    const auto ms = [](size_t from, size_t to) {
        return std::pair{long(from * rate / 1000), long(to * rate / 1000)};
    };
    const auto reference = [&](size_t from, size_t to) {
        const auto [a, b] = ms(from, to);
        return std::vector<float>(far.begin() + a, far.begin() + b);
    };
    const auto microphoneAt = [&](size_t from, size_t to) {
        const auto [a, b] = ms(from, to);
        return std::vector<float>(mic.begin() + a, mic.begin() + b);
    };
    constexpr size_t f = VoiceProcessor::frameSamples;
    auto feed = makeFeed();
    EXPECT_TRUE(feed.addReference(reference(0, 20)).empty());
    EXPECT_EQ(feed.processMicrophone(microphoneAt(0, 20)).size(), 2 * f);
    EXPECT_TRUE(feed.addReference(reference(20, 40)).empty());
    // The seventh frame's reference (two before it) has not come.
    EXPECT_EQ(feed.processMicrophone(microphoneAt(20, 80)).size(), 4 * f);
    EXPECT_EQ(feed.addReference(reference(40, 50)).size(), f);
    // Four frames wait for a reference still coming; the drop lets them all go.
    EXPECT_TRUE(feed.processMicrophone(microphoneAt(80, 110)).empty());
    EXPECT_EQ(feed.dropReference().size(), 4 * f);
    EXPECT_TRUE(feed.processMicrophone({mic.begin(), mic.begin() + 77}).empty());
    EXPECT_EQ(feed.flush().size(), 77u);

    // A reference that keeps coming at half the pace falls ever further behind: the frames
    // wait for it no more than the bound.
    auto slow = makeFeed();
    size_t in = 0;
    size_t out = 0;
    size_t mostWaiting = 0;
    for (size_t n = 0; n < 40; ++n) {
        out += slow.addReference(reference(n * 10, n * 10 + 10)).size();
        out += slow.processMicrophone(microphoneAt(n * 20, n * 20 + 20)).size();
        in += 2 * f;
        mostWaiting = std::max(mostWaiting, in - out);
    }
    EXPECT_EQ(mostWaiting, VoiceProcessingFeed::maxWaitFrames * f);
}

TEST(VoiceProcessingFeed, AFrameWhoseReferenceDoesNotComeKeepsItsSound)
{
    // What is said near the microphone while the reference is held back for a second or stops:
    // the frames the wait's bound lets go are processed as they are, never put out as silence.
    const size_t length = 3 * rate;
    const auto near = voiced(length, 140, 2.2);
    const std::vector<float> quiet(length, 0.0f);
    const auto mic = microphone(quiet, 30, near);
    for (const Arrival& arrival : {Arrival{"a second late", 20, 50, 50},
                                   Arrival{"stops after a second", 20, 50, 1000, false}}) {
        auto feed = makeFeed();
        const auto processed = run(quiet, mic, arrival, feed).processed;
        ASSERT_EQ(processed.size(), mic.size()) << arrival.name;
        // The second without a reference, less the bound's frames at its start.
        const size_t from =
            rate + VoiceProcessingFeed::maxWaitFrames * VoiceProcessor::frameSamples;
        const std::span<const float> said(near.data() + from, 2 * rate - from);
        const std::span<const float> out(processed.data() + from, 2 * rate - from);
        EXPECT_NEAR(decibels(out, said), 0.0, 3.0) << arrival.name;
    }
}

TEST(VoiceProcessingFeed, FollowsAnEchoThatMovesOrGetsLouder)
{
    // Midway through a call the echo's way changes: the delay moves by 150 ms (an output that
    // buffers anew), or the echo becomes 24 dB louder against what is played (a speaker turned
    // up by its own knob). Two seconds after the change every second is 20 dB down again.
    constexpr size_t seconds = 16;
    constexpr size_t change = 8;
    const auto far = syllables(seconds * rate, 6);
    struct Case
    {
        const char* name;
        int delayBeforeMs;
        int delayAfterMs;
        float gainBefore;
        float gainAfter;
    };
    for (const auto& [name, delayBeforeMs, delayAfterMs, gainBefore, gainAfter] :
         {Case{"delay moved", 120, 270, 0.5f, 0.5f}, Case{"delay moved back", 270, 120, 0.5f, 0.5f},
          Case{"24 dB louder", 120, 120, 0.5f / 15.85f, 0.5f}}) {
        std::vector<float> mic = roomNoise(far.size());
        for (size_t i = 0; i < mic.size(); ++i) {
            const bool after = i >= change * rate;
            const size_t delay = size_t(after ? delayAfterMs : delayBeforeMs) * rate / 1000;
            mic[i] += i >= delay ? (after ? gainAfter : gainBefore) * far[i - delay] : 0.0f;
        }
        auto feed = makeFeed();
        const auto processed = run(far, mic, Arrival{"in step", 20}, feed).processed;
        ASSERT_EQ(processed.size(), mic.size());
        for (size_t second = 3; second < seconds; ++second) {
            if (second == change || second == change + 1) {
                continue;
            }
            const std::span<const float> in(mic.data() + second * rate, rate);
            const std::span<const float> out(processed.data() + second * rate, rate);
            EXPECT_GE(decibels(in, out), 20.0) << name << ", second " << second;
        }
    }
}
