// A long transcript's scroll bar dragged to its end, as the widget test drags it: the longest
// turn of the event loop (the goal: 50 ms) and the time until the last passage shows.
// Run with a display, or QT_QPA_PLATFORM=offscreen.
#include "../QtBenchmarkMain.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/TranscriptDrag.h"

#include <QApplication>
#include <QScrollArea>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

void BM_DragToTheEndOfALongTranscript(benchmark::State& state)
{
    const int passages = int(state.range(0));
    Note note;
    note.id = QUuid::createUuid();
    note.state = NoteState::ready;
    note.source = NoteSource::call;
    note.turnsFinal = true;
    for (int i = 0; i < passages; ++i)
        note.turns.push_back({i % 2 ? Note::youSpeaker : Note::themSpeaker, i * 5'000,
                              i * 5'000 + 4'000,
                              QStringLiteral("Passage %1 about the budget.").arg(i)});
    qint64 longest = 0;
    qint64 shown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QScrollArea scroll;
        auto* tab = new NoteTranscriptTab(note, false, {}, nullptr, {});
        scroll.setWidget(tab);
        scroll.setWidgetResizable(true);
        scroll.resize(700, 500);
        scroll.show();
        // The first paint is no turn of the drag.
        waitUntil([&] { return tab->passages()->shownCount() > 0; });
        QCoreApplication::processEvents();
        state.ResumeTiming();
        const TranscriptDrag::Figures drag =
            TranscriptDrag::dragToTheEnd(scroll, *tab->passages(), passages);
        if (!drag.lastShown) {
            state.SkipWithError("the last passage did not show");
            break;
        }
        longest = std::max(longest, drag.longestTurnMs);
        shown = std::max(shown, drag.shownMs);
    }
    state.counters["longest_turn_ms"] = double(longest);
    state.counters["last_shown_ms"] = double(shown);
}

} // namespace

BENCHMARK(BM_DragToTheEndOfALongTranscript)
    ->Arg(2'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv);
}
