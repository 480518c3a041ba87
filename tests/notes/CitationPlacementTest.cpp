#include "notes/processing/TranscriptIndex.h"
#include "platform/Text.h"
#include "server/NotesChat.h"

#include <QRandomGenerator>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

bool isWord(const QString& token)
{
    for (const char32_t c : token.toUcs4()) {
        if (Text::isLetter(c) || QChar::isDigit(c))
            return true;
    }
    return false;
}

// Whether `piece` is where `word` (which holds it at `at`) splits between whole characters.
bool splitsBetweenCharacters(const QString& word, qsizetype at)
{
    return Text::graphemes(word.left(at)) + Text::graphemes(word.mid(at)) == Text::graphemes(word);
}

// A kept quote is a run of at least three words of its part as the part writes them: inner
// words whole, the first one's end and the last one's start whole characters, and the locator
// finds it.
void expectFoundAsWritten(const QString& quote, const QString& part, const QString& why)
{
    const QStringList kept = Text::words(quote);
    EXPECT_EQ(kept.join(u' '), quote) << why.toStdString();
    EXPECT_GE(std::count_if(kept.begin(), kept.end(), isWord), 3) << why.toStdString();
    const QStringList words = Text::words(part);
    bool run = false;
    for (qsizetype i = 0; !run && i + kept.size() <= words.size(); ++i) {
        const QString& first = words[i];
        const QString& last = words[i + kept.size() - 1];
        run = first.endsWith(kept.first()) && last.startsWith(kept.last()) &&
              splitsBetweenCharacters(first, first.size() - kept.first().size()) &&
              splitsBetweenCharacters(last, kept.last().size());
        for (qsizetype k = 1; run && k + 1 < kept.size(); ++k)
            run = words[i + k] == kept[k];
    }
    EXPECT_TRUE(run) << why.toStdString() << " -> " << quote.toStdString();
    const TranscriptIndex index({{"you", 10'000, 20'000, part}});
    EXPECT_TRUE(index.timestamp(quote, 0)) << why.toStdString() << " -> " << quote.toStdString();
}

} // namespace

// Quotes that leave out or keep punctuation at either end come back as the part writes them.
TEST(CitationPlacement, AQuoteComesBackAsThePartWritesIt)
{
    const struct
    {
        const char* why;
        QString part;
        QString quote;
        std::optional<QString> kept;
    } cases[] = {
        {"the closing bracket left out", "we will ship (beta) soon", "we will ship (beta",
         "we will ship (beta"},
        {"the opening quote left out", "\"Friday\" is the deadline", "Friday\" is the",
         "Friday\" is the"},
        {"both sides of both ends left out", "(\"we agreed today\")", "we agreed today",
         "we agreed today"},
        {"a lone quote mark before the first word", "—\" we agreed today", "\" we agreed today",
         "we agreed today"},
        {"a lone quote mark after the last word", "so we agreed today \".", "we agreed today \"",
         "we agreed today"},
        {"another case and a left-out stop", "The Beta ships Friday.", "the beta ships friday",
         "The Beta ships Friday"},
        {"a cut base takes its combining mark along", "=\u0338x two three", "x two three",
         "x two three"},
        {"an emoji modifier goes with its emoji", "\U0001F44D\U0001F3FDok two three",
         "ok two three", "ok two three"},
        {"a quote that starts inside a character", "=\u0338x two three", "\u0338x two three",
         std::nullopt},
        {"a quote that ends inside a character", "one two x=\u0338", "one two x=", std::nullopt},
        {"a left-out sign takes its combining mark along", "one two x=\u0338", "one two x",
         "one two x"},
        {"marks alone", "\" — \" , .", "\" — \" , .", std::nullopt},
        // Four lone combining iotas fold to four Greek iotas, but are no words.
        {"folds to words the part lacks", "\u0345 \u0345 \u0345 \u0345", "ι ι ι ι", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = NotesChat::quoteAsSaid(c.quote, c.part);
        EXPECT_EQ(got, c.kept) << c.why << " -> " << got.value_or("(none)").toStdString();
        if (got)
            expectFoundAsWritten(*got, c.part, c.why);
    }
}

// Generated parts and quotes (runs of the part with marks cut at random ends, other cases,
// other spacing, words of another part): every kept quote is found as written.
TEST(CitationPlacement, EveryKeptQuoteIsFoundByTheLocator)
{
    const QStringList vocabulary{"we", "will", "ship", "(beta)", "\"Friday\"", "is", "the", "—",
                                 "Straße", "ship,", "«soon»", "¿Qué?", "ΣΟΦΙΑ", "today.", "(", "\"",
                                 "it's", "50%", "e\u0301", "x\u0345",
                                 // Decomposed: a mark on a symbol, an emoji and its modifier.
                                 "=\u0338x", "(a\u0308)", "\U0001F44D\U0001F3FDok", "x=\u0338"};
    QRandomGenerator random(20261215);
    int kept = 0;
    for (int round = 0; round < 4000; ++round) {
        QStringList words;
        const int length = 3 + random.bounded(10);
        for (int i = 0; i < length; ++i)
            words.append(vocabulary[random.bounded(vocabulary.size())]);
        const QString part = words.join(random.bounded(2) ? u' ' : u'\n');
        const int from = random.bounded(length);
        const int count = 1 + random.bounded(length - from);
        QStringList quoted = words.mid(from, count);
        // Cut marks off the first word's start and the last word's end, or change the case.
        const auto cut = [&](QString word, bool start) {
            const int n = random.bounded(3);
            return start ? word.mid(std::min<qsizetype>(n, word.size()))
                         : word.left(std::max<qsizetype>(word.size() - n, 0));
        };
        if (random.bounded(2))
            quoted.first() = cut(quoted.first(), true);
        if (random.bounded(2))
            quoted.last() = cut(quoted.last(), false);
        QString quote = quoted.join(u' ');
        if (random.bounded(3) == 0)
            quote = quote.toUpper();
        const auto got = NotesChat::quoteAsSaid(quote, part);
        if (!got)
            continue;
        ++kept;
        expectFoundAsWritten(*got, part, quote + " in " + part);
        if (HasFailure())
            return;
    }
    EXPECT_GT(kept, 200);
}
