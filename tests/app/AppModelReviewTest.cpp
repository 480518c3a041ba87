/*
 * Runs dictations through a live model with a faked transcriber and checks what the review archive
 * leaves on disk for different outcomes. makeWithArchive() ties a new archive and a new model to
 * the same defaults; a test then dictates, answers the transcriber call and waits for the phase
 * that outcome ends in. copies() drains the archive's queue and rebuilds the copies from the
 * outbox manifests and the pieces they list. The model has only a plain pointer to the archive, so
 * the model must go first whenever either is replaced.
 */
#include "AppModelFixture.h"

#include "store/AppDataStore.h"
#include "sync/ReviewArchive.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

using namespace AppModelTest;

namespace {

using Kind = DictationPhase::Kind;

// One review copy as the archive stored it.
struct Copy
{
    QJsonObject manifest;
    // Kept beside the parsed record because parsing loses spacing and key order, which the first
    // test compares.
    QByteArray recordBytes;
    QJsonObject record;
    QByteArray audio; // empty when the copy has none
};

class ReviewCopies : public Fixture
{
protected:
    ReviewCopies()
    {
        AccountView view = AccountTest::view();
        view.reviewArchive = true;
        view.writeCache(*defaults);
    }
    // Members of this class are destroyed before those of Fixture, so without the reset the
    // archive would go while the model in the base still points to it.
    ~ReviewCopies() override { model.reset(); }

    // A live model whose archive keeps copies under `root` (default: a folder of the test).
    AppModel& makeWithArchive(bool enabled, QString root = QString())
    {
        model.reset(); // before the archive it holds
        defaults->setBool(ReviewArchive::enabledKey, enabled);
        ReviewArchive::Options options;
        // A second model in one test needs its own root if copies() is to count only its own
        // copies; under the default root, those of the first could still lie in the outbox.
        options.root = root.isEmpty() ? folder.filePath(QStringLiteral("archive")) : root;
        options.notesRoot = folder.filePath(QStringLiteral("notes"));
        options.defaults = defaults.get();
        options.automaticallyUpload = false;
        archive = std::make_unique<ReviewArchive>(std::move(options));
        return make(true,
                    [this](AppModel::Environment& env) { env.reviewArchive = archive.get(); });
    }

    // Joins the pieces in the order of the chunks array: a file listing [a, b] yields the bytes of
    // a, then those of b. A piece that cannot be opened fails the test but does not end it, as
    // ASSERT cannot be used in a function that returns a value.
    QByteArray piecesOf(const QJsonObject& file) const
    {
        QByteArray out;
        for (const QJsonValue& digest : file.value("chunks").toArray()) {
            QFile piece(archive->accountFolder() + "/chunks/" + digest.toString());
            EXPECT_TRUE(piece.open(QIODevice::ReadOnly));
            out += piece.readAll();
        }
        return out;
    }

    // Every copy so far, in the order taken.
    std::vector<Copy> copies()
    {
        // Copies are written from a queue; read without this wait, the outbox could lack the
        // newest one.
        archive->waitForQueuedWork();
        std::vector<Copy> out;
        const QDir outbox(archive->accountFolder() + "/outbox");
        // entryList() sorts by name, so the promised order holds only as long as the outbox names
        // sort in the order taken. Tests rely on it when they index the result.
        for (const QString& name : outbox.entryList(QDir::Files)) {
            QFile file(outbox.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            Copy c;
            c.manifest = QJsonDocument::fromJson(file.readAll()).object();
            const QJsonArray files = c.manifest.value("files").toArray();
            // The first file is the record and the second, where there is one, the audio. An empty
            // list gives an undefined value here and so an empty record, not a crash.
            c.recordBytes = piecesOf(files[0].toObject());
            c.record = QJsonDocument::fromJson(c.recordBytes).object();
            if (files.size() > 1)
                c.audio = piecesOf(files[1].toObject());
            out.push_back(c);
        }
        return out;
    }

    std::unique_ptr<ReviewArchive> archive;
};

TEST_F(ReviewCopies, ADeliveredDictationLeavesATranscribedCopyWithItsRecordingAndAnInsertedOne)
{
    AppModel& m = makeWithArchive(true);
    auto call = dictate();
    ASSERT_TRUE(call);
    const QUuid id = *m.activeForegroundTranscriptionID();
    QFile recording(call->request.fileURL);
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    const QByteArray recorded = recording.readAll();
    // Guards the audio comparison below: two empty byte arrays would be equal and prove nothing.
    ASSERT_GT(recorded.size(), 1000);

    // Three different texts show which field of the result feeds which key of the record: only the
    // raw one has "um", only the final one its capital and full stop.
    TranscriptionResult result;
    result.rawTranscript = "um hello there";
    result.transcript = "Hello there.";
    result.triggerTranscript = "hello there";
    call->answer(result);
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }));
    // The recording is gone once the text is placed; its copy is whole all the same.
    EXPECT_FALSE(QFile::exists(call->request.fileURL));

    const std::vector<Copy> all = copies();
    ASSERT_EQ(all.size(), 2u);
    const Copy& transcribed = all[0];
    const Copy& inserted = all[1];
    EXPECT_EQ(transcribed.manifest.value("state").toString(), "transcribed");
    EXPECT_EQ(inserted.manifest.value("state").toString(), "inserted");
    for (const Copy& c : all) {
        EXPECT_EQ(c.manifest.value("feature").toString(), "dictation");
        EXPECT_EQ(c.manifest.value("title").toString(), "Dictation");
        EXPECT_EQ(c.manifest.value("groupId").toString(),
                  id.toString(QUuid::WithoutBraces).toLower());
    }
    EXPECT_EQ(transcribed.audio, recorded);
    EXPECT_EQ(transcribed.manifest.value("files").toArray()[1].toObject().value("name").toString(),
              "dictation.wav");
    EXPECT_EQ(inserted.manifest.value("files").toArray().size(), 1);
    // finalText is already filled in when the text is transcribed, so the insertion changes the
    // state in the manifest and nothing in the record.
    EXPECT_EQ(transcribed.record, inserted.record);

    // Sixteen keys, sorted, compact.
    const QJsonObject expected{
        {"rawTranscript", "um hello there"},
        {"triggerTranscript", "hello there"},
        {"formattedTranscript", "Hello there."},
        {"finalText", "Hello there."},
        {"style", apiValue(m.style())},
        {"destination", "org.example.editor"},
        {"language", "auto"},
        {"replyAssist", false},
        {"model", "ondrel"},
        {"modelFallback", false},
        {"formattingFallback", false},
        {"error", ""},
        {"contextBefore", ""},
        {"contextAfter", ""},
        {"conversationContext", ""},
        {"dictionary", QJsonArray()},
    };
    // Bytes are compared, not objects: QJsonObject keeps its keys sorted, so the order written in
    // expected does not matter, while extra spaces or another key order in the stored record fail.
    EXPECT_EQ(inserted.recordBytes.toStdString(),
              QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_TRUE(inserted.recordBytes.startsWith("{\"contextAfter\":\"\",\"contextBefore\":"));
}

