#pragma once

// A microphone of the test's own whose every sample tells when it was fed.

#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A microphone that delivers fragments of 10 ms (or the length given), unlike the shared null
// sink's bursts: a pipe source on a sound server of the test's own, fed in real time by a thread of
// the test. Each fragment holds one value that names it, so any sample of a recording tells when it
// was fed.
class FineSource
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int names = 4000; // fragment values before they repeat (40 s at 10 ms)

    // `fragmentFrames` at 16 kHz: 160 is 10 ms.
    explicit FineSource(int fragmentFrames = 160)
        : m_fragmentFrames(fragmentFrames)
        , m_fragment(std::chrono::microseconds(qint64(fragmentFrames) * 1000000 / 16000))
    {}

    ~FineSource()
    {
        m_running = false;
        if (m_feeder.joinable())
            m_feeder.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_drain.kill();
        m_drain.waitForFinished();
    }

    bool start()
    {
        if (!m_server.start())
            return false;
        const QString fifo = m_dir.filePath(QStringLiteral("fine"));
        pactl({QStringLiteral("-s"), m_server.address(), QStringLiteral("load-module"),
               QStringLiteral("module-pipe-source"), QStringLiteral("source_name=fine"),
               QStringLiteral("file=") + fifo, QStringLiteral("format=float32le"),
               QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
        pactl({QStringLiteral("-s"), m_server.address(), QStringLiteral("set-default-source"),
               QStringLiteral("fine")});
        // The source holds the pipe open for reading; a fragment it has no room for is dropped.
        m_fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0)
            return false;
        // Read all along, as a microphone is: the pipe keeps no backlog for a recording to find.
        m_drain.setStandardOutputFile(QProcess::nullDevice());
        m_drain.start(QStringLiteral("parec"),
                      {QStringLiteral("--server=") + m_server.address(), QStringLiteral("-d"),
                       QStringLiteral("fine"), QStringLiteral("--latency-msec=10"),
                       QStringLiteral("--raw")});
        if (!m_drain.waitForStarted())
            return false;
        m_start = Clock::now();
        m_running = true;
        m_feeder = std::thread([this] {
            std::vector<float> samples(static_cast<size_t>(m_fragmentFrames));
            for (qint64 i = 0; m_running; ++i) {
                std::this_thread::sleep_until(m_start + i * m_fragment);
                std::fill(samples.begin(), samples.end(), value(i));
                [[maybe_unused]] const ssize_t written =
                    ::write(m_fd, samples.data(), samples.size() * sizeof(float));
            }
        });
        return true;
    }

    QString address() const { return m_server.address(); }

    // The fragment being fed at `when`.
    qint64 fragmentAt(Clock::time_point when) const { return (when - m_start) / m_fragment; }
    Clock::time_point fedAt(qint64 index) const { return m_start + index * m_fragment; }
    std::chrono::microseconds fragment() const { return m_fragment; }

    // The fragment a recorded 16-bit sample came from: of those that share its value, the one
    // nearest `near`.
    static std::optional<qint64> fragmentOf(qint16 sample, qint64 near)
    {
        const qint64 name = std::lround(double(sample) * 8192.0 / 32767.0) - 1;
        if (name < 0 || name >= names)
            return std::nullopt;
        const qint64 base = near - ((near - name) % names + names) % names;
        return near - base > names / 2 ? base + names : base;
    }

private:
    static float value(qint64 index) { return float(index % names + 1) / 8192.0f; }

    const int m_fragmentFrames;
    const std::chrono::microseconds m_fragment;
    QTemporaryDir m_dir;
    PrivateSoundServer m_server;
    int m_fd = -1;
    Clock::time_point m_start;
    std::atomic<bool> m_running = false;
    std::thread m_feeder;
    QProcess m_drain;
};

} // namespace
