#pragma once

#include <QString>

// Comparison of the words of dictations with the personal dictionary.
namespace WordSuggestions {

// The comparison key of a written form: composed (NFC), lower-cased, a final possessive ("'s" or
// "’s") removed, then only letters and digits kept. Forms that differ only in case, spacing,
// punctuation or a final possessive share a key; a form of punctuation only gives the empty key.
QString key(const QString& text);

} // namespace WordSuggestions
