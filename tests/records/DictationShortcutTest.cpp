/*
 * Pins how a shortcut is named, how a key press becomes a shortcut or is refused, and how Qt
 * modifiers map to the stored ones. A shortcut holds a key code, a modifier mask and a label; the
 * mask uses 0x100 for command, 0x200 for shift, 0x800 for option and 0x1000 for control. They are
 * displayed as Super, Shift, Alt and Ctrl.
 */
#include "records/DictationShortcut.h"

#include <gtest/gtest.h>

namespace {

using Flag = DictationShortcut::ModifierFlag;
using Flags = DictationShortcut::ModifierFlags;
using Result = DictationShortcut::CaptureResult;

TEST(DictationShortcut, DisplayNameUsesLinuxKeyNamesInFixedOrder)
{
    EXPECT_EQ(DictationShortcut::defaultDictation().displayName(), "Ctrl+Alt+Space");
    EXPECT_EQ(DictationShortcut::defaultNotesRecording().displayName(), "Alt+Shift+R");
    // 0x1B00 = 0x1000 + 0x800 + 0x200 + 0x100, all four modifiers.
    EXPECT_EQ((DictationShortcut{40, 0x1B00, "K"}.displayName()), "Ctrl+Alt+Shift+Super+K");
    EXPECT_EQ((DictationShortcut{96, 0, "F5"}.displayName()), "F5");
    // Bits other than the four modifiers are ignored.
    EXPECT_EQ((DictationShortcut{49, 0x100 | 0x400 | 0x1, "Space"}.displayName()), "Super+Space");

    // 0x1800 is control plus option; 0xA00 below is option plus shift.
    EXPECT_EQ(DictationShortcut::defaultDictation(), (DictationShortcut{49, 0x1800, "Space"}));
    EXPECT_EQ(DictationShortcut::defaultNotesRecording(), (DictationShortcut{15, 0xA00, "R"}));
}

// One key press and the outcome capture must give for it; characters is nullopt when the key
// produced no text.
struct CaptureCase
{
    const char* what;
    quint16 keyCode;
    Flags flags;
    std::optional<QString> characters;
    Result expected;
};

TEST(DictationShortcut, CaptureRule)
{
    // A key needs command, option or control; shift alone is not enough, and caps lock, function
    // and numeric pad are dropped from the mask. Function keys are exempt, and a label counts as
    // one when F is followed by a number: "f1" passes alone, "fx" and "f" do not. Known keys such
    // as Space, F5 and the arrow are labelled without usable text; otherwise the typed text is
    // trimmed and upper-cased, so " ß " becomes "SS". No label at all makes the key unusable,
    // whatever the modifiers.
    const CaptureCase cases[] = {
        {"option space", 49, Flag::option, " ", Result::accepted({49, 0x800, "Space"})},
        {"space alone", 49, {}, " ", Result::needsModifier("Space")},
        {"shift space", 49, Flag::shift, " ", Result::needsModifier("Space")},
        {"F5 alone", 96, {}, std::nullopt, Result::accepted({96, 0, "F5"})},
        {"shift F20", 90, Flag::shift, std::nullopt, Result::accepted({90, 0x200, "F20"})},
        {"letter f alone", 3, {}, "f", Result::needsModifier("F")},
        {"letter f with control", 3, Flag::control, "f", Result::accepted({3, 0x1000, "F"})},
        {"unknown key, no characters", 200, Flag::command, std::nullopt, Result::unusableKey()},
        {"unknown key, blank characters", 200, Flag::command, " \t", Result::unusableKey()},
        {"caps lock and command", 15, Flags(Flag::capsLock) | Flag::command, "r",
         Result::accepted({15, 0x100, "R"})},
        {"function and numeric pad ignored", 83, Flags(Flag::function) | Flag::numericPad, "1",
         Result::needsModifier("1")},
        {"all four", 40, Flags(Flag::command) | Flag::shift | Flag::option | Flag::control, "k",
         Result::accepted({40, 0x1B00, "K"})},
        {"characters trimmed and upper-cased", 7, Flag::option, " \u00df ",
         Result::accepted({7, 0x800, "SS"})},
        {"a typed F1 reads as a function key", 200, {}, "f1", Result::accepted({200, 0, "F1"})},
        {"F with a non-number", 200, {}, "fx", Result::needsModifier("FX")},
        {"arrow", 123, Flag::control, std::nullopt, Result::accepted({123, 0x1000, "\u2190"})},
    };
    for (const auto& c : cases) {
        const Result r = DictationShortcut::capture(c.keyCode, c.flags, c.characters);
        EXPECT_EQ(r, c.expected) << c.what << ": got " << int(r.kind()) << " "
                                 << r.label().toStdString();
    }
}

TEST(DictationShortcut, ModifierFlagsFromQt)
{
    EXPECT_EQ(DictationShortcut::modifierFlags(Qt::AltModifier | Qt::ShiftModifier),
              Flags(Flag::option) | Flag::shift);
    EXPECT_EQ(DictationShortcut::modifierFlags(Qt::ControlModifier | Qt::MetaModifier),
              Flags(Flag::control) | Flag::command);
    // The whole path from a Qt key press: Ctrl and Alt become 0x1000 + 0x800 = 0x1800, the default
    // dictation mask.
    EXPECT_EQ(DictationShortcut::capture(
                  49, DictationShortcut::modifierFlags(Qt::ControlModifier | Qt::AltModifier), " ")
                  .shortcut(),
              DictationShortcut::defaultDictation());
}

} // namespace
