/*
 * Joins two texts by searching for the longest word run that ends one and begins the other. Words
 * are kept as offsets into the trimmed text, so comparison uses normalised copies while the result
 * keeps the original spelling and punctuation.
 */
#include "audio/TranscriptJoiner.h"

#include "platform/Text.h"

#include <algorithm>
#include <vector>

namespace TranscriptJoiner {

namespace {

struct Word
{
    qsizetype start; // UTF-16 offsets in the text
    qsizetype end;
};

// Words are the runs between white space (line breaks included); runs of white space make no
// empty words.
std::vector<Word> words(const QString& text)
{
    std::vector<Word> out;
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size();) {
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        // A surrogate pair is one character and must be tested and stepped over as a whole.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (Text::isWhitespaceOrNewline(c)) {
            if (start >= 0)
                out.push_back({start, i});
            start = -1;
        } else if (start < 0) {
            start = i;
        }
        i += width;
    }
    if (start >= 0)
        out.push_back({start, text.size()});
    return out;
}

QString normalised(const QString& text, const Word& word)
{
    return Text::trimmedWhere(Text::lowercased(text.mid(word.start, word.end - word.start)),
                              &Text::isPunctuation);
}

} // namespace

QString append(const QString& left, const QString& right)
{
    const QString a = Text::trimmed(left);
    const QString b = Text::trimmed(right);
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;

    const std::vector<Word> aWords = words(a);
    const std::vector<Word> bWords = words(b);
    const qsizetype limit =
        std::min<qsizetype>({30, qsizetype(aWords.size()), qsizetype(bWords.size())});
    const QString separated = a + QLatin1Char(' ') + b;
    if (limit < 2)
        return separated;

    // Longest run first, so a short chance repeat cannot win over a longer overlap. With “we met
    // at noon today” and “noon today, we ate”, runs of 4 and 3 fail; at 2 both words match and the
    // result is “we met at noon today we ate”.
    for (qsizetype k = limit; k >= 2; --k) {
        const qsizetype tail = qsizetype(aWords.size()) - k;
        bool skip = false;
        bool same = true;
        for (qsizetype j = 0; j < k; ++j) {
            const QString fromA = normalised(a, aWords[size_t(tail + j)]);
            if (fromA.isEmpty()) {
                skip = true; // a word of punctuation alone never matches
                break;
            }
            if (same && fromA != normalised(b, bWords[size_t(j)]))
                same = false;
        }
        if (skip || !same)
            continue;
        // The later text only repeats the earlier one; there is also no word k to cut at.
        if (k == qsizetype(bWords.size()))
            return a;
        return a + QLatin1Char(' ') + b.mid(bWords[size_t(k)].start);
    }
    return separated;
}

} // namespace TranscriptJoiner
