/*
 * Checks the way from recorded sections to speaker turns. Text is split into tokens and compared
 * by normalised keys, a section's transcript takes its times from the timed words, neighbouring
 * sections are joined where they overlap, and the joined words are grouped into turns. Word times
 * start as offsets within their section and come out in note time, which is what lets two sections
 * be compared at a seam. The last test cuts one text at random and expects each word back once.
 */
#include "notes/processing/TextKey.h"
#include "notes/processing/TranscriptAssembler.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

// Times in `words` count from the section's start, while startMs and endMs are note time. Without
// words the assembler has to spread the transcript over the section.
NoteSection section(qint64 index, qint64 startMs, qint64 endMs, const QString& transcript,
                    std::vector<HostedNoteWord> words = {}, bool done = true)
{
    return {index, startMs, endMs, true, done, transcript, std::move(words)};
}

// Timed words for `text`, one every `stepMs` from `firstMs` (section time), each 300 ms long.
std::vector<HostedNoteWord> timed(const QString& text, qint64 firstMs, qint64 stepMs)
{
    std::vector<HostedNoteWord> words;
    qint64 at = firstMs;
    // Punctuation stays on the token, so "see you Friday," gives three words, the last one with
    // its comma.
    for (const QString& token : TextKey::tokens(text)) {
        words.push_back({token, at, at + 300});
        at += stepMs;
    }
    return words;
}

// `count` timed filler words 100 ms apart, then `word`.
std::vector<HostedNoteWord> afterFillers(int count, const QString& word)
{
    // The wanted word stands at place count + 1 and starts at count * 100. With 5 fillers it is
    // sixth in line, from 500 to 550.
    std::vector<HostedNoteWord> words;
    for (int i = 0; i < count; ++i)
        words.push_back({QStringLiteral("filler%1").arg(i), i * 100, i * 100 + 50});
    words.push_back({word, count * 100, count * 100 + 50});
    return words;
}

QStringList texts(const std::vector<TimedWord>& words)
{
    QStringList result;
    for (const TimedWord& w : words)
        result.append(w.text);
    return result;
}

// Each word lasts 100 ms, so a step of 200 leaves gaps of 100 ms, too short to split a turn.
std::vector<TimedWord> wordsEvery(qsizetype count, qint64 stepMs, const QString& text = "w")
{
    std::vector<TimedWord> words;
    for (qsizetype i = 0; i < count; ++i)
        words.push_back({text, i * stepMs, i * stepMs + 100, 0});
    return words;
}

} // namespace

TEST(TextKeyTest, TokensAndKeys)
{
    EXPECT_EQ(TextKey::tokens(QStringLiteral("  We\tship\n Friday\u2003")),
              QStringList({"We", "ship", "Friday"}));
    // The key drops punctuation and symbols at both ends, keeps those inside and lowers the case:
    // "U.S." loses its last dot but not the first. A word made of nothing else, like "--", has an
    // empty key.
    const std::vector<std::pair<QString, QString>> keys = {
        {"Don't,", "don't"},
        {"U.S.", "u.s"},
        {"Friday,", "friday"},
        {"\u00abÉTÉ\u00bb", "été"},
        {"$5", "5"},
        {"--", ""},
        {"€", ""},
        {"ÖL!", "öl"},
    };
    for (const auto& [word, key] : keys)
        EXPECT_EQ(TextKey::normalized(word), key) << word.toStdString();
}

