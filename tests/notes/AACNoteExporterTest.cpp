/*
 * Checks the joining of recorded sections into one AAC file by decoding the result and measuring
 * it. The fixture writes generated 16 kHz samples as WAVE files into a temporary folder, the
 * exporter joins them with a skip per piece, and the target is decoded back to samples. Lengths
 * and positions are compared within one AAC frame. The failure tests check that an export that
 * throws keeps the old target and leaves no export-* file behind.
 */
#include "notes/store/AACNoteExporter.h"
#include "platform/Media.h"
#include "support/AudioFixtures.h"
#include "support/FileChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

namespace {

// 16 kHz mono, so 16 samples or 32 bytes per millisecond.
constexpr qint64 samplesPerMs = 16;
// Tolerance of the length and time checks: a frame of 1024 samples is 64 ms here.
constexpr qint64 aacFrame = 1024;

// `ms` of silence, with a 10 ms burst of a loud 1 kHz tone at `clickMs` when it is not negative.
QByteArray pcm(qint64 ms, qint64 clickMs = -1)
{
    std::vector<qint16> samples(size_t(ms * samplesPerMs), 0);
    // The 160 samples are written without a bounds check, so clickMs + 10 must not exceed ms.
    if (clickMs >= 0)
        for (qint64 i = 0; i < 160; ++i)
            samples[size_t(clickMs * samplesPerMs + i)] =
                qint16(20000 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0));
    return QByteArray(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * 2));
}

class AACNoteExporterTest : public ::testing::Test
{
protected:
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(FileChecks::writeFile(path, bytes));
        return path;
    }
    QString wave(const QString& name, const QByteArray& samples)
    {
        return file(name, AudioFixtures::waveBytes(samples));
    }
    qint64 decodedSamples(const QString& path) { return Media::decodePcm16kMono(path).size() / 2; }
    QStringList leftovers() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("export-*")}, QDir::Files);
    }

    QTemporaryDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in order of
    // declaration.
    QString target = dir.filePath("audio.m4a");
    AACNoteExporter exporter;
};

} // namespace

