/*
 * Proposes names for the unnamed speakers of a call from English phrases in the transcript.
 * suggest cuts each turn into sentences and matches the patterns against them. An introduction
 * credits the turn's own speaker, while thanks, questions and hand-overs credit a neighbouring
 * one. The scored candidates are then reduced to one clear leader per speaker and at most one
 * speaker per name. suggestions feeds a stored note into this, and the pattern tables are built
 * once and shared by all calls.
 */
#include "notes/processing/SpeakerNameSuggester.h"

#include "platform/Text.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

// suggest tests dismissed names against this same form, so both must change together. Speaker
// "them" and name "Ana" give "them|ana".
QString SpeakerNameSuggestion::key() const
{
    return speaker + QLatin1Char('|') + Text::lowercased(name);
}

namespace SpeakerNameSuggester {

namespace {

// A mention: up to two name words, optionally after a title. Stands for %1 in the patterns.
const char* const nameGroup =
    R"(((?:(?:Dr|Mr|Mrs|Ms|Prof)\.?\s+)?\p{Lu}[\p{L}'\-]*(?:\s+\p{Lu}[\p{L}'\-]*)?))";

struct Patterns
{
    QSet<QString> titles;
    QSet<QString> neverNames;
    QRegularExpression defaultLabel;
    QRegularExpression introduced;
    QRegularExpression named;
    QRegularExpression thanked;
    QRegularExpression asked;
    QRegularExpression handed;
};

QRegularExpression compiled(const QString& pattern)
{
    // The option makes \b, \s and \d follow Unicode, so an accented letter is part of a word and
    // not a word edge.
    QRegularExpression expression(pattern, QRegularExpression::UseUnicodePropertiesOption);
    // Compiled now, while the tables are built under the static's lock, so matching from several
    // threads later only reads.
    expression.optimize();
    Q_ASSERT(expression.isValid());
    return expression;
}

// A pattern with the name group in place of %1.
QRegularExpression mention(const char* pattern)
{
    // The name must stay the first capturing group, because suggest reads captured(1); other
    // groups in the patterns are therefore non-capturing. It also sits outside the
    // case-insensitive groups, so a name still needs its capital letter.
    return compiled(QString::fromUtf8(pattern).arg(QLatin1String(nameGroup)));
}

const Patterns& patterns()
{
    static const Patterns shared = [] {
        Patterns p;
        // Stored in lower case without the full stop, the form in which sentences and cleanName
        // look them up.
        for (const char* title : {"dr", "mr", "mrs", "ms", "prof", "st"}) {
            p.titles.insert(QString::fromLatin1(title));
        }
        // Capitalised words that fit the patterns but name nobody: "This is Monday." matches the
        // introduction, and only this list stops Monday from becoming a name. April, May and June
        // are refused in the same way.
        const QString words = QStringLiteral(
            "everyone everybody all guys folks team there here sorry fine good great okay ok so "
            "yes no yeah well just not going sure back done ready happy glad excited new the a an "
            "and but i we you they it this that hello hi hey thanks thank today tomorrow "
            "yesterday morning afternoon evening ladies gentlemen sir madam man dude buddy bro "
            "mate friends class students speaker monday tuesday wednesday thursday friday "
            "saturday sunday january february march april may june july august september october "
            "november december god american canadian british english french german spanish "
            "italian chinese japanese indian australian mexican irish catholic christian jewish "
            "muslim");
        for (const QString& word : words.split(QLatin1Char(' '))) {
            p.neverNames.insert(word);
        }
        // A name of this form, such as "Speaker 2", is treated as if the speaker had no name yet.
        p.defaultLabel = compiled(QStringLiteral(R"(^Speaker \d+$)"));
        // Must open the sentence, with an optional greeting before it. The name must be followed
        // by punctuation, the end or one of the listed words, so "This is Anna speaking" matches
        // but "This is Paris weather" does not.
        p.introduced =
            mention(R"(^(?:(?i:hi|hello|hey|good morning|good afternoon|good evening|morning))"
                    R"((?:\s+(?i:everyone|everybody|all|guys|folks|there|team))?[,!]?\s+)?)"
                    R"((?i:i'm|i am|this is)\s+%1)"
                    R"((?=$|[,.!?;:]|\s+(?i:from|here|and|with|on|speaking|joining)\b))");
        // These phrases announce a name by themselves, so they may stand anywhere and any white
        // space may follow the name.
        p.named = mention(R"((?i:\bmy name is|\bmy name's|\bcall me)\s+%1)"
                          R"((?=$|[,.!?;:]|\s))");
        // Here a space after the name is not enough: "Thanks Anna." matches, "Thanks Anna for
        // coming" does not.
        p.thanked = mention(R"(^(?i:thanks|thank you)(?:\s+(?i:so|very)\s+(?i:much))?,?\s+%1)"
                            R"((?=$|[,.!?;:]))");
        // The comma marks an address and the question mark must end the sentence, as in "What do
        // you think, Anna?"
        p.asked = mention(R"(,\s*%1\?$)");
        p.handed = mention(R"((?i:over to you|go ahead|your turn),?\s+%1)"
                           R"((?=$|[,.!?;:]))");
        return p;
    }();
    return shared;
}

const QChar ellipsis(0x2026);
constexpr qsizetype longestWholeQuote = 200;
constexpr qsizetype quoteContext = 80;
constexpr qsizetype longestName = 40;
constexpr int introductionWeight = 3;
constexpr int mentionWeight = 1;

// Only these four separate words and sentences here.
bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

QString trim(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start).toString();
}

// Half-open: end is the position just after the last unit.
struct Range
{
    qsizetype start = 0;
    qsizetype end = 0;
};

// Ranges in UTF-16 units, blanks trimmed.
std::vector<Range> sentences(const QString& text)
{
    const auto& titles = patterns().titles;
    std::vector<Range> result;
    const auto push = [&](qsizetype start, qsizetype end) {
        while (start < end && isBlank(text[start])) {
            ++start;
        }
        while (end > start && isBlank(text[end - 1])) {
            --end;
        }
        if (start < end) {
            result.push_back({start, end});
        }
    };
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'.' && c != u'?' && c != u'!') {
            continue;
        }
        // A mark ends a sentence only before a blank or the end of the text, so "3.5" stays whole
        // and "?!" cuts once, after its last mark.
        if (i + 1 < text.size() && !isBlank(text[i + 1])) {
            continue;
        }
        if (c == u'.') {
            // "Dr. Lee" stays one sentence.
            qsizetype run = i;
            // Walks back over letters to the word before the full stop. Half of a surrogate pair
            // cannot be judged as a letter, so the walk stops there.
            while (run > 0 && !text[run - 1].isSurrogate() &&
                   Text::isLetter(text[run - 1].unicode())) {
                --run;
            }
            if (run < i && titles.contains(Text::lowercased(text.mid(run, i - run)))) {
                continue;
            }
        }
        push(from, i + 1);
        from = i + 1;
    }
    // Adds what follows the last mark. When the text ends with a mark nothing is left, and push
    // drops the empty range.
    push(from, text.size());
    return result;
}

