/*
 * Drives the archive through its whole path against a fake web service: a record is captured into
 * the signed-in account's folder, cut into pieces, sent as "chunk" requests and closed by a
 * "commit" that carries its manifest. The fixture owns the service, the settings, a fixed clock
 * and a temporary folder, and make() builds the archive from them, so it comes before any step
 * that uses the archive. Captures run on the archive's worker, so a test waits for a finished
 * pass, a status change or the queued work before it checks. Results are read from the requests
 * the service saw, the files on disk and the status text.
 */
#include "sync/ReviewArchive.h"
#include "platform/Defaults.h"
#include "platform/PrivateFiles.h"
#include "service/AccountView.h"
#include "service/HostedClient.h"
#include "support/FakeHostedService.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

namespace {

// Only the start of this text is fixed, since the date and time of the upload follow it; the
// others are compared whole.
const QString uploadedPrefix = QStringLiteral("Uploaded ");
const QString pausedStatus = QStringLiteral("Uploads paused; saved copies remain");
const QString retryStatus = QStringLiteral("Upload paused; saved records will retry automatically");
const QString waitingStatus = QStringLiteral("Waiting to upload");
const QString queueFullStatus =
    QStringLiteral("Review queue is full; connect to upload saved records");

// How long a wait for the archive's worker may take: a pass sends megabytes over HTTPS, which a
// loaded machine slows many times over, so only a hung pass reaches this.
constexpr int hangMs = 60'000;

// Fills a file with a repeatable pattern: offsets 0, 1, 2 and 3 add 0, 13, 26 and 10 to the seed.
// The i / 509 term shifts the pattern by one every 509 bytes, so the pieces cut from one file
// differ and each gets a digest of its own.
QByteArray bytes(qint64 size, char seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(seed + (i * 13 + i / 509) % 29);
    return out;
}

// Returns void because ASSERT_TRUE requires it. A failed write ends only this helper: the test is
// marked as failed, but its next line still runs.
void writeFile(const QString& path, const QByteArray& content)
{
    ASSERT_TRUE(FileChecks::writeFile(path, content));
}

QByteArray readFile(const QString& path)
{
    return FileChecks::contents(path);
}

// Starts each test with account acct-a signed in and allowed to use review, a service that takes
// every piece and commit, and no archive yet.
class ReviewArchiveTest : public ::testing::Test
{
protected:
    ReviewArchiveTest()
    {
        // on() sets the standing answer for an action. Tests put single answers in front of it
        // with once(), or replace it with a later on().
        fake.on("chunk", FakeHostedService::json(200, QJsonObject{{"saved", true}}));
        fake.on("commit", FakeHostedService::json(200, QJsonObject{{"saved", true}}));
        signIn(QStringLiteral("acct-a"), true);
    }

    // Signing in means writing the account to the settings cache, from which the archive learns
    // who is signed in and whether review is allowed. An archive that already exists has to be
    // told to read it again; during the constructor there is none.
    void signIn(const QString& id, bool review)
    {
        AccountView view;
        view.account.id = id;
        view.account.email = id + "@example.com";
        view.reviewArchive = review;
        view.writeCache(*defaults);
        if (archive)
            archive->refresh();
    }

    // With automaticallyUpload false a capture starts no pass, so its record stays in the outbox
    // where a test can count it. With true, a capture brings on a pass of its own, which a test
    // must include in its count of finished passes.
    ReviewArchive& make(bool automaticallyUpload = true)
    {
        ReviewArchive::Options o;
        o.root = dir.filePath("archive");
        o.defaults = defaults.get();
        HttpTransport::Options transport;
        transport.caFile = fake.caFile();
        transport.idleTimeoutScale = 0.1;
        o.service = std::make_unique<HostedClient>(
            std::make_unique<HttpTransport>(transport), fake.baseUrl(),
            [] { return HostedBearer::withToken(FakeHostedService::sessionToken('r')); });
        o.automaticallyUpload = automaticallyUpload;
        // The worker calls this while it takes a record, so a whenAsked that blocks holds the
        // worker in the middle of a capture.
        o.now = [this] {
            if (whenAsked)
                whenAsked();
            return now;
        };
        // Every pass here is the test's own: a timer's pass would shift the passes it counts.
        o.firstTick = std::chrono::hours(1);
        o.version = "1.4 (7)";
        o.notesRoot = dir.filePath("notes");
        // Fixed so that the date in the status text has the form the first test's pattern expects,
        // whatever the machine's own locale.
        o.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        archive = std::make_unique<ReviewArchive>(std::move(o));
        return *archive;
    }

