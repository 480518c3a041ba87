#pragma once

#include <QStringList>

class PulseAudio;

// What the sound server says about other programs' use of audio input.
namespace AudioDevices {

// The identities of the other programs recording audio input now (not a sink's monitor, not a
// module's own stream such as a loopback or an echo canceller), in the server's order: a
// Flatpak or desktop-file id, else the program's binary. Never this process; duplicates when
// one program records twice; empty when the server is not connected.
QStringList bundleIDsRecordingInput(const PulseAudio& pulse);
// Whether the default input is in use by anyone; no default input counts as not in use.
bool defaultInputRunning(const PulseAudio& pulse);

} // namespace AudioDevices
