/*
 * Checks how the local library turns into workspace records and how records from the web change
 * it, without running a pass. Outwards, records() lists what would be sent, and the canonical form
 * and hash of a record decide whether it counts as changed. Inwards, apply() takes one record at a
 * time and either changes the words, snippets, history, settings or notes, or leaves them alone
 * when the record is malformed or would destroy local work. Tests fill the library through the
 * fixture helpers, call one direction, and read the result back from the defaults, the library
 * data or the note files.
 */
#include "sync/WorkspaceSync.h"

#include "WorkspaceFixture.h"
#include "platform/JsonCoding.h"
#include "support/WorkspaceGolden.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using Record = WorkspaceSync::Record;

// Baselines keep these hashes between runs. If the canonical bytes of the same record changed,
// stored hashes would stop matching and untouched records would look edited.
TEST(WorkspaceGoldenTest, CanonicalBytesAndHashesNeverMove)
{
    for (const auto& c : WorkspaceGolden::cases()) {
        SCOPED_TRACE(c.name);
        const QJsonDocument parsed = QJsonDocument::fromJson(c.source);
        ASSERT_TRUE(parsed.isObject());
        EXPECT_EQ(Json::canonical(parsed.object()), c.canonical);
        EXPECT_EQ(WorkspaceSync::hash(parsed.object()), c.sha256);
    }
}

TEST(WorkspaceGoldenTest, NumbersBuiltInCodeWriteAsParsedOnes)
{
    // A number must give the same bytes whether it was computed here or parsed from an answer, so
    // 1500.0 loses its fraction and -0.0 its sign. JSON has no form for NaN, so writing one
    // throws.
    const QJsonObject built{{"a", 1500.0}, {"b", -0.0}, {"c", 1e21}, {"d", 0.1}};
    EXPECT_EQ(Json::canonical(built), QByteArray(R"({"a":1500,"b":0,"c":1e+21,"d":0.1})"));
    EXPECT_THROW(Json::canonical(QJsonArray{std::nan("")}), std::invalid_argument);
}

class WorkspaceRecordsTest : public WorkspaceFixture
{};

// The settings record is present even with nothing else in the library. Its createdAt is a fixed
// 0, since a clock time there would change the hash from one pass to the next.
TEST_F(WorkspaceRecordsTest, AnEmptyLibraryIsTheSettingsRecordAlone)
{
    const auto records = sync().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Json::canonical(records[0]),
              QByteArray(R"({"createdAt":0,"data":{"language":"auto","mode":"exact",)"
                         R"("writingSurface":"generic"},"id":"writing-settings","kind":"settings",)"
                         R"("text":"","title":"Writing settings"})"));
}

// Only clean has another name on the wire, light. The other styles go out as stored, even one that
// is not known, such as shouting. The settings record comes last, which is why back() finds it.
TEST_F(WorkspaceRecordsTest, StoredStyleIsSentInItsWireForm)
{
    const std::vector<std::pair<QString, QString>> table{
        {"clean", "light"}, {"polished", "polished"}, {"shouting", "shouting"}};
    for (const auto& [stored, sent] : table) {
        defaults->setString("dictationStyle", stored);
        const Record settings = sync().records().back();
        EXPECT_EQ(settings["data"]["mode"].toString(), sent) << stored.toStdString();
    }
}

