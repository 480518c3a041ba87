/*
 * Averages the squared samples and takes the root: 0.6 and -0.8 give about 0.71.
 */
#include "audio/PCMLevel.h"

#include <cmath>

float PCMLevel::rms(std::span<const float> samples)
{
    if (samples.empty()) {
        return 0;
    }
    float sum = 0;
    for (const float sample : samples) {
        sum += sample * sample;
    }
    return std::sqrt(sum / float(samples.size()));
}
