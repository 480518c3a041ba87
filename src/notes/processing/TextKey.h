#pragma once

#include <QString>
#include <QStringList>

// How transcript words are split and compared.
namespace TextKey {

// The text split at white space and line breaks, empty pieces dropped; case and punctuation kept.
QStringList tokens(const QString& text);
// The comparison key of a word: lower-cased, then trimmed at both ends of punctuation, symbols
// and white space ("Don't," gives "don't", "U.S." gives "u.s"). Empty for a word made only of
// those.
QString normalized(const QString& word);

} // namespace TextKey
