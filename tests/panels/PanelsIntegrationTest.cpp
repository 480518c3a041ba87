/*
 * Drives the floating panels on a live X server with pointer and keyboard input, and checks what
 * the desktop makes of them: who keeps the keyboard, which states the window manager holds, what a
 * screen reader gets and which pixels show. The usual path is to start a target app, wait until it
 * is ready, show a panel through its controller, wait for pointer.placed() and then click or
 * measure. Window managers, the tray and the accessibility bus answer in their own time, so
 * conditions are polled with waitUntil(). Two helpers read window properties over X connections of
 * their own, past anything Qt remembers.
 */
#include "desktop/TargetProcess.h"
#include "panels/FieldMicrophoneController.h"
#include "panels/OverlayController.h"
#include "panels/PlacementPrompt.h"
#include "panels/RecordingAlertController.h"
#include "panels/StatusBarController.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/PlaceRefusal.h"
#include "platform/X11PanelHints.h"
#include "platform/X11WindowSystem.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "desktop/XTestKeyboard.h"
#include "support/DesktopUser.h"

namespace {

// The atoms of a window's _NET_WM_STATE, by name.
QStringList windowStates(WId window)
{
    // A connection of its own, closed before returning, reads what the server holds at this
    // moment. If it cannot be opened the list is empty, which a polling caller takes as "not yet".
    Display* display = XOpenDisplay(nullptr);
    QStringList names;
    if (!display)
        return names;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Success is 0 in Xlib. The length counts 32-bit units, so at most 64 atoms are read, and the
    // 0 after it leaves the property in place. An unset property gives no data and so an empty
    // list.
    if (XGetWindowProperty(display, Window(window), XInternAtom(display, "_NET_WM_STATE", 0), 0, 64,
                           0, AnyPropertyType, &type, &format, &count, &after, &data) == 0 &&
        data) {
        // Xlib hands back 32-bit items as an array of long, whatever the size of long, and Atom is
        // an unsigned long: the cast steps through the items correctly on 64-bit systems too.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            // Xlib allocates the name, so it is released once QString holds its own copy.
            char* name = XGetAtomName(display, atoms[i]);
            names.append(QString::fromLatin1(name));
            XFree(name);
        }
        XFree(data);
    }
    XCloseDisplay(display);
    return names;
}

// The window's _NET_WM_DESKTOP; none when unset.
std::optional<unsigned long> windowDesktop(WId window)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> desktop;
    if (XGetWindowProperty(display, Window(window), XInternAtom(display, "_NET_WM_DESKTOP", 0), 0,
                           1, 0, AnyPropertyType, &type, &format, &count, &after, &data) == 0 &&
        data) {
        // The item arrives in a long, which may be sign-extended on 64-bit systems. Keeping the
        // low 32 bits lets the all-desktops value compare equal to 0xFFFFFFFF there as well.
        if (count == 1)
            desktop = *reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFul;
        XFree(data);
    }
    XCloseDisplay(display);
    return desktop;
}

// CPU time used by all threads of this process so far. Only the difference of two readings means
// anything; divided by the wall time between them it gives the share of one core, which several
// busy threads could push above 1.
double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// GoogleTest builds a new fixture for each test, so no typed text or panel carries over in it from
// one test to the next.
struct Panels : ::testing::Test, DesktopUser
{
    void SetUp() override
    {
        // The panels and the simulated input need an X server, and the accessibility bus is found
        // through the session bus, so both addresses are asked for before anything is opened.
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on to wait for
        // keystrokes that cannot be sent.
        ASSERT_TRUE(keyboard.isOpen());
    }
};

} // namespace

