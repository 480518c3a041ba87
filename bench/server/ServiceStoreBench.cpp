// The service's library: a first sync's saves into an empty library, and one save into a library
// of 10,000 records of 8 KB.
#include "server/ServiceStore.h"

#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

namespace {

// A fresh id on each call makes each save a new record, even for a number used before. The 8,000
// characters are one byte each in UTF-8, which gives the 8 KB.
QJsonObject record(int i)
{
    return QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"kind", "dictation"},
                       {"title", QString::number(i)},
                       {"text", QString(8000, 'w')},
                       {"createdAt", 1.7e12 + i},
                       {"data", QJsonObject{}}};
}

void FirstSyncOf10000(benchmark::State& state)
{
    for (auto _ : state) {
        // The folder, the store and the account are made inside the timed loop, so their cost
        // counts as part of the first sync.
        QTemporaryDir dir;
        ServiceStore store(dir.path());
        store.ensureAccount();
        for (int i = 0; i < 10'000; ++i)
            store.workspaceSave(record(i), 0, QString::number(i));
    }
}
BENCHMARK(FirstSyncOf10000)->Unit(benchmark::kSecond)->Iterations(1);

void OneSaveAt10000(benchmark::State& state)
{
    QTemporaryDir dir;
    ServiceStore store(dir.path());
    store.ensureAccount();
    for (int i = 0; i < 10'000; ++i)
        store.workspaceSave(record(i), 0, QString::number(i));
    // Continues after the fill's last number, 9,999. The library grows by one record per
    // iteration, so later saves meet slightly more than 10,000.
    int i = 10'000;
    for (auto _ : state) {
        store.workspaceSave(record(i), 0, QString::number(i));
        ++i;
    }
}
BENCHMARK(OneSaveAt10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
