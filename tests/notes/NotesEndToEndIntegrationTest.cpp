// A call note as the program makes it: recorded through the controller from the real sound
// server (the user's voice and the far side on two sinks), transcribed and summarised by the
// loopback web service, played, corrected, named and bookmarked, shared, and found again by a
// controller started anew over the same folder.
#include "notes/controller/NotesModel.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NoteExport.h"
#include "notes/store/NoteFormat.h"
#include "notes/store/NotePlayer.h"
#include "notes/store/NotesStore.h"
#include "platform/HttpTransport.h"
#include "platform/LibavPulsePlayback.h"
#include "platform/PulseAudio.h"
#include "service/HostedClient.h"
#include "support/CallSinks.h"
#include "support/FakeHostedService.h"
#include "support/SpeechPlayback.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

struct Phrase
{
    const char* sink;
    QString text;
    qint64 playedAtMs = 0; // recording time at which its speech began, about
};

const QTimeZone zone = QTimeZone::utc();
const Timestamp startedAt =
    Timestamp::fromDateTime(QDateTime(QDate(2026, 3, 10), QTime(15, 5), QTimeZone::utc()));

// The service's transcription of one section: each stretch of speech in the WAV belongs to the
// phrase played nearest to it, whose words are spread evenly over that phrase's stretches. The
// words are the script's, so the text is exact; their times are the capture's.
QJsonObject transcription(const QByteArray& wav, const std::vector<Phrase>& script)
{
    std::map<std::size_t, std::pair<qint64, qint64>> spans; // phrase → [start, end) in ms
    for (const auto& [from, to] : SpeechPlayback::stretches(wav.mid(44))) {
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < script.size(); ++i)
            if (std::abs(script[i].playedAtMs - from) < std::abs(script[nearest].playedAtMs - from))
                nearest = i;
        const auto [it, fresh] = spans.try_emplace(nearest, from, to);
        if (!fresh)
            it->second = {std::min(it->second.first, from), std::max(it->second.second, to)};
    }
    QJsonArray words;
    QStringList texts;
    for (const auto& [phrase, span] : spans) {
        const QStringList tokens = script[phrase].text.split(u' ');
        const qint64 each = (span.second - span.first) / tokens.size();
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            const qint64 start = span.first + i * each;
            words.append(
                QJsonObject{{"text", tokens[i]}, {"startMs", start}, {"endMs", start + each - 20}});
        }
        texts.append(script[phrase].text);
    }
    return {{"transcript", texts.join(u' ')}, {"words", words}, {"billedSeconds", 1}};
}

// A fixed summary that cites the part holding the decision.
QJsonObject summary(const QJsonObject& request)
{
    const QString quote = QStringLiteral("ship the release on Friday");
    QJsonObject cited{{"quote", quote}, {"partId", 1}, {"startMs", 0}};
    for (const QJsonValue& part : request.value("parts").toArray())
        if (part["text"].toString().contains(quote, Qt::CaseInsensitive))
            cited = {{"quote", quote}, {"partId", part["id"]}, {"startMs", part["startMs"]}};
    QJsonObject decision = cited;
    decision.insert("text", "Ship the release on Friday");
    return {{"summary",
             QJsonObject{{"title", "Release call"},
                         {"overview", QJsonObject{{"text", "The team agreed on the release day."},
                                                  {"evidence", QJsonArray{cited}}}},
                         {"keyPoints", QJsonArray{}},
                         {"decisions", QJsonArray{decision}},
                         {"actions", QJsonArray{}},
                         {"openQuestions", QJsonArray{}},
                         {"topics", QJsonArray{}}}}};
}

class NotesEndToEndTest : public CallSinksTest
{
protected:
    void SetUp() override
    {
        CallSinksTest::SetUp();
        if (HasFatalFailure())
            return;
        HttpTransport::Options options;
        options.caFile = service.caFile();
        client = std::make_unique<HostedClient>(
            std::make_unique<HttpTransport>(options), service.baseUrl(),
            [] { return HostedBearer::withToken(FakeHostedService::sessionToken('a')); });
    }