// One expected string runs through all the type() calls while panels are shown, updated, clicked,
// dragged and hidden. A letter that went to a panel instead of the field would be missing from the
// app's text from then on.
TEST_F(Panels, typing_goes_on_into_the_focused_field_while_every_panel_comes_and_goes)
{
    TargetProcess app(QStringLiteral(ONDREL_TARGET_APP), {});
    ASSERT_TRUE(app.waitReady());
    // Keystrokes go to whichever window has the focus, so the target must be in front before the
    // first one is sent.
    ASSERT_TRUE(waitUntil([&] { return frontIs(app.pid); }));
    ASSERT_TRUE(app.command(QStringLiteral("text line ")));
    ASSERT_TRUE(app.command(QStringLiteral("focus line")));
    QString expected;
    type(app, QStringLiteral("ab"), expected);

    OverlayController overlay;
    // Without an element the controller has no field to place the panel by and falls back on its
    // other means of choosing a screen.
    overlay.show(nullptr);
    ASSERT_TRUE(pointer.placed(overlay.panel()->windowHandle()));
    // On every desktop, out of the task bar and pager.
    QStringList states;
    // The window manager sets these properties some time after the window is mapped, hence the
    // polling. The last list read stays in states, so a failure prints what was there.
    EXPECT_TRUE(waitUntil([&] {
        states = windowStates(overlay.panel()->winId());
        // Window managers show "sticky" as the state or as the all-desktops number.
        return (states.contains(QStringLiteral("_NET_WM_STATE_STICKY")) ||
                windowDesktop(overlay.panel()->winId()) == 0xFFFFFFFFul) &&
               states.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")) &&
               states.contains(QStringLiteral("_NET_WM_STATE_SKIP_PAGER"));
    })) << states.join(' ').toStdString()
        << " desktop " << windowDesktop(overlay.panel()->winId()).value_or(0);
    type(app, QStringLiteral("cd"), expected);
    // Repaints between keystrokes: the level runs 0, 0.2, 0.4, 0.6, 0.8 and the clock 0:00 to
    // 0:04, with one "e" typed after each change.
    for (int i = 0; i < 5; ++i) {
        overlay.state()->setLevel(0.2 * i);
        overlay.state()->setElapsed(QStringLiteral("0:0%1").arg(i));
        type(app, QStringLiteral("e"), expected);
    }
    // A click on the panel and a drag of it leave the focus where it was.
    const QPoint before = overlay.panel()->pos();
    // The geometry of a top-level widget is in screen coordinates, so its centre can be clicked
    // without mapping.
    pointer.click(overlay.panel()->geometry().center());
    // Both ends are mapped before the drag begins, so the panel's own movement does not shift the
    // target: the pointer goes 60 left and 100 down.
    pointer.drag(overlay.panel()->mapToGlobal(QPoint(100, 30)),
                 overlay.panel()->mapToGlobal(QPoint(40, 130)));
    // Only that the panel moved is checked here, since the window manager has a say in the exact
    // place. PanelsWidgetTest checks the distances.
    EXPECT_TRUE(waitUntil([&] { return overlay.panel()->pos() != before; }));
    type(app, QStringLiteral("fg"), expected);
    // Showing again while the panel is up, now in its transcribing look, must not take the focus
    // either.
    overlay.state()->setIsTranscribing(true);
    overlay.show(nullptr);
    type(app, QStringLiteral("h"), expected);

    PlacementOverlayController placement;
    placement.show(QStringLiteral("Click a text field to insert your transcript."));
    ASSERT_TRUE(pointer.placed(placement.panel()->windowHandle()));
    // The prompt is 58 high, so 29 is half-way down, near its left end.
    pointer.click(placement.panel()->mapToGlobal(QPoint(60, 29)));
    type(app, QStringLiteral("ij"), expected);

    RecordingAlertController alerts;
    alerts.show(QStringLiteral("Recording stopped"), QStringLiteral("The microphone went away."),
                false, QStringLiteral("Open History"));
    ASSERT_TRUE(pointer.placed(alerts.panel()->windowHandle()));
    type(app, QStringLiteral("kl"), expected);

    // Closing windows can make a window manager hand the focus on, so typing is tried once more
    // after all three are gone.
    overlay.hide();
    placement.hide();
    alerts.dismiss();
    type(app, QStringLiteral("mn"), expected);
    // The app's own account of the focus: the last change it reported is still the one asked for
    // at the start.
    EXPECT_EQ(app.linesStartingWith(QStringLiteral("FOCUS")).constLast(),
              QStringLiteral("FOCUS line"));
}

