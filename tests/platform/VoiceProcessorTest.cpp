#include "platform/VoiceProcessor.h"
#include "support/Syllables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

TEST(VoiceProcessor, AnEchoThatCopiesTheReferenceGivesNumbers)
{
    // A microphone that is a remap of the output's monitor hears an exact copy of what the
    // speakers play, a few frames later: the converged canceller then turns out samples that
    // are no numbers (from 20 ms on; in step, or nearly, it does not), and every frame after
    // them too, unless it starts again.
    auto processor = VoiceProcessor::create();
    ASSERT_TRUE(processor);
    constexpr size_t frame = VoiceProcessor::frameSamples;
    constexpr size_t lagFrames = 4;
    const auto played = syllables(20 * VoiceProcessor::rate, 7);
    size_t notNumbers = 0;
    for (size_t at = lagFrames * frame; at + frame <= played.size(); at += frame) {
        processor->addReference(played.data() + at);
        std::vector<float> heard(played.begin() + long(at - lagFrames * frame),
                                 played.begin() + long(at - lagFrames * frame + frame));
        processor->processCapture(heard.data());
        notNumbers += size_t(std::count_if(heard.begin(), heard.end(),
                                           [](float sample) { return !std::isfinite(sample); }));
    }
    EXPECT_EQ(notNumbers, 0u) << "of " << played.size() << " samples";
}
