#include "desktop/InsertionSpacing.h"

#include "platform/Text.h"

#include <QChar>

#include <algorithm>

namespace InsertionSpacing {

namespace {

// The code point that ends `text` before `end` (a UTF-16 offset), and where it starts.
std::pair<char32_t, qsizetype> lastCodePoint(const QString& text, qsizetype end)
{
    if (end <= 0)
        return {0, -1};
    const QChar low = text.at(end - 1);
    if (low.isLowSurrogate() && end >= 2 && text.at(end - 2).isHighSurrogate())
        return {QChar::surrogateToUcs4(text.at(end - 2), low), end - 2};
    return {low.unicode(), end - 1};
}

char32_t firstCodePoint(const QString& text)
{
    if (text.size() >= 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate())
        return QChar::surrogateToUcs4(text.at(0), text.at(1));
    return text.isEmpty() ? 0 : text.at(0).unicode();
}

// Chinese, Japanese and the scripts of South-East Asia put no spaces between sentences.
bool inScriptWithoutSpaces(char32_t c)
{
    static const QStringList scripts{"Hani", "Hira", "Kana", "Bopo",
                                     "Thai", "Laoo", "Khmr", "Mymr"};
    const QStringList own = Text::scriptExtensions(c);
    return std::any_of(own.begin(), own.end(),
                       [](const QString& script) { return scripts.contains(script); });
}

// Full-width punctuation carries its own spacing.
bool isFullWidth(char32_t c)
{
    return (c >= 0x3000 && c <= 0x303F) || QChar::decompositionTag(c) == QChar::Wide;
}

// Common punctuation, digits and marks take the script of the text around them: the last
// character with a script of its own in the last word decides, looked for among the last few
// only. A word after a space is written with spaces around it.
bool endsInScriptWithoutSpaces(const QString& text)
{
    constexpr int looked = 64;
    qsizetype end = text.size();
    for (int step = 0; end > 0 && step < looked; ++step) {
        const auto [c, at] = lastCodePoint(text, end);
        if (Text::isWhitespaceOrNewline(c))
            return false;
        const QStringList own = Text::scriptExtensions(c);
        const bool shared = std::all_of(own.begin(), own.end(), [](const QString& script) {
            return script == QLatin1String("Zyyy") || script == QLatin1String("Zinh");
        });
        if (!shared)
            return inScriptWithoutSpaces(c);
        end = at;
    }
    return false;
}

// Attaches to what precedes it: a combining mark, or an invisible joiner or space.
bool attaches(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing || (c >= 0x200B && c <= 0x200D) || c == 0x2060 ||
           c == 0xFEFF;
}

// Ends a word, clause or sentence in any script, or closes a bracket or quote.
bool isClosingPunctuation(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Punctuation_Close || category == QChar::Punctuation_FinalQuote ||
           Text::isClosing(c);
}

// Opens what follows: an opening bracket or quote, an inverted question or exclamation mark.
bool opens(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Punctuation_Open || category == QChar::Punctuation_InitialQuote ||
           c == 0x00A1 || c == 0x00BF || c == 0x2E18;
}

// Runs on into what follows: a dash, a connector, a slash, an at sign.
bool joins(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Punctuation_Dash || category == QChar::Punctuation_Connector ||
           c == u'/' || c == u'\\' || c == u'@';
}

// Shows nothing of its own: white space, a control or format character (a zero-width space, a
// joiner, the soft hyphen), half a surrogate pair.
bool isInvisible(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return Text::isWhitespaceOrNewline(c) || category == QChar::Other_Control ||
           category == QChar::Other_Format || category == QChar::Other_Surrogate;
}

// A quote mark that opens where it stands alone and closes the word it follows, whatever its
// class: the straight ones, the initial quotes, which close in German and Danish ("„Hallo“",
// "»Hallo«"), and the final ones, which open there and in Swedish and Finnish ("»Ja«", "”Hej”").
bool isTwoWayQuote(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return c == u'"' || c == u'\'' || category == QChar::Punctuation_InitialQuote ||
           category == QChar::Punctuation_FinalQuote;
}

// Opens where it stands alone, and closes the word it follows: "said \"hi\"", "C#" but "#tag".
bool closesOnlyAfterAWord(char32_t c)
{
    return isTwoWayQuote(c) || c == u'#';
}

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Whether `last`, the base of the last character, can end a word or a sentence: a letter, a
// number, closing punctuation, an emoji or another symbol. A currency sign joins a number.
bool ends(char32_t last, char32_t first)
{
    if (isInvisible(last) || opens(last) || joins(last) || isFullWidth(last))
        return false;
    if (QChar::category(last) == QChar::Symbol_Currency)
        return !QChar::isDigit(first);
    return true;
}

// The mark that opens the quote `closing` ends where quotes take spaces inside ("« oui »").
char32_t spacedQuoteOpening(char32_t closing)
{
    switch (closing) {
    case 0x00BB: // »
        return 0x00AB;
    case 0x203A: // ›
        return 0x2039;
    case 0x201D: // ”
        return 0x201C;
    case 0x2019: // ’
        return 0x2018;
    default:
        return 0;
    }
}

// Whether `mark`, a quote mark standing alone at `markStart` in `before`, ends a quote with
// spaces inside: the nearest mark of its pair in the paragraph is its opening one, which opened.
bool closesASpacedQuote(const QString& before, char32_t mark, qsizetype markStart)
{
    const char32_t opening = spacedQuoteOpening(mark);
    if (opening == 0)
        return false;
    constexpr int looked = 256;
    qsizetype end = markStart;
    for (int step = 0; end > 0 && step < looked; ++step) {
        const auto [c, at] = lastCodePoint(before, end);
        if (c == u'\n' || c == u'\r' || c == 0x2029 || c == mark)
            return false;
        if (c == opening)
            return at == 0 || !ends(lastCodePoint(before, at).first, 0);
        end = at;
    }
    return false;
}

// Where the last user-perceived character of `text` starts; -1 for an empty text.
qsizetype lastCharacterStart(const QString& text)
{
    return text.isEmpty() ? -1 : text.size() - Text::graphemeSuffix(text, 1).size();
}

// True when the first scalar of `text` would continue the character `last` (an emoji modifier
// after a bracket, a Hangul vowel after its consonant): a space there would split one character.
bool joinsLastCharacter(const QString& last, const QString& text)
{
    const bool pair =
        text.size() >= 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate();
    return Text::graphemes(last + text.left(pair ? 2 : 1)).size() == 1;
}

// Shown as an emoji whatever its base: a keycap, or a character asking for emoji presentation.
bool isEmojiSequence(const QString& character)
{
    return character.size() > 1 &&
           (character.contains(QChar(0x20E3)) || character.contains(QChar(0xFE0F))) &&
           Text::isEmoji(firstCodePoint(character));
}

// A dash with white space before it (its run of dashes) stands between two words: "wait —".
bool dashStandsAlone(const QString& before, qsizetype dashStart)
{
    for (qsizetype end = dashStart;;) {
        const auto [c, at] = lastCodePoint(before, end);
        if (at < 0)
            return false;
        if (QChar::category(c) != QChar::Punctuation_Dash)
            return Text::isWhitespaceOrNewline(c);
        end = at;
    }
}

// The last word of `before` is a web address with a host ("https://example.com/"), so its final
// slash ends it; a slash in "and/or" or a file path joins.
bool endsAnAddress(const QString& before)
{
    qsizetype start = before.size();
    while (start > 0) {
        const auto [c, at] = lastCodePoint(before, start);
        if (Text::isWhitespaceOrNewline(c))
            break;
        start = at;
    }
    const QStringView word = QStringView(before).mid(start);
    const qsizetype scheme = word.indexOf(QLatin1String("://"));
    if (scheme <= 0)
        return false;
    const QStringView rest = word.mid(scheme + 3);
    return std::any_of(rest.begin(), rest.end(), [](QChar c) { return c != u'/'; });
}

// Whether the last character of `before` ends a word that `first` would otherwise run on from.
bool endsWord(const QString& before, char32_t first, bool textStartsHalfAFlag)
{
    const qsizetype lastStart = lastCharacterStart(before);
    const QString character = before.mid(lastStart);
    if (isEmojiSequence(character))
        return true;
    // A character is judged by its base: a space under a combining mark is still a space.
    const char32_t last = firstCodePoint(character);
    if (closesOnlyAfterAWord(last)) {
        // Closes after a word, or after a quote mark that closes one ("‚Hallo‘“"); quotes
        // are not nested deeper than a few.
        QString earlier = before.left(lastStart);
        for (int depth = 0; depth < 8; ++depth) {
            const qsizetype previousStart = lastCharacterStart(earlier);
            if (previousStart < 0)
                return false;
            const QString previous = earlier.mid(previousStart);
            if (isEmojiSequence(previous))
                return true;
            const char32_t base = firstCodePoint(previous);
            // Only a quote mark looks through the quote marks before it.
            if (!isTwoWayQuote(base) || !isTwoWayQuote(last)) {
                if (Text::isWhitespaceOrNewline(base))
                    return closesASpacedQuote(before, last, lastStart);
                return !closesOnlyAfterAWord(base) &&
                       QChar::category(base) != QChar::Symbol_Currency && ends(base, 0);
            }
            earlier.truncate(previousStart);
        }
        return false;
    }
    if (QChar::category(last) == QChar::Punctuation_Dash && dashStandsAlone(before, lastStart))
        return true;
    if (last == u'/' && endsAnAddress(before))
        return true;
    // Regional indicators pair off into flags: a lone one after a flag starts another.
    if (isRegionalIndicator(last) && textStartsHalfAFlag)
        return false;
    return ends(last, first);
}

// Whether `text`, starting with quote marks, opens a quote. An initial quote mark does
// whatever follows it ("« oui »"); a final or straight one only before a word: followed by
// nothing, white space or punctuation that closes, it closes what it follows ("Hej" "”").
bool opensAQuote(const QString& text)
{
    for (qsizetype at = 0; at < text.size();) {
        const char32_t c = firstCodePoint(text.mid(at));
        if (QChar::category(c) == QChar::Punctuation_InitialQuote)
            return true;
        if (!isTwoWayQuote(c))
            return !Text::isWhitespaceOrNewline(c) && !isClosingPunctuation(c);
        at += QChar::requiresSurrogates(c) ? 2 : 1;
    }
    return false;
}

} // namespace

QString separated(const QString& before, const QString& text)
{
    const char32_t first = firstCodePoint(text);
    if (isTwoWayQuote(first) && !opensAQuote(text))
        return text;
    if (text.isEmpty() || Text::isWhitespaceOrNewline(first) ||
        (isClosingPunctuation(first) && !isTwoWayQuote(first)) || attaches(first) ||
        isFullWidth(first) || inScriptWithoutSpaces(first))
        return text;
    const qsizetype lastStart = lastCharacterStart(before);
    if (lastStart < 0 || joinsLastCharacter(before.mid(lastStart), text) ||
        endsInScriptWithoutSpaces(before))
        return text;
    const bool halfAFlag = isRegionalIndicator(first) && Text::graphemePrefix(text, 1).size() == 2;
    return endsWord(before, first, halfAFlag) ? QLatin1Char(' ') + text : text;
}

} // namespace InsertionSpacing
