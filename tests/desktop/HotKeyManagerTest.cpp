#include "HotKeyFakes.h"

#include "desktop/HotKeyManager.h"
#include "platform/KeyCodes.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const DictationShortcut optionSpace{49, KeyCodes::optionMask, QStringLiteral("Space")};
const DictationShortcut optionShiftR{15, KeyCodes::optionMask | KeyCodes::shiftMask,
                                     QStringLiteral("R")};

struct Managers : ::testing::Test
{
    // The fakes are declared ahead of the managers, which are constructed with them; members are
    // destroyed in reverse order, so the managers go first.
    FakeGlobalHotKeys system;
    FakeKeyMonitor keys;
    int pressesOf1 = 0;
    int pressesOf2 = 0;
    HotKeyManager dictation{1, system, keys, {QStringLiteral("ondrel")}};
    HotKeyManager notes{2, system, keys, {QStringLiteral("ondrel")}};

    void SetUp() override
    {
        dictation.onPressed = [this] { ++pressesOf1; };
        notes.onPressed = [this] { ++pressesOf2; };
    }
};

TEST_F(Managers, presses_reach_only_the_manager_of_their_identifier_on_a_later_turn)
{
    dictation.registerShortcut(optionSpace);
    notes.registerShortcut(optionShiftR);

    // The fake stops at the first handler that returns true, so a manager that claimed the other's
    // identifier would keep the press from its owner.
    EXPECT_TRUE(system.press(15, KeyCodes::optionMask | KeyCodes::shiftMask));
    EXPECT_EQ(pressesOf2, 0) << "called inside the system's dispatch";
    QCoreApplication::processEvents();
    EXPECT_EQ(pressesOf1, 0);
    EXPECT_EQ(pressesOf2, 1);

    system.press(49, KeyCodes::optionMask);
    QCoreApplication::processEvents();
    EXPECT_EQ(pressesOf1, 1);
    EXPECT_EQ(pressesOf2, 1);
}

TEST_F(Managers, registering_the_same_shortcut_again_changes_nothing)
{
    dictation.registerShortcut(optionSpace);
    dictation.registerShortcut(optionSpace);
    EXPECT_EQ(system.registerCalls, 1);
    EXPECT_EQ(system.unregisterCalls, 0);

    // A different label is a different shortcut to register.
    dictation.registerShortcut({49, KeyCodes::optionMask, QStringLiteral("Leertaste")});
    // Key and modifiers are unchanged, but the new label gives one unregistration and a second
    // registration: calls go from 1 and 0 to 2 and 1.
    EXPECT_EQ(system.registerCalls, 2);
    EXPECT_EQ(system.unregisterCalls, 1);
}

TEST_F(Managers, a_refused_shortcut_throws_and_leaves_no_hot_key)
{
    dictation.registerShortcut(optionSpace);
    // From here the fake turns down registrations, while the one for Option+Space made above is
    // still in its table. The failed change must remove that one as well.
    system.refused = true;
    try {
        dictation.registerShortcut(optionShiftR);
        FAIL() << "no error";
    } catch (const HotKeyError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "That shortcut is already in use. Choose another one.");
        EXPECT_EQ(error, HotKeyError::unavailable());
    }
    EXPECT_FALSE(dictation.registeredShortcut());
    EXPECT_FALSE(system.press(49, KeyCodes::optionMask)) << "the old shortcut still works";

    // The monitor stays, and lets every key through.
    EXPECT_TRUE(dictation.hasLocalMonitor());
    // These are the keys of the former shortcut, so passing them through shows that the monitor no
    // longer matches it.
    EXPECT_FALSE(keys.deliver({49, KeyCodes::optionMask, false, QStringLiteral(" "), false}));
}

