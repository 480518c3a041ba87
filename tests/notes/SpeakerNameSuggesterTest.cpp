/*
 * Checks how names for speakers are found in transcript turns and which of them are offered. The
 * tables feed short conversations through the local suggest helper, which fixes the speakers that
 * may be named, and compare complete results: speaker, name, quote and start time. Finding
 * mentions comes first, then the choice between rival names for one speaker and rival speakers for
 * one name. Later tests cover how long quotes are shortened, the entry point that takes a whole
 * note, and calls running at the same time.
 */
#include "notes/processing/SpeakerNameSuggester.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace {

using Turns = std::vector<SpeakerNameSuggester::Turn>;
using Suggestions = std::vector<SpeakerNameSuggestion>;

// Two speakers, "you" and "them", may get a name here. A turn by somebody else, such as "unclear",
// gets none, but it can still stop a search. With the optional arguments left out, nobody is named
// yet and nothing has been dismissed.
Suggestions suggest(const Turns& turns, const std::map<QString, QString>& named = {},
                    const QSet<QString>& dismissed = {})
{
    return SpeakerNameSuggester::suggest(turns, {"you", "them"}, named, dismissed);
}

// The place of a sentence in its turn matters for some phrases: a thank-you counts in the first
// sentence, a question in the last one, a hand-over or an introduction in a later or middle one
// too.
TEST(SpeakerNameSuggester, MentionsThatNameASpeaker)
{
    struct Case
    {
        const char* name;
        Turns turns;
        // An empty list means that no name may be offered at all.
        Suggestions expected;
    };
    // The expected time is the start of the turn that holds the mention: "Thanks, Mike." said by
    // "you" at 4'000 names "them", and the result carries 4'000. A thank-you looks back to the
    // previous other speaker; a question or hand-over looks forward and passes over further turns
    // of the same speaker. So the turn at 2'000 is skipped and "them" at 3'000 becomes Anna.
    const std::vector<Case> cases = {
        {"introduction with a greeting",
         {{"them", 500, "Okay."},
          {"you", 1'000, "Hi everyone, I'm Maria Lopez from sales. Let's start."}},
         {{"you", "Maria Lopez", "Hi everyone, I'm Maria Lopez from sales.", 1'000}}},
        {"a title's dot ends no sentence",
         {{"them", 0, "So. My name's Dr. Lee. Welcome."}},
         {{"them", "Dr. Lee", "My name's Dr. Lee.", 0}}},
        {"typographic apostrophes match and stay in the quote",
         {{"you", 0, "I\u2019m Priya."}},
         {{"you", "Priya", "I\u2019m Priya.", 0}}},
        {"never a name", {{"you", 0, "I'm Fine."}}, {}},
        {"possessive", {{"you", 0, "This is Mike's."}}, {}},
        {"all capitals", {{"you", 0, "This is NASA."}}, {}},
        {"introduction of a speaker that may not be named", {{"unclear", 0, "I'm Maria."}}, {}},
        {"a thank-you names the previous other speaker",
         {{"them", 0, "Here are the numbers."}, {"you", 4'000, "Thanks, Mike. Good work."}},
         {{"them", "Mike", "Thanks, Mike.", 4'000}}},
        {"only the first sentence thanks",
         {{"them", 0, "Here are the numbers."}, {"you", 4'000, "Right. Thanks, Mike."}},
         {}},
        {"a question names the next other speaker",
         {{"you", 0, "That is my view. What do you think, Anna?"},
          {"you", 2'000, "Take your time."},
          {"them", 3'000, "I agree."}},
         {{"them", "Anna", "What do you think, Anna?", 0}}},
        {"only the last sentence asks",
         {{"you", 0, "What do you think, Anna? Anyway."}, {"them", 3'000, "I agree."}},
         {}},
        {"an unclear turn stops the search",
         {{"you", 0, "What do you think, Anna?"},
          {"unclear", 2'000, "Hm."},
          {"them", 3'000, "I agree."}},
         {}},
        {"a hand-over in any sentence",
         {{"you", 0, "That was all. Over to you, Sam. Thanks."}, {"them", 3'000, "Right."}},
         {{"them", "Sam", "Over to you, Sam.", 0}}},
        {"ordered by each speaker's first turn",
         {{"them", 0, "Hello, this is Rui."}, {"you", 1'000, "Hey there, I am Ada Byron."}},
         {{"them", "Rui", "Hello, this is Rui.", 0},
          {"you", "Ada Byron", "Hey there, I am Ada Byron.", 1'000}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suggest(c.turns), c.expected) << c.name;
    }
}

TEST(SpeakerNameSuggester, TitlesStayWithTheName)
{
    for (const QString title : {"Dr", "Mr", "Mrs", "Ms", "Prof"}) {
        const QString sentence = "Morning, I'm " + title + ". Lee Ann. Shall we?";
        EXPECT_EQ(
            suggest({{"you", 0, sentence}}),
            (Suggestions{{"you", title + ". Lee Ann", "Morning, I'm " + title + ". Lee Ann.", 0}}))
            << title.toStdString();
    }
    // "St." ends no sentence either, so the question quotes all of it.
    EXPECT_EQ(suggest({{"you", 0, "Back from St. Ives, Anna?"}, {"them", 1, "Yes."}}),
              (Suggestions{{"them", "Anna", "Back from St. Ives, Anna?", 0}}));
    // A title alone is no name.
    EXPECT_TRUE(suggest({{"you", 0, "Call me Dr."}}).empty());
}

TEST(SpeakerNameSuggester, ChoosingAmongCandidates)
{
    // An introduction weighs 3 and a thank-you 1, as the case names count them. Both thank-yous
    // come from "them" and point back to "you", who then has Alex with 3 and Bob with 2.
    const Turns introAndThanks = {{"you", 0, "I'm Alex."},
                                  {"them", 1'000, "Thanks, Bob."},
                                  {"you", 2'000, "Sure."},
                                  {"them", 3'000, "Thanks, Bob."}};
    // Without the last two turns Bob has just 1.
    const Turns introAndOneThanks(introAndThanks.begin(), introAndThanks.begin() + 2);
    // Both claim the name with 3. Dismissing it for "them" leaves one claimant, so the tie is gone
    // and "you" gets Alex.
    const Turns bothAlex = {{"you", 0, "I'm Alex."}, {"them", 1'000, "This is Alex."}};
    const Turns themAlexOrJo = {{"them", 0, "I'm Alex. Call me Jo."}, {"you", 1'000, "Fine."}};
    const Suggestions alexForYou = {{"you", "Alex", "I'm Alex.", 0}};
    struct Case
    {
        const char* name;
        Turns turns;
        std::map<QString, QString> named;
        // Keys are speaker|name, with the name in lower case.
        QSet<QString> dismissed;
        Suggestions expected;
    };
    // The leading name needs twice the score of the next one: 3 against 1 passes, 3 against 2 does
    // not. Between speakers the higher score keeps a shared name, so 6 from two introductions
    // beats 3. A name already given is taken whatever its letter case, and a label like " Speaker
    // 2 " counts as unnamed.
    const std::vector<Case> cases = {
        {"3 against 1 wins", introAndOneThanks, {}, {}, alexForYou},
        {"3 against 2 does not", introAndThanks, {}, {}, {}},
        {"a default label still gets a name",
         introAndOneThanks,
         {{"you", " Speaker 2 "}},
         {},
         alexForYou},
        {"a named speaker gets none", introAndOneThanks, {{"you", "Sam"}}, {}, {}},
        {"a taken name goes to nobody else",
         {{"them", 0, "Hi, I'm Sam."}},
         {{"you", "sam"}},
         {},
         {}},
        {"equal scores for one name drop both", bothAlex, {}, {}, {}},
        {"the higher score keeps a shared name",
         {{"you", 0, "I'm Alex."}, {"them", 1'000, "I'm Alex. Call me Alex."}},
         {},
         {},
         {{"them", "Alex", "I'm Alex.", 1'000}}},
        // Equal scores: the first seen leads, but not by twice.
        {"a tie on one speaker", themAlexOrJo, {}, {}, {}},
        {"a dismissal removes one candidate for one speaker",
         themAlexOrJo,
         {},
         {"them|alex"},
         {{"them", "Jo", "Call me Jo.", 0}}},
        {"a dismissal for the other speaker changes nothing",
         bothAlex,
         {},
         {"them|alex"},
         alexForYou},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suggest(c.turns, c.named, c.dismissed), c.expected) << c.name;
    }
}

TEST(SpeakerNameSuggester, AnIntroductionQuotesOverAnEarlierMention)
{
    // The thank-you comes first, but the introduction is the better evidence.
    const Turns turns = {{"you", 0, "Let's begin."},
                         {"them", 1'000, "Thanks, Lena."},
                         {"you", 2'000, "Sorry, my name is Lena."}};
    // Quote and time must come from the same mention: 2'000 belongs to the introduction, 1'000 to
    // the thank-you.
    EXPECT_EQ(suggest(turns), (Suggestions{{"you", "Lena", "Sorry, my name is Lena.", 2'000}}));
}

TEST(SpeakerNameSuggester, QuotesAndNamesAreCutInUtf16Units)
{
    const QString filler10 = " xxxxxxxxx";
    auto repeat = [](const QString& unit, int count) {
        QString text;
        for (int i = 0; i < count; ++i) {
            text += unit;
        }
        return text;
    };
    const QString intro = "I'm Maria Lopez from sales";
    // The introduction has 26 units, 17 fillers add 170 and " yy." adds 4: exactly 200, the
    // longest sentence here that is quoted whole.
    const QString of200 = intro + repeat(filler10, 17) + " yy.";
    const QString of201 = intro + repeat(filler10, 17) + " yyy.";
    ASSERT_EQ(of200.size(), 200);
    ASSERT_EQ(of201.size(), 201);
    // The match at the end; the cut start moves forward to a word.
    const QString handOver = repeat("xxxxxxxx ", 23) + "over to you, Anna.";
    struct Case
    {
        QString text;
        QString quote;
    };
    // At 201 units the quote keeps 26 + 6 * 10 = 86 units and an ellipsis. The hand-over sentence
    // has 23 * 9 + 18 = 225 units with its match at the end, so the cut falls at the front.
    // Neither cut goes through a word.
    const Case cases[] = {
        {of200, of200},
        {of201, intro + repeat(filler10, 6) + "\u2026"},
        {handOver, "\u2026" + repeat("xxxxxxxx ", 8) + "over to you, Anna."},
    };
    for (const auto& c : cases) {
        // The turn by "them" gives the hand-over somebody to name; the introductions do not need
        // it.
        const auto result = suggest({{"you", 0, c.text}, {"them", 5, "Yes."}});
        ASSERT_EQ(result.size(), 1u) << c.text.size();
        EXPECT_EQ(result[0].quote, c.quote) << c.text.size();
    }

    // 20 units, a space and 19 units make 40, which is accepted. One more letter makes 41, and the
    // name is refused, not shortened.
    const QString forty = "I'm A" + QString(19, u'a') + " B" + QString(18, u'b') + ".";
    const QString fortyOne = "I'm A" + QString(19, u'a') + " B" + QString(19, u'b') + ".";
    EXPECT_EQ(suggest({{"you", 0, forty}}).size(), 1u);
    EXPECT_TRUE(suggest({{"you", 0, fortyOne}}).empty());
    // Forty characters in 41 units: a name in a script outside the BMP counts units.
    const QString wide = "I'm \U0001D400" + QString(19, u'a') + " B" + QString(18, u'b') + ".";
    EXPECT_TRUE(suggest({{"you", 0, wide}}).empty());
}

TEST(SpeakerNameSuggester, FromANote)
{
    Note note;
    note.id = QUuid::createUuid();
    note.source = NoteSource::call;
    note.turns = {{"them", 0, 2'000, "Hi all, I'm Sara Kim."},
                  {"you", 2'000, 3'000, "Thanks, Sara. I'm Tom."}};
    // The key matches without regard to letter case, so Tom is removed for "you" while the
    // suggestion for "them" stays.
    note.dismissedNameSuggestions = {"YOU|TOM"};
    EXPECT_EQ(SpeakerNameSuggester::suggestions(note),
              (Suggestions{{"them", "Sara Kim", "Hi all, I'm Sara Kim.", 0}}));
    EXPECT_EQ(SpeakerNameSuggester::suggestions(note)[0].key(), "them|sara kim");

    note.source = NoteSource::room;
    EXPECT_TRUE(SpeakerNameSuggester::suggestions(note).empty());
}

TEST(SpeakerNameSuggester, SameResultsOnManyThreads)
{
    Turns turns;
    for (int i = 0; i < 400; ++i) {
        turns.push_back({i % 2 ? "them" : "you", i * 1'000,
                         i % 2 ? "Over to you, Nora. I'm Omar."
                               : "I'm Nora Diaz. We looked at the numbers again."});
    }
    const Suggestions expected = suggest(turns);
    // Both names must be found first, since comparing empty results across threads would show
    // little.
    ASSERT_EQ(expected.size(), 2u);
    std::vector<QFuture<Suggestions>> runs;
    for (int i = 0; i < 8; ++i) {
        // The runs read one list through a reference, so it must outlive them. The loop below
        // waits for each result before the test returns.
        runs.push_back(QtConcurrent::run([&turns] { return suggest(turns); }));
    }
    for (auto& run : runs) {
        EXPECT_EQ(run.result(), expected);
    }
}

} // namespace
