/*
 * Checks how AudioChunks::prepare turns a recording into parts: WAV files into one-minute parts
 * and compressed files into five-minute parts, with two seconds of overlap, or the file itself
 * when a compressed one is short or small. The tests write recordings into a temporary folder, let
 * prepare cut them into a folder below `root`, and compare names, modes, bytes or durations. Parts
 * stay on disk until removeTemporaryFiles or sweep is called, whereas a prepare that throws must
 * leave no folder behind. Many tests therefore end by listing the part folders.
 */
#include "audio/AudioChunks.h"
#include "platform/Media.h"
#include "platform/OperationCancelled.h"
#include "platform/PrivateFiles.h"
#include "records/TranscriptionServiceError.h"
#include "support/AudioFixtures.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <optional>

using AudioFixtures::countingPcm;
using AudioFixtures::writeM4a;
using AudioFixtures::writeWave;

namespace {

using Kind = TranscriptionServiceError::Kind;

// Gives each test its own temporary folder, with the recordings directly in it and the parts in a
// subfolder, so that listing `root` shows what prepare left and not the test's input.
class AudioChunksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // `root` has to exist before the first prepare or partFolders call of a test.
        root = dir.filePath(QStringLiteral("parts"));
        PrivateFiles::ensureFolder(root);
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList partFolders() const
    {
        return QDir(root).entryList({AudioChunks::folderPrefix + QLatin1Char('*')},
                                    QDir::Dirs | QDir::NoDotAndDotDot);
    }
    // The error kind a failing prepare throws, or nothing when it succeeds.
    std::optional<Kind> failure(const QString& file, bool completedOnly = false)
    {
        // Other exceptions pass through, such as FileError for a missing file or MediaError for
        // junk, so tests of those use EXPECT_THROW. A successful cut is removed at once, which
        // keeps the later checks for leftover folders meaningful.
        try {
            AudioChunks::prepare(file, completedOnly, root).removeTemporaryFiles();
        } catch (const TranscriptionServiceError& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    QTemporaryDir dir;
    QString root;
};

// A WAV part: a header announcing exactly its sample bytes, then the recording's bytes from
// `start` to `end`.
void expectWavePart(const QString& part, qint64 start, qint64 end, const QByteArray& source)
{
    const QByteArray bytes = FileChecks::contents(part);
    // A failed assertion leaves this helper alone; the calling test goes on to its next part.
    ASSERT_EQ(bytes.size(), 44 + end - start) << part.toStdString();
    EXPECT_TRUE(bytes.startsWith("RIFF"));
    // The RIFF size leaves out its own first 8 bytes: 44 + n - 8 = 36 + n. For a part of 1,000
    // sample bytes that is 1,036, and the size at offset 40 is 1,000.
    EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData() + 4), quint32(36 + end - start));
    EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData() + 40), quint32(end - start));
    EXPECT_EQ(bytes.mid(44), source.mid(start, end - start)) << part.toStdString();
}

