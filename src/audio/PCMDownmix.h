#pragma once

#include <span>
#include <vector>

// A view of captured float samples: one plane per channel, or one plane of interleaved frames.
struct PCMBufferView
{
    std::span<const float* const> planes;
    int channels = 0;
    int frames = 0;
    bool interleaved = true;
};

namespace PCMDownmix {

// One sample per frame: the mean of the channels, or channel 0 alone when `firstChannelOnly`
// (voice processing puts the processed signal there). Empty for an empty or malformed buffer.
std::vector<float> mono(const PCMBufferView& buffer, bool firstChannelOnly);

} // namespace PCMDownmix
