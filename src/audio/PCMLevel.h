#pragma once

#include <span>

namespace PCMLevel {

// Root-mean-square level in single precision; 0 for no samples.
float rms(std::span<const float> samples);

} // namespace PCMLevel
