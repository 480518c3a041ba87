#include "words/WordSuggestions.h"

#include "platform/Text.h"

#include <QRegularExpression>

namespace WordSuggestions {

QString key(const QString& text)
{
    // Qt's PCRE2 works on code points, so \p{L} and \p{N} see letters and digits of every
    // script. An ending also counts before one final line terminator of any kind, as "$" does
    // in the usual regular-expression engines; the terminator would be dropped next anyway.
    // One compiled copy per thread: discovery may run off the main thread while the store keys
    // words on it, and a QRegularExpression is only reentrant.
    thread_local const QRegularExpression possessive(
        QStringLiteral(R"([’']s(?:\r\n|[\n\x{0B}\f\r\x{85}\x{2028}\x{2029}])?\z)"));
    thread_local const QRegularExpression nonWordCharacter(QStringLiteral(R"([^\p{L}\p{N}])"));

    // Composed first: a decomposed "é" would otherwise lose its accent as a non-letter.
    QString result = Text::lowercased(Text::nfc(text));
    result.replace(possessive, QString());
    result.replace(nonWordCharacter, QString());
    return result;
}

const QSet<QString>& ignoredWords()
{
    // A function-local static is built once, also when threads race to use it first.
    static const QSet<QString> words = [] {
        const QString literal = QStringLiteral(
            "a an the i we you he she it they my our your his her their this that these those and "
            "or but so if then as at by for from in into of on out to up with without is are was "
            "were be been being do does did have has had can could will would should must may "
            "might not no yes yeah yep okay ok oh well just also really very only other one two "
            "three first next last new all any some something everything nothing thanks thank "
            "please hello hi hey monday tuesday wednesday thursday friday saturday sunday january "
            "february march april june july august september october november december english "
            "google ai seo upload include make keep give use get help want need let tell say see "
            "look go come send check read write today tomorrow yesterday now later here there "
            "about after before until because when where what who how why more most much many "
            "good great nice bad full like kind sure maybe actually right fine already still even "
            "always never again each every another buy design flow layout document site products "
            "people data things text words email meeting note notes app application phone desktop "
            "clean polished exact casual excited prompt artwork code work release releases relays "
            "reels australia canada");
        const QStringList pieces = literal.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return QSet<QString>(pieces.begin(), pieces.end());
    }();
    return words;
}

} // namespace WordSuggestions