// Joins a surrogate pair into one character so its case can be tested. The word must not be empty.
char32_t firstScalar(const QString& word)
{
    if (word.size() >= 2 && word[0].isHighSurrogate() && word[1].isLowSurrogate()) {
        return QChar::surrogateToUcs4(word[0], word[1]);
    }
    return word[0].unicode();
}

// The name in a matched group, or empty when it is no name.
QString cleanName(const QString& text)
{
    const auto& p = patterns();
    QStringList pieces;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype end = i;
        while (end < text.size() && !isBlank(text[end])) {
            ++end;
        }
        if (end > i) {
            pieces.append(text.mid(i, end - i));
        }
        i = end + 1;
    }
    QStringList taken;
    int nameWords = 0;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        const QString word = piece.endsWith(u'.') ? piece.chopped(1) : piece;
        const QString lower = Text::lowercased(word);
        // A leading title is kept as written, so "Dr. Lee" keeps its full stop, but a title with
        // nothing after it is no name.
        if (taken.isEmpty() && p.titles.contains(lower)) {
            if (i == pieces.size() - 1) {
                return {};
            }
            taken.append(piece);
            continue;
        }
        // An unsuitable word ends the name without discarding what came before: "Anna Thanks"
        // gives "Anna". The length test must precede firstScalar, which reads the first unit. The
        // last test refuses words written all in capitals.
        if (p.neverNames.contains(lower) || lower.endsWith(QStringLiteral("'s")) ||
            word.size() < 2 || !Text::isUppercase(firstScalar(word)) ||
            Text::uppercased(word) == word) {
            break;
        }
        taken.append(word);
        ++nameWords;
    }
    // Reached with a title alone when the word after it was refused, as in "Dr. Today".
    if (nameWords == 0) {
        return {};
    }
    const QString name = taken.join(QLatin1Char(' '));
    // An overlong name is refused, not shortened, since a cut name would be wrong.
    return name.size() > longestName ? QString() : name;
}

