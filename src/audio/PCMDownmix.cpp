/*
 * Reduces a captured buffer to one mono sample per frame, with separate paths for planar and
 * interleaved data; a buffer that cannot be read gives an empty result.
 */
#include "audio/PCMDownmix.h"

#include <algorithm>

std::vector<float> PCMDownmix::mono(const PCMBufferView& buffer, bool firstChannelOnly)
{
    const int frames = buffer.frames;
    const int channels = buffer.channels;
    if (frames <= 0 || channels <= 0 || buffer.planes.empty() ||
        std::any_of(buffer.planes.begin(), buffer.planes.end(), [](auto p) { return !p; })) {
        return {};
    }
    std::vector<float> result(size_t(frames), 0.0f);
    if (!buffer.interleaved) {
        // With fewer planes than channels the loop below would read past the span; surplus planes
        // are ignored.
        if (int(buffer.planes.size()) < channels) {
            return {};
        }
        if (firstChannelOnly || channels == 1) {
            std::copy_n(buffer.planes[0], frames, result.begin());
            return result;
        }
        for (int c = 0; c < channels; ++c) {
            const float* plane = buffer.planes[size_t(c)];
            for (int f = 0; f < frames; ++f) {
                result[size_t(f)] += plane[f];
            }
        }
        // Scaling after the sum gives the mean: 0.2 and 0.6 become 0.4.
        const float scale = 1.0f / float(channels);
        for (float& sample : result) {
            sample *= scale;
        }
        return result;
    }
    const float* data = buffer.planes[0];
    const int used = firstChannelOnly ? 1 : channels;
    for (int f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < used; ++c) {
            // The stride is the full channel count even when only channel 0 is used: in stereo,
            // frame 3 has its samples at 6 and 7.
            sum += data[size_t(f) * size_t(channels) + size_t(c)];
        }
        result[size_t(f)] = sum / float(used);
    }
    return result;
}
