// The canceller's processor time per second of call audio: what the speakers play and the
// microphone (its echo 120 ms later at -6 dB, under speech of its own) fed as the server delivers
// them, 20 ms pieces of each, through the feed's delay estimate and webrtc's audio processing.
#include "audio/VoiceProcessingFeed.h"
#include "platform/VoiceProcessor.h"

#include "../../tests/support/Syllables.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr size_t rate = VoiceProcessor::rate;
constexpr size_t piece = rate / 50;

void BM_VoiceProcessingSecondOfCall(benchmark::State& state)
{
    constexpr size_t seconds = 30;
    const auto far = syllables(seconds * rate, 1, 3);
    const auto near = syllables(seconds * rate, 2, 2.2);
    std::vector<float> mic(far.size());
    const size_t delay = 120 * rate / 1000;
    for (size_t i = 0; i < mic.size(); ++i) {
        mic[i] = near[i] * 0.5f + (i >= delay ? 0.5f * far[i - delay] : 0.0f);
    }
    VoiceProcessingFeed feed(VoiceProcessor::create());
    size_t at = 0;
    const auto second = [&] {
        for (size_t end = at + rate; at < end; at += piece) {
            const size_t from = at % mic.size();
            benchmark::DoNotOptimize(
                feed.addReference({far.begin() + long(from), far.begin() + long(from + piece)}));
            benchmark::DoNotOptimize(feed.processMicrophone(
                {mic.begin() + long(from), mic.begin() + long(from + piece)}));
        }
    };
    for (int s = 0; s < 5; ++s) {
        second(); // converged, its delay found
    }
    for (auto _ : state) {
        second();
    }
    // Processor time per iteration is per second of call: its share of one core.
    state.counters["audio_seconds"] = benchmark::Counter(double(state.iterations()));
    state.counters["resets"] = feed.resets();
}

} // namespace

BENCHMARK(BM_VoiceProcessingSecondOfCall)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