    // Writes the stored switch itself instead of calling setEnabled(), which refuses when the
    // account does not allow review. This way a test can also have the switch on against the
    // account's answer.
    void switchOn()
    {
        defaults->setBool(ReviewArchive::enabledKey, true);
        archive->refresh();
    }

    // Runs one pass and waits for its end.
    void pass()
    {
        // The spy is connected before kick(), so even a very short pass is counted. It is new for
        // each call and therefore counts from zero.
        QSignalSpy finished(archive.get(), &ReviewArchive::passFinished);
        archive->kick();
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, hangMs));
    }

    // Opens the folder of whichever account is signed in at the moment of the call, so after
    // signIn() with another id it points elsewhere.
    ReviewStorage storage() const { return ReviewStorage(archive->accountFolder()); }

    // A note's record with one audio file of `size` bytes.
    ReviewRecord noteWithAudio(qint64 size)
    {
        const QString wav = dir.filePath("part-0.wav");
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(FileChecks::writeFile(wav, bytes(size, 'l')));
        ReviewRecord r;
        r.feature = "notes";
        r.group = "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea002";
        r.state = "ready";
        r.data = "{}";
        // The last member can hold an already opened file; with null the audio is read by its
        // path, so the file has to stay in place until it is captured.
        r.audio.push_back({"part-0.wav", wav, nullptr});
        return r;
    }

    // QDir sorts by name, and the names begin with the capture time in milliseconds, so the list
    // runs from oldest to newest. Records of the same millisecond come in no useful order.
    QStringList outbox() const
    {
        return QDir(storage().path(ReviewStorage::outboxFolder)).entryList(QDir::Files);
    }

    // Keeps the order of fake.requests(), which the tests rely on as the order of arrival.
    QList<FakeHostedService::Request> requests(const QString& action) const
    {
        QList<FakeHostedService::Request> out;
        for (const auto& r : fake.requests())
            if (r.action == action)
                out.append(r);
        return out;
    }

    // Counts how often each piece was sent, including requests that were refused or dropped, so a
    // count of 2 means one repeat.
    std::map<QString, int> sentDigests() const
    {
        std::map<QString, int> out;
        for (const auto& r : requests("chunk"))
            ++out[r.body.value("hash").toString()];
        return out;
    }

    FakeHostedService fake;
    QTemporaryDir dir;
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    // This is 05:46:40 UTC on 6 December 2025, still 5 December in time zones far enough to the
    // west.
    Timestamp now = Timestamp::fromUnixMilliseconds(1'765'000'000'000);
    // Called on the worker each time it asks the time; set before the archive gets work.
    std::function<void()> whenAsked;
    // Declared last so that it is destroyed first, while the settings, the folder and the hook its
    // worker uses still exist.
    std::unique_ptr<ReviewArchive> archive;
};

