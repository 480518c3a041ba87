#include "pages/notes/ThreeHourNote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using ThreeHourNote::Step;

namespace {

// The most of each count over a run of steps.
struct Most
{
    int rowsBuilt = 0;
    int layoutsInTurn = 0;
    int restyled = 0;

    void add(const Step& step)
    {
        rowsBuilt = std::max(rowsBuilt, step.rowsBuilt);
        layoutsInTurn = std::max(layoutsInTurn, step.layoutsInTurn);
        restyled = std::max(restyled, step.restyled);
    }
};

// What each step of the user on a three-hour call makes the page do, counted, so no load on the
// machine changes the result. The steps' times are held to their goals (a find keystroke within
// a frame) on the Release build by bench_three_hour_note; here the test fails on the work that
// made them miss: a transcript built whole before it shows, a row built again, a list laid out
// again for each row it shows (its rows in a layout: showing a child of a widget with a layout
// lays out every ancestor), a row's button polishing a style sheet of its own.
TEST(NotePageFigures, a_three_hour_note)
{
    ThreeHourNote::Page page(true);
    // The summary's points are placed in the transcript off the main thread, after first paint.
    page.open(NoteTab::summary);
    EXPECT_TRUE(waitUntil([&] { return page.view().summaryTab()->groupsPlaced(); }, 20'000));
    page.open(NoteTab::highlights);
    page.open(NoteTab::transcript);
    // The view and the screenful below it hold about twenty passages.
    EXPECT_LT(page.rowsAtFirstPaint, 100) << "the transcript was built whole before it showed";
    ASSERT_TRUE(page.settle());

    // Playing: each tick moves the highlight one passage on.
    page.player().play(0);
    Most ticks;
    for (int i = 0; i < 20; ++i)
        ticks.add(page.tick(i * 5'400 + 2'000));
    EXPECT_EQ(ticks.rowsBuilt, 0) << "a tick built rows";
    EXPECT_EQ(ticks.layoutsInTurn, 0) << "a tick laid the transcript out";

    for (int i = 0; i < 20; ++i)
        page.scrollStep();

    // Keys whose matches are all built already: they only hide and show rows.
    ASSERT_TRUE(page.settle());
    const QString typed = QStringLiteral("release budget");
    Most keys;
    for (int i = 0; i < 20; ++i) {
        keys.add(page.type(typed[i % typed.size()]));
        if (i % typed.size() == typed.size() - 1)
            page.find()->clear();
    }
    // Matches scattered through the note: rows not built yet come into view.
    page.find()->clear();
    ASSERT_TRUE(page.settle());
    Most scattered;
    int builtForScattered = 0;
    for (QChar c : QStringLiteral("passage 19")) {
        const Step step = page.type(c);
        scattered.add(step);
        builtForScattered += step.rowsBuilt;
    }
    std::printf("three-hour note (2,000 passages, 200 bookmarks): %d rows built at the "
                "transcript's first paint; at most in one step: ticks %d rows built, %d layouts; "
                "find keystrokes %d rows built, %d layouts in the key's turn, %d restyled; "
                "scattered matches %d rows built (%d in all), %d layouts in the key's turn, %d "
                "restyled\n",
                page.rowsAtFirstPaint, ticks.rowsBuilt, ticks.layoutsInTurn, keys.rowsBuilt,
                keys.layoutsInTurn, keys.restyled, scattered.rowsBuilt, builtForScattered,
                scattered.layoutsInTurn, scattered.restyled);
    EXPECT_EQ(keys.rowsBuilt, 0) << "a keystroke built its rows again";
    EXPECT_GT(builtForScattered, 0) << "the scattered matches were built before they were typed";
    // The page lays the list out once, on the turn after the key. The rows in a layout, each
    // with a button styled by a style sheet of its own, took a keystroke that brought ten rows
    // into view to 38 ms in this build.
    EXPECT_LE(std::max(keys.layoutsInTurn, scattered.layoutsInTurn), 1)
        << "the list was laid out again for each row it showed";
    EXPECT_EQ(std::max(keys.restyled, scattered.restyled), 0)
        << "a row's widget polished a style sheet of its own";
}

} // namespace
