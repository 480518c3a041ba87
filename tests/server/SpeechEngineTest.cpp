/*
 * Tests the speech engine through the running service: dictations, note sections, usage, the
 * settings form and the times of words. Most tests choose an engine on the settings page, script
 * the outside service's replies and compare what the client gets with what was sent out. The
 * settings tests use an HTTP client of their own, because they need the redirect, the headers or
 * the page text. Two tests near the end of the billing part need no server and call
 * SpeechEngine::wavSeconds on bytes built by hand.
 */
#include "SpeechEngineFixture.h"

#include "server/SpeechEngine.h"
#include "service/AccountFormat.h"
#include "support/ForeignListener.h"
#include "support/Wait.h"

#include <QDateTime>

namespace {

const QString notChosen = QStringLiteral("Choose a speech engine in Settings, then retry.");

} // namespace

TEST_F(SpeechEngineTest, ADictationKeptWithoutAnEngineGoesThroughOnceOneIsChosen)
{
    // These replies serve every call of the test; a `once` further down takes their place for a
    // single call.
    outside.on("transcriptions", FakeOutsideService::transcript("Meet me at noon"));
    outside.on("completions", FakeOutsideService::chatText("Meet me at noon."));
    const HostedDictationRequest request = dictation("light");
    // The same request object is sent again after an engine is chosen, as a kept recording would
    // be on a retry.
    EXPECT_EQ(hostedError(client->dictate(request)), HostedError::unavailable(notChosen));

    ASSERT_EQ(chooseEngine("outside", outside.baseUrl().toString()), 200);
    const HostedDictationResult result = TaskRunner::run(client->dictate(request));
    EXPECT_EQ(result.rawTranscript, "Meet me at noon");
    EXPECT_EQ(result.transcript, "Meet me at noon.");
    EXPECT_FALSE(result.formattingFallback);
    EXPECT_TRUE(result.polished);
    // The recording lasts 1.5 s, and started seconds count as whole ones.
    EXPECT_EQ(result.billedSeconds, 2);
    EXPECT_EQ(outside.requests().first().header("authorization"), "Bearer gsk_test");

    // The bare style takes the words as transcribed, with no rewrite.
    const int rewrites = outside.count("completions");
    const HostedDictationResult exact = TaskRunner::run(client->dictate(dictation("exact")));
    EXPECT_EQ(exact.transcript, "Meet me at noon");
    EXPECT_FALSE(exact.polished);
    // The count has to stay the same: `polished` is also false when a rewrite was tried and
    // failed, so it alone would not show that none was asked for.
    EXPECT_EQ(outside.count("completions"), rewrites);

    // The rewrite failing keeps the text and says so.
    outside.once("completions", FakeOutsideService::json(500, {}));
    const HostedDictationResult fallback = TaskRunner::run(client->dictate(request));
    EXPECT_TRUE(fallback.formattingFallback);
    EXPECT_FALSE(fallback.polished);

    // A note section: each word gets its share of its segment's time.
    const HostedNoteTranscript note = TaskRunner::run(client->transcribeNote(wav(2), "en"));
    EXPECT_EQ(note.transcript, "Meet me at noon");
    // Checked before the words are read by index. Four words at 500 ms each fill a segment of
    // 2'000 ms, so "me", the second, runs from 500 to 1'000.
    ASSERT_EQ(note.words.size(), 4u);
    EXPECT_EQ(note.words[1].text, "me");
    EXPECT_EQ(note.words[1].startMs, 500);
    EXPECT_EQ(note.words[1].endMs, 1000);
    EXPECT_EQ(note.billedSeconds, 2);

    // An engine that refuses: the recording stays for a retry, and the user learns why.
    const QString rejected =
        QStringLiteral("Groq rejected the key. Reconnect your account in Settings.");
    outside.once("transcriptions", FakeOutsideService::json(401, {}));
    // The outside service's 401 reaches the client as "unavailable" with a reason, so it is not
    // mistaken for a problem with the user's sign-in to the local service.
    EXPECT_EQ(hostedError(client->dictate(request)), HostedError::unavailable(rejected));
    // The connection check says so until another key is stored.
    EXPECT_EQ(TaskRunner::run(client->me()).engineProblem, rejected);
    // The key callback now gives another key. The problem disappears without a new dictation, so
    // it belongs to the key that was rejected and not to the engine.
    keyNumber = 1;
    EXPECT_EQ(TaskRunner::run(client->me()).engineProblem, std::nullopt);

    ASSERT_EQ(chooseEngine("none", ""), 200);
    // Dropping the engine brings back the refusal from the start of the test, though a working
    // choice was in use in between.
    EXPECT_EQ(hostedError(client->dictate(request)), HostedError::unavailable(notChosen));
}

