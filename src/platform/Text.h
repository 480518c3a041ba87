#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <utility>

// Counting, cutting, comparing and casing of user text. Qt counts UTF-16 units; the rules of
// this program also count user-perceived characters (extended grapheme clusters) and Unicode
// scalars, compare by canonical equivalence and case text without regard to the user's locale.
namespace Text {

qsizetype utf16Length(const QString& text);
qsizetype scalarCount(const QString& text);
qsizetype graphemeCount(const QString& text);

// The text split into extended grapheme clusters (a CR LF pair is one cluster).
QStringList graphemes(const QString& text);
// The first `count` grapheme clusters (the whole text when it has fewer).
QString graphemePrefix(const QString& text, qsizetype count);
// The last `count` grapheme clusters.
QString graphemeSuffix(const QString& text, qsizetype count);

// The range [start, end) of UTF-16 units widened outward to whole grapheme clusters, so a cut
// never splits a surrogate pair or a cluster. Bounds are clamped to the text first.
std::pair<qsizetype, qsizetype> graphemeAlignedRange(const QString& text, qsizetype start,
                                                     qsizetype end);

// Canonical equivalence: equal after NFC normalisation.
bool canonicallyEqual(const QString& a, const QString& b);
QString nfc(const QString& text);
// Accents and other nonspacing marks removed (canonical decomposition, marks of category Mn
// dropped, composed again): "Zürich" gives "Zurich".
QString withoutDiacritics(const QString& text);
// Key for sets and maps whose members compare by canonical equivalence.
inline QString nfcKey(const QString& text)
{
    return nfc(text);
}

// Unicode default full case mappings, independent of the user's locale ("ß" upper-cases to "SS").
QString lowercased(const QString& text);
QString uppercased(const QString& text);
// Key for sets and maps whose members compare case-insensitively: full case folding of the
// canonical decomposition, composed again (so "Straße" and "STRASSE" share a key).
QString caseInsensitiveKey(const QString& text);
// Full case folding of both sides, then canonical equivalence.
bool caseInsensitiveEqual(const QString& a, const QString& b);
// Case-insensitive, locale-aware ordering (<0, 0, >0), as a list sorted for the user.
int localizedCaseInsensitiveCompare(const QString& a, const QString& b,
                                    const QLocale& locale = QLocale());

// The whitespace-and-newline set: space separators (Zs), tab, U+000A..U+000D, U+0085,
// U+2028 and U+2029.
bool isWhitespaceOrNewline(char32_t c);
// Unicode White_Space property.
bool isWhiteSpaceProperty(char32_t c);
// General category P (all punctuation).
bool isPunctuation(char32_t c);
// General category S (all symbols).
bool isSymbol(char32_t c);
bool isLetter(char32_t c);
// A control, format (bidi overrides, zero-width marks), line or paragraph separator character:
// nothing a sentence shown to the user may carry.
bool isHidden(char32_t c);
// Ends a clause or sentence in any script (terminal punctuation, an ellipsis) or closes a
// bracket: what no line may begin with.
bool isClosing(char32_t c);
// Unicode Emoji property: what can be shown as an emoji, a keycap's "#" and digits included.
bool isEmoji(char32_t c);
bool isUppercase(char32_t c); // Unicode Uppercase property
bool isLowercase(char32_t c); // Unicode Lowercase property
bool isCased(char32_t c);
// The scripts a character is written in (its Script_Extensions), as ISO 15924 codes: "Hira" and
// "Kana" for the long vowel mark, "Zyyy" alone for common punctuation, "Zinh" alone for a mark
// that takes any script.
QStringList scriptExtensions(char32_t c);

// A user-perceived character (one grapheme cluster) that is white space: its first scalar has
// the White_Space property, so a CR LF pair and a space carrying a combining mark both count.
bool isWhitespaceCharacter(QStringView grapheme);

// The text split at the whitespace-and-newline set, empty pieces dropped.
QStringList words(const QString& text);

// Trims the whitespace-and-newline set from both ends.
QString trimmed(const QString& text);
// Trims scalars matching `predicate` from both ends.
QString trimmedWhere(const QString& text, bool (*predicate)(char32_t));

// The first line of `text` as one line to show: hidden scalars taken out, cut to at most
// `maximum` scalars, then trimmed.
QString shownLine(const QString& text, qsizetype maximum);

} // namespace Text
