/*
 * Pins down how a note is stored as JSON and which texts are derived from it. Most reading tests
 * send a JSON text through read(), which fills in the identifier and calls Note::decode, then look
 * at the fields; writing tests go through written(), which parses the encoder's output back into
 * an object. fullNote() supplies a note with a value under each stored key, for the round trip,
 * the key count and the search. Notes are built afresh inside each test, so the tests share only
 * the constant identifier and can run in any order.
 */
#include "notes/store/Note.h"
#include "notes/store/NotesRecordingLimit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// Upper case and without braces, because the tests compare the written "id" with this text
// exactly. Parsing ignores case, but QUuid's own toString gives lower case, so an encoder that
// used it unchanged would fail here.
const QString noteId = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// A note file's bytes from a JSON text in which "$ID" stands for the note's identifier.
std::optional<Note> read(QString json)
{
    // The text is taken by value because replace() edits it in place. It fills in each "$ID", so a
    // highlight inside the same JSON can use the identifier too.
    return Note::decode(json.replace(QStringLiteral("$ID"), noteId).toUtf8());
}

// Output that is not a JSON object gives an empty object here, so a broken encoder shows up as
// missing keys rather than as a parse error.
QJsonObject written(const Note& note)
{
    return QJsonDocument::fromJson(note.encoded()).object();
}

