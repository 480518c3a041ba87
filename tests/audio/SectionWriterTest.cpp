/*
 * Fills the writer's sample queues by hand, drains them and checks what reaches the numbered
 * section files: 16-bit samples at 16 kHz in part-N.wav and level frames in part-N.env. Nothing is
 * written until openSection has been called; drain then mixes the two sources, and finish ends a
 * recording. Section events are collected by the fixture and compared with the bytes on disk.
 * Further tests cover the envelope format, file permissions, folder names that are not text, and
 * sources that deliver late.
 */
#include "audio/SectionWriter.h"
#include "audio/EnvelopeFile.h"
#include "platform/PathBytes.h"
#include "support/FileChecks.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Event = std::pair<qint64, qint64>;

// Gives each test a fresh folder and records section events as pairs of index and milliseconds.
// The callbacks point back into the fixture, so a writer must not outlive it.
class SectionWriterTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    std::vector<Event> opened;
    std::vector<Event> closed;

    std::unique_ptr<SectionWriter> make(bool system)
    {
        auto writer = std::make_unique<SectionWriter>(dir.path(), system);
        writer->onSectionOpened = [this](qint64 i, qint64 ms) { opened.emplace_back(i, ms); };
        writer->onSectionClosed = [this](qint64 i, qint64 ms) { closed.emplace_back(i, ms); };
        return writer;
    }

    QByteArray file(qint64 index, const char* extension)
    {
        return FileChecks::contents(
            dir.filePath(QStringLiteral("part-%1.%2").arg(index).arg(QLatin1String(extension))));
    }

    std::vector<qint16> samples(qint64 index)
    {
        const QByteArray bytes = file(index, "wav").mid(44);
        std::vector<qint16> out(size_t(bytes.size() / 2));
        qFromLittleEndian<qint16>(bytes.constData(), qsizetype(out.size()), out.data());
        return out;
    }

    // Flushes the queues first, so that no sample is left waiting for the other source, and closes
    // the section last. A begun envelope frame is written, an empty one is not: of 1,100 samples,
    // drain writes a frame of 800 and this adds one of 300.
    static void finish(SectionWriter& writer)
    {
        writer.drain(true);
        writer.finished = true;
        if (writer.frameCount() >= 1) {
            writer.writeEnvelopeFrame();
        }
        writer.closeSection();
    }
};

TEST_F(SectionWriterTest, SamplesQueuedBeforeTheFirstSectionWaitForIt)
{
    auto writer = make(false);
    writer->microphoneQueue.assign(100, 0.25f);
    writer->drain(true);
    EXPECT_EQ(writer->writtenSamples(), 0);
    EXPECT_EQ(writer->microphoneQueue.size(), 100u);
    writer->openSection({}, {});
    EXPECT_EQ(opened, (std::vector<Event>{{0, 0}}));
    writer->drain(false);
    EXPECT_EQ(writer->writtenSamples(), 100);
}

TEST_F(SectionWriterTest, MixingAndTheAllowedLag)
{
    struct Case
    {
        size_t microphone, system;
        bool flush;
        qint64 written;
        size_t microphoneLeft, systemLeft;
    };
    // A drain writes what both queues can supply and lets the longer one wait with up to 4,800
    // samples, 300 ms. What exceeds that is written alone: 6,000 against none gives 6,000 - 4,800
    // = 1,200, and 4,801 gives one sample. A flush waits for nothing.
    const Case cases[] = {
        {1000, 600, false, 600, 400, 0},
        {6000, 0, false, 1200, 4800, 0},
        {6000, 0, true, 6000, 0, 0},
        {0, 4801, false, 1, 0, 4800},
    };
    for (const auto& c : cases) {
        auto writer = make(true);
        writer->openSection({}, {});
        writer->microphoneQueue.assign(c.microphone, 0.1f);
        writer->systemQueue.assign(c.system, 0.1f);
        writer->drain(c.flush);
        EXPECT_EQ(writer->writtenSamples(), c.written) << c.microphone << "/" << c.system;
        EXPECT_EQ(writer->microphoneQueue.size(), c.microphoneLeft);
        EXPECT_EQ(writer->systemQueue.size(), c.systemLeft);
    }
}

