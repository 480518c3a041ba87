#include "platform/VoiceProcessor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>

struct VoiceProcessor::Engine
{
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream{rate, 1};
};

std::unique_ptr<VoiceProcessor> VoiceProcessor::create()
{
    webrtc::Config config;
    // The echo reaches the microphone later than the reference by the output's latency plus the
    // room: the canceller estimates that delay from the signals, over a filter long enough for
    // a room's reverberation.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // No gain control: the user's microphone level is theirs.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    auto engine = std::make_unique<Engine>();
    engine->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!engine->apm) {
        return nullptr;
    }
    webrtc::AudioProcessing& apm = *engine->apm;
    // The filter removes the echo; the least suppression on top of it keeps the most of the near
    // side while both talk (8 dB down in the call tests, 10 with the moderate level).
    if (apm.echo_cancellation()->enable_drift_compensation(false) != 0 ||
        apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
            0 ||
        apm.echo_cancellation()->Enable(true) != 0 ||
        apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) != 0 ||
        apm.noise_suppression()->Enable(true) != 0 || apm.high_pass_filter()->Enable(true) != 0) {
        return nullptr;
    }
    return std::unique_ptr<VoiceProcessor>(new VoiceProcessor(std::move(engine)));
}

VoiceProcessor::VoiceProcessor(std::unique_ptr<Engine> engine)
    : m_engine(std::move(engine))
{}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::addReference(const float* frame)
{
    std::array<float, frameSamples> unused;
    const float* source[] = {frame};
    float* destination[] = {unused.data()};
    m_engine->apm->ProcessReverseStream(source, m_engine->stream, m_engine->stream, destination);
}

void VoiceProcessor::processCapture(float* frame)
{
    std::array<float, frameSamples> out;
    const float* source[] = {frame};
    float* destination[] = {out.data()};
    // The delay is found from the signals; this is only where the search starts.
    m_engine->apm->set_stream_delay_ms(0);
    const int error =
        m_engine->apm->ProcessStream(source, m_engine->stream, m_engine->stream, destination);
    // A converged canceller can turn out samples that are no numbers (an echo that is an exact
    // copy of the reference, as a digital loopback makes), and every frame after them would
    // be the same: the microphone's own frame stands in, and the canceller starts again.
    const bool failed = error != webrtc::AudioProcessing::kNoError &&
                        error != webrtc::AudioProcessing::kBadStreamParameterWarning;
    if (failed || !std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); })) {
        m_engine->apm->Initialize();
        ++m_resets;
        return;
    }
    std::copy(out.begin(), out.end(), frame);
}