TEST_F(WorkspaceRecordsTest, RecordsOfEveryKindInLibraryOrder)
{
    addWord("Kubernetes", {"heard"});
    addSnippet("sig", "Best regards");
    // This dictation still has a recording waiting, so it is left out of the records, and the
    // finished one below takes its place at index 2.
    const QUuid waiting = addDictation("waiting", 1000, QStringLiteral("rec.wav"));
    const QUuid done = addDictation(QString(500, u'd'), 1500);
    Note note = makeNote(NoteState::ready);
    // With no turns of its own, the note must get its text and turns from its sections. The
    // pending one in the middle is passed over, leaving two turns.
    note.turns.clear();
    note.sections = {section(0, true, "first"), section(1, false, "pending"),
                     section(2, true, "third")};
    writeNote(note);
    // Neither a note being recorded nor an interrupted one is sent, so the kinds below show a
    // single note.
    writeNote(makeNote(NoteState::recording));
    writeNote(makeNote(NoteState::interrupted));

    const auto records = sync().records();
    QStringList kinds;
    for (const auto& r : records)
        kinds << r["kind"].toString();
    EXPECT_EQ(kinds, QStringList({"word", "snippet", "dictation", "note", "settings"}));

    const Record word = records[0];
    EXPECT_EQ(word["title"].toString(), "Kubernetes");
    EXPECT_EQ(word["data"].toObject(), QJsonObject({{"spokenForms", QJsonArray{"heard"}}}));
    EXPECT_EQ(records[1]["data"].toObject(), QJsonObject({{"trigger", "sig"}}));
    EXPECT_EQ(records[1]["text"].toString(), "Best regards");

    const Record dictation = records[2];
    EXPECT_EQ(dictation["id"].toString(), done.toString(QUuid::WithoutBraces)); // lower case
    EXPECT_NE(dictation["id"].toString(), waiting.toString(QUuid::WithoutBraces));
    // The title is the first 80 of the 500 letters, while rawText keeps them all.
    EXPECT_EQ(dictation["title"].toString(), QString(80, u'd'));
    EXPECT_EQ(dictation["createdAt"].toDouble(), 1500.0); // milliseconds, fraction kept
    EXPECT_EQ(dictation["data"]["rawText"].toString(), QString(500, u'd'));

    const Record noteRecord = records[3];
    EXPECT_EQ(noteRecord["text"].toString(), "first\n\nthird");
    const QJsonArray turns = noteRecord["data"]["turns"].toArray();
    ASSERT_EQ(turns.size(), 2);
    // The turn takes its times from the section's own place, not from its position among the
    // finished ones: section 2 runs from 2000 to 3000 ms although it is the second turn.
    EXPECT_EQ(
        turns[1].toObject(),
        QJsonObject({{"speaker", "room"}, {"startMs", 2000}, {"endMs", 3000}, {"text", "third"}}));
    EXPECT_FALSE(noteRecord["data"].toObject().contains("summary"));
    EXPECT_EQ(noteRecord["data"]["parts"].toArray().size(), 1);
}

TEST_F(WorkspaceRecordsTest, TitlesAreCutByCharactersNeverInsideOne)
{
    // 199 letters then a flag (two scalars, four UTF-16 units): the flag is the 200th character.
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");
    // The kept title is 200 characters but 203 UTF-16 units, 199 letters and the flag's four. A
    // cut at 200 units would split the flag's first surrogate pair.
    writeNote(makeNote(NoteState::ready, QString(199, u'x') + flag + QStringLiteral("tail")));
    const QString title = sync().records()[0]["title"].toString();
    EXPECT_EQ(title, QString(199, u'x') + flag);
}

// A baseline hash must depend on content alone. The service adds version and updatedBy, so without
// portable() a record read back from the web would never match the local one it came from.
TEST_F(WorkspaceRecordsTest, HashIgnoresKeyOrderAndPortableDropsServiceKeys)
{
    const Record a{{"id", "x"}, {"kind", "word"}, {"title", "t"}};
    Record b;
    b.insert("title", "t");
    b.insert("kind", "word");
    b.insert("id", "x");
    EXPECT_EQ(WorkspaceSync::hash(a), WorkspaceSync::hash(b));
    Record versioned = a;
    versioned.insert("version", 3);
    versioned.insert("updatedBy", "web");
    EXPECT_NE(WorkspaceSync::hash(versioned), WorkspaceSync::hash(a));
    EXPECT_EQ(WorkspaceSync::hash(WorkspaceSync::portable(versioned)), WorkspaceSync::hash(a));
}