// Queues 25 records: 24 dictations with data of their own that all share one recording, and one
// record without files. At ten records a pass the outbox goes from 25 to 15, 5 and 0. The service
// must see 26 pieces, 24 of data and 2 of the shared recording, although 24 records name those
// two.
TEST_F(ReviewArchiveTest, PassesSendTenRecordsEachOldestFirstAndEveryPieceOnceByteForByte)
{
    make();
    switchOn();
    ReviewStorage disk = storage();
    const QString shared = dir.filePath("shared.wav");
    const QByteArray sharedBytes = bytes(2'100'000, 's');
    writeFile(shared, sharedBytes);
    std::map<QString, QByteArray> pieces; // every piece the records name, by digest
    for (int i = 0; i < 24; ++i) {
        ReviewRecord r;
        r.feature = "dictation";
        r.group = QUuid::createUuid().toString(QUuid::WithoutBraces);
        r.state = "inserted";
        r.data = "{\"n\":" + QByteArray::number(i) + "}";
        r.audio.push_back({"dictation.wav", shared, nullptr});
        // Captured straight into the storage, so no pass starts yet and each record gets a time
        // one millisecond after the last.
        ASSERT_EQ(disk.capture(r, 1'765'000'000'000 + i, "v"), ReviewStorage::Outcome::taken);
        pieces[ReviewStorage::hash(r.data)] = r.data;
    }
    // Pieces are cut at 2,000,000 bytes, so the 2,100,000 bytes of the recording make one full
    // piece and one of 100,000.
    pieces[ReviewStorage::hash(sharedBytes.left(2'000'000))] = sharedBytes.left(2'000'000);
    pieces[ReviewStorage::hash(sharedBytes.mid(2'000'000))] = sharedBytes.mid(2'000'000);
    // The newest record has no files at all.
    const QString empty = QStringLiteral("1765000000999-00000000-0000-4000-8000-000000000000.json");
    // Written by hand. Its name starts with a time ending in 999, after the 000 to 023 of the
    // dictations, so it must be sent last, with a commit and no piece.
    writeFile(disk.path(ReviewStorage::outboxFolder, empty),
              R"({"id":"e","files":[],"missingAudio":[]})");
    QStringList order = outbox();
    // The manifests are read before the first pass, because an uploaded record leaves the outbox.
    std::map<QString, QJsonObject> manifests;
    for (const QString& name : order)
        manifests[name] =
            QJsonDocument::fromJson(readFile(disk.path(ReviewStorage::outboxFolder, name)))
                .object();

    for (const int left : {15, 5, 0}) {
        pass();
        EXPECT_EQ(outbox().size(), left);
        EXPECT_TRUE(archive->status().startsWith(uploadedPrefix))
            << archive->status().toStdString();
    }
    // A medium date and a short time (the day depends on the machine's time zone).
    static const QRegularExpression uploaded(
        QStringLiteral("^Uploaded Dec [56], 2025, \\d{1,2}:\\d\\d[\\x{202F} ][AP]M$"));
    // The pattern takes a plain or a narrow no-break space before AM or PM, since locale data may
    // use either.
    EXPECT_TRUE(uploaded.match(archive->status()).hasMatch()) << archive->status().toStdString();

    const auto commits = requests("commit");
    ASSERT_EQ(commits.size(), 25);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(commits[i].body.value("manifest").toObject(), manifests[order[i]]) << i;
    const auto chunks = requests("chunk");
    EXPECT_EQ(chunks.size(), qsizetype(pieces.size()));
    for (const auto& request : chunks) {
        const QString digest = request.body.value("hash").toString();
        ASSERT_TRUE(pieces.contains(digest));
        // Aborting on bad characters turns malformed base64 into an empty array, which then fails
        // the comparison; the default would skip such characters.
        EXPECT_EQ(QByteArray::fromBase64(request.body.value("data").toString().toLatin1(),
                                         QByteArray::AbortOnBase64DecodingErrors),
                  pieces[digest]);
        // What stays on disk for a sent piece is a mark of one byte under its digest; the piece
        // itself must be gone from the chunks folder by the end.
        EXPECT_EQ(readFile(disk.path(ReviewStorage::sentFolder, digest)), QByteArray(1, '\x01'));
    }
    for (const auto& [digest, count] : sentDigests())
        EXPECT_EQ(count, 1) << digest.toStdString();
    EXPECT_TRUE(QDir(disk.path(ReviewStorage::chunksFolder)).entryList(QDir::Files).isEmpty());
}

