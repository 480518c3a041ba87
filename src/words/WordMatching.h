#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <unordered_map>

// The comparison of two written forms, used inside the word-suggestion code only.
namespace WordSuggestions {

// A coarse phonetic code: the key with diacritics removed, then ph→f, c/q→k, d→t, b→p, v→f,
// z→s, vowels, y and h dropped, and runs of one character collapsed ("Philip" gives "flp").
QString sound(const QString& text);

// The Levenshtein distance over user-perceived characters, equal when canonically equivalent.
int distance(const QString& a, const QString& b);

// What one form is compared by, computed once per form and discovery. Most comparisons are
// settled by the keys' lengths, so the sound is worked out when first needed.
struct FormTraits
{
    QString form;
    QString key;          // composed
    QStringList keyChars; // the key's characters, each composed
    bool hasSound = false;
    QString sound;          // composed
    QStringList soundChars; // the sound's characters, each composed

    void computeSound();
};

// Whether two forms are one word written differently, with their keys and sounds computed once
// per distinct form. Belongs to one discovery; main-thread or single-thread use only.
class MatchCache
{
public:
    // Symmetric in its two arguments.
    bool matches(const QString& a, const QString& b);
    // Stays valid as long as the cache.
    FormTraits& traits(const QString& form);
    // How many distinct forms had their key and sound computed.
    qsizetype computedForms() const { return qsizetype(m_traits.size()); }

    // The decision on two forms' traits.
    static bool decide(FormTraits& a, FormTraits& b);

private:
    struct Hash
    {
        std::size_t operator()(const QString& text) const { return qHash(text); }
    };
    std::unordered_map<QString, FormTraits, Hash> m_traits; // node-based: references stay valid
};

} // namespace WordSuggestions
