/*
 * Both functions leave the Unicode rules to platform/Text; trimming touches only the ends, so the
 * hyphen in "well-known" stays.
 */
#include "notes/processing/TextKey.h"

#include "platform/Text.h"

namespace TextKey {

QStringList tokens(const QString& text)
{
    return Text::words(text);
}

QString normalized(const QString& word)
{
    return Text::trimmedWhere(Text::lowercased(word), [](char32_t c) {
        return Text::isPunctuation(c) || Text::isSymbol(c) || Text::isWhitespaceOrNewline(c) ||
               Text::isWhiteSpaceProperty(c);
    });
}

} // namespace TextKey
