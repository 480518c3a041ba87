/*
 * Passes generated tones through Media's encoding, decoding, duration and range export, then
 * compares length and loudness instead of samples, since AAC does not give the same samples back.
 * Each test has its own fixture and so its own temporary folder, which goes away with it. The
 * failing and cancelled calls are also checked for the file they must not leave behind.
 */
#include "platform/Media.h"
#include "platform/OperationCancelled.h"
#include "support/AudioFixtures.h"
#include "support/FileChecks.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

namespace {

// A tone of `seconds` at 16 kHz, loud enough that the decoded copy can be told from silence.
QByteArray tone(double seconds, int rate = 16000, int channels = 1)
{
    // Rounding keeps a product that lands just under a whole number from losing a frame: 3.0 s at
    // 16000 gives 48000 frames, 96000 bytes in mono.
    const qsizetype frames = qsizetype(std::llround(seconds * rate));
    QByteArray pcm(frames * channels * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (qsizetype i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = qint16(12000 * std::sin(2 * M_PI * 440.0 * double(i) / rate));
    return pcm;
}

// The level of 16-bit samples. A sine with a peak of 12000 comes to about 12000 / √2, or 8485.
double rms(const QByteArray& pcm)
{
    const auto* s = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype n = pcm.size() / 2;
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += double(s[i]) * s[i];
    // Empty input counts as silence instead of dividing by zero, so a decode that yields nothing
    // fails the level checks.
    return n ? std::sqrt(sum / double(n)) : 0;
}

class MediaTest : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    QString encoded(double seconds, const QString& name = QStringLiteral("source.m4a"))
    {
        Media::encodeAac(tone(seconds), path(name));
        return path(name);
    }
    QTemporaryDir dir;
};

TEST_F(MediaTest, EncodedFileIsPrivateAndKeepsItsDuration)
{
    const QString file = encoded(5.0);
    // An AAC frame holds 1024 samples, 64 ms at 16 kHz, so the tolerance allows for about one
    // frame of padding.
    EXPECT_NEAR(Media::duration(file), 5.0, 0.07);
    EXPECT_EQ(FileChecks::modeOf(file), 0600);
}

TEST_F(MediaTest, DecodesAacBackToTheSameLengthAndLevel)
{
    const QByteArray pcm = Media::decodePcm16kMono(encoded(3.0));
    // One second of 16 kHz mono at two bytes a sample is 32000 bytes.
    EXPECT_NEAR(double(pcm.size()) / 32000.0, 3.0, 0.07);
    EXPECT_NEAR(rms(pcm), rms(tone(3.0)), rms(tone(3.0)) * 0.1);
}

TEST_F(MediaTest, DecodesStereoAt44kToMono16k)
{
    QFile f(path(QStringLiteral("stereo.wav")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AudioFixtures::waveBytes(tone(2.0, 44100, 2), 44100, 2));
    f.close();
    EXPECT_NEAR(Media::duration(f.fileName()), 2.0, 0.001);
    const QByteArray pcm = Media::decodePcm16kMono(f.fileName());
    EXPECT_NEAR(double(pcm.size()) / 32000.0, 2.0, 0.01);
    // Both channels carry the same tone, so a mono mix should stay near 8485; silence or a badly
    // weakened mix falls below the bound.
    EXPECT_GT(rms(pcm), 6000);
}

TEST_F(MediaTest, ExportsATimeRangeWithoutReencoding)
{
    const QString source = encoded(12.0);
    struct Case
    {
        double start, end;
    };
    // The ranges touch the start, the middle and the very end of the source.
    for (const Case c : {Case{0, 5}, Case{3, 9}, Case{8, 12}}) {
        const QString part = path(QStringLiteral("part-%1.m4a").arg(c.start));
        Media::exportRange(source, part, c.start, c.end);
        SCOPED_TRACE(part.toStdString());
        EXPECT_NEAR(Media::duration(part), c.end - c.start, 0.07);
        const QByteArray pcm = Media::decodePcm16kMono(part);
        EXPECT_NEAR(double(pcm.size()) / 32000.0, c.end - c.start, 0.07);
        EXPECT_EQ(FileChecks::modeOf(part), 0600);
    }
}

TEST_F(MediaTest, FailuresCarryTheSentenceAndLeaveNoOutput)
{
    QFile junk(path(QStringLiteral("junk.m4a")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    try {
        Media::duration(junk.fileName());
        FAIL() << "junk has no duration";
    } catch (const Media::MediaError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("That recording could not be read. Record it again."));
    }
    EXPECT_THROW(Media::decodePcm16kMono(path(QStringLiteral("missing.wav"))), Media::MediaError);

    const QString out = path(QStringLiteral("out.m4a"));
    EXPECT_THROW(Media::exportRange(junk.fileName(), out, 0, 1), Media::MediaError);
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_THROW(Media::encodeAac(tone(1), path(QStringLiteral("no/such/folder.m4a"))),
                 Media::MediaError);
}

TEST_F(MediaTest, StopsWhenCancelled)
{
    const QString file = encoded(2.0);
    std::stop_source stop;
    // Stopping before the calls makes the outcome independent of timing.
    stop.request_stop();
    EXPECT_THROW(Media::decodePcm16kMono(file, stop.get_token()), OperationCancelled);
    const QString out = path(QStringLiteral("cancelled.m4a"));
    EXPECT_THROW(Media::encodeAac(tone(2.0), out, 32000, stop.get_token()), OperationCancelled);
    EXPECT_FALSE(QFile::exists(out));
}

} // namespace
