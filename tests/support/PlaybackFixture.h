#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class PulseAudio;
class PulseRecordStream;

// A note's audio for playback tests: espeak-ng speech, quiet enough to tell apart, with 200 ms
// bursts of a 1 kHz tone at known times, over a little noise so no stretch is digital silence.
// Encoded as the notes' AAC .m4a; `decoded` is what the file decodes to, the reference for what
// must be heard.
struct PlaybackFixture
{
    static constexpr int rate = 16000;
    static constexpr double burstSeconds = 0.2;
    static constexpr double toneHz = 1000;

    QString path;
    std::vector<double> bursts; // start of each burst, in file seconds
    std::vector<float> decoded;

    // In `folder`; adds a test failure and returns nothing when a tool fails. With `seconds`,
    // the speech is repeated and cut to last exactly that long.
    static std::optional<PlaybackFixture> make(const QString& folder, double seconds = 0);
};

// Records the default sink's monitor from construction on, with when each block arrived.
class MonitorRecording
{
public:
    using Clock = std::chrono::steady_clock;

    explicit MonitorRecording(PulseAudio& pulse);
    ~MonitorRecording();

    std::vector<float> samples() const;
    // Appends to `copy` what arrived since it was last brought up to date. The recording's lock
    // holds up the sound server's loop, and so every stream of the connection: a wait that looks
    // again and again copies only the new samples under it.
    void catchUp(std::vector<float>& copy) const;
    // When the sample at `index` arrived (at block resolution).
    Clock::time_point arrival(size_t index) const;
    size_t size() const;

private:
    struct Block
    {
        size_t end = 0;
        Clock::time_point at;
    };
    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
    std::vector<Block> m_blocks;
    std::unique_ptr<PulseRecordStream> m_stream;
};

namespace PlaybackAnalysis {

// Start index of each tone burst (the first 10 ms window that is mostly the 1 kHz tone), from
// sample `from` on; bursts closer than `minimumGap` samples count once.
std::vector<size_t> toneOnsets(const std::vector<float>& samples, size_t from = 0,
                               size_t minimumGap = 8000);
// The tone's frequency within [begin, end), from its zero crossings.
double frequency(const std::vector<float>& samples, size_t begin, size_t end);
// Where `samples[begin, begin + length)` best matches `reference`, searched within
// `expected` ± `range` samples; -1 when nothing matches well.
long locate(const std::vector<float>& samples, size_t begin, size_t length,
            const std::vector<float>& reference, long expected, long range);
// As locate, to a fraction of a sample: a server that resamples on the way (PipeWire's, whose
// graph runs at 48 kHz) delays what it plays by fractions of a sample, so that whole-sample
// matches of two stretches of one recording can differ by one.
double locateFinely(const std::vector<float>& samples, size_t begin, size_t length,
                    const std::vector<float>& reference, long expected, long range);
// Runs of silence (the last bits only) of at least `minimum` samples after `from`: [start, end)
// each.
std::vector<std::pair<size_t, size_t>> silences(const std::vector<float>& samples, size_t from,
                                                size_t minimum);
// The first sample after `from` that is not silence.
std::optional<size_t> firstSound(const std::vector<float>& samples, size_t from);

} // namespace PlaybackAnalysis
