#include "pages/notes/LiveTranscriptSnapshots.h"
#include "support/Wait.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

using LiveTranscriptSnapshots::passages;
using LiveTranscriptSnapshots::Stream;

namespace {

bool atEnd(const LiveTranscriptStream& stream)
{
    const QScrollBar* bar = stream.scrollArea()->verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
}

TEST(LiveTranscriptStream, ScrollsToTheEndWhenThePassageCountChanges)
{
    Stream s(false);
    s.stream.setTurns({});
    EXPECT_TRUE(s.stream.placeholder()->isVisible());
    EXPECT_EQ(s.stream.placeholder()->text(),
              "The words appear here as people speak. The first lines take about half a minute.");

    s.stream.setTurns(passages(200));
    EXPECT_FALSE(s.stream.placeholder()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return atEnd(s.stream); }));

    // The user scrolls up; an edit that keeps the count leaves the view where it is.
    QScrollBar* bar = s.stream.scrollArea()->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    std::vector<TurnView::Content> edited = passages(200);
    edited[3].turn.text = QStringLiteral("Edited in place.");
    s.stream.setTurns(edited);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);

    // A new passage brings the end back.
    s.stream.setTurns(passages(201));
    EXPECT_TRUE(waitUntil([&] { return atEnd(s.stream); }));
}

// The passages are painted: the stream itself carries the newest one for a screen reader.
TEST(LiveTranscriptStream, AScreenReaderReadsTheNewestPassage)
{
    Stream s(false);
    const TurnStack* stack = s.stream.stack();
    EXPECT_EQ(stack->accessibleName(), "Live transcript");
    s.stream.setTurns(passages(200));
    EXPECT_EQ(stack->accessibleDescription(),
              "Computer audio 23:13: Passage 200 about the schedule and who takes which part of "
              "the release.");
    std::vector<TurnView::Content> headless = passages(201);
    headless.back().showsHeader = false;
    s.stream.setTurns(headless);
    EXPECT_TRUE(stack->accessibleDescription().startsWith("Passage 201 about"));
    s.stream.setTurns({});
    EXPECT_EQ(stack->accessibleDescription(), "");
}

TEST(LiveTranscriptStream, StaticRenderingShowsTheLastSevenAtTheBottom)
{
    Stream s(true);
    EXPECT_FALSE(s.stream.scrollArea());
    s.stream.setTurns(passages(10));
    const auto& shown = s.stream.stack()->turns();
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_TRUE(shown.front().turn.text.startsWith("Passage 4 "));
    EXPECT_TRUE(shown.back().turn.text.startsWith("Passage 10 "));
    EXPECT_EQ(shown.back().emphasis, TurnView::Emphasis::normal);
    EXPECT_EQ(s.stream.stack()->geometry().bottom(), s.stream.height() - 1);
}

// A long meeting's new snapshot costs what changed in it and what is in view, however long the
// note: its time, within a frame, is bench_live_transcript's (Release); here the work is
// counted, which no load on the machine changes.
TEST(LiveTranscriptStream, ANewSnapshotLaysOutItsNewPassageAndPaintsOnlyTheView)
{
    Stream s(false);
    ASSERT_TRUE(s.waitUntilExposed());
    s.stream.setTurns(passages(2000));
    ASSERT_TRUE(waitUntil([&] { return atEnd(s.stream); }));
    const TurnStack* stack = s.stream.stack();
    // Each round is one transcribed section more: the last passage dims, one arrives.
    qsizetype laidOut = 0;
    qsizetype painted = 0;
    for (int round = 0; round < 20; ++round) {
        const qsizetype layouts = stack->layoutCount();
        const qsizetype paints = stack->paintCount();
        LiveTranscriptSnapshots::applySnapshot(s.stream, 2001 + round);
        laidOut = std::max(laidOut, stack->layoutCount() - layouts);
        painted = std::max(painted, stack->paintCount() - paints);
    }
    std::cout << "new snapshot of a 2,000-passage note: at most " << laidOut
              << " passages laid out and " << painted << " painted\n";
    // A dimmed passage keeps its layout: only the new one is laid out.
    EXPECT_EQ(laidOut, 1) << "a snapshot laid out passages it did not change";
    // The view holds about eight.
    EXPECT_LT(painted, 20) << "a snapshot painted passages out of view";
}

} // namespace
