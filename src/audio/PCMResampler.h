#pragma once

#include <memory>
#include <vector>

class SampleRateConverter;

// Converts a continuous mono float stream at the source rate to 16 kHz. The filter state carries
// over between blocks; a 16 kHz source passes through unchanged.
class PCMResampler
{
public:
    static constexpr double targetRate = 16000;

    // Nothing for a rate outside 8,000...384,000 Hz or one the converter refuses.
    static std::unique_ptr<PCMResampler> create(double sourceRate);
    ~PCMResampler();

    double sourceRate() const { return m_sourceRate; }
    // Output room for `count` input samples: the converted length plus 256 frames of slack.
    static int outputCapacity(size_t count, double sourceRate);

    // The converted block; empty when the converter fails (the block is lost, the stream goes on).
    std::vector<float> convert(const std::vector<float>& samples);
    // What the filter still holds when the stream ends (its last few samples), so a stop keeps
    // them; the resampler then takes a new stream.
    std::vector<float> drain();

private:
    PCMResampler(double sourceRate, std::unique_ptr<SampleRateConverter> converter);
    double m_sourceRate;
    std::unique_ptr<SampleRateConverter> m_converter;
};
