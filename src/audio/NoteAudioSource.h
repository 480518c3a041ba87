#pragma once

#include <QString>

#include <functional>
#include <vector>

// A capture source: blocks of 16 kHz mono float samples to `onSamples` on the source's capture
// thread, and a fatal capture problem, as one sentence for the user, to `onFailure` on the
// source's own thread. The owner sets both callbacks before start() and moves the samples to its
// own queue before doing work that needs its state.
class NoteAudioSource
{
public:
    virtual ~NoteAudioSource() = default;

    std::function<void(std::vector<float>)> onSamples;
    std::function<void(QString)> onFailure;

    virtual QString displayName() const = 0;
    // Throws NoteCaptureError.
    virtual void start() = 0;
    // Safe to call when not running. No callback runs once it returns.
    virtual void stop() = 0;
};