// A wrong shape gives an empty optional, not an empty list, so a caller can tell unusable data
// from a conversation without turns. One bad turn makes the whole list unusable.
TEST_F(WorkspaceRecordsTest, DecodeGivesNothingForWrongShapes)
{
    EXPECT_FALSE(WorkspaceSync::decodeTurns(QJsonValue("text")));
    EXPECT_FALSE(WorkspaceSync::decodeTurns(QJsonArray{QJsonObject{{"speaker", "room"}}}));
    EXPECT_FALSE(WorkspaceSync::decodeTurns(QJsonValue()));
    EXPECT_FALSE(WorkspaceSync::decodeSummary(QJsonArray{}));
    // Nested integers are whole 64-bit numbers or nothing.
    const QJsonArray huge{
        QJsonObject{{"speaker", "room"}, {"startMs", 1e300}, {"endMs", 1}, {"text", "t"}}};
    // 1e300 does not fit a qint64, and converting such a double is undefined in C++, so it has to
    // be refused before any cast.
    EXPECT_FALSE(WorkspaceSync::decodeTurns(huge));
    const auto turns = WorkspaceSync::decodeTurns(
        QJsonArray{QJsonObject{{"speaker", "room"}, {"startMs", 0}, {"endMs", 5}, {"text", "t"}}});
    ASSERT_TRUE(turns);
    EXPECT_EQ(turns->at(0).endMs, 5);
}

TEST_F(WorkspaceRecordsTest, ApplyingWordsSnippetsDictationsAndSettings)
{
    const QUuid wordId = addWord("keep", {});
    WorkspaceSync& s = sync();
    // Ignored: not a UUID, no kind, unknown kind.
    s.apply({{"id", "not-a-uuid"}, {"kind", "word"}, {"title", "nope"}});
    s.apply({{"id", newId()}, {"title", "nokind"}});
    s.apply({{"id", newId()}, {"kind", "poem"}, {"title", "nope"}});
    EXPECT_EQ(s.data.dictionaryEntries().size(), 1u);

    // The id matches in upper case as well, and a deletion needs no title or text.
    s.apply({{"id", wordId.toString(QUuid::WithoutBraces).toUpper()},
             {"kind", "word"},
             {"deleted", true}});
    EXPECT_TRUE(s.data.dictionaryEntries().empty());

    const QString snippet = newId();
    s.apply({{"id", snippet}, {"kind", "snippet"}, {"title", "brb"}, {"text", "be right back"}});
    ASSERT_EQ(s.data.snippets().size(), 1u);
    // The record has no data object, so the trigger comes from the title.
    EXPECT_EQ(s.data.snippets()[0].trigger, "brb");

    // Blank text is dropped, so the history below holds two entries and not three.
    s.apply({{"id", newId()}, {"kind", "dictation"}, {"text", " \n "}});
    const QString dictation = newId();
    s.apply({{"id", dictation}, {"kind", "dictation"}, {"text", "hello"}, {"createdAt", 1500}});
    s.apply({{"id", newId()}, {"kind", "dictation"}, {"text", "far"}, {"createdAt", 9e15}});
    const auto history = s.data.history();
    ASSERT_EQ(history.size(), 2u);
    const auto hello = std::find_if(history.begin(), history.end(),
                                    [](const auto& e) { return e.text == "hello"; });
    ASSERT_NE(hello, history.end());
    // Records carry milliseconds and the library's dates count seconds, so 1500 becomes 1.5.
    EXPECT_DOUBLE_EQ(hello->createdAt.unixSeconds(), 1.5);
    EXPECT_EQ(hello->source, "Ondrel web");
    EXPECT_FALSE(hello->rawText);
    const auto far =
        std::find_if(history.begin(), history.end(), [](const auto& e) { return e.text == "far"; });
    EXPECT_DOUBLE_EQ(far->createdAt.unixSeconds(), 0); // beyond the range of dates
    // A deletion on the web leaves this computer's dictation history as it is, so both entries
    // remain.
    s.apply({{"id", dictation}, {"kind", "dictation"}, {"deleted", true}});
    EXPECT_EQ(s.data.history().size(), 2u);

    // The rows run in order on the same defaults. Light comes back as clean, the reverse of the
    // sending side, and the language is stored as sent, even xx. The last row leaves polished and
    // de, which the two ignored records after it must not change.
    const std::vector<std::tuple<QString, QString, QString>> settings{
        {"light", "clean", "fr"}, {"nonsense", "clean", "xx"}, {"polished", "polished", "de"}};
    for (const auto& [mode, style, language] : settings) {
        s.apply({{"id", "writing-settings"},
                 {"kind", "settings"},
                 {"data", QJsonObject{{"mode", mode}, {"language", language}}}});
        EXPECT_EQ(defaults->string("dictationStyle"), style) << mode.toStdString();
        EXPECT_EQ(defaults->string("dictationLanguage"), language);
    }
    s.apply({{"id", "writing-settings"},
             {"kind", "settings"},
             {"deleted", true},
             {"data", QJsonObject{{"mode", "exact"}, {"language", "en"}}}});
    // Another computer's settings kept as a copy are not this computer's.
    s.apply({{"id", newId()},
             {"kind", "settings"},
             {"title", "Writing settings (saved copy)"},
             {"data", QJsonObject{{"mode", "exact"}, {"language", "en"}}}});
    EXPECT_EQ(defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(defaults->string("dictationLanguage"), "de");
}

// The turns value has the wrong shape, so the note falls back to its text: one room turn from 0 to
// the 9000 ms of durationMs. No audio comes with the record, so the note is marked as having none.
TEST_F(WorkspaceRecordsTest, ANewNoteFromTheWebHasNoAudioAndItsTitle)
{
    const QString id = newId();
    sync().apply({{"id", id},
                  {"kind", "note"},
                  {"title", "Standup"},
                  {"text", "one\n\ntwo"},
                  {"createdAt", 1700000000123.456},
                  {"data", QJsonObject{{"durationMs", 9000}, {"turns", "not turns"}}}});
    const auto note = notes().load(*Json::parseUuid(id));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->title, "Standup");
    EXPECT_TRUE(note->audioRemoved);
    EXPECT_EQ(note->state, NoteState::ready);
    EXPECT_EQ(note->limitMs, 7'200'000);
    ASSERT_EQ(note->turns.size(), 1u);
    EXPECT_EQ(note->turns[0], (NoteTurn{"room", 0, 9000, "one\n\ntwo"}));
    // The fraction of a millisecond survives: 1700000000123.456 ms is 1700000000.123456 s.
    EXPECT_DOUBLE_EQ(note->createdAt.unixSeconds(), 1700000000.123456);
}

