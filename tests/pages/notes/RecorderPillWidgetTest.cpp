#include "pages/notes/RecorderPillController.h"
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"

#include <QAccessible>
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Overlay coordinates (y up): the primary 1000 x 800 with a 40-high panel bar at its bottom,
// a second 800 x 600 to its right, bottoms aligned.
struct FakeScreens
{
    QList<OverlayScreen> screens{{QRectF(0, 0, 1000, 800), QRectF(0, 40, 1000, 760)},
                                 {QRectF(1000, 0, 800, 600), QRectF(1000, 0, 800, 600)}};
    std::optional<QPointF> mouse;
    std::optional<qsizetype> main = 0;

    ScreenEnvironment environment()
    {
        ScreenEnvironment e;
        e.screens = [this] { return screens; };
        e.mouseLocation = [this] { return mouse; };
        e.mainScreen = [this] { return main; };
        return e;
    }
};

struct Pill
{
    FakeScreens screens;
    bool compositing = true;
    RecorderPillController controller{screens.environment(), [this] { return compositing; }};
    int stops = 0;
    int bookmarks = 0;
    int opens = 0;

    Pill()
    {
        controller.state().onStop = [this] { ++stops; };
        controller.state().onHighlight = [this] { ++bookmarks; };
        controller.state().onOpen = [this] { ++opens; };
    }
};

// A press, moves in `steps` steps along the way, and a release, all on one widget. The pointer
// moves on the screen: the widget moving under it changes its local position, not its global.
void press(QWidget* widget, QPoint from, QPoint to, int steps)
{
    const QPointF origin = widget->mapToGlobal(QPointF(0, 0));
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    for (int i = 1; i <= steps; ++i) {
        const QPointF global = origin + QPointF(from + (to - from) * i / steps);
        QMouseEvent move(QEvent::MouseMove, widget->mapFromGlobal(global), global, Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(widget, &move);
    }
    // Released where the pointer is now, over whatever moved under it.
    QTest::mouseRelease(widget, Qt::LeftButton, {},
                        widget->mapFromGlobal(origin + QPointF(to)).toPoint());
}

TEST(RecorderPill, ClockAndLabels)
{
    Pill p;
    p.controller.show();
    RecorderPill* pill = p.controller.panel();
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->openButton()->accessibleName(), "Recording, 0:00. Open Ondrel");
    EXPECT_EQ(pill->bookmarkButton()->accessibleName(), "Add a bookmark");
    EXPECT_EQ(pill->stopButton()->accessibleName(), "Stop recording");
    p.controller.state().setClock(QStringLiteral("1:00:00"));
    EXPECT_EQ(pill->openButton()->accessibleName(), "Recording, 1:00:00. Open Ondrel");
    writeSnapshot(pill, "recorder-pill");
    p.controller.hide();
    EXPECT_FALSE(p.controller.panel());
    // The state outlives the panel.
    p.compositing = false;
    p.controller.show();
    EXPECT_EQ(p.controller.panel()->openButton()->accessibleName(),
              "Recording, 1:00:00. Open Ondrel");
    EXPECT_FALSE(p.controller.panel()->mask().isEmpty());
    writeSnapshot(p.controller.panel(), "recorder-pill-masked");
}

TEST(RecorderPill, PlacedOnTheScreenUnderThePointer)
{
    struct Case
    {
        const char* name;
        std::optional<QPointF> mouse;
        std::optional<qsizetype> main;
        bool noScreens;
        QPointF origin;
    };
    const Case cases[] = {
        {"primary", QPointF(500, 500), 0, false, QPointF(24, 64)},
        {"second screen", QPointF(1500, 100), 0, false, QPointF(1024, 24)},
        {"pointer on no screen: the main one", QPointF(1500, 700), 0, false, QPointF(24, 64)},
        {"no main screen: the first", std::nullopt, std::nullopt, false, QPointF(24, 64)},
        {"no screens at all", QPointF(10, 10), std::nullopt, true, QPointF(24, 24)},
    };
    for (const Case& c : cases) {
        Pill p;
        p.screens.mouse = c.mouse;
        p.screens.main = c.main;
        if (c.noScreens)
            p.screens.screens.clear();
        p.controller.show();
        if (!c.noScreens) // with no screens the frame cannot be read back through a flip
            EXPECT_EQ(p.controller.frame().topLeft(), c.origin) << c.name;
        else
            EXPECT_EQ(p.controller.panel()->pos() + QPoint(RecorderPillController::shadowMargin,
                                                           RecorderPillController::shadowMargin),
                      QPoint(24, -24 - RecorderPill::pillSize.height()))
                << c.name;
    }
}