    // The controller as the program builds it, over the notes folder.
    std::unique_ptr<NotesModel> controller()
    {
        NotesEnvironment env = NotesEnvironment::live(
            std::make_shared<NotesStore>(dir.filePath("Notes")), client.get(), &exporter, pulse);
        env.openPlayback = LibavPulsePlayback::opener(*pulse);
        env.now = [] { return startedAt; };
        auto model = std::make_unique<NotesModel>(std::move(env), true);
        TaskRunner::run(model->load());
        return model;
    }

    FakeHostedService service;
    std::unique_ptr<HostedClient> client;
    AACNoteExporter exporter;
};

const Note* find(const NotesModel& model, const QUuid& id)
{
    for (const Note& note : model.notes())
        if (note.id == id)
            return &note;
    return nullptr;
}

TEST_F(NotesEndToEndTest, ACallIsRecordedWrittenUpEditedSharedAndFoundAgain)
{
    std::vector<Phrase> script = {
        {CallSinks::voiceSink, QStringLiteral("Hello everyone, thanks for joining today.")},
        {CallSinks::farSink, QStringLiteral("Happy to be here with the whole team.")},
        {CallSinks::voiceSink, QStringLiteral("Then let us ship the release on Friday.")},
    };
    QStringList files;
    for (const Phrase& p : script) {
        files.append(SpeechPlayback::speechFile(p.text, dir.path()));
        ASSERT_FALSE(files.back().isEmpty());
    }
    std::unique_ptr<NotesModel> notes = controller();
    ASSERT_TRUE(notes->notes().empty());

    QUuid id;
    {
        // Null sinks render only while something plays: silence keeps both sides flowing.
        const QString silence = SpeechPlayback::silenceFile(40, dir.path());
        const SpeechPlayback::Background voiceRoom(silence, CallSinks::voiceSink);
        const SpeechPlayback::Background farRoom(silence, CallSinks::farSink);
        notes->requestRecording();
        ASSERT_TRUE(notes->startSheet());
        ASSERT_TRUE(TaskRunner::run(notes->startRecording(NoteSource::call)));
        QElapsedTimer recording;
        recording.start();
        ASSERT_TRUE(notes->recording());
        EXPECT_TRUE(notes->recording()->capturesSystemAudio);
        id = notes->recording()->noteID;
        for (qsizetype i = 0; i < files.size(); ++i) {
            script[std::size_t(i)].playedAtMs = recording.elapsed() + 500; // the file's lead-in
            ASSERT_TRUE(SpeechPlayback::play(files[i], script[std::size_t(i)].sink));
        }
        service.respond("transcribe", [script](const FakeHostedService::Request& request) {
            return FakeHostedService::json(
                200, transcription(QByteArray::fromBase64(
                                       request.body.value("audioBase64").toString().toLatin1()),
                                   script));
        });
        service.respond("summarize", [](const FakeHostedService::Request& request) {
            return FakeHostedService::json(200, summary(request.body));
        });
        notes->stopRecording();
    }
    EXPECT_FALSE(notes->recording());
    ASSERT_TRUE(waitUntil(
        [&] {
            const Note* note = find(*notes, id);
            return note && note->state == NoteState::ready && note->summary &&
                   !notes->isWorking(id);
        },
        30'000));
    const Note written = *find(*notes, id);
    EXPECT_EQ(written.title, "Release call");
    EXPECT_EQ(written.audioFile, "audio.m4a");
    ASSERT_EQ(written.turns.size(), 3u) << NoteExport::transcript(written).toStdString();

    // Played through the sound server: the position moves, holds while paused, and the end of
    // the file is the end of the note.
    notes->select(id);
    NotePlayer& player = notes->player();
    ASSERT_TRUE(waitUntil([&] { return player.hasAudio(); }));
    player.play(0);
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() > 300; }));
    player.toggle();
    EXPECT_FALSE(player.isPlaying());
    // The time where the server stopped replaces the estimate of the moment asked, unless the
    // two are the same millisecond.
    const qint64 asked = player.positionMs();
    waitUntil([&] { return player.positionMs() != asked; }, 1'000);
    const qint64 paused = player.positionMs();
    QTest::qWait(200);
    EXPECT_EQ(player.positionMs(), paused);
    player.play(player.durationMs() - 1'000);
    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }, 5'000));
    EXPECT_EQ(player.positionMs(), player.durationMs());
    EXPECT_NEAR(double(player.durationMs()), double(written.durationMs), 100);

    // The far side's passage split in two, as the passage editor saves it, under its own name.
    const NoteTurn far = written.turns[1];
    EXPECT_EQ(far.speaker, Note::themSpeaker);
    ASSERT_TRUE(TaskRunner::run(
        notes->editTurn(id, 1, far, QStringLiteral("Happy to be here.\n\nWith the whole team."),
                        written.displayName(far.speaker))));
    notes->setSpeakerNames(id, QStringLiteral("Anna"), QStringLiteral("Ben"));
    notes->bookmark(id, 2'000);
    ASSERT_TRUE(waitUntil([&] {
        const Note* note = find(*notes, id);
        return note && note->highlights.size() == 1 && note->speakerNames.size() == 2;
    }));
    const Note edited = *find(*notes, id);
    ASSERT_EQ(edited.turns.size(), 4u);
    // The two halves share the old passage's time between them.
    EXPECT_EQ(edited.turns[1].startMs, far.startMs);
    EXPECT_EQ(edited.turns[1].endMs, edited.turns[2].startMs);
    EXPECT_EQ(edited.turns[2].endMs, far.endMs);

    // Times come from the capture; everything else is fixed.
    const auto at = [&](std::size_t turn) { return NoteFormat::clock(edited.turns[turn].startMs); };
    const QString transcript =
        QStringLiteral("[%1] Anna: Hello everyone, thanks for joining today.\n"
                       "[%2] Ben: Happy to be here.\n"
                       "[%3] Ben: With the whole team.\n"
                       "[%4] Anna: Then let us ship the release on Friday.")
            .arg(at(0), at(1), at(2), at(3));
    EXPECT_EQ(NoteExport::transcript(edited).toStdString(), transcript.toStdString());
    const std::vector<SummaryGroup> groups = edited.summaryGroups();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].points.size(), 1u);
    EXPECT_EQ(NoteExport::share(edited, zone).toStdString(),
              QStringLiteral("# Release call\n"
                             "Mar 10, 2026 · 3:05 PM · under 1 min · Call on this computer\n"
                             "\n"
                             "Summary from an earlier transcript. Refresh it to include the "
                             "latest edits.\n"
                             "\n"
                             "The team agreed on the release day.\n"
                             "\n"
                             "## Decisions\n"
                             "- Ship the release on Friday (%1)\n"
                             "\n"
                             "## Bookmarks\n"
                             "- Bookmark at 0:02 (0:02)\n"
                             "\n"
                             "## Transcript\n"
                             "%2\n")
                  .arg(NoteFormat::clock(groups[0].points[0].atMs), transcript)
                  .toStdString());
    // The decision is placed on the passage that says it.
    EXPECT_GE(groups[0].points[0].atMs, edited.turns[3].startMs);
    EXPECT_LT(groups[0].points[0].atMs, edited.turns[3].endMs);

    // The program started again over the same folder shows the same note.
    notes.reset();
    const std::unique_ptr<NotesModel> again = controller();
    ASSERT_EQ(again->notes().size(), 1u);
    EXPECT_TRUE(again->notes()[0] == edited)
        << NoteExport::share(again->notes()[0], zone).toStdString();
}

} // namespace
