// A synthetic three-hour call note of 2,000 turns (about 27,000 words, a few introductions and
// hand-overs): one transcript edit on it, the speaker-name suggestions over it, and its share
// document.
#include "notes/processing/SpeakerNameSuggester.h"
#include "notes/store/NoteEditing.h"
#include "notes/store/NoteExport.h"

#include <benchmark/benchmark.h>

namespace {

// 2,000 turns of 5,400 ms come to 10,800,000 ms, which is three hours. The edit benchmarks index
// turn 1,000, so the count has to stay above that.
constexpr int turnCount = 2'000;
constexpr qint64 turnMs = 5'400;

const QStringList vocabulary = {"we",      "should", "ship",   "the",  "release", "on",
                                "Friday,", "and",    "then",   "look", "at",      "numbers.",
                                "Anna",    "owns",   "launch", "plan", "okay?",   "right"};

Note threeHourNote()
{
    Note note;
    note.id = QUuid::createUuid();
    note.title = QStringLiteral("Planning");
    note.state = NoteState::ready;
    note.turnsFinal = true;
    note.source = NoteSource::call;
    note.durationMs = turnCount * turnMs;
    qint64 word = 0;
    for (int i = 0; i < turnCount; ++i) {
        QStringList words;
        // Turns 0, 400, 800, 1200 and 1600: all even, so this name is spoken on the `youSpeaker`
        // side.
        if (i % 400 == 0) {
            words.append(QStringLiteral("Hello, this is Anna Berg."));
        } else if (i % 400 == 201) {
            words.append(QStringLiteral("Hi all, I'm Sam Ortiz."));
        }
        // `word` runs on across turns. With 13 words a turn from 18 entries, a turn's run of words
        // recurs only 18 turns later.
        for (int n = 0; n < 13; ++n, ++word) {
            words.append(vocabulary[word % vocabulary.size()]);
        }
        if (i % 150 == 0) {
            words.append(QStringLiteral("Over to you, Sam Ortiz."));
        }
        // Turns touch without gaps: each ends where the next starts, and the last ends at
        // `durationMs`.
        note.turns.push_back({i % 2 ? Note::themSpeaker : Note::youSpeaker, i * turnMs,
                              (i + 1) * turnMs, words.join(u' ')});
    }
    note.highlights = {{QUuid::createUuid(), 3'600'000, QStringLiteral("Budget")}};
    return note;
}

const Note& shared()
{
    // Built at the first call, which each benchmark makes before its timed loop. It is shared and
    // const, so the editing benchmarks work on copies.
    static const Note note = threeHourNote();
    return note;
}

// The edit the transcript sheet sends: a passage in the middle split in two and renamed.
void BM_ReplaceTurn(benchmark::State& state)
{
    const Note& source = shared();
    const QString text = source.turns[1'000].text + QStringLiteral("\n\nAnd one more thing.");
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy each iteration, untimed, since the edit changes the note. Its destruction
        // at the end of the iteration is still timed.
        Note note = source;
        state.ResumeTiming();
        const bool changed = NoteEditing::replaceTurn(note, 1'000, text, QStringLiteral("Dana"));
        benchmark::DoNotOptimize(changed);
        // The blank line in `text` makes two turns of one, so 2,000 become 2,001.
        if (!changed || note.turns.size() != std::size_t(turnCount + 1)) {
            state.SkipWithError("the edit did not apply");
        }
    }
}

// With the copy of the note that an edit under the store's lock makes.
void BM_CopyAndReplaceTurn(benchmark::State& state)
{
    const Note& source = shared();
    const QString text = source.turns[1'000].text + QStringLiteral("\n\nAnd one more thing.");
    for (auto _ : state) {
        // Here the copy is inside the timing.
        Note note = source;
        benchmark::DoNotOptimize(NoteEditing::replaceTurn(note, 1'000, text, "Dana"));
    }
}

void BM_SpeakerNameSuggestions(benchmark::State& state)
{
    const Note& note = shared();
    for (auto _ : state) {
        const auto suggestions = SpeakerNameSuggester::suggestions(note);
        if (suggestions.size() != 2) {
            state.SkipWithError("expected a name for each side");
        }
        benchmark::DoNotOptimize(suggestions);
    }
}

void BM_ShareDocument(benchmark::State& state)
{
    const Note& note = shared();
    for (auto _ : state) {
        // A fixed UTC zone keeps the machine's own time zone out of the input.
        benchmark::DoNotOptimize(NoteExport::share(note, QTimeZone::utc()));
    }
}

} // namespace

BENCHMARK(BM_ReplaceTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAndReplaceTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpeakerNameSuggestions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareDocument)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