// One table for three places that have to agree: the account view, the settings page and a
// dictation. A missing problem means that the dictation has to go through.
TEST_F(SpeechEngineTest, TheServiceSaysWhatToSetUpBeforeAnEngineCanAnswer)
{
    const QString connect = QStringLiteral("Connect your Groq account in Settings, then retry.");
    struct Case
    {
        const char* name;
        QString engine;
        bool key;
        std::optional<QString> problem; // of the account view and of a dictation
        QString page;                   // what the settings page says
    };
    // The last row has no key and still no problem, because the local worker transcribes by itself
    // and only the model's rewrite is lost.
    const std::vector<Case> cases = {
        {"nothing chosen", "none", true, notChosen, "No speech engine is chosen yet"},
        {"outside without a key", "outside", false, connect,
         "no key for it is stored in your keyring"},
        {"outside with its key", "outside", true, std::nullopt,
         "its key is stored in your keyring"},
        {"local without a key", "local", false, std::nullopt,
         "its clean-up runs the script passes alone"},
    };
    outside.on("transcriptions", FakeOutsideService::transcript("Meet me at noon"));
    outside.on("completions", FakeOutsideService::chatText("Meet me at noon."));
    for (const Case& c : cases) {
        // Adds the case's name to every failure in this round.
        SCOPED_TRACE(c.name);
        // Each engine is saved with the key present, and only then does the key take the case's
        // value. The second row thus loses its key after the choice was saved, and the service has
        // to notice without another save.
        hasKey = true;
        ASSERT_EQ(chooseEngine(c.engine, outside.baseUrl().toString()), 200);
        hasKey = c.key;
        EXPECT_EQ(TaskRunner::run(client->me()).engineProblem, c.problem);
        EXPECT_TRUE(fetchPage(pageURL("/settings")).second.contains(c.page));
        // The dictation has to fail with the very sentence the account view showed, or else return
        // some text.
        if (c.problem)
            EXPECT_EQ(hostedError(client->dictate(dictation("light"))),
                      HostedError::unavailable(*c.problem));
        else
            EXPECT_FALSE(TaskRunner::run(client->dictate(dictation("light"))).transcript.isEmpty());
    }
}

TEST_F(SpeechEngineTest, UsageCountsTheSecondsTranscribedThisMonth)
{
    outside.on("transcriptions", FakeOutsideService::transcript("Meet me at noon"));
    outside.on("completions", FakeOutsideService::chatText("Meet me at noon."));
    // The starting point: the figures below are totals, so anything counted before would shift
    // them.
    EXPECT_EQ(TaskRunner::run(client->me()).usage.dictationSeconds, 0);
    // A refused call transcribed nothing.
    EXPECT_THROW(TaskRunner::run(client->dictate(dictation("light"))), HostedError);
    ASSERT_EQ(chooseEngine("outside", outside.baseUrl().toString()), 200);
    for (int i = 0; i < 3; ++i)
        TaskRunner::run(client->dictate(dictation("light"))); // 1.5 s: 2 s each
    TaskRunner::run(client->transcribeNote(wav(4), "en"));
    const AccountView view = TaskRunner::run(client->me());
    // Three dictations of 1.5 s count 2 s each, which makes 6. Rounding the sum of 4.5 s would
    // have given 5, so each recording is rounded by itself. The refused one added nothing.
    EXPECT_EQ(view.usage.dictationSeconds, 6);
    // Note sections have a total of their own, so these 4 s do not appear among the dictations.
    EXPECT_EQ(view.usage.notesSeconds, 4);
    // The period is the month in UTC, which near the turn of a month can differ from the local
    // one.
    EXPECT_EQ(view.usage.period, QDateTime::currentDateTimeUtc().toString("yyyy-MM"));
    EXPECT_EQ(view.dictationCaption(), AccountFormat::duration(6) + " used · unlimited (fair use)");
}

