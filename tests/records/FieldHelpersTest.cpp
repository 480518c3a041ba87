/*
 * Checks which accessibility roles count as secure or editable, and how seconds are turned into
 * minutes and seconds.
 */
#include "records/DurationText.h"
#include "records/InsertionGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(InsertionGuard, SecureAndEditableFields)
{
    using InsertionGuard::isEditable;
    using InsertionGuard::isSecure;
    EXPECT_TRUE(isSecure(QStringLiteral("AXTextField"), QStringLiteral("AXSecureTextField")));
    EXPECT_FALSE(isSecure(std::nullopt, std::nullopt));
    // Either the role or the subrole is enough, and "password" matches anywhere inside it in any
    // letter case.
    EXPECT_TRUE(isSecure(QStringLiteral("PasswordBox"), std::nullopt));
    EXPECT_TRUE(isSecure(std::nullopt, QStringLiteral("x-PASSWORD-y")));
    EXPECT_FALSE(isSecure(QStringLiteral("AXTextField"), QStringLiteral("AXSearchField")));
    // The join puts a blank between role and subrole, so no word is made across them.
    EXPECT_FALSE(isSecure(QStringLiteral("AXSe"), QStringLiteral("cure")));

    EXPECT_TRUE(isEditable(QStringLiteral("AXTextArea"), false));
    EXPECT_TRUE(isEditable(QStringLiteral("AXTextField"), false));
    EXPECT_TRUE(isEditable(QStringLiteral("AXComboBox"), false));
    // The flag makes up for a role that is not a text role, or is missing, but it never overrides
    // a secure role, as the AXSecureTextField case shows.
    EXPECT_TRUE(isEditable(QStringLiteral("AXButton"), true));
    EXPECT_FALSE(isEditable(std::nullopt, false));
    EXPECT_TRUE(isEditable(std::nullopt, true));
    EXPECT_FALSE(isEditable(QStringLiteral("AXSecureTextField"), true));
    EXPECT_FALSE(isEditable(QStringLiteral("axtextfield"), false)); // case-sensitive prefix
    EXPECT_FALSE(isEditable(QStringLiteral("AXButton"), false));
}

TEST(DurationText, MinutesAndSeconds)
{
    // Seconds are cut, not rounded, and minutes never roll into hours: 7325 = 122 × 60 + 5.
    // Negative and NaN inputs give zero. Values too large are held at the 64-bit maximum,
    // 9223372036854775807 = 153722867280912930 × 60 + 7.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},
        {-3, "0:00"},
        {59.999, "0:59"},
        {61.9, "1:01"},
        {3600, "60:00"},
        {7325, "122:05"},
        {std::nan(""), "0:00"},
        {std::numeric_limits<double>::infinity(), "153722867280912930:07"},
        {1e300, "153722867280912930:07"},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(DurationText::format(seconds), QString::fromLatin1(expected)) << seconds;
}

} // namespace
