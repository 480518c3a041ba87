#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// The level file beside each section WAV: one 4-byte record per envelope frame, the microphone's
// and then the computer audio's RMS level, each as an unsigned 16-bit little-endian value of the
// level × 65535.
namespace EnvelopeFile {

static constexpr int recordBytes = 4;

struct Levels
{
    std::vector<float> microphone;
    std::vector<float> system;
};

// Negative levels give 0, levels of 1 or more give 65535.
QByteArray encode(float microphone, float system);
// The whole file as levels in 0...1; a trailing partial record is ignored, a file that cannot
// be read, or that someone else could have changed, gives no levels. Never fails.
Levels read(const QString& path);

} // namespace EnvelopeFile
