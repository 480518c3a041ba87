#include "desktop/TargetProcess.h"
#include "pages/notes/RecorderPillController.h"
#include "platform/X11PanelHints.h"
#include "platform/X11WindowSystem.h"
#include "support/TestEnvironment.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include "desktop/XTestKeyboard.h"
#include "support/DesktopUser.h"

namespace {

struct RecorderPillDesktop : ::testing::Test, DesktopUser
{
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        ASSERT_TRUE(keyboard.isOpen());
    }
};

TEST_F(RecorderPillDesktop, ThePillWorksBesideAFocusedFieldInAnotherProgram)
{
    // The recording's owner: the pill shows while this program is not the active one.
    QWidget mainWindow;
    mainWindow.resize(400, 300);
    mainWindow.show();
    mainWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow));

    RecorderPillController controller;
    int bookmarks = 0;
    int stops = 0;
    bool recording = true;
    const auto ownersRule = [&] {
        const bool inFront = QGuiApplication::applicationState() == Qt::ApplicationActive &&
                             mainWindow.isVisible() && !mainWindow.isMinimized();
        if (!recording || inFront)
            controller.hide();
        else
            controller.show();
    };
    controller.setActions([&] { ++stops, recording = false, ownersRule(); }, [&] { ++bookmarks; },
                          [&] {
                              mainWindow.show();
                              X11::activateWindow(quint32(mainWindow.winId()));
                          });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, ownersRule);

    TargetProcess app(QStringLiteral(ONDREL_TARGET_APP), {});
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitUntil([&] { return frontIs(app.pid); }));
    const RunningApplication other = *windows.frontmostApplication();
    ASSERT_TRUE(app.command(QStringLiteral("text line ")));
    ASSERT_TRUE(app.command(QStringLiteral("focus line")));
    ownersRule();
    ASSERT_TRUE(waitUntil([&] { return controller.panel() && controller.panel()->isVisible(); }))
        << "the pill did not appear while the other program was in front";
    QPointer<RecorderPill> pill = controller.panel();
    ASSERT_TRUE(pointer.placed(pill->windowHandle()));
    QString expected;
    type(app, QStringLiteral("ab"), expected);

    // Its bookmark adds a bookmark and every typed letter still lands in the field.
    pointer.click(pill->bookmarkButton()->mapToGlobal(pill->bookmarkButton()->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return bookmarks == 1; }));
    type(app, QStringLiteral("cd"), expected);
    EXPECT_TRUE(frontIs(app.pid));

    // A drag started on Stop moves the pill with the pointer, so it ends over Stop again: the
    // recording goes on.
    const QRect available = pill->screen()->availableGeometry();
    QPoint stopCentre = pill->stopButton()->mapToGlobal(pill->stopButton()->rect().center());
    const QPoint start = pill->pos();
    pointer.drag(stopCentre, stopCentre + QPoint(200, -150));
    waitUntil([&] { return !pill || pill->pos() == start + QPoint(200, -150); });
    ASSERT_EQ(stops, 0) << "the drag pressed Stop";
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->pos(), start + QPoint(200, -150));
    // Dragged past the screen's corner, it stays inside.
    stopCentre = pill->stopButton()->mapToGlobal(pill->stopButton()->rect().center());
    pointer.drag(stopCentre, QPoint(available.right() + 300, available.top() - 300));
    EXPECT_TRUE(waitUntil([&] { return pill->pos().x() > available.center().x(); }));
    const QRect capsule(pill->mapToGlobal(pill->capsuleRect().topLeft()), RecorderPill::pillSize);
    EXPECT_TRUE(available.adjusted(7, 7, -7, -7).contains(capsule))
        << capsule.x() << "," << capsule.y();
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(recording);
    type(app, QStringLiteral("ef"), expected);

    // A click on the clock shows the main window; the pill goes once it is in front.
    pointer.click(pill->openButton()->mapToGlobal(pill->openButton()->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return !controller.panel(); }))
        << "the pill stayed while the main window was in front";

    // Back in the other program, the pill is back at its default place; Stop ends it.
    ASSERT_TRUE(app.command(QStringLiteral("focus line")));
    windows.activate(other);
    ASSERT_TRUE(waitUntil([&] { return controller.panel() && controller.panel()->isVisible(); }));
    pill = controller.panel();
    ASSERT_TRUE(pointer.placed(pill->windowHandle()));
    EXPECT_LT(pill->pos().x(), available.center().x());
    pointer.click(pill->stopButton()->mapToGlobal(pill->stopButton()->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return stops == 1 && !controller.panel(); }));
}

} // namespace
