#include "support/EventLoopStalls.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
