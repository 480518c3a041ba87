/*
 * Pins down how the Text helpers count, cut, compare, case, classify and trim Unicode text, mostly
 * through tables of input and expected result. Three units run through the tests: UTF-16 code
 * units, scalars and graphemes, and the samples are chosen so that these counts differ. Where two
 * helpers answer related questions, such as a comparison and its key, they are run on the same
 * rows so that they cannot drift apart.
 */
#include "platform/Text.h"

#include <QSet>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Two scalars, each a surrogate pair: four code units, one grapheme.
const QString thumbsUpMedium = QStringLiteral(u"\U0001F44D\U0001F3FD"); // skin tone modifier
// Three surrogate pairs and two joiners: 3 * 2 + 2 = 8 code units, five scalars, one grapheme.
const QString family = QStringLiteral(u"\U0001F468\u200D\U0001F469\u200D\U0001F467"); // ZWJ
// This and the next string are the same letter composed and decomposed; they differ as code units
// but are canonically equal.
const QString eAcute = QStringLiteral(u"\u00E9");
const QString eCombining = QStringLiteral(u"e\u0301");

struct CountCase
{
    QString text;
    qsizetype utf16;
    qsizetype scalars;
    qsizetype graphemes;
};

} // namespace

TEST(Text, CountsUnitsScalarsAndGraphemes)
{
    // Carriage return and line feed join into one grapheme in that order alone, and a lone
    // surrogate still counts as one scalar and one grapheme.
    const CountCase cases[] = {
        {QString(), 0, 0, 0},
        {QStringLiteral("abc"), 3, 3, 3},
        {eCombining, 2, 2, 1},
        {QStringLiteral(u"a\u0301\u0323b"), 4, 4, 2}, // two marks on one base
        {thumbsUpMedium, 4, 2, 1},
        {family, 8, 5, 1},
        {QStringLiteral("\r\n"), 2, 2, 1},
        {QStringLiteral("\n\r"), 2, 2, 2},
        {QStringLiteral(u"\U0001F1F8\U0001F1EA\U0001F1E9\U0001F1EA"), 8, 4, 2}, // two flags
        {QStringLiteral(u"\u1100\u1161\u11A8"), 3, 3, 1},                       // Hangul jamo
        {QString(QChar(0xD800)) + QStringLiteral("x"), 2, 2, 2},                // lone surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(Text::utf16Length(c.text), c.utf16);
        EXPECT_EQ(Text::scalarCount(c.text), c.scalars);
        EXPECT_EQ(Text::graphemeCount(c.text), c.graphemes);
        EXPECT_EQ(Text::graphemes(c.text).size(), c.graphemes);
        // Joining the pieces must give back the input, so splitting may lose or replace nothing,
        // not even a lone surrogate.
        EXPECT_EQ(Text::graphemes(c.text).join(QString()), c.text);
    }
}

TEST(Text, CutsAtGraphemeBoundaries)
{
    // Five graphemes of 1, 4, 8, 2 and 2 code units. A cut after two graphemes therefore falls
    // after five units, where a cut by units or scalars would split an emoji.
    const QString text = QStringLiteral("a") + thumbsUpMedium + family + eCombining + "\r\n";
    EXPECT_EQ(Text::graphemes(text),
              (QStringList{"a", thumbsUpMedium, family, eCombining, QStringLiteral("\r\n")}));

    EXPECT_EQ(Text::graphemePrefix(text, 2), QStringLiteral("a") + thumbsUpMedium);
    EXPECT_EQ(Text::graphemePrefix(text, 3), QStringLiteral("a") + thumbsUpMedium + family);
    EXPECT_EQ(Text::graphemeSuffix(text, 1), QStringLiteral("\r\n"));
    EXPECT_EQ(Text::graphemeSuffix(text, 2), eCombining + "\r\n");
    EXPECT_EQ(Text::graphemePrefix(text, 5), text);
    // A count past the end yields the whole text, while zero or a negative count yields nothing.
    EXPECT_EQ(Text::graphemePrefix(text, 99), text);
    EXPECT_EQ(Text::graphemeSuffix(text, 99), text);
    EXPECT_EQ(Text::graphemePrefix(text, 0), QString());
    EXPECT_EQ(Text::graphemeSuffix(text, -1), QString());
    EXPECT_EQ(Text::graphemePrefix(QString(), 3), QString());
}

