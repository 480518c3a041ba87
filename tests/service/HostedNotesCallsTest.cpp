/*
 * Checks the notes calls of the hosted client: transcribing a section, summarizing parts and
 * asking a question. All three are told apart by the "action" key in the body, which is also the
 * name under which the fake's replies are scripted. Reading is graded: bad words or lists are
 * dropped while the rest of the answer survives, but an `ask` answer is accepted whole or refused.
 * The last test covers the stand-alone service that answers each call with an error.
 */
#include "HostedClientFixture.h"

#include "service/UnreachableNotesService.h"

#include <QJsonArray>

namespace {

// Builds a complete summary entry. Tests that need a broken one write the object out by hand and
// leave a key away.
QJsonObject entry(const char* text, const char* quote = "q")
{
    return {{"text", text}, {"quote", quote}, {"partId", 1}, {"startMs", 100}};
}

} // namespace

TEST_F(HostedClientTest, NoteSectionSizeDecidesWhetherToSend)
{
    fake.on("transcribe", FakeHostedService::json(200, {{"transcript", "words"}}));
    // Sizes fall into three groups: below 44 or above 3,000,000 bytes is an error, 44 gives an
    // empty result without a request, and 256 is sent.
    EXPECT_EQ(hostedError(client->transcribeNote(QByteArray(43, 'w'), "en")),
              HostedError::invalidRequest("invalid_note"));
    EXPECT_EQ(hostedError(client->transcribeNote(QByteArray(3'000'001, 'w'), "en")),
              HostedError::invalidRequest("invalid_note"));
    // Too short to send but not an error: the caller gets an empty transcript billed at 0 seconds,
    // and `remaining` stays unset because no service reported it.
    const HostedNoteTranscript silent =
        TaskRunner::run(client->transcribeNote(QByteArray(44, 'w'), "en"));
    EXPECT_EQ(silent.transcript, "");
    EXPECT_TRUE(silent.words.empty());
    EXPECT_EQ(silent.billedSeconds, 0);
    EXPECT_FALSE(silent.remaining);
    EXPECT_EQ(fake.requestCount(), 0);

    EXPECT_EQ(TaskRunner::run(client->transcribeNote(QByteArray(256, 'w'), "auto")).transcript,
              "words");
    const QJsonObject body = only().body;
    EXPECT_EQ(only().path, "notes");
    // Compares the whole object, so "auto" must go out as given and no further key may appear.
    EXPECT_EQ(body,
              QJsonObject({{"action", "transcribe"},
                           {"language", "auto"},
                           {"mediaType", "audio/wav"},
                           {"audioBase64", QString::fromLatin1(QByteArray(256, 'w').toBase64())}}));
}

TEST_F(HostedClientTest, MalformedWordsAreDroppedOneByOne)
{
    // Only the first and fourth survive. A blank text and a zero length (1200 to 1200) are
    // allowed; a missing end, an end before the start, an empty text, a negative start and a
    // fractional start each cost that word alone.
    const QJsonArray words{
        QJsonObject{{"text", "one"}, {"startMs", 0}, {"endMs", 100}},
        QJsonObject{{"text", "no end"}, {"startMs", 100}},
        QJsonObject{{"text", "backwards"}, {"startMs", 1200}, {"endMs", 1100}},
        QJsonObject{{"text", " "}, {"startMs", 1200}, {"endMs", 1200}},
        QJsonObject{{"text", ""}, {"startMs", 1300}, {"endMs", 1400}},
        QJsonObject{{"text", "early"}, {"startMs", -1}, {"endMs", 10}},
        QJsonObject{{"text", "half"}, {"startMs", 1.5}, {"endMs", 10}},
    };
    fake.once("transcribe",
              FakeHostedService::json(
                  200, {{"transcript", "one"},
                        {"words", words},
                        {"billedSeconds", 4},
                        {"usage", QJsonObject{{"remaining", QJsonObject{{"notesSeconds", 90}}}}}}));
    const HostedNoteTranscript t =
        TaskRunner::run(client->transcribeNote(QByteArray(300, 'w'), "en"));
    EXPECT_EQ(t.words, (std::vector<HostedNoteWord>{{"one", 0, 100}, {" ", 1200, 1200}}));
    EXPECT_EQ(t.billedSeconds, 4);
    EXPECT_EQ(t.remaining, (HostedRemaining{{}, 90}));

    // One element that is not an object costs every word, never the transcript.
    QJsonArray mixed = words;
    // Added to the same list, so the word "one", which was accepted before, is now lost as well.
    mixed.append("text");
    fake.once("transcribe",
              FakeHostedService::json(200, {{"transcript", "one"}, {"words", mixed}}));
    const HostedNoteTranscript none =
        TaskRunner::run(client->transcribeNote(QByteArray(300, 'w'), "en"));
    EXPECT_EQ(none.transcript, "one");
    EXPECT_TRUE(none.words.empty());

    // A body that is not JSON fails the call despite status 200, unlike damaged words.
    fake.once("transcribe", FakeHostedService::raw(200, "<html>"));
    EXPECT_EQ(hostedError(client->transcribeNote(QByteArray(300, 'w'), "en")),
              HostedError::invalidResponse());
}

