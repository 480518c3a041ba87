/*
 * Runs ReviewStorage against real files in a temporary folder. A capture cuts a record and its
 * audio into pieces named by their hash, then leaves a manifest in the outbox that lists them,
 * while a snapshot per group and a cache of audio descriptors spare repeated work. The tests check
 * the results on disk (names, contents, modes and counts) as well as the returned outcomes.
 * Several put files straight into the archive's folders or change their owner, then look at what
 * the next capture, read or tidy makes of them.
 */
#include "sync/ReviewStorage.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Passed in by the tests rather than read from a clock, so that the manifest's name and its
// "capturedAt" can be compared exactly: the name starts with these digits and a dash.
constexpr qint64 capturedMs = 1'765'000'000'123;

// Repeatable content that differs from piece to piece. The i / 251 term stretches the 23-value
// pattern to 251 * 23 = 5773 bytes, which does not divide 2,000,000: byte 0 is the seed, byte
// 2,000,000 is seed + 2. Two full pieces of one file therefore get different hashes and cannot
// hide behind one name.
QByteArray bytes(qint64 size, char seed = 'a')
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(seed + (i * 7 + i / 251) % 23);
    return out;
}

// A failed ASSERT leaves only this helper: the test is marked as failed but goes on with its next
// line.
void writeFile(const QString& path, const QByteArray& content)
{
    ASSERT_TRUE(FileChecks::writeFile(path, content));
}

