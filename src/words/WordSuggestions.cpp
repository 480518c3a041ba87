#include "words/WordSuggestions.h"

#include "platform/Text.h"

#include <QRegularExpression>

namespace WordSuggestions {

QString key(const QString& text)
{
    // Qt's PCRE2 works on code points, so \p{L} and \p{N} see letters and digits of every
    // script. An ending also counts before one final line terminator of any kind, as "$" does
    // in the usual regular-expression engines; the terminator would be dropped next anyway.
    static const QRegularExpression possessive(
        QStringLiteral(R"([’']s(?:\r\n|[\n\x{0B}\f\r\x{85}\x{2028}\x{2029}])?\z)"));
    static const QRegularExpression nonWordCharacter(QStringLiteral(R"([^\p{L}\p{N}])"));

    // Composed first: a decomposed "é" would otherwise lose its accent as a non-letter.
    QString result = Text::lowercased(Text::nfc(text));
    result.replace(possessive, QString());
    result.replace(nonWordCharacter, QString());
    return result;
}

} // namespace WordSuggestions
