#include "words/WordSuggestions.h"

#include <gtest/gtest.h>

namespace {

struct KeyCase
{
    QString text;
    QString key;
};

TEST(WordSuggestionsKey, RemovesCasePunctuationSpacingAndAFinalPossessive)
{
    const KeyCase cases[] = {
        {QStringLiteral("Anna’s"), QStringLiteral("anna")},
        {QStringLiteral("Jones's"), QStringLiteral("jones")},
        {QStringLiteral("it's"), QStringLiteral("it")},
        {QStringLiteral("O'Brien"), QStringLiteral("obrien")},
        {QStringLiteral("Dr. Who-Knows 3"), QStringLiteral("drwhoknows3")},
        {QStringLiteral("'s"), QString()},
        {QStringLiteral("?!…"), QString()},
        // Only an ending at the very end is a possessive.
        {QStringLiteral("Anna's car"), QStringLiteral("annascar")},
        {QStringLiteral("Anna’s\n"), QStringLiteral("anna")},
        // Letters of every script and digits stay; text is composed first, so a decomposed accent
        // stays with its letter, and only marks that compose with nothing go.
        {QStringLiteral("Zürich"), QStringLiteral("zürich")},
        {QStringLiteral("Zu\u0308rich"), QStringLiteral("zürich")},
        {QStringLiteral("Cafe\u0301"), QStringLiteral("café")},
        {QStringLiteral("CAFE\u0301’s"), QStringLiteral("café")},
        {QStringLiteral("x\u0301"), QStringLiteral("x")},
        {QStringLiteral("Ἀθῆναι ٣"), QStringLiteral("ἀθῆναι٣")},
        {QStringLiteral("東京 2024"), QStringLiteral("東京2024")},
        {QStringLiteral("\U00010400 \U00010401"), QStringLiteral("\U00010428\U00010429")},
        // Full, locale-independent lower-casing.
        {QStringLiteral("İSTANBUL"), QStringLiteral("istanbul")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WordSuggestions::key(c.text), c.key) << c.text.toStdString();
}

} // namespace
