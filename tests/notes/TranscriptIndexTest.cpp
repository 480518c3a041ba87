/*
 * Checks how a quote is placed in time and how a time leads back to a turn. The index joins the
 * turns into one text and keeps the start and length of each; a found character offset becomes
 * milliseconds by its share of the turn. NoteLocator goes the other way, from a time to a turn.
 */
#include "notes/processing/TranscriptIndex.h"
#include "notes/processing/NoteLocator.h"

#include <gtest/gtest.h>

TEST(TranscriptIndexTest, FlatTextAndPositions)
{
    const TranscriptIndex index({{"you", 0, 1000, "  "},
                                 {"them", 1000, 2000, " Hello\n  there "},
                                 {"you", 2000, 3000, "Grüße, Bob"}});
    EXPECT_EQ(index.text, "Hello there Grüße, Bob");
    // A blank turn adds neither text nor space but keeps its entry, so positions still line up
    // with the turns. The third turn starts at 11 + 1 = 12.
    EXPECT_EQ(index.starts, (std::vector<qint64>{0, 0, 12}));
    EXPECT_EQ(index.lengths, (std::vector<qint64>{0, 11, 10}));
}

TEST(TranscriptIndexTest, PlacingQuotes)
{
    // Turn 1: 10 s over 100 characters.
    const QString hundred = QStringLiteral("%1 middle of this turn %2")
                                .arg(QString(49, u'a'), QString(100 - 49 - 21, u'b'));
    ASSERT_EQ(hundred.size(), 100);
    const std::vector<NoteTurn> turns = {
        {"you", 0, 5000, "We ship on Friday."},
        {"them", 10'000, 20'000, hundred},
        {"you", 300'000, 310'000, "we ship on monday, said die Straße"},
    };
    const TranscriptIndex index(turns);
    struct Case
    {
        const char* name;
        QString quote;
        qint64 nearMs;
        std::optional<qint64> expected;
    };
    // Offsets count in the unfolded text: Straße starts at 28 of 34 characters, although folding
    // makes two letters of ß. "middle" starts at 50 of 100, which gives 10'000 + 10'000 * 50 / 100
    // = 15'000.
    const std::vector<Case> cases = {
        {"two characters are never placed", "  We ", 0, std::nullopt},
        {"letter case is ignored", "WE SHIP ON friday.", 0, 0},
        {"case folding of ß", "STRASSE", 0, 300'000 + 10'000 * 28 / 34},
        {"punctuation counts", "ship on Friday!", 0, std::nullopt},
        {"spacing inside a word counts", "Fri day", 0, std::nullopt},
        {"whitespace around and between words does not", " ship \n on ", 0, 3 * 5000 / 18},
        {"across two turns: the time in the first", "Friday. aaa", 0, 11 * 5000 / 18},
        {"the occurrence nearest to the hint", "we ship", 240'000, 300'000},
        {"halfway keeps the earlier", "we ship", 150'000, 0},
        {"interpolated inside a turn", "middle of this", 0, 15'000},
        {"not in the text", "Tuesday", 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(index.timestamp(c.quote, c.nearMs), c.expected) << c.name;
    EXPECT_EQ(TranscriptIndex({}).timestamp("anything", 0), std::nullopt);
}

TEST(TranscriptIndexTest, OnlyTheFirstFortyOccurrencesCount)
{
    std::vector<NoteTurn> turns;
    for (qint64 i = 0; i < 41; ++i)
        turns.push_back({"room", i * 1000, i * 1000 + 500, "alpha"});
    const TranscriptIndex index(turns);
    // The hint is exactly the start of the 41st turn, but the 40th is the last one considered.
    EXPECT_EQ(index.timestamp("alpha", 40'000), 39'000);
    // Occurrences may overlap.
    EXPECT_EQ(TranscriptIndex({{"room", 0, 9000, "aaaaaaaaa"}}).timestamp("aaa", 9000), 6000);
}

TEST(NoteLocatorTest, TurnAtATime)
{
    const std::vector<NoteTurn> turns = {
        {"you", 0, 3000, "a"}, {"them", 4000, 8000, "b"}, {"you", 9000, 9500, "c"}};
    // The last turn that has started counts, even when it is over: 3999 lies in the pause after
    // turn 0 and still gives 0.
    const std::vector<std::pair<qint64, std::optional<qsizetype>>> cases = {
        {-1, std::nullopt}, {0, 0}, {3999, 0}, {4000, 1}, {8500, 1}, {20'000, 2}};
    for (const auto& [time, expected] : cases)
        EXPECT_EQ(NoteLocator::turnIndex(time, turns), expected) << time;
    EXPECT_EQ(NoteLocator::turnIndex(0, {}), std::nullopt);
}
