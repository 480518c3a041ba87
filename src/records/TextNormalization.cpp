/*
 * Cleans short texts grapheme by grapheme, so a cut cannot split a user-perceived character;
 * trigger builds its key on bounded.
 */
#include "records/TextNormalization.h"

#include "platform/Text.h"

namespace TextNormalization {

QString bounded(const QString& text, qsizetype maximum)
{
    if (maximum <= 0)
        return QString();

    // Split at every white-space character (a CR LF pair is one), dropping empty pieces.
    QString collapsed;
    collapsed.reserve(text.size());
    bool pendingSpace = false;
    for (const QString& character : Text::graphemes(Text::trimmed(text))) {
        if (Text::isWhitespaceCharacter(character)) {
            // A space is only noted here and written before the next visible character, so a run
            // yields one space and leading runs yield none.
            pendingSpace = !collapsed.isEmpty();
            continue;
        }
        if (pendingSpace)
            collapsed += u' ';
        pendingSpace = false;
        collapsed += character;
    }

    if (Text::graphemeCount(collapsed) <= maximum)
        return collapsed;
    // The cut can end on a space: "ab cd" cut to 3 is "ab ", which trims to "ab".
    return Text::trimmed(Text::graphemePrefix(collapsed, maximum));
}

QString trigger(const QString& text)
{
    const QString lower = Text::lowercased(bounded(text, 120));
    return Text::trimmed(Text::trimmedWhere(lower, Text::isPunctuation));
}

} // namespace TextNormalization
