// A first pass of a large library, and how long the main thread went without a turn meanwhile.
// On an idle machine the longest stall stays under 250 ms; a stall above it is reported as an
// error.
#include "LargeLibrary.h"
#include "store/PendingRecordingStore.h"
#include "support/EventLoopStalls.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

constexpr qint64 stallBoundMs = 250;

void BM_FirstPassOfALargeLibrary(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        auto defaults = Defaults::inMemory();
        PendingRecordingStore recordings(folder.filePath("Pending"));
        auto lock = std::make_shared<std::mutex>();
        const QString notesRoot = folder.filePath("Notes");
        WorkspaceSync sync(*defaults, recordings, notesRoot, lock);
        WebLibrary web;
        fillLargeLibrary(sync, NotesStore(notesRoot, lock), web);
        state.ResumeTiming();

        EventLoopStalls timerGaps;
        TurnGaps turnGaps;
        TaskRunner::run(sync.sync("acct-1", "token"));
        turnGaps.stop();

        state.PauseTiming();
        state.counters["longest_stall_ms"] = double(turnGaps.longestMs());
        state.counters["longest_timer_gap_ms"] = double(timerGaps.longestMs());
        if (web.saves().size() < 200 + 220)
            state.SkipWithError("the pass did not save every record");
        else if (turnGaps.longestMs() >= stallBoundMs)
            state.SkipWithError("the main thread stalled for 250 ms or more");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstPassOfALargeLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