TEST_F(Managers, the_local_monitor_consumes_the_shortcut_once_per_press)
{
    EXPECT_FALSE(dictation.hasLocalMonitor());
    dictation.registerShortcut(optionSpace);

    struct Case
    {
        KeyPress press;
        bool consumed;
        // The running total after this row, not the presses of the row alone, so the order of the
        // rows matters.
        int presses;
    };
    // The first press brings the total to 1. Its repeat is consumed but leaves it at 1, and a
    // press with Caps Lock on counts again, making 2. An extra Shift, no modifier or another key
    // is let through and the total stays 2.
    const Case cases[] = {
        {{49, KeyCodes::optionMask, false, QStringLiteral(" "), false}, true, 1},
        {{49, KeyCodes::optionMask, false, QStringLiteral(" "), true}, true, 1}, // auto-repeat
        {{49, KeyCodes::optionMask, true, QStringLiteral(" "), false}, true, 2}, // Caps Lock on
        {{49, KeyCodes::optionMask | KeyCodes::shiftMask, false, QStringLiteral(" "), false},
         false,
         2},
        {{49, 0, false, QStringLiteral(" "), false}, false, 2},
        {{1, KeyCodes::optionMask, false, QStringLiteral("s"), false}, false, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keys.deliver(c.press), c.consumed)
            << c.press.keyCode << " " << c.press.carbonModifiers;
        EXPECT_EQ(pressesOf1, c.presses);
    }
}

TEST_F(Managers, a_shortcut_whose_label_differs_still_counts_in_the_local_monitor)
{
    dictation.registerShortcut({15, KeyCodes::controlMask, QStringLiteral("Ä")});
    // The label says Ä and the event's text says r, so the match can rest on neither; key code 15
    // and the Control modifier decide it.
    EXPECT_TRUE(keys.deliver({15, KeyCodes::controlMask, false, QStringLiteral("r"), false}));
    EXPECT_EQ(pressesOf1, 1);
}

TEST(HotKeyManagerTrace, writes_one_line_per_registration_that_changes_something)
{
    FakeGlobalHotKeys system;
    FakeKeyMonitor keys;
    for (const bool traced : {true, false}) {
        // The switch has to match in full: the same word with "=1" appended leaves the trace off.
        // Stderr is captured after construction, so the text compared comes from the two
        // registrations, of which the repeated one must add no line.
        HotKeyManager manager(1, system, keys,
                              traced ? QStringList{"ondrel", "--qa-hotkey-log"}
                                     : QStringList{"ondrel", "--qa-hotkey-log=1"});
        ::testing::internal::CaptureStderr();
        manager.registerShortcut(optionSpace);
        manager.registerShortcut(optionSpace);
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, traced ? "qa registered shortcut=Alt+Space\n" : "");
    }
}

TEST(KeyCodes, every_position_translates_to_a_keysym_and_back)
{
    for (quint32 code = 0; code < 128; ++code) {
        // Codes without a keysym are skipped. For the rest, the way back must give the same code,
        // which also rules out two codes sharing one keysym.
        const auto keysym = KeyCodes::keysymForKeyCode(code);
        if (keysym) {
            EXPECT_EQ(KeyCodes::keyCodeForKeysym(*keysym), code);
        }
    }
    struct Case
    {
        quint32 keyCode;
        quint32 keysym;
        int qtKey;
    };
    // Code 0 is a real key, the letter a, so a missing entry has to be an empty optional and
    // cannot be expressed as zero.
    const Case cases[] = {
        {49, 0x20, Qt::Key_Space},
        {15, 'r', Qt::Key_R},
        {0, 'a', Qt::Key_A},
        {18, '1', Qt::Key_1},
        {51, 0xff08, Qt::Key_Backspace},
        {117, 0xffff, Qt::Key_Delete},
        {96, 0xffc2, Qt::Key_F5},
        {90, 0xffd1, Qt::Key_F20},
        {123, 0xff51, Qt::Key_Left},
        {36, 0xff0d, Qt::Key_Return},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyCodes::keysymForKeyCode(c.keyCode), c.keysym) << c.keyCode;
        EXPECT_EQ(KeyCodes::keyCodeForQtKey(c.qtKey), c.keyCode) << c.keyCode;
    }
    EXPECT_EQ(KeyCodes::keyCodeForKeysym('R'), 15u) << "a shifted letter is the same key";
    // Qt reports Shift+Tab as Key_Backtab, so the lookup must know that value too.
    EXPECT_EQ(KeyCodes::keyCodeForQtKey(Qt::Key_Backtab), 48u);
    EXPECT_FALSE(KeyCodes::keysymForKeyCode(10));        // no such key on a US keyboard
    EXPECT_FALSE(KeyCodes::keyCodeForKeysym(0x1000041)); // not a key of the table
}

} // namespace
