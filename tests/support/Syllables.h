#pragma once

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

// Speech-like sound at 16 kHz: noise in syllables (about 150 ms at three a second) with pauses
// between them, the same for the same seed.
inline std::vector<float> syllables(size_t count, unsigned seed, double syllablesPerSecond = 3)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double phase = std::sin(std::numbers::pi * syllablesPerSecond * double(i) / 16000);
        samples[i] = noise(random) * float(phase * phase);
    }
    return samples;
}