TEST(Text, ComparesByCanonicalEquivalence)
{
    EXPECT_TRUE(Text::canonicallyEqual(eAcute, eCombining));
    // The angstrom sign decomposes canonically to A with ring, so it equals that letter although
    // both are single scalars.
    EXPECT_TRUE(Text::canonicallyEqual(QStringLiteral(u"\u212B"), QStringLiteral(u"\u00C5")));
    // Compatibility forms are different text.
    EXPECT_FALSE(Text::canonicallyEqual(QStringLiteral(u"\uFB01"), QStringLiteral("fi")));
    EXPECT_FALSE(Text::canonicallyEqual(eAcute, QStringLiteral("e")));
    // Marks in either order on one base are the same text once reordered canonically.
    EXPECT_TRUE(
        Text::canonicallyEqual(QStringLiteral(u"a\u0301\u0323"), QStringLiteral(u"a\u0323\u0301")));

    EXPECT_EQ(Text::nfc(eCombining), eAcute);
    // The set looks keys up by hash and equality, so one entry shows that both spellings serve as
    // the same key.
    const QSet<QString> keys{Text::nfcKey(eAcute), Text::nfcKey(eCombining)};
    EXPECT_EQ(keys.size(), 1);
}

TEST(Text, CasesWithoutRegardToLocale)
{
    // One letter becomes two, so the result can be longer than the input and no mapping unit by
    // unit will do.
    EXPECT_EQ(Text::uppercased(QStringLiteral(u"stra\u00DFe")), QStringLiteral("STRASSE"));
    EXPECT_EQ(Text::uppercased(QStringLiteral(u"\uFB01")), QStringLiteral("FI"));
    // Turkish rules would give dotless ı and dotted İ here.
    EXPECT_EQ(Text::lowercased(QStringLiteral("I")), QStringLiteral("i"));
    EXPECT_EQ(Text::uppercased(QStringLiteral("i")), QStringLiteral("I"));
    // The dot survives as a combining mark, so one scalar becomes two.
    EXPECT_EQ(Text::lowercased(QStringLiteral(u"\u0130")), QStringLiteral(u"i\u0307"));
    // Final sigma is a context rule of the default mapping.
    EXPECT_EQ(Text::lowercased(QStringLiteral(u"\u039F\u0394\u039F\u03A3")),
              QStringLiteral(u"\u03BF\u03B4\u03BF\u03C2"));
    EXPECT_EQ(Text::uppercased(thumbsUpMedium + "a"), thumbsUpMedium + "A");
    EXPECT_EQ(Text::lowercased(QString()), QString());
    // Expansion past the first buffer guess.
    const QString many(40, QChar(0x00DF));
    // Forty letters double to eighty, so a buffer sized by the input would be too small.
    EXPECT_EQ(Text::uppercased(many), QString(80, QChar('S')));
}

TEST(Text, ComparesCaseInsensitively)
{
    struct Case
    {
        QString a;
        QString b;
        bool equal;
    };
    const Case cases[] = {
        {QStringLiteral(u"Stra\u00DFe"), QStringLiteral("STRASSE"), true},
        {QStringLiteral(u"\u00C9cole"), QStringLiteral(u"e\u0301COLE"), true},
        {QStringLiteral(u"\u01C5"), QStringLiteral(u"\u01C6"), true}, // title case Dž
        {QStringLiteral(u"\u0130"), QStringLiteral(u"i\u0307"), true},
        {QStringLiteral(u"\u0130"), QStringLiteral("i"), false},
        {QStringLiteral(u"\u0131"), QStringLiteral("I"), false},
        {QStringLiteral(u"\u00E9"), QStringLiteral("e"), false}, // accents are not folded
        {QStringLiteral("abc"), QStringLiteral("abcd"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.a + " / " + c.b).toStdString());
        EXPECT_EQ(Text::caseInsensitiveEqual(c.a, c.b), c.equal);
        // Keys must agree with the comparison both ways: equal for equal texts, different for
        // different ones.
        EXPECT_EQ(Text::caseInsensitiveKey(c.a) == Text::caseInsensitiveKey(c.b), c.equal);
    }
}

