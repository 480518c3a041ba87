/*
 * Decides whether two written forms are spellings of one word. Each form is reduced to a key and,
 * when needed, to a coarse phonetic code, both split into composed characters so that edit
 * distances count what a reader sees. MatchCache::matches fetches the traits of both forms and
 * hands them to decide, which runs the cheap key tests before it asks for sounds. Computed sounds
 * stay in the traits for later comparisons.
 */
#include "words/WordMatching.h"

#include "platform/Text.h"
#include "words/WordSuggestions.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace WordSuggestions {

namespace {

QStringList composedCharacters(const QString& text)
{
    QStringList characters = Text::graphemes(text);
    for (QString& c : characters)
        c = Text::nfc(c);
    return characters;
}

int levenshtein(const QStringList& a, const QStringList& b)
{
    // Two rows of the edit table are enough: at the start of pass i, previous[j] is the cost of
    // turning the first i characters of a into the first j of b.
    std::vector<int> previous(std::size_t(b.size()) + 1);
    std::vector<int> current(previous.size());
    for (std::size_t j = 0; j < previous.size(); ++j)
        previous[j] = int(j);
    for (qsizetype i = 0; i < a.size(); ++i) {
        current[0] = int(i) + 1;
        for (qsizetype j = 0; j < b.size(); ++j) {
            const int substitution = previous[std::size_t(j)] + (a[i] == b[j] ? 0 : 1);
            current[std::size_t(j) + 1] = std::min(
                {substitution, current[std::size_t(j)] + 1, previous[std::size_t(j) + 1] + 1});
        }
        std::swap(previous, current);
    }
    // The swap leaves the last finished row in previous; with an empty a this is still the
    // starting row, so the result is b.size().
    return previous.back();
}

bool endsWith(const QStringList& text, const QStringList& suffix)
{
    if (suffix.size() > text.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size());
}

bool soundsAgree(FormTraits& a, FormTraits& b)
{
    a.computeSound();
    b.computeSound();
    const qsizetype la = a.soundChars.size();
    const qsizetype lb = b.soundChars.size();
    // Equal sounds of one or two characters say too little and fall through to the length test,
    // which refuses them.
    if (a.sound == b.sound && la > 2)
        return true;
    if (la < 4 || lb < 4)
        return false;
    if (a.soundChars.mid(la - 3) != b.soundChars.mid(lb - 3))
        return false;
    if (levenshtein(a.soundChars, b.soundChars) > 1)
        return false;
    // At equal lengths the one edit left is a substitution, which may not be in the first
    // character: "mrtn" and "prtn" are refused.
    return la != lb || a.soundChars.first() == b.soundChars.first();
}

} // namespace

QString sound(const QString& text)
{
    struct Rewrite
    {
        QRegularExpression pattern;
        QString replacement;
    };
    // The order matters: "ph" must become "f" before "h" is dropped, and runs collapse last
    // because earlier steps create them, as "data" goes to "tata", "tt", then "t".
    thread_local const std::array<Rewrite, 8> rewrites{{
        {QRegularExpression(QStringLiteral("ph")), QStringLiteral("f")},
        {QRegularExpression(QStringLiteral("[cq]")), QStringLiteral("k")},
        {QRegularExpression(QStringLiteral("[dt]")), QStringLiteral("t")},
        {QRegularExpression(QStringLiteral("[bp]")), QStringLiteral("p")},
        {QRegularExpression(QStringLiteral("[vf]")), QStringLiteral("f")},
        {QRegularExpression(QStringLiteral("[zs]")), QStringLiteral("s")},
        {QRegularExpression(QStringLiteral("[aeiouyh]")), QString()},
        {QRegularExpression(QStringLiteral(R"((.)\1+)")), QStringLiteral(R"(\1)")},
    }};
    QString result = Text::withoutDiacritics(key(text));
    for (const Rewrite& rewrite : rewrites)
        result.replace(rewrite.pattern, rewrite.replacement);
    return Text::nfc(result);
}

int distance(const QString& a, const QString& b)
{
    return levenshtein(composedCharacters(a), composedCharacters(b));
}

void FormTraits::computeSound()
{
    if (hasSound)
        return;
    sound = WordSuggestions::sound(form);
    soundChars = composedCharacters(sound);
    hasSound = true;
}

FormTraits& MatchCache::traits(const QString& form)
{
    auto found = m_traits.find(form);
    if (found != m_traits.end())
        return found->second;
    FormTraits traits;
    traits.form = form;
    traits.key = Text::nfc(key(form));
    traits.keyChars = composedCharacters(traits.key);
    return m_traits.emplace(form, std::move(traits)).first->second;
}

bool MatchCache::matches(const QString& a, const QString& b)
{
    // This reference must survive the second lookup, which may insert into the map.
    FormTraits& first = traits(a);
    return decide(first, traits(b));
}

bool MatchCache::decide(FormTraits& a, FormTraits& b)
{
    if (a.key == b.key)
        return true;
    const qsizetype la = a.keyChars.size();
    const qsizetype lb = b.keyChars.size();
    if (std::min(la, lb) < 5 || std::abs(la - lb) > 3)
        return false;
    // A key that is the tail of the other counts as a different word, as "happy" and "unhappy".
    if (endsWith(a.keyChars, b.keyChars) || endsWith(b.keyChars, a.keyChars))
        return false;
    if (!soundsAgree(a, b))
        return false;
    // "philipp" and "filip" both sound "flp"; their keys are 3 edits apart and 7 / 2 allows 3, so
    // they match.
    return levenshtein(a.keyChars, b.keyChars) <= std::max(la, lb) / 2;
}

} // namespace WordSuggestions
