#include "audio/DictationPCMWriter.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <unistd.h>

namespace {

quint32 announcedBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray header = file.read(44);
    return header.size() == 44 ? qFromLittleEndian<quint32>(header.constData() + 40) : 0;
}

qint64 fileSize(const QString& path)
{
    return QFileInfo(path).size();
}

// A block of `count` samples whose RMS is `rms`.
std::vector<float> block(size_t count, float rms)
{
    return std::vector<float>(count, rms);
}

class DictationPCMWriterTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("dictation.wav");
    std::optional<qint64> freeBytes = 1'000'000'000;
    DictationPCMWriter::CapacityQuery capacity = [this](const QString&) { return freeBytes; };
};

} // namespace

TEST(DictationSamples, ConvertByTruncationWithinSixteenBits)
{
    const std::vector<float> input{
        1.5f, -1.5f,     -1.0f,         1.0f,
        0.5f, -0.00002f, std::nanf(""), std::numeric_limits<float>::infinity()};
    const std::vector<qint16> expected{32767, -32768, -32767, 32767, 16383, 0, 0, 0};
    EXPECT_EQ(DictationPCMWriter::toInt16(input), expected);
}

TEST(DictationSamples, MeterSpeechAndDisplayLevel)
{
    struct Case
    {
        float rms;
        bool voiced;
        double level;
    };
    const Case cases[] = {
        {0.0f, false, 0.0},
        {0.0032f, true, (20 * std::log10(0.0032) + 54) / 48},  // about -49.9 dBFS
        {0.0031f, false, (20 * std::log10(0.0031) + 54) / 48}, // about -50.2 dBFS
        {float(std::pow(10.0, -1.5)), true, 0.5},              // -30 dBFS
        {0.5f, true, 0.99956},
        {0.6f, true, 1.0},
        {0.001f, false, 0.0}, // -60 dBFS shows empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DictationPCMWriter::isVoiced(c.rms), c.voiced) << c.rms;
        EXPECT_NEAR(DictationPCMWriter::displayLevel(c.rms), c.level, 1e-4) << c.rms;
    }
    EXPECT_EQ(DictationPCMWriter::decibels(0), -160.0f);
}

// Speech is two voiced spans of 85 ms, whatever size the blocks come in: the short blocks of
// the microphone make a click no more speech than the long ones did.
TEST_F(DictationPCMWriterTest, SpeechNeedsTwoVoicedSpans)
{
    constexpr int span = DictationPCMWriter::meterSamples;
    static_assert(span == 1365);
    DictationPCMWriter writer(path, capacity);
    writer.append(block(span, 0.0f));
    // A click: two voiced 20 ms blocks, then the span's silent rest. One voiced span.
    writer.append(block(320, 0.1f));
    writer.append(block(320, 0.1f));
    writer.append(block(span - 640, 0.0f));
    writer.waitForQueue();
    EXPECT_FALSE(writer.snapshot().speech);
    EXPECT_GT(writer.snapshot().level, 0.0);
    writer.append(block(span, 0.0f));
    writer.waitForQueue();
    EXPECT_EQ(writer.snapshot().level, 0.0);
    // A voiced span that comes in 20 ms blocks is metered once it is whole.
    for (int i = 0; i < 4; ++i) {
        writer.append(block(320, 0.1f));
    }
    writer.waitForQueue();
    EXPECT_FALSE(writer.snapshot().speech);
    EXPECT_EQ(writer.snapshot().level, 0.0);
    writer.append(block(span - 4 * 320, 0.1f));
    writer.waitForQueue();
    const auto snapshot = writer.snapshot();
    EXPECT_TRUE(snapshot.speech);
    EXPECT_NEAR(snapshot.level, (20 * std::log10(0.1) + 54) / 48, 1e-5);
    EXPECT_DOUBLE_EQ(snapshot.seconds, 4.0 * span / 16000.0);
}

