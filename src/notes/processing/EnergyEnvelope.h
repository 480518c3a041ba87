#pragma once

#include <QtGlobal>

#include <vector>

// A note's two level curves (microphone and computer audio), one RMS value per frame of note
// time. Both curves always have the same length.
struct EnergyEnvelope
{
    qint64 frameMs = 50;
    std::vector<float> microphone;
    std::vector<float> system;

    // Writes one section's frames at its start; a later section's frames replace the earlier
    // section's in their shared stretch, and a gap before the section stays silent.
    void place(qint64 sectionStartMs, const std::vector<float>& microphoneLevels,
               const std::vector<float>& systemLevels);

    friend bool operator==(const EnergyEnvelope&, const EnergyEnvelope&) = default;
};