// start and end are the match's positions in the sentence, and the excerpt always contains the
// whole match. Sentences of up to 200 units are returned whole.
QString quote(const QString& sentence, qsizetype start, qsizetype end)
{
    const qsizetype length = sentence.size();
    if (length <= longestWholeQuote) {
        return sentence;
    }
    qsizetype lo = std::max<qsizetype>(start - quoteContext, 0);
    qsizetype hi = std::min(end + quoteContext, length);
    // Moves the cut right to the start of a word, but never into the match. For a match at 150 to
    // 165 in 300 units, the window starts as 70 to 245 and shrinks at both ends to whole words.
    if (lo >= 1) {
        while (lo < start && sentence[lo - 1] != u' ') {
            ++lo;
        }
    }
    if (hi < length) {
        while (hi > end && sentence[hi] != u' ') {
            --hi;
        }
    }
    QString excerpt = trim(QStringView(sentence).mid(lo, hi - lo));
    if (lo >= 1) {
        excerpt.prepend(ellipsis);
    }
    if (hi < length) {
        excerpt.append(ellipsis);
    }
    return excerpt;
}

// Walks from the turn in the direction of step, past further turns of the same speaker, to the
// next other speaker. An ineligible speaker on either end or in between gives an empty result,
// because it is then unclear who was addressed.
QString neighbour(const std::vector<Turn>& turns, qsizetype index, qsizetype step,
                  const QSet<QString>& eligible)
{
    const QString& own = turns[std::size_t(index)].speaker;
    if (!eligible.contains(own)) {
        return {};
    }
    for (qsizetype j = index + step; j >= 0 && j < qsizetype(turns.size()); j += step) {
        const QString& other = turns[std::size_t(j)].speaker;
        if (!eligible.contains(other)) {
            return {};
        }
        if (other != own) {
            return other;
        }
    }
    return {};
}

// One possible name for one speaker. The quote and startMs come from the same turn, introduced
// tells whether that quote is an introduction, and order records creation to settle equal scores.
struct Candidate
{
    QString name;
    int order = 0;
    int score = 0;
    bool introduced = false;
    std::optional<QString> quote;
    qint64 startMs = 0;
};

struct Winner
{
    QString speaker;
    // Points into the candidates map, which must not lose entries while winners are in use.
    const Candidate* candidate = nullptr;
};

} // namespace

std::vector<SpeakerNameSuggestion> suggestions(const Note& note)
{
    if (note.source != NoteSource::call) {
        return {};
    }
    std::vector<Turn> turns;
    turns.reserve(note.turns.size());
    for (const NoteTurn& turn : note.turns) {
        turns.push_back({turn.speaker, turn.startMs, turn.text});
    }
    QSet<QString> dismissed;
    for (const QString& key : note.dismissedNameSuggestions) {
        dismissed.insert(Text::lowercased(key));
    }
    // With only these two eligible, turns of an unclear speaker earn no credit and also block
    // neighbour from looking past them.
    return suggest(turns, {Note::youSpeaker, Note::themSpeaker}, note.speakerNames, dismissed);
}

