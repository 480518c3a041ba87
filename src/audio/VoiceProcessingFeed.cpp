#include "audio/VoiceProcessingFeed.h"

#include "audio/PCMLevel.h"
#include "platform/VoiceProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
constexpr size_t frame = VoiceProcessor::frameSamples;
constexpr qint64 frameMicroseconds = 10'000;
// The delay is estimated every quarter second over the last three seconds (one and more at the
// start of a call), and over the last second alone, so a delay that moved is followed within
// about a second however long the same delay held before.
constexpr int estimateEveryFrames = 25;
constexpr int estimateWindowFrames = 300;
constexpr int shortestWindowFrames = 100;
// Reference kept: what the estimate looks back over, and as much again arriving ahead.
constexpr size_t keptFrames = 2 * (estimateWindowFrames + VoiceProcessingFeed::maxDelayFrames);
// A reference frame quieter than this (about -50 dBFS) tells nothing of the delay.
constexpr float soundingLevel = 0.003f;
constexpr double trustedCorrelation = 0.5;
// A lag found in the last second alone moves the hold only when it stands out this clearly: a
// second of speech can match a wrong lag by chance, a moved echo matches at 0.9 and more.
constexpr double recentTrustedCorrelation = 0.8;
constexpr double recentLead = 0.3;
// A new lag must match better than the held one by this much: two lags that match about as
// well (a steady rhythm of speech) would otherwise take turns.
constexpr double betterBy = 0.05;
// Every change of the hold makes the canceller adapt anew: smaller ones are left to its filter.
constexpr int holdStep = 3;
// The furthest ahead of the microphone's present the reference is taken: what that needs is
// waited for, and the rest of the wait is left for a reference that comes late.
constexpr int mostAheadFrames = 6;
// Estimates of a stream's origin kept; the middle one counts.
constexpr size_t originEstimates = 9;
// How far the timeline may say the pairing is off, in frames, before it moves: less is left to
// the canceller, so a report's jitter does not make it adapt anew.
constexpr double pairingSlack = 0.75;
constexpr long long pairingSettleFrames = 30;
} // namespace

void VoiceProcessingFeed::Origin::add(std::optional<qint64> capturedAt, long long samplesBefore)
{
    if (!capturedAt) {
        return;
    }
    estimates.push_back(*capturedAt - samplesBefore * 1'000'000 / VoiceProcessor::rate);
    if (estimates.size() > originEstimates) {
        estimates.pop_front();
    }
}

std::optional<qint64> VoiceProcessingFeed::Origin::value() const
{
    if (estimates.empty()) {
        return std::nullopt;
    }
    std::vector<qint64> sorted(estimates.begin(), estimates.end());
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    return sorted[sorted.size() / 2];
}

VoiceProcessingFeed::VoiceProcessingFeed(std::unique_ptr<VoiceProcessor> processor)
    : m_processor(std::move(processor))
{}

VoiceProcessingFeed::~VoiceProcessingFeed() = default;

int VoiceProcessingFeed::resets() const
{
    return m_processor->resets();
}

