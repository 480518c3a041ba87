// The note page over a three-hour call (2,000 passages, a full summary, 200 bookmarks), driven
// as the figures test drives it (tests/pages/notes/ThreeHourNote.h), each step timed until the
// page paints it. The goals: the transcript's first paint within 1,000 ms, a player tick within
// 20 ms, a find keystroke within a frame (16 ms), also when its matches are scattered through
// the note and rows not built yet come into view. Each step reports its median and its slowest;
// the first paint of the summary and the bookmarks, a scroll step and the summary's points placed
// (off the main thread) are reported too. Run with a display, or QT_QPA_PLATFORM=offscreen.
#include "../QtBenchmarkMain.h"
#include "pages/notes/ThreeHourNote.h"
#include "ui/Theme.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>

namespace {

using ThreeHourNote::Page;

// Each iteration is one step, timed by `step` in milliseconds.
void timeSteps(benchmark::State& state, double goalMs, const std::function<double(int)>& step)
{
    std::vector<double> times;
    for (auto _ : state) {
        const double ms = step(int(times.size()));
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    state.counters["median_ms"] = median(times);
    state.counters["slowest_ms"] = *std::max_element(times.begin(), times.end());
    if (goalMs > 0)
        state.counters["goal_ms"] = goalMs;
}

// The transcript shown and playing, as the user finds a passage while listening.
void openPlaying(Page& page)
{
    page.open(NoteTab::transcript);
    page.player().play(0);
    page.settle();
}

void BM_FirstPaint(benchmark::State& state)
{
    const auto tab = NoteTab(state.range(0));
    const std::map<NoteTab, double> goals = {{NoteTab::transcript, 1'000}};
    state.SetLabel(tab == NoteTab::summary      ? "summary"
                   : tab == NoteTab::transcript ? "transcript"
                                                : "bookmarks");
    Page page(false);
    timeSteps(state, goals.contains(tab) ? goals.at(tab) : 0, [&](int) { return page.open(tab); });
}

void BM_SummaryPointsPlaced(benchmark::State& state)
{
    Page page(false);
    timeSteps(state, 0, [&](int) {
        QElapsedTimer timer;
        timer.start();
        page.open(NoteTab::summary);
        waitUntil([&] { return page.view().summaryTab()->groupsPlaced(); });
        return ThreeHourNote::since(timer);
    });
}

void BM_PlayerTick(benchmark::State& state)
{
    Page page(false);
    openPlaying(page);
    // One passage further each tick.
    timeSteps(state, 20, [&](int i) { return page.tick(i * 5'400 + 2'000).ms; });
}

void BM_ScrollStep(benchmark::State& state)
{
    Page page(false);
    openPlaying(page);
    timeSteps(state, 0, [&](int) { return page.scrollStep().ms; });
}

// Keys whose matches are built already.
void BM_FindKeystroke(benchmark::State& state)
{
    Page page(false);
    openPlaying(page);
    const QString typed = QStringLiteral("release budget");
    timeSteps(state, 16, [&](int i) {
        if (i > 0 && i % typed.size() == 0) {
            page.find()->clear();
            page.settle();
        }
        return page.type(typed[i % typed.size()]).ms;
    });
}

// "passage 19" typed into a page opened anew each time: its matches lie all through the note,
// and rows not built yet come into view.
void BM_FindScatteredMatches(benchmark::State& state)
{
    Page page(false);
    const QString typed = QStringLiteral("passage 19");
    timeSteps(state, 16, [&](int i) {
        if (i % typed.size() == 0)
            openPlaying(page);
        return page.type(typed[i % typed.size()]).ms;
    });
}

} // namespace

BENCHMARK(BM_FirstPaint)
    ->Arg(int(NoteTab::summary))
    ->Arg(int(NoteTab::transcript))
    ->Arg(int(NoteTab::highlights))
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPointsPlaced)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerTick)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollStep)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindKeystroke)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindScatteredMatches)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv, [](QApplication& app) { Theme::apply(app); });
}
