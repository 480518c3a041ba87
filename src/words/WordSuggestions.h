#pragma once

#include "records/PersonalDictionaryEntry.h"
#include "words/WordSuggestion.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <stop_token>
#include <vector>

// Comparison of the words of dictations with the personal dictionary, and the spellings proposed
// for it from the recent dictations.
namespace WordSuggestions {

// The comparison key of a written form: composed (NFC), lower-cased, a final possessive ("'s" or
// "’s") removed, then only letters and digits kept. Forms that differ only in case, spacing,
// punctuation or a final possessive share a key; a form of punctuation only gives the empty key.
QString key(const QString& text);

// Common words that are never proposed, in lower case. Built once, on first use, from any thread.
const QSet<QString>& ignoredWords();

// Proposes at most 12 spellings from the dictation texts (newest first; the first 60 and 120,000
// characters are read), attaching them to dictionary spellings where they sound alike, and
// leaving out forms whose keys are in `dismissed` or already in the dictionary. Pure and
// synchronous: nothing is kept between calls. A stop requested on `stop` ends the work early
// with no suggestions.
std::vector<WordSuggestion> discover(const QStringList& texts,
                                     const std::vector<PersonalDictionaryEntry>& dictionary,
                                     const QSet<QString>& dismissed,
                                     const std::stop_token& stop = {});

} // namespace WordSuggestions
