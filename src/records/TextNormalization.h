#pragma once

#include <QString>

// Bounding of short user texts (dictionary words, snippet triggers, note titles). Lengths count
// user-perceived characters, not code units.
namespace TextNormalization {

// Trims, collapses every run of white space (tabs and line breaks too) to one space, and cuts to
// `maximum` characters, trimming again after the cut. A maximum of 0 (or less) gives "".
QString bounded(const QString& text, qsizetype maximum);

// The comparison key of a snippet trigger: bounded to 120 characters, lower-cased without regard
// to the locale, then punctuation and white space trimmed from the ends (in that order, so
// punctuation before a trailing blank stays).
QString trigger(const QString& text);

} // namespace TextNormalization