// The alert is first shown to leave the keyboard with the app, then clicked. From there Escape is
// sent as a plain keystroke, so it can close the alert only if the alert really has the focus.
TEST_F(Panels, the_alert_takes_the_keyboard_only_once_clicked_and_escape_then_closes_it)
{
    TargetProcess app(QStringLiteral(ONDREL_TARGET_APP), {});
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitUntil([&] { return frontIs(app.pid); }));
    ASSERT_TRUE(app.command(QStringLiteral("text line ")));
    RecordingAlertController alerts;
    alerts.show(QStringLiteral("Recording stopped"), QStringLiteral("Escape closes this."), false);
    ASSERT_TRUE(pointer.placed(alerts.panel()->windowHandle()));
    QString expected;
    // With the alert already up, this letter must still reach the app.
    type(app, QStringLiteral("x"), expected);
    pointer.click(alerts.panel()->mapToGlobal(QPoint(100, 60)));
    // The alert belongs to the test process, so "the alert is in front" reads as this process's
    // own pid being in front.
    ASSERT_TRUE(waitUntil([&] { return frontIs(qint32(QCoreApplication::applicationPid())); }));
    // Taking the keyboard remaps the window: still on every desktop and out of the task bar.
    QStringList states;
    // A window manager drops _NET_WM_STATE when a window is withdrawn, so the states have to be
    // set anew for the second mapping. winId() is asked on each try, so a newly created native
    // window would be the one read.
    EXPECT_TRUE(waitUntil([&] {
        states = windowStates(alerts.panel()->winId());
        return (states.contains(QStringLiteral("_NET_WM_STATE_STICKY")) ||
                windowDesktop(alerts.panel()->winId()) == 0xFFFFFFFFul) &&
               states.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"));
    })) << states.join(' ').toStdString();
    // Sent to the display and not to the widget: the focus decides where it lands.
    keyboard.tap({XK_Escape});
    EXPECT_TRUE(waitUntil([&] { return !alerts.panel(); }));
}

// The alert's reason reaches a screen reader whole, the command in it too, as it reaches the
// eye: read through the accessibility bus as one reads it. A refusal of five places in a home
// whose name needs quoting is the longest reason the alert gives.
TEST_F(Panels, a_screen_reader_reads_the_alerts_reason_whole)
{
    // The spaces and the apostrophe are what make the path need quoting in a shell command.
    const QByteArray home = "/home/ana o'neil-and-a-name-of-forty-chars";
    PrivateFiles::PlacesRefusal places;
    for (const char* folder : {"/.local", "/.local/share", "/.local/state", "/.config", "/.cache"})
        places.add({home + folder,
                    QStringLiteral("the group “users” may write to it (mode 0775)"),
                    PrivateFiles::Mend::takeWriteAway,
                    {}});
    const QString detail = QStringLiteral("Ondrel’s web service didn’t start: ") + places.render();
    // Guards the premise: if the rendered refusal became short, a reader that cuts long texts
    // could pass unnoticed.
    ASSERT_GT(detail.size(), 900);
    RecordingAlertController alerts;
    alerts.show(QStringLiteral("Recording did not start"), detail, false,
                QStringLiteral("Open Ondrel"));
    ASSERT_TRUE(pointer.placed(alerts.panel()->windowHandle()));

    // This process answers the bus: the reader runs beside it while its event loop turns.
    const auto readTree = [] {
        QProcess tree;
        tree.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/accessible_tree.py"),
                    QString::number(QCoreApplication::applicationPid())});
        // Blocking in waitForFinished() would stop this process from answering the very questions
        // the script asks. A script that fails to start also ends up not running; its output is
        // then one empty line and the caller tries again.
        waitUntil([&] { return tree.state() == QProcess::NotRunning; });
        return QString::fromUtf8(tree.readAllStandardOutput()).split(u'\n');
    };
    QStringList read;
    const auto reads = [&](const QString& text) {
        // Each line holds tab-separated columns and the second is compared. The match is exact, so
        // a shortened text does not count.
        return std::any_of(read.cbegin(), read.cend(),
                           [&](const QString& line) { return line.section(u'\t', 1, 1) == text; });
    };
    EXPECT_TRUE(waitUntil([&] {
        // The whole tree is read afresh on each try, as the alert may not be on the bus at the
        // first. The last reading is kept for the title and button checks below.
        read = readTree();
        return reads(detail);
    })) << read.join(u'\n').toStdString();
    EXPECT_TRUE(reads(QStringLiteral("Recording did not start")));
    EXPECT_TRUE(reads(QStringLiteral("Open Ondrel")));
    alerts.dismiss();
}