// The span the recording ends in counts: its last words are not left unmetered.
TEST_F(DictationPCMWriterTest, TheLastShortSpanIsMeteredAtTheStop)
{
    DictationPCMWriter writer(path, capacity);
    writer.append(block(DictationPCMWriter::meterSamples, 0.1f));
    writer.append(block(320, 0.1f));
    writer.waitForQueue();
    EXPECT_FALSE(writer.snapshot().speech);
    writer.stop();
    EXPECT_TRUE(writer.snapshot().speech);
}

TEST_F(DictationPCMWriterTest, HeaderIsRewrittenEachSecondOfAudio)
{
    DictationPCMWriter writer(path, capacity);
    writer.append(block(15999, 0.1f)); // 31,998 bytes
    writer.waitForQueue();
    EXPECT_EQ(announcedBytes(path), 0u);
    writer.append(block(1, 0.1f)); // 32,000
    writer.waitForQueue();
    EXPECT_EQ(announcedBytes(path), 32000u);
    writer.append(block(15999, 0.1f)); // 63,998: not yet a second since the last one
    writer.waitForQueue();
    EXPECT_EQ(announcedBytes(path), 32000u);
    writer.append(block(3, 0.1f)); // 64,004
    writer.waitForQueue();
    EXPECT_EQ(announcedBytes(path), 64004u);

    writer.append(block(10, 0.1f));
    writer.stop();
    EXPECT_EQ(announcedBytes(path), 64024u);
    EXPECT_EQ(fileSize(path), 44 + 64024);
    EXPECT_DOUBLE_EQ(writer.snapshot().seconds, 64024.0 / 32000.0); // counts all before stop()
}

TEST_F(DictationPCMWriterTest, LowDiskStopsWritingForGood)
{
    struct Case
    {
        std::optional<qint64> free;
        bool fails;
    };
    for (const Case c :
         {Case{15'999'999, true}, Case{16'000'000, false}, Case{std::nullopt, false}}) {
        freeBytes = c.free;
        std::atomic<int> failures{0};
        {
            DictationPCMWriter writer(path, capacity);
            writer.onFailure = [&] { ++failures; };
            writer.append(block(16000, 0.1f)); // a checkpoint, then the free-space check
            writer.append(block(16000, 0.1f));
            writer.append(block(16000, 0.1f));
            writer.waitForQueue();
            const auto snapshot = writer.snapshot();
            EXPECT_EQ(failures, c.fails ? 1 : 0);
            // What came before the failure stays in the file, with its header.
            EXPECT_DOUBLE_EQ(snapshot.seconds, c.fails ? 1.0 : 3.0);
            EXPECT_EQ(fileSize(path), 44 + (c.fails ? 32000 : 96000));
            writer.stop();
        }
        EXPECT_EQ(failures, c.fails ? 1 : 0);
    }
}

TEST_F(DictationPCMWriterTest, FailedFreeSpaceQueryStopsWriting)
{
    capacity = [](const QString&) -> std::optional<qint64> { throw FileError("no answer", EIO); };
    DictationPCMWriter writer(path, capacity);
    std::atomic<int> failures{0};
    writer.onFailure = [&] { ++failures; };
    writer.append(block(16000, 0.1f));
    writer.append(block(16000, 0.1f));
    writer.waitForQueue();
    EXPECT_DOUBLE_EQ(writer.snapshot().seconds, 1.0);
    EXPECT_EQ(failures, 1);
}

