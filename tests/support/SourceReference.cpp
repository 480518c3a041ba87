/*
 * Keeps the first channel of a recorded source with the arrival time of each block, and turns
 * moments on the clock into frame counts. The stream's callbacks fill the shared state under the
 * mutex; the queries find their place through framesBy, which takes the mutex itself and so must
 * be called before they lock it.
 */
#include "support/SourceReference.h"

#include "platform/PulseAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

SourceReference::SourceReference(PulseAudio& pulse, const QString& source)
{
    PulseRecordStream::Callbacks callbacks;
    // Cheap under the lock: it holds up the connection's loop, and with it the recording's stream.
    callbacks.onData = [this](const float* frames, size_t count) {
        // Taken before the lock, so that waiting for a reader does not make the block look later.
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < count; ++i) {
            // Frames are interleaved: with two channels, frame 3 starts at index 6.
            m_first.push_back(frames[i * size_t(m_channels)]);
        }
        m_blocks.push_back(Block{m_first.size(), now});
    };
    callbacks.onFormat = [this](int rate, int channels) {
        std::lock_guard lock(m_mutex);
        m_rate = rate;
        m_channels = channels;
    };
    try {
        m_stream = pulse.openRecord(source, std::move(callbacks));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the reference recording did not open: " << error.what();
    }
}

SourceReference::~SourceReference()
{
    if (m_stream) {
        m_stream->close();
    }
}

bool SourceReference::flowing() const
{
    std::lock_guard lock(m_mutex);
    return !m_first.empty();
}

size_t SourceReference::framesBy(Clock::time_point at) const
{
    std::lock_guard lock(m_mutex);
    // Blocks are in order of arrival, as the binary search needs. With blocks ending at 160 and
    // 320 that arrived at 10 and 20 ms, 15 ms gives 160.
    const auto after =
        std::upper_bound(m_blocks.begin(), m_blocks.end(), at,
                         [](Clock::time_point t, const Block& b) { return t < b.at; });
    return after == m_blocks.begin() ? 0 : std::prev(after)->end;
}

double SourceReference::onsetAfter(Clock::time_point from) const
{
    const size_t begin = framesBy(from);
    std::vector<float> after;
    int rate = 0;
    {
        std::lock_guard lock(m_mutex);
        after.assign(m_first.begin() + std::ptrdiff_t(std::min(begin, m_first.size())),
                     m_first.end());
        rate = m_rate;
    }
    return SoundOnset::seconds(after, rate);
}

double SourceReference::secondsBetween(Clock::time_point from, Clock::time_point to) const
{
    // The min gives 0 when `from` is later than `to`, where the unsigned difference would wrap.
    const size_t frames = framesBy(to) - std::min(framesBy(from), framesBy(to));
    std::lock_guard lock(m_mutex);
    return m_rate > 0 ? double(frames) / m_rate : 0;
}

double SoundOnset::seconds(const std::vector<float>& samples, int rate)
{
    const size_t window = size_t(std::max(1, rate / 100));
    // A rate of 0, as before the format is known, gives -1.
    for (size_t at = 0; rate > 0 && at + window <= samples.size(); at += window) {
        double sum = 0;
        for (size_t i = at; i < at + window; ++i) {
            sum += double(samples[i]) * double(samples[i]);
        }
        if (std::sqrt(sum / double(window)) >= 0.02) {
            return double(at) / rate;
        }
    }
    return -1;
}
