#include "records/TextNormalization.h"

#include <gtest/gtest.h>

namespace {

struct BoundedCase
{
    const char* input; // UTF-8
    qsizetype maximum;
    const char* expected;
};

TEST(TextNormalization, BoundedTrimsCollapsesAndCutsInCharacters)
{
    const BoundedCase cases[] = {
        {"  hello\t\nworld ", 80, "hello world"},
        {"hello world", 6, "hello"}, // the blank at the cut is trimmed
        {"hello world", 5, "hello"},
        {"hello world", 7, "hello w"},
        {" \t\r\n\u2028\u00a0 ", 10, ""},
        {"anything", 0, ""},
        {"anything", -1, ""},
        {"a\r\nb\u3000\u3000c\u0085d", 80, "a b c d"},
        // A space carrying a combining mark is one white-space character.
        {"a \u0301b", 80, "a b"},
        // Characters, not code units: a flag and a family are one character each.
        {"\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469\u200D\U0001F467xyz", 3,
         "\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469\u200D\U0001F467x"},
        {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"}};
    for (const auto& c : cases)
        EXPECT_EQ(TextNormalization::bounded(QString::fromUtf8(c.input), c.maximum),
                  QString::fromUtf8(c.expected))
            << c.input << " max " << c.maximum;
}

struct TriggerCase
{
    const char* input;
    const char* expected;
};

TEST(TextNormalization, TriggerKey)
{
    const TriggerCase cases[] = {
        {"MY ADDRESS!", "my address"},
        {"?!.,", ""},
        {"  Sign-off, please.", "sign-off, please"},
        {"Hello, .", "hello,"}, // stops at the blank: the comma before it stays
        {"«Bonjour»", "bonjour"},
        {"STRASSE \u1E9E", "strasse \u00DF"},
        {"\u0130stanbul", "i\u0307stanbul"}, // full default mapping, not a Turkish locale
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextNormalization::trigger(QString::fromUtf8(c.input)),
                  QString::fromUtf8(c.expected))
            << c.input;
}

TEST(TextNormalization, TriggerCutsAt120CharactersBeforeCasingAndTrimming)
{
    // 119 letters, a blank, then more: the cut leaves a trailing blank that is trimmed.
    const QString text = QString(119, u'A') + QStringLiteral(" BCD");
    EXPECT_EQ(TextNormalization::trigger(text), QString(119, u'a'));
    // 118 letters and a period at position 120: the period is trimmed after the cut.
    EXPECT_EQ(TextNormalization::trigger(QString(118, u'A') + QStringLiteral("x.yz")),
              QString(118, u'a') + QStringLiteral("x"));
    // Each "é" in decomposed form is one character of two code units.
    const QString decomposed = QString::fromUtf8("E\u0301").repeated(130);
    EXPECT_EQ(TextNormalization::trigger(decomposed), QString::fromUtf8("e\u0301").repeated(120));
}

} // namespace
