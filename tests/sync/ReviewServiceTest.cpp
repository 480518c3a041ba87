// The archive against our own web service: what it uploads arrives whole.
#include "platform/Defaults.h"
#include "server/LocalServiceFixture.h"
#include "support/FileChecks.h"
#include "support/Wait.h"
#include "sync/ReviewArchive.h"

#include <QJsonArray>

namespace {

// Runs the archive on its own timer against a local copy of the service, with an account signed in
// and the switch on before each test.
class ReviewService : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        // Comes first, because signing in and making a client need the running service.
        LocalServiceTest::SetUp();
        const AccountView view = signIn();
        ASSERT_TRUE(view.reviewArchive);
        view.writeCache(*defaults);
        // The account and the switch are both stored before the archive is built, so it needs no
        // refresh() to see them.
        defaults->setBool(ReviewArchive::enabledKey, true);

        ReviewArchive::Options options;
        options.root = folder.filePath("archive");
        options.notesRoot = folder.filePath("notes");
        options.defaults = defaults.get();
        options.service = makeClient();
        // A record taken during a pass waits for the next tick.
        options.firstTick = std::chrono::milliseconds(100);
        options.tickInterval = std::chrono::milliseconds(200);
        archive = std::make_unique<ReviewArchive>(std::move(options));
        archive->start();
    }

    // The bytes of a file the service keeps, from its pieces.
    QByteArray received(const QJsonObject& file) const
    {
        // Pieces are joined in the order the manifest lists them, so a wrong order shows up as
        // different bytes.
        QByteArray out;
        for (const QJsonValue& digest : file.value("chunks").toArray())
            out += FileChecks::contents(QString(dataFolder() + "/review") + "/chunks/" +
                                        digest.toString());
        return out;
    }

    // Declared before the archive, which holds a plain pointer to it, and so destroyed after it.
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    std::unique_ptr<ReviewArchive> archive;
};

TEST_F(ReviewService, ADictationAndANoteArriveWithTheirAudioWhole)
{
    const QString recording = folder.filePath("dictation.wav");
    // More than 2,000,000 bytes, so the recording travels as two pieces, the second of 345,678
    // bytes.
    QByteArray wave(2'345'678, Qt::Uninitialized);
    for (qsizetype i = 0; i < wave.size(); ++i)
        wave[i] = char((i * 31 + i / 4099) & 0xff);
    ASSERT_TRUE(FileChecks::writeFile(recording, wave));
    ReviewRecord dictation;
    dictation.feature = "dictation";
    dictation.group = "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea100";
    dictation.title = "Dictation";
    dictation.state = "transcribed";
    dictation.data = R"({"finalText":"Meet me at noon."})";
    // Here the recording is handed over already open, along with its path.
    dictation.audio.push_back({"dictation.wav", recording, ReviewAudioFile::open(recording)});
    archive->capture(dictation);

    NotesStore notes(folder.filePath("notes"), nullptr, archive->noteCapture());
    Note note;
    note.id = QUuid::createUuid();
    note.state = NoteState::ready;
    NoteSection section;
    // Only closed sections have their audio sent.
    section.closed = true;
    note.sections.push_back(section);
    // The note's folder carries its id in upper case and must exist before the audio can be
    // written into it.
    ASSERT_TRUE(QDir().mkpath(
        folder.filePath("notes/" + note.id.toString(QUuid::WithoutBraces).toUpper())));
    const QByteArray part = QByteArray("RIFF") + QByteArray(40'000, '\x07');
    ASSERT_TRUE(FileChecks::writeFile(notes.sectionAudioURL(note.id, 0), part));
    // Creating the note hands it to the archive, so the section's audio has to be on disk by now
    // or it would be listed as missing.
    notes.create(note);

    const QString outbox = archive->accountFolder() + "/outbox";
    // An empty outbox alone could also mean that nothing has been captured yet, so the status must
    // report an upload as well.
    ASSERT_TRUE(waitUntil(
        [&] {
            return QDir(outbox).entryList(QDir::Files).isEmpty() &&
                   archive->status().startsWith("Uploaded ");
        },
        20000))
        << archive->status().toStdString();

    const QDir records(QString(dataFolder() + "/review") + "/records");
    const QStringList names = records.entryList(QDir::Files);
    ASSERT_EQ(names.size(), 2);
    // Sorted by feature, because the names of the record files do not tell which one is the note.
    std::map<QString, QJsonObject> byFeature;
    for (const QString& name : names) {
        const QJsonObject m =
            QJsonDocument::fromJson(FileChecks::contents(records.filePath(name))).object();
        byFeature[m.value("feature").toString()] = m;
    }
    const QJsonArray dictationFiles = byFeature["dictation"].value("files").toArray();
    // Two files each: the record's data comes first and its audio second.
    ASSERT_EQ(dictationFiles.size(), 2);
    EXPECT_EQ(received(dictationFiles[0].toObject()), dictation.data);
    EXPECT_EQ(received(dictationFiles[1].toObject()), wave);
    const QJsonArray noteFiles = byFeature["notes"].value("files").toArray();
    ASSERT_EQ(noteFiles.size(), 2);
    EXPECT_EQ(received(noteFiles[0].toObject()), notes.load(note.id)->encoded());
    EXPECT_EQ(received(noteFiles[1].toObject()), part);
    EXPECT_EQ(byFeature["notes"].value("platform").toString(), "linux");
}

} // namespace
