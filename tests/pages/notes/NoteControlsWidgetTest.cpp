/*
 * These tests drive three small controls of a note page: a chip that shows a time and can play
 * from it, a playback bar, and a citation button that opens a pop-up with its quote. Each builds
 * real widgets, sends them synthetic mouse, key or accessibility events, and records what their
 * callbacks report in local counters or lists. Pop-ups may open and close only once the event loop
 * has run, so those checks poll with waitUntil instead of reading the state at once. Some cases
 * also write a picture of the widget for comparison by eye.
 */
#include "pages/notes/NotePopover.h"
#include "pages/notes/Scrubber.h"
#include "pages/notes/SummaryCitation.h"
#include "pages/notes/TimeChip.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAccessible>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(TimeChip, PlaysOnlyWhenPlayableAndNamesItsClock)
{
    // The clock drops the milliseconds instead of rounding: 59'999 ms is 59 whole seconds and
    // reads "0:59", not "1:00". Hours appear from 3'600'000 ms on, and a negative time reads as
    // zero.
    struct Case
    {
        qint64 ms;
        bool playable;
        QString clock;
    };
    const Case cases[] = {{65'000, true, "1:05"},
                          {3'600'000, true, "1:00:00"},
                          {59'999, false, "0:59"},
                          {-5, false, "0:00"}};
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    for (const Case& c : cases) {
        int plays = 0;
        // The callback refers to this round's counter, so a chip may be clicked only within its
        // own round, although the row keeps it until the end of the test.
        auto* chip = new TimeChip(c.ms, c.playable, [&plays] { ++plays; });
        layout->addWidget(chip);
        row.show();
        QTest::mouseClick(chip, Qt::LeftButton, {}, chip->rect().center());
        EXPECT_EQ(chip->text(), c.clock);
        EXPECT_EQ(plays, c.playable ? 1 : 0) << c.clock.toStdString();
        // A chip that cannot play sets no accessible name; an empty and a null QString compare
        // equal here.
        EXPECT_EQ(chip->accessibleName(),
                  c.playable ? QStringLiteral("Play from ") + c.clock : QString());
        EXPECT_EQ(chip->sizeHint().height(), 20);
    }
    writeSnapshot(&row, QStringLiteral("time-chips"));
}

// A visible bar of fixed size whose callbacks all write into the fixture, so a test can tell a
// seek from a step and count both.
struct ScrubberTest : ::testing::Test
{
    Scrubber scrubber;
    // Holds every reported fraction in order, repeats included, so a doubled seek shows up as an
    // extra entry.
    std::vector<double> seeks;
    int increments = 0;
    // Counts downwards: one decrease leaves -1.
    int decrements = 0;

    ScrubberTest()
    {
        scrubber.resize(400, 16);
        scrubber.onSeek = [this](double f) { seeks.push_back(f); };
        scrubber.onIncrement = [this] { ++increments; };
        scrubber.onDecrement = [this] { --decrements; };
        scrubber.show();
    }
};

TEST_F(ScrubberTest, ClickSeeksOnceAndDragsAreClampedToTheBar)
{
    // The track starts after the knob's reach: 400 wide, a track of 388 from x = 6.
    QTest::mousePress(&scrubber, Qt::LeftButton, {}, QPoint(6 + 97, 8));
    // The press is 97 pixels into the 388-pixel track, and 97 / 388 = 0.25. The release at the
    // same place must not report a second seek.
    QTest::mouseRelease(&scrubber, Qt::LeftButton, {}, QPoint(6 + 97, 8));
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(seeks[0], 0.25);

    seeks.clear();
    // x = 3 lies before the track's start at 6, so the press itself already clamps to 0.0.
    QTest::mousePress(&scrubber, Qt::LeftButton, {}, QPoint(3, 8));
    // The moves are built by hand so that they name the left button as held, which makes them a
    // drag, while no button is given as their cause.
    QMouseEvent pastEnd(QEvent::MouseMove, QPointF(900, 8), scrubber.mapToGlobal(QPointF(900, 8)),
                        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&scrubber, &pastEnd);
    QMouseEvent beforeStart(QEvent::MouseMove, QPointF(-50, 8),
                            scrubber.mapToGlobal(QPointF(-50, 8)), Qt::NoButton, Qt::LeftButton,
                            Qt::NoModifier);
    QApplication::sendEvent(&scrubber, &beforeStart);
    QTest::mouseRelease(&scrubber, Qt::LeftButton, {}, QPoint(-50, 8));
    // Press, move past the end and move before the start give one value each; the release at the
    // last position adds none.
    EXPECT_EQ(seeks, (std::vector<double>{0.0, 1.0, 0.0}));
}

TEST_F(ScrubberTest, IsOneAdjustableElementWithAValueText)
{
    // The value a screen reader hears is this text as given, not a number worked out from the
    // fraction.
    scrubber.setValueText(QStringLiteral("0:05 of 1:00"));
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&scrubber);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::Slider);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Playback position"));
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("0:05 of 1:00"));
    EXPECT_EQ(element->childCount(), 0);
    QAccessibleActionInterface* actions = element->actionInterface();
    ASSERT_NE(actions, nullptr);
    actions->doAction(QAccessibleActionInterface::increaseAction());
    actions->doAction(QAccessibleActionInterface::increaseAction());
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    // Pressing has no meaning without a position, so it must neither seek nor step; the counts
    // below come from the two increases and the one decrease alone.
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(increments, 2);
    EXPECT_EQ(decrements, -1);
    EXPECT_TRUE(seeks.empty());
}

