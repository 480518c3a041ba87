#pragma once

// A second recorder on a FineSource, asking the server for 2 ms fragments: when each of the
// source's fragments reached a recorder that listens all along, so a sample of a recording can be
// placed in real time as the sound server handed it out, not only as the source was fed.

#include "FineSource.h"

#include <QByteArray>
#include <QString>

#include <pulse/simple.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace {

class ReferenceRecorder
{
public:
    static constexpr int fragmentFrames = 32; // 2 ms at 16 kHz

    explicit ReferenceRecorder(const FineSource& source)
        : m_source(source)
    {}

    ~ReferenceRecorder()
    {
        m_running = false;
        if (m_reader.joinable())
            m_reader.join();
        if (m_stream)
            pa_simple_free(m_stream);
    }

    bool start()
    {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 16000, 1};
        pa_buffer_attr attributes{};
        attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq =
            uint32_t(-1);
        attributes.fragsize = fragmentFrames * sizeof(float);
        const QByteArray server = m_source.address().toUtf8();
        m_stream = pa_simple_new(server.constData(), "bench", PA_STREAM_RECORD, "fine", "reference",
                                 &format, nullptr, &attributes, nullptr);
        if (!m_stream)
            return false;
        m_running = true;
        m_reader = std::thread([this] { read(); });
        return true;
    }

    // When the source's fragment `index` first reached this recorder.
    std::optional<FineSource::Clock::time_point> arrivedAt(qint64 index) const
    {
        std::lock_guard lock(m_mutex);
        const Arrival& arrival = m_arrivals[size_t(index % FineSource::names)];
        if (arrival.index != index)
            return std::nullopt;
        return arrival.at;
    }

private:
    struct Arrival
    {
        qint64 index = -1;
        FineSource::Clock::time_point at;
    };

    void read()
    {
        std::array<float, fragmentFrames> samples{};
        while (m_running) {
            if (pa_simple_read(m_stream, samples.data(), sizeof(samples), nullptr) < 0)
                return;
            const auto now = FineSource::Clock::now();
            const qint64 near = m_source.fragmentAt(now);
            std::lock_guard lock(m_mutex);
            for (const float sample : samples) {
                const auto index =
                    FineSource::fragmentOf(qint16(std::lround(sample * 32767)), near);
                if (!index)
                    continue;
                Arrival& arrival = m_arrivals[size_t(*index % FineSource::names)];
                if (arrival.index != *index)
                    arrival = {*index, now};
            }
        }
    }

    const FineSource& m_source;
    pa_simple* m_stream = nullptr;
    std::atomic<bool> m_running = false;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::array<Arrival, FineSource::names> m_arrivals{};
};

} // namespace