TEST_F(AACNoteExporterTest, JoinedSectionsLastTheCoveredTimeAndKeepTheirTimes)
{
    // Three 30 s sections every 28 s, as the processor passes them; a click at 66 s of note
    // time sits 10 s into the third.
    const std::vector<NoteAudioPiece> pieces = {
        {wave("part-0.wav", pcm(30'000)), 0},
        {wave("part-1.wav", pcm(30'000)), 2000},
        {wave("part-2.wav", pcm(30'000, 10'000)), 2000},
    };
    exporter.exportAudio(pieces, target);
    EXPECT_EQ(FileChecks::modeOf(target), 0600);
    EXPECT_TRUE(leftovers().isEmpty());

    const QByteArray decoded = Media::decodePcm16kMono(target);
    const qint64 length = decoded.size() / 2;
    // The 2 s skips leave 30 s + 28 s + 28 s = 86 s.
    EXPECT_NEAR(double(length), double(86'000 * samplesPerMs), double(aacFrame));
    const auto* samples = reinterpret_cast<const qint16*>(decoded.constData());
    qint64 loudest = 0;
    for (qint64 i = 0; i < length; ++i)
        if (std::abs(samples[i]) > std::abs(samples[loudest]))
            loudest = i;
    // All but the burst is silence, so a weak maximum would mean the burst was lost and its
    // position would prove nothing.
    EXPECT_GT(std::abs(samples[loudest]), 5000);
    // The third section begins after 58 s with 2 s skipped, so its 10 s point lands at 58 + 8 = 66
    // s.
    EXPECT_NEAR(double(loudest), double(66'000 * samplesPerMs), double(aacFrame));
}

TEST_F(AACNoteExporterTest, WhatEachPieceAdds)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        qint64 skipMs;
        qint64 addedMs;
    };
    // A piece without samples or with a skip past its end adds nothing; a negative skip counts as
    // zero, so it adds 1000 ms and not 1500.
    const std::vector<Case> cases = {
        {"header only", AudioFixtures::waveBytes({}), 0, 0},
        {"header and a stray byte", AudioFixtures::waveBytes(QByteArray(1, '\x7f')), 0, 0},
        {"fewer than 44 bytes", QByteArray(20, 'x'), 0, 0},
        {"skip of 2000 ms", AudioFixtures::waveBytes(pcm(3000)), 2000, 1000},
        {"skip beyond the piece", AudioFixtures::waveBytes(pcm(1000)), 1500, 0},
        {"negative skip", AudioFixtures::waveBytes(pcm(1000)), -500, 1000},
    };
    for (const Case& c : cases) {
        // The tested piece sits between two good seconds, so one that cut the join short would
        // show in the total.
        const std::vector<NoteAudioPiece> pieces = {{wave("a.wav", pcm(1000)), 0},
                                                    {file("b.wav", c.bytes), c.skipMs},
                                                    {wave("c.wav", pcm(1000)), 0}};
        exporter.exportAudio(pieces, target);
        EXPECT_NEAR(double(decodedSamples(target)), double((2000 + c.addedMs) * samplesPerMs),
                    double(aacFrame))
            << c.name;
    }
    // No pieces: a file without audio still replaces the target.
    exporter.exportAudio({}, target);
    const QByteArray empty = FileChecks::contents(target);
    EXPECT_TRUE(empty.contains("ftyp") && empty.contains("moov")) << empty.toHex().constData();
    // Holds when there is no media data box, or when the whole file stays within 2000 bytes.
    EXPECT_FALSE(empty.contains("mdat") && empty.size() > 2000);
}

TEST_F(AACNoteExporterTest, AFailedExportLeavesTheOldTarget)
{
    ASSERT_TRUE(FileChecks::writeFile(target, "old audio"));
    // A killed export left its file behind.
    const QString killed = file("export-0B1C-KILLED.m4a", "partial");
    const std::vector<NoteAudioPiece> pieces = {{wave("a.wav", pcm(1000)), 0},
                                                {dir.filePath("missing.wav"), 0}};
    EXPECT_THROW(exporter.exportAudio(pieces, target), AACNoteExporter::Error);
    EXPECT_EQ(FileChecks::contents(target), "old audio");
    // The killed export's file is removed even though this export fails too.
    EXPECT_FALSE(QFileInfo::exists(killed));
    EXPECT_TRUE(leftovers().isEmpty());

    // An unwritable folder: the encoder cannot even start.
    EXPECT_THROW(exporter.exportAudio({}, dir.filePath("gone/audio.m4a")), Media::MediaError);

    exporter.exportAudio({pieces[0]}, target);
    EXPECT_NEAR(double(decodedSamples(target)), double(1000 * samplesPerMs), double(aacFrame));
    EXPECT_TRUE(leftovers().isEmpty());
}

// A section someone else could have put in place or changed is not joined into the note's audio:
// the export fails with the reason, and the old target and the section are left as they are.
TEST_F(AACNoteExporterTest, ASectionSomeoneElseCouldHaveChangedIsNotJoined)
{
    ASSERT_TRUE(FileChecks::writeFile(target, "old audio"));
    const QString theirs = wave("theirs.wav", pcm(1000, 500));
    // Giving a file away takes privileges an ordinary user lacks. 65534 is the customary id of
    // nobody, the name the message below expects.
    if (::chown(QFile::encodeName(theirs).constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    const QString link = dir.filePath("part-1.wav");
    ASSERT_TRUE(QFile::link(theirs, link));
    struct Case
    {
        const char* what;
        QString piece;
    };
    for (const Case& c :
         {Case{"a link to another account's file", link}, Case{"another account's file", theirs}}) {
        SCOPED_TRACE(c.what);
        try {
            exporter.exportAudio({{wave("part-0.wav", pcm(1000)), 0}, {c.piece, 0}}, target);
            ADD_FAILURE() << "exported";
        } catch (const AACNoteExporter::Error& e) {
            // %1 is the path as passed in and %2 the file with the foreign owner. They differ for
            // the link, whose message must name the file it leads to.
            EXPECT_EQ(e.detail(),
                      QStringLiteral("Could not use “%1”: another user could change “%2”: it "
                                     "belongs to nobody. Rename it out of the way (mv -T %2 "
                                     "%2.nobody); as it belongs to nobody, the administrator may "
                                     "have to remove it.")
                          .arg(c.piece, theirs));
        }
        EXPECT_EQ(FileChecks::contents(target), "old audio");
        EXPECT_TRUE(leftovers().isEmpty());
    }
    EXPECT_EQ(QFileInfo(theirs).ownerId(), 65534u);
}
