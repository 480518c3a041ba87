/*
 * Runs `client->dictate` against a fake service and checks both directions: the JSON body that
 * goes out and the result or error read from the answer. A test first scripts the fake's reply for
 * "dictate", then runs the returned task through `TaskRunner` or `hostedError`, and last looks at
 * what the fake recorded. Reply scripting must come before the call, because the task is run to
 * its end inside that one statement. The size test also counts requests, which separates a refusal
 * made by the client from one made by the service.
 */
#include "HostedClientFixture.h"

#include "platform/Text.h"

#include <QJsonArray>

namespace {

// The default of 1000 bytes lies inside the accepted range of 256 to 3,000,000, so tests that are
// not about size get their request sent. The second dictionary entry has no spoken forms on
// purpose: it must still be sent, with an empty array.
HostedDictationRequest request(const QString& mode, qsizetype audioBytes = 1000)
{
    HostedDictationRequest r;
    r.audio = QByteArray(audioBytes, '\x01');
    r.mediaType = "audio/wav";
    r.language = "de";
    r.cleanupMode = mode;
    r.dictionary = {PersonalDictionaryEntry{QUuid::createUuid(), "Kubernetes", {"cooper netties"}},
                    PersonalDictionaryEntry{QUuid::createUuid(), "Ondrel", {}}};
    r.contextBefore = "Dear Sam,";
    r.contextAfter = "Best";
    r.conversationContext = "Earlier messages";
    r.writingSurface = "email";
    r.replyAssist = true;
    return r;
}

} // namespace

TEST_F(HostedClientTest, DictationBodyCarriesEveryKey)
{
    fake.on("dictate", FakeHostedService::json(200, {{"transcript", "hi"}}));
    TaskRunner::run(client->dictate(request("polished")));
    const QJsonObject body = only().body;
    EXPECT_EQ(only().path, "dictate");
    // Pins the whole key set: the ten keys are the ones checked below, so an extra key fails here
    // even though no other line would notice it.
    EXPECT_EQ(body.keys().size(), 10);
    EXPECT_FALSE(body.contains("action"));
    EXPECT_EQ(QByteArray::fromBase64(body["audioBase64"].toString().toLatin1()),
              QByteArray(1000, '\x01'));
    EXPECT_EQ(body["mediaType"], "audio/wav");
    EXPECT_EQ(body["language"], "de");
    EXPECT_EQ(body["cleanupMode"], "polished");
    // Whole-array equality also shows that the entry's `QUuid` stays out of the request.
    EXPECT_EQ(body["dictionary"],
              QJsonArray({QJsonObject{{"spelling", "Kubernetes"},
                                      {"spokenForms", QJsonArray{"cooper netties"}}},
                          QJsonObject{{"spelling", "Ondrel"}, {"spokenForms", QJsonArray{}}}}));
    EXPECT_EQ(body["contextBefore"], "Dear Sam,");
    EXPECT_EQ(body["contextAfter"], "Best");
    EXPECT_EQ(body["conversationContext"], "Earlier messages");
    EXPECT_EQ(body["writingSurface"], "email");
    EXPECT_EQ(body["replyAssist"], true);
}

// "exact" and "prompt" send no surrounding text and no reply assist, but keep the rest.
TEST_F(HostedClientTest, BareStylesSendNoContext)
{
    fake.on("dictate", FakeHostedService::json(200, {{"transcript", "hi"}}));
    for (const char* mode : {"exact", "prompt"}) {
        TaskRunner::run(client->dictate(request(mode)));
        const QJsonObject body = fake.requests().last().body;
        // A missing key would read as undefined, which is not equal to "", so these checks demand
        // that the key is present and empty.
        EXPECT_EQ(body["contextBefore"], "") << mode;
        EXPECT_EQ(body["contextAfter"], "") << mode;
        EXPECT_EQ(body["conversationContext"], "") << mode;
        EXPECT_EQ(body["replyAssist"], false) << mode;
        EXPECT_EQ(body["writingSurface"], "email") << mode;
        EXPECT_EQ(body["dictionary"].toArray().size(), 2) << mode;
    }
}

