/*
 * Drives HotKeyManager through X11HotKeys and QtKeyMonitor on a live X server, with key strokes
 * injected by XTestKeyboard and a second xcb connection standing in for a competing program.
 * Injected keys come back as X events, so the tests spin the event loop before they read a press
 * count. Refused registrations are checked both by the error thrown and by the manager holding no
 * shortcut afterwards.
 */
#include "desktop/HotKeyManager.h"
#include "platform/KeyCodes.h"
#include "platform/KeyMonitor.h"
#include "platform/X11HotKeys.h"
#include "support/TestEnvironment.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "XTestKeyboard.h"

namespace {

// The default dictation shortcut; the window manager keeps Alt+Space for its window menu.
const DictationShortcut controlOptionSpace{49, KeyCodes::controlMask | KeyCodes::optionMask,
                                           QStringLiteral("Space")};

// Counts the raw key presses of one key that reach the application, to prove the server
// really repeated a held key.
struct PressCounter : QAbstractNativeEventFilter
{
    // X key codes start at 8, so zero matches no press until the test sets the real code.
    xcb_keycode_t keycode = 0;
    int presses = 0;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The type is tested before the event is read, because the pointer is an xcb event just
        // for that type. Masking with ~0x80 drops the bit X sets on events sent by another client,
        // leaving the plain event code.
        if (type == "xcb_generic_event_t" && (event->response_type & ~0x80) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t*>(event)->detail == keycode)
            ++presses;
        // False lets the event travel on, so counting does not keep it from the code under test.
        return false;
    }
};

struct HotKeys : ::testing::Test
{
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        ASSERT_TRUE(keyboard.isOpen());
    }

    XTestKeyboard keyboard;
    X11HotKeys system;
    QtKeyMonitor monitor;
};

TEST_F(HotKeys, a_press_reaches_on_pressed_once_with_num_lock_off_and_on_and_when_held)
{
    HotKeyManager manager(1, system, monitor, {});
    int presses = 0;
    manager.onPressed = [&] { ++presses; };
    manager.registerShortcut(controlOptionSpace);

    keyboard.tap({XK_Control_L, XK_Alt_L, XK_space});
    spinEventLoop(200);
    EXPECT_EQ(presses, 1);

    // Num Lock is part of the modifier state X compares with a key grab, so a grab for Control and
    // Alt alone would miss this press. The count has to go from 1 to 2.
    keyboard.tap({XK_Num_Lock});
    keyboard.tap({XK_Control_L, XK_Alt_L, XK_space});
    spinEventLoop(200);
    // A second tap switches the lock off again, so the held-key part below runs without it.
    keyboard.tap({XK_Num_Lock});
    EXPECT_EQ(presses, 2) << "Num Lock on";

    PressCounter counter;
    counter.keycode = XKeysymToKeycode(keyboard.display(), XK_space);
    qApp->installNativeEventFilter(&counter);
    keyboard.down(XK_Control_L);
    keyboard.down(XK_Alt_L);
    keyboard.down(XK_space);
    // The key stays down long enough for auto-repeat to set in. The counter may see many presses,
    // yet the manager's count may rise just from 2 to 3.
    spinEventLoop(1500);
    keyboard.up(XK_space);
    keyboard.up(XK_Alt_L);
    keyboard.up(XK_Control_L);
    spinEventLoop(200);
    qApp->removeNativeEventFilter(&counter);
    EXPECT_GT(counter.presses, 1) << "the server did not repeat the held key";
    EXPECT_EQ(presses, 3) << "held with auto-repeat";
}

TEST_F(HotKeys, the_window_managers_alt_space_is_unavailable)
{
    // openbox, as installed, opens its window menu with Alt+Space.
    HotKeyManager manager(3, system, monitor, {});
    EXPECT_THROW(manager.registerShortcut({49, KeyCodes::optionMask, QStringLiteral("Space")}),
                 HotKeyError);
    EXPECT_FALSE(manager.registeredShortcut());
}

TEST_F(HotKeys, a_shortcut_another_program_holds_is_unavailable)
{
    // Control+Alt+K taken by another client on every lock variant it might need.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const xcb_keycode_t k = XKeysymToKeycode(keyboard.display(), XK_k);
    // The checked request is confirmed by a round trip to the server, where a null error means
    // success, so the competing grab is in place before the manager tries the same keys.
    xcb_void_cookie_t cookie =
        xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, k,
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    ASSERT_EQ(xcb_request_check(other, cookie), nullptr);

    HotKeyManager manager(2, system, monitor, {});
    try {
        manager.registerShortcut(
            {40, KeyCodes::controlMask | KeyCodes::optionMask, QStringLiteral("K")});
        // A non-fatal failure, so the test still goes on to disconnect the other client.
        ADD_FAILURE() << "registered a shortcut another program holds";
    } catch (const HotKeyError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "That shortcut is already in use. Choose another one.");
    }
    EXPECT_FALSE(manager.registeredShortcut());
    // Closing the connection makes the server drop that client's key grabs.
    xcb_disconnect(other);

    // Once the other program is gone the shortcut can be had.
    manager.registerShortcut(
        {40, KeyCodes::controlMask | KeyCodes::optionMask, QStringLiteral("K")});
    EXPECT_TRUE(manager.registeredShortcut());
}

} // namespace
