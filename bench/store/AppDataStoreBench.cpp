// Loading and saving a full history and a full dictionary through AppDataStore, with the
// defaults in memory (the store's own work) and in their file (with the atomic write).
#include "store/AppDataStore.h"
#include "store/PendingRecordingStore.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// One fixed instant serves both as the store's clock and as the time the entries are dated back
// from, so their age is the same on each run.
constexpr Timestamp now{800000000};

// Gives exactly length UTF-16 units. Each round appends the phrase without its first i % 7
// characters, so seed 3 drops 3, 4, 5, 6, then 0. Seeds that are 7 apart give the same text.
QString text(int length, int seed)
{
    const QString words =
        QStringLiteral("the quick brown fox jumps over the lazy dog Ünïcödé 🙂 ");
    QString out;
    // The last round starts below length and adds at most one phrase, so this room is enough
    // without growing the string again.
    out.reserve(length + words.size());
    for (int i = seed; out.size() < length; ++i)
        out += words.mid(i % 7);
    return out.left(length);
}

// 60 dictations of a few minutes each, still within a day so their context stays.
std::vector<TranscriptEntry> fullHistory()
{
    std::vector<TranscriptEntry> entries;
    for (int n = 0; n < 60; ++n) {
        DictationSessionSettings settings;
        settings.style = DictationStyle::polished;
        settings.application = QStringLiteral("org.mozilla.thunderbird");
        settings.language = QStringLiteral("en");
        settings.replyAssist = true;
        settings.contextBefore = text(4000, n);
        settings.contextAfter = text(1000, n + 1);
        settings.conversationContext = text(8000, n + 2);
        settings.model = DictationModel::hosted;
        settings.allowFallback = true;
        // Twenty copies of one entry: createUuid runs once, so all twenty share an id.
        settings.dictionary = std::vector<PersonalDictionaryEntry>(
            20, PersonalDictionaryEntry{QUuid::createUuid(),
                                        QStringLiteral("Kubernetes"),
                                        {QStringLiteral("cube and eighties")}});
        TranscriptEntry e;
        e.id = QUuid::createUuid();
        // Entry n is n minutes old, which puts the newest first and the last one 59 minutes back.
        e.createdAt = now.addSeconds(-60.0 * n);
        e.text = text(3000, n);
        e.rawText = text(3000, n + 3);
        e.source = QStringLiteral("Thunderbird");
        e.polished = true;
        e.recordingFileName = QStringLiteral("%1.wav").arg(n);
        e.dictationSettings = settings;
        entries.push_back(e);
    }
    return entries;
}

// The order of the members matters: defaults opens its file in folder, and the store is built from
// defaults and recordings. Destruction runs the other way round, so the store goes first and the
// folder last.
struct Fixture
{
    explicit Fixture(bool onDisk)
        : defaults(onDisk ? Defaults::open(folder.path(), QStringLiteral("bench"))
                          : Defaults::inMemory())
    {
        // Written straight under the store's key, so the set-up does not go through 60 calls of
        // addHistory.
        defaults->setData(AppDataStore::historyKey, Json::encodeList(fullHistory()));
        for (int w = 0; w < AppDataStore::maxWords; ++w) {
            QStringList forms;
            for (int f = 0; f < AppDataStore::maxSpokenForms; ++f)
                forms.append(QStringLiteral("heard form %1 of %2").arg(f).arg(w));
            // The number in the spelling keeps the words distinct, since text(40, w) repeats after
            // 7 words.
            dictionary.push_back(PersonalDictionaryEntry{
                QUuid::createUuid(), QStringLiteral("Spelling%1 %2").arg(w).arg(text(40, w)),
                forms});
        }
        defaults->setData(AppDataStore::dictionaryKey, Json::encodeList(dictionary));
    }

    QTemporaryDir folder;
    std::unique_ptr<Defaults> defaults;
    PendingRecordingStore recordings{folder.path() + QStringLiteral("/Pending Dictations")};
    AppDataStore store{*defaults, recordings, [] { return now; }};
    std::vector<PersonalDictionaryEntry> dictionary;
};

void loadHistory(benchmark::State& state)
{
    // The registered argument, 0 or 1, becomes the onDisk flag.
    Fixture f(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.history());
    state.counters["bytes"] = double(f.defaults->data(AppDataStore::historyKey)->size());
}

void saveHistory(benchmark::State& state)
{
    Fixture f(state.range(0));
    auto entry = f.store.history()[5];
    for (auto _ : state) {
        // Switches between two texts, so each save brings a change from the last one while the id
        // stays the same. The first pass writes "a", as the stored text is far longer.
        entry.text = entry.text == QStringLiteral("a") ? QStringLiteral("b") : QStringLiteral("a");
        f.store.addHistory(entry);
    }
}

void loadDictionary(benchmark::State& state)
{
    Fixture f(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.dictionaryEntries());
}

void saveDictionary(benchmark::State& state)
{
    Fixture f(state.range(0));
    // Needs more than 60 words in the dictionary. The copy is taken before the loop and keeps the
    // full list of forms while the stored word changes.
    const auto word = f.store.dictionaryEntries()[60];
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        // Alternates between all the forms and all but the first under the same id, so one save
        // differs from the next.
        const bool saved = f.store.saveReviewedSpelling(
            word.spelling, flip ? word.spokenForms : word.spokenForms.mid(1), word.id);
        if (!saved)
            state.SkipWithError("not saved");
    }
}

// The main thread's cost of one set of a full history in the domain file: one set per
// repetition, so the median over the repetitions is the cost a dictation's history write adds.
void setFullHistory(benchmark::State& state)
{
    Fixture f(true);
    const QByteArray history = *f.defaults->data(AppDataStore::historyKey);
    // Both words have 11 letters, so the size stays the same while the content differs. The search
    // is case-sensitive: it changes each entry's source but not its application name. The
    // replacement works on a copy.
    const QByteArray changed = QByteArray(history).replace("Thunderbird", "Thunderbirb");
    for (auto _ : state)
        f.defaults->setData(AppDataStore::historyKey, changed);
}

} // namespace

// Argument: 0 with the defaults in memory, 1 with their file.
BENCHMARK(loadHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(saveHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(loadDictionary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(saveDictionary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// A single iteration, because a second one would set bytes that are already there; each repetition
// builds a new fixture instead.
BENCHMARK(setFullHistory)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