// The output keeps the transcript's spelling, whatever the timed word looks like. Even spreading
// gives 3'000 / 4 = 750 ms a word. A section without length counts as 1 ms, so by whole-number
// division its two words get 5000 to 5000 and 5000 to 5001.
TEST(TranscriptAssemblerTest, WordsOfOneSection)
{
    struct Case
    {
        const char* name;
        NoteSection section;
        // In note time, with the section's index last. An end past the section is cut: world would
        // end at 1000 + 2600 = 3600 and gets 3000. A start before the previous one is raised and
        // takes its end along, which turns 100 to 200 into 500 to 500.
        std::vector<TimedWord> expected;
    };
    // Matching keeps a cursor in the timed words and looks at six of them from there. With six
    // fillers alpha is out of reach and takes the times under the cursor, 0 to 50. If nothing
    // matches while timed words outnumber tokens, the cursor moves on, so beta gets the times of
    // y. If tokens outnumber timed words it stays, and the four tokens share x.
    const std::vector<Case> cases = {
        {"blank transcript gives nothing", section(0, 0, 3000, " \n ", timed("a b", 0, 100)), {}},
        {"no timed words: spread evenly",
         section(2, 10'000, 13'000, "one two three four"),
         {{"one", 10'000, 10'750, 2},
          {"two", 10'750, 11'500, 2},
          {"three", 11'500, 12'250, 2},
          {"four", 12'250, 13'000, 2}}},
        {"empty section is one millisecond",
         section(0, 5000, 5000, "a b"),
         {{"a", 5000, 5000, 0}, {"b", 5000, 5001, 0}}},
        {"same words: times taken, ends clamped",
         section(0, 1000, 3000, "Hello, world.", {{"hello", 100, 500}, {"world", 1500, 2600}}),
         {{"Hello,", 1100, 1500, 0}, {"world.", 2500, 3000, 0}}},
        {"filler skipped by the lookahead",
         section(0, 0, 9000, "We ship Friday",
                 {{"we", 0, 100}, {"uh", 200, 300}, {"ship", 400, 500}, {"friday", 600, 700}}),
         {{"We", 0, 100, 0}, {"ship", 400, 500, 0}, {"Friday", 600, 700, 0}}},
        {"a match sixth in line is found",
         section(0, 0, 9000, "alpha", afterFillers(5, "alpha")),
         {{"alpha", 500, 550, 0}}},
        {"a match seventh in line is not",
         section(0, 0, 9000, "alpha", afterFillers(6, "alpha")),
         {{"alpha", 0, 50, 0}}},
        {"no match within six: the cursor's times; surplus tokens share them",
         section(0, 0, 9000, "alpha beta gamma delta", {{"x", 100, 200}, {"y", 300, 400}}),
         {{"alpha", 100, 200, 0},
          {"beta", 100, 200, 0},
          {"gamma", 100, 200, 0},
          {"delta", 100, 200, 0}}},
        {"fewer tokens than timed words: the cursor moves on",
         section(0, 0, 9000, "alpha beta", {{"x", 100, 200}, {"y", 300, 400}, {"z", 500, 600}}),
         {{"alpha", 100, 200, 0}, {"beta", 300, 400, 0}}},
        {"starts never go backwards",
         section(0, 0, 9000, "one two", {{"one", 500, 900}, {"x", 100, 200}, {"y", 0, 50}}),
         {{"one", 500, 900, 0}, {"two", 500, 500, 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptAssembler::words(c.section), c.expected) << c.name;
}

TEST(TranscriptAssemblerTest, JoinsAtTheFirstSectionNotDone)
{
    // Given out of order, so the order has to come from the index. Section 2 is done but left out
    // as well; otherwise "later" would follow "first" as if nothing were missing between them.
    const std::vector<NoteSection> sections = {
        section(2, 56'000, 86'000, "later"),
        section(1, 28'000, 58'000, "middle", {}, false),
        section(0, 0, 30'000, "first"),
    };
    EXPECT_EQ(texts(TranscriptAssembler::joinedWords(sections)), QStringList({"first"}));
}

// A common run has equal keys and midpoints at most 500 ms apart; it keeps the earlier copy and
// drops the later one. Where no run is good enough, the stretch is cut in its middle, at 29 s, and
// each side keeps the words whose midpoints lie on it.
TEST(TranscriptAssemblerTest, Seams)
{
    // Section 0 runs 0..30 s, section 1 from 28 s; the shared stretch is 28..30 s. Times in the
    // second section count from its own start.
    struct Case
    {
        const char* name;
        QString first;
        std::vector<HostedNoteWord> firstWords;
        QString second;
        std::vector<HostedNoteWord> secondWords;
        // The spelling tells which section a word came from: "Monday" is the earlier copy,
        // "monday" the later one.
        QStringList expected;
    };
    // Monday has its midpoint at 29'100 in section 0 and at 28'000 + 1'600 = 29'600 in section 1,
    // so the pair still matches. One millisecond more and the cut decides: 29'100 lies past
    // 29'000, so the earlier copy goes. "okay" has the same times on both sides and is still too
    // short to count alone. The two hellos are 350 ms apart, yet both stay, because the first ends
    // at 28'000, just where the shared stretch begins.
    const std::vector<Case> cases = {
        {"a common run is dropped from the later side",
         "we can ship on Friday",
         timed("we can ship on Friday", 28'000, 400),
         "ship on Friday and then",
         timed("ship on Friday and then", 800, 400),
         {"we", "can", "ship", "on", "Friday", "and", "then"}},
        {"one long common word is enough",
         "see you Friday,",
         timed("see you Friday,", 28'700, 400),
         "Friday, great",
         timed("Friday, great", 1500, 400),
         {"see", "you", "Friday,", "great"}},
        {"one short common word cuts at the middle of the stretch instead",
         "fine okay",
         {{"fine", 28'200, 28'500}, {"okay", 29'700, 29'900}},
         "Okay sure",
         {{"okay", 1700, 1900}, {"sure", 2500, 2800}},
         {"fine", "Okay", "sure"}},
        {"midpoints 500 ms apart still match",
         "and Monday",
         {{"and", 27'000, 27'300}, {"Monday", 29'000, 29'200}},
         "monday please",
         {{"Monday", 1500, 1700}, {"please", 2500, 2700}},
         {"and", "Monday", "please"}},
        {"a common run may begin up to 500 ms before the shared stretch",
         "we can ship on Friday",
         {{"we", 26'800, 27'100},
          {"can", 27'200, 27'500},
          {"ship", 27'600, 27'900},
          {"on", 28'100, 28'400},
          {"Friday", 28'750, 29'050}},
         "ship on Friday and then",
         {{"ship", 0, 300},
          {"on", 500, 800},
          {"Friday", 950, 1250},
          {"and", 1400, 1700},
          {"then", 1800, 2100}},
         {"we", "can", "ship", "on", "Friday", "and", "then"}},
        {"and may end up to 500 ms after it",
         "okay then see you there",
         {{"okay", 27'000, 27'300},
          {"then", 27'400, 27'700},
          {"see", 28'800, 29'100},
          {"you", 29'200, 29'500},
          {"there", 29'600, 29'900}},
         "see you there bye",
         {{"see", 1300, 1600}, {"you", 1700, 2000}, {"there", 2100, 2400}, {"bye", 2600, 2900}},
         {"okay", "then", "see", "you", "there", "bye"}},
        {"no earlier word reaches into the shared stretch: a repeated word stays",
         "I said hello",
         {{"I", 27'000, 27'200}, {"said", 27'300, 27'500}, {"hello", 27'600, 28'000}},
         "hello again",
         {{"hello", 0, 300}, {"again", 400, 700}},
         {"I", "said", "hello", "hello", "again"}},
        {"midpoints 501 ms apart do not: cut at 29 s",
         "and Monday",
         {{"and", 27'000, 27'300}, {"Monday", 29'000, 29'200}},
         "monday please",
         {{"Monday", 1501, 1701}, {"please", 2500, 2700}},
         {"and", "monday", "please"}},
        // The edges of the compared words: earlier ones from 27.5 s, later ones before 30.5 s.
        // Each pair below differs by one millisecond; the copies are spelt differently, so a
        // match keeps the earlier spelling and a cut at 29 s shows which words it kept.
        {"an earlier word starting 500 ms before the stretch is compared",
         "we ship, Monday",
         {{"we", 27'000, 27'100}, {"ship,", 27'500, 27'600}, {"Monday", 28'600, 28'800}},
         "Ship monday please",
         {{"Ship", 0, 0}, {"monday", 1000, 1100}, {"please", 1500, 1600}},
         {"we", "ship,", "Monday", "please"}},
        {"one starting 501 ms before is not",
         "we ship, Monday",
         {{"we", 27'000, 27'100}, {"ship,", 27'499, 27'599}, {"Monday", 28'600, 28'800}},
         "Ship monday please",
         {{"Ship", 0, 0}, {"monday", 1000, 1100}, {"please", 1500, 1600}},
         {"we", "ship,", "Monday", "monday", "please"}},
        {"a later word starting 499 ms after the stretch is compared",
         "we on Friday,",
         {{"we", 27'000, 27'100}, {"on", 29'600, 29'700}, {"Friday,", 29'999, 30'000}},
         "On friday more",
         {{"On", 1900, 1990}, {"friday", 2499, 2499}, {"more", 2600, 2700}},
         {"we", "on", "Friday,", "more"}},
        {"one starting 500 ms after is not",
         "we on Friday,",
         {{"we", 27'000, 27'100}, {"on", 29'600, 29'700}, {"Friday,", 30'000, 30'000}},
         "On friday more",
         {{"On", 1900, 1990}, {"friday", 2500, 2500}, {"more", 2600, 2700}},
         {"we", "On", "friday", "more"}},
    };
    // In the edge cases a run of two falls apart when one of its words is not compared. With
    // "ship," at 27'499 the cut keeps both Mondays, whose midpoints are 28'700 and 29'050. With
    // "friday" at 30'500 just the short "on" is left in common, so the cut takes "On" and what
    // follows from the later section.
    for (const Case& c : cases) {
        const std::vector<NoteSection> sections = {
            section(0, 0, 30'000, c.first, c.firstWords),
            section(1, 28'000, 58'000, c.second, c.secondWords)};
        EXPECT_EQ(texts(TranscriptAssembler::joinedWords(sections)), c.expected) << c.name;
    }
}

TEST(TranscriptAssemblerTest, TurnBoundaries)
{
    struct Case
    {
        const char* name;
        std::vector<TimedWord> words;
        // One speaker for each word. With an empty list the words count as one speaker's, so gaps
        // and lengths alone decide.
        QStringList speakers;
        std::vector<qsizetype> turnSizes;
    };
    // The gap runs from the end of one word to the start of the next: 1600 - 100 = 1500, which
    // still holds the turn together.
    std::vector<TimedWord> gap1500 = {{"a", 0, 100, 0}, {"b", 1600, 1700, 0}};
    std::vector<TimedWord> gap1501 = {{"a", 0, 100, 0}, {"b", 1601, 1700, 0}};
    std::vector<TimedWord> sentence69 = wordsEvery(70, 200);
    // Index 68 is the 69th word. A sentence end there comes one word too early to close the turn,
    // so the 70th word joins it. At index 69 the turn has its 70 words and the 71st opens a new
    // one.
    sentence69[68].text = "end.";
    std::vector<TimedWord> sentence70 = wordsEvery(71, 200);
    sentence70[69].text = "end?";
    std::vector<TimedWord> exclaim70 = wordsEvery(71, 200);
    exclaim70[69].text = "end!";
    const std::vector<Case> cases = {
        {"gap of 1500 ms keeps one turn", gap1500, {}, {2}},
        {"gap of 1501 ms splits", gap1501, {}, {1, 1}},
        {"69 words ending a sentence take the next", sentence69, {}, {70}},
        {"70 words ending with ? pass the next on", sentence70, {}, {70, 1}},
        {"70 words ending with ! pass the next on", exclaim70, {}, {70, 1}},
        {"without an ending a turn stops at 160", wordsEvery(321, 200), {}, {160, 160, 1}},
        {"a change of speaker splits", wordsEvery(3, 200), {"you", "them", "them"}, {1, 2}},
    };
    for (const Case& c : cases) {
        const std::vector<NoteTurn> turns = TranscriptAssembler::turns(c.words, c.speakers);
        std::vector<qsizetype> sizes;
        // A turn joins its words with single spaces, so the number of spaces plus one is the
        // number of words.
        for (const NoteTurn& t : turns)
            sizes.push_back(t.text.count(u' ') + 1);
        EXPECT_EQ(sizes, c.turnSizes) << c.name;
    }
}

TEST(TranscriptAssemblerTest, TurnFieldsAndMissingSpeakers)
{
    // Two of the words end before they start, and one speaker is given for three words.
    const std::vector<TimedWord> words = {
        {"Hi", 100, 50, 0}, {"there", 200, 400, 0}, {"Bye", 1000, 900, 1}};
    const std::vector<NoteTurn> turns = TranscriptAssembler::turns(words, {"you"});
    ASSERT_EQ(turns.size(), 2u);
    // An end before the start gives the start; fewer speakers than words: "room".
    EXPECT_EQ(turns[0], (NoteTurn{"you", 100, 100, "Hi"}));
    // The end is that of the last word, 900. It lies before Bye's own start at 1000, but it is
    // measured against the turn's start at 200 and so stays. Going from section 0 to section 1
    // does not split the turn.
    EXPECT_EQ(turns[1], (NoteTurn{"room", 200, 900, "there Bye"}));
    EXPECT_TRUE(TranscriptAssembler::turns({}, {}).empty());
}

// One text cut into overlapping sections at random points, every word timed consistently in
// note time, comes back with every word exactly once.
TEST(TranscriptAssemblerTest, OverlappingSectionsJoinEveryWordOnce)
{
    // The fixed seed cuts the same sections in each run, so a failing round can be repeated.
    QRandomGenerator random(20261214);
    for (int round = 0; round < 20; ++round) {
        const qsizetype wordCount = 400;
        QStringList text;
        std::vector<std::pair<qint64, qint64>> times;
        qint64 at = 0;
        for (qsizetype i = 0; i < wordCount; ++i) {
            // The words are unique, so a lost or doubled one shows in the comparison.
            text.append(QStringLiteral("word%1").arg(i));
            const qint64 length = 150 + random.bounded(400);
            times.emplace_back(at, at + length);
            at += length + random.bounded(250);
        }
        std::vector<NoteSection> sections;
        qint64 start = 0;
        for (qint64 index = 0; start < at; ++index) {
            // Sections last 4'000 to 9'999 ms and share 1'000 to 2'999 ms with the next one. The
            // start therefore moves on by at least 1'001 ms each time, and the loop ends.
            const qint64 end = start + 4000 + random.bounded(6000);
            const qint64 overlap = 1000 + random.bounded(2000);
            NoteSection s = section(index, start, end, {});
            QStringList heard;
            for (qsizetype i = 0; i < wordCount; ++i) {
                const auto [ws, we] = times[size_t(i)];
                // A word is heard whole by a section that holds its midpoint.
                if ((ws + we) / 2 >= start && (ws + we) / 2 < end) {
                    heard.append(text[i]);
                    // An offset can be negative: a word of 500 ms whose midpoint lies right at the
                    // section's start begins at -250.
                    s.words.push_back({text[i], ws - start, we - start});
                }
            }
            s.transcript = heard.join(u' ');
            sections.push_back(s);
            // The loop stops once this start reaches `at`. The section just added then ends at
            // least 1'000 ms after `at`, so the last word's midpoint has been covered.
            start = end - overlap;
        }
        EXPECT_EQ(texts(TranscriptAssembler::joinedWords(sections)), text) << "round " << round;
    }
}