// Interrupts one record twice in different ways and counts what is sent again: only the piece that
// got no good answer may be repeated.
TEST_F(ReviewArchiveTest, ARefusalOrADroppedConnectionKeepsThePiecesAlreadyTaken)
{
    make();
    switchOn();
    ReviewStorage disk = storage();
    ASSERT_EQ(disk.capture(noteWithAudio(5'000'000), 1, "v"), ReviewStorage::Outcome::taken);
    const QStringList digests = disk.pending(1).front().digests;
    // 5,000,000 bytes of audio make pieces of 2,000,000, 2,000,000 and 1,000,000; the record's own
    // data is the fourth.
    ASSERT_EQ(digests.size(), 4);

    // Single answers are used in order: the first piece is taken, the second is refused, and the
    // pass ends there.
    fake.once("chunk", FakeHostedService::json(200, QJsonObject{{"saved", true}}));
    fake.once("chunk", FakeHostedService::json(503, QJsonObject{{"error", "busy"}}));
    pass();
    EXPECT_EQ(archive->status(), retryStatus);
    fake.once("chunk", FakeHostedService::json(200, QJsonObject{{"saved", true}}));
    FakeHostedService::Reply dropped = FakeHostedService::json(200, QJsonObject{{"saved", true}});
    // The service notes the request and then drops the connection, so the third piece counts as
    // sent although the archive gets no answer for it.
    dropped.drop = true;
    fake.once("chunk", dropped);
    pass();
    EXPECT_EQ(archive->status(), retryStatus);
    EXPECT_EQ(outbox().size(), 1);
    pass();
    EXPECT_TRUE(outbox().isEmpty());

    // Pass one sends pieces 0 and 1, pass two 1 and 2, pass three 2 and 3, which gives the counts
    // 1, 2, 2 and 1. The commit follows only when all four are taken.
    const std::map<QString, int> expected{
        {digests[0], 1}, {digests[1], 2}, {digests[2], 2}, {digests[3], 1}};
    EXPECT_EQ(sentDigests(), expected);
    EXPECT_EQ(requests("commit").size(), 1);
}

TEST_F(ReviewArchiveTest, SwitchingOffStopsThePassBeforeItsNextPieceAndKeepsEverything)
{
    make();
    switchOn();
    ASSERT_EQ(storage().capture(noteWithAudio(3'000'000), 1, "v"), ReviewStorage::Outcome::taken);

    FakeHostedService::Reply slow = FakeHostedService::json(200, QJsonObject{{"saved", true}});
    // The delay leaves time to switch off while the first piece is still waiting for its answer.
    slow.delayMs = 300;
    fake.once("chunk", slow);
    QSignalSpy finished(archive.get(), &ReviewArchive::passFinished);
    archive->kick();
    ASSERT_TRUE(waitUntil([&] { return fake.requestCount() == 1; }, hangMs));
    archive->setEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, hangMs));
    // The piece in flight is allowed to end, but neither of the two after it is sent.
    EXPECT_EQ(fake.requestCount(), 1);
    EXPECT_EQ(archive->status(), pausedStatus);
    // An explicit false is stored; a switch that was never set reads as nullopt.
    EXPECT_EQ(defaults->storedBool(ReviewArchive::enabledKey), false);
    EXPECT_EQ(outbox().size(), 1);

    // Switching on again sends the rest.
    archive->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, hangMs));
    EXPECT_TRUE(outbox().isEmpty()) << qPrintable(archive->status());
    // One piece before the switch-off and two after it: the piece already taken is not sent again.
    EXPECT_EQ(requests("chunk").size(), 3);
    EXPECT_TRUE(archive->status().startsWith(uploadedPrefix));
}

