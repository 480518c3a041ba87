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
        // Letters of every script and digits stay; combining marks go.
        {QStringLiteral("Zürich"), QStringLiteral("zürich")},
        {QStringLiteral("Zu\u0308rich"), QStringLiteral("zurich")},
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
