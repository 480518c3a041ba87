// The History page over 60 long entries, every other one still waiting for its transcription,
// driven as its figures test drives it (tests/pages/HistoryFigures.h): the time from selecting
// the page to its first row's paint (the goal: 500 ms) and a wheel step down the list until it
// shows (100 ms). Run with a display, or QT_QPA_PLATFORM=offscreen.
#include "../QtBenchmarkMain.h"
#include "pages/HistoryFigures.h"
#include "ui/Theme.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

// The test's fixture outside a test.
struct Page : HistoryFigures::Figures
{
    void TestBody() override {}
};

void report(benchmark::State& state, const std::vector<double>& times, double goalMs)
{
    state.counters["median_ms"] = median(times);
    state.counters["slowest_ms"] = *std::max_element(times.begin(), times.end());
    state.counters["goal_ms"] = goalMs;
}

void BM_OpenHistory(benchmark::State& state)
{
    Page page;
    const std::unique_ptr<MainAppView> window = page.showWindow();
    std::vector<double> times;
    for (auto _ : state) {
        times.push_back(page.open());
        state.SetIterationTime(times.back() / 1000);
    }
    report(state, times, 500);
}

void BM_ScrollHistory(benchmark::State& state)
{
    Page page;
    const std::unique_ptr<MainAppView> window = page.showWindow();
    page.open();
    waitUntil([&] { return page.history->allRowsBuilt(); });
    std::vector<double> times;
    for (auto _ : state) {
        times.push_back(page.scrollStep());
        state.SetIterationTime(times.back() / 1000);
    }
    report(state, times, 100);
}

} // namespace

BENCHMARK(BM_OpenHistory)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollHistory)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv, [](QApplication& app) { Theme::apply(app); });
}