TEST_F(ReviewArchiveTest, RecordsStayWithTheAccountTheyWereCapturedFor)
{
    make();
    switchOn();
    // Refusing every piece keeps the first account's record in its outbox, ready to be sent under
    // the wrong account if the folders were mixed.
    fake.on("chunk", FakeHostedService::json(503, QJsonObject{{"error", "busy"}}));
    ReviewRecord r;
    r.feature = "dictation";
    r.group = "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea004";
    r.state = "inserted";
    r.data = "{\"secret\":\"of a\"}";
    QSignalSpy finished(archive.get(), &ReviewArchive::passFinished);
    archive->capture(r);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, hangMs));
    const QString folderA = archive->accountFolder();
    EXPECT_TRUE(folderA.endsWith("/acct-a"));
    ASSERT_EQ(QDir(folderA + "/outbox").entryList(QDir::Files).size(), 1);

    // Another account signs in before the next pass: nothing of the first goes out.
    fake.on("chunk", FakeHostedService::json(200, QJsonObject{{"saved", true}}));
    signIn("acct-b", true);
    const int before = fake.requestCount();
    // This pass works on the second account's empty outbox, so it ends without a request.
    pass();
    EXPECT_EQ(fake.requestCount(), before);
    EXPECT_EQ(QDir(folderA + "/outbox").entryList(QDir::Files).size(), 1);

    r.data = "{\"of\":\"b\"}";
    archive->capture(r);
    // The third pass: one came from the first capture, one from pass() and one from this capture.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 3; }, hangMs));
    EXPECT_TRUE(archive->accountFolder().endsWith("/acct-b"));
    ASSERT_EQ(requests("commit").size(), 1);
    EXPECT_EQ(requests("chunk").last().body.value("data").toString(),
              QString::fromLatin1(QByteArray("{\"of\":\"b\"}").toBase64()));
    EXPECT_EQ(QDir(folderA + "/outbox").entryList(QDir::Files).size(), 1);
}

TEST_F(ReviewArchiveTest, CopiesOfferedForOneAccountStayItsWhenAnotherSignsInMeanwhile)
{
    make(false);
    switchOn();
    // The worker is held inside the first capture until the other account has signed in.
    std::promise<void> release;
    // A shared future can be waited on repeatedly, which matters because the hook may be called
    // for each capture. Once the promise is set, later calls return at once.
    whenAsked = [released = release.get_future().share()] { released.wait(); };
    archive->capture(noteWithAudio(1));
    ReviewRecord r;
    r.feature = "dictation";
    r.group = "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea006";
    r.state = "inserted";
    r.data = "{\"secret\":\"of a\"}";
    archive->capture(r);
    // Taken before the next sign-in, because accountFolder() follows the current account.
    const QString folderA = archive->accountFolder();
    signIn("acct-b", true);

    release.set_value();
    archive->waitForQueuedWork();
    // The held copy and the one offered after it are both A's.
    EXPECT_EQ(QDir(folderA + "/outbox").entryList(QDir::Files).size(), 2);
    // Nothing was captured for the second account, so its outbox was never created.
    EXPECT_FALSE(QFile::exists(archive->accountFolder() + "/outbox"));
}

// Goes through the combinations in turn: allowed but switched off, switched on but not allowed,
// and then both, where the same record is finally taken.
TEST_F(ReviewArchiveTest, NothingIsTakenWhileTheSwitchOrTheAccountSaysNo)
{
    make(false);
    ReviewRecord r;
    r.feature = "dictation";
    r.group = "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea005";
    r.state = "inserted";
    r.data = "{}";
    archive->capture(r); // switched off
    archive->waitForQueuedWork();
    signIn("acct-a", false);
    archive->setEnabled(true); // refused: the account does not allow review
    // A refused switch-on leaves the setting unset instead of storing false.
    EXPECT_EQ(defaults->storedBool(ReviewArchive::enabledKey), std::nullopt);
    switchOn();
    archive->capture(r);
    archive->waitForQueuedWork();
    EXPECT_FALSE(QFile::exists(dir.filePath("archive/acct-a/outbox")));
    EXPECT_EQ(archive->status(), QString());

    signIn("acct-a", true);
    // Created after signIn(), so only status changes caused by the captures below are counted.
    QSignalSpy status(archive.get(), &ReviewArchive::statusChanged);
    archive->capture(r);
    ASSERT_TRUE(waitUntil([&] { return status.count() == 1; }, hangMs));
    EXPECT_EQ(archive->status(), waitingStatus);

    // Full: said even for a record that is unchanged.
    QFile sparse(storage().path(ReviewStorage::chunksFolder, QString(64, u'e')));
    ASSERT_TRUE(sparse.open(QIODevice::ReadWrite));
    // One byte over the limit. Resizing extends the file without writing its content, so where the
    // file system supports sparse files the full queue costs hardly any disk space.
    ASSERT_TRUE(sparse.resize(ReviewStorage::queueBytesLimit + 1));
    archive->capture(r);
    ASSERT_TRUE(waitUntil([&] { return status.count() == 2; }, hangMs));
    EXPECT_EQ(archive->status(), queueFullStatus);
}

