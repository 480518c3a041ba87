#include "desktop/InsertionSpacing.h"

#include "platform/Text.h"

#include <QChar>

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

// Chinese, Japanese and the scripts of South-East Asia put no spaces between sentences; their
// full-width punctuation carries its own spacing.
bool writtenWithoutSpaces(char32_t c)
{
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Bopomofo:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        return (c >= 0x3000 && c <= 0x303F) || QChar::decompositionTag(c) == QChar::Wide;
    }
}

// Ends a word, clause or sentence, or closes a bracket or quote.
bool isClosingPunctuation(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Punctuation_Close || category == QChar::Punctuation_FinalQuote)
        return true;
    return c == u'.' || c == u',' || c == u';' || c == u':' || c == u'!' || c == u'?' ||
           c == U'\u2026' || c == U'\u203D';
}

bool isOpening(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Punctuation_Open || category == QChar::Punctuation_InitialQuote;
}

bool isStraightQuote(char32_t c)
{
    return c == u'"' || c == u'\'';
}

bool endsAWord(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return QChar::isLetterOrNumber(c) || category == QChar::Mark_NonSpacing ||
           category == QChar::Mark_SpacingCombining || category == QChar::Mark_Enclosing;
}

} // namespace

QString separated(const QString& before, const QString& text)
{
    const char32_t first = firstCodePoint(text);
    if (text.isEmpty() || Text::isWhitespaceOrNewline(first) || isClosingPunctuation(first) ||
        writtenWithoutSpaces(first))
        return text;
    const auto [last, at] = lastCodePoint(before, before.size());
    if (at < 0 || writtenWithoutSpaces(last))
        return text;
    bool space = endsAWord(last) || isClosingPunctuation(last);
    if (isStraightQuote(last)) {
        // A straight quote closes what it follows and opens after a space or a bracket.
        const char32_t previous = lastCodePoint(before, at).first;
        space = previous != 0 && !Text::isWhitespaceOrNewline(previous) && !isOpening(previous) &&
                !isStraightQuote(previous);
    }
    return space ? QLatin1Char(' ') + text : text;
}

} // namespace InsertionSpacing
