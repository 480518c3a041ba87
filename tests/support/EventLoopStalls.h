#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The longest time the calling thread's event loop went without turning, from a fast timer's
// ticks: a window on that thread would have painted nothing for that long.
//
// Beside it, the longest stall of the thread's own: a gap less the time the thread spent in it
// waiting for a processor (the kernel's run-queue delay). On a loaded machine that wait is the
// machine's share of a stall, which nothing in the program can shorten; the rest is the thread
// running or blocked on something, which is the program's.
class EventLoopStalls
{
public:
    EventLoopStalls()
        : m_schedstat(openSchedstat())
    {
        m_clock.start();
        m_lastWaitNs = processorWaitNs(m_schedstat);
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { note(); });
        m_timer.start();
    }
    ~EventLoopStalls()
    {
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }
    EventLoopStalls(const EventLoopStalls&) = delete;
    EventLoopStalls& operator=(const EventLoopStalls&) = delete;

    // Up to now, so a stall that has not ended yet counts too. Read on the measured thread.
    qint64 longestMs()
    {
        note();
        return m_longest;
    }
    qint64 longestOwnMs()
    {
        note();
        return m_longestOwn;
    }

    // The calling thread's whole wait for a processor so far, in nanoseconds.
    static qint64 processorWaitNs()
    {
        const int file = openSchedstat();
        const qint64 waited = processorWaitNs(file);
        if (file >= 0)
            ::close(file);
        return waited;
    }

private:
    // The calling thread's /proc entry; -1 where the kernel keeps none.
    static int openSchedstat()
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat",
                      static_cast<long>(::syscall(SYS_gettid)));
        return ::open(path, O_RDONLY | O_CLOEXEC);
    }

    // From the entry's "<on a processor> <waiting for one> <slices>", in nanoseconds.
    static qint64 processorWaitNs(int schedstat)
    {
        if (schedstat < 0)
            return 0;
        char text[96];
        const ssize_t n = ::pread(schedstat, text, sizeof text - 1, 0);
        if (n <= 0)
            return 0;
        text[n] = '\0';
        long long running = 0;
        long long waiting = 0;
        return std::sscanf(text, "%lld %lld", &running, &waiting) == 2 ? waiting : 0;
    }

    void note()
    {
        const qint64 now = m_clock.elapsed();
        const qint64 waitNs = processorWaitNs(m_schedstat);
        const qint64 gap = now - m_last;
        m_longest = std::max(m_longest, gap);
        m_longestOwn = std::max(m_longestOwn, gap - (waitNs - m_lastWaitNs) / 1'000'000);
        m_last = now;
        m_lastWaitNs = waitNs;
    }

    int m_schedstat = -1;
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_lastWaitNs = 0;
    qint64 m_longest = 0;
    qint64 m_longestOwn = 0;
};