// Times from the web can be any 64-bit number, and the distance between the two extremes used here
// does not fit a qint64. Cutting them to the range from 0 to 86,400,000 ms, one day, keeps later
// arithmetic from overflowing.
TEST_F(WorkspaceRecordsTest, AWebNotesTimesAreKeptWithinADay)
{
    const QString id = QStringLiteral("50000000-0000-4000-8000-000000000005");
    const QString record = QStringLiteral(R"({"id": "%1", "kind": "note",
        "title": "From the web", "text": "the plan and the date", "createdAt": 1700000000000,
        "data": {"turns": [{"speaker": "you", "startMs": -9223372036854775808,
                            "endMs": 9223372036854775807, "text": "the plan and the date"}],
                 "durationMs": %2, "summary": {"keyPoints": [{"text": "Plan", "quote": "%3",
                                                             "partId": 0, "startMs": 0}]}}})");
    struct Case
    {
        const char* durationMs;
        const char* quote;
        qint64 expectedDurationMs;
        qint64 pointAtMs;
    };
    // "date" begins 17 of the turn's 21 characters in.
    const std::vector<Case> cases = {
        {"0", "the", 0, 0},
        {"9223372036854775807", "date", 86'400'000, 86'400'000LL * 17 / 21},
    };
    for (const Case& c : cases) {
        // Both cases use the same id, so the second one updates the note that the first created,
        // and its duration must replace the earlier 0.
        sync().apply(
            QJsonDocument::fromJson(record.arg(id, c.durationMs, c.quote).toUtf8()).object());
        const auto note = notes().load(*Json::parseUuid(id));
        ASSERT_TRUE(note) << c.durationMs;
        EXPECT_EQ(note->durationMs, c.expectedDurationMs);
        ASSERT_EQ(note->turns.size(), 1u);
        EXPECT_EQ(note->turns[0], (NoteTurn{"you", 0, 86'400'000, "the plan and the date"}));
        const std::vector<SummaryGroup> groups = note->summaryGroups();
        ASSERT_EQ(groups.size(), 1u);
        ASSERT_EQ(groups[0].points.size(), 1u);
        // The point's time is worked out from where its quote stands in the turn, not from the
        // record's startMs of 0. For date that is 86,400,000 * 17 / 21, which whole-number
        // division makes 69,942,857 ms.
        EXPECT_EQ(groups[0].points[0].atMs, c.pointAtMs) << c.durationMs;
    }
}