std::vector<SpeakerNameSuggestion> suggest(const std::vector<Turn>& turns,
                                           const QSet<QString>& eligible,
                                           const std::map<QString, QString>& named,
                                           const QSet<QString>& dismissed)
{
    const Patterns& p = patterns();
    // Keyed by speaker, then by lower-case name, so different spellings in case add to one score.
    // The first spelling seen is the one shown.
    std::map<QString, std::map<QString, Candidate>> candidates;
    std::map<QString, qsizetype> firstTurn;
    int created = 0;

    const auto add = [&](const QString& speaker, const QString& name,
                         const QRegularExpressionMatch& match, const QString& sentence,
                         qint64 startMs, int weight) {
        auto& bySpeaker = candidates[speaker];
        const QString lower = Text::lowercased(name);
        auto found = bySpeaker.find(lower);
        if (found == bySpeaker.end()) {
            found = bySpeaker.emplace(lower, Candidate{name, created++, 0, false, {}, 0}).first;
        }
        Candidate& candidate = found->second;
        candidate.score += weight;
        const bool introduction = weight == introductionWeight;
        // An introduction's quote replaces one from a mention but not an earlier introduction's; a
        // mention only fills an empty place. The weight is what identifies an introduction, so the
        // two weights must stay different.
        if (introduction ? (!candidate.quote || !candidate.introduced) : !candidate.quote) {
            candidate.quote = quote(sentence, match.capturedStart(0), match.capturedEnd(0));
            candidate.startMs = startMs;
            candidate.introduced = introduction;
        }
    };

    for (qsizetype i = 0; i < qsizetype(turns.size()); ++i) {
        const Turn& turn = turns[std::size_t(i)];
        const bool speakerEligible = eligible.contains(turn.speaker);
        // Remembered for the order of the result. Introductions and neighbour both credit eligible
        // speakers only, so every winner has an entry here.
        if (speakerEligible && !firstTurn.contains(turn.speaker)) {
            firstTurn[turn.speaker] = i;
        }
        const std::vector<Range> ranges = sentences(turn.text);
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const QString raw = turn.text.mid(ranges[k].start, ranges[k].end - ranges[k].start);
            QString s = raw;
            // Lets the patterns match typographic apostrophes. One unit replaces one, so positions
            // found in s also fit raw, from which the quote is cut.
            s.replace(QChar(0x2019), QLatin1Char('\''));

            // A sentence counts as one introduction at most. When the first pattern matches but
            // cleanName refuses the name, the second still gets its try.
            for (const QRegularExpression* own : {&p.introduced, &p.named}) {
                const QRegularExpressionMatch match = own->match(s);
                if (!match.hasMatch() || !speakerEligible) {
                    continue;
                }
                if (const QString name = cleanName(match.captured(1)); !name.isEmpty()) {
                    add(turn.speaker, name, match, raw, turn.startMs, introductionWeight);
                    break;
                }
            }

            // Credits a name spoken to someone else. Step -1 looks for the previous other speaker
            // and +1 for the next one.
            const auto credit = [&](const QRegularExpression& pattern, qsizetype step) {
                const QRegularExpressionMatch match = pattern.match(s);
                if (!match.hasMatch()) {
                    return;
                }
                const QString target = neighbour(turns, i, step, eligible);
                if (target.isEmpty()) {
                    return;
                }
                if (const QString name = cleanName(match.captured(1)); !name.isEmpty()) {
                    add(target, name, match, raw, turn.startMs, mentionWeight);
                }
            };
            // Thanks count only in the turn's first sentence, where they answer the speaker
            // before. A question counts only in the last, where the next speaker replies; a
            // hand-over counts in any sentence.
            if (k == 0) {
                credit(p.thanked, -1);
            }
            if (k == ranges.size() - 1) {
                credit(p.asked, +1);
            }
            credit(p.handed, +1);
        }
    }

    // Speakers with a real name get no suggestion, and their names are not offered to others. A
    // blank or default name counts as none.
    QSet<QString> namedSpeakers;
    QSet<QString> takenNames;
    for (const auto& [speaker, name] : named) {
        const QString value = Text::trimmed(name);
        if (!value.isEmpty() && !p.defaultLabel.match(value).hasMatch()) {
            namedSpeakers.insert(speaker);
            takenNames.insert(Text::lowercased(value));
        }
    }

    std::vector<Winner> winners;
    for (const auto& [speaker, bySpeaker] : candidates) {
        if (namedSpeakers.contains(speaker)) {
            continue;
        }
        std::vector<const Candidate*> ranked;
        for (const auto& [lower, candidate] : bySpeaker) {
            // Filtered before the ranking, so a dismissed or taken name cannot hold back the
            // runner-up.
            if (dismissed.contains(speaker + QLatin1Char('|') + lower) ||
                takenNames.contains(lower)) {
                continue;
            }
            ranked.push_back(&candidate);
        }
        // The creation order is unique, so equal scores still sort the same way each time.
        std::sort(ranked.begin(), ranked.end(), [](const Candidate* a, const Candidate* b) {
            return a->score != b->score ? a->score > b->score : a->order < b->order;
        });
        // The leader needs at least twice the runner-up's score: 3 against 1 passes, 3 against 2
        // does not, and the speaker then gets no suggestion.
        if (ranked.empty() || (ranked.size() >= 2 && ranked[0]->score < 2 * ranked[1]->score)) {
            continue;
        }
        winners.push_back({speaker, ranked[0]});
    }

    // A name goes to one speaker at most: the one that scored it highest, and nobody on a tie.
    std::vector<SpeakerNameSuggestion> result;
    std::vector<std::pair<qsizetype, SpeakerNameSuggestion>> ordered;
    for (const Winner& winner : winners) {
        const QString lower = Text::lowercased(winner.candidate->name);
        bool keep = true;
        for (const Winner& other : winners) {
            if (&other == &winner || Text::lowercased(other.candidate->name) != lower) {
                continue;
            }
            if (other.candidate->score >= winner.candidate->score) {
                keep = false;
            }
        }
        if (keep && winner.candidate->quote) {
            ordered.push_back({firstTurn[winner.speaker],
                               {winner.speaker, winner.candidate->name, *winner.candidate->quote,
                                winner.candidate->startMs}});
        }
    }
    // Each speaker has at most one winner and a first turn of its own, so no two keys are equal
    // and the order is fixed.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [first, suggestion] : ordered) {
        result.push_back(std::move(suggestion));
    }
    return result;
}

} // namespace SpeakerNameSuggester
