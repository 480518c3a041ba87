/*
 * Resamples mono float audio through one libswresample context, which create() allocates and
 * initialises and convert() and drain() share. convert() feeds a block; drain() passes no input,
 * which tells the library that the stream is over. Both grow the caller's vector by the full
 * capacity, let the library write behind the samples already there, and then cut the vector back
 * to what was produced.
 */
#include "platform/SampleRateConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

struct SampleRateConverter::Context
{
    SwrContext* swr = nullptr;
    ~Context() { swr_free(&swr); }
};

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(int sourceRate, int targetRate)
{
    auto context = std::make_unique<Context>();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&context->swr, &mono, AV_SAMPLE_FMT_FLT, targetRate, &mono,
                            AV_SAMPLE_FMT_FLT, sourceRate, 0, nullptr) < 0 ||
        swr_init(context->swr) < 0) {
        return nullptr;
    }
    return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(std::move(context)));
}

SampleRateConverter::SampleRateConverter(std::unique_ptr<Context> context)
    : m_context(std::move(context))
{}

SampleRateConverter::~SampleRateConverter() = default;

bool SampleRateConverter::convert(const float* input, int count, int capacity,
                                  std::vector<float>& output)
{
    const size_t start = output.size();
    // With 100 samples in `output`, a capacity of 50 and 30 produced, the size goes from 100 to
    // 150 to 130; on an error it goes back to 100.
    output.resize(start + size_t(capacity));
    auto* out = reinterpret_cast<uint8_t*>(output.data() + start);
    const auto* in = reinterpret_cast<const uint8_t*>(input);
    const int produced = swr_convert(m_context->swr, &out, capacity, &in, count);
    output.resize(start + size_t(produced > 0 ? produced : 0));
    return produced >= 0;
}

bool SampleRateConverter::drain(int capacity, std::vector<float>& output)
{
    const size_t start = output.size();
    output.resize(start + size_t(capacity));
    auto* out = reinterpret_cast<uint8_t*>(output.data() + start);
    // `capacity` must cover what the filter still holds: swr_init() below clears the buffers, so a
    // remainder that did not fit is gone.
    const int produced = swr_convert(m_context->swr, &out, capacity, nullptr, 0);
    output.resize(start + size_t(produced > 0 ? produced : 0));
    if (produced < 0) {
        return false;
    }
    // A flushed context takes no more input until it is set up again.
    return swr_init(m_context->swr) >= 0;
}
