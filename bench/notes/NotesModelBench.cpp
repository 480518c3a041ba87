// The notes controller over a folder of 100 notes, ten of them three-hour calls (386 sections
// with their timed words, 2,000 turns: a note file of megabytes): loading at launch (time, and
// the longest the main thread's event loop stood still), filtering the list as a search is
// typed, and one transcript edit of a three-hour note; and quitting while a three-hour call's
// audio is joined (the goal: 100 ms, the partial file deleted).
#include "audio/WaveFileWriter.h"
#include "notes/controller/NotesModel.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NoteAudioExporting.h"
#include "notes/store/NotesStore.h"
#include "service/UnreachableNotesService.h"

#include "../../tests/support/EventLoopStalls.h"
#include "../../tests/support/LongNotes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <unistd.h>

namespace {

using LongNotes::noteCount;

// Leaves the audio files out of the benchmarks that share the folder, so their times hold no
// encoding.
class NoExporter : public NoteAudioExporting
{
public:
    void exportAudio(const std::vector<NoteAudioPiece>&, const QString&) override {}
};

// The folder is made once for every benchmark.
struct Folder
{
    Folder()
    {
        NotesStore store(dir.path());
        for (int i = 0; i < noteCount; ++i) {
            const Note n = LongNotes::note(i);
            store.create(n);
            // Keeps the first note that has sections; the edit benchmark looks it up by its id
            // later.
            if (!longNote && n.sections.size() > 0) {
                longNote = n;
            }
        }
    }
    QTemporaryDir dir;
    std::optional<Note> longNote;
};

Folder& folder()
{
    // Built at the first call and kept until the program exits, when the temporary folder is
    // removed. Changes made by one benchmark are therefore there for those that run after it.
    static Folder f;
    return f;
}

struct Controller
{
    Controller()
    {
        NotesEnvironment env;
        // A new store over the shared folder, so each controller starts with nothing loaded.
        env.store = std::make_shared<NotesStore>(folder().dir.path());
        env.service = &service;
        env.exporter = &exporter;
        env.clock = SignInClock::live();
        env.now = &Timestamp::now;
        model = std::make_unique<NotesModel>(std::move(env), true);
    }
    UnreachableNotesService service;
    NoExporter exporter;
    // Declared last so that it is destroyed first: the model holds plain pointers to the service
    // and the exporter above.
    std::unique_ptr<NotesModel> model;
};

void BM_LoadHundredNotes(benchmark::State& state)
{
    // Makes the notes before the loop; otherwise the first iteration would be charged for writing
    // a hundred of them.
    folder();
    qint64 longestStall = 0;
    for (auto _ : state) {
        Controller c;
        EventLoopStalls stalls;
        QCoro::waitFor(c.model->load());
        longestStall = std::max(longestStall, stalls.longestMs());
        if (c.model->notes().size() != noteCount) {
            state.SkipWithError("not every note loaded");
        }
    }
    state.counters["longest_main_thread_stall_ms"] = double(longestStall);
}

void BM_VisibleNotesPerKeystroke(benchmark::State& state)
{
    Controller c;
    QCoro::waitFor(c.model->load());
    const QString typed = QStringLiteral("numbers");
    qsizetype keystroke = 0;
    for (auto _ : state) {
        // Types the word one letter at a time and starts again: keystroke 0 searches "n", 6
        // searches "numbers", 7 "n" again.
        c.model->setSearch(typed.left(keystroke % typed.size() + 1));
        benchmark::DoNotOptimize(c.model->visibleNotes());
        ++keystroke;
    }
}

// The search alone, without copying the notes out.
void BM_MatchesPerKeystroke(benchmark::State& state)
{
    Controller c;
    QCoro::waitFor(c.model->load());
    const QString typed = QStringLiteral("numbers");
    qsizetype keystroke = 0;
    for (auto _ : state) {
        const QString search = typed.left(keystroke % typed.size() + 1);
        int found = 0;
        for (const Note& n : c.model->notes()) {
            // A match adds 1. The sum is handed to DoNotOptimize so that the compiler can't drop
            // the search.
            found += n.matches(search);
        }
        benchmark::DoNotOptimize(found);
        ++keystroke;
    }
}

void BM_EditTurnOnAThreeHourNote(benchmark::State& state)
{
    Controller c;
    QCoro::waitFor(c.model->load());
    const QUuid id = folder().longNote->id;
    qint64 longestStall = 0;
    for (auto _ : state) {
        // A copy, read anew each round: the edit before it changed the turn, and editTurn is given
        // the turn as it stands now.
        const Note current = *std::find_if(c.model->notes().begin(), c.model->notes().end(),
                                           [&](const Note& n) { return n.id == id; });
        const NoteTurn target = current.turns[1'000];
        // The suffix is added to the current text, so every round is a real change and the turn
        // grows by nine characters each time.
        const QString text = target.text + QStringLiteral(" (edited)");
        // Starts after the copying above, so the stall figure belongs to the edit alone.
        EventLoopStalls stalls;
        const bool saved =
            QCoro::waitFor(c.model->editTurn(id, 1'000, target, text, QStringLiteral("Anna Berg")));
        longestStall = std::max(longestStall, stalls.longestMs());
        if (!saved) {
            state.SkipWithError("the edit was refused");
        }
    }
    state.counters["longest_main_thread_stall_ms"] = double(longestStall);
}

// The notes controller released (the program quits) while it joins a three-hour call's audio:
// 386 sections of 30 s, one file linked under each name.
void BM_QuitDuringAThreeHourExport(benchmark::State& state)
{
    constexpr qint64 sections = 386;
    qint64 longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        auto store = std::make_shared<NotesStore>(dir.path());
        Note note;
        note.id = QUuid::createUuid();
        note.state = NoteState::finishing;
        note.createdAt = Timestamp::now();
        // The end of the last section: 386 * 28,000 + 2,000 = 385 * 28,000 + 30,000 = 10,810,000
        // ms.
        note.durationMs = sections * 28'000 + 2'000;
        for (qint64 i = 0; i < sections; ++i) {
            note.sections.push_back({i, i * 28'000, i * 28'000 + 30'000, true, true, {}, {}});
        }
        store->create(note);
        const QString first = store->sectionAudioURL(note.id, 0);
        {
            WaveFileWriter wave(first);
            // 480,000 equal samples, 30 s at 16,000 a second. The content doesn't matter here,
            // only the amount.
            wave.write(std::vector<qint16>(30 * 16'000, 1'000));
            wave.close();
        }
        // Hard links give every section its own file name while the disk holds the audio once, so
        // setup stays quick and the exporter still reads 386 full sections.
        for (qint64 i = 1; i < sections; ++i) {
            ::link(QFile::encodeName(first).constData(),
                   QFile::encodeName(store->sectionAudioURL(note.id, i)).constData());
        }
        UnreachableNotesService service;
        // The real exporter, unlike the other benchmarks here, because its work is what quitting
        // has to interrupt. It is declared before the model and so outlives it.
        AACNoteExporter exporter;
        NotesEnvironment env;
        env.store = store;
        env.service = &service;
        env.exporter = &exporter;
        env.clock = SignInClock::live();
        env.now = &Timestamp::now;
        auto model = std::make_unique<NotesModel>(std::move(env), true);
        QCoro::waitFor(model->load());
        const QDir folder(QFileInfo(first).absolutePath());
        // True once a partial file has bytes in it, which shows that the export is under way and
        // not merely planned.
        const auto growing = [&] {
            const QStringList files = folder.entryList({QStringLiteral("export-*")}, QDir::Files);
            return !files.isEmpty() && QFileInfo(folder.filePath(files[0])).size() > 0;
        };
        QElapsedTimer waiting;
        waiting.start();
        // The event loop has to keep turning for the controller to make progress. The wait ends
        // after 20 s, so an export that doesn't start gives an error instead of a hang.
        while (!growing() && waiting.elapsed() < 20'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        if (!growing()) {
            state.SkipWithError("the export did not start");
            break;
        }
        state.ResumeTiming();
        QElapsedTimer quitting;
        quitting.start();
        // Releases the only owner of the controller, so its whole destruction runs here, on this
        // thread, and is what gets measured.
        model.reset();
        longest = std::max(longest, quitting.elapsed());
        state.PauseTiming();
        // Looked at right after the release, with no event loop turn between: the partial file
        // must be gone by the time the destructor returns.
        if (!folder.entryList({QStringLiteral("export-*")}, QDir::Files).isEmpty()) {
            state.SkipWithError("a partial file was left");
        }
        state.ResumeTiming();
    }
    // The slowest of the iterations, since the goal applies to every quit and an average could
    // hide a slow one.
    state.counters["longest_quit_ms"] = double(longest);
}

} // namespace

BENCHMARK(BM_QuitDuringAThreeHourExport)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_LoadHundredNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// No fixed number of iterations: a keystroke is short and leaves the notes unchanged, so the
// library may repeat it until the time is steady.
BENCHMARK(BM_VisibleNotesPerKeystroke)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchesPerKeystroke)->Unit(benchmark::kMicrosecond);
// Registered last because it changes a note in the shared folder; the benchmarks above see the
// notes as they were made.
BENCHMARK(BM_EditTurnOnAThreeHourNote)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
