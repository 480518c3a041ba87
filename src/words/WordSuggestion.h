#pragma once

#include <QString>
#include <QStringList>

// A spelling proposed for the personal dictionary: the written forms found in the dictations (in
// order of first appearance, no two with the same key), the dictionary spelling they belong to
// (empty for a new word), an excerpt of the dictation that started it and how often it occurred.
struct WordSuggestion
{
    QStringList forms;
    QString preferred;
    QString example;
    int occurrences = 1;

    // The identity in lists: the forms' keys, composed, in code-point order, joined by "|".
    // Not part of equality.
    QString id() const;

    friend bool operator==(const WordSuggestion& a, const WordSuggestion& b)
    {
        return a.forms == b.forms && a.preferred == b.preferred && a.example == b.example &&
               a.occurrences == b.occurrences;
    }
};
