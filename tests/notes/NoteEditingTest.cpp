/*
 * Checks the replacing of one turn of a finished note by edited text and a typed speaker name. An
 * accepted edit splits the text at blank lines into turns that share the old turn's time, turns
 * the name into a speaker key, keeps the turns from before the first edit and marks the summary as
 * stale. A refused edit returns false and changes nothing. Each test edits a fresh note and
 * compares it with another fresh one or with a copy taken beforehand.
 */
#include "notes/store/NoteEditing.h"

#include <gtest/gtest.h>

namespace {

// A finished call note with three turns and a summary cache, ready for edits.
Note finishedNote()
{
    // The id is new on each call, so two finished notes never compare equal as a whole; compare
    // single members, or a copy.
    Note note;
    note.id = QUuid::createUuid();
    note.state = NoteState::ready;
    note.turnsFinal = true;
    note.source = NoteSource::call;
    note.turns = {{"you", 0, 10'000, "Hello there."},
                  {"them", 10'000, 20'000, "We ship on Friday."},
                  {"you", 20'000, 30'000, "Good."}};
    // Two keys share the name Alex so that a test can tell which one is reused. No turn here uses
    // a named key.
    note.speakerNames = {{"named-B", "Alex"}, {"named-A", "Alex"}, {"named-C", "Sam"}};
    note.summaryCache[QStringLiteral("brief-v3-x")] = HostedSummary::empty();
    return note;
}

QString repeated(const QString& unit, qsizetype count)
{
    QString text;
    for (qsizetype i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

TEST(NoteEditing, SplitsIntoParagraphsTimedByTheirCharacters)
{
    Note note = finishedNote();
    // 11 and 12 characters, a blank line written with CR LF endings, blanks around both.
    ASSERT_TRUE(NoteEditing::replaceTurn(note, 1, "  Hello world\r\n\r\n Second line! \r\n",
                                         "Computer audio"));
    // The 10,000 ms are shared out by 11 of 23 characters: 10,000 * 11 / 23 = 4782.6, cut to 4782,
    // so the first paragraph ends at 14,782. The next starts right there, and the last keeps the
    // old end.
    const std::vector<NoteTurn> expected = {{"you", 0, 10'000, "Hello there."},
                                            {"them", 10'000, 14'782, "Hello world"},
                                            {"them", 14'782, 20'000, "Second line!"},
                                            {"you", 20'000, 30'000, "Good."}};
    EXPECT_EQ(note.turns, expected);
    EXPECT_EQ(note.originalTurns, finishedNote().turns);
    EXPECT_TRUE(note.summaryNeedsRefresh);
    EXPECT_TRUE(note.summaryCache.empty());
    // Names that no turn uses survive the edit.
    EXPECT_EQ(note.speakerNames, finishedNote().speakerNames);

    // A single line break stays inside its paragraph.
    Note lines = finishedNote();
    ASSERT_TRUE(NoteEditing::replaceTurn(lines, 1, "\n first\nsecond \n", "Computer audio"));
    ASSERT_EQ(lines.turns.size(), 3u);
    EXPECT_EQ(lines.turns[1], (NoteTurn{"them", 10'000, 20'000, "first\nsecond"}));
}

TEST(NoteEditing, RefusalsLeaveTheNoteUntouched)
{
    struct Case
    {
        const char* name;
        std::function<void(Note&)> prepare;
        qsizetype index;
        QString text;
        QString speakerName;
    };
    const auto notFinal = [](Note& note) { note.turnsFinal = false; };
    const auto inState = [](NoteState state) {
        return [state](Note& note) { note.state = state; };
    };
    const auto none = [](Note&) {};
    // Each case breaks one condition and keeps the others valid, so the refusal can be put down to
    // it. The last two change nothing once blanks are trimmed and folded: "Computer audio" is the
    // name shown for "them" in a call note.
    const std::vector<Case> cases = {
        {"turns not final", notFinal, 0, "Changed.", "You"},
        {"finishing", inState(NoteState::finishing), 0, "Changed.", "You"},
        {"retry", inState(NoteState::retry), 0, "Changed.", "You"},
        {"interrupted", inState(NoteState::interrupted), 0, "Changed.", "You"},
        {"recording", inState(NoteState::recording), 0, "Changed.", "You"},
        {"negative index", none, -1, "Changed.", "You"},
        {"index past the end", none, 3, "Changed.", "You"},
        {"only blanks", none, 0, " \n\n \r\n\r\n\t ", "You"},
        {"empty text", none, 0, "", "You"},
        {"101 paragraphs", none, 0, repeated("p\n\n", 101), "You"},
        {"12,001 characters", none, 0, repeated("e\u0301", 12'001), "You"},
        {"same text and shown name", none, 1, "We ship on Friday.", "Computer audio"},
        {"same text, name with extra blanks", none, 1, "  We ship on Friday.\n\n",
         "  Computer \t audio "},
    };
    for (const auto& c : cases) {
        Note note = finishedNote();
        c.prepare(note);
        // Copied after prepare, so that only changes made by the refused edit count.
        const Note before = note;
        EXPECT_FALSE(NoteEditing::replaceTurn(note, c.index, c.text, c.speakerName)) << c.name;
        EXPECT_EQ(note, before) << c.name;
        EXPECT_FALSE(note.originalTurns) << c.name;
    }
}

TEST(NoteEditing, LimitsAreInclusive)
{
    Note paragraphs = finishedNote();
    ASSERT_TRUE(NoteEditing::replaceTurn(paragraphs, 0, repeated("p\n\n", 100), "You"));
    // 100 new turns take the place of one of three: 100 + 2 = 102. The blank line after the last
    // paragraph does not start another.
    EXPECT_EQ(paragraphs.turns.size(), 102u);

    // Characters, not UTF-16 units: each "é" here is two units.
    Note longText = finishedNote();
    ASSERT_TRUE(NoteEditing::replaceTurn(longText, 0, repeated("e\u0301", 12'000), "You"));
    // 12,000 characters of two units each; composing the accents would have left 12,000 units.
    EXPECT_EQ(longText.turns[0].text.size(), 24'000);
}

TEST(NoteEditing, SpeakerOfTheNewTurns)
{
    const QString longName = QString(80, u'x') + "yz";
    struct Case
    {
        const char* name;
        qsizetype index;
        QString speakerName;
        QString expectedKey; // "new" for a fresh named key
        std::map<QString, QString> expectedNames;
    };
    const auto names = finishedNote().speakerNames;
    auto withNew = [&](const QString& name) {
        auto result = names;
        result[QStringLiteral("new")] = name;
        return result;
    };
    const std::vector<Case> cases = {
        {"shown name keeps the key", 1, "Computer audio", "them", names},
        {"empty name is the room", 1, "", "room", names},
        {"blank name is the room", 0, " \t ", "room", names},
        {"a name used before reuses the lowest key", 0, "Alex", "named-A", names},
        {"names compare with case", 0, "alex", "new", withNew("alex")},
        {"a new name makes a key", 0, "Maria  Lopez", "new", withNew("Maria Lopez")},
        {"long names are cut before they are stored", 0, longName, "new",
         withNew(QString(80, u'x'))},
        // Another name for a named speaker is another speaker; the first keeps its name.
        {"renamed named speaker", 3, "Samuel", "new", withNew("Samuel")},
        {"named speaker keeps its key", 3, "Sam", "named-C", names},
    };
    for (const auto& c : cases) {
        Note note = finishedNote();
        // Gives index 3 a speaker with a named key.
        note.turns.push_back({"named-C", 30'000, 40'000, "Bye."});
        ASSERT_TRUE(NoteEditing::replaceTurn(note, c.index, "Edited words.", c.speakerName))
            << c.name;
        // The new text is a single paragraph, so the edited turn keeps its index.
        const QString key = note.turns[std::size_t(c.index)].speaker;
        auto actualNames = note.speakerNames;
        if (c.expectedKey == "new") {
            EXPECT_TRUE(key.startsWith("named-")) << c.name;
            // What follows the six characters of "named-" must be a UUID in upper case.
            const QString uuid = key.mid(6);
            EXPECT_FALSE(QUuid::fromString(uuid).isNull()) << c.name;
            EXPECT_EQ(uuid, uuid.toUpper()) << c.name;
            EXPECT_FALSE(names.contains(key)) << c.name;
            // Moves the entry from its random key to "new" in the copy, so the whole map can be
            // compared; this also shows that no other name was added or changed.
            auto node = actualNames.extract(key);
            ASSERT_FALSE(node.empty()) << c.name;
            actualNames[QStringLiteral("new")] = node.mapped();
        } else {
            EXPECT_EQ(key, c.expectedKey) << c.name;
        }
        EXPECT_EQ(actualNames, c.expectedNames) << c.name;
    }
}

TEST(NoteEditing, TheSameWordsUnderANewName)
{
    Note note = finishedNote();
    // The same text is refused under the shown name, but a new speaker alone is a change, and it
    // saves the original turns as well.
    ASSERT_TRUE(NoteEditing::replaceTurn(note, 1, "We ship on Friday.", "Dana"));
    ASSERT_EQ(note.turns.size(), 3u);
    EXPECT_EQ(note.turns[1].text, "We ship on Friday.");
    EXPECT_TRUE(note.turns[1].speaker.startsWith("named-"));
    EXPECT_EQ(note.speakerNames.at(note.turns[1].speaker), "Dana");
    EXPECT_EQ(note.originalTurns, finishedNote().turns);
}

TEST(NoteEditing, ReusedNameOfACutLongName)
{
    // A typed name over 80 characters matches a speaker stored under its first 80.
    Note note = finishedNote();
    note.speakerNames[QStringLiteral("named-D")] = QString(80, u'n');
    // The name must be cut before the lookup: all 85 characters would match no stored name, and a
    // second key with the same 80 would appear.
    ASSERT_TRUE(NoteEditing::replaceTurn(note, 0, "Edited.", QString(85, u'n')));
    EXPECT_EQ(note.turns[0].speaker, "named-D");
}

TEST(NoteEditing, TimesOfBackwardsAndLongTurns)
{
    Note backwards = finishedNote();
    backwards.turns[1] = {"them", 20'000, 15'000, "Odd."};
    ASSERT_TRUE(
        NoteEditing::replaceTurn(backwards, 1, "One\n\nTwo two\n\nThree", "Computer audio"));
    // An end before the start counts as no duration, so all three paragraphs start and end at
    // 20,000 and the old end of 15,000 is dropped.
    for (std::size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(backwards.turns[i].startMs, 20'000) << i;
        EXPECT_EQ(backwards.turns[i].endMs, 20'000) << i;
    }

    // Three hours times thousands of characters do not fit 32 bits.
    Note longTurn = finishedNote();
    longTurn.turns[1] = {"them", 1'000, 10'801'000, "All of it."};
    ASSERT_TRUE(NoteEditing::replaceTurn(
        longTurn, 1, QString(3'000, u'a') + "\n\n" + QString(6'000, u'b'), "Computer audio"));
    EXPECT_EQ(longTurn.turns[1].startMs, 1'000);
    // A third of the characters gets a third of the time: 10,800,000 * 3,000 / 9,000 = 3,600,000,
    // plus the start of 1,000. The product is 32,400,000,000, far above the 32-bit range.
    EXPECT_EQ(longTurn.turns[1].endMs, 3'601'000);
    EXPECT_EQ(longTurn.turns[2].startMs, 3'601'000);
    EXPECT_EQ(longTurn.turns[2].endMs, 10'801'000);
}

TEST(NoteEditing, ASecondEditKeepsTheFirstOriginal)
{
    Note note = finishedNote();
    const auto original = note.turns;
    ASSERT_TRUE(NoteEditing::replaceTurn(note, 0, "First edit.", "You"));
    // Cleared as if the summary had been renewed, so the last check shows that the second edit
    // sets it again.
    note.summaryNeedsRefresh = false;
    ASSERT_TRUE(NoteEditing::replaceTurn(note, 0, "Second edit.", "You"));
    EXPECT_EQ(note.originalTurns, original);
    EXPECT_EQ(note.turns[0].text, "Second edit.");
    EXPECT_TRUE(note.summaryNeedsRefresh);
}

} // namespace
