/*
 * Sends real widget key events to a line edit while a hot key manager holds Alt+Space, and checks
 * that the shortcut is counted as presses and leaves no space in the field.
 */
#include "HotKeyFakes.h"

#include "desktop/HotKeyManager.h"
#include "platform/KeyCodes.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(KeyMonitor, the_shortcut_pressed_in_our_own_window_is_one_press_and_never_typed)
{
    FakeGlobalHotKeys system;
    QtKeyMonitor monitor;
    HotKeyManager manager(1, system, monitor, {});
    int presses = 0;
    manager.onPressed = [&] { ++presses; };
    manager.registerShortcut({49, KeyCodes::optionMask, QStringLiteral("Space")});

    QLineEdit field;
    field.show();
    QTest::keyClick(&field, Qt::Key_Space, Qt::AltModifier);
    EXPECT_EQ(presses, 1);
    QTest::keyPress(&field, Qt::Key_Space, Qt::AltModifier); // held: auto-repeats follow
    // The final true marks this as an auto-repeat. The key has not been released since the second
    // press, so the count must stay at 2.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::AltModifier, QStringLiteral(" "), true);
    QCoreApplication::sendEvent(&field, &repeat);
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(field.text(), "");

    // Other modifiers, and other keys, go on to the field.
    QTest::keyClick(&field, Qt::Key_Space, Qt::ShiftModifier);
    QTest::keyClick(&field, Qt::Key_K);
    EXPECT_EQ(field.text(), " k");
    EXPECT_EQ(presses, 2);
}

} // namespace