TEST_F(SectionWriterTest, MixedSamplesAreClampedAndTruncated)
{
    auto writer = make(true);
    writer->openSection({}, {});
    // The sources are added, clamped to -1..1, scaled by 32,767 and cut toward zero. So 0.8 + 0.5
    // = 1.3 gives 32,767, -0.3 - 0.2 gives -16,383.5 and then -16,383, and the last sum, about
    // -0.66 after scaling, gives 0.
    writer->microphoneQueue = {0.8f, -0.3f, -1.5f, 0.5f, 0.0f};
    writer->systemQueue = {0.5f, -0.2f, 0.0f, 0.0f, -0.00002f};
    writer->drain(true);
    finish(*writer);
    EXPECT_EQ(samples(0), (std::vector<qint16>{32767, -16383, -32767, 16383, 0}));
}

// A section holds 480,000 samples, 30 s, and the next one starts 2 s before its end. The envelope
// has a 4-byte frame for each 800 samples, 50 ms, so a full section has 600 frames. The overlap is
// 32,000 samples or 64,000 bytes of audio, and 40 frames or 160 bytes of levels.
TEST_F(SectionWriterTest, SectionsOverlapByTwoSecondsOfAudioAndEnvelope)
{
    auto writer = make(false);
    writer->openSection({}, {});
    // A ramp, so the carried samples can be told apart from any others.
    std::vector<float> ramp(480'001);
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = float(i % 30'000) / 30'000.0f;
    }
    writer->microphoneQueue = ramp;
    writer->drain(false);
    EXPECT_EQ(closed, (std::vector<Event>{{0, 30'000}}));
    EXPECT_EQ(opened, (std::vector<Event>{{0, 0}, {1, 28'000}}));

    const QByteArray wave0 = file(0, "wav");
    const QByteArray envelope0 = file(0, "env");
    EXPECT_EQ(wave0.size(), 960'044);
    EXPECT_EQ(envelope0.size(), 2'400);
    // Section 1 was opened with the overlap; the last checkpoint came with it.
    const QByteArray wave1 = file(1, "wav");
    EXPECT_EQ(wave1.mid(44, 64'000), wave0.right(64'000));
    EXPECT_EQ(file(1, "env").left(160), envelope0.right(160));

    // Section 1 already has the 32,000 carried samples and the one left over from the ramp, so
    // 447,999 more make exactly 480,000. The single sample after that goes past the boundary.
    // Section 1 began at 28,000 ms and so ends at 58,000.
    writer->microphoneQueue.assign(448'000 - 1, 0.0f);
    writer->drain(false);
    writer->microphoneQueue.assign(1, 0.0f);
    writer->drain(false);
    EXPECT_EQ(closed.back(), (Event{1, 58'000}));
    EXPECT_EQ(opened.back(), (Event{2, 56'000}));
    EXPECT_EQ(file(1, "wav").size(), 960'044);
    EXPECT_EQ(file(1, "env").size(), 2'400);
}

TEST_F(SectionWriterTest, EnvelopeLevels)
{
    auto writer = make(false);
    writer->openSection({}, {});
    writer->microphoneQueue.assign(800, 0.5f);
    writer->microphoneQueue.insert(writer->microphoneQueue.end(), 300, 1.0f);
    finish(*writer);
    const QByteArray bytes = file(0, "env");
    ASSERT_EQ(bytes.size(), 8); // the last frame covers only its 300 samples
    // A frame is two 16-bit values, microphone then system, with 1.0 stored as 65,535. A level of
    // 0.5 gives 32,767.5, cut to 32,767. The closing time is cut too: 1,100 samples are 68.75 ms,
    // reported as 68.
    EXPECT_EQ(qFromLittleEndian<quint16>(bytes.constData()), 32'767);
    EXPECT_EQ(qFromLittleEndian<quint16>(bytes.constData() + 2), 0);
    EXPECT_EQ(qFromLittleEndian<quint16>(bytes.constData() + 4), 65'535);
    EXPECT_EQ(closed, (std::vector<Event>{{0, 68}}));

    const auto levels = EnvelopeFile::read(dir.filePath("part-0.env"));
    EXPECT_EQ(levels.microphone, (std::vector<float>{32'767 / 65'535.0f, 1.0f}));
    EXPECT_EQ(levels.system, (std::vector<float>{0.0f, 0.0f}));
}

TEST(EnvelopeFile, EncodingAndReading)
{
    // Levels are clamped to 0..1 before scaling, so 2.0 is stored like 1.0 and -0.5 like 0. The
    // 32,767 for 0.5 appears as ff7f because the low byte comes first.
    EXPECT_EQ(EnvelopeFile::encode(1.0f, 2.0f), QByteArray::fromHex("ffffffff"));
    EXPECT_EQ(EnvelopeFile::encode(-0.5f, 0.5f), QByteArray::fromHex("0000ff7f"));
    QTemporaryDir dir;
    const QString path = dir.filePath("part-0.env");
    // Two whole frames and a stray byte, which the reader ignores. Half a frame or a missing file
    // gives empty lists.
    ASSERT_TRUE(FileChecks::writeFile(path, QByteArray::fromHex("ffff0000"
                                                                "0000ffff"
                                                                "ab")));
    const auto levels = EnvelopeFile::read(path);
    EXPECT_EQ(levels.microphone, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(levels.system, (std::vector<float>{0.0f, 1.0f}));
    ASSERT_TRUE(FileChecks::writeFile(path, QByteArray::fromHex("ffff")));
    EXPECT_TRUE(EnvelopeFile::read(path).microphone.empty());
    EXPECT_TRUE(EnvelopeFile::read(dir.filePath("missing.env")).system.empty());

    // Levels another account could have written are none.
    ASSERT_TRUE(FileChecks::writeFile(path, QByteArray::fromHex("ffff0000")));
    ASSERT_EQ(EnvelopeFile::read(path).microphone.size(), 1u);
    if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    EXPECT_TRUE(EnvelopeFile::read(path).microphone.empty());
}

TEST_F(SectionWriterTest, LosingTheComputerAudioWritesTheMicrophoneAloneAtOnce)
{
    auto writer = make(true);
    writer->openSection({}, {});
    // 2,000 samples are 125 ms, less than the 300 ms a lone microphone has to wait. With the
    // system source inactive there is nothing to wait for, so the same drain without a flush
    // writes them.
    writer->microphoneQueue.assign(2'000, 0.1f);
    writer->drain(false);
    EXPECT_EQ(writer->writtenSamples(), 0); // waits for the other side, within the lag
    writer->systemSourceActive = false;
    writer->systemQueue.clear();
    writer->drain(false);
    EXPECT_EQ(writer->writtenSamples(), 2'000);
}

TEST_F(SectionWriterTest, SectionFilesArePrivateAlsoWhenTheyReplaceAFile)
{
    // A mode given at creation has no effect on a file that already exists, so files with wider
    // permissions are put in place first. The mode must be right before the first sample is
    // written.
    ASSERT_TRUE(FileChecks::writeFile(dir.filePath("part-0.env"), "old"));
    ASSERT_TRUE(FileChecks::writeFile(dir.filePath("part-0.wav"), "old"));
    ::chmod(QFile::encodeName(dir.filePath("part-0.env")).constData(), 0644);
    ::chmod(QFile::encodeName(dir.filePath("part-0.wav")).constData(), 0644);
    auto writer = make(false);
    writer->openSection({}, {});
    EXPECT_EQ(FileChecks::modeOf(dir.filePath("part-0.env")), 0600);
    EXPECT_EQ(FileChecks::modeOf(dir.filePath("part-0.wav")), 0600);
    EXPECT_EQ(file(0, "env").size(), 0);
}

TEST_F(SectionWriterTest, CheckpointsKeepTheHeaderWithinASecondOfTheData)
{
    auto writer = make(false);
    writer->openSection({}, {});
    // One second and 500 samples. The file already has 33,000 data bytes, while the length at byte
    // 40 of the header still says 32,000, the state at the last full second. A reader going by the
    // header misses only the unfinished second.
    writer->microphoneQueue.assign(16'000 + 500, 0.1f);
    writer->drain(false);
    const QByteArray wave = file(0, "wav");
    EXPECT_EQ(wave.size(), 44 + 2 * 16'500);
    EXPECT_EQ(qFromLittleEndian<quint32>(wave.constData() + 40), 32'000u);
}

} // namespace

// A note's folder named in bytes that are no text is written to as it is: both files whole in it,
// and nothing in a folder of a look-alike name (the decoder's replacement character, the same
// name as UTF-8, or "?" for the byte).
TEST(SectionWriterPaths, SectionsAreWrittenWholeInAFolderNamedInBytesThatAreNoText)
{
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    const QByteArray root = QFile::encodeName(home.path());
    // The look-alike folders exist beforehand, so a path converted wrongly would find a place to
    // write to and show up in the last check.
    const QByteArray twins[] = {root + "/caf\xC3\xA9", root + "/caf?", root + "/caf\xEF\xBF\xBD"};
    for (const QByteArray& twin : twins)
        ASSERT_EQ(::mkdir(twin.constData(), 0700), 0);

    SectionWriter writer(PathBytes::decode(cafe.path), false);
    writer.openSection({}, {});
    writer.microphoneQueue.assign(16'000, 0.25f);
    writer.drain(true);
    writer.finished = true;
    writer.writeEnvelopeFrame();
    writer.closeSection();

    EXPECT_EQ(FileChecks::namesIn(cafe.path), QByteArrayList({"part-0.env", "part-0.wav"}));
    const QByteArray wave = FileChecks::contentsAt(cafe.path + "/part-0.wav");
    ASSERT_EQ(wave.size(), 44 + 32'000);
    EXPECT_EQ(qFromLittleEndian<quint32>(wave.constData() + 40), 32'000u);
    EXPECT_EQ(qFromLittleEndian<qint16>(wave.constData() + 44), qint16(0.25f * 32767.0f));
    EXPECT_GT(FileChecks::contentsAt(cafe.path + "/part-0.env").size(), 0);
    for (const QByteArray& twin : twins)
        EXPECT_TRUE(FileChecks::namesIn(twin).isEmpty()) << twin.toHex().toStdString();
}

// Both sources arrive in pieces on their own timing: the microphone's 20 ms blocks, the
// computer audio's graph cycles of 512 frames at 48 kHz (170 or 171 samples at 16 kHz), and one
// of them stalls and then hands over its backlog at once, as a busy machine does. Whichever is
// late, every sample of each source is written once and in order: none is dropped for having
// come late, nor written twice. A counter on one source, silence on the other, shows it.
TEST_F(SectionWriterTest, ALateSourceLosesNoSample)
{
    struct Case
    {
        bool systemStalls;
        int stallMs;
    };
    // 290 and 310 ms lie on either side of the 300 ms the writer waits for a late source.
    const Case cases[] = {{true, 100},  {true, 290},  {true, 310},   {true, 500},  {true, 1000},
                          {true, 3000}, {false, 310}, {false, 1000}, {false, 3000}};
    constexpr int seconds = 10;
    constexpr int stallAtMs = 2000;
    // Counts from 1 to 1,000 in steps of 16 output levels, so no counted sample is 0 and the
    // largest, 16,000, stays clear of the clamp. Rounding after the division by 16 makes up for a
    // level lost to truncation: 47 gives 2.94 and so 3.
    const auto value = [](size_t k) { return float((k % 1000) + 1) * 16.0f / 32767.0f; };
    for (const Case& c : cases) {
        for (const bool counterOnSystem : {false, true}) {
            const std::string label = std::to_string(c.stallMs) + " ms stall of the " +
                                      (c.systemStalls ? "system" : "microphone") + ", counter on " +
                                      (counterOnSystem ? "system" : "microphone");
            // Even laid end to end the two 10 s sources make 20 s, less than a 30 s section, so
            // part-0 holds whatever a case writes.
            QTemporaryDir folder;
            SectionWriter writer(folder.path(), true);
            writer.openSection({}, {});
            size_t microphoneSent = 0;
            size_t systemSent = 0;
            // Rounds down to whole pieces. With 20 ms blocks and a stall of 310 ms from 2,000 on,
            // it stays at 2,000 until 2,309 and returns 2,300 at 2,310, which hands over 15 blocks
            // at once.
            const auto due = [](int ms, int cycle, int stallFrom, int stallMs, bool stalls) {
                // Pieces made up to `ms`; a stalled source hands them over when the stall ends.
                if (stalls && ms >= stallFrom && ms < stallFrom + stallMs) {
                    return size_t(stallFrom) / size_t(cycle) * size_t(cycle);
                }
                return size_t(ms) / size_t(cycle) * size_t(cycle);
            };
            size_t microphoneMade = 0;
            size_t systemMade = 0;
            for (int ms = 0; ms <= seconds * 1000; ++ms) {
                // Samples each source has made by now at 16 kHz, in its own pieces.
                const size_t microphoneDue =
                    due(ms, 20, stallAtMs, c.stallMs, !c.systemStalls) * 16;
                // A cycle of 512 frames at 48 kHz lasts 10 2/3 ms, so times are tripled to make it
                // a whole 32. Samples are taken from the total of cycles, 170, 341, 512, so that
                // rounding does not add up.
                const size_t systemCycles =
                    due(ms * 3, 32, stallAtMs * 3, c.stallMs * 3, c.systemStalls) / 32;
                const size_t systemDue = systemCycles * 512 / 3;
                if (microphoneDue > microphoneMade) {
                    for (size_t k = microphoneMade; k < microphoneDue; ++k) {
                        writer.microphoneQueue.push_back(counterOnSystem ? 0.0f : value(k));
                    }
                    microphoneSent += microphoneDue - microphoneMade;
                    microphoneMade = microphoneDue;
                    writer.drain(false);
                }
                if (systemDue > systemMade) {
                    for (size_t k = systemMade; k < systemDue; ++k) {
                        writer.systemQueue.push_back(counterOnSystem ? value(k) : 0.0f);
                    }
                    systemSent += systemDue - systemMade;
                    systemMade = systemDue;
                    writer.drain(false);
                }
            }
            finish(writer);
            const QByteArray bytes =
                FileChecks::contents(folder.filePath(QStringLiteral("part-0.wav"))).mid(44);
            std::vector<qint16> written(size_t(bytes.size() / 2));
            qFromLittleEndian<qint16>(bytes.constData(), qsizetype(written.size()), written.data());
            std::vector<int> counted;
            for (qint16 s : written) {
                if (s != 0) {
                    counted.push_back(int(std::lround(double(s) / 16.0)));
                }
            }
            const size_t sent = counterOnSystem ? systemSent : microphoneSent;
            // The count is compared first because the counter repeats: a gap of exactly 1,000
            // samples would not show in the values. Stopping here also keeps the loop below inside
            // counted.
            ASSERT_EQ(counted.size(), sent) << label;
            size_t wrong = 0;
            for (size_t k = 0; k < sent; ++k) {
                wrong += counted[k] != int((k % 1000) + 1);
            }
            EXPECT_EQ(wrong, 0u) << label;
        }
    }
}
