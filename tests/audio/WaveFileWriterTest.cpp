/*
 * Runs the wave writer against real files in a temporary directory and reads them back between
 * calls, so the state on disk is checked while the writer is still open. Samples reach the file
 * with each write, whereas the sizes in the header wait for a checkpoint or for close. Repair
 * works from the length of the file instead, which lets it recover a recording whose header was
 * left behind.
 */
#include "audio/WaveFileWriter.h"
#include "platform/PrivateFiles.h"
#include "support/FileChecks.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct Header
{
    quint32 chunkSize;
    quint32 dataSize;
};

// Reads the two size fields at byte offsets 4 and 40 without checking the length, so the caller
// must pass at least 44 bytes.
Header headerOf(const QByteArray& bytes)
{
    return {qFromLittleEndian<quint32>(bytes.constData() + 4),
            qFromLittleEndian<quint32>(bytes.constData() + 40)};
}

class WaveFileWriterTest : public ::testing::Test
{
protected:
    // Declared before path, whose initialiser asks it for a file name; its destructor removes the
    // directory with everything the test wrote.
    QTemporaryDir dir;
    QString path = dir.filePath("take.wav");
};

} // namespace

TEST(WaveHeader, HasTheCanonicalLayout)
{
    const QByteArray expected = QByteArray("RIFF") + QByteArray::fromHex("24000000") + "WAVE" +
                                "fmt " +
                                QByteArray::fromHex("10000000"
                                                    "0100"
                                                    "0100"
                                                    "803e0000"
                                                    "007d0000"
                                                    "0200"
                                                    "1000") +
                                "data" + QByteArray::fromHex("00000000");
    EXPECT_EQ(WaveFileWriter::header(0), expected);
}

TEST(WaveHeader, SizesFollowTheDataAndStayWithin32Bits)
{
    struct Case
    {
        qint64 dataBytes;
        quint32 chunkSize;
        quint32 dataSize;
    };
    // The chunk size is the data size plus 36 and each field is capped separately. 32000 gives
    // 32036; 4294967290 still fits, but adding 36 passes the 32-bit limit, so only the chunk size
    // is capped; 5000000000 caps both.
    for (const Case c : {Case{32000, 32036, 32000}, Case{4294967290, 4294967295u, 4294967290u},
                         Case{5000000000, 4294967295u, 4294967295u}}) {
        const Header h = headerOf(WaveFileWriter::header(c.dataBytes));
        EXPECT_EQ(h.chunkSize, c.chunkSize) << c.dataBytes;
        EXPECT_EQ(h.dataSize, c.dataSize) << c.dataBytes;
    }
}

TEST_F(WaveFileWriterTest, NewFileIsAPrivateEmptyWave)
{
    // The old text is longer than 44 bytes and readable by others, so leftover bytes or an
    // unchanged mode would show up in the checks below.
    ASSERT_TRUE(
        FileChecks::writeFile(path, "an older, world-readable file that is longer than a header"));
    ::chmod(QFile::encodeName(path).constData(), 0644);

    WaveFileWriter writer(path);
    EXPECT_EQ(FileChecks::contents(path), WaveFileWriter::header(0));
    EXPECT_EQ(FileChecks::modeOf(path), 0600);
    EXPECT_EQ(writer.dataBytes(), 0);
}

TEST_F(WaveFileWriterTest, HeaderFollowsTheDataOnlyAtCheckpoints)
{
    WaveFileWriter writer(path);
    // An empty write adds nothing: only the 44 header bytes are there.
    writer.write({});
    EXPECT_EQ(FileChecks::contents(path).size(), 44);

    // The values make the byte order and sign visible: 0x1234 is stored as 34 12, -2 as fe ff and
    // -32768 as 00 80. Four samples take 8 bytes, hence 44 + 8 = 52.
    const std::vector<qint16> samples{1, -2, 0x1234, -32768};
    writer.write(samples);
    QByteArray bytes = FileChecks::contents(path);
    EXPECT_EQ(bytes.size(), 52);
    EXPECT_EQ(headerOf(bytes).dataSize, 0u);
    EXPECT_EQ(bytes.mid(44), QByteArray::fromHex("0100feff34120080"));

    writer.checkpoint();
    // Writing after a checkpoint must append at the end, not where the header was updated. The
    // file grows to 60 bytes while the header still announces the first 8.
    writer.write(samples);
    bytes = FileChecks::contents(path);
    EXPECT_EQ(bytes.size(), 60);
    EXPECT_EQ(headerOf(bytes).dataSize, 8u);
    EXPECT_EQ(headerOf(bytes).chunkSize, 44u);

    writer.close();
    bytes = FileChecks::contents(path);
    EXPECT_EQ(bytes.left(44), WaveFileWriter::header(16));
    EXPECT_EQ(bytes.size(), 60);
    EXPECT_EQ(writer.dataBytes(), 16);
}

TEST_F(WaveFileWriterTest, RepairAnnouncesEveryWholeSample)
{
    {
        WaveFileWriter crashed(path);
        crashed.write(std::vector<qint16>(100, 7));
    } // released without a checkpoint, as after a crash
    EXPECT_EQ(headerOf(FileChecks::contents(path)).dataSize, 0u);
    EXPECT_EQ(WaveFileWriter::repair(path), 6); // 200 bytes: 6.25 ms
    QByteArray bytes = FileChecks::contents(path);
    EXPECT_EQ(bytes.size(), 244);
    EXPECT_EQ(bytes.left(44), WaveFileWriter::header(200));

    // An odd trailing byte is cut off; a wrong header is overwritten.
    ASSERT_TRUE(FileChecks::writeFile(path, QByteArray(44, 'x') + QByteArray(32001, '\1')));
    // Of the 32001 data bytes 32000 remain, which at 32 bytes per millisecond is 1000.
    EXPECT_EQ(WaveFileWriter::repair(path), 1000);
    bytes = FileChecks::contents(path);
    EXPECT_EQ(bytes.size(), 32044);
    EXPECT_EQ(bytes.left(44), WaveFileWriter::header(32000));
}

TEST_F(WaveFileWriterTest, RepairLeavesShortFilesAndFailsOnMissingOnes)
{
    // 40 bytes cannot hold a header, so repair reports 0 and leaves the content alone.
    const QByteArray shortFile(40, 'x');
    ASSERT_TRUE(FileChecks::writeFile(path, shortFile));
    EXPECT_EQ(WaveFileWriter::repair(path), 0);
    EXPECT_EQ(FileChecks::contents(path), shortFile);

    EXPECT_THROW(WaveFileWriter::repair(dir.filePath("missing.wav")), FileError);
}

TEST_F(WaveFileWriterTest, UncreatableFileThrows)
{
    // A try block is used because the error's message and system code are examined too; FAIL ends
    // the test if the constructor does not throw.
    try {
        WaveFileWriter writer(dir.filePath("no/such/folder/take.wav"));
        FAIL() << "created";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("take.wav")));
        EXPECT_EQ(error.systemError(), ENOENT);
    }
}
