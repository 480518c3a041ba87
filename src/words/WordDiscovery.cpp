/*
 * Searches dictated texts for names and unusual words worth adding to the personal dictionary. It
 * splits the texts into tokens and collects anchors, which are dictionary forms plus capitalised
 * or mixed-case phrases from the texts. Then it slides windows of up to three tokens over each
 * text, attaches a window to the first anchor that matches, and gathers matching windows into
 * groups. The groups are filtered, ranked and cut to a short list. Anchors and groups point into
 * one match cache, which must outlive them and keep its entries in place as it grows.
 */
#include "words/WordMatching.h"
#include "words/WordSuggestions.h"

#include "platform/Text.h"

#include <QRegularExpression>

#include <algorithm>

namespace WordSuggestions {

namespace {

constexpr qsizetype dictationsRead = 60;
// Counted in whole characters and shared by the texts together, not granted to each.
constexpr qsizetype characterBudget = 120000;
// Dictionary anchors count towards this limit but are not cut by it; only anchors from dictations
// are refused once it is reached.
constexpr qsizetype maxAnchors = 240;
constexpr qsizetype shortestAnchorWord = 3;
constexpr qsizetype maxAnchorWords = 3;
// In tokens, as is the anchor limit above; the phrase length below is in whole characters.
constexpr qsizetype largestWindow = 3;
constexpr qsizetype longestPhrase = 80;
constexpr qsizetype maxGroups = 60;
constexpr qsizetype exampleBefore = 55; // UTF-16 units
constexpr qsizetype exampleAfter = 65;  // UTF-16 units
constexpr qsizetype maxForms = 8;
constexpr qsizetype maxSuggestions = 12;

// Tokens hold only letters, marks and apostrophes, so these characters turn up in the gaps between
// tokens. A window that spans one is not a phrase; the shorter list below decides where a sentence
// starts.
const QString phraseBreakers = QStringLiteral(".!?\n:/@");
const QString sentenceStarts = QStringLiteral(".!?\n");

// One word of a dictation: the tokenizer's match with a final possessive removed, and the
// match's range in UTF-16 units. The rest is worked out once per token.
struct Token
{
    QString word;
    qsizetype location = 0;
    // Covers the whole match, including a possessive that was removed from the word: "Garda's" has
    // the word "Garda" but length 7, so end() lies after the "s".
    qsizetype length = 0;
    bool stop = false;
    bool capitalised = false;
    bool mixedCase = false;
    qsizetype characters = 0;

    qsizetype end() const { return location + length; }
};

// A form that phrases may attach to; dictionary anchors carry their entry's spelling.
struct Anchor
{
    QString form;
    // Empty for an anchor found in a dictation; the sorting and matching tell the two sorts apart
    // by this.
    QString preferred;
    FormTraits* traits = nullptr; // in the discovery's match cache
    qsizetype formLength = 0;
    bool hasMixedCaseWord = false;
};

// A suggestion being built.
struct Group
{
    QStringList forms;
    QString preferred;
    QString example;
    // Counts the windows that joined, including those that added no new form.
    int count = 0;
    std::vector<FormTraits*> formTraits; // in the discovery's match cache, one per form
};

struct Dictation
{
    QString text;
    std::vector<Token> tokens;
};

// A character of one code point has the Unicode property; one of several code points counts
// when the other case mapping changes it and its own leaves it alone.
bool isUpperCharacter(const QString& character)
{
    if (Text::scalarCount(character) == 1)
        return Text::isUppercase(character.toUcs4().front());
    return Text::uppercased(character) == character && Text::lowercased(character) != character;
}

bool isLowerCharacter(const QString& character)
{
    if (Text::scalarCount(character) == 1)
        return Text::isLowercase(character.toUcs4().front());
    return Text::lowercased(character) == character && Text::uppercased(character) != character;
}

// True for "eBook", false for "Garda" (no capital after the first character) and for "USB" (no
// small letter). The min() keeps the start within an empty list.
bool isMixedCase(const QStringList& characters)
{
    const bool innerCapital =
        std::any_of(characters.begin() + std::min<qsizetype>(1, characters.size()),
                    characters.end(), isUpperCharacter);
    return innerCapital && std::any_of(characters.begin(), characters.end(), isLowerCharacter);
}

// Unlike isMixedCase() this asks for no small letter, so "USB" passes.
bool hasInnerCapital(const QString& form)
{
    const QStringList characters = Text::graphemes(form);
    return std::any_of(characters.begin() + std::min<qsizetype>(1, characters.size()),
                       characters.end(), isUpperCharacter);
}

// Whether the text holds one of the characters as a whole character: a CR LF pair is not a line
// feed, and a full stop carrying a combining mark is not a full stop.
bool containsCharacter(const QString& text, const QString& characters)
{
    // A cheap pass over the code units first: the text is split into whole characters only when
    // one of them could match.
    const bool anyUnit =
        std::any_of(text.begin(), text.end(), [&](QChar c) { return characters.contains(c); });
    if (!anyUnit)
        return false;
    const QStringList clusters = Text::graphemes(text);
    return std::any_of(clusters.begin(), clusters.end(), [&](const QString& cluster) {
        return cluster.size() == 1 && characters.contains(cluster.front());
    });
}

// Only space separators and tabs; a line break ends an anchor phrase.
bool onlySpacesAndTabs(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    });
}

