#include "HistoryFigures.h"

#include <QSignalSpy>

#include <algorithm>
#include <cstdio>

using namespace AppModelTest;
using HistoryFigures::Figures;

// The page shows before the rows past its first screen are built, whatever the machine's load:
// the times to its first paint and of a scroll step are bench_history's (Release) to hold to
// their goals.
TEST_F(Figures, history_with_60_long_entries_shows_before_its_rows_are_built)
{
    const std::unique_ptr<MainAppView> view = showWindow();
    ASSERT_EQ(model->history().size(), 60u);
    std::vector<double> opening;
    for (int i = 0; i < 20; ++i)
        opening.push_back(open());
    ASSERT_EQ(rowsAtFirstPaint.size(), opening.size());
    const int most = *std::max_element(rowsAtFirstPaint.begin(), rowsAtFirstPaint.end());
    std::printf("history with 60 long entries: at most %d rows built at the first paint, first "
                "paint after selecting %.1f ms (median of 20)\n",
                most, median(opening));
    // Building every row before the first paint took the sanitizer build's first paint from
    // 100-200 ms to 350 ms alone; its time never told the two apart, the count does.
    EXPECT_LT(most, 60) << "the page showed only once every row was built";
}

TEST_F(Figures, a_recording_meter_rebuilds_no_row_and_no_page)
{
    fillHistory();
    AppModel& m = make();
    MainAppView view(m, parts());
    view.resize(1120, 720);
    view.show();
    m.setSelectedSection(AppSection::history);
    ASSERT_TRUE(history);
    ASSERT_TRUE(waitUntil([&] { return history->allRowsBuilt(); }));
    // Watched from before the start: the first meter tick, which may come while the start is
    // still awaited, is the one that changes the level when no sound is played.
    QSignalSpy levels(&m, &AppModel::levelChanged);
    QSignalSpy elapsed(&m, &AppModel::elapsedChanged);
    startRecording();
    // Settled: the recording's own entry is on the page.
    ASSERT_TRUE(waitUntil([&] { return levels.count() > 0 && history->allRowsBuilt(); }));
    const int rows = history->rowsBuilt();
    const int pages = view.pagesBuilt();
    levels.clear();
    for (int tick = 0; levels.count() < 50; ++tick) {
        microphone->play(0.1, tick % 2 ? 0.1f : 0.02f); // a level that moves
        const int seen = int(levels.count());
        ASSERT_TRUE(waitUntil([&] { return levels.count() > seen; }, 2000)) << tick;
    }
    EXPECT_GT(elapsed.count(), 0);
    const int rowsDuring = history->rowsBuilt() - rows;
    const int pagesDuring = view.pagesBuilt() - pages;
    std::printf("during 50 meter ticks: %d rows and %d pages built\n", rowsDuring, pagesDuring);
    EXPECT_EQ(rowsDuring, 0);
    EXPECT_EQ(pagesDuring, 0);
}