// A disk that takes its time to sync holds up neither the next blocks (a crash loses what
// waits) nor the stop (the window waits for it); the file is synced after the stop all the same.
TEST_F(DictationPCMWriterTest, ASlowDiskHoldsUpNeitherTheBlocksNorTheStop)
{
    struct Disk
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int entered = 0;
        int syncs = 0;
        int failures = 0;
    };
    auto disk = std::make_shared<Disk>();
    const auto sync = [disk](int descriptor) {
        std::unique_lock lock(disk->mutex);
        ++disk->entered;
        disk->changed.wait_for(lock, std::chrono::seconds(20), [&] { return disk->open; });
        const int result = ::fdatasync(descriptor);
        ++disk->syncs;
        disk->failures += result != 0;
        return result;
    };
    {
        DictationPCMWriter writer(path, capacity, sync);
        for (int second = 0; second < 3; ++second) {
            writer.append(block(16000, 0.1f));
            if (second == 0) {
                // The first second's sync has reached the disk, which holds it; what is asked
                // from here on waits behind it. (On a loaded machine the syncer could otherwise
                // first wake when everything had been asked, and make one sync of it all.)
                ASSERT_TRUE(waitUntil([&] {
                    std::lock_guard lock(disk->mutex);
                    return disk->entered == 1;
                }));
            }
        }
        writer.waitForQueue();
        EXPECT_EQ(announcedBytes(path), 96000u);
        writer.append(block(10, 0.1f));
        writer.stop();
        EXPECT_EQ(announcedBytes(path), 96020u);
        EXPECT_EQ(fileSize(path), 44 + 96020);
        std::lock_guard lock(disk->mutex);
        EXPECT_EQ(disk->syncs, 0);
    }
    {
        std::lock_guard lock(disk->mutex);
        disk->open = true;
    }
    disk->changed.notify_all();
    // The first request's sync, then one for everything asked while it waited.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(disk->mutex);
        return disk->syncs == 2;
    }));
    std::lock_guard lock(disk->mutex);
    EXPECT_EQ(disk->failures, 0) << "the file was closed before its last sync";
}

TEST_F(DictationPCMWriterTest, AFailedSyncStopsWriting)
{
    std::atomic<int> syncs{0};
    DictationPCMWriter writer(path, capacity, [&syncs](int) {
        ++syncs;
        errno = EIO;
        return -1;
    });
    std::atomic<int> failures{0};
    writer.onFailure = [&] { ++failures; };
    writer.append(block(16000, 0.1f));
    ASSERT_TRUE(waitUntil([&] { return syncs == 1; }));
    writer.append(block(16000, 0.1f)); // written, then its checkpoint finds the failed sync
    writer.append(block(16000, 0.1f));
    writer.waitForQueue();
    EXPECT_EQ(failures, 1);
    EXPECT_DOUBLE_EQ(writer.snapshot().seconds, 2.0);
    EXPECT_EQ(syncs, 1);
}