TEST(Scrubber, DrawsOutOfRangeFractionsAtTheEnds)
{
    QWidget frame;
    auto* column = new QVBoxLayout(&frame);
    // The outcome is a picture: -0.5 must look like 0.0, and 3.0 like 1.0. The markers at 0.0 and
    // 1.0 show whether the ends of the track are drawn whole.
    for (double fraction : {-0.5, 0.0, 0.4, 1.0, 3.0}) {
        auto* bar = new Scrubber;
        bar->setFraction(fraction);
        bar->setMarkers({0.0, 0.25, 1.0});
        bar->setFixedWidth(300);
        column->addWidget(bar);
    }
    frame.show();
    writeSnapshot(&frame, QStringLiteral("scrubber-fractions"));
}

TEST(SummaryCitation, PopoverShowsQuoteAndPlaysOnlyWithAudio)
{
    for (const bool playable : {true, false}) {
        int plays = 0;
        // Starts as true, so that false at the end proves the callback ran and found the pop-up
        // already closed.
        bool openWhilePlaying = true;
        // The callback has to ask the citation about itself, but it is created before the citation
        // is; the pointer is filled in right after construction, before any click.
        SummaryCitation* citation = nullptr;
        SummaryCitation owned(QStringLiteral("We ship on Friday."), 3'725'000, playable, [&] {
            ++plays;
            openWhilePlaying = citation->isShowing();
        });
        citation = &owned;
        owned.show();
        // 3'725'000 ms is 3'725 s: one hour (3'600), two minutes (120) and five seconds.
        EXPECT_EQ(owned.button()->text(), QStringLiteral("1:02:05"));
        EXPECT_EQ(owned.button()->accessibleName(), QStringLiteral("View source at 1:02:05"));
        QTest::mouseClick(owned.button(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return owned.popover() && owned.popover()->isVisible(); }));
        NotePopover* popover = owned.popover();
        EXPECT_EQ(popover->width(), 360);
        EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
        EXPECT_EQ(popover->palette().color(QPalette::Window), Theme::canvas());
        // Without a compositor there is no shadow: its edge is drawn, all round.
        const QImage drawn = popover->grab().toImage();
        const QPoint edges[] = {{popover->width() / 2, 0},
                                {popover->width() / 2, popover->height() - 1},
                                {0, popover->height() / 2},
                                {popover->width() - 1, popover->height() / 2}};
        for (const QPoint& edge : edges)
            EXPECT_EQ(drawn.pixel(edge), Theme::line().rgb()) << edge.x() << "," << edge.y();
        // The third pixel from the left is background again, so the drawn edge is at most two
        // pixels wide.
        EXPECT_EQ(drawn.pixel(2, popover->height() / 2), Theme::canvas().rgb());
        QStringList texts;
        for (QLabel* label : popover->findChildren<QLabel*>())
            texts << label->text();
        // The exact list also rules out any further label, with or without audio.
        EXPECT_EQ(texts, (QStringList{"Source · 1:02:05", "We ship on Friday."}));
        ThemedButton* play = nullptr;
        for (auto* button : popover->findChildren<ThemedButton*>())
            if (button->text() == QStringLiteral("Play from here"))
                play = button;
        writeSnapshot(popover, playable ? QStringLiteral("citation-popover")
                                        : QStringLiteral("citation-popover-no-audio"));
        // Without audio the quote is still shown, only the play button is missing, so Escape is
        // what closes this pop-up.
        if (!playable) {
            EXPECT_EQ(play, nullptr);
            QTest::keyClick(popover, Qt::Key_Escape);
            EXPECT_TRUE(waitUntil([&] { return !owned.isShowing(); }));
            continue;
        }
        ASSERT_NE(play, nullptr);
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(plays, 1);
        EXPECT_FALSE(openWhilePlaying);
        EXPECT_TRUE(waitUntil([&] { return !owned.isShowing(); }));
    }
}