// Each pair is a section's index and whether it is closed. Every call makes a new id, so two notes
// never count as the same record, and the odd 123 milliseconds show whether the creation time is
// kept exactly.
Note noteWith(std::vector<std::pair<qint64, bool>> sections)
{
    Note note;
    note.id = QUuid::createUuid();
    note.title = "Standup";
    note.state = NoteState::ready;
    note.createdAt = Timestamp::fromUnixMilliseconds(1'700'000'000'123);
    for (const auto& [index, closed] : sections) {
        NoteSection s;
        s.index = index;
        s.closed = closed;
        note.sections.push_back(s);
    }
    return note;
}

// A joined file named by the note goes out instead of the sections, and removed audio means no
// audio at all. Otherwise the closed sections are sent: of 0 to 3, section 1 is still open and is
// left out without a word, while 3 is closed but has no file and is listed as missing.
TEST_F(ReviewArchiveTest, ANoteSendsItsJoinedAudioOrElseItsClosedSections)
{
    make(false);
    switchOn();
    const QString folder = dir.filePath("note");
    QDir().mkpath(folder);
    // Each file holds its own name as content. part-3.wav is left out on purpose.
    for (const char* name : {"audio.m4a", "part-0.wav", "part-2.wav"})
        writeFile(folder + "/" + name, name);

    struct Case
    {
        const char* name;
        std::optional<QString> audioFile;
        bool audioRemoved;
        QStringList files;
        QStringList missing;
    };
    // The third case's path leads to the audio.m4a that does exist, so it is passed over for its
    // form and not because the file is absent.
    const Case cases[] = {
        {"joined file", "audio.m4a", false, {"record.json", "audio.m4a"}, {}},
        {"audio removed", "audio.m4a", true, {"record.json"}, {}},
        {"a path is not a file name",
         "../note/audio.m4a",
         false,
         {"record.json", "part-0.wav", "part-2.wav"},
         {"part-3.wav"}},
        {"closed sections only",
         std::nullopt,
         false,
         {"record.json", "part-0.wav", "part-2.wav"},
         {"part-3.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Note note = noteWith({{0, true}, {1, false}, {2, true}, {3, true}});
        note.audioFile = c.audioFile;
        note.audioRemoved = c.audioRemoved;
        // Nothing is uploaded here, so records pile up from case to case; taking away the earlier
        // names leaves the one this case added.
        const QStringList before = QDir(storage().path("outbox")).entryList(QDir::Files);
        archive->captureNote(note, folder);
        archive->waitForQueuedWork();
        QStringList after = QDir(storage().path("outbox")).entryList(QDir::Files);
        for (const QString& name : before)
            after.removeOne(name);
        ASSERT_EQ(after.size(), 1);
        const QJsonObject m =
            QJsonDocument::fromJson(readFile(storage().path("outbox", after.first()))).object();
        EXPECT_EQ(m.value("feature").toString(), "notes");
        EXPECT_EQ(m.value("groupId").toString(), note.id.toString(QUuid::WithoutBraces).toLower());
        EXPECT_EQ(m.value("title").toString(), "Standup");
        EXPECT_EQ(m.value("state").toString(), "ready");
        EXPECT_EQ(m.value("createdAt").toInteger(), 1'700'000'000'123);
        EXPECT_EQ(m.value("version").toString(), "1.4 (7)");
        QStringList names;
        for (const QJsonValue& f : m.value("files").toArray())
            names.append(f.toObject().value("name").toString());
        EXPECT_EQ(names, c.files);
        EXPECT_EQ(m.value("missingAudio").toArray(), QJsonArray::fromStringList(c.missing));
        // The encoded note is far smaller than a piece, so its first piece is the whole record.
        const QString record = m.value("files").toArray()[0].toObject()["chunks"][0].toString();
        EXPECT_EQ(readFile(storage().path("chunks", record)), note.encoded());
    }
}

TEST_F(ReviewArchiveTest, SwitchingOnCapturesEveryStoredNoteOnceAndUploads)
{
    // Opened without the capture hook, so the archive can find these notes only by reading its
    // notes folder when it is switched on.
    NotesStore notes(dir.filePath("notes"));
    const Note first = noteWith({});
    const Note second = noteWith({});
    notes.create(first);
    notes.create(second);
    make();
    QSignalSpy finished(archive.get(), &ReviewArchive::passFinished);
    archive->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, hangMs));
    EXPECT_EQ(requests("commit").size(), 2);
    // Unchanged notes make no new records.
    archive->setEnabled(true);
    archive->waitForQueuedWork();
    // Switching on again still runs a pass, but it finds nothing new and the two commits stay two.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, hangMs));
    EXPECT_EQ(requests("commit").size(), 2);
}

