#include "pages/notes/LiveTranscriptStream.h"
#include "support/Wait.h"
#include "ui/PageFrame.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace {

// Passages as the live view hands them over: the newest normal, the others dimmed.
std::vector<TurnView::Content> passages(int count, int firstStart = 0)
{
    std::vector<TurnView::Content> result;
    for (int i = 0; i < count; ++i) {
        const QString speaker = i % 2 ? QStringLiteral("them") : QStringLiteral("you");
        result.push_back(
            {NoteTurn{speaker, (firstStart + i) * 7000LL, (firstStart + i + 1) * 7000LL,
                      QStringLiteral("Passage %1 about the schedule and who takes "
                                     "which part of the release.")
                          .arg(firstStart + i + 1)},
             i % 2 ? QStringLiteral("Computer audio") : QStringLiteral("You"),
             i == count - 1 ? TurnView::Emphasis::normal : TurnView::Emphasis::dimmed, true});
    }
    return result;
}

bool atEnd(const LiveTranscriptStream& stream)
{
    const QScrollBar* bar = stream.scrollArea()->verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
}

struct Stream
{
    LiveTranscriptStream stream;
    explicit Stream(bool staticRendering)
        : stream(staticRendering)
    {
        paintOnCanvas(&stream);
        stream.resize(640, 420);
        stream.show();
    }
};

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

TEST(LiveTranscriptStream, ANewSnapshotOfALongNoteFitsInAFrame)
{
    Stream s(false);
    s.stream.setTurns(passages(2000));
    ASSERT_TRUE(waitUntil([&] { return atEnd(s.stream); }));
    // Each round is one transcribed section more: the last passage dims, one arrives.
    std::vector<qint64> times;
    for (int round = 0; round < 20; ++round) {
        std::vector<TurnView::Content> next = passages(2001 + round);
        QElapsedTimer timer;
        timer.start();
        s.stream.setTurns(std::move(next));
        s.stream.repaint();
        times.push_back(timer.nsecsElapsed());
    }
    std::sort(times.begin(), times.end());
    const double medianMs = times[times.size() / 2] / 1e6;
    RecordProperty("snapshot_apply_median_ms", QString::number(medianMs, 'f', 2).toStdString());
    std::cout << "new snapshot of a 2,000-passage note applied and painted in " << medianMs
              << " ms (median of 20)\n";
#ifndef __SANITIZE_ADDRESS__
    // The instrumented build runs several times slower; there only the figure is reported.
    EXPECT_LT(medianMs, 16.0);
#endif
}

} // namespace
