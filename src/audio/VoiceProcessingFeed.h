#pragma once

#include <QtGlobal>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class VoiceProcessor;

// Feeds the canceller from two streams that arrive on their own: what the speakers play (the
// reference) and the microphone, both 16 kHz mono in pieces of any length, in 10 ms frames.
// Every frame of both is placed on one timeline by the streams' own sample counts and, where
// the server tells it, the moment each piece was captured (on the steady clock, in µs): the
// microphone frame captured at a moment meets the reference rendered at that moment, however
// late or bunched either arrives. Pieces without a moment keep the last one known (tests, or a
// server that has not told it yet): both streams then count from the same start.
//
// The echo reaches the microphone later than the reference by the output's latency and the room,
// often more than the canceller's filter covers. So the feed finds that delay itself, from how
// the two streams' levels rise and fall together, and gives each microphone frame the reference
// of that long ago less `holdMarginFrames`: the canceller then works within its filter. With a
// short delay that reference may be a little ahead of the microphone's present.
//
// A server may hand out the reference some fragments after the microphone of the same moment,
// so a microphone frame whose reference is due but not here waits for it, at most
// `maxWaitFrames` and only while the reference keeps coming; then silence goes in for it. A
// reference that stops, is dropped or never comes holds the microphone back no longer than that
// (the canceller has nothing to cancel).
class VoiceProcessingFeed
{
public:
    // The longest echo delay looked for, and how much of it is left to the canceller's own
    // filter (which covers about 100 ms from where it starts).
    static constexpr int maxDelayFrames = 50;
    static constexpr int holdMarginFrames = 4;
    // How far the reference is held back until the delay is found.
    static constexpr int initialHoldFrames = 2;
    // The longest a microphone frame waits for its reference: a reference taken the most ahead
    // and then two fragments of 20-25 ms.
    static constexpr int maxWaitFrames = 10;

    explicit VoiceProcessingFeed(std::unique_ptr<VoiceProcessor> processor);
    ~VoiceProcessingFeed();

    // Each returns the microphone frames processed now, in order: those that waited for this
    // reference, or whose wait it ended. `capturedAt` is when the piece's first sample was
    // captured (rendered, for the reference).
    [[nodiscard]] std::vector<float> addReference(const std::vector<float>& samples,
                                                  std::optional<qint64> capturedAt = {});
    // The reference went away (its stream ended or was moved): silence stands in from now on.
    [[nodiscard]] std::vector<float> dropReference();
    // The whole frames so far that need not wait, processed; the rest waits for the next piece
    // or for its reference.
    [[nodiscard]] std::vector<float> processMicrophone(const std::vector<float>& samples,
                                                       std::optional<qint64> capturedAt = {});
    // Every microphone sample still here, processed: the waiting frames and the partial one.
    [[nodiscard]] std::vector<float> flush();

    int resets() const;
    // The canceller, for the feed of a reference that begins anew: what it learnt of the room
    // carries over. After flush(); this feed takes nothing more.
    std::unique_ptr<VoiceProcessor> takeProcessor() { return std::move(m_processor); }
    // How many frames the reference is held back now (less than none: it is taken ahead).
    int holdFrames() const { return m_hold; }
    // Reference frames counted before the microphone's first one, by the streams' moments.
    long long pairingFrames() const { return m_pairing; }

private:
    // Where one stream's first sample lies on the timeline (µs), from its latest pieces: the
    // middle of their estimates, so one late report moves nothing.
    struct Origin
    {
        std::deque<qint64> estimates;
        std::optional<qint64> last;
        void add(std::optional<qint64> capturedAt, long long samplesBefore);
        std::optional<qint64> value() const;
    };

    // Processes the waiting frames up to the first that waits on (all of them when `all`).
    std::vector<float> release(bool all);
    bool waitsForReference() const;
    void updatePairing();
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
    long long m_referenceSamples = 0;
    Origin m_referenceOrigin;
    std::vector<float> m_microphonePartial;
    long long m_microphoneSamples = 0;
    Origin m_microphoneOrigin;
    // Whole microphone frames waiting for their reference, and how many frames had come when
    // the last reference frame did.
    std::deque<std::vector<float>> m_waiting;
    long long m_receivedFrames = 0;
    long long m_receivedAtReference = 0;
    // Microphone frames processed; the reference frame of microphone frame n is n + m_pairing.
    long long m_microphoneFrames = 0;
    long long m_pairing = 0;
    // Where the timeline says the pairing should move, and since which microphone frame.
    bool m_paired = false;
    std::optional<long long> m_pairingCandidate;
    long long m_candidateSince = 0;
    int m_hold = initialHoldFrames;
    // Levels of the latest microphone frames with their (unheld) reference frames, the oldest
    // first.
    struct Level
    {
        float microphone;
        long long reference;
    };
    std::deque<Level> m_microphoneLevels;
    int m_framesToEstimate = 0;
};