std::vector<float> VoiceProcessingFeed::addReference(const std::vector<float>& samples,
                                                     std::optional<qint64> capturedAt)
{
    if (m_referenceGone) {
        return {};
    }
    m_referenceOrigin.add(capturedAt, m_referenceSamples);
    m_referenceSamples += qint64(samples.size());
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

void VoiceProcessingFeed::updatePairing()
{
    const auto microphone = m_microphoneOrigin.value();
    const auto reference = m_referenceOrigin.value();
    if (!microphone || !reference) {
        return;
    }
    const double frames = double(*microphone - *reference) / double(frameMicroseconds);
    if (!m_paired) {
        m_paired = true;
        m_pairing = std::llround(frames);
        return;
    }
    if (std::abs(frames - double(m_pairing)) <= pairingSlack) {
        m_pairingCandidate.reset();
        return;
    }
    // A move counts once the timeline has said so for a while: a loaded server's single report
    // can be off by a few cycles, and each move makes the canceller adapt anew.
    const long long target = std::llround(frames);
    if (!m_pairingCandidate || std::abs(*m_pairingCandidate - target) > 1) {
        m_pairingCandidate = target;
        m_candidateSince = m_microphoneFrames;
    } else if (m_microphoneFrames - m_candidateSince >= pairingSettleFrames) {
        m_pairing = target;
        m_pairingCandidate.reset();
    }
}

bool VoiceProcessingFeed::waitsForReference() const
{
    // Waited long enough, or the reference is gone, never came or has not come for as long: no
    // waiting.
    if (m_referenceGone || m_arrivedReference == 0 || m_waiting.size() > size_t(maxWaitFrames) ||
        m_receivedFrames - m_receivedAtReference > maxWaitFrames) {
        return false;
    }
    return m_microphoneFrames + m_pairing - m_hold >= m_arrivedReference;
}

std::vector<float> VoiceProcessingFeed::release(bool all)
{
    std::vector<float> processed;
    while (!m_waiting.empty()) {
        updatePairing();
        if (!all && waitsForReference()) {
            break;
        }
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
    // The reference frame rendered as this microphone frame was captured, held back as the echo
    // is.
    const long long unheld = m_microphoneFrames + m_pairing;
    const long long due = unheld - m_hold;
    static const std::vector<float> silence(frame, 0.0f);
    const bool here = !m_referenceGone && due >= m_firstReference && due < m_arrivedReference;
    m_processor->addReference(here ? m_reference[size_t(due - m_firstReference)].data()
                                   : silence.data());
    m_microphoneLevels.push_back({PCMLevel::rms({samples, frame}), unheld});
    if (m_microphoneLevels.size() > size_t(estimateWindowFrames)) {
        m_microphoneLevels.pop_front();
    }
    ++m_microphoneFrames;
    if (++m_framesToEstimate >= estimateEveryFrames) {
        m_framesToEstimate = 0;
        estimateDelay();
    }
    m_processor->processCapture(samples);
}

void VoiceProcessingFeed::estimateDelay()
{
    if (m_referenceGone || m_microphoneLevels.size() < size_t(shortestWindowFrames)) {
        return;
    }
    // The best lag over the latest `window` frames, how well it matches, and how well the held
    // one does there.
    struct Estimate
    {
        int lag = 0;
        double correlation = 0;
        double held = 0;
        bool sounding = false;
    };
    const auto estimate = [&](int window) {
        const size_t first = m_microphoneLevels.size() - size_t(window);
        int sounding = 0;
        for (size_t i = first; i < m_microphoneLevels.size(); ++i) {
            sounding += referenceLevel(m_microphoneLevels[i].reference) > soundingLevel ? 1 : 0;
        }
        Estimate result;
        result.sounding = sounding >= window / 4; // else too little played to tell a delay by
        if (!result.sounding) {
            return result;
        }
        const auto correlation = [&](int lag) {
            double sumM = 0, sumR = 0, sumMM = 0, sumRR = 0, sumMR = 0;
            for (size_t i = first; i < m_microphoneLevels.size(); ++i) {
                const double m = m_microphoneLevels[i].microphone;
                const double r = referenceLevel(m_microphoneLevels[i].reference - lag);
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
        // A server may hand out the reference after the echo it makes: as late as a frame
        // waits.
        for (int lag = -maxWaitFrames; lag <= maxDelayFrames; ++lag) {
            const double c = correlation(lag);
            if (c > result.correlation) {
                result.correlation = c;
                result.lag = lag;
            }
        }
        result.held = correlation(m_hold + holdMarginFrames);
        return result;
    };
    const auto holdFor = [](int lag) { return std::max(-mostAheadFrames, lag - holdMarginFrames); };
    // The whole window decides, unless it holds no clear lag and the last second alone does:
    // a weak first match never keeps a stronger later one out, and a moved delay is followed
    // before the window has forgotten the old one.
    const Estimate whole = estimate(int(m_microphoneLevels.size()));
    const Estimate recent = estimate(shortestWindowFrames);
    const Estimate* chosen = nullptr;
    if (whole.sounding && whole.correlation >= trustedCorrelation &&
        whole.correlation >= whole.held + betterBy) {
        chosen = &whole;
    }
    if (recent.sounding && recent.correlation >= recentTrustedCorrelation &&
        recent.correlation >= recent.held + recentLead) {
        chosen = &recent;
    }
    if (chosen && std::abs(holdFor(chosen->lag) - m_hold) >= holdStep) {
        m_hold = holdFor(chosen->lag);
    }
}

std::vector<float> VoiceProcessingFeed::processMicrophone(const std::vector<float>& samples,
                                                          std::optional<qint64> capturedAt)
{
    m_microphoneOrigin.add(capturedAt, m_microphoneSamples);
    m_microphoneSamples += qint64(samples.size());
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