// Sets the file's modification time to `seconds` and `nanoseconds`.
void setModified(const QString& path, time_t seconds, long nanoseconds)
{
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A file that does not
// open or does not hold a JSON object gives an empty object, so the caller's comparisons fail
// instead of crashing.
QJsonObject readJson(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A descriptor without a "chunks" array gives an empty list, so callers check the count before
// they index or call first().
QStringList chunkNames(const QJsonObject& descriptor)
{
    QStringList out;
    for (const QJsonValue& v : descriptor.value("chunks").toArray())
        out.append(v.toString());
    return out;
}

// GoogleTest builds a new fixture for each test, so no pieces, manifests or snapshots carry over
// from one test to the next. Cases looped inside one test do share the archive.
class ReviewStorageTest : public ::testing::Test
{
protected:
    // The feature and group are the same for every record, so that captures within a test are
    // compared with the same snapshot. Only the data and the state tell two records apart.
    ReviewRecord record(const QByteArray& data, const QString& state = QStringLiteral("ready"))
    {
        ReviewRecord r;
        r.feature = QStringLiteral("notes");
        r.group = QStringLiteral("0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea001");
        r.createdMs = 1'700'000'000'999;
        r.title = QStringLiteral("Weekly");
        r.state = state;
        r.data = data;
        return r;
    }

    // Hidden files are listed too, so a temporary file whose name starts with a dot counts as
    // something left in the outbox.
    QStringList outbox() const
    {
        return QDir(storage.path(ReviewStorage::outboxFolder))
            .entryList(QDir::Files | QDir::Hidden);
    }
    QStringList chunks() const
    {
        return QDir(storage.path(ReviewStorage::chunksFolder))
            .entryList(QDir::Files | QDir::Hidden);
    }
    // The count is only an EXPECT, so the empty case needs its own branch: first() on an empty
    // list is not allowed.
    QJsonObject onlyManifest() const
    {
        const QStringList names = outbox();
        EXPECT_EQ(names.size(), 1);
        return names.isEmpty() ? QJsonObject()
                               : readJson(storage.path(ReviewStorage::outboxFolder, names.first()));
    }
    QString audioPath(const QString& name) const { return dir.filePath(name); }

    // Needed before the test body, since some tests write into the outbox or the chunks folder
    // themselves before or between captures.
    void SetUp() override { storage.ensureFolders(); }

    // Must stay declared before the storage, whose initializer asks it for a path. Members are
    // destroyed in reverse order, so the folder is removed last.
    QTemporaryDir dir;
    ReviewStorage storage{dir.filePath(QStringLiteral("archive/acct"))};
};

TEST_F(ReviewStorageTest, DataIsCutIntoPiecesOfTwoMillionBytes)
{
    struct Case
    {
        qint64 size;
        std::vector<qint64> pieces;
    };
    // The sizes sit on the edges of the cut: no data gives no piece at all rather than an empty
    // one, exactly 2,000,000 bytes stay whole, and one byte more makes a second piece of a single
    // byte.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {2'000'000, {2'000'000}},
        {2'000'001, {2'000'000, 1}},
        {4'500'000, {2'000'000, 2'000'000, 500'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The seed changes with the size: 2,000,000 % 7 = 2 gives 'c' and 2,000,001 % 7 = 3 gives
        // 'd'. The full piece of one case is thus not already on disk from the case before.
        const QByteArray data = bytes(c.size, char('a' + c.size % 7));
        const QJsonObject d = storage.descriptor("record.json", "application/json", data);
        EXPECT_EQ(d.value("name").toString(), "record.json");
        EXPECT_EQ(d.value("type").toString(), "application/json");
        EXPECT_EQ(d.value("bytes").toInteger(), c.size);
        const QStringList names = chunkNames(d);
        // Has to stop the test on a mismatch, because the loop below indexes the expected sizes by
        // the position of each name.
        ASSERT_EQ(names.size(), qsizetype(c.pieces.size()));
        QByteArray joined;
        for (qsizetype i = 0; i < names.size(); ++i) {
            QFile piece(storage.path(ReviewStorage::chunksFolder, names[i]));
            ASSERT_TRUE(piece.open(QIODevice::ReadOnly));
            const QByteArray content = piece.readAll();
            EXPECT_EQ(content.size(), c.pieces[size_t(i)]);
            EXPECT_EQ(ReviewStorage::hash(content), names[i]);
            EXPECT_EQ(FileChecks::modeOf(piece.fileName()), 0600);
            joined += content;
        }
        EXPECT_EQ(joined, data);
    }
}

TEST_F(ReviewStorageTest, AManifestDescribesTheRecordAndItsAudio)
{
    writeFile(audioPath("part-0.wav"), bytes(10, 'x'));
    writeFile(audioPath("take.WAV"), bytes(11, 'y'));
    writeFile(audioPath("joined.m4a"), bytes(12, 'z'));
    ReviewRecord r = record("{\"a\":1}");
    // "gone.wav" was never written. It must end up in "missingAudio" without failing the capture,
    // and the files around it must keep their order.
    for (const char* name : {"part-0.wav", "gone.wav", "take.WAV", "joined.m4a"})
        r.audio.push_back({name, audioPath(name), nullptr});
    ASSERT_EQ(storage.capture(r, capturedMs, "0.1.0 (0)"), ReviewStorage::Outcome::taken);

    const QStringList names = outbox();
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(names.first().startsWith("1765000000123-")) << names.first().toStdString();
    EXPECT_TRUE(ReviewStorage::isManifestName(names.first()));
    const QJsonObject m = onlyManifest();
    // QJsonObject::keys() returns sorted names, so this list is alphabetical. It is compared
    // whole: a field added to the manifest fails here until the list is updated.
    EXPECT_EQ(m.keys(), (QStringList{"capturedAt", "createdAt", "feature", "files", "groupId", "id",
                                     "missingAudio", "platform", "schemaVersion", "state", "title",
                                     "version"}));
    EXPECT_EQ(m.value("schemaVersion").toInt(), 1);
    EXPECT_EQ(m.value("id").toString() + ".json", names.first());
    EXPECT_EQ(m.value("groupId").toString(), "0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea001");
    EXPECT_EQ(m.value("feature").toString(), "notes");
    EXPECT_EQ(m.value("platform").toString(), "linux");
    EXPECT_EQ(m.value("version").toString(), "0.1.0 (0)");
    EXPECT_EQ(m.value("createdAt").toInteger(), 1'700'000'000'999);
    EXPECT_EQ(m.value("capturedAt").toInteger(), capturedMs);
    EXPECT_EQ(m.value("title").toString(), "Weekly");
    EXPECT_EQ(m.value("state").toString(), "ready");
    EXPECT_EQ(m.value("missingAudio").toArray(), QJsonArray{"gone.wav"});

    struct File
    {
        const char* name;
        const char* type;
        qint64 bytes;
    };
    // The record's own data comes first, ahead of the audio; its 7 bytes are the length of
    // {"a":1}.
    const File files[] = {{"record.json", "application/json", 7},
                          {"part-0.wav", "audio/wav", 10},
                          // The suffix test is exact: upper case is not ".wav".
                          {"take.WAV", "audio/mp4", 11},
                          {"joined.m4a", "audio/mp4", 12}};
    const QJsonArray described = m.value("files").toArray();
    ASSERT_EQ(described.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject f = described[i].toObject();
        EXPECT_EQ(f.keys(), (QStringList{"bytes", "chunks", "name", "type"}));
        EXPECT_EQ(f.value("name").toString(), files[i].name);
        EXPECT_EQ(f.value("type").toString(), files[i].type);
        EXPECT_EQ(f.value("bytes").toInteger(), files[i].bytes);
        EXPECT_EQ(chunkNames(f).size(), 1);
    }
    // Written compact with sorted keys.
    QFile raw(storage.path(ReviewStorage::outboxFolder, names.first()));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_TRUE(raw.readAll().startsWith("{\"capturedAt\":1765000000123,\"createdAt\":"));
    EXPECT_EQ(FileChecks::modeOf(raw.fileName()), 0600);
    for (const char* folder : {"chunks", "outbox", "sent", "file-cache", "snapshots", "rejected"})
        EXPECT_EQ(FileChecks::modeOf(storage.path(folder)), 0700) << folder;
}

TEST_F(ReviewStorageTest, AnUnchangedRecordIsDroppedAndAStateChangeAloneMakesANewOne)
{
    EXPECT_EQ(storage.capture(record("{}"), capturedMs, "v"), ReviewStorage::Outcome::taken);
    // The later capture time does not make the record new: only what the record holds is compared,
    // otherwise every repeated capture would fill the outbox.
    EXPECT_EQ(storage.capture(record("{}"), capturedMs + 1, "v"),
              ReviewStorage::Outcome::unchanged);
    EXPECT_EQ(outbox().size(), 1);
    EXPECT_EQ(storage.capture(record("{}", "retry"), capturedMs + 2, "v"),
              ReviewStorage::Outcome::taken);
    EXPECT_EQ(outbox().size(), 2);
    // The group's digest is a file of its own, not a setting.
    EXPECT_TRUE(QFile::exists(storage.path(ReviewStorage::snapshotsFolder,
                                           "notes-0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea001")));
}

TEST_F(ReviewStorageTest, TheQueueIsFullAboveItsBytesOrAtTwoThousandManifests)
{
    ASSERT_EQ(storage.capture(record("first"), capturedMs, "v"), ReviewStorage::Outcome::taken);
    // Sparse pieces: their sizes count, not the blocks they take.
    const QString sparsePath = storage.path(ReviewStorage::chunksFolder, QString(64, u'e'));
    // Brings the chunks folder to exactly the given total. The old filler is removed before
    // measuring, so that only real pieces count as held: with "first" stored, 5 bytes are held and
    // the filler gets 511,999,995. A total at or below what is held, such as 0, leaves no filler
    // behind.
    const auto fill = [&](qint64 total) {
        QFile::remove(sparsePath);
        const qint64 held = storage.directoryBytes(ReviewStorage::chunksFolder);
        if (total > held) {
            QFile sparse(sparsePath);
            ASSERT_TRUE(sparse.open(QIODevice::ReadWrite));
            ASSERT_TRUE(sparse.resize(total - held));
        }
    };
    // Exactly at the limit there is still room. The test looks at what is held before the capture,
    // so "second" is taken although its 6 bytes carry the folder past the limit.
    fill(ReviewStorage::queueBytesLimit);
    EXPECT_EQ(storage.capture(record("second"), capturedMs, "v"), ReviewStorage::Outcome::taken);
    fill(ReviewStorage::queueBytesLimit + 1);
    EXPECT_EQ(storage.directoryBytes(ReviewStorage::chunksFolder), 512'000'001);
    EXPECT_EQ(storage.capture(record("third"), capturedMs, "v"), ReviewStorage::Outcome::queueFull);
    // The capacity test comes before the duplicate test.
    EXPECT_EQ(storage.capture(record("second"), capturedMs, "v"),
              ReviewStorage::Outcome::queueFull);
    fill(0);

    const qsizetype held = outbox().size();
    // Two manifests are held here, so i runs from 2 to 1998 and adds 1997 files, 1999 in all.
    // "fourth" then takes the last place and "fifth" finds the queue full. The padding gives each
    // name a last group of 12 digits, as in a real identifier.
    for (qsizetype i = held; i < ReviewStorage::outboxLimit - 1; ++i)
        writeFile(storage.path(ReviewStorage::outboxFolder,
                               QStringLiteral("1-00000000-0000-0000-0000-%1.json")
                                   .arg(i, 12, 10, QLatin1Char('0'))),
                  "{}");
    EXPECT_EQ(storage.capture(record("fourth"), capturedMs, "v"), ReviewStorage::Outcome::taken);
    EXPECT_EQ(outbox().size(), 2000);
    EXPECT_EQ(storage.capture(record("fifth"), capturedMs, "v"), ReviewStorage::Outcome::queueFull);
    EXPECT_EQ(storage.capture(record("fourth"), capturedMs, "v"),
              ReviewStorage::Outcome::queueFull);
}

TEST_F(ReviewStorageTest, AnAudioFileIsCutOnceWhileItsPathSizeAndTimeStay)
{
    const QString wav = audioPath("part-0.wav");
    writeFile(wav, bytes(3'000'000, 'a'));
    setModified(wav, 1'700'000'000, 100'000'000);
    const QJsonObject first = *storage.audioDescriptor({"part-0.wav", wav, nullptr});
    ASSERT_EQ(chunkNames(first).size(), 2);

    // The same size and time with other bytes: the cached descriptor answers without a read.
    writeFile(wav, bytes(3'000'000, 'b'));
    setModified(wav, 1'700'000'000, 100'000'000);
    const qsizetype pieces = chunks().size();
    EXPECT_EQ(*storage.audioDescriptor({"part-0.wav", wav, nullptr}), first);
    EXPECT_EQ(chunks().size(), pieces);

    // A rewrite within the same second is another file.
    setModified(wav, 1'700'000'000, 200'000'000);
    const QJsonObject rewritten = *storage.audioDescriptor({"part-0.wav", wav, nullptr});
    EXPECT_NE(chunkNames(rewritten), chunkNames(first));
}

TEST_F(ReviewStorageTest, ACachedDescriptorIsReusedOnlyWhenItFitsTheFile)
{
    const QString wav = audioPath("part-0.wav");
    const QByteArray content = bytes(2'500'000, 'c');
    writeFile(wav, content);
    const QJsonObject good = *storage.audioDescriptor({"part-0.wav", wav, nullptr});
    // The cache file's name is taken from the folder rather than worked out, and there must be
    // just one so that the cases below overwrite the right entry.
    const QStringList cacheFiles =
        QDir(storage.path(ReviewStorage::fileCacheFolder)).entryList(QDir::Files);
    ASSERT_EQ(cacheFiles.size(), 1);
    const QString cachePath = storage.path(ReviewStorage::fileCacheFolder, cacheFiles.first());

    QJsonObject wrongBytes = good;
    wrongBytes["bytes"] = 10;
    QJsonObject stringBytes = good;
    stringBytes["bytes"] = "2500000";
    // A file of 2,500,000 bytes needs two pieces of at most 2,000,000, so a single one cannot
    // cover it even though that piece exists.
    QJsonObject onePiece = good;
    onePiece["chunks"] = QJsonArray{good["chunks"].toArray().first()};
    QJsonObject escaping = good;
    escaping["chunks"] = QJsonArray{"../../../../etc/passwd", good["chunks"].toArray().last()};
    // Has the shape of a digest, so only looking for the piece itself can show that the descriptor
    // is of no use.
    QJsonObject unknownPiece = good;
    unknownPiece["chunks"] = QJsonArray{QString(64, u'a'), good["chunks"].toArray().last()};
    struct Case
    {
        const char* name;
        QByteArray cached;
    };
    const Case cases[] = {
        {"not JSON", "{\"chunks\":"},
        {"bytes not the size", QJsonDocument(wrongBytes).toJson()},
        {"bytes as text", QJsonDocument(stringBytes).toJson()},
        {"too few pieces", QJsonDocument(onePiece).toJson()},
        {"a path for a digest", QJsonDocument(escaping).toJson()},
        {"a piece in neither folder", QJsonDocument(unknownPiece).toJson()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateFiles::writeAtomically(cachePath, c.cached);
        // The audio file has not changed, so cutting it again must give the very same descriptor.
        // The next check wants the cache entry replaced as well, or the bad one would be met at
        // every call.
        EXPECT_EQ(*storage.audioDescriptor({"part-0.wav", wav, nullptr}), good);
        EXPECT_EQ(readJson(cachePath), good);
    }
}

TEST_F(ReviewStorageTest, AnOpenedRecordingIsReadAfterItsPathIsGoneAndAMissingOneIsMissing)
{
    const QString wav = audioPath("dictation.wav");
    writeFile(wav, bytes(5000, 'd'));
    ReviewRecord r = record("{}");
    // The file is opened before it is removed. On Linux an open file stays readable after its name
    // is gone, so the capture must read from this handle and not from the path.
    r.audio.push_back({"dictation.wav", wav, ReviewAudioFile::open(wav)});
    r.audio.push_back({"other.wav", audioPath("other.wav"), nullptr});
    ASSERT_TRUE(QFile::remove(wav));
    ASSERT_EQ(storage.capture(r, capturedMs, "v"), ReviewStorage::Outcome::taken);
    const QJsonObject m = onlyManifest();
    // Index 0 is the record's own data, so the first audio file is at 1.
    const QJsonObject audio = m.value("files").toArray()[1].toObject();
    EXPECT_EQ(audio.value("bytes").toInteger(), 5000);
    QFile piece(storage.path(ReviewStorage::chunksFolder, chunkNames(audio).first()));
    ASSERT_TRUE(piece.open(QIODevice::ReadOnly));
    EXPECT_EQ(piece.readAll(), bytes(5000, 'd'));
    EXPECT_EQ(m.value("missingAudio").toArray(), QJsonArray{"other.wav"});
}

// Audio that someone else could have put in place or changed is not read into the archive: the
// capture fails with the reason, as for audio that cannot be read, and the file is left as it is.
TEST_F(ReviewStorageTest, AudioSomeoneElseCouldHaveChangedIsNotRead)
{
    // The usual number of the "nobody" account on Linux; the expected message below relies on the
    // system giving it that name.
    const uid_t nobody = 65534;
    const QString theirs = audioPath("theirs.wav");
    writeFile(theirs, bytes(5000, 't'));
    if (::chown(QFile::encodeName(theirs).constData(), nobody, nobody) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    const QString link = audioPath("link.wav");
    ASSERT_TRUE(QFile::link(theirs, link));
    struct Case
    {
        const char* what;
        QString path;
        QString says;
    };
    // The link is refused for being a link, before the owner of its target comes up. In the second
    // text a single arg() fills all four places marked %1.
    const Case cases[] = {
        {"a link to another account's file", link,
         QStringLiteral("Could not use “%1”: it is a link.").arg(link)},
        {"another account's file", theirs,
         QStringLiteral("Could not use “%1”: another user could change “%1”: it belongs to nobody. "
                        "Rename it out of the way (mv -T %1 %1.nobody); as it belongs to nobody, "
                        "the administrator may have to remove it.")
             .arg(theirs)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ReviewAudioFile::open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const FileError& e) {
            EXPECT_EQ(e.message(), c.says);
        }
        ReviewRecord r = record(c.what);
        // Without an opened handle the capture has to open the path itself, so the same refusal is
        // checked on both ways in.
        r.audio.push_back({"dictation.wav", c.path, nullptr});
        try {
            storage.capture(r, capturedMs, "v");
            ADD_FAILURE() << "captured";
        } catch (const FileError& e) {
            EXPECT_EQ(e.message(), c.says);
        }
        EXPECT_TRUE(outbox().isEmpty());
    }
    // Looks for the audio's piece alone instead of an empty folder: the record's own data can
    // already have been cut when its audio is refused.
    EXPECT_FALSE(chunks().contains(ReviewStorage::hash(bytes(5000, 't'))));
    EXPECT_EQ(FileChecks::contents(theirs), bytes(5000, 't'));
    EXPECT_EQ(QFileInfo(theirs).ownerId(), nobody);
}

// The archive's pieces, manifests and snapshots are read only when they are the user's alone: one
// another account put or took over is not sent, nor taken for a record already captured.
TEST_F(ReviewStorageTest, TheArchivesFilesAreReadOnlyWhenTheUsersAlone)
{
    const uid_t nobody = 65534;
    ASSERT_EQ(storage.capture(record("kept"), capturedMs, "v"), ReviewStorage::Outcome::taken);
    const QString digest = ReviewStorage::hash("kept");
    const QString piece = storage.path(ReviewStorage::chunksFolder, digest);
    // Shows that the piece can be read while the user owns it, so the throw after the change of
    // owner comes from the owner alone.
    ASSERT_EQ(storage.readChunk(digest), "kept");
    if (::chown(QFile::encodeName(piece).constData(), nobody, nobody) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    EXPECT_THROW(storage.readChunk(digest), FileError);

    // The manifest is still listed although its piece now belongs to someone else; it drops out
    // only once its own owner changes.
    ASSERT_EQ(storage.pending(10).size(), 1u);
    const QString manifest = storage.path(ReviewStorage::outboxFolder, outbox().first());
    ASSERT_EQ(::chown(QFile::encodeName(manifest).constData(), nobody, nobody), 0);
    EXPECT_TRUE(storage.pending(10).empty());

    const QDir snapshots(storage.path(ReviewStorage::snapshotsFolder));
    for (const QString& name : snapshots.entryList(QDir::Files))
        ASSERT_EQ(::chown(QFile::encodeName(snapshots.filePath(name)).constData(), nobody, nobody),
                  0);
    // The same record would be "unchanged" if its snapshot counted. With the snapshot in another
    // account's hands it is captured again, which costs a duplicate but loses nothing.
    EXPECT_EQ(storage.capture(record("kept"), capturedMs + 1, "v"), ReviewStorage::Outcome::taken);
}

TEST_F(ReviewStorageTest, AccountsGetFoldersTheirIdentifiersCannotEscape)
{
    const QString root = QStringLiteral("/r");
    EXPECT_EQ(ReviewStorage::accountFolder(root, "acct_01-A"), "/r/acct_01-A");
    // Identifiers that climb out, add a level, name the folder itself, are too long or leave
    // ASCII. Each is replaced whole by the hash of its UTF-8 bytes, so different accounts still
    // get different folders.
    for (const QString& id : {QStringLiteral("../other"), QStringLiteral("a/b"),
                              QStringLiteral("."), QString(65, u'a'), QStringLiteral("ü")}) {
        const QString folder = ReviewStorage::accountFolder(root, id);
        EXPECT_EQ(folder, "/r/" + ReviewStorage::hash(id.toUtf8())) << id.toStdString();
    }
}

// What a pass finds in the outbox and what it makes of it: a leftover or a manifest that can
// never be sent no longer stops the ones behind it.
TEST_F(ReviewStorageTest, TidyingSetsAsideWhatCannotBeSentAndKeepsTheRest)
{
    ASSERT_EQ(storage.capture(record("good"), capturedMs, "v"), ReviewStorage::Outcome::taken);
    const QString good = outbox().first();
    const QString outside = dir.filePath("outside.bin");
    writeFile(outside, "secret bytes of another file");
    // The true hash of the outside file, so that the case which appends it to the path cannot be
    // turned down merely for a wrong digest.
    const QString outsideDigest = ReviewStorage::hash(QByteArray("secret bytes of another file"));

    const auto manifest = [](const QJsonArray& chunks) {
        return QJsonDocument(QJsonObject{{"id", "x"},
                                         {"files", QJsonArray{QJsonObject{{"name", "record.json"},
                                                                          {"chunks", chunks}}}}})
            .toJson();
    };
    struct Case
    {
        QString name;
        QByteArray content;
    };
    // These names start with 1000 and sort before the good manifest's 1765000000123, so they stand
    // ahead of it in the outbox. The two digits passed to arg() complete the last group of 12.
    const QString early = QStringLiteral("1000-00000000-0000-0000-0000-0000000000%1.json");
    // From the outside in: JSON cut short, not an object, no files, a file that is not an object,
    // a path for a digest, a path with a digest attached, and a well-formed digest that has no
    // piece.
    const Case rejected[] = {
        {early.arg("01"), "{\"files\":[{\"chunks\":[\"ab"},
        {early.arg("02"), "[]"},
        {early.arg("03"), "{}"},
        {early.arg("04"), "{\"files\":[\"record.json\"]}"},
        {early.arg("05"), manifest({"../../../outside.bin"})},
        {early.arg("06"), manifest({"../../../outside.bin#" + outsideDigest})},
        {early.arg("07"), manifest({QString(64, u'f')})},
    };
    for (const Case& c : rejected)
        writeFile(storage.path(ReviewStorage::outboxFolder, c.name), c.content);
    const QString leftover = "." + good + ".tmp-x3f";
    writeFile(storage.path(ReviewStorage::outboxFolder, leftover), "{\"trunc");
    // Pieces of a capture that never got its manifest, and the descriptor that names one.
    const QString orphan = storage.saveChunk("orphan piece");
    // The descriptor is right in itself, 12 being the length of "orphan piece". It has to go only
    // because no manifest keeps its piece; left behind, it would name a piece that tidying
    // removed.
    const QJsonObject orphanDescriptor{
        {"name", "a.wav"}, {"type", "audio/wav"}, {"bytes", 12}, {"chunks", QJsonArray{orphan}}};
    PrivateFiles::writeAtomically(storage.path(ReviewStorage::fileCacheFolder, "d.json"),
                                  QJsonDocument(orphanDescriptor).toJson());
    writeFile(storage.path(ReviewStorage::chunksFolder, "." + orphan + ".tmp-1"), "half");

    storage.tidy();

    // The listing includes hidden files, so this also shows that the leftover temporary file is
    // gone.
    EXPECT_EQ(outbox(), QStringList{good});
    QStringList expectedRejected;
    for (const Case& c : rejected)
        expectedRejected.append(c.name);
    EXPECT_EQ(QDir(storage.path(ReviewStorage::rejectedFolder)).entryList(QDir::Files),
              expectedRejected);
    const std::vector<ReviewStorage::Pending> pending = storage.pending(10);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().name, good);
    EXPECT_EQ(pending.front().digests, QStringList{ReviewStorage::hash("good")});
    EXPECT_EQ(chunks(), QStringList{ReviewStorage::hash("good")});
    EXPECT_FALSE(QFile::exists(storage.path(ReviewStorage::fileCacheFolder, "d.json")));
    // The manifests that pointed at this file were moved aside, but the file itself was neither
    // moved nor deleted.
    EXPECT_TRUE(QFile::exists(outside));
}

TEST_F(ReviewStorageTest, TheOrphansOfACaptureCutShortByAFullDiskAreRemovedAtTheNextPass)
{
    writeFile(audioPath("part-0.wav"), bytes(1000, 'p'));
    // Larger than the limit set below but under 2,000,000 bytes, so it is one piece whose write
    // fails partway. The record and the first file are small enough to be stored before that.
    writeFile(audioPath("part-1.wav"), bytes(1'800'000, 'q'));
    ReviewRecord r = record("{\"n\":1}");
    r.audio.push_back({"part-0.wav", audioPath("part-0.wav"), nullptr});
    r.audio.push_back({"part-1.wav", audioPath("part-1.wav"), nullptr});
    {
        // Lives only in this block, so that the tidying and the second capture can write files of
        // full size again.
        const FileSizeLimit limit(1'000'000);
        EXPECT_THROW(storage.capture(r, capturedMs, "v"), FileError);
    }
    EXPECT_TRUE(outbox().isEmpty());
    EXPECT_EQ(chunks().size(), 2); // the record and the first file
    // Only the first audio file was cut to the end, so only it has a cached descriptor.
    EXPECT_EQ(QDir(storage.path(ReviewStorage::fileCacheFolder)).entryList(QDir::Files).size(), 1);

    storage.tidy();
    EXPECT_TRUE(chunks().isEmpty());
    EXPECT_TRUE(
        QDir(storage.path(ReviewStorage::fileCacheFolder)).entryList(QDir::Files).isEmpty());

    // The same record goes through whole afterwards.
    ASSERT_EQ(storage.capture(r, capturedMs, "v"), ReviewStorage::Outcome::taken);
    storage.tidy();
    // The record and two audio files, one piece each. Tidying now keeps them because a manifest
    // names them.
    EXPECT_EQ(chunks().size(), 3);
    ASSERT_EQ(storage.pending(10).size(), 1u);
}

} // namespace