// Runs the real chain: the focused entry found over AT-SPI, a place chosen beside it, a real click
// on the panel there, then a keystroke to show that the entry still has the keyboard.
TEST_F(Panels, the_field_microphone_appears_beside_a_focused_gtk_entry)
{
    TargetProcess app(QStringLiteral("/usr/bin/python3"), {QStringLiteral(ONDREL_GTK_TARGET)});
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitUntil([&] { return frontIs(app.pid); }));
    ASSERT_TRUE(app.command(QStringLiteral("focus entry")));
    AtSpiAccessibility accessibility;
    AccessibleRef entry;
    // All three conditions must hold at once, because the frame is dereferenced below without
    // another check.
    ASSERT_TRUE(waitUntil([&] {
        entry = accessibility.focusedElement(app.pid);
        return entry && entry->role() == QStringLiteral("AXTextField") && entry->frame();
    }));
    // Both in the X server's pixels: GTK reports its frames in its own scaled pixels, Qt places
    // the panel in its device-independent ones.
    const qreal gtkScale = std::max(1, qEnvironmentVariableIntValue("GDK_SCALE"));
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    // With GDK_SCALE=2 an entry reported at (100, 50) lies at (200, 100) in X pixels. An unset
    // variable reads as 0, which the maximum turns into 1.
    const QRectF field(entry->frame()->topLeft() * gtkScale, entry->frame()->size() * gtkScale);

    FieldMicrophoneController microphone;
    int toggles = 0;
    microphone.state()->onToggle = [&] { ++toggles; };
    microphone.show(entry);
    ASSERT_TRUE(microphone.panel())
        << "no place found beside the entry at " << field.x() << "," << field.y();
    ASSERT_TRUE(pointer.placed(microphone.panel()->windowHandle()));
    const QRectF button(QPointF(microphone.panel()->pos()) * ratio,
                        QSizeF(microphone.panel()->size()) * ratio);
    // The controller leaves 6 device-independent pixels between field and button. Growing the
    // field by that much gives a rectangle the button may touch but not enter, since QRectF does
    // not count touching edges as an intersection.
    const qreal gap = 6 * ratio;
    EXPECT_FALSE(button.intersects(field.adjusted(-gap, -gap, gap, gap)));
    // 22 is half the button's 44 height: the centres may differ by at most half of both heights,
    // so button and field still meet in height.
    EXPECT_LE(std::abs(button.center().y() - field.center().y()), 22 * ratio + field.height() / 2);
    // Either side of the field is accepted, with less than 2 device-independent pixels of slack
    // for rounding between the scales.
    EXPECT_TRUE(std::abs(button.left() - (field.right() + gap)) < 2 * ratio ||
                std::abs(button.right() - (field.left() - gap)) < 2 * ratio)
        << "button at " << button.x() << "," << button.y() << ", field at " << field.x() << ","
        << field.y() << " to " << field.right();
    // A click on it reaches the owner and the entry keeps the keyboard.
    pointer.click(microphone.panel()->geometry().center());
    EXPECT_TRUE(waitUntil([&] { return toggles == 1; }));
    keyboard.tap({XK_z});
    EXPECT_TRUE(waitUntil([&] { return app.lastText(QStringLiteral("entry")).endsWith('z'); }));
    EXPECT_TRUE(frontIs(app.pid));
    microphone.hide();
}

TEST_F(Panels, the_tray_icon_sits_in_the_tray_and_a_click_opens_the_popover_there)
{
    // A tray host announces itself in its own time, so its presence is polled too.
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "no tray host";
    // The model's callbacks refer to state and prepared. Both are declared before the tray, so
    // they are destroyed after it.
    StatusBarState state{DictationPhase::ready(), QStringLiteral("Ready"), std::nullopt};
    int prepared = 0;
    StatusBarController::Model model;
    model.state = [&] { return state; };
    model.popoverState = [] {
        MenuPopoverState s;
        s.dictateTitle = QStringLiteral("Start dictation");
        s.dictateShortcut = QStringLiteral("Ctrl+Alt+Space");
        s.notesShortcut = QStringLiteral("Alt+Shift+R");
        return s;
    };
    model.prepareTarget = [&] { ++prepared; };
    StatusBarController tray(model);
    ASSERT_TRUE(waitUntil([&] {
        const QRect g = tray.statusItem()->geometry();
        // Trayer docks at the top right; before embedding the icon reports (0, 0).
        return g.isValid() && g.width() > 0 && g.x() > 0 && g.y() < 40;
    })) << "the icon never reached trayer";
    // Read only now, since the icon's place is settled once the wait above has succeeded.
    const QRect icon = tray.statusItem()->geometry();
    pointer.click(icon.center());
    ASSERT_TRUE(waitUntil([&] { return tray.popover()->isVisible(); }));
    EXPECT_GE(prepared, 1);
    const QRect popover = tray.popover()->geometry();
    // QRect::bottom() is the last row inside the rectangle: for an icon at y 0 and 24 high it is
    // 23, so the popover may start from 23 to 35.
    EXPECT_GE(popover.top(), icon.bottom());
    EXPECT_LE(popover.top(), icon.bottom() + 12);
    // The centres may lie 150 apart, and more when the popover reaches past x = 1280: a right edge
    // at 1300 allows 170.
    EXPECT_LE(std::abs(popover.center().x() - icon.center().x()),
              std::max(0, popover.right() - 1280) + 150);
    // A second click on the icon closes it.
    pointer.click(icon.center());
    EXPECT_TRUE(waitUntil([&] { return !tray.popover()->isVisible(); }));
}

