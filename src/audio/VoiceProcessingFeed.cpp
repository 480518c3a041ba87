#include "audio/VoiceProcessingFeed.h"

#include "audio/PCMLevel.h"
#include "platform/VoiceProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
constexpr size_t frame = VoiceProcessor::frameSamples;
// The delay is estimated every quarter second over the last three, or over the last one and more
// at the start of a call.
constexpr int estimateEveryFrames = 25;
constexpr int estimateWindowFrames = 300;
constexpr int shortestWindowFrames = 100;
// Reference kept: what the estimate looks back over, and as much again arriving ahead.
constexpr size_t keptFrames = 2 * (estimateWindowFrames + VoiceProcessingFeed::maxDelayFrames);
// A reference frame quieter than this (about -50 dBFS) tells nothing of the delay.
constexpr float soundingLevel = 0.003f;
constexpr double trustedCorrelation = 0.5;
// Every change of the hold makes the canceller adapt anew: smaller ones are left to its filter.
constexpr int holdStep = 3;
// The furthest ahead of the microphone's present the reference is taken: what that needs is
// waited for, and the rest of the wait is left for a reference that comes late. A loaded
// PipeWire hands out the reference steadily 30-60 ms after the microphone of the same moment;
// taken only 20 ms ahead, the echo came before its reference and 13 dB of it was removed.
constexpr int mostAheadFrames = 6;
// How far the streams' arrival may stray from their count before they meet anew.
constexpr long long resyncFrames = 10;
} // namespace

VoiceProcessingFeed::VoiceProcessingFeed(std::unique_ptr<VoiceProcessor> processor)
    : m_processor(std::move(processor))
{}

VoiceProcessingFeed::~VoiceProcessingFeed() = default;

int VoiceProcessingFeed::resets() const
{
    return m_processor->resets();
}

std::vector<float> VoiceProcessingFeed::addReference(const std::vector<float>& samples)
{
    if (m_referenceGone) {
        return {};
    }
    m_referencePartial.insert(m_referencePartial.end(), samples.begin(), samples.end());
    size_t used = 0;
    for (; m_referencePartial.size() - used >= frame; used += frame) {
        m_reference.emplace_back(m_referencePartial.begin() + long(used),
                                 m_referencePartial.begin() + long(used + frame));
        m_referenceLevels.push_back(PCMLevel::rms(m_reference.back()));
        ++m_arrivedReference;
        m_receivedAtReference = m_receivedFrames;
    }
    m_referencePartial.erase(m_referencePartial.begin(), m_referencePartial.begin() + long(used));
    while (m_reference.size() > keptFrames) {
        m_reference.pop_front();
        m_referenceLevels.pop_front();
        ++m_firstReference;
    }
    return release(false);
}

std::vector<float> VoiceProcessingFeed::dropReference()
{
    m_referenceGone = true;
    return release(false);
}

bool VoiceProcessingFeed::waitsForReference() const
{
    // Waited long enough, or the reference is gone or has not come for as long: no waiting.
    if (m_referenceGone || m_waiting.size() > size_t(maxWaitFrames) ||
        m_receivedFrames - m_receivedAtReference > maxWaitFrames) {
        return false;
    }
    // A frame that meets the reference (anew) is paired with the newest, which is here.
    const long long newest = m_arrivedReference - 1;
    const long long drift = newest - (m_meetReference + m_microphoneFrames);
    const bool arriving = m_arrivedReference > m_arrivedAtLastFrame;
    if (!m_met || (arriving && std::abs(drift) > resyncFrames)) {
        return false;
    }
    return m_meetReference + m_microphoneFrames - m_hold >= m_arrivedReference;
}

std::vector<float> VoiceProcessingFeed::release(bool all)
{
    std::vector<float> processed;
    while (!m_waiting.empty() && (all || !waitsForReference())) {
        processFrame(m_waiting.front().data());
        processed.insert(processed.end(), m_waiting.front().begin(), m_waiting.front().end());
        m_waiting.pop_front();
    }
    return processed;
}

float VoiceProcessingFeed::referenceLevel(long long index) const
{
    return index >= m_firstReference && index < m_arrivedReference
               ? m_referenceLevels[size_t(index - m_firstReference)]
               : 0.0f;
}

