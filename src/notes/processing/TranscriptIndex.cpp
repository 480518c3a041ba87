/*
 * The constructor flattens the turns into one text and builds a folded copy with a map back to
 * character positions. timestamp searches the folded copy, maps each hit to a character, and time
 * turns that into a moment by interpolating within its turn. The vectors run parallel to `turns`
 * and `text`, so changing either afterwards breaks the lookups.
 */
#include "notes/processing/TranscriptIndex.h"

#include "notes/processing/TextKey.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdlib>

namespace {
constexpr int occurrencesConsidered = 40;
constexpr qsizetype shortestQuote = 3;
} // namespace

TranscriptIndex::TranscriptIndex(std::vector<NoteTurn> turnList)
    : turns(std::move(turnList))
{
    qint64 position = 0;
    for (const NoteTurn& turn : turns) {
        const QString words = TextKey::tokens(turn.text).join(u' ');
        if (position >= 1) {
            text.append(u' ');
            ++position;
        }
        const qint64 count = Text::graphemeCount(words);
        // A turn without words still gets an entry, which keeps the indexes equal to those of
        // `turns`.
        starts.push_back(position);
        lengths.push_back(count);
        text.append(words);
        position += count;
    }

    const QStringList characters = Text::graphemes(text);
    m_foldedStarts.reserve(size_t(characters.size()) + 1);
    for (qsizetype c = 0; c < characters.size(); ++c) {
        m_foldedStarts.push_back(m_folded.size());
        const QString folded = Text::caseInsensitiveKey(characters[c]);
        m_folded.append(folded);
        // One entry per folded UTF-16 unit, so a hit anywhere in a multi-unit character leads back
        // to it.
        m_characterAt.insert(m_characterAt.end(), size_t(folded.size()), c);
    }
    // One extra entry at the end, so that `character + 1` is a valid index for the last character
    // too.
    m_foldedStarts.push_back(m_folded.size());
}

qint64 TranscriptIndex::time(qint64 position) const
{
    if (turns.empty())
        return 0;
    size_t t = 0;
    // Picks the last turn starting at or before the position. In a turn of 40 characters from
    // 10000 to 14000 ms, character 10 gives 11000.
    for (size_t i = 0; i < starts.size() && starts[i] <= position; ++i)
        t = i;
    const NoteTurn& turn = turns[t];
    const qint64 span = std::max<qint64>(lengths[t], 1);
    const qint64 into = std::clamp<qint64>(position - starts[t], 0, span);
    return turn.startMs + (turn.endMs - turn.startMs) * into / span;
}

std::optional<qint64> TranscriptIndex::timestamp(const QString& quote, qint64 nearMs) const
{
    const QString key = TextKey::tokens(quote).join(u' ');
    if (Text::graphemeCount(key) < shortestQuote || turns.empty())
        return std::nullopt;
    const QString folded = Text::caseInsensitiveKey(key);
    std::optional<qint64> best;
    qsizetype from = 0;
    for (int considered = 0; considered < occurrencesConsidered; ++considered) {
        const qsizetype at = m_folded.indexOf(folded, from);
        if (at < 0)
            break;
        const qint64 character = m_characterAt[size_t(at)];
        const qint64 t = time(character);
        if (!best || std::abs(t - nearMs) < std::abs(*best - nearMs))
            best = t;
        // Continues one character after the hit, not after the quote, so overlapping occurrences
        // count. On equal distance the earlier one stays.
        from = m_foldedStarts[size_t(character) + 1];
    }
    return best;
}

qint64 TranscriptIndex::placed(const QString& quote, qint64 citedMs, qint64 durationMs) const
{
    const qint64 at = std::max<qint64>(timestamp(quote, citedMs).value_or(citedMs), 0);
    return durationMs >= 1 ? std::min(at, durationMs) : at;
}