TEST_F(ReviewCopies, NoSpeechAndAFailedTranscriptionEachLeaveOneCopyWithTheRecording)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeTranscriber::Call&)> answer;
        const char* state;
        bool hasError;
    };
    const Case cases[] = {
        {"no speech", [](FakeTranscriber::Call& c) { c.answer(QString()); }, "no_speech", false},
        {"failure",
         [](FakeTranscriber::Call& c) {
             c.fail(std::make_exception_ptr(std::runtime_error("The engine broke.")));
         },
         "failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModel& m = makeWithArchive(true, folder.filePath(QString("archive-") + c.name));
        auto call = dictate();
        ASSERT_TRUE(call);
        QFile recording(call->request.fileURL);
        ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
        const QByteArray recorded = recording.readAll();
        c.answer(*call);
        ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::failed; }));
        const std::vector<Copy> all = copies();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].manifest.value("state").toString(), c.state);
        EXPECT_EQ(all[0].audio, recorded);
        EXPECT_EQ(all[0].record.value("finalText").toString(), "");
        EXPECT_EQ(all[0].record.value("formattedTranscript").toString(), "");
        EXPECT_EQ(!all[0].record.value("error").toString().isEmpty(), c.hasError);
        // A failure brings no result that could name a model, and the record repeats the sentence
        // the user sees.
        if (c.hasError) {
            EXPECT_EQ(all[0].record.value("model").toString(), "");
            EXPECT_EQ(all[0].record.value("error").toString(), m.phase().message());
        }
    }
}

TEST_F(ReviewCopies, AFailedInsertionLeavesAFailedCopyWithTheTranscriptsAndNoAudio)
{
    AppModel& m = makeWithArchive(true);
    auto call = dictate();
    ASSERT_TRUE(call);
    // The three switches close the ways into the field: selected text, setting the value, and the
    // paste keys. Leaving one open could let the insertion succeed.
    field->acceptsSelectedText = false;
    field->settable = false;
    windows.keysAvailable = false;
    call->answer(QStringLiteral("Nowhere to go."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::awaitingPlacement; }, 10000));
    const std::vector<Copy> all = copies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].manifest.value("state").toString(), "failed");
    EXPECT_EQ(all[1].manifest.value("files").toArray().size(), 1);
    EXPECT_EQ(all[1].record.value("finalText").toString(), "Nowhere to go.");
    EXPECT_EQ(all[1].record.value("formattedTranscript").toString(), "Nowhere to go.");
    // The transcription itself succeeded, so the failed insertion shows in the state and not in
    // the error.
    EXPECT_EQ(all[1].record.value("error").toString(), "");
}