// Removes only a final possessive, with a straight or curly apostrophe. The pattern is compiled
// once per thread and skipped for text without an apostrophe.
QString withoutPossessive(QString text)
{
    thread_local const QRegularExpression possessive(QStringLiteral("[’']s$"));
    if (text.contains(QLatin1Char('\'')) || text.contains(QChar(0x2019)))
        text.remove(possessive);
    return text;
}

bool isStopWord(const QString& word)
{
    thread_local const QRegularExpression contraction(
        QStringLiteral("^(?:i|you|we|they|he|she|it|that|there|what|who)'(?:m|re|ve|ll|d|s)$"));
    // Lower case and a straight apostrophe give the word list and the pattern one spelling to deal
    // with: "We’ll" is tested as "we'll".
    QString normalised = Text::lowercased(word);
    normalised.replace(QChar(0x2019), QLatin1Char('\''));
    return ignoredWords().contains(normalised) ||
           (normalised.contains(QLatin1Char('\'')) && contraction.match(normalised).hasMatch());
}

// The locations refer to the text passed in, so callers must slice that same string. The traits
// that depend on the letters are taken from the word without its possessive.
std::vector<Token> tokenize(const QString& text, const QRegularExpression& tokenizer)
{
    std::vector<Token> tokens;
    auto it = tokenizer.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        Token token;
        token.word = withoutPossessive(match.captured());
        token.location = match.capturedStart();
        token.length = match.capturedLength();
        const QStringList characters = Text::graphemes(token.word);
        token.characters = characters.size();
        token.stop = isStopWord(token.word);
        token.capitalised = !characters.isEmpty() && isUpperCharacter(characters.front());
        token.mixedCase = isMixedCase(characters);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Adds the form to the cache if needed and keeps a pointer to its entry. The form is split at
// spaces, so one mixed-case word is enough to mark a longer name.
Anchor makeAnchor(const QString& form, const QString& preferred, MatchCache& cache)
{
    Anchor anchor;
    anchor.form = form;
    anchor.preferred = preferred;
    anchor.traits = &cache.traits(form);
    anchor.formLength = Text::graphemeCount(form);
    const QStringList words = form.split(QLatin1Char(' '));
    anchor.hasMixedCaseWord = std::any_of(words.begin(), words.end(), [](const QString& w) {
        return isMixedCase(Text::graphemes(w));
    });
    return anchor;
}

// The excerpt around a window: the UTF-16 margins widened to whole characters, line feeds shown
// as spaces.
QString excerpt(const QString& text, qsizetype start, qsizetype end)
{
    const auto [from, to] =
        Text::graphemeAlignedRange(text, std::max<qsizetype>(0, start - exampleBefore),
                                   std::min<qsizetype>(text.size(), end + exampleAfter));
    QString out = text.mid(from, to - from);
    for (qsizetype i = 0; i < out.size(); ++i) {
        // The line feed of a CR LF pair is left alone; only one that stands without a carriage
        // return becomes a space.
        if (out[i] == QLatin1Char('\n') && (i == 0 || out[i - 1] != QLatin1Char('\r')))
            out[i] = QLatin1Char(' ');
    }
    return out;
}

} // namespace