TEST(Text, OrdersCaseInsensitivelyForTheGivenLocale)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale swedish(QLocale::Swedish, QLocale::Sweden);
    EXPECT_EQ(Text::localizedCaseInsensitiveCompare("apple", "APPLE", german), 0);
    EXPECT_LT(Text::localizedCaseInsensitiveCompare("apple", "Banana", german), 0);
    EXPECT_GT(Text::localizedCaseInsensitiveCompare("Banana", "apple", german), 0);

    // German sorts Ä with A; Swedish puts it after Z.
    QStringList words{"zebra", QStringLiteral(u"\u00C4pfel"), "Birne"};
    // Sorts a copy, so both locales start from the same order. The comparator has to answer
    // "strictly less", as the sort requires; equal words keep their order.
    auto sortedFor = [&](const QLocale& locale) {
        QStringList sorted = words;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const QString& a, const QString& b) {
            return Text::localizedCaseInsensitiveCompare(a, b, locale) < 0;
        });
        return sorted;
    };
    EXPECT_EQ(sortedFor(german), (QStringList{QStringLiteral(u"\u00C4pfel"), "Birne", "zebra"}));
    EXPECT_EQ(sortedFor(swedish), (QStringList{"Birne", "zebra", QStringLiteral(u"\u00C4pfel")}));
}

TEST(Text, ClassifiesScalars)
{
    struct Case
    {
        char32_t c;
        bool whitespaceOrNewline, whiteSpace, punctuation, letter, upper, lower, cased;
    };
    // The rows include places where the properties part: the Roman numeral is upper case without
    // being a letter, and the title case digraph is cased but neither upper nor lower.
    const Case cases[] = {
        {U' ', true, true, false, false, false, false, false},
        {U'\t', true, true, false, false, false, false, false},
        {U'\r', true, true, false, false, false, false, false},
        {0x85, true, true, false, false, false, false, false},
        {0xA0, true, true, false, false, false, false, false},   // no-break space (Zs)
        {0x3000, true, true, false, false, false, false, false}, // ideographic space
        {0x2029, true, true, false, false, false, false, false},
        {0x200B, false, false, false, false, false, false, false}, // zero width space (Cf)
        {0x180E, false, false, false, false, false, false, false}, // Mongolian vowel separator
        {U'.', false, false, true, false, false, false, false},
        {U'_', false, false, true, false, false, false, false},    // connector
        {0xAB, false, false, true, false, false, false, false},    // «, initial quote
        {0x10100, false, false, true, false, false, false, false}, // beyond the BMP
        {U'$', false, false, false, false, false, false, false},   // symbols are not punctuation
        {U'+', false, false, false, false, false, false, false},
        {U'A', false, false, false, true, true, false, true},
        {U'a', false, false, false, true, false, true, true},
        {0x01C5, false, false, false, true, false, false, true},  // title case: cased only
        {0xAA, false, false, false, true, false, true, true},     // ª: lower case, category Lo
        {0x2160, false, false, false, false, true, false, true},  // Roman numeral one (Nl)
        {0x05D0, false, false, false, true, false, false, false}, // Hebrew alef: uncased
        {U'7', false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Several of these characters are invisible, so a failure names the code point in
        // hexadecimal.
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << uint32_t(c.c));
        EXPECT_EQ(Text::isWhitespaceOrNewline(c.c), c.whitespaceOrNewline);
        EXPECT_EQ(Text::isWhiteSpaceProperty(c.c), c.whiteSpace);
        EXPECT_EQ(Text::isPunctuation(c.c), c.punctuation);
        EXPECT_EQ(Text::isLetter(c.c), c.letter);
        EXPECT_EQ(Text::isUppercase(c.c), c.upper);
        EXPECT_EQ(Text::isLowercase(c.c), c.lower);
        EXPECT_EQ(Text::isCased(c.c), c.cased);
    }
}

