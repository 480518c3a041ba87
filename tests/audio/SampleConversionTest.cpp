#include "audio/EngineMicrophoneSource.h"
#include "audio/PCMDownmix.h"
#include "audio/PCMLevel.h"
#include "audio/PCMResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

std::vector<float> tone(double frequency, double rate, size_t count, double amplitude = 0.5)
{
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] =
            float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    }
    return samples;
}

// Converts `input` in blocks of `block` samples, as a capture stream arrives.
std::vector<float> convertInBlocks(PCMResampler& resampler, const std::vector<float>& input,
                                   size_t block)
{
    std::vector<float> output;
    for (size_t at = 0; at < input.size(); at += block) {
        const std::vector<float> part(input.begin() + long(at),
                                      input.begin() + long(std::min(input.size(), at + block)));
        const auto converted = resampler.convert(part);
        output.insert(output.end(), converted.begin(), converted.end());
    }
    return output;
}

} // namespace

TEST(PCMLevel, RootMeanSquare)
{
    EXPECT_EQ(PCMLevel::rms({}), 0.0f);
    EXPECT_FLOAT_EQ(PCMLevel::rms(std::vector<float>{0.5f, -0.5f}), 0.5f);
    EXPECT_FLOAT_EQ(PCMLevel::rms(std::vector<float>{0.0f, 0.0f}), 0.0f);
    EXPECT_NEAR(PCMLevel::rms(tone(440, 16000, 16000, 1.0)), 1 / std::sqrt(2.0f), 1e-4);
}

TEST(PCMDownmix, PlanarMeansChannelsOrTakesTheFirst)
{
    const std::vector<float> left(4, 1.0f), right(4, 0.0f);
    const float* planes[] = {left.data(), right.data()};
    const PCMBufferView buffer{planes, 2, 4, false};
    EXPECT_EQ(PCMDownmix::mono(buffer, false), std::vector<float>(4, 0.5f));
    EXPECT_EQ(PCMDownmix::mono(buffer, true), std::vector<float>(4, 1.0f));
}

TEST(PCMDownmix, InterleavedReadsEachFrameInPlace)
{
    // Two frames of three channels.
    const std::vector<float> data{0.3f, 0.6f, 0.9f, -3.0f, 0.0f, 0.0f};
    const float* planes[] = {data.data()};
    const PCMBufferView buffer{planes, 3, 2, true};
    const auto mixed = PCMDownmix::mono(buffer, false);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_FLOAT_EQ(mixed[0], 0.6f);
    EXPECT_FLOAT_EQ(mixed[1], -1.0f);
    EXPECT_EQ(PCMDownmix::mono(buffer, true), (std::vector<float>{0.3f, -3.0f}));
}

TEST(PCMDownmix, EmptyOrMalformedBuffersGiveNothing)
{
    const std::vector<float> data(8, 1.0f);
    const float* planes[] = {data.data()};
    const float* missing[] = {nullptr};
    EXPECT_TRUE(PCMDownmix::mono({planes, 1, 0, true}, false).empty());
    EXPECT_TRUE(PCMDownmix::mono({planes, 0, 8, true}, false).empty());
    EXPECT_TRUE(PCMDownmix::mono({missing, 1, 8, true}, false).empty());
    EXPECT_TRUE(PCMDownmix::mono({planes, 2, 4, false}, false).empty()); // one plane for two
}

TEST(PCMResampler, RefusesRatesOutsideTheCaptureRange)
{
    for (const double rate : {0.0, 7999.0, 384001.0, std::nan("")}) {
        EXPECT_EQ(PCMResampler::create(rate), nullptr) << rate;
    }
    for (const double rate : {8000.0, 44100.0, 384000.0}) {
        EXPECT_NE(PCMResampler::create(rate), nullptr) << rate;
    }
}

TEST(PCMResampler, PassesSixteenKilohertzThrough)
{
    auto resampler = PCMResampler::create(16000);
    ASSERT_TRUE(resampler);
    const auto input = tone(1000, 16000, 1000);
    EXPECT_EQ(resampler->convert(input), input);
    EXPECT_TRUE(resampler->convert({}).empty());
}

TEST(PCMResampler, OutputRoomIsTheConvertedLengthPlusSlack)
{
    EXPECT_EQ(PCMResampler::outputCapacity(4096, 48000), 1365 + 256);
    EXPECT_EQ(PCMResampler::outputCapacity(4096, 16000), 4096 + 256);
}

TEST(PCMResampler, StreamKeepsItsLengthAcrossBlocksAndItsEnd)
{
    // A stream in odd-sized blocks, drained at its end (a stop): exactly the ideal length, so no
    // block boundary loses or repeats samples and the end keeps what the filter held. Ten seconds
    // at three rates, and one 20 ms fragment of a 48 kHz microphone.
    struct Case
    {
        double rate;
        double seconds;
        size_t expected;
    };
    for (const Case c : {Case{48000, 10, 160000}, Case{44100, 10, 160000}, Case{8000, 10, 160000},
                         Case{48000, 0.02, 320}}) {
        auto resampler = PCMResampler::create(c.rate);
        ASSERT_TRUE(resampler);
        for (int stream = 0; stream < 2; ++stream) { // a drained resampler takes a new stream
            const auto input = tone(440, c.rate, size_t(std::lround(c.rate * c.seconds)));
            auto output = convertInBlocks(*resampler, input, 4093);
            const auto rest = resampler->drain();
            output.insert(output.end(), rest.begin(), rest.end());
            EXPECT_NEAR(double(output.size()), double(c.expected), 1.0) << c.rate;
        }
    }
}

TEST(PCMResampler, KeepsSpeechBandAndRemovesWhatCannotBeRepresented)
{
    // 10 kHz is above the 8 kHz limit of 16 kHz audio: it must be filtered, not folded to 6 kHz.
    struct Case
    {
        double frequency;
        float minimum;
        float maximum;
    };
    for (const Case c : {Case{1000, 0.33f, 0.37f}, Case{10000, 0.0f, 0.01f}}) {
        auto resampler = PCMResampler::create(48000);
        ASSERT_TRUE(resampler);
        const auto output = convertInBlocks(*resampler, tone(c.frequency, 48000, 48000), 4096);
        ASSERT_GT(output.size(), 8000u);
        // Skip the filter's start-up.
        const std::span<const float> settled(output.data() + 1000, output.size() - 2000);
        const float level = PCMLevel::rms(settled); // 0.5 amplitude: 0.354 when kept
        EXPECT_GE(level, c.minimum) << c.frequency;
        EXPECT_LE(level, c.maximum) << c.frequency;
    }
}

// The microphone's blocks last about 85 ms whatever the source's rate: 4096 frames at 48 kHz.
TEST(MicrophoneBlockTest, BlocksKeepTheirDurationBelow48kHz)
{
    const std::pair<int, int> cases[] = {
        {96000, 4096}, {48000, 4096}, {44100, 3763}, {16000, 1365}, {8000, 682}};
    for (const auto& [rate, frames] : cases)
        EXPECT_EQ(EngineMicrophoneSource::blockFramesAt(rate), frames) << rate;
}
