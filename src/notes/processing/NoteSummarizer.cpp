/*
 * Cuts a transcript into numbered parts, groups those into batches that fit a request, and
 * condenses batch summaries back into parts for another round. Sizes are measured in two units:
 * graphemes limit the text of parts and excerpts, while bytes of encoded JSON limit a batch. The
 * part id links the steps, since summaries cite it and excerpts uses it to find the source text
 * again. All functions work on their arguments alone.
 */
#include "notes/processing/NoteSummarizer.h"

#include "notes/processing/TextKey.h"
#include "platform/Sha256.h"
#include "platform/Text.h"

#include <algorithm>
#include <map>

namespace NoteSummarizer {

namespace {

// Keeps a start time within 0 to 14,400,000 ms, which is four hours; later times all become the
// upper limit.
qint64 clampedStart(qint64 ms)
{
    return std::clamp<qint64>(ms, 0, latestStartMs);
}

qint64 decimalLength(qint64 value)
{
    return qint64(QByteArray::number(value).size());
}

// Bytes of the text inside a JSON string as the encoder writes it.
qint64 escapedLength(const QString& text)
{
    qint64 bytes = 0;
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and be
        // counted as control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
        case '\\':
        case '/':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            bytes += 2;
            break;
        default:
            bytes += c < 0x20 ? 6 : 1;
        }
    }
    return bytes;
}

struct Entry
{
    QString quote;
    qint64 partId = 0;
    qint64 startMs = 0;
};

// Flattens everything a summary cites into one list. The order matters to excerpts: the first
// entry for a part fixes that part's place in the result and its start time.
void gather(const HostedSummary& summary, std::vector<Entry>& entries)
{
    for (const auto* list :
         {&summary.keyPoints, &summary.decisions, &summary.actions, &summary.openQuestions})
        for (const HostedSummaryEntry& e : *list)
            entries.push_back({e.quote, e.partId, e.startMs});
    auto evidence = [&](const std::vector<HostedSummaryEvidence>& items) {
        for (const HostedSummaryEvidence& e : items)
            entries.push_back({e.quote, e.partId, e.startMs});
    };
    if (summary.overview)
        evidence(summary.overview->evidence);
    for (const HostedSummaryTopic& topic : summary.topics)
        evidence(topic.evidence);
}

// Case-sensitive containment in which canonically equivalent sequences match; nothing
// contains the empty text.
bool contains(const QString& normalizedText, const QString& normalizedPiece)
{
    // QString::contains reports true for an empty piece, so that case is ruled out first.
    return !normalizedPiece.isEmpty() && normalizedText.contains(normalizedPiece);
}

} // namespace

std::vector<HostedSummaryPart> parts(const std::vector<NoteTurn>& turns)
{
    std::vector<HostedSummaryPart> result;
    QString current;
    qsizetype currentLength = 0;
    qint64 currentStart = 0;
    // Ends the part being built. The id is the part's position in the result, so ids run from 0
    // without gaps; with nothing collected it does nothing.
    auto close = [&] {
        if (current.isEmpty())
            return;
        result.push_back({qint64(result.size()), current, clampedStart(currentStart)});
        current.clear();
        currentLength = 0;
    };
    for (const NoteTurn& turn : turns) {
        const QString trimmed = Text::trimmed(turn.text);
        if (trimmed.isEmpty())
            continue;
        // Counting and cutting by grapheme keeps a letter and its combining marks in one piece.
        const QStringList characters = Text::graphemes(trimmed);
        const qsizetype total = characters.size();
        for (qsizetype offset = 0; offset < total;) {
            const qsizetype count = std::min(longestPart, total - offset);
            QString piece;
            for (qsizetype i = offset; i < offset + count; ++i)
                piece.append(characters[i]);
            // The 1 stands for the joining newline. A turn of 6000 characters gives pieces of
            // 2800, 2800 and 400; the full ones never fit behind existing text, but the last can
            // share its part with the next turn.
            if (!current.isEmpty() && currentLength + 1 + count > longestPart)
                close();
            if (current.isEmpty()) {
                // Estimates the time of a cut inside a turn from its share of the characters. For
                // a turn from 10,000 to 70,000 ms with 6000 characters, offset 2800 gives 10,000 +
                // 60,000 * 2800 / 6000 = 38,000 ms. An end before the start counts as no duration.
                currentStart =
                    turn.startMs + std::max<qint64>(0, turn.endMs - turn.startMs) * offset / total;
                current = piece;
                currentLength = count;
            } else {
                current.append(u'\n');
                current.append(piece);
                currentLength += 1 + count;
            }
            offset += count;
        }
    }
    close();
    return result;
}

qint64 size(const std::vector<HostedSummaryPart>& parts)
{
    qint64 total = 0;
    for (const HostedSummaryPart& p : parts)
        total += Text::graphemeCount(p.text);
    return total;
}

