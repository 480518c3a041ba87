/*
 * Checks on a real X display that showing the main window a second time raises it above another
 * program. The controller shows its window, a GTK window run by a Python process then takes the
 * front, and a second show() must win it back. Each step waits on the root window's
 * _NET_ACTIVE_WINDOW property, so a window manager that maintains it has to be running.
 */
#include "platform/Defaults.h"
#include "platform/X11Support.h"
#include "shell/MainWindowController.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QMainWindow>
#include <QProcess>

#include <gtest/gtest.h>

#include <xcb/xproto.h>

namespace {

quint32 activeWindow()
{
    return X11::cardinalProperty(X11::rootWindow(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW)
        .value_or(0);
}

} // namespace

// Another program's window in front: showing the main window again brings it forward, as a
// second start or the tray asks from the background.
TEST(MainWindowIntegration, ShowingRaisesTheWindowAboveAnotherProgram)
{
    if (TestEnvironment::require("DISPLAY").isEmpty())
        GTEST_SKIP();
    auto defaults = Defaults::inMemory();
    MainWindowController controller(*defaults, {});
    controller.show(AppSection::home);
    const quint32 ours = quint32(controller.window()->winId());
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == ours; }, 10000));

    QProcess other;
    other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    other.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
window = Gtk.Window(title='Other program')
window.connect('destroy', Gtk.main_quit)
window.show_all()
window.present()
Gtk.main()
)")});
    // Zero, meaning no active window, may appear while focus moves and does not count as the other
    // program.
    ASSERT_TRUE(waitUntil([&] { return activeWindow() != ours && activeWindow() != 0; }, 10000))
        << "the other program did not come to the front";

    controller.show(AppSection::settings);
    EXPECT_TRUE(waitUntil([&] { return activeWindow() == ours; }, 10000));
    other.kill();
    other.waitForFinished(5000);
}