TEST_F(ReviewArchiveTest, TheNotesStoreHandsEveryChangedWriteOver)
{
    make(false);
    switchOn();
    // The hook hands a note over on each write, so one create and two updates make three records.
    NotesStore notes(dir.filePath("notes"), nullptr, archive->noteCapture());
    Note note = noteWith({});
    notes.create(note);
    notes.update(note.id, [](Note& n) { n.title = "Renamed"; });
    notes.update(note.id, [](Note& n) { n.state = NoteState::retry; });
    archive->waitForQueuedWork();
    QStringList states;
    for (const QString& name : outbox())
        states.append(QJsonDocument::fromJson(readFile(storage().path("outbox", name)))
                          .object()
                          .value("state")
                          .toString());
    states.sort(); // taken in one millisecond of the test's clock
    // The rename leaves the state as it was, hence "ready" twice.
    EXPECT_EQ(states, (QStringList{"ready", "ready", "retry"}));
}

TEST_F(ReviewArchiveTest, ACaptureReturnsAtOnceWhileAnHourOfAudioIsCut)
{
    make(false);
    switchOn();
    const QString folder = dir.filePath("long-note");
    QDir().mkpath(folder);
    {
        // An hour of 16 kHz mono 16-bit audio, sparse so the test does not write it.
        QFile audio(folder + "/audio.m4a");
        ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
        // 16,000 samples of 2 bytes for 3,600 seconds are 115,200,000 bytes, which the worker cuts
        // into 57 full pieces and one of 1,200,000.
        ASSERT_TRUE(audio.resize(115'200'000));
    }
    Note note = noteWith({});
    note.audioFile = "audio.m4a";
    // Queued first, so a capture that waited for the worker would have to sit through all of this
    // cutting.
    archive->captureNote(note, folder);

    ReviewRecord dictation;
    dictation.feature = "dictation";
    dictation.group = "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea006";
    dictation.state = "transcribed";
    dictation.data = "{}";
    // The time only goes into the failure message. The test decides by the empty outbox, not by a
    // limit in milliseconds that a loaded machine could exceed.
    QElapsedTimer timer;
    timer.start();
    archive->capture(dictation);
    const qint64 elapsed = timer.elapsed();
    // Returned while the worker still cuts the hour (hundreds of milliseconds): neither copy is
    // in the outbox yet. A capture that waits for the worker finds both there.
    EXPECT_EQ(outbox().size(), 0) << "the capture waited " << elapsed << " ms for the worker";
    archive->waitForQueuedWork();
    EXPECT_EQ(outbox().size(), 2);
}

} // namespace