// Retried dictations carry the context they were recorded with; only the styles that send it
// keep it in their copies.
TEST_F(ReviewCopies, ContextGoesIntoCopiesOnlyForStylesThatSendIt)
{
    // On for the whole test, so that the style alone decides whether a copy keeps the context.
    defaults->setBool(AppModel::contextAssistKey, true);
    // A separate store over the same defaults and folder puts the entries in place before the
    // model launches and looks for them.
    AppDataStore store(*defaults, pending, [] { return Timestamp::now(); });
    struct Case
    {
        DictationStyle style;
        bool keepsContext;
    };
    // A launch retries the three newest waiting recordings, so a fourth case here would not be
    // transcribed, and the waits for three would not cover it.
    const Case cases[] = {
        {DictationStyle::exact, false},
        {DictationStyle::prompt, false},
        {DictationStyle::clean, true},
    };
    std::map<QString, Case> byGroup;
    for (const Case& c : cases) {
        TranscriptEntry e;
        e.id = QUuid::createUuid();
        e.createdAt = Timestamp::now();
        e.source = "Mail";
        e.recordingFileName = e.id.toString(QUuid::WithoutBraces) + ".wav";
        QDir().mkpath(pending.directoryURL());
        QFile wav(pending.directoryURL() + "/" + *e.recordingFileName);
        ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
        // The bytes are no real WAV; the faked transcriber needs none, but the retry needs the
        // file to exist.
        wav.write(QByteArray(4000, '\x01'));
        DictationSessionSettings s;
        s.style = c.style;
        s.application = "org.example.mail";
        s.language = "en";
        s.replyAssist = true;
        s.dictionary =
            std::vector<PersonalDictionaryEntry>{{QUuid::createUuid(), "Kelvane", {"kel vane"}}};
        s.contextBefore = "Dear Sam,";
        s.contextAfter = "Best, Ana";
        s.conversationContext = "Sam: are we on?";
        e.dictationSettings = s;
        store.addHistory(e);
        byGroup[e.id.toString(QUuid::WithoutBraces).toLower()] = c;
    }
    makeWithArchive(true);
    // The launch retries every waiting dictation.
    ASSERT_TRUE(waitUntil([&] { return transcriber.calls.size() == 3; }));
    for (const auto& call : transcriber.calls)
        call->answer(QStringLiteral("On my way."));
    // A retry is not inserted, so there is one copy per dictation, in state transcribed.
    ASSERT_TRUE(waitUntil([&] { return copies().size() == 3; }));

    for (const Copy& copy : copies()) {
        const Case c = byGroup.at(copy.manifest.value("groupId").toString());
        SCOPED_TRACE(rawValue(c.style).toStdString());
        EXPECT_EQ(copy.manifest.value("state").toString(), "transcribed");
        const QJsonObject& r = copy.record;
        EXPECT_EQ(r.value("style").toString(), apiValue(c.style));
        EXPECT_EQ(r.value("destination").toString(), "org.example.mail");
        EXPECT_EQ(r.value("language").toString(), "en");
        EXPECT_EQ(r.value("replyAssist").toBool(), true);
        EXPECT_EQ(r.value("dictionary").toArray(),
                  (QJsonArray{QJsonObject{{"spelling", "Kelvane"},
                                          {"spokenForms", QJsonArray{"kel vane"}}}}));
        EXPECT_EQ(r.value("contextBefore").toString(), c.keepsContext ? "Dear Sam," : "");
        EXPECT_EQ(r.value("contextAfter").toString(), c.keepsContext ? "Best, Ana" : "");
        EXPECT_EQ(r.value("conversationContext").toString(),
                  c.keepsContext ? "Sam: are we on?" : "");
    }
}

TEST_F(ReviewCopies, AFailedCopyOnlySetsTheStatusAndSwitchedOffMakesNone)
{
    // Switched off: no copy, no status.
    AppModel& off = makeWithArchive(false);
    auto call = dictate();
    ASSERT_TRUE(call);
    call->answer(QStringLiteral("Quiet."));
    ASSERT_TRUE(waitUntil([&] { return off.phase().kind() == Kind::ready; }));
    // Without the wait, a missing folder could just mean that the copy was not written yet.
    archive->waitForQueuedWork();
    EXPECT_FALSE(QFile::exists(archive->accountFolder()));
    EXPECT_EQ(defaults->string(ReviewArchive::statusKey), std::nullopt);

    // An archive folder that cannot be made: the dictation goes on as if nothing happened.
    QFile blocker(folder.filePath("not-a-folder"));
    // A plain file stands where the root folder belongs, so no folder can be made below it,
    // whatever rights the user has.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    AppModel& m = makeWithArchive(true, blocker.fileName());
    call = dictate();
    ASSERT_TRUE(call);
    call->answer(QStringLiteral("Still delivered."));
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == Kind::ready; }));
    EXPECT_EQ(field->insertedTexts.last(), " Still delivered."); // after "Quiet."
    // The archive works from its queue, so the status may come after the phase is ready.
    ASSERT_TRUE(waitUntil([&] { return defaults->string(ReviewArchive::statusKey).has_value(); }));
    EXPECT_EQ(defaults->string(ReviewArchive::statusKey),
              QStringLiteral("Review capture failed; dictation is unchanged"));
}

} // namespace