void VoiceProcessingFeed::processFrame(float* samples)
{
    // The streams meet when the reference begins, and again when one of them paused (a sink
    // or source the server suspended while idle): counting on would pair frames made apart.
    const long long newest = m_arrivedReference - 1;
    const long long drift = newest - (m_meetReference + m_microphoneFrames);
    const bool arriving = m_arrivedReference > m_arrivedAtLastFrame;
    m_arrivedAtLastFrame = m_arrivedReference;
    if (m_arrivedReference > 0 && (!m_met || (arriving && std::abs(drift) > resyncFrames))) {
        m_met = true;
        m_meetReference = newest - m_microphoneFrames;
        m_microphoneLevels.clear();
    }
    if (m_met) {
        // The reference frame made as this microphone frame was, held back as the echo is.
        const long long due = m_meetReference + m_microphoneFrames - m_hold;
        static const std::vector<float> silence(frame, 0.0f);
        const bool here = !m_referenceGone && due >= m_firstReference && due < m_arrivedReference;
        m_processor->addReference(here ? m_reference[size_t(due - m_firstReference)].data()
                                       : silence.data());
        m_microphoneLevels.push_back(PCMLevel::rms({samples, frame}));
        if (m_microphoneLevels.size() > size_t(estimateWindowFrames)) {
            m_microphoneLevels.pop_front();
        }
        ++m_microphoneFrames;
        if (++m_framesToEstimate >= estimateEveryFrames) {
            m_framesToEstimate = 0;
            estimateDelay();
        }
    }
    m_processor->processCapture(samples);
}

void VoiceProcessingFeed::estimateDelay()
{
    const int window = int(m_microphoneLevels.size());
    if (m_referenceGone || window < shortestWindowFrames) {
        return;
    }
    // Reference frame number of the window's first microphone frame, unheld.
    const long long first = m_meetReference + m_microphoneFrames - window;
    int sounding = 0;
    for (long long i = first; i < first + window; ++i) {
        sounding += referenceLevel(i) > soundingLevel ? 1 : 0;
    }
    if (sounding < window / 4) {
        return; // too little played to tell a delay by
    }
    const auto correlation = [&](int lag) {
        double sumM = 0, sumR = 0, sumMM = 0, sumRR = 0, sumMR = 0;
        for (int i = 0; i < window; ++i) {
            const double m = m_microphoneLevels[size_t(i)];
            const double r = referenceLevel(first + i - lag);
            sumM += m;
            sumR += r;
            sumMM += m * m;
            sumRR += r * r;
            sumMR += m * r;
        }
        const double n = window;
        const double spread = (sumMM - sumM * sumM / n) * (sumRR - sumR * sumR / n);
        return spread > 0 ? (sumMR - sumM * sumR / n) / std::sqrt(spread) : 0.0;
    };
    int best = 0;
    double bestCorrelation = 0;
    // A server may hand out the reference after the echo it makes: as late as a frame waits.
    for (int lag = -maxWaitFrames; lag <= maxDelayFrames; ++lag) {
        const double c = correlation(lag);
        if (c > bestCorrelation) {
            bestCorrelation = c;
            best = lag;
        }
    }
    if (bestCorrelation < trustedCorrelation) {
        return; // the microphone hears something else (the near side talking)
    }
    const int hold = std::max(-mostAheadFrames, best - holdMarginFrames);
    if (std::abs(hold - m_hold) >= holdStep) {
        m_hold = hold;
    }
}

std::vector<float> VoiceProcessingFeed::processMicrophone(const std::vector<float>& samples)
{
    m_microphonePartial.insert(m_microphonePartial.end(), samples.begin(), samples.end());
    const size_t whole = m_microphonePartial.size() / frame * frame;
    for (size_t at = 0; at < whole; at += frame) {
        m_waiting.emplace_back(m_microphonePartial.begin() + long(at),
                               m_microphonePartial.begin() + long(at + frame));
        ++m_receivedFrames;
    }
    m_microphonePartial.erase(m_microphonePartial.begin(),
                              m_microphonePartial.begin() + long(whole));
    return release(false);
}

std::vector<float> VoiceProcessingFeed::flush()
{
    std::vector<float> processed = release(true);
    if (m_microphonePartial.empty()) {
        return processed;
    }
    const size_t count = m_microphonePartial.size();
    std::vector<float> last(frame, 0.0f);
    std::copy(m_microphonePartial.begin(), m_microphonePartial.end(), last.begin());
    m_microphonePartial.clear();
    processFrame(last.data());
    processed.insert(processed.end(), last.begin(), last.begin() + long(count));
    return processed;
}
