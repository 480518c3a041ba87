#include "sync/WorkspaceSync.h"

#include "LargeLibrary.h"
#include "WorkspaceFixture.h"
#include "support/EventLoopStalls.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>

// The main thread keeps turning through a large first pass: notes are read, hashed and written
// on the sync's worker, and after an applied record only that record is made again. The bound in
// milliseconds is the benchmark's (bench/sync): on a loaded machine any turn can wait for a
// core, so here a stall is measured against the pass. Reading the notes on this thread would
// stop it for most of the pass.
TEST_F(WorkspaceFixture, AFirstPassOfALargeLibraryNeverStallsTheMainThread)
{
    WebLibrary web;
    fillLargeLibrary(sync(), notes(), web);

    // Two views of the main thread: a fast timer (which a loop busy with queued work may
    // serve late), and a queued call that re-queues itself, so every turn of the loop counts.
    EventLoopStalls timerGaps;
    TurnGaps turnGaps;
    QElapsedTimer took;
    took.start();
    TaskRunner::run(sync().sync("acct-1", "token"));
    const qint64 pass = took.elapsed();
    const qint64 longest = turnGaps.longestMs();
    std::printf("first pass of 200 one-hour notes and 500 other records: %lld ms; longest "
                "main-thread stall %lld ms (timer ticks: longest gap %lld ms)\n",
                pass, longest, timerGaps.longestMs());
    turnGaps.stop();
    RecordProperty("longestStallMs", int(longest));
    EXPECT_GE(web.saves().size(), 200 + 220);
    EXPECT_LT(longest, pass / 10) << "the pass took " << pass << " ms";
}

// The gauge counts a stall still going on when it is read or stopped: the last step of a pass
// has no turn after it.
TEST(TurnGaps, AGapStillOpenCounts)
{
    TurnGaps gaps;
    // The thread held for 150 ms, as a long step holds it: on the wall clock and on its own CPU
    // clock, since on a loaded machine a wall-clock wait may get far less of the CPU. Both
    // clocks start after the gauge's, so the gauge sees at least as much.
    QElapsedTimer wall;
    wall.start();
    const qint64 from = TurnGaps::busyMs();
    while (TurnGaps::busyMs() - from < 150 || wall.elapsed() < 150) {
    }
    EXPECT_GE(gaps.longestMs(), 150);
    EXPECT_GE(gaps.longestBusyMs(), 150);
    gaps.stop();
    EXPECT_GE(gaps.longestMs(), 150);
    EXPECT_GE(gaps.longestBusyMs(), 150);
}