TEST_F(AudioChunksTest, CutsWaveRecordingsIntoMinutesWithATwoSecondLeadIn)
{
    struct Case
    {
        qint64 data;
        bool completedOnly;
        std::vector<std::pair<qint64, qint64>> parts; // data byte ranges
    };
    // At 16 kHz, mono, 16 bits, a second is 32,000 bytes, a minute 1,920,000 and the lead-in
    // 64,000. The second part thus starts at 1,920,000 - 64,000 = 1,856,000 and, when full, ends
    // at 3,840,000, which makes it 62 seconds long. With `completedOnly` an unfinished last minute
    // is left out, so 1,919,999 bytes give no part. At 1,920,001 the odd byte opens a second part
    // but is dropped from it, leaving just the lead-in.
    const Case cases[] = {
        {1, false, {{0, 0}}}, // the odd byte is no sample: a part of only a header
        {1'000, false, {{0, 1'000}}},
        {1'000, true, {}},
        {1'919'999, true, {}},
        {1'920'000, false, {{0, 1'920'000}}},
        {1'920'000, true, {{0, 1'920'000}}},
        {1'920'001, false, {{0, 1'920'000}, {1'856'000, 1'920'000}}},
        {3'000'000, false, {{0, 1'920'000}, {1'856'000, 3'000'000}}},
        {3'000'000, true, {{0, 1'920'000}}},
        {3'840'000, true, {{0, 1'920'000}, {1'856'000, 3'840'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data << (c.completedOnly ? " completed" : ""));
        const QString wave = path(QStringLiteral("rec.wav"));
        writeWave(wave, c.data);
        // The same bytes that writeWave put behind the header, so each part can be compared with
        // its range of the source.
        const QByteArray source = countingPcm(c.data);

        const AudioChunks chunks = AudioChunks::prepare(wave, c.completedOnly, root);
        // The folder exists even when no part was complete, so the caller has one to remove in
        // that case too.
        ASSERT_TRUE(chunks.directory);
        EXPECT_EQ(QFileInfo(*chunks.directory).path(), root);
        EXPECT_TRUE(QFileInfo(*chunks.directory).fileName().startsWith(AudioChunks::folderPrefix));
        EXPECT_EQ(FileChecks::modeOf(*chunks.directory), 0700);
        ASSERT_EQ(chunks.files.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(QFileInfo(chunks.files[i]).fileName(), QStringLiteral("%1.wav").arg(i));
            EXPECT_EQ(FileChecks::modeOf(chunks.files[i]), 0600);
            expectWavePart(chunks.files[i], c.parts[i].first, c.parts[i].second, source);
        }
        // The part folder may hold nothing besides the listed parts, such as a half-written file.
        EXPECT_EQ(QDir(*chunks.directory).entryList(QDir::Files).size(), qsizetype(c.parts.size()));
        chunks.removeTemporaryFiles();
        EXPECT_FALSE(QFileInfo::exists(*chunks.directory));
        EXPECT_TRUE(QFileInfo::exists(wave)) << "the recording itself stays";
    }
}

TEST_F(AudioChunksTest, AWholeMinuteIsTheSameBytesHoweverMuchFollows)
{
    const QString wave = path(QStringLiteral("growing.wav"));
    writeWave(wave, 2'500'000);
    // 2,500,000 bytes hold one whole minute and a rest that `completedOnly` leaves out. The later
    // 5,000,000 bytes give parts ending at 1,920,000, 3,840,000 and 5,000,000. The first part must
    // match byte for byte, so a minute cut during a recording stays valid after it has grown.
    const AudioChunks early = AudioChunks::prepare(wave, true, root);
    writeWave(wave, 5'000'000);
    const AudioChunks late = AudioChunks::prepare(wave, false, root);
    ASSERT_EQ(early.files.size(), 1u);
    ASSERT_EQ(late.files.size(), 3u);
    EXPECT_EQ(FileChecks::contents(early.files[0]), FileChecks::contents(late.files[0]));
    EXPECT_NE(early.directory, late.directory) << "each call cuts into its own folder";
    early.removeTemporaryFiles();
    late.removeTemporaryFiles();
}

TEST_F(AudioChunksTest, RejectsWaveFilesThatAreNotOurs)
{
    const QByteArray good = AudioFixtures::waveBytes(countingPcm(100));
    struct Case
    {
        const char* what;
        int at;
        char value;
        std::optional<Kind> expected;
    };
    // Each row changes one byte of a good header. The rate 16,000 is 0x3E80, stored low byte first
    // at offset 24, so the rows for offsets 24 and 25 spoil its two low bytes. Setting offset 26
    // to 1 would announce 81,536 Hz and is still accepted, because the upper bytes are not
    // compared.
    const Case cases[] = {
        {"RIFX", 3, 'X', Kind::unsupportedRecording},
        {"stereo", 22, 2, Kind::unsupportedRecording},
        {"44.1 kHz low byte", 24, char(0x44), Kind::unsupportedRecording},
        {"rate high byte", 25, 0, Kind::unsupportedRecording},
        {"8 bits", 34, 8, Kind::unsupportedRecording},
        // only those bytes matter: tags and size fields may be anything
        {"WAVE tag", 8, 'X', std::nullopt},
        {"data size", 40, char(0xFF), std::nullopt},
        {"rate upper bytes", 26, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = good;
        bytes[c.at] = c.value;
        ASSERT_TRUE(FileChecks::writeFile(path(QStringLiteral("x.wav")), bytes));
        EXPECT_EQ(failure(path(QStringLiteral("x.wav"))), c.expected);
    }

    // A bare header has no sound to cut and is refused, while a single byte after it is enough for
    // a part, as the first row of the minutes table shows.
    ASSERT_TRUE(FileChecks::writeFile(path(QStringLiteral("header.wav")), good.left(44)));
    EXPECT_EQ(failure(path(QStringLiteral("header.wav"))), Kind::unsupportedRecording);
    // 20 bytes end before the channel, rate and bit fields, so a short file must be refused before
    // those are read.
    ASSERT_TRUE(FileChecks::writeFile(path(QStringLiteral("short.wav")), good.left(20)));
    EXPECT_EQ(failure(path(QStringLiteral("short.wav"))), Kind::unsupportedRecording);
    EXPECT_THROW(AudioChunks::prepare(path(QStringLiteral("missing.wav")), false, root), FileError);
    EXPECT_TRUE(partFolders().isEmpty()) << "a failed cut leaves no folder";
}

TEST_F(AudioChunksTest, WaveLengthLimitIsAnHourAndTenSeconds)
{
    // Sparse files: the limit is about length, not content.
    const QString wave = path(QStringLiteral("long.wav"));
    // The header keeps announcing no samples while the file grows below it, so the parts can come
    // out right only if the length is taken from the file's size.
    ASSERT_TRUE(FileChecks::writeFile(wave, AudioFixtures::waveBytes({})));
    QFile file(wave);
    ASSERT_TRUE(file.resize(AudioChunks::waveMaxFileBytes + 1));
    EXPECT_EQ(failure(wave), Kind::unsupportedRecording);

    ASSERT_TRUE(file.resize(AudioChunks::waveMaxFileBytes));
    const AudioChunks chunks = AudioChunks::prepare(wave, false, root);
    EXPECT_EQ(chunks.files.size(), 61u);
    // An hour and ten seconds is 115,520,000 sample bytes. Sixty full minutes take 115,200,000 of
    // them, so the 61st part holds the last 320,000 plus the 64,000 of lead-in, after its 44-byte
    // header.
    EXPECT_EQ(QFileInfo(chunks.files.back()).size(), 44 + 115'520'000 - 60 * 1'920'000 + 64'000);
    chunks.removeTemporaryFiles();
}

TEST_F(AudioChunksTest, ShortOrSmallCompressedRecordingsStayWhole)
{
    struct Case
    {
        const char* name;
        double seconds;
    };
    // A capital "WAV" is no dictation WAV: it is measured like any other recording.
    const QString upper = path(QStringLiteral("upper.WAV"));
    // These are 10 seconds of sound. As a ".wav" with `completedOnly` they would give no part at
    // all; here the file must come back whole.
    ASSERT_TRUE(FileChecks::writeFile(upper, AudioFixtures::waveBytes(countingPcm(320'000))));
    const QString tiny = path(QStringLiteral("tiny.m4a"));
    ASSERT_TRUE(FileChecks::writeFile(tiny, QByteArray(1024, 'x'))); // too small to look at
    const QString fiveMinutes = path(QStringLiteral("five.m4a"));
    // Exactly 300 seconds is still one part; the next test cuts a recording of 301.
    writeM4a(fiveMinutes, 300.0);

    for (const QString& file : {upper, tiny, fiveMinutes}) {
        SCOPED_TRACE(file.toStdString());
        const AudioChunks chunks = AudioChunks::prepare(file, true, root);
        // The recording itself is the one part and no folder is made, so callers must not take a
        // listed file for a temporary copy.
        EXPECT_EQ(chunks.files, std::vector<QString>{file});
        EXPECT_FALSE(chunks.directory);
    }
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(AudioChunksTest, CutsCompressedRecordingsIntoFiveMinutePartsWithoutReencoding)
{
    struct Case
    {
        double seconds;
        std::vector<std::pair<double, double>> parts;
    };
    // Each part after the first starts 2 seconds before the previous one ends. For 900 seconds the
    // last part runs from 598 to 900 and so lasts 302, longer than five minutes.
    const Case cases[] = {
        {301.0, {{0, 300}, {298, 301}}},
        {900.0, {{0, 300}, {298, 600}, {598, 900}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const QString source = path(QStringLiteral("meeting.m4a"));
        writeM4a(source, c.seconds);
        const AudioChunks chunks = AudioChunks::prepare(source, false, root);
        ASSERT_TRUE(chunks.directory);
        ASSERT_EQ(chunks.files.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(QFileInfo(chunks.files[i]).fileName(), QStringLiteral("%1.m4a").arg(i));
            // Without re-encoding a cut can fall only between compressed packets, so the length is
            // compared with a small tolerance.
            EXPECT_NEAR(Media::duration(chunks.files[i]), c.parts[i].second - c.parts[i].first,
                        0.07);
        }
        chunks.removeTemporaryFiles();
    }
}

TEST_F(AudioChunksTest, CompressedLimits)
{
    // Over 20 MB is too long before anything is read (sparse, so it is not a media file).
    const QString huge = path(QStringLiteral("huge.m4a"));
    ASSERT_TRUE(FileChecks::writeFile(huge, {}));
    ASSERT_TRUE(QFile(huge).resize(AudioChunks::compressedMaxFileBytes + 1));
    EXPECT_EQ(failure(huge), Kind::recordingTooLarge);

    const QString overAnHour = path(QStringLiteral("hour.m4a"));
    // Half a second beyond an hour and ten seconds. Too long is reported as unsupportedRecording,
    // unlike too many bytes above.
    writeM4a(overAnHour, 3610.5);
    EXPECT_EQ(failure(overAnHour), Kind::unsupportedRecording);

    const QString junk = path(QStringLiteral("junk.m4a"));
    // Unlike the 1,024 bytes that came back whole, 4,096 are enough for the file to be opened as
    // media, and the media error reaches the caller unchanged.
    ASSERT_TRUE(FileChecks::writeFile(junk, QByteArray(4096, 'x')));
    EXPECT_THROW(AudioChunks::prepare(junk, false, root), Media::MediaError);

    EXPECT_TRUE(partFolders().isEmpty()) << "a failed cut leaves no folder";
}

TEST_F(AudioChunksTest, CancellationStopsBeforeTheNextCompressedPart)
{
    const QString source = path(QStringLiteral("long.m4a"));
    writeM4a(source, 700);
    std::stop_source stop;
    // The stop is requested before the call, so the 700 seconds, which would make three parts,
    // must end in OperationCancelled with the part folder gone.
    stop.request_stop();
    EXPECT_THROW(AudioChunks::prepare(source, false, root, stop.get_token()), OperationCancelled);
    EXPECT_TRUE(partFolders().isEmpty());
}

TEST_F(AudioChunksTest, SweepRemovesPartFoldersLeftBehind)
{
    const QString wave = path(QStringLiteral("rec.wav"));
    writeWave(wave, 4'000'000);
    AudioChunks::prepare(wave, false, root); // never cleaned up, as after a crash
    const QString other = QDir(root).filePath(QStringLiteral("kelvane-recording.wav"));
    ASSERT_TRUE(FileChecks::writeFile(other, "keep"));
    // Dropping the returned AudioChunks does not delete its folder, so a caller that skips
    // removeTemporaryFiles leaves it for the sweep.
    ASSERT_EQ(partFolders().size(), 1);

    AudioChunks::sweep(root);
    EXPECT_TRUE(partFolders().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(other)) << "only part folders go";
}

} // namespace
