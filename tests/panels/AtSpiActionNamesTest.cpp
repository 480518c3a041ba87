/*
 * Checks that action names reported by different toolkits are turned into one small set of `AX`
 * names, and that a name with no counterpart, such as `scroll`, comes back unchanged.
 */
#include "platform/AtSpiHitTest.h"

#include <gtest/gtest.h>

TEST(AtSpiActionNames, ToolkitNamesMapToTheFourInteractiveActions)
{
    const struct
    {
        const char* atspi;
        const char* expected;
    } cases[] = {
        {"click", "AXPress"},       {"Press", "AXPress"},
        {"activate", "AXPress"},    {"toggle", "AXPress"},
        {"jump", "AXPress"},        {"confirm", "AXConfirm"},
        {"showMenu", "AXShowMenu"}, {"show_menu", "AXShowMenu"},
        {"popup", "AXShowMenu"},    {"expand or contract", "AXPress"},
        {"select", "AXPick"},       {"SetFocus", "SetFocus"},
        {"scroll", "scroll"},
    };
    // The input name is printed on failure, as several rows share one expected value.
    for (const auto& c : cases)
        EXPECT_EQ(mapAtspiActionName(QString::fromLatin1(c.atspi)), QString::fromLatin1(c.expected))
            << c.atspi;
}
