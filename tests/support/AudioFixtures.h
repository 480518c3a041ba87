#pragma once

#include <QByteArray>
#include <QString>

// Audio files for tests, made at test time (FileChecks has the plain file helpers).
namespace AudioFixtures {

// A RIFF/WAVE file: the canonical 44-byte PCM header for `pcm` followed by `pcm`.
QByteArray waveBytes(const QByteArray& pcm, int rate = 16000, int channels = 1);

// 16-bit samples in which every byte pair tells its own offset, so a cut part shows where it
// came from: the sample at byte offset o holds (o / 2) % 32749.
QByteArray countingPcm(qint64 bytes);

// A 16 kHz mono WAV at `path` with `dataBytes` of countingPcm.
void writeWave(const QString& path, qint64 dataBytes);

// An AAC .m4a of `seconds` of silence (fast to encode) or of loud noise (large on disk).
void writeM4a(const QString& path, double seconds, bool noise = false, int bitRate = 32000);

} // namespace AudioFixtures