TEST_F(HostedClientTest, ConversationContextIsCutAt1200Characters)
{
    fake.on("dictate", FakeHostedService::json(200, {{"transcript", "hi"}}));
    HostedDictationRequest r = request("light");
    const QString wave = QStringLiteral("\U0001F44B\U0001F3FD"); // one character, four units
    // 1199 waves plus "a" make exactly 1200 characters, so the cut must fall between "a" and "b".
    // Counted in UTF-16 units, 1200 would end after only 300 waves.
    r.conversationContext = wave.repeated(1199) + "ab" + QString(5000, 'c');
    TaskRunner::run(client->dictate(r));
    const QString sent = only().body["conversationContext"].toString();
    EXPECT_EQ(Text::graphemeCount(sent), 1200);
    EXPECT_EQ(sent, wave.repeated(1199) + "a");
}

TEST_F(HostedClientTest, DictationAudioOutsideItsLimitsIsRefusedUnsent)
{
    fake.on("dictate", FakeHostedService::json(200, {{"transcript", "hi"}}));
    // One byte below and one byte above the range; both ends of the range itself are accepted by
    // the second loop.
    for (qsizetype size : {255, 3'000'001}) {
        EXPECT_EQ(hostedError(client->dictate(request("light", size))),
                  HostedError::invalidRequest("invalid_recording"))
            << size;
    }
    EXPECT_EQ(fake.requestCount(), 0);
    for (qsizetype size : {256, 3'000'000})
        EXPECT_EQ(TaskRunner::run(client->dictate(request("light", size))).transcript, "hi");
    EXPECT_EQ(fake.requestCount(), 2);
}

TEST_F(HostedClientTest, ReadsTheDictationAnswer)
{
    struct Case
    {
        const char* name;
        QJsonObject answer;
        HostedDictationResult expected;
    };
    // Loose values fall back instead of failing: "FALLBACK" does not match because case counts,
    // "yes" is not a boolean, and 7.5 is not a whole number of seconds. A missing `rawTranscript`
    // takes the transcript's text, and an empty `remaining` object gives no value at all.
    const std::vector<Case> cases = {
        {"only an empty transcript", {{"transcript", ""}}, {false, "", "", false, {}, {}}},
        {"everything",
         {{"transcript", "Hi."},
          {"formattingStatus", "fallback"},
          {"rawTranscript", "hi"},
          {"polished", true},
          {"billedSeconds", 7},
          {"usage", QJsonObject{{"remaining",
                                 QJsonObject{{"dictationSeconds", 60}, {"notesSeconds", 30}}}}}},
         {true, "Hi.", "hi", true, 7, HostedRemaining{60, 30}}},
        {"loose values",
         {{"transcript", "x"},
          {"formattingStatus", "FALLBACK"},
          {"polished", "yes"},
          {"billedSeconds", 7.5},
          {"usage", QJsonObject{{"remaining", QJsonObject{{"notesSeconds", 300}}}}}},
         {false, "x", "x", false, {}, HostedRemaining{{}, 300}}},
        {"empty remaining",
         {{"transcript", "x"}, {"usage", QJsonObject{{"remaining", QJsonObject{}}}}},
         {false, "x", "x", false, {}, {}}},
    };
    for (const auto& c : cases) {
        fake.once("dictate", FakeHostedService::json(200, c.answer));
        EXPECT_EQ(TaskRunner::run(client->dictate(request("light"))), c.expected) << c.name;
    }
    // An empty transcript is a valid answer, but a missing one is an error even with status 200.
    fake.once("dictate", FakeHostedService::json(200, {{"text", "no transcript"}}));
    EXPECT_EQ(hostedError(client->dictate(request("light"))), HostedError::invalidResponse());
}