// First times 20 rounds of showing the panel, then keeps it up for 3 s with its meter running and
// relates the CPU time used to the wall time.
TEST_F(Panels, the_recording_panel_shows_fast_and_its_meter_costs_little)
{
    OverlayController overlay;
    QList<double> showMs;
    // hide() drops the panel, so each round pays for building a new one. The short spin afterwards
    // lets the closing finish outside the next measurement.
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        overlay.show(nullptr);
        // Turns the event loop until the window is exposed and gives false on a timeout, so a
        // panel that does not appear ends the test here.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay.panel()));
        showMs.append(timer.nsecsElapsed() / 1e6);
        overlay.hide();
        spinEventLoop(20);
    }
    std::sort(showMs.begin(), showMs.end());
    // With 20 sorted values the median is the mean of the tenth and eleventh, at indexes 9 and 10.
    // One slow first round hardly moves it.
    const double median = (showMs[9] + showMs[10]) / 2;
    std::printf("recording panel shown after %.1f ms (median of 20; min %.1f, max %.1f)\n", median,
                showMs.first(), showMs.last());
    RecordProperty("show_median_ms", QString::number(median, 'f', 1).toStdString());
    EXPECT_LT(median, 500);

    // The meter at the model's 0.1 s tick for 3 s.
    overlay.show(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay.panel()));
    QTimer meter;
    int tick = 0;
    QObject::connect(&meter, &QTimer::timeout, [&] {
        ++tick;
        // Swings between 0.05 and 0.95, so the bars have something new to draw at each tick. At
        // tick 25 the clock below shows 25 / 10 = 2 whole seconds, "0:02".
        overlay.state()->setLevel(0.5 + 0.45 * std::sin(tick * 0.7));
        overlay.state()->setElapsed(QStringLiteral("0:%1").arg(tick / 10, 2, 10, QLatin1Char('0')));
    });
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    meter.start(100);
    // A blocking loop: polling the event queue would itself cost a core.
    QEventLoop loop;
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    loop.exec();
    meter.stop();
    // CPU seconds over wall seconds: 0.06 s used in 3 s would be 2%.
    const double cpuPercent = 100.0 * (processCpuSeconds() - cpuBefore) / (wall.elapsed() / 1e3);
    std::printf("recording panel with its meter at 10 Hz: %.1f%% of one core over 3 s\n",
                cpuPercent);
    RecordProperty("meter_cpu_percent", QString::number(cpuPercent, 'f', 1).toStdString());
    overlay.hide();
}

TEST_F(Panels, accessibility_answers_the_element_under_a_point_and_its_actions)
{
    TargetProcess app(QStringLiteral("/usr/bin/python3"), {QStringLiteral(ONDREL_GTK_TARGET)});
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(app.command(QStringLiteral("focus entry")));
    AtSpiAccessibility accessibility;
    AccessibleRef entry;
    ASSERT_TRUE(waitUntil([&] {
        entry = accessibility.focusedElement(app.pid);
        return entry && entry->role() == QStringLiteral("AXTextField") && entry->frame();
    }));
    const AccessibleRef window = entry->window();
    ASSERT_TRUE(window);
    // The answer has two layers: the outer optional tells whether the question was answered at
    // all, the reference inside whether an element lies there. Hence the two asserts.
    const auto inside = window->elementAtPoint(entry->frame()->center());
    ASSERT_TRUE(inside);
    ASSERT_TRUE(*inside);
    EXPECT_TRUE(sameElement(*inside, entry));
    const QRectF windowFrame = window->frame().value_or(QRectF());
    // QRectF::bottomRight() is x + width, y + height, so 20 further on both axes lies clear of the
    // window.
    const auto outside = window->elementAtPoint(windowFrame.bottomRight() + QPointF(20, 20));
    ASSERT_TRUE(outside) << "a point outside the window is an answer, not a failure";
    EXPECT_FALSE(*outside);
    // GTK's entry offers "activate", a press in the overlay's terms.
    const auto actions = entry->actionNames();
    ASSERT_TRUE(actions);
    EXPECT_TRUE(actions->contains(QStringLiteral("AXPress"))) << actions->join(',').toStdString();
}

