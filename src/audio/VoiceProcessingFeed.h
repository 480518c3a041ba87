#pragma once

#include <deque>
#include <memory>
#include <vector>

class VoiceProcessor;

// Feeds the canceller from two streams that arrive on their own: what the speakers play (the
// reference) and the microphone, both 16 kHz mono in pieces of any length, in 10 ms frames.
// From the moment the reference begins, its frames and the microphone's keep one timeline: the
// newest reference then is the microphone's present, and both count on from there, whatever
// pieces they arrive in. When their arrival strays from that count by more than 100 ms (one of
// them paused: the server suspends an idle sink), they meet anew.
//
// The echo reaches the microphone later than the reference by the output's latency and the room,
// often more than the canceller's filter covers. So the feed finds that delay itself, from how
// the two streams' levels rise and fall together, and gives each microphone frame the reference
// of that long ago less `holdMarginFrames`: the canceller then works within its filter.
//
// The microphone never waits for the reference: a reference frame that has not come when it is
// due goes in as silence. A reference that never comes leaves the microphone as it is (the
// canceller has nothing to cancel).
class VoiceProcessingFeed
{
public:
    // The longest echo delay looked for, and how much of it is left to the canceller's own
    // filter (which covers about 100 ms from where it starts).
    static constexpr int maxDelayFrames = 50;
    static constexpr int holdMarginFrames = 4;
    // The least the reference is held back: what comes in one 20 ms fragment of the server,
    // which may arrive a little after the microphone's.
    static constexpr int minimumHoldFrames = 2;

    explicit VoiceProcessingFeed(std::unique_ptr<VoiceProcessor> processor);
    ~VoiceProcessingFeed();

    void addReference(const std::vector<float>& samples);
    // The reference went away (its stream ended or was moved): silence stands in from now on.
    void dropReference();
    // The processed microphone for the whole frames so far; the rest waits for the next piece.
    std::vector<float> processMicrophone(const std::vector<float>& samples);
    // The microphone's last partial frame, processed: as many samples as are waiting.
    std::vector<float> flush();

    int resets() const;
    // How many frames the reference is held back now.
    int holdFrames() const { return m_hold; }

private:
    void processFrame(float* frame);
    void estimateDelay();
    // The level of reference frame `index`, 0 when it is not (or no longer) here.
    float referenceLevel(long long index) const;

    std::unique_ptr<VoiceProcessor> m_processor;
    std::vector<float> m_referencePartial;
    bool m_referenceGone = false;
    // The latest reference frames with their levels; the first is frame number m_firstReference.
    std::deque<std::vector<float>> m_reference;
    std::deque<float> m_referenceLevels;
    long long m_firstReference = 0;
    long long m_arrivedReference = 0;
    std::vector<float> m_microphonePartial;
    // Microphone frames since the reference began, and the reference frame that was then.
    bool m_met = false;
    long long m_microphoneFrames = 0;
    long long m_meetReference = 0;
    long long m_arrivedAtLastFrame = 0;
    int m_hold = minimumHoldFrames;
    // Levels of the latest microphone frames, the oldest first.
    std::deque<float> m_microphoneLevels;
    int m_framesToEstimate = 0;
};
