/*
 * Wraps a sample rate converter for one mono stream, or none when the source already runs at the
 * target rate. Blocks go through convert() in stream order, and drain() fetches the rest at the
 * end.
 */
#include "audio/PCMResampler.h"

#include "platform/SampleRateConverter.h"

#include <QtGlobal>

#include <cmath>
#include <limits>

std::unique_ptr<PCMResampler> PCMResampler::create(double sourceRate)
{
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(sourceRate >= 8000 && sourceRate <= 384000)) {
        return nullptr;
    }
    std::unique_ptr<SampleRateConverter> converter;
    if (sourceRate != targetRate) {
        // The converter takes whole rates; capture rates are whole numbers of Hz.
        converter = SampleRateConverter::create(int(std::lround(sourceRate)), int(targetRate));
        if (!converter) {
            return nullptr;
        }
    }
    return std::unique_ptr<PCMResampler>(new PCMResampler(sourceRate, std::move(converter)));
}

PCMResampler::PCMResampler(double sourceRate, std::unique_ptr<SampleRateConverter> converter)
    : m_sourceRate(sourceRate)
    , m_converter(std::move(converter))
{}

// Defined here because destroying the unique_ptr needs the complete SampleRateConverter type,
// which the header only declares.
PCMResampler::~PCMResampler() = default;

int PCMResampler::outputCapacity(size_t count, double sourceRate)
{
    // 480 samples at 48,000 Hz give 160 + 256 = 416; a fraction is cut off, and the slack covers
    // it.
    return int(quint32(double(count) * targetRate / sourceRate)) + 256;
}

std::vector<float> PCMResampler::convert(const std::vector<float>& samples)
{
    if (samples.empty()) {
        return {};
    }
    if (!m_converter) {
        return samples;
    }
    Q_ASSERT(samples.size() <= size_t(std::numeric_limits<int>::max()));
    std::vector<float> output;
    if (!m_converter->convert(samples.data(), int(samples.size()),
                              outputCapacity(samples.size(), m_sourceRate), output)) {
        return {};
    }
    return output;
}

std::vector<float> PCMResampler::drain()
{
    std::vector<float> output;
    // Without a converter nothing was held back, so the empty output is the full answer.
    if (m_converter && !m_converter->drain(256, output)) {
        return {};
    }
    return output;
}
