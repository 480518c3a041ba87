#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class PulseAudio;
class PulseRecordStream;

// Records a source from construction on, beside the recording under test and on the same
// connection, with when each block arrived. A loaded machine delays the test's sound server and
// the players feeding it; this is what the server actually handed over, so a test can hold a
// recording to that and still fail on what the program itself loses.
class SourceReference
{
public:
    using Clock = std::chrono::steady_clock;

    // The default source when `source` is empty; adds a test failure when it does not open.
    explicit SourceReference(PulseAudio& pulse, const QString& source = {});
    ~SourceReference();
    SourceReference(const SourceReference&) = delete;
    SourceReference& operator=(const SourceReference&) = delete;

    // Whether audio has begun to arrive.
    bool flowing() const;
    // Seconds into the audio that arrived after `from` at which sound first rises above -34 dBFS
    // in 10 ms windows (first channel); -1 when it never does.
    double onsetAfter(Clock::time_point from) const;
    // Seconds of audio that arrived between `from` and `to`: what the server handed over then,
    // which a loaded machine can make less than the time between them.
    double secondsBetween(Clock::time_point from, Clock::time_point to) const;

private:
    size_t framesBy(Clock::time_point at) const;

    struct Block
    {
        size_t end = 0;
        Clock::time_point at;
    };
    mutable std::mutex m_mutex;
    int m_rate = 0;
    int m_channels = 1;
    std::vector<float> m_first; // the first channel
    std::vector<Block> m_blocks;
    std::unique_ptr<PulseRecordStream> m_stream;
};

namespace SoundOnset {
// Seconds into `samples` at which sound first rises above -34 dBFS in 10 ms windows; -1 when it
// never does.
double seconds(const std::vector<float>& samples, int rate);
} // namespace SoundOnset
