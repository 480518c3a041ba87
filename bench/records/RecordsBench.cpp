/*
 * Times four jobs on records: decoding a saved history, parsing the same bytes without building
 * entries, normalizing a spoken trigger and detecting a writing destination from an application
 * identity. The two history benchmarks get their input from one helper before their loops start,
 * so the difference between their times is roughly the cost of turning parsed JSON into entries.
 * The other two call a single function on one fixed string.
 */
#include "platform/JsonCoding.h"
#include "records/TextNormalization.h"
#include "records/TranscriptEntry.h"
#include "records/WritingDestinations.h"

#include <benchmark/benchmark.h>

namespace {

// The largest history the store keeps (60 entries), each with its settings and a full dictionary
// of 120 words with 8 heard forms each.
QByteArray historyBytes(int entries)
{
    // Built once and handed to the settings of each entry, so 60 entries repeat the same 120 words
    // and 960 forms.
    std::vector<PersonalDictionaryEntry> dictionary;
    for (int i = 0; i < 120; ++i) {
        QStringList forms;
        for (int f = 0; f < 8; ++f)
            forms << QStringLiteral("word %1 form %2").arg(i).arg(f);
        dictionary.push_back({QUuid::createUuid(), QStringLiteral("Word%1").arg(i), forms});
    }
    std::vector<TranscriptEntry> history;
    for (int i = 0; i < entries; ++i) {
        DictationSessionSettings settings{DictationStyle::polished, QStringLiteral("com.slack"),
                                          QStringLiteral("en"), false, dictionary};
        settings.model = DictationModel::hosted;
        // Each entry has its own id and a time one second after the one before: entry 59 is at
        // 787654380.
        history.push_back({QUuid::createUuid(), Timestamp{787654321.0 + i}, QString(200, u'x'),
                           QStringLiteral("Slack"), true, std::nullopt, std::nullopt, settings,
                           QString(200, u'y')});
    }
    return Json::encodeList(history);
}

void decodeHistory(benchmark::State& state)
{
    const QByteArray bytes = historyBytes(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::decodeList<TranscriptEntry>(bytes));
    // Reported beside the time, so a slower run can be told from a larger input.
    state.counters["bytes"] = double(bytes.size());
}
// The JSON parse alone, for comparison with the whole decode.
void parseHistory(benchmark::State& state)
{
    const QByteArray bytes = historyBytes(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::parse(bytes));
}
BENCHMARK(parseHistory)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeHistory)->Arg(60)->Unit(benchmark::kMillisecond);

void boundedTrigger(benchmark::State& state)
{
    // Leading and doubled spaces, a tab, capitals and punctuation keep the input from being in its
    // plain form already.
    const QString text =
        QStringLiteral("  Please   send\tthe QUARTERLY report to the team, thanks! ");
    for (auto _ : state)
        benchmark::DoNotOptimize(TextNormalization::trigger(text));
}
BENCHMARK(boundedTrigger);

void detectDestination(benchmark::State& state)
{
    // The surrounding spaces and the newline are part of the input, so the lookup gets an identity
    // that is not tidied beforehand.
    const QString identity = QStringLiteral("  org.gnome.Evolution\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(WritingDestinations::detect(identity));
}
BENCHMARK(detectDestination);

} // namespace

BENCHMARK_MAIN();
