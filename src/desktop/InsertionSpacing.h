#pragma once

#include <QString>

// Dictated text arrives trimmed, so two dictations into one field would run together: this puts
// back the one space a typist would leave, judged by the text before the cursor.
namespace InsertionSpacing {

// `text` with one space in front when it would otherwise follow, directly, a character that can
// end a word or a sentence: a letter, a digit, closing punctuation (a quote mark right after a
// word closes it), an emoji or another symbol, a dash standing alone between spaces, the final
// slash of a web address. Unchanged after white space, after what opens (an opening bracket or
// quote, an inverted mark) or joins (a dash after a word, a connector, a slash, a currency sign
// before a number), at the start of the field (an empty `before`), next to scripts written
// without spaces (judged by the last character with a script of its own), and when `text`
// itself begins with white space, closing punctuation or a character that attaches to what
// precedes it. A quote mark, whatever its class, opens where it stands alone (after white space,
// unless it ends a quote with spaces inside, "« oui »") and at the start of `text`: an initial
// one always, a final or straight one when a word follows it ("»Ja«", "”Hej”").
QString separated(const QString& before, const QString& text);

} // namespace InsertionSpacing
