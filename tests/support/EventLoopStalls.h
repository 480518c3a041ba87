#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The longest time the calling thread's event loop went without turning, from a fast timer's
// ticks: a window on that thread would have painted nothing for that long.
//
// Beside it, the longest stall of the thread's own: a gap less the machine's share of it, which
// nothing in the program can shorten. That share is the time the thread waited for a processor
// (the kernel's run-queue delay), and the time it slept in the event loop's wait for events
// (glib's poll, on glib's dispatcher): a loaded machine wakes a thread from that wait up to
// 100-180 ms late, its timers long due, with none of it counted as a wait for a processor.
// What is left is the thread running or blocked outside that wait, on a lock or a server's
// answer, which is the program's. On another dispatcher the wait for events is not known, and
// counts as the thread's own.
class EventLoopStalls
{
public:
    EventLoopStalls();
    ~EventLoopStalls();
    EventLoopStalls(const EventLoopStalls&) = delete;
    EventLoopStalls& operator=(const EventLoopStalls&) = delete;

    // Up to now, so a stall that has not ended yet counts too. Read on the measured thread.
    qint64 longestMs();
    qint64 longestOwnMs();

    // The calling thread's whole wait for a processor so far, in nanoseconds.
    static qint64 processorWaitNs();

private:
    void note();

    int m_schedstat = -1;
    // The event loop's wait for events was wrapped by this gauge, which puts it back.
    bool m_wrappedWait = false;
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_lastNs = 0;
    qint64 m_lastWaitNs = 0;
    qint64 m_lastIdleNs = 0;
    qint64 m_lastIdleWaitNs = 0;
    qint64 m_longest = 0;
    qint64 m_longestOwn = 0;
};