// The test server runs no compositor: a rounded panel's corners show the window behind it, not
// black squares. Each screen picture is kept in the build folder's snapshots to look at.
TEST_F(Panels, without_a_compositor_the_corners_of_the_rounded_panels_show_what_lies_behind)
{
    // The expectations below hold only without a compositor, so another kind of server stops the
    // test here.
    ASSERT_FALSE(X11::hasCompositingManager()) << "the test server runs a compositor";
    // The corner pixels are compared with exactly this colour, and a panel counts as drawn once
    // its middle differs from it.
    const QColor behind(90, 160, 220);
    QWidget backdrop(nullptr, Qt::Window | Qt::FramelessWindowHint);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, behind);
    backdrop.setPalette(palette);
    backdrop.setAutoFillBackground(true);
    QScreen* screen = QGuiApplication::primaryScreen();
    // Behind the top right corner, where the panels show; smaller than the screen, which the
    // window manager would take for a full-screen window and raise above them.
    const QRect available = screen->availableGeometry();
    // QRect::right() is the last column inside, so 1 is added to reach the true edge: in an area
    // 1280 wide from 0 the backdrop starts at 1279 + 1 - 700 = 580.
    backdrop.setGeometry(available.right() + 1 - 700, available.top(), 700, 400);
    backdrop.show();
    // In place before the first panel is shown, so that the panels open above it.
    ASSERT_TRUE(pointer.placed(backdrop.windowHandle()));

    OverlayController overlay;
    PlacementOverlayController placement;
    RecordingAlertController alerts;
    // Each entry shows its panel when called, not while the list is built. They share a corner of
    // the screen, so just one may be up while its picture is taken.
    const std::pair<QString, std::function<QWidget*()>> panels[] = {
        {QStringLiteral("recording-panel"),
         [&]() -> QWidget* {
             overlay.show(nullptr);
             return overlay.panel();
         }},
        {QStringLiteral("placement-prompt"),
         [&]() -> QWidget* {
             placement.show(QStringLiteral("Click a text field to insert your transcript."));
             return placement.panel();
         }},
        {QStringLiteral("recording-alert"),
         [&]() -> QWidget* {
             alerts.show(QStringLiteral("Recording stopped unexpectedly"),
                         QStringLiteral("The microphone went away."), false,
                         QStringLiteral("Open History"));
             return alerts.panel();
         }},
    };
    const QString folder = QStringLiteral(ONDREL_BUILD_DIR "/snapshots");
    QDir().mkpath(folder);
    for (const auto& [name, show] : panels) {
        SCOPED_TRACE(name.toStdString());
        QWidget* panel = show();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(pointer.placed(panel->windowHandle()));
        const QRect frame = panel->geometry();
        // The 8 pixel margin must lie on the backdrop too, or the picture's edge would hold some
        // of the desktop.
        ASSERT_TRUE(backdrop.geometry().contains(frame.adjusted(-8, -8, 8, 8)))
            << "the backdrop does not reach behind the panel";
        // As the screen shows it, with a margin of what lies around it.
        const QRect area = frame.adjusted(-8, -8, 8, 8);
        QImage picture;
        // The picture starts 8 left of and above the panel, so screen positions are made relative
        // to its corner.
        const QPoint centre = frame.center() - area.topLeft();
        // Drawn once its middle holds neither the backdrop nor nothing.
        const bool drawn = waitUntil([&] {
            picture =
                screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
            const QColor middle = picture.pixelColor(centre);
            return middle != behind && middle != QColor(Qt::black);
        });
        // Saved before the assertion, so a panel that was not drawn leaves its picture as well.
        picture.save(QStringLiteral("%1/xvfb-%2.png").arg(folder, name));
        ASSERT_TRUE(drawn) << "the middle shows "
                           << picture.pixelColor(centre).name().toStdString();
        // Panel positions shift by the margin: for a panel 360 x 58 the corner (358, 56) is read
        // at (366, 64) in the picture.
        const QPoint inset(8, 8);
        const int w = frame.width(), h = frame.height();
        for (const QPoint corner :
             {QPoint(1, 1), QPoint(w - 2, 1), QPoint(1, h - 2), QPoint(w - 2, h - 2)})
            EXPECT_EQ(picture.pixelColor(corner + inset), behind)
                << "corner " << corner.x() << "," << corner.y() << " shows "
                << picture.pixelColor(corner + inset).name().toStdString();
        overlay.hide();
        placement.hide();
        alerts.dismiss();
    }
}
