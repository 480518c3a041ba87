#include "support/EventLoopStalls.h"

#include <QAbstractEventDispatcher>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The calling thread's /proc entry; -1 where the kernel keeps none.
int openSchedstat()
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat",
                  static_cast<long>(::syscall(SYS_gettid)));
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// From the entry's "<on a processor> <waiting for one> <slices>", in nanoseconds.
qint64 processorWaitNsOf(int schedstat)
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

qint64 monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The thread's sleeps in its event loop's wait for events, summed. A glib context is iterated
// by its owner thread alone, so the wrapped wait runs on the thread it counts for.
struct IdleWait
{
    GPollFunc wrapped = nullptr;
    int schedstat = -1;
    qint64 ns = 0;        // by the clock
    qint64 waitingNs = 0; // of which waiting for a processor
};
thread_local IdleWait idle;

gint timedPoll(GPollFD* fds, guint count, gint timeout)
{
    const qint64 from = monotonicNs();
    const qint64 waitedFrom = processorWaitNsOf(idle.schedstat);
    const gint result = idle.wrapped(fds, count, timeout);
    idle.ns += monotonicNs() - from;
    idle.waitingNs += processorWaitNsOf(idle.schedstat) - waitedFrom;
    return result;
}

// The context the calling thread's glib dispatcher iterates; null on another dispatcher.
GMainContext* glibContext()
{
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        return nullptr;
    GMainContext* context = g_main_context_get_thread_default();
    return context ? context : g_main_context_default();
}

} // namespace

EventLoopStalls::EventLoopStalls()
    : m_schedstat(openSchedstat())
{
    if (GMainContext* context = glibContext();
        context && g_main_context_get_poll_func(context) != timedPoll) {
        idle.wrapped = g_main_context_get_poll_func(context);
        idle.schedstat = m_schedstat;
        g_main_context_set_poll_func(context, timedPoll);
        m_wrappedWait = true;
    }
    m_clock.start();
    m_lastWaitNs = processorWaitNsOf(m_schedstat);
    m_lastIdleNs = idle.ns;
    m_lastIdleWaitNs = idle.waitingNs;
    m_timer.setInterval(5);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { note(); });
    m_timer.start();
}

EventLoopStalls::~EventLoopStalls()
{
    if (m_wrappedWait) {
        GMainContext* context = glibContext();
        if (context && g_main_context_get_poll_func(context) == timedPoll)
            g_main_context_set_poll_func(context, idle.wrapped);
        idle.schedstat = -1;
    }
    if (m_schedstat >= 0)
        ::close(m_schedstat);
}

qint64 EventLoopStalls::longestMs()
{
    note();
    return m_longest;
}

qint64 EventLoopStalls::longestOwnMs()
{
    note();
    return m_longestOwn;
}

qint64 EventLoopStalls::processorWaitNs()
{
    const int file = openSchedstat();
    const qint64 waited = processorWaitNsOf(file);
    if (file >= 0)
        ::close(file);
    return waited;
}

void EventLoopStalls::note()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 waitNs = processorWaitNsOf(m_schedstat);
    const qint64 gap = now - m_lastNs;
    // The wait for a processor while asleep in the wait for events is in both: counted once.
    const qint64 machine =
        (idle.ns - m_lastIdleNs) + (waitNs - m_lastWaitNs) - (idle.waitingNs - m_lastIdleWaitNs);
    m_longest = std::max(m_longest, gap / 1'000'000);
    m_longestOwn = std::max(m_longestOwn, (gap - machine) / 1'000'000);
    m_lastNs = now;
    m_lastWaitNs = waitNs;
    m_lastIdleNs = idle.ns;
    m_lastIdleWaitNs = idle.waitingNs;
}