TEST_F(HostedClientTest, SummarizeReadsListsOnTheirOwn)
{
    // With no parts there is nothing to summarize, so the client answers by itself.
    EXPECT_EQ(TaskRunner::run(client->summarize({})), HostedSummary::empty());
    EXPECT_EQ(fake.requestCount(), 0);

    // The second key point lacks its quote and the overview lacks its evidence; "decisions" is
    // intact.
    QJsonObject partial{
        {"title", "Weekly"},
        {"keyPoints",
         QJsonArray{entry("a"), QJsonObject{{"text", "b"}, {"partId", 1}, {"startMs", 1}}}},
        {"decisions", QJsonArray{entry("kept")}},
        {"overview", QJsonObject{{"text", "no evidence"}}}};
    fake.once("summarize", FakeHostedService::json(200, {{"summary", partial}}));
    const std::vector<HostedSummaryPart> parts{{1, "Hello", 0}, {2, "World", 1500}};
    const HostedSummary s = TaskRunner::run(client->summarize(parts));
    EXPECT_EQ(s.title, "Weekly");
    // One bad entry empties its whole list, including the valid "a". The other lists are judged
    // separately, which is why "kept" remains below.
    EXPECT_TRUE(s.keyPoints.empty());
    EXPECT_EQ(s.decisions, (std::vector<HostedSummaryEntry>{{"kept", "q", 1, 100}}));
    EXPECT_FALSE(s.overview);
    EXPECT_EQ(
        only().body,
        QJsonObject(
            {{"action", "summarize"},
             {"parts", QJsonArray{QJsonObject{{"id", 1}, {"text", "Hello"}, {"startMs", 0}},
                                  QJsonObject{{"id", 2}, {"text", "World"}, {"startMs", 1500}}}}}));

    // Tolerance ends at the summary itself: it must be an object and must be present.
    fake.once("summarize", FakeHostedService::json(200, {{"summary", "text"}}));
    EXPECT_EQ(hostedError(client->summarize(parts)), HostedError::invalidResponse());
    fake.once("summarize", FakeHostedService::json(200, {}));
    EXPECT_EQ(hostedError(client->summarize(parts)), HostedError::invalidResponse());
}

TEST_F(HostedClientTest, SummaryStoredFormRoundTrips)
{
    HostedSummary s;
    s.actions = {{"Send notes", "I'll send", 3, 4200}};
    s.title = "Plan";
    s.overview = HostedSummaryOverview{"All fine", {{"fine", 3, 4000}}};
    s.topics = {{"Budget", "Approved", {{"yes", 2, 10}}}};
    // The stored form has to read back as an equal value, with nested evidence and topics
    // included.
    const QJsonObject json = s.toJson();
    EXPECT_EQ(HostedSummary::fromJson(json), s);
    // `openQuestions` was not set above, yet its key is written; an absent title or overview is
    // left out instead, as the next checks show.
    EXPECT_TRUE(json.contains("openQuestions"));
    EXPECT_FALSE(HostedSummary::empty().toJson().contains("title"));
    EXPECT_FALSE(HostedSummary::empty().toJson().contains("overview"));
}

TEST_F(HostedClientTest, AskReadsTheAnswerStrictly)
{
    fake.once("ask",
              FakeHostedService::json(
                  200, {{"answer", QJsonObject{{"found", false}, {"sentences", QJsonArray{}}}}}));
    // Unlike `summarize`, a question without parts is still sent, and "not found" with no
    // sentences is a valid answer.
    EXPECT_EQ(TaskRunner::run(client->ask("Who?", {})), (HostedAnswer{false, {}}));
    EXPECT_EQ(only().body,
              QJsonObject({{"action", "ask"}, {"question", "Who?"}, {"parts", QJsonArray{}}}));

    // The first lacks its sentences and the second has a sentence with nothing but text. Neither
    // is trimmed to a partial answer; both are refused.
    for (const QJsonObject& broken :
         {QJsonObject{{"found", true}},
          QJsonObject{{"found", true}, {"sentences", QJsonArray{QJsonObject{{"text", "Sam"}}}}}}) {
        fake.once("ask", FakeHostedService::json(200, {{"answer", broken}}));
        EXPECT_EQ(hostedError(client->ask("Who?", {})), HostedError::invalidResponse());
    }
}

TEST(UnreachableNotesService, EveryCallIsUnavailable)
{
    UnreachableNotesService notes;
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(notes.transcribeNote(QByteArray(500, 'w'), "en")),
              HostedError::unavailable());
    // Even empty parts give the error here, where the hosted client would return an empty summary.
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(notes.summarize({})), HostedError::unavailable());
    EXPECT_EQ(TaskRunner::errorOf<HostedError>(notes.ask("q", {})), HostedError::unavailable());
}