// A citation at any edge of the window opens its pop-up inside the window, beside or over it.
TEST(SummaryCitation, PopoverStaysInsideTheWindow)
{
    QWidget window;
    // The window is 520 wide and the pop-up 360, as measured in the test above, so its left edge
    // must fall between 60 and 220 on the screen, whichever corner it belongs to.
    window.setGeometry(60, 40, 520, 420);
    const QList<Qt::Alignment> corners = {
        Qt::AlignLeft | Qt::AlignTop, Qt::AlignRight | Qt::AlignTop,
        Qt::AlignLeft | Qt::AlignBottom, Qt::AlignRight | Qt::AlignBottom};
    auto* grid = new QGridLayout(&window);
    QList<SummaryCitation*> citations;
    for (const Qt::Alignment corner : corners) {
        auto* citation = new SummaryCitation(
            QStringLiteral("We ship on Friday, and the budget waits for next week."), 8'000, true,
            nullptr);
        // The alignment picks the cell and also keeps the citation at its own size in the outer
        // corner of that cell.
        grid->addWidget(citation, corner & Qt::AlignTop ? 0 : 1, corner & Qt::AlignLeft ? 0 : 1,
                        corner);
        citations << citation;
    }
    window.show();
    // The pop-up's place is compared in screen coordinates, so the window must be on the screen
    // before the first one opens.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (SummaryCitation* citation : citations) {
        citation->open();
        ASSERT_TRUE(waitUntil([&] { return citation->isShowing(); }));
        const QRect popover = citation->popover()->frameGeometry();
        EXPECT_TRUE(window.geometry().contains(popover))
            << "pop-up at " << popover.x() << "," << popover.y() << " to " << popover.right() << ","
            << popover.bottom() << " for the citation at " << citation->mapTo(&window, QPoint()).x()
            << "," << citation->mapTo(&window, QPoint()).y();
        // Each pop-up is gone before the next citation opens its own, so the measured one is the
        // only one showing.
        citation->popover()->close();
        EXPECT_TRUE(waitUntil([&] { return !citation->isShowing(); }));
    }
}

TEST(SummaryCitation, EmptyQuoteAndNegativeTimeStillOpen)
{
    // The citation is playable but has no callback: pressing its play button must close the pop-up
    // without calling anything.
    SummaryCitation citation(QString(), -40, true, nullptr);
    citation.show();
    EXPECT_EQ(citation.button()->text(), QStringLiteral("0:00"));
    QTest::mouseClick(citation.button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return citation.isShowing(); }));
    for (auto* button : citation.popover()->findChildren<ThemedButton*>())
        QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !citation.isShowing(); }));
}

} // namespace
