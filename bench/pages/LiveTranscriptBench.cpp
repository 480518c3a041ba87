// A live note's transcript stream over a long meeting (2,000 passages), fed one transcribed
// section more at a time as the live view feeds it (tests/pages/notes/LiveTranscriptSnapshots.h):
// each snapshot applied and painted. The goal: within a frame (16 ms). Run with a display, or
// QT_QPA_PLATFORM=offscreen.
#include "../QtBenchmarkMain.h"
#include "pages/notes/LiveTranscriptSnapshots.h"
#include "support/PaintWatch.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

void BM_NewSnapshotOfALongNote(benchmark::State& state)
{
    const int passages = int(state.range(0));
    LiveTranscriptSnapshots::Stream s(false);
    s.waitUntilExposed();
    s.stream.setTurns(LiveTranscriptSnapshots::passages(passages));
    const QScrollBar* bar = s.stream.scrollArea()->verticalScrollBar();
    waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); });
    std::vector<double> times;
    for (auto _ : state) {
        const double ms =
            LiveTranscriptSnapshots::applySnapshot(s.stream, passages + 1 + int(times.size()));
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    state.counters["median_ms"] = median(times);
    state.counters["slowest_ms"] = *std::max_element(times.begin(), times.end());
    state.counters["goal_ms"] = 16;
}

} // namespace

BENCHMARK(BM_NewSnapshotOfALongNote)
    ->Arg(2'000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv, [](QApplication& app) { Theme::apply(app); });
}