TEST_F(WorkspaceRecordsTest, ANoteRecordKeepsLocalWorkItCannotOverwrite)
{
    Note recording = makeNote(NoteState::recording);
    writeNote(recording);
    Note ready = makeNote(NoteState::ready);
    ready.summaryCache["k"] = HostedSummary{};
    writeNote(ready);
    const QString readyId = Json::uuidText(ready.id).toLower();

    sync().apply({{"id", Json::uuidText(recording.id)}, {"kind", "note"}, {"text", "web"}});
    // The note is still being recorded, so the web's text must not touch any of its fields.
    EXPECT_EQ(notes().load(recording.id), recording);

    const QJsonArray turns{
        QJsonObject{{"speaker", "you"}, {"startMs", 0}, {"endMs", 10}, {"text", "changed"}}};
    sync().apply({{"id", readyId},
                  {"kind", "note"},
                  {"title", "T"},
                  {"text", "changed"},
                  {"data", QJsonObject{{"turns", turns},
                                       {"speakerNames", QJsonObject{{"you", "Ana"}}},
                                       {"summaryNeedsRefresh", true}}}});
    const auto applied = notes().load(ready.id);
    ASSERT_TRUE(applied);
    // The web's turns replace the local ones, but the earlier turns are kept as the originals. The
    // cached summary goes, as it was made before the change, and the revision rises by one.
    EXPECT_EQ(applied->originalTurns, ready.turns);
    EXPECT_TRUE(applied->summaryCache.empty());
    EXPECT_EQ(applied->turns[0].text, "changed");
    EXPECT_EQ(applied->speakerNames.at("you"), "Ana");
    EXPECT_TRUE(applied->summaryNeedsRefresh);
    EXPECT_EQ(applied->revision, ready.revision + 1);

    // A note.json this program cannot read is never replaced.
    const QUuid damaged = QUuid::createUuid();
    writeRawNote(damaged, "{not json");
    sync().apply({{"id", Json::uuidText(damaged)}, {"kind", "note"}, {"text", "web"}});
    EXPECT_EQ(rawNote(damaged), QByteArray("{not json"));
}

// A deletion from the web removes a note only when nothing would be lost here: it must be ready
// and have no audio file, joined or by section. A note still finishing is kept even without audio.
TEST_F(WorkspaceRecordsTest, AWebDeletionKeepsNotesWithAnyRecording)
{
    struct Row
    {
        const char* name;
        NoteState state;
        bool joined;
        bool section;
        bool kept;
    };
    const std::vector<Row> table{
        {"ready, no audio", NoteState::ready, false, false, false},
        {"ready, joined audio", NoteState::ready, true, false, true},
        {"retry, section audio only", NoteState::retry, false, true, true},
        {"finishing, no audio", NoteState::finishing, false, false, true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Note note = makeNote(row.state);
        // The flag is false in each row, yet the first note is still deleted. The flag alone does
        // not count as a recording.
        note.audioRemoved = false;
        if (row.joined)
            note.audioFile = "audio.m4a";
        writeNote(note);
        if (row.joined)
            writeFile(note.id, "audio.m4a");
        if (row.section)
            writeFile(note.id, "part-0.wav");
        sync().apply({{"id", Json::uuidText(note.id)}, {"kind", "note"}, {"deleted", true}});
        EXPECT_EQ(notes().load(note.id).has_value(), row.kept);
    }
}
