#pragma once

#include "notes/processing/EnergyEnvelope.h"
#include "notes/processing/TimedWord.h"

#include <QStringList>

#include <vector>

// Tells, word by word, whether the user ("you") or the far side of a call ("them") spoke, from
// the note's microphone and computer-audio levels.
namespace SpeakerLabeler {

// Per-note reference levels, measured over the whole envelope.
struct Calibration
{
    // How much of the computer audio the microphone picks up (0...8; 0 when not measurable).
    float leak = 0.0f;
    // The user's speech level once that pick-up is subtracted.
    float microphoneLevel = 0.05f;
    // The computer audio's level while it plays.
    float systemLevel = 0.05f;

    friend bool operator==(const Calibration&, const Calibration&) = default;
};

Calibration calibrate(const EnergyEnvelope& envelope);
// One key per word: "you", "them" or "unclear".
QStringList label(const std::vector<TimedWord>& words, const EnergyEnvelope& envelope);

} // namespace SpeakerLabeler