TEST_F(SpeechEngineTest, EachOpenSettingsPageSavesOnceWithItsOwnToken)
{
    const QUrl page = pageURL("/settings");
    // Saves with the token it is given, unlike chooseEngine, which fetches a new one. It returns
    // the page's text besides the status, or a status of 0 when no response came.
    const auto save = [&](const QString& token) {
        httplib::Client browser(page.host().toStdString(), page.port());
        browser.set_follow_location(true);
        const auto res = browser.Post(
            "/settings",
            httplib::Params{{"token", token.toStdString()}, {"engine", "none"}, {"baseURL", ""}});
        return res ? std::pair(res->status, QString::fromStdString(res->body))
                   : std::pair(0, QString());
    };
    const QString outOfDate = QStringLiteral("This page is out of date. Reload it and save again.");
    // Two pages are open at the same time, each with its own token. They are saved in the opposite
    // order below, to show that one save does not spend the other page's token.
    const QString first = formToken(fetchPage(page).second);
    const QString second = formToken(fetchPage(page).second);
    // Another site opening the page mints no token and so pushes none out.
    httplib::Client other(page.host().toStdString(), page.port());
    // Five is enough to matter: further down, five pages of the user's own push the oldest token
    // out. Had these requests made tokens, the first page could no longer be saved.
    for (int i = 0; i < 5; ++i) {
        const auto res = other.Get("/settings", httplib::Headers{{"Sec-Fetch-Site", "cross-site"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(formToken(QString::fromStdString(res->body)), QString());
    }
    EXPECT_EQ(save(second).first, 200);
    EXPECT_EQ(save(first).first, 200);
    // Spent by its Save.
    const auto spent = save(first);
    // The same token went through a moment ago, so this refusal is due to its use and not to its
    // age.
    EXPECT_EQ(spent.first, 400);
    EXPECT_TRUE(spent.second.contains(outOfDate)) << spent.second.toStdString();
    // A few recent pages stay savable; the oldest beyond them is out of date.
    QStringList tabs;
    for (int i = 0; i < 5; ++i)
        tabs.append(formToken(fetchPage(page).second));
    // Five pages were opened and the first is refused while the other four are saved below, so
    // four open pages can be held at a time.
    EXPECT_EQ(save(tabs.first()).first, 400);
    for (qsizetype i = 1; i < tabs.size(); ++i)
        EXPECT_EQ(save(tabs[i]).first, 200) << i;
}

// A Save, kept or refused, is answered with a redirect that holds no part of the form: the page
// it names shows the outcome once, with what became of a stored key and a way back to the
// settings, and again it is the settings page as it is now.
TEST_F(SpeechEngineTest, ASaveRedirectsToItsOutcomeShownOnce)
{
    // No redirect is followed in this test, so that the 303, its headers and the page it leads to
    // can each be looked at.
    const QUrl page = pageURL("/settings");
    httplib::Client browser(page.host().toStdString(), page.port());
    // `status` and `says` belong to the page the redirect names; the save itself is answered with
    // 303 in every row. The rows build on each other: the last one asks for "none" with a made-up
    // token and expects the page to say that the outside service is still chosen, which holds
    // because the rows before it saved that choice.
    const struct
    {
        const char* why;
        std::string engine;
        std::string key;
        // Decides whether the fixture has a key to give, and so whether the page speaks of a kept
        // key or a missing one.
        bool keyHeld;
        bool ownToken;
        int status;
        const char* says;
    } cases[] = {
        {"saved, key kept", "outside", "", true, true, 200,
         "The speech engine is saved, and the key already stored in your keyring is kept."},
        {"saved, no key", "outside", "", false, true, 200,
         "The speech engine is saved. The outside speech service is chosen, but no key for it is "
         "stored in your keyring: dictations wait in History until you store one."},
        // This service has no keyring to store a key in.
        {"nothing changed", "outside", "gsk_never_answered_back", true, true, 500,
         "Nothing was changed."},
        {"refused", "sometimes", "gsk_never_answered_back", true, true, 400,
         "choose an engine with an https address"},
        {"out of date", "none", "", true, false, 400,
         "This page is out of date. Reload it and save again.</p><p>The outside speech service is "
         "chosen, and its key is stored in your keyring."},
    };
    for (const auto& c : cases) {
        // Set before the page is fetched, so that the form and the save see the same state.
        hasKey = c.keyHeld;
        const QString token =
            c.ownToken ? formToken(fetchPage(page).second) : QStringLiteral("made-up");
        const auto posted =
            browser.Post("/settings", httplib::Params{{"token", token.toStdString()},
                                                      {"engine", c.engine},
                                                      {"baseURL", "https://speech.example"},
                                                      {"key", c.key}});
        ASSERT_TRUE(posted) << c.why;
        EXPECT_EQ(posted->status, 303) << c.why;
        // Tells the browser not to keep the response to a form that may have carried a key.
        EXPECT_EQ(posted->get_header_value("Cache-Control"), "no-store") << c.why;
        const std::string next = posted->get_header_value("Location");
        // rfind with position 0 finds a match only at the very start, so this checks that the
        // address begins with that path.
        EXPECT_EQ(next.rfind("/settings?outcome=", 0), 0u) << c.why << next;
        // The typed key and the fixture's own stored key both begin with these letters, so one
        // search covers both. The address is searched too, since a browser keeps it in its
        // history.
        EXPECT_EQ(posted->body.find("gsk_"), std::string::npos) << c.why;
        EXPECT_EQ(next.find("gsk_"), std::string::npos) << c.why;

        const auto shown = browser.Get(next);
        ASSERT_TRUE(shown) << c.why;
        EXPECT_EQ(shown->status, c.status) << c.why;
        EXPECT_NE(shown->body.find(c.says), std::string::npos) << c.why << shown->body;
        EXPECT_NE(shown->body.find("<a href=\"/settings\">"), std::string::npos)
            << c.why << shown->body;
        EXPECT_EQ(shown->body.find("gsk_"), std::string::npos) << c.why;
        // The same address a second time. It answers 200 even where the outcome was 400 or 500,
        // the outcome's text is gone, and the form has a token again, so it is the plain settings
        // page.
        const auto again = browser.Get(next);
        ASSERT_TRUE(again) << c.why;
        EXPECT_EQ(again->status, 200) << c.why;
        EXPECT_EQ(again->body.find(c.says), std::string::npos) << c.why;
        EXPECT_FALSE(formToken(QString::fromStdString(again->body)).isEmpty()) << c.why;
    }
    // An outcome that was never given is the settings page too.
    const auto madeUp = browser.Get("/settings?outcome=made-up");
    ASSERT_TRUE(madeUp);
    EXPECT_FALSE(formToken(QString::fromStdString(madeUp->body)).isEmpty());
}

TEST_F(SpeechEngineTest, TheSettingsFormTakesOnlyItsOwnTokenAndASafeAddress)
{
    // chooseEngine brings a fresh token each time, so these refusals are about the address or the
    // engine's name and not about the token.
    EXPECT_EQ(chooseEngine("outside", "http://example.com"), 400);
    // Being on loopback does not help an address whose scheme cannot be used.
    EXPECT_EQ(chooseEngine("outside", "ftp://127.0.0.1"), 400);
    EXPECT_EQ(chooseEngine("sometimes", ""), 400);
    // A client of its own, because chooseEngine would fetch a real token first.
    httplib::Client browser("127.0.0.1", pageURL("/").port());
    browser.set_follow_location(true);
    const auto forged =
        browser.Post("/settings", httplib::Params{{"token", "made-up"}, {"engine", "none"}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 400);
    // The counterpart to the refusals: an https address on another host is taken, so the checks
    // above did not fail for want of a working form.
    EXPECT_EQ(chooseEngine("outside", "https://speech.example"), 200);
}

// The service's engine sends nothing to a speech server that another user runs on loopback.
TEST_F(SpeechEngineTest, AnotherUsersLoopbackServerGetsNoKeyOrRecording)
{
    ForeignListener foreign;
    if (!foreign.available())
        GTEST_SKIP() << "making a socket of another user needs root";
    // The save is accepted: who runs the server is found out when a recording is about to be sent,
    // and not when the address is stored.
    ASSERT_EQ(chooseEngine("outside", foreign.baseUrl().toString()), 200);
    // The call is posted by hand to read the status and the message of the refusal directly.
    const QByteArray body =
        QJsonDocument(QJsonObject{{"audioBase64", QString::fromLatin1(wav(1).toBase64())},
                                  {"mediaType", "audio/wav"}})
            .toJson(QJsonDocument::Compact);
    const HttpResponse r =
        post("dictate", body,
             {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json(r).value("message").toString(),
              "Another user of this computer runs the speech server at that address, so your key "
              "and recording were not sent. Check the address.");
    // Read to its end first: what it received may still be on its way to the listener's thread.
    ASSERT_TRUE(waitUntil([&] { return foreign.finished() == 1; }));
    // Means something only after the wait above: one connection has ended, so no bytes can still
    // arrive, and it ended with nothing sent.
    EXPECT_EQ(foreign.received(), 0);
}

TEST(SpeechEngine, BillsWholeSecondsOfAWavRecording)
{
    EXPECT_EQ(SpeechEngine::wavSeconds(wav(1.0)), 1);
    // A hundredth of a second over one already counts as a second more.
    EXPECT_EQ(SpeechEngine::wavSeconds(wav(1.01)), 2);
    // Bytes that are no WAV recording give no value, which a caller can tell apart from a
    // recording of 0 s.
    EXPECT_EQ(SpeechEngine::wavSeconds(QByteArray(300, 'x')), std::nullopt);
}

TEST(SpeechEngine, ReadsOnlyTheRecordingsOwnBytes)
{
    // A "fmt " chunk whose header ends the recording: its byte rate is not there.
    const QByteArray fmtAtTheEnd = QByteArray::fromHex(
        "5249464624000000574156454a554e4b080000000000000000000000666d74201000000001000100803e0000");
    EXPECT_EQ(SpeechEngine::wavSeconds(fmtAtTheEnd), std::nullopt);
    // An empty "fmt " then "data" ending the recording, with a byte rate just past its end: the
    // rate must not be taken from there.
    const QByteArray memory = QByteArray("RIFF") + QByteArray::fromHex("24000000") + "WAVE" +
                              "JUNK" + QByteArray::fromHex("080000000000000000000000") + "fmt " +
                              QByteArray(4, '\0') + "data" + QByteArray(4, '\0') +
                              QByteArray::fromHex("01000000");
    // The "fmt " chunk's contents would start at byte 36 and the byte rate lies 8 bytes further
    // on, at 44. The recording is cut at 44, so the last four of these 48 bytes are where a
    // careless read would land.
    ASSERT_EQ(memory.size(), 48);
    // fromRawData makes a view and no copy, so the bytes after the cut are really there in memory.
    // A read past the end would find a usable rate and return a number, and the test would fail
    // instead of depending on chance.
    EXPECT_EQ(SpeechEngine::wavSeconds(QByteArray::fromRawData(memory.constData(), 44)),
              std::nullopt);
}

TEST_F(SpeechEngineTest, SegmentTimesBeyondAnyRecordingAreBroughtWithinADay)
{
    ASSERT_EQ(chooseEngine("outside", outside.baseUrl().toString()), 200);
    // Many words in one segment, so that its time has to be shared out a hundred ways.
    const QString hundredWords = QStringList(100, QStringLiteral("word")).join(u' ');
    struct Case
    {
        const char* reply;
        qsizetype words;
        qint64 firstEndMs;
        qint64 lastStartMs;
    };
    // A variable of its own, because the table below keeps only a pointer to its bytes, which have
    // to live as long as the loop.
    const QByteArray many = R"({"text": "words", "segments": [{"text": ")" + hundredWords.toUtf8() +
                            R"(", "start": 0, "end": 9.2e15}]})";
    // A day is 86'400'000 ms. The first reply lies wholly beyond it, so start and end both land on
    // that limit. The second is cut to a day and shared by 100 words: 864'000 ms each, the last
    // starting at 99 * 864'000 = 85'536'000. Its 9.2e15 s are 9.2e18 ms, just inside a qint64, so
    // multiplying by the word count before cutting would overflow. The third lies before the start
    // and becomes 0.
    const std::vector<Case> cases = {
        {R"({"text": "hello big world", "segments": [{"text": "hello big world", "start": 1e300, "end": 2e300}]})",
         3, 86'400'000, 86'400'000},
        {many.constData(), 100, 864'000, 85'536'000},
        {R"({"text": "late", "segments": [{"text": "late", "start": -1e300, "end": -5}]})", 1, 0,
         0},
    };
    for (const Case& c : cases) {
        outside.once("transcriptions", FakeOutsideService::raw(200, c.reply));
        const HostedNoteTranscript note = TaskRunner::run(client->transcribeNote(wav(1), "en"));
        // Stops before front() and back(), which need at least one word.
        ASSERT_EQ(qsizetype(note.words.size()), c.words) << c.reply;
        EXPECT_EQ(note.words.front().endMs, c.firstEndMs) << c.reply;
        EXPECT_EQ(note.words.back().startMs, c.lastStartMs) << c.reply;
        EXPECT_LE(note.words.back().endMs, 86'400'000) << c.reply;
    }
}

TEST_F(SpeechEngineTest, TheLocalWorkerTranscribesAndTheRewriteNeedsAKey)
{
    hasKey = false;
    ASSERT_EQ(chooseEngine("local", ""), 200);
    const HostedDictationRequest request = dictation("light");
    // The words come from the fixture's localTranscribe. The style asks for a rewrite, but there
    // is no key for one, so the text is kept and the fallback is reported.
    const HostedDictationResult result = TaskRunner::run(client->dictate(request));
    EXPECT_EQ(result.rawTranscript, "hello from here");
    EXPECT_TRUE(result.formattingFallback);
    EXPECT_FALSE(result.polished);
    ASSERT_EQ(handedOver.size(), 1);
    // The worker gets the recording byte for byte, in a file with a name it can recognise.
    EXPECT_EQ(handedOver.first().second, request.audio);
    EXPECT_TRUE(handedOver.first().first.endsWith(".wav"));
    // The file was there while the worker read it, as the fixture opened it, and is removed by the
    // time the result arrives, so no recording is left on disk.
    EXPECT_FALSE(QFile::exists(handedOver.first().first));
    EXPECT_EQ(outside.requests().size(), 0);

    // With a key, the rewrite goes to the outside service chosen with it.
    hasKey = true;
    outside.on("completions", FakeOutsideService::chatText("Hello from here."));
    // With the local engine, the address is used for the rewrite alone: the count below shows that
    // no recording was sent there for transcription.
    ASSERT_EQ(chooseEngine("local", outside.baseUrl().toString()), 200);
    const HostedDictationResult rewritten = TaskRunner::run(client->dictate(request));
    EXPECT_EQ(rewritten.transcript, "Hello from here.");
    EXPECT_TRUE(rewritten.polished);
    EXPECT_EQ(outside.count("transcriptions"), 0);

    const HostedNoteTranscript note = TaskRunner::run(client->transcribeNote(wav(1), "en"));
    EXPECT_EQ(note.transcript, "hello from here");
    // The local worker returns plain text without segments, so there are no times from which to
    // make words.
    EXPECT_TRUE(note.words.empty());
}

TEST_F(SpeechEngineTest, ADictationAfterAWordStartsWithASpace)
{
    // Without a key nothing is rewritten, so each transcript is the local worker's fixed sentence
    // and only the style and the text before it vary.
    hasKey = false;
    ASSERT_EQ(chooseEngine("local", ""), 200);
    // In "light", a space is added after a word and also after an opening bracket, but not after a
    // line break. "polished" adds none where the text already ends in a space. "exact" and
    // "prompt" add none even after a word.
    const struct
    {
        const char* style;
        const char* before;
        bool spaced;
    } cases[] = {
        {"light", "a is", true},    {"light", "ends (", true}, {"polished", "a is ", false},
        {"light", "line\n", false}, {"light", "", false},      {"exact", "a is", false},
        {"prompt", "a is", false},
    };
    for (const auto& c : cases) {
        HostedDictationRequest request = dictation(QString::fromLatin1(c.style));
        request.contextBefore = QString::fromLatin1(c.before);
        const QString transcript = TaskRunner::run(client->dictate(request)).transcript;
        // at() below needs a character to look at, so an empty transcript ends the test here.
        ASSERT_FALSE(transcript.trimmed().isEmpty()) << c.style << c.before;
        EXPECT_EQ(transcript.startsWith(' '), c.spaced) << c.style << " after " << c.before;
        // Looks at the character after the added space, or at the first one if none was added. A
        // letter there means that there was one space at most.
        EXPECT_TRUE(transcript.at(c.spaced ? 1 : 0).isLetter()) << transcript.toStdString();
    }
}