TEST(Text, TellsWhitespaceCharacters)
{
    EXPECT_TRUE(Text::isWhitespaceCharacter(u"\r\n"));
    // A combining mark on a space does not stop the grapheme from counting as whitespace.
    EXPECT_TRUE(Text::isWhitespaceCharacter(u" \u0301"));
    EXPECT_TRUE(Text::isWhitespaceCharacter(u"\u00A0"));
    EXPECT_FALSE(Text::isWhitespaceCharacter(u"a"));
    EXPECT_FALSE(Text::isWhitespaceCharacter(u"\u200B"));
    // An empty view holds no character, so the answer is false.
    EXPECT_FALSE(Text::isWhitespaceCharacter(QStringView()));
}

TEST(Text, TrimsScalarsFromBothEnds)
{
    // The literal holds a tab followed by "ab c". The inner space stays, as trimming works from
    // the ends.
    EXPECT_EQ(Text::trimmed(QStringLiteral(u" \u00A0\tab c\u2028\r\n")), QStringLiteral("ab c"));
    // Zero width space is not whitespace in the table above either, so trimming stops at it.
    EXPECT_EQ(Text::trimmed(QStringLiteral(u"\u200Bab")), QStringLiteral(u"\u200Bab"));
    EXPECT_EQ(Text::trimmed(QStringLiteral(" \n ")), QString());
    // The predicate decides what goes: the marks at both ends are removed, the comma inside is
    // kept.
    EXPECT_EQ(
        Text::trimmedWhere(QStringLiteral(u"\u00A1\u00BFHola, t\u00FA?!"), Text::isPunctuation),
        QStringLiteral(u"Hola, t\u00FA"));
    // The mark is a surrogate pair, so both halves must be read together at either end to match.
    EXPECT_EQ(Text::trimmedWhere(QStringLiteral(u"\U00010100a\U00010100"), Text::isPunctuation),
              QStringLiteral("a"));
    // A scalar beyond the BMP that does not match stays whole.
    EXPECT_EQ(Text::trimmedWhere(thumbsUpMedium + ".", Text::isPunctuation), thumbsUpMedium);
}

// A line shown to the user: the first line, its hidden scalars gone (also those beyond the BMP),
// cut by scalar and trimmed after the cut.
TEST(Text, ShowsOneBoundedLine)
{
    const struct
    {
        QString text;
        // Counted in scalars: in the third case 6 keeps "abcd ", and one letter beyond the BMP,
        // seven code units in all.
        qsizetype maximum;
        QString shown;
    } cases[] = {
        {QStringLiteral(u"  folder refused \nsecond line"), 300, QStringLiteral(u"folder refused")},
        {QStringLiteral(u"a\u200Bb\U000E0001c\u202Ed\x07"), 300, QStringLiteral(u"abcd")},
        {QStringLiteral(u"abcd \U0001D400\U0001D400"), 6, QStringLiteral(u"abcd \U0001D400")},
        {QStringLiteral(u"abcd  \U0001D400"), 6, QStringLiteral(u"abcd")},
        {QStringLiteral(u"\U0001D400\U0001D400\U0001D400"), 2,
         QStringLiteral(u"\U0001D400\U0001D400")},
        {QStringLiteral(u"\u2028\u2029 \n"), 300, QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::shownLine(c.text, c.maximum), c.shown) << c.text.toStdString();
}

TEST(Text, TellsClosingPunctuationOfEveryScript)
{
    for (const char32_t c :
         {U'.',      U',',      U';',      U':',      U'!',      U'?',      U')',
          U'\u2026', U'\u203D', U'\u037E', U'\u061F', U'\u060C', U'\u061B', U'\u06D4',
          U'\u0964', U'\u0965', U'\u203C', U'\u2049', U'\u1362', U'\u0F0D', U'\u0700'})
        EXPECT_TRUE(Text::isClosing(c)) << std::hex << unsigned(c);
    // Being punctuation is not enough: brackets and quotes that open, the inverted Spanish marks,
    // the hyphen and the slash must all be refused.
    for (const char32_t c : {U'a', U'(', U'"', U'-', U'/', U'\u00BF', U'\u00A1', U'\u00AB', U'1'})
        EXPECT_FALSE(Text::isClosing(c)) << std::hex << unsigned(c);
}