TEST(RecorderPill, DragsAreClampedAndForgottenAfterAHide)
{
    Pill p;
    p.screens.mouse = QPointF(500, 500);
    p.controller.show();
    const QRectF start = p.controller.frame();
    auto drag = [&](QPointF by) {
        // The pill's coordinates: y down.
        p.controller.state().onDragChanged(QPointF(20, 20), QPointF(20, 20) + by);
    };
    drag(QPointF(100, -50));
    EXPECT_EQ(p.controller.frame().topLeft(), start.topLeft() + QPointF(100, 50));
    // Off the bottom-left of every screen: the screen it is on keeps it, 8 inside.
    drag(QPointF(-5000, 5000));
    EXPECT_EQ(p.controller.frame().topLeft(), QPointF(8, 48));
    // Onto the second screen: the one holding the moved frame's centre, 8 inside.
    drag(QPointF(1700, -100));
    EXPECT_EQ(p.controller.frame().topLeft(), QPointF(1800 - 8 - 190, 148));
    // Showing again while visible changes nothing.
    p.controller.show();
    EXPECT_EQ(p.controller.frame().topLeft(), QPointF(1602, 148));
    // After a hide it starts at the default place again.
    p.controller.hide();
    p.controller.show();
    EXPECT_EQ(p.controller.frame().topLeft(), start.topLeft());
}

TEST(RecorderPill, AMovedPressDragsAndClicksNothing)
{
    Pill p;
    p.screens.mouse = QPointF(500, 500);
    p.controller.show();
    RecorderPill* pill = p.controller.panel();
    ASSERT_TRUE(waitUntil([&] { return pill->isVisible(); }));
    QAbstractButton* stop = pill->stopButton();
    const QPoint centre = stop->rect().center();

    // Less than 3: a click.
    press(stop, centre, centre + QPoint(2, 0), 2);
    EXPECT_EQ(p.stops, 1);
    const QRectF before = p.controller.frame();
    EXPECT_EQ(before, p.controller.frame());

    // 3 or more: a drag. The pill follows the pointer, so the press ends over Stop again, and
    // Stop is not pressed.
    press(stop, centre, centre + QPoint(60, -30), 6);
    EXPECT_EQ(p.stops, 1);
    EXPECT_EQ(p.controller.frame().topLeft(), before.topLeft() + QPointF(60, 30));
    EXPECT_FALSE(stop->isDown());

    QTest::mouseClick(pill->bookmarkButton(), Qt::LeftButton);
    QTest::mouseClick(pill->openButton(), Qt::LeftButton);
    EXPECT_EQ(p.bookmarks, 1);
    EXPECT_EQ(p.opens, 1);

    // A drag started on the capsule's blank part moves it too.
    const QRectF moved = p.controller.frame();
    const QPoint blank(pill->capsuleRect().center().x() + 10, pill->capsuleRect().center().y());
    ASSERT_EQ(pill->childAt(blank), nullptr);
    press(pill, blank, blank + QPoint(40, 0), 4);
    EXPECT_EQ(p.controller.frame().topLeft(), moved.topLeft() + QPointF(40, 0));
}

TEST(RecorderPill, CallbacksEndWithTheirOwner)
{
    auto p = std::make_unique<Pill>();
    p->controller.show();
    auto drag = p->controller.state().onDragChanged;
    p.reset();
    drag(QPointF(0, 0), QPointF(50, 50)); // nothing to move, nothing to crash
}

} // namespace