// A stop request leads to an empty result while texts are still being worked on, not to a partial
// list.
std::vector<WordSuggestion> discover(const QStringList& texts,
                                     const std::vector<PersonalDictionaryEntry>& dictionary,
                                     const QSet<QString>& dismissed, const std::stop_token& stop)
{
    // Declared before the anchors and groups, which hold pointers to its entries until the
    // function returns.
    MatchCache cache;

    // The dictionary: its keys are never proposed, and its forms are the first anchors.
    QSet<QString> knownKeys;
    std::vector<Anchor> anchors;
    // Kept apart from knownKeys on purpose: this set only prevents duplicate anchors and also
    // takes keys from dictations. Were those added to knownKeys, the new names would count as
    // known and never be suggested.
    QSet<QString> anchorKeys;
    for (const PersonalDictionaryEntry& entry : dictionary) {
        if (stop.stop_requested())
            return {};
        QStringList forms{entry.spelling};
        forms += entry.spokenForms;
        for (const QString& form : forms) {
            Anchor anchor = makeAnchor(form, entry.spelling, cache);
            knownKeys.insert(anchor.traits->key);
            anchorKeys.insert(anchor.traits->key);
            anchors.push_back(std::move(anchor));
        }
    }
    // Normalised to composed form (NFC), so that two encodings of the same accented letter do not
    // make two different keys.
    QSet<QString> dismissedKeys;
    for (const QString& k : dismissed)
        dismissedKeys.insert(Text::nfc(k));

    // Tokens, and anchors found in the dictations: names of up to three capitalised words and
    // mixed-case words.
    const QRegularExpression tokenizer(QStringLiteral(R"([\p{L}\p{M}]+(?:[’'][\p{L}]+)?)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    std::vector<Dictation> dictations;
    qsizetype budget = characterBudget;
    for (qsizetype d = 0; d < std::min(dictationsRead, texts.size()); ++d) {
        // After a stop request the window loop below returns an empty list at its first window, so
        // breaking off here is enough.
        if (budget <= 0 || stop.stop_requested())
            break;
        Dictation dictation;
        // A text of no more UTF-16 units than the budget has no more characters either.
        dictation.text =
            texts[d].size() <= budget ? texts[d] : Text::graphemePrefix(texts[d], budget);
        // What remains goes to the next text: after 119,990 characters, the following one is cut
        // to 10.
        budget -= Text::graphemeCount(dictation.text);
        dictation.tokens = tokenize(dictation.text, tokenizer);
        const QString& text = dictation.text;
        const std::vector<Token>& tokens = dictation.tokens;
        for (std::size_t j = 0; j < tokens.size(); ++j) {
            const Token& token = tokens[j];
            if (token.stop || token.characters < shortestAnchorWord)
                continue;
            const bool nextProper =
                j + 1 < tokens.size() && tokens[j + 1].capitalised && !tokens[j + 1].stop;
            // The first token of a text counts as a sentence start, as does one with a sentence
            // end in the gap before it.
            const bool sentenceStart =
                j == 0 || containsCharacter(
                              text.mid(tokens[j - 1].end(), token.location - tokens[j - 1].end()),
                              sentenceStarts);
            // A capital at the start of a sentence says little by itself, so such a word counts
            // only when another capitalised word follows. In "Visit Lake Garda today", if none is
            // a stop word, the anchors are "Visit Lake Garda", "Lake Garda" and "Garda", because
            // each token gets its own turn as the first word.
            if (!token.mixedCase && !(token.capitalised && (nextProper || !sentenceStart)))
                continue;
            QString phrase = token.word;
            std::size_t last = j;
            // Adds capitalised words up to three in total. Punctuation, a line break or a stop
            // word between or after them ends the name.
            while (last + 1 < tokens.size() && qsizetype(last - j) + 1 < maxAnchorWords) {
                const Token& next = tokens[last + 1];
                if (!next.capitalised || next.stop ||
                    !onlySpacesAndTabs(QStringView(text).mid(tokens[last].end(),
                                                             next.location - tokens[last].end())))
                    break;
                phrase += QLatin1Char(' ') + next.word;
                ++last;
            }
            // A full list stops only the adding of anchors; the loop goes on, since the tokens of
            // later texts are still needed for the windows.
            if (qsizetype(anchors.size()) < maxAnchors) {
                Anchor anchor = makeAnchor(phrase, QString(), cache);
                if (!anchorKeys.contains(anchor.traits->key)) {
                    anchorKeys.insert(anchor.traits->key);
                    anchors.push_back(std::move(anchor));
                }
            }
        }
        // Moves the dictation away, so the text and tokens references above must not be used after
        // this.
        dictations.push_back(std::move(dictation));
    }

    // Dictionary anchors first, then the longer forms; a phrase attaches to the first that
    // accepts it.
    std::stable_sort(anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) {
        // The sort is stable, so anchors of equal rank keep the order in which they were found and
        // the earlier one gets the phrase.
        if (a.preferred.isEmpty() != b.preferred.isEmpty())
            return !a.preferred.isEmpty();
        return a.formLength > b.formLength;
    });

    // Anchors and group forms hold their entries of the match cache, so a comparison looks
    // nothing up, and the keys' lengths settle most comparisons before any sound is needed.

    std::vector<Group> groups;
    for (const Dictation& dictation : dictations) {
        const QString& text = dictation.text;
        const std::vector<Token>& tokens = dictation.tokens;
        const qsizetype count = qsizetype(tokens.size());
        qsizetype p = 0;
        while (p < count) {
            // One token unless a window is taken or deliberately passed over; then its full size,
            // so that no token is counted in two windows.
            qsizetype advance = 1;
            // Longest window first. A continue tries a shorter one from the same token, while a
            // break settles this position: if two tokens are taken at p = 0, the search resumes at
            // p = 2.
            for (qsizetype s = std::min(largestWindow, count - p); s >= 1; --s) {
                if (stop.stop_requested())
                    return {};
                const auto first = tokens.begin() + p;
                const auto last = first + s;
                if (std::any_of(first, last, [](const Token& t) { return t.stop; }))
                    continue;
                const qsizetype start = first->location;
                const qsizetype end = (last - 1)->end();
                // Cut from the text itself, so hyphens and spacing between the tokens are kept as
                // written.
                const QString phrase = withoutPossessive(text.mid(start, end - start));
                // The UTF-16 size is never below the number of characters, so the costly count is
                // needed only when the size is over the limit.
                if (phrase.size() > longestPhrase && Text::graphemeCount(phrase) > longestPhrase)
                    continue;
                if (containsCharacter(phrase, phraseBreakers))
                    continue;
                FormTraits& traits = cache.traits(phrase);
                // Skips the whole window, so that parts of a known or dismissed name are not
                // proposed on their own.
                if (dismissedKeys.contains(traits.key) || knownKeys.contains(traits.key)) {
                    advance = s;
                    break;
                }
                const bool anyCapitalised =
                    std::any_of(first, last, [](const Token& t) { return t.capitalised; });
                const auto anchor =
                    std::find_if(anchors.begin(), anchors.end(), [&](const Anchor& a) {
                        // A window without any capitalised token may attach only to a dictionary
                        // form or to an anchor with a mixed-case word. This keeps ordinary
                        // lower-case words from gathering around a plain capitalised name.
                        return (!a.preferred.isEmpty() || anyCapitalised || a.hasMixedCaseWord) &&
                               MatchCache::decide(traits, *a.traits);
                    });
                if (anchor == anchors.end())
                    continue;
                // The same dictionary spelling joins a group whatever its forms are; otherwise the
                // phrase must match at least one form already in it. The first such group wins.
                auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
                    if (!anchor->preferred.isEmpty() && anchor->preferred == g.preferred)
                        return true;
                    return std::any_of(
                        g.formTraits.begin(), g.formTraits.end(),
                        [&](FormTraits* form) { return MatchCache::decide(traits, *form); });
                });
                if (group == groups.end()) {
                    // At the limit the phrase is passed over, but later phrases can still join the
                    // groups that exist.
                    if (qsizetype(groups.size()) >= maxGroups) {
                        advance = s;
                        break;
                    }
                    Group created;
                    created.example = excerpt(text, start, end);
                    groups.push_back(std::move(created));
                    // Taken after the push_back, which may move the vector's storage and
                    // invalidate earlier iterators.
                    group = groups.end() - 1;
                }
                const bool known =
                    std::any_of(group->formTraits.begin(), group->formTraits.end(),
                                [&](const FormTraits* form) { return form->key == traits.key; });
                // A repeated key or a full list adds no form, yet the count below still rises.
                // Both lists grow together, which keeps them parallel.
                if (group->forms.size() < maxForms && !known) {
                    group->forms.append(phrase);
                    group->formTraits.push_back(&traits);
                }
                // A dictation anchor never clears the spelling, so a group that once met a
                // dictionary entry keeps one.
                if (!anchor->preferred.isEmpty())
                    group->preferred = anchor->preferred;
                ++group->count;
                advance = s;
                break;
            }
            p += advance;
        }
    }

    // A lone new word seen once stays only when it has a space or an inner capital.
    std::erase_if(groups, [](const Group& g) {
        if (g.forms.isEmpty())
            return true;
        // A group tied to a dictionary spelling stays even at a count of one. Of new words,
        // "Garda" seen once goes, while "Garda" seen twice, "Lake Garda" and "USB" stay.
        return g.preferred.isEmpty() && g.forms.size() == 1 && g.count < 2 &&
               !g.forms.front().contains(QLatin1Char(' ')) && !hasInnerCapital(g.forms.front());
    });
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        // Groups with a dictionary spelling come first, then those with more different forms, then
        // the more frequent; ties keep the order of first appearance.
        if (a.preferred.isEmpty() != b.preferred.isEmpty())
            return !a.preferred.isEmpty();
        if (a.forms.size() != b.forms.size())
            return a.forms.size() > b.forms.size();
        return a.count > b.count;
    });

    std::vector<WordSuggestion> suggestions;
    for (const Group& g : groups) {
        // Applied after the ranking, so the groups cut off are the lowest ranked.
        if (qsizetype(suggestions.size()) == maxSuggestions)
            break;
        suggestions.push_back(WordSuggestion{g.forms, g.preferred, g.example, g.count});
    }
    return suggestions;
}

} // namespace WordSuggestions
