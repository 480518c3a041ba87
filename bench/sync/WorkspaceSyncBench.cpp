// A first pass of a large library, and how long the main thread went without a turn meanwhile.
// On an idle machine the longest stall stays under 250 ms; a stall above it is reported as an
// error.
#include "LargeLibrary.h"
#include "store/PendingRecordingStore.h"
#include "support/EventLoopStalls.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <benchmark/benchmark.h>

#include <memory>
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

// A new computer receiving a library of notes: the whole first pass, and the longest time the
// main thread went without a turn. The web library answers from memory; the notes and the state
// are written to disk as on a real computer.
constexpr qint64 receivingStallBoundMs = 100;

void BM_NewComputerReceivesNotes(benchmark::State& state)
{
    const auto count = qsizetype(state.range(0));
    const char* failure = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<QTemporaryDir>();
        WebLibrary web;
        for (qsizetype n = 0; n < count; ++n) {
            Note note;
            note.id = QUuid::createUuid();
            note.title = QString("Meeting %1").arg(n);
            note.state = NoteState::ready;
            note.createdAt = Timestamp::fromUnixSeconds(1700000000 + double(n));
            note.durationMs = 120'000;
            for (int t = 0; t < 12; ++t)
                note.turns.push_back(
                    {t % 2 ? "you" : "them", t * 10'000, (t + 1) * 10'000,
                     QString("Turn %1 of meeting %2, about the plan.").arg(t).arg(n)});
            web.put(*WorkspaceSync::noteRecord(note));
        }
        {
            const auto defaults = Defaults::open(folder->filePath("settings"), "ondrel");
            PendingRecordingStore recordings(folder->filePath("Pending"));
            WorkspaceSync sync(*defaults, recordings, folder->filePath("Notes"),
                               std::make_shared<std::mutex>());
            // Answered on a worker, as the network answers: making a large answer is the
            // service's work, not the main thread's.
            QThreadPool service;
            sync.transport = [&web,
                              &service](QJsonObject body, QString,
                                        std::stop_token) -> QCoro::Task<WorkspaceSync::Answer> {
                // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
                QFuture<WorkspaceSync::Answer> answered =
                    QtConcurrent::run(&service, [&web, body] { return web.handle(body); });
                co_return co_await answered;
            };
            state.ResumeTiming();

            TurnGaps turnGaps;
            TaskRunner::run(sync.sync("acct-1", "token"));
            turnGaps.stop();

            state.PauseTiming();
            state.counters["longest_stall_ms"] = double(turnGaps.longestMs());
            state.counters["longest_busy_ms"] = double(turnGaps.longestBusyMs());
            if (qsizetype(sync.notes.loadAll().size()) != count)
                failure = "the pass did not receive every note";
            else if (turnGaps.longestMs() >= receivingStallBoundMs)
                state.SetLabel("the main thread stalled for 100 ms or more");
        }
        folder.reset();
        state.ResumeTiming();
    }
    // Reported once the timing is over: a benchmark that reports an error takes no more timing.
    if (failure)
        state.SkipWithError(failure);
}
BENCHMARK(BM_NewComputerReceivesNotes)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
