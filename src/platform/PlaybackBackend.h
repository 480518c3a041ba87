#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// One opened audio file that can be played on the default output device. Lives on the main
// thread; a backend may decode and play on threads of its own, but every call here and every
// signal happens on the thread that opened it.
class PlaybackBackend : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Length of the file in seconds, as its header gives it (0 when unknown).
    virtual double duration() const = 0;
    // Playback speed; the pitch is kept. Applies at once while playing.
    virtual void setRate(double rate) = 0;
    // Starts or resumes from the current time. False when playback could not start (for
    // example, no sound server).
    virtual bool play() = 0;
    virtual void pause() = 0;
    // Pauses and drops what was queued for the device; the current time stays.
    virtual void stop() = 0;
    // The file time now being heard, in seconds.
    virtual double currentTime() const = 0;
    // Moves to a file time in seconds, exact to the sample, while paused or playing.
    virtual void setCurrentTime(double seconds) = 0;
    virtual bool isPlaying() const = 0;

signals:
    // Playback reached the end of the file. Delivered on the opening thread; never delivered
    // once the backend is destroyed. A lost sound server pauses playback instead.
    void finished();
    // A pause took effect: currentTime() is now the time heard when playback stopped, and holds
    // still. Right after pause() it is an estimate. On the opening thread.
    void positionSettled();
};

// Opens a file for playback; null when it cannot be read as audio.
using PlaybackOpener = std::function<std::unique_ptr<PlaybackBackend>(const QString& path)>;
