#pragma once

#include <memory>
#include <vector>

// A streaming sample-rate converter for mono 32-bit float samples (libswresample). The filter
// state carries over from one call to the next, so a stream converted in blocks sounds the same
// as the stream converted at once: no clicks at block edges, no samples lost between blocks.
//
// Not thread-safe: one converter is fed by one thread at a time.
class SampleRateConverter
{
public:
    // Nothing when the library refuses the rates.
    static std::unique_ptr<SampleRateConverter> create(int sourceRate, int targetRate);
    ~SampleRateConverter();

    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Converts one block and appends at most `capacity` output samples to `output`; samples that
    // do not fit stay in the converter for the next call. False on a library error (nothing is
    // appended then).
    bool convert(const float* input, int count, int capacity, std::vector<float>& output);
    // Appends the samples the filter still holds at the end of the stream (up to `capacity`);
    // the converter then starts a new stream.
    bool drain(int capacity, std::vector<float>& output);

private:
    struct Context;
    explicit SampleRateConverter(std::unique_ptr<Context> context);
    std::unique_ptr<Context> m_context;
};
