#pragma once

#include "platform/PlaybackBackend.h"

#include <QString>

#include <memory>

class PulseAudio;

// Plays one audio file on the default sink: libav decodes from the current position on a thread
// of the backend's own, libavfilter's atempo changes the speed with the pitch kept, and a
// PulseAudio playback stream plays it. Only the header is read when the file is opened, and the
// sound server is first used by play(), so a file opens without one.
class LibavPulsePlayback : public PlaybackBackend
{
    Q_OBJECT

public:
    // Null when the file cannot be read as audio. `pulse` must outlive the backend.
    static std::unique_ptr<LibavPulsePlayback> open(const QString& path, PulseAudio& pulse);
    // Opens files with open() over the program's sound-server connection.
    static PlaybackOpener opener(PulseAudio& pulse);

    ~LibavPulsePlayback() override;

    double duration() const override;
    void setRate(double rate) override;
    bool play() override;
    void pause() override;
    void stop() override;
    double currentTime() const override;
    void setCurrentTime(double seconds) override;
    bool isPlaying() const override;
    // Paused, and the sound server has told where it stopped: currentTime() is the time heard
    // and holds still. Soon after pause() while the server has not answered yet.
    bool pauseSettled() const;

    struct Engine;

private:
    explicit LibavPulsePlayback(std::unique_ptr<Engine> engine);
    void streamFailed();
    void drained(quint64 generation);
    void pauseConfirmed(quint64 generation);

    std::unique_ptr<Engine> m_engine;
};
