/*
 * Builds audio in memory and writes it out, as WAV with a header put together by hand or as AAC
 * through Media::encodeAac(). The output depends on the arguments alone, noise included, so a test
 * gets the same samples on each run.
 */
#include "support/AudioFixtures.h"

#include "platform/Media.h"
#include "support/FileChecks.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace AudioFixtures {

QByteArray waveBytes(const QByteArray& pcm, int rate, int channels)
{
    QByteArray h(44, '\0');
    auto put32 = [&](int at, quint32 v) { qToLittleEndian<quint32>(v, h.data() + at); };
    auto put16 = [&](int at, quint16 v) { qToLittleEndian<quint16>(v, h.data() + at); };
    memcpy(h.data(), "RIFF", 4);
    // Counts what follows this field: the 44 header bytes less the first 8, plus the samples.
    // 32000 bytes of samples give 32036.
    put32(4, quint32(36 + pcm.size()));
    memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, quint16(channels));
    put32(24, quint32(rate));
    put32(28, quint32(rate * channels * 2));
    put16(32, quint16(channels * 2));
    put16(34, 16);
    memcpy(h.data() + 36, "data", 4);
    put32(40, quint32(pcm.size()));
    return h + pcm;
}

QByteArray countingPcm(qint64 bytes)
{
    QByteArray pcm(bytes, Qt::Uninitialized);
    // The modulus stays below 32768, so samples are never negative when read as signed; the
    // pattern repeats after 65498 bytes.
    for (qint64 o = 0; o + 1 < bytes; o += 2)
        qToLittleEndian<quint16>(quint16((o / 2) % 32749), pcm.data() + o);
    if (bytes % 2)
        pcm[bytes - 1] = 'x';
    return pcm;
}

void writeWave(const QString& path, qint64 dataBytes)
{
    if (!FileChecks::writeFile(path, waveBytes(countingPcm(dataBytes))))
        throw std::runtime_error("cannot write fixture " + path.toStdString());
}

void writeM4a(const QString& path, double seconds, bool noise, int bitRate)
{
    // Rounds to whole samples before doubling to bytes, so the size is always even.
    QByteArray pcm(qint64(std::llround(seconds * 16000)) * 2, '\0');
    if (noise) {
        auto* s = reinterpret_cast<qint16*>(pcm.data());
        QRandomGenerator random(7);
        for (qsizetype i = 0; i < pcm.size() / 2; ++i)
            s[i] = qint16(int(random.bounded(40000)) - 20000);
    }
    Media::encodeAac(pcm, path, bitRate);
}

} // namespace AudioFixtures