// The last sync runs after the stop, which does not wait for it; a failure of it, or of a sync
// that no checkpoint came to see, still reaches the owner, once. A failure the recording already
// reported (an unexpected stop) is not told again.
TEST_F(DictationPCMWriterTest, AFailedLastWriteReachesTheOwnerAfterTheStop)
{
    struct Case
    {
        const char* name;
        int seconds;             // of audio: a checkpoint each
        std::vector<bool> fails; // per sync in order, the stop's last
        int failures;            // onFailure while recording
        int lastWriteFailures;   // onLastWriteFailed after the stop
    };
    const Case cases[] = {
        {"the last sync fails", 1, {false, true}, 0, 1},
        {"every sync succeeds", 1, {false, false}, 0, 0},
        {"a sync no checkpoint saw fails", 1, {true, false}, 0, 1},
        // The second checkpoint sees the first sync's failure, and syncs no more.
        {"a failure seen while recording", 2, {true, true}, 1, 0},
        {"the only sync is the stop's", 0, {true}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Disk
        {
            std::mutex mutex;
            std::condition_variable changed;
            bool stopped = false; // the syncs from here on wait for `open`
            bool open = false;
            size_t syncs = 0;
        };
        auto disk = std::make_shared<Disk>();
        const auto sync = [disk, fails = c.fails](int descriptor) {
            std::unique_lock lock(disk->mutex);
            if (disk->stopped) {
                disk->changed.wait_for(lock, std::chrono::seconds(20), [&] { return disk->open; });
            }
            const size_t n = disk->syncs++;
            if (n < fails.size() && fails[n]) {
                errno = EIO;
                return -1;
            }
            return ::fdatasync(descriptor);
        };
        const auto syncs = [&] {
            std::lock_guard lock(disk->mutex);
            return disk->syncs;
        };
        const size_t beforeStop = c.fails.size() - 1;
        std::atomic<int> failures{0};
        std::atomic<int> lastWriteFailures{0};
        {
            DictationPCMWriter writer(path, capacity, sync);
            writer.onFailure = [&] { ++failures; };
            writer.onLastWriteFailed = [&] { ++lastWriteFailures; };
            for (int second = 0; second < c.seconds; ++second) {
                writer.append(block(16000, 0.1f));
                writer.waitForQueue();
                // Each checkpoint's sync done before the next checkpoint looks at it.
                ASSERT_TRUE(
                    waitUntil([&] { return syncs() >= std::min(size_t(second + 1), beforeStop); }));
            }
            {
                std::lock_guard lock(disk->mutex);
                disk->stopped = true;
            }
            writer.append(block(10, 0.1f));
            writer.stop(); // does not wait for its sync, held back here
            EXPECT_EQ(syncs(), beforeStop);
            EXPECT_EQ(failures, c.failures);
        }
        EXPECT_EQ(lastWriteFailures, 0) << "told before the last sync ended";
        {
            std::lock_guard lock(disk->mutex);
            disk->open = true;
        }
        disk->changed.notify_all();
        ASSERT_TRUE(waitUntil([&] { return syncs() == c.fails.size(); }));
        // The syncer's thread has ended, report made or not, once it let go of its sync (the
        // test holds two references: `disk` and `sync`).
        ASSERT_TRUE(waitUntil([&] { return disk.use_count() == 2; }));
        EXPECT_EQ(lastWriteFailures, c.lastWriteFailures);
        EXPECT_EQ(failures, c.failures);
    }
}

TEST_F(DictationPCMWriterTest, UncreatableFileFailsConstruction)
{
    EXPECT_THROW(DictationPCMWriter(dir.filePath("missing/dictation.wav"), capacity), FileError);
}

TEST(DictationVolume, ReportsFreeSpaceAndFailsForMissingPaths)
{
    QTemporaryDir dir;
    const auto free = DictationPCMWriter::volumeCapacity(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);
    EXPECT_THROW(DictationPCMWriter::volumeCapacity(dir.filePath("missing/x.wav")), FileError);
}

// A dictation in a folder named in bytes that are no text is written whole in it, never in a
// folder of a look-alike name.
TEST_F(DictationPCMWriterTest, AFolderNamedInBytesThatAreNoTextGetsTheWholeFile)
{
    const FileChecks::BytesFolder cafe(dir.path());
    ASSERT_TRUE(cafe.made);
    const QByteArray root = QFile::encodeName(dir.path());
    const QByteArray twins[] = {root + "/caf\xC3\xA9", root + "/caf?", root + "/caf\xEF\xBF\xBD"};
    for (const QByteArray& twin : twins)
        ASSERT_EQ(::mkdir(twin.constData(), 0700), 0);
    {
        DictationPCMWriter writer(PathBytes::decode(cafe.path + "/dictation.wav"), capacity);
        writer.append(block(40'000, 0.1f));
        writer.stop();
    }
    EXPECT_EQ(FileChecks::namesIn(cafe.path), QByteArrayList{"dictation.wav"});
    const QByteArray wave = FileChecks::contentsAt(cafe.path + "/dictation.wav");
    ASSERT_EQ(wave.size(), 44 + 80'000);
    EXPECT_EQ(qFromLittleEndian<quint32>(wave.constData() + 40), 80'000u);
    for (const QByteArray& twin : twins)
        EXPECT_TRUE(FileChecks::namesIn(twin).isEmpty()) << twin.toHex().toStdString();
}
