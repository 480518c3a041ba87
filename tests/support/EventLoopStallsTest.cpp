#include "support/EventLoopStalls.h"
#include "support/Wait.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace {

qint64 threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Runs `work` with the calling thread and a busy thread held to one processor, so the calling
// thread waits for it about half the time; the thread's processors are given back afterwards.
template <class Work> void sharingOneProcessor(Work&& work)
{
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    std::atomic<bool> held = false;
    std::atomic<bool> done = false;
    std::thread hog([&] {
        held = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        while (!done) {
        }
    });
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    while (!held) {
        std::this_thread::yield();
    }
    work();
    done = true;
    hog.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// As a loaded machine wakes the thread from its wait for events: late.
gint lateWakingPoll(GPollFD* fds, guint count, gint timeout)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return g_poll(fds, count, timeout);
}

} // namespace

// A stall of the thread's own counts whole, whether the thread is blocked (as on a lock or a
// server's answer) or busy; only its wait for a processor is left out, which a loaded machine
// adds.
TEST(EventLoopStalls, TheThreadsOwnStallCountsWholeAndItsWaitForAProcessorDoesNot)
{
    {
        EventLoopStalls stalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_GE(stalls.longestMs(), 150);
        EXPECT_GE(stalls.longestOwnMs(), 148); // each clock rounds down to a millisecond
    }
    {
        EventLoopStalls stalls;
        const qint64 from = threadCpuMs();
        while (threadCpuMs() - from < 150) {
        }
        EXPECT_GE(stalls.longestOwnMs(), 148);
        EXPECT_LE(stalls.longestOwnMs(), stalls.longestMs());
    }
    // Held 300 ms by the clock on a processor shared with a busy thread: the thread ran for
    // about half of it and waited for the rest.
    sharingOneProcessor([] {
        EventLoopStalls stalls;
        QElapsedTimer wall;
        wall.start();
        while (wall.elapsed() < 300) {
        }
        const qint64 longest = stalls.longestMs();
        EXPECT_GE(longest, 300);
        EXPECT_LT(stalls.longestOwnMs(), longest * 3 / 4);
    });
}

// A loaded machine wakes the thread from its event loop's wait for events long after its timers
// are due: that sleep is the machine's, and only the whole stall counts it. The glib dispatcher
// is the one the program runs on.
TEST(EventLoopStalls, ALateWakeUpFromTheWaitForEventsIsNotTheThreadsOwn)
{
    ASSERT_TRUE(QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"));
    GMainContext* context = g_main_context_default();
    const GPollFunc poll = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, lateWakingPoll);
    {
        EventLoopStalls stalls;
        waitUntil([] { return false; }, 500);
        EXPECT_GE(stalls.longestMs(), 200);
        // Counted as the thread's own, it would be at least the 200 ms slept.
        EXPECT_LT(stalls.longestOwnMs(), 100);
    }
    g_main_context_set_poll_func(context, poll);
}