// Sets a value for all 26 stored keys. A field added to Note needs a value here that differs from
// its default; otherwise the round trip compares default with default and cannot notice that the
// field was never written or read.
Note fullNote()
{
    Note note;
    note.id = QUuid::fromString(noteId);
    note.title = QStringLiteral("Weekly sync");
    note.titleEdited = true;
    note.createdAt = Timestamp::fromUnixSeconds(1'700'000'000.1234567);
    note.durationMs = 61'000;
    note.state = NoteState::ready;
    note.source = NoteSource::call;
    note.sourceApp = QStringLiteral("Zoom");
    note.message = QStringLiteral("m");
    note.language = QStringLiteral("de");
    note.limitMs = 3'600'000;
    note.sections = {
        {0, 0, 30'000, true, true, QStringLiteral("hi"), {{QStringLiteral("hi"), 0, 400}}}};
    note.turns = {{QStringLiteral("you"), 0, 400, QStringLiteral("hi")}};
    HostedSummary summary;
    summary.title = QStringLiteral("Sync");
    summary.keyPoints = {{QStringLiteral("point"), QStringLiteral("q"), 1, 0}};
    note.summary = summary;
    note.summaryCache = {{QStringLiteral("k"), summary}};
    // A new random identifier on each call, so two results of fullNote() are not equal. Compare a
    // note with its own decoded form, not with a second call.
    note.highlights = {{QUuid::createUuid(), 5'000, QStringLiteral("here")}};
    note.speakerNames = {{QStringLiteral("them"), QStringLiteral("Ann")}};
    note.audioRemoved = true;
    note.audioFile = QStringLiteral("audio.m4a");
    note.turnsFinal = true;
    note.revision = 7;
    note.summaryRefreshRequested = true;
    note.processingStage = QStringLiteral("summary");
    note.originalTurns = std::vector<NoteTurn>{{QStringLiteral("room"), 0, 1, QStringLiteral("x")}};
    note.summaryNeedsRefresh = true;
    note.dismissedNameSuggestions = {QStringLiteral("them|ann")};
    return note;
}

TEST(NoteRecord, AFileWithOnlyAnIdentifierReadsAsTheDefaults)
{
    // The identifier is the one key a file must have. The values below are also what a damaged
    // value falls back to in DamagedValuesFallBackToTheirKeysDefaults.
    const auto note = read(QStringLiteral(R"({"id":"$ID"})"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->id, QUuid::fromString(noteId));
    EXPECT_EQ(note->title, QStringLiteral("New recording"));
    EXPECT_FALSE(note->titleEdited);
    EXPECT_EQ(note->createdAt.unixSeconds(), 0.0);
    EXPECT_EQ(note->durationMs, 0);
    // A file that does not say its state counts as interrupted, not as ready, so preview() offers
    // to finish the transcript instead of saying that nothing was said.
    EXPECT_EQ(note->state, NoteState::interrupted);
    EXPECT_EQ(note->source, NoteSource::room);
    EXPECT_EQ(note->language, QStringLiteral("auto"));
    EXPECT_EQ(note->limitMs, 7'200'000);
    EXPECT_EQ(note->revision, 0);
    EXPECT_FALSE(note->summary || note->audioFile || note->sourceApp || note->originalTurns);
    EXPECT_TRUE(note->sections.empty() && note->turns.empty() && note->highlights.empty() &&
                note->summaryCache.empty() && note->speakerNames.empty() &&
                note->dismissedNameSuggestions.empty());
    EXPECT_FALSE(note->audioRemoved || note->turnsFinal || note->summaryRefreshRequested ||
                 note->summaryNeedsRefresh);
    EXPECT_TRUE(note->message.isEmpty() && note->processingStage.isEmpty());
}

TEST(NoteRecord, UnreadableFiles)
{
    // Two things make decode refuse the whole file: an identifier it cannot use, since there is no
    // default for it, and damaged "originalTurns". The form in braces is refused although
    // QUuid::fromString would accept it. In the last case the turn lacks its "text"; the same
    // damage in "turns" only empties that list.
    for (const char* json : {
             "not json",
             "[]",
             R"({"title":"no id"})",
             R"({"id":null})",
             R"({"id":"not-a-uuid"})",
             R"({"id":"{$ID}"})",
             R"({"id":"$ID","originalTurns":"text"})",
             R"({"id":"$ID","originalTurns":[{"speaker":"you","startMs":0,"endMs":1}]})",
         }) {
        EXPECT_FALSE(read(QString::fromUtf8(json))) << json;
    }
}

TEST(NoteRecord, DamagedValuesFallBackToTheirKeysDefaults)
{
    // Each damaged key falls back by itself and the rest of the file is still read. The lists and
    // maps here mostly pair a good entry with a bad one, to show that one bad entry costs the
    // whole collection.
    const auto note = read(QStringLiteral(R"({"id":"$ID",
        "title":5, "state":"paused", "source":"phone", "durationMs":1.5, "revision":1e30,
        "limitMs":"long", "createdAt":"yesterday", "sourceApp":3, "summary":[],
        "turns":[{"speaker":"you","startMs":0,"endMs":1,"text":"a"},{"speaker":"you","startMs":0}],
        "highlights":[{"id":"$ID","atMs":1},{"label":"no time"}],
        "summaryCache":{"good":{},"bad":7},
        "speakerNames":{"you":"Me","them":4},
        "dismissedNameSuggestions":["a",1],
        "originalTurns":null,
        "sections":[{"index":0,"startMs":5,"words":[{"text":"w","startMs":0}]},
                    {"index":1,"startMs":9,"endMs":12,"transcript":"kept"}]})"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->title, QStringLiteral("New recording"));
    EXPECT_EQ(note->state, NoteState::interrupted);
    EXPECT_EQ(note->source, NoteSource::room);
    // 1.5 is not cut down to 1: a number that is not whole counts as damaged, as does 1e30 for the
    // revision, which is beyond 64 bits.
    EXPECT_EQ(note->durationMs, 0);
    EXPECT_EQ(note->revision, 0);
    EXPECT_EQ(note->limitMs, 7'200'000);
    EXPECT_EQ(note->createdAt.unixSeconds(), 0.0);
    // A null "originalTurns" reads as absent, while a text or an incomplete turn under that key
    // makes the file unreadable.
    EXPECT_FALSE(note->sourceApp || note->summary || note->originalTurns);
    EXPECT_TRUE(note->turns.empty());
    EXPECT_TRUE(note->highlights.empty());
    EXPECT_TRUE(note->summaryCache.empty());
    EXPECT_TRUE(note->speakerNames.empty());
    EXPECT_TRUE(note->dismissedNameSuggestions.empty());
    // A bad word list empties only that section's words; a section without "endMs" ends at its
    // start.
    ASSERT_EQ(note->sections.size(), 2u);
    EXPECT_EQ(note->sections[0].startMs, 5);
    EXPECT_EQ(note->sections[0].endMs, 5);
    EXPECT_TRUE(note->sections[0].words.empty());
    EXPECT_EQ(note->sections[1].endMs, 12);
    EXPECT_EQ(note->sections[1].transcript, QStringLiteral("kept"));
}

TEST(NoteRecord, SectionsAndTheirDefaults)
{
    // "index" is the only key a section needs. Without it the section is bad, and as the second
    // read shows, that empties the list including the good section before it.
    const auto only = read(QStringLiteral(R"({"id":"$ID","sections":[{"index":3}]})"));
    ASSERT_TRUE(only);
    ASSERT_EQ(only->sections.size(), 1u);
    EXPECT_EQ(only->sections[0], (NoteSection{3, 0, 0, false, false, {}, {}}));

    const auto missing =
        read(QStringLiteral(R"({"id":"$ID","sections":[{"index":0},{"startMs":1}]})"));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->sections.empty());
}

TEST(NoteRecord, AHighlightWithoutIdentifierKeepsOneIdentityAcrossReads)
{
    // Three ways to have no usable identifier: the key is missing, is not a UUID, or is null. A
    // random replacement would differ at each read, so the identifier has to be worked out from
    // the file's content.
    const QString json = QStringLiteral(
        R"({"id":"$ID","highlights":[{"atMs":5},{"atMs":5,"id":"bad"},{"atMs":6,"id":null}]})");
    const auto first = read(json);
    const auto second = read(json);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->highlights.size(), 3u);
    EXPECT_EQ(first->highlights, second->highlights);
    // These two share the same time and have no label, so time and label alone cannot be what the
    // identifier is made from.
    EXPECT_NE(first->highlights[0].id, first->highlights[1].id);
    EXPECT_NE(first->highlights[1].id, first->highlights[2].id);
    EXPECT_FALSE(first->highlights[0].id.isNull());
    // The same bookmark in another note is another bookmark.
    const auto other = Note::decode(
        QString(json)
            .replace(QStringLiteral("$ID"), QUuid::createUuid().toString(QUuid::WithoutBraces))
            .toUtf8());
    // The other note's identifier is written without braces above because decode refuses one in
    // braces.
    ASSERT_TRUE(other);
    EXPECT_NE(other->highlights[0].id, first->highlights[0].id);
}

TEST(NoteRecord, WritesEveryKeyButTheFourEmptyOptionals)
{
    Note bare;
    bare.id = QUuid::fromString(noteId);
    const QStringList always = {"id",
                                "title",
                                "titleEdited",
                                "createdAt",
                                "durationMs",
                                "state",
                                "source",
                                "message",
                                "language",
                                "limitMs",
                                "sections",
                                "turns",
                                "summaryCache",
                                "highlights",
                                "speakerNames",
                                "audioRemoved",
                                "turnsFinal",
                                "revision",
                                "summaryRefreshRequested",
                                "processingStage",
                                "summaryNeedsRefresh",
                                "dismissedNameSuggestions"};
    QStringList keys = written(bare).keys();
    // Both lists are sorted because only the set of keys matters, not the order they are listed
    // in.
    keys.sort();
    QStringList expected = always;
    expected.sort();
    EXPECT_EQ(keys, expected);

    const QJsonObject full = written(fullNote());
    // The 22 keys written in any case plus the four optional ones. A new stored key must be added
    // to the list above and raise this number.
    EXPECT_EQ(full.size(), 26);
    for (const char* key : {"sourceApp", "summary", "audioFile", "originalTurns"}) {
        EXPECT_TRUE(full.contains(QLatin1String(key))) << key;
    }
    EXPECT_EQ(full.value("id").toString(), noteId);
    EXPECT_EQ(full.value("state").toString(), QStringLiteral("ready"));
    EXPECT_EQ(full.value("source").toString(), QStringLiteral("call"));
    // The layout itself adds no line breaks, so a note takes up a single line.
    EXPECT_FALSE(bare.encoded().contains('\n'));
}

TEST(NoteRecord, RoundTripsAndReadsALowerCaseIdentifier)
{
    const Note note = fullNote();
    // decode returns an optional, so a refused file also fails this comparison instead of crashing
    // the test.
    EXPECT_EQ(Note::decode(note.encoded()), note);

    // The identifier is put in here already, in lower case, so read() finds no "$ID" left to
    // replace. Writing the note again brings back the upper case.
    const auto lower = read(QStringLiteral(R"({"id":"$ID"})").replace("$ID", noteId.toLower()));
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->id, QUuid::fromString(noteId));
    EXPECT_EQ(written(*lower).value("id").toString(), noteId);
}

TEST(NoteRecord, CreatedAtIsMillisecondsSince1970WithItsFraction)
{
    Note note;
    note.id = QUuid::fromString(noteId);
    note.createdAt = Timestamp::fromUnixSeconds(1'700'000'000.1234567);
    const double ms = written(note).value("createdAt").toDouble();
    // Doubles of this size are about 0.00024 apart, so the tolerance allows for a few steps of
    // rounding and no more. Rounding to whole milliseconds would be off by 0.4567 and fail.
    EXPECT_NEAR(ms, 1'700'000'000'123.4567, 0.001);
    EXPECT_NE(ms, std::floor(ms));
    EXPECT_NEAR(Note::decode(note.encoded())->createdAt.unixSeconds(), 1'700'000'000.1234567, 1e-6);
}

TEST(NoteRecord, EnumerationsConvertToAndFromTheirStoredValues)
{
    const std::pair<NoteState, const char*> states[] = {{NoteState::recording, "recording"},
                                                        {NoteState::finishing, "finishing"},
                                                        {NoteState::ready, "ready"},
                                                        {NoteState::retry, "retry"},
                                                        {NoteState::interrupted, "interrupted"}};
    for (const auto& [state, raw] : states) {
        EXPECT_EQ(rawValue(state), QLatin1String(raw));
        EXPECT_EQ(fromRaw<NoteState>(QString::fromLatin1(raw)), state);
    }
    EXPECT_EQ(fromRaw<NoteSource>(QStringLiteral("call")), NoteSource::call);
    // Stored values are matched with their case, and an unknown one gives no value rather than a
    // default.
    EXPECT_EQ(fromRaw<NoteSource>(QStringLiteral("Room")), std::nullopt);
    std::vector<int> hours;
    for (auto limit : allCases<NotesRecordingLimit>()) {
        hours.push_back(rawValue(limit));
    }
    EXPECT_EQ(hours, (std::vector<int>{1, 2, 3, 4}));
    // The raw value of a limit is its number of hours: 2 × 3,600,000 ms = 7,200,000 ms, which is
    // also the default limit of a note.
    EXPECT_EQ(milliseconds(NotesRecordingLimit::two), 7'200'000);
    EXPECT_EQ(fromRaw<NotesRecordingLimit>(5), std::nullopt);
}

TEST(NoteRecord, SpeakerDisplayNames)
{
    Note note;
    note.speakerNames = {{QStringLiteral("them"), QStringLiteral("  Ann \n")},
                         {QStringLiteral("unclear"), QStringLiteral("   ")},
                         {QStringLiteral("named-X"), QStringLiteral("Bo")}};
    // A stored name is trimmed and wins if anything is left: "  Ann \n" gives "Ann", while the
    // blank name for "unclear" gives way to the built-in text. Keys are matched with their case,
    // so "YOU" is not "you", and a key with neither a stored nor a built-in name gives an empty
    // text.
    const std::pair<const char*, const char*> cases[] = {
        {"you", "You"},  {"them", "Ann"}, {"unclear", "Speaker unclear"},
        {"YOU", ""},     {"room", ""},    {"named-X", "Bo"},
        {"named-Y", ""}, {"other", ""}};
    for (const auto& [key, name] : cases) {
        EXPECT_EQ(note.displayName(QString::fromLatin1(key)), QLatin1String(name)) << key;
    }
}

TEST(NoteRecord, SearchLooksOnlyAtWhatTheUserSees)
{
    Note note = fullNote();
    note.title = QStringLiteral("Café plans");
    note.sections[0].transcript = QStringLiteral("hidden section words");
    note.message = QStringLiteral("hidden message");
    HostedSummaryTopic topic{QStringLiteral("Budget"), QStringLiteral("numbers"), {}};
    note.summary->topics = {topic};
    note.summary->overview = HostedSummaryOverview{QStringLiteral("overview text"), {}};
    note.summary->keyPoints[0].quote = QStringLiteral("hidden quote");
    // The query is trimmed first, so " hi " finds the turn "hi" and a blank query matches any
    // note. Case is ignored but accents count: "CAFÉ" finds "Café" and "cafe" does not. "hidden"
    // stands in the section transcript, the message and a quote, so a match would mean that one of
    // them is searched.
    const std::pair<const char*, bool> cases[] = {
        {"   ", true},    {"CAFÉ", true},    {"cafe", false},    {"point", true},
        {"budget", true}, {"NUMBERS", true}, {"overview", true}, {"here", true},
        {"ann", true},    {" hi ", true},    {"hidden", false},  {"computer audio", false}};
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(note.matches(QString::fromUtf8(query)), expected) << query;
    }
    // Composed and decomposed forms of the same text match each other.
    EXPECT_TRUE(note.matches(QStringLiteral("cafe\u0301")));
}

TEST(NoteRecord, PreviewTakesTheFirstRuleThatApplies)
{
    Note ready;
    ready.state = NoteState::ready;
    EXPECT_EQ(ready.preview(), QStringLiteral("Nothing was said in this recording."));
    Note interrupted;
    EXPECT_EQ(interrupted.preview(),
              QStringLiteral("Audio is saved. Open to finish the transcript."));
    // One note is changed step by step so that each rule is seen to beat the next. In retry the
    // message wins over the turns; once ready, the same message is passed over for the first turn,
    // and a summary's first key point then wins over that.
    Note retry;
    retry.state = NoteState::retry;
    retry.message = QStringLiteral("Try again.");
    retry.turns = {{QStringLiteral("you"), 0, 1, QStringLiteral("hello")}};
    EXPECT_EQ(retry.preview(), QStringLiteral("Try again."));
    retry.state = NoteState::ready;
    EXPECT_EQ(retry.preview(), QStringLiteral("hello"));
    retry.summary =
        HostedSummary{{{QStringLiteral("first point"), {}, 0, 0}}, {}, {}, {}, {}, {}, {}};
    EXPECT_EQ(retry.preview(), QStringLiteral("first point"));
    Note recording;
    recording.state = NoteState::recording;
    EXPECT_EQ(recording.preview(), QStringLiteral("Recording\u2026"));
    recording.state = NoteState::finishing;
    EXPECT_EQ(recording.preview(), QStringLiteral("Writing the transcript\u2026"));
}

TEST(NoteRecord, DerivedTexts)
{
    Note note;
    EXPECT_EQ(note.transcriptText(), QString());
    note.turns = {{QStringLiteral("you"), 0, 1, QStringLiteral("one")},
                  {QStringLiteral("them"), 1, 2, QStringLiteral("two")}};
    EXPECT_EQ(note.transcriptText(), QStringLiteral("one\n\ntwo"));
    EXPECT_EQ(note.sourceDescription(), QStringLiteral("In person"));
    note.source = NoteSource::call;
    EXPECT_EQ(note.sourceDescription(), QStringLiteral("Call on this computer"));
    note.sourceApp = QStringLiteral("Teams");
    EXPECT_EQ(note.sourceDescription(), QStringLiteral("Teams call"));
    note.sections = {{0, 0, 1, true, true, {}, {}}, {1, 0, 1, true, false, {}, {}}};
    // The second section has only the first of its two flags set, and that is not enough to be
    // counted.
    EXPECT_EQ(note.completedSections(), 1);
}

} // namespace

TEST(NoteRecord, TimesBeyondAnyRecordingAreRefusedOrBroughtWithinADay)
{
    // Section times lay out the audio: one past a day falls back to its key's default.
    struct SectionCase
    {
        const char* sections;
        qint64 startMs;
        qint64 endMs;
    };
    // A day is 86,400,000 ms and the limit is inclusive: in the last case the start is kept, while
    // the end, one more, is refused and falls back to that start. In the first case both times are
    // refused, so the start becomes 0 and the end follows it. The values near the 64-bit maximum
    // would overflow in later sums if they were let through.
    const std::vector<SectionCase> sections = {
        {R"([{"index":0,"startMs":3600000000,"endMs":3600030000,"closed":true,"done":true,
             "transcript":"a b"}])",
         0, 0},
        {R"([{"index":0,"startMs":9223372036854775797,"endMs":9223372036854775807,"closed":true,
             "done":true,"transcript":"a b"}])",
         0, 0},
        {R"([{"index":0,"startMs":9223372036854775807,"endMs":0,"closed":false}])", 0, 0},
        {R"([{"index":0,"startMs":-1,"endMs":5000}])", 0, 5000},
        {R"([{"index":0,"startMs":86400000,"endMs":86400001}])", 86'400'000, 86'400'000},
    };
    for (const SectionCase& c : sections) {
        const auto note = read(QStringLiteral(R"({"id":"$ID","state":"ready","source":"call",
            "sections":%1})")
                                   .arg(QString::fromUtf8(c.sections)));
        ASSERT_TRUE(note) << c.sections;
        ASSERT_EQ(note->sections.size(), 1u) << c.sections;
        EXPECT_EQ(note->sections[0].startMs, c.startMs) << c.sections;
        EXPECT_EQ(note->sections[0].endMs, c.endMs) << c.sections;
    }

    // Turn, bookmark, word, summary and duration times are kept within a day.
    const auto note = read(QStringLiteral(R"({"id":"$ID","state":"ready","durationMs":1e18,
        "turns":[{"speaker":"you","startMs":-9223372036854775808,"endMs":9223372036854775807,
                  "text":"hello there friends"}],
        "highlights":[{"atMs":-5},{"atMs":9223372036854775807}],
        "sections":[{"index":0,"words":[{"text":"w","startMs":-9223372036854775808,
                                        "endMs":9223372036854775807}]}],
        "summary":{"keyPoints":[{"text":"x","quote":"there friends","partId":0,"startMs":0},
                                {"text":"y","quote":"the","partId":0,
                                 "startMs":-9223372036854775808}]}})"));
    ASSERT_TRUE(note);
    // 1e18 is a whole number that fits in 64 bits, so it is cut to a day instead of falling back
    // to 0 as 1.5 does.
    EXPECT_EQ(note->durationMs, 86'400'000);
    ASSERT_EQ(note->turns.size(), 1u);
    // Both ends are brought into range, because the difference between the two stored values would
    // not fit in 64 bits.
    EXPECT_EQ(note->turns[0].startMs, 0);
    EXPECT_EQ(note->turns[0].endMs, 86'400'000);
    ASSERT_EQ(note->highlights.size(), 2u);
    EXPECT_EQ(note->highlights[0].atMs, 0);
    EXPECT_EQ(note->highlights[1].atMs, 86'400'000);
    ASSERT_EQ(note->sections[0].words.size(), 1u);
    EXPECT_EQ(note->sections[0].words[0].startMs, 0);
    EXPECT_EQ(note->sections[0].words[0].endMs, 86'400'000);
    // "there" begins 6 of the turn's 19 characters in.
    const std::vector<SummaryGroup> groups = note->summaryGroups();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].points.size(), 2u);
    // The time comes from where the quote stands in the turn, not from the point's own "startMs":
    // 86,400,000 × 6 / 19 = 27,284,210 ms, rounded down. Dividing before multiplying would give a
    // slightly different result.
    EXPECT_EQ(groups[0].points[0].atMs, 86'400'000LL * 6 / 19);
    // "the" is found inside "there", so a quote need not be a whole word, and the point lands at
    // the same time despite its extreme "startMs".
    EXPECT_EQ(groups[0].points[1].atMs, 86'400'000LL * 6 / 19);
}
