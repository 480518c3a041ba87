// What a sound server that stops answering costs the window, case by case, as the stall test
// sets it up: the longest stall of the window's thread from the fault on (the goal: 100 ms),
// and the sources' stop off it. Run under scripts/with-services.
#include "../QtBenchmarkMain.h"
#include "notes/ServerStallScenario.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using namespace ServerStallScenario;

const StallCase cases[] = {
    {"CallKilledStop", true, ServerFault::killed, StopMoment::stop},
    {"CallKilledQuit", true, ServerFault::killed, StopMoment::quit},
    {"CallFrozenStop", true, ServerFault::frozen, StopMoment::stop},
    {"CallFrozenAutomatic", true, ServerFault::frozen, StopMoment::automatic},
    {"CallFrozenQuit", true, ServerFault::frozen, StopMoment::quit},
    {"CallFrozenWhileConfiguringStop", true, ServerFault::frozenWhileConfiguring, StopMoment::stop},
    {"CallFrozenWhileConfiguringQuit", true, ServerFault::frozenWhileConfiguring, StopMoment::quit},
    {"RoomFrozenStop", false, ServerFault::frozen, StopMoment::stop},
    {"RoomFrozenAutomatic", false, ServerFault::frozen, StopMoment::automatic},
    {"RoomFrozenQuit", false, ServerFault::frozen, StopMoment::quit},
};

void BM_ServerStall(benchmark::State& state)
{
    const StallCase& c = cases[state.range(0)];
    state.SetLabel(c.name);
    StallFigures worst;
    for (auto _ : state) {
        const StallFigures f = run(c);
        if (!f.error.empty()) {
            state.SkipWithError(f.error.c_str());
            break;
        }
        worst.stopping = std::max(worst.stopping, f.stopping);
        worst.longest = std::max(worst.longest, f.longest);
        worst.own = std::max(worst.own, f.own);
        worst.sources = std::max(worst.sources, f.sources);
        worst.closing = std::max(worst.closing, f.closing);
    }
    state.counters["longest_stall_ms"] = double(worst.longest);
    state.counters["own_stall_ms"] = double(worst.own);
    state.counters["stop_turn_ms"] = double(worst.stopping);
    state.counters["sources_stop_ms"] = double(worst.sources);
    state.counters["recorder_stop_ms"] = double(worst.closing);
}

// The control: the same event loop left alone for as long as an automatic stop's case waits
// (about six seconds), no recording at all. What it shows is the machine's, not the program's.
void BM_IdleLoopControl(benchmark::State& state)
{
    qint64 longest = 0;
    qint64 own = 0;
    for (auto _ : state) {
        EventLoopStalls stalls;
        waitUntil([] { return false; }, 6'000);
        longest = std::max(longest, stalls.longestMs());
        own = std::max(own, stalls.longestOwnMs());
    }
    state.counters["longest_stall_ms"] = double(longest);
    state.counters["own_stall_ms"] = double(own);
}

} // namespace

BENCHMARK(BM_IdleLoopControl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerStall)
    ->DenseRange(0, int(std::size(cases)) - 1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    return runQtBenchmarks<QCoreApplication>(argc, argv);
}
