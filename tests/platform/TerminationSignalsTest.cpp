/*
 * Raises real signals in the test process and checks that TerminationSignals reports them in order
 * on its object's thread. It also checks that a second instance is refused while one lives, and
 * that destruction brings the earlier handlers back.
 */
#include "platform/TerminationSignals.h"

#include "support/Wait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// This type is what the standard lets a signal handler write.
volatile sig_atomic_t earlierHandlerRan = 0;
void earlierHandler(int)
{
    earlierHandlerRan = 1;
}

TEST(TerminationSignals, ReportsEachRequestOnTheObjectsThread)
{
    TerminationSignals termination;
    std::vector<int> received;
    bool onMainThread = true;
    QObject::connect(&termination, &TerminationSignals::received, [&](int signalNumber) {
        received.push_back(signalNumber);
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
    });

    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ASSERT_EQ(std::raise(signalNumber), 0);
    // Another thread takes the signal: the report still comes here.
    std::thread([] { std::raise(SIGTERM); }).join();
    // More at once than one read takes.
    for (int i = 0; i < 20; ++i)
        std::raise(SIGINT);

    // Three, one and twenty signals make 24. Waiting for at least that many lets the next check
    // catch a surplus.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 24; }));
    EXPECT_EQ(received.size(), 24u);
    EXPECT_EQ(std::vector<int>(received.begin(), received.begin() + 4),
              (std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGTERM}));
    EXPECT_TRUE(onMainThread);
}

TEST(TerminationSignals, OneAtATimeAndTheEarlierHandlersReturn)
{
    struct sigaction earlier
    {};
    earlier.sa_handler = earlierHandler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved
    {};
    // Installed before any instance exists, so this is the handler to be restored; the default
    // action for SIGHUP would end the process.
    ASSERT_EQ(sigaction(SIGHUP, &earlier, &saved), 0);

    {
        TerminationSignals first;
        EXPECT_THROW(TerminationSignals second, std::logic_error);
        // Raised after the refused construction, which must leave the first instance in charge.
        std::raise(SIGHUP);
        EXPECT_EQ(earlierHandlerRan, 0);
    }
    std::raise(SIGHUP);
    EXPECT_EQ(earlierHandlerRan, 1);
    // The place is free again once the first is gone.
    EXPECT_NO_THROW(TerminationSignals again);

    sigaction(SIGHUP, &saved, nullptr);
}

} // namespace
