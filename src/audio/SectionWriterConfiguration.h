#pragma once

// How a note's recording is cut into section files; the defaults are the ones notes record
// (and recover) with. Section i starts at i × (sectionSeconds − overlapSeconds) seconds.
struct SectionWriterConfiguration
{
    int sampleRate = 16000;
    int sectionSeconds = 30;
    int overlapSeconds = 2;
    int envelopeFrameMs = 50;
    // How far one source may run ahead of the other before its excess is written alone.
    double maximumLagSeconds = 0.3;
    // Interval of header rewrites and synchronisations.
    double checkpointSeconds = 1.0;

    friend bool operator==(const SectionWriterConfiguration&,
                           const SectionWriterConfiguration&) = default;
};