qint64 encodedSize(const HostedSummaryPart& part)
{
    // {"id":N,"text":"...","startMs":N}
    static constexpr qint64 punctuation = qint64(sizeof(R"({"id":,"text":"","startMs":})") - 1);
    // The 28 bytes of punctuation exclude the literal's closing null. Id 3, text "a/b" and start
    // 1200 give 28 + 1 + 4 + 4 = 37.
    return punctuation + decimalLength(part.id) + escapedLength(part.text) +
           decimalLength(part.startMs);
}

std::vector<std::vector<HostedSummaryPart>> batches(const std::vector<HostedSummaryPart>& parts)
{
    std::vector<std::vector<HostedSummaryPart>> result;
    std::vector<HostedSummaryPart> current;
    qint64 estimate = 2; // the array's brackets
    for (const HostedSummaryPart& part : parts) {
        const qint64 bytes = encodedSize(part);
        // A batch closes before the part that would overflow it. The check for an empty batch lets
        // a part that is too large on its own go out alone instead of producing an empty batch.
        // Counting a comma for the last part too makes the estimate one byte high, never low.
        if (!current.empty() && (qsizetype(current.size()) >= mostPartsPerBatch ||
                                 estimate + bytes + 1 > mostBatchBytes)) {
            result.push_back(std::move(current));
            current.clear();
            estimate = 2;
        }
        current.push_back(part);
        estimate += bytes + 1; // and its comma
    }
    if (!current.empty())
        result.push_back(std::move(current));
    return result;
}

QString cacheKey(const std::vector<HostedSummaryPart>& parts)
{
    Sha256 hash;
    // The separators keep neighbouring numbers apart: without them id 1 with start 23 would hash
    // like id 12 with start 3. Changing a separator or the prefix changes every key.
    for (const HostedSummaryPart& p : parts) {
        hash.add(QByteArray::number(p.id));
        hash.add("|");
        hash.add(QByteArray::number(p.startMs));
        hash.add("|");
        hash.add(p.text.toUtf8());
        hash.add("\x1e");
    }
    return QStringLiteral("brief-v3-") + QString::fromLatin1(hash.result().toHex());
}

std::vector<HostedSummaryPart> excerpts(const std::vector<HostedSummary>& summaries,
                                        const std::vector<HostedSummaryPart>& source)
{
    std::vector<Entry> entries;
    for (const HostedSummary& s : summaries)
        gather(s, entries);

    // Ids may repeat in the source, so every part with the cited id is searched for the quote.
    std::multimap<qint64, size_t> sourceById;
    for (size_t i = 0; i < source.size(); ++i)
        sourceById.emplace(source[i].id, i);
    // Normalised texts are made on first use and kept, since many entries can cite one part.
    // References into a std::map survive later insertions, which lets the lambda return one.
    std::map<size_t, QString> normalizedSource;
    auto normalized = [&](size_t i) -> const QString& {
        auto it = normalizedSource.find(i);
        if (it == normalizedSource.end())
            it = normalizedSource.emplace(i, Text::nfc(source[i].text)).first;
        return it->second;
    };

    std::map<qint64, HostedSummaryPart> byId;
    std::vector<qint64> order;
    for (const Entry& entry : entries) {
        const QString quote = Text::trimmed(entry.quote);
        const QString normalizedQuote = Text::nfc(quote);
        // A quote found in its cited part is widened to the whole text of that part; otherwise the
        // bare quote stands in.
        QString excerpt = quote;
        const auto [first, last] = sourceById.equal_range(entry.partId);
        for (auto it = first; it != last; ++it) {
            if (contains(normalized(it->second), normalizedQuote)) {
                excerpt = source[it->second].text;
                break;
            }
        }
        if (excerpt.isEmpty())
            continue;
        auto known = byId.find(entry.partId);
        if (known != byId.end()) {
            // Several quotes from one part usually widen to the same text, so text already held is
            // not added again. The first entry's start time stays.
            if (contains(Text::nfc(known->second.text), Text::nfc(excerpt)))
                continue;
            // The cut applies to the joined text, so once a part is full, further excerpts for it
            // are lost.
            known->second.text =
                Text::graphemePrefix(known->second.text + u'\n' + excerpt, longestExcerpt);
            continue;
        }
        order.push_back(entry.partId);
        byId.emplace(entry.partId,
                     HostedSummaryPart{entry.partId, Text::graphemePrefix(excerpt, longestExcerpt),
                                       clampedStart(entry.startMs)});
    }
    std::vector<HostedSummaryPart> result;
    result.reserve(order.size());
    // Parts come out in the order they were first cited, not sorted by id.
    for (qint64 id : order)
        result.push_back(byId.at(id));
    return result;
}

std::optional<QString> usableTitle(const std::optional<QString>& title)
{
    if (!title)
        return std::nullopt;
    const QString joined = TextKey::tokens(*title).join(u' ');
    // Measured after the tokens are joined, so spacing in the given title does not count. Lengths
    // of 3 and 70 are both accepted.
    const qsizetype length = Text::graphemeCount(joined);
    if (length < 3 || length > 70)
        return std::nullopt;
    return joined;
}

} // namespace NoteSummarizer
