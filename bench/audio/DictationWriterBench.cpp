// The dictation writer path as a recording drives it, fed as fast as it will go: float blocks to
// 16-bit samples, metering, the file write, and a header checkpoint with its fsync every second of
// audio (into the temporary folder's file system, as a recording without a given file).
#include "audio/DictationPCMWriter.h"

#include "../../tests/support/ThreadWakeUps.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

// One second of speech-like sound in the blocks a 48 kHz microphone delivers after resampling
// (4096 frames: 1365 or 1366 samples at 16 kHz).
std::vector<std::vector<float>> oneSecondOfBlocks()
{
    std::vector<std::vector<float>> blocks;
    size_t at = 0;
    for (int n = 0; at < 16000; ++n) {
        const size_t size = std::min<size_t>(n % 3 == 2 ? 1366 : 1365, 16000 - at);
        std::vector<float> block(size);
        for (size_t i = 0; i < size; ++i) {
            const double t = double(at + i) / 16000.0;
            block[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) *
                             (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
        }
        blocks.push_back(std::move(block));
        at += size;
    }
    return blocks;
}

void BM_DictationWriterSixtyMinutes(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    const auto second = oneSecondOfBlocks();
    for (auto _ : state) {
        QTemporaryDir dir;
        DictationPCMWriter writer(dir.filePath("bench.wav"));
        for (int s = 0; s < seconds; ++s) {
            for (const auto& block : second) {
                writer.append(block);
            }
            if (s % 10 == 9) {
                writer.waitForQueue(); // keeps the queue short
            }
        }
        writer.stop();
        const auto snapshot = writer.snapshot();
        if (std::lround(snapshot.seconds) != seconds) {
            state.SkipWithError("audio was lost");
        }
    }
    state.counters["audio_seconds"] = seconds;
    state.counters["realtime_factor"] = benchmark::Counter(
        double(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The writer's thread fed at the microphone's pace, 20 ms blocks: its wake-ups a second (the
// goal: one a block, 50).
void BM_DictationWriterWakeUpsAtRealTime(benchmark::State& state)
{
    constexpr int blocks = 150; // three seconds
    double perSecond = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        DictationPCMWriter writer(dir.filePath("bench.wav"));
        const std::vector<float> block(320, 0.1f);
        const auto start = std::chrono::steady_clock::now();
        const qint64 before = threadWakeUps(QCoreApplication::applicationPid(), "dictation-audio");
        for (int n = 1; n <= blocks; ++n) {
            writer.append(block);
            std::this_thread::sleep_until(start + n * std::chrono::milliseconds(20));
        }
        const qint64 after = threadWakeUps(QCoreApplication::applicationPid(), "dictation-audio");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        perSecond = std::max(perSecond, double(after - before) / seconds);
        writer.stop();
    }
    state.counters["wake_ups_per_second"] = perSecond;
}

} // namespace

BENCHMARK(BM_DictationWriterWakeUpsAtRealTime)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DictationWriterSixtyMinutes)
    ->Arg(3600)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
