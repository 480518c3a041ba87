#include "notes/processing/TextKey.h"

#include "platform/Text.h"

namespace TextKey {

QStringList tokens(const QString& text)
{
    QStringList result;
    qsizetype start = -1;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < n
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : char32_t(text.at(i).unicode());
        const qsizetype width = c > 0xFFFF ? 2 : 1;
        if (Text::isWhitespaceOrNewline(c)) {
            if (start >= 0)
                result.append(text.mid(start, i - start));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
        i += width;
    }
    if (start >= 0)
        result.append(text.mid(start));
    return result;
}

QString normalized(const QString& word)
{
    return Text::trimmedWhere(Text::lowercased(word), [](char32_t c) {
        return Text::isPunctuation(c) || Text::isSymbol(c) || Text::isWhitespaceOrNewline(c) ||
               Text::isWhiteSpaceProperty(c);
    });
}

} // namespace TextKey
