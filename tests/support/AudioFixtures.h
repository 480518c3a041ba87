#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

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

// Stretches of speech in 16 kHz mono 16-bit samples: 20 ms frames louder than a speaking level,
// pauses shorter than `bridgeMs` bridged. In ms from the first sample.
std::vector<std::pair<qint64, qint64>> speechStretches(const QByteArray& pcm,
                                                       qint64 bridgeMs = 300);

} // namespace AudioFixtures
