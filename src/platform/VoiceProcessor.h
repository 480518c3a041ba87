#pragma once

#include <memory>

// Echo cancellation and noise suppression over the microphone, with what the speakers play as
// the echo's reference: webrtc's audio processing, 16 kHz mono in frames of 10 ms. The
// canceller finds the echo's delay itself (the reference must lead the echo, by up to a few
// hundred ms) and follows a filter long enough for a room.
//
// Not thread-safe: one thread feeds both sides.
class VoiceProcessor
{
public:
    static constexpr int rate = 16000;
    static constexpr int frameSamples = rate / 100;

    // Nothing when the library cannot be set up.
    static std::unique_ptr<VoiceProcessor> create();
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // One frame of what the speakers play.
    void addReference(const float* frame);
    // One frame of the microphone, processed in place. A frame the canceller cannot process (an
    // error, or samples that are no numbers) is left as the microphone gave it, and the
    // canceller starts afresh.
    void processCapture(float* frame);
    // Times the canceller started afresh, for tests and the log.
    int resets() const { return m_resets; }

private:
    struct Engine;
    explicit VoiceProcessor(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> m_engine;
    int m_resets = 0;
};
