// This user's calls to the service while eight browsers load the page of a library of 10,000
// records in a loop, as any web page can make a browser do; none loading for comparison. The
// goal: the slowest call within 500 ms. What keeps it there is bounded by counts in the tests:
// the pages take turns for the lock the calls need (PageTurnTest), and each counts the records
// from an index (SpawnedServiceTest.ALargeLibraryIsReadWithinBoundedMemory).
#include "../QtBenchmarkMain.h"
#include "server/EarlierLibrary.h"
#include "server/HostedServer.h"
#include "service/HostedClient.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

constexpr int records = 10'000;

void BM_CallWhilePagesLoad(benchmark::State& state)
{
    const int loaders = int(state.range(0));
    state.SetLabel(std::to_string(loaders) + " pages loading");
    QTemporaryDir home;
    HostedServer::Options options;
    options.dataFolder = home.filePath("service");
    options.endpointFile = home.filePath("ondrel-service.json");
    options.uid = ::getuid();
    const EarlierLibrary library = writeEarlierLibrary(options.dataFolder, records);
    HostedServer server(options);
    server.start();
    const QString file = options.endpointFile;
    HostedClient client(
        nullptr, [file] { return LocalServiceEndpoint::read(file); },
        [&] { return HostedBearer::withToken(library.session); });
    TaskRunner::run(client.me());

    const QUrl page = LocalServiceEndpoint::read(file)->pageURL("/app/");
    std::atomic<bool> stop = false;
    std::atomic<int> pages = 0;
    std::vector<std::thread> browsers;
    for (int i = 0; i < loaders; ++i) {
        browsers.emplace_back([&] {
            httplib::Client browser(page.host().toStdString(), page.port());
            while (!stop) {
                if (browser.Get("/app/"))
                    ++pages;
            }
        });
    }
    std::vector<double> times;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        TaskRunner::run(client.me());
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
    }
    stop = true;
    for (auto& browser : browsers)
        browser.join();
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["slowest_ms"] = times.back();
    state.counters["goal_ms"] = 500;
    state.counters["pages"] = pages.load();
}

} // namespace

BENCHMARK(BM_CallWhilePagesLoad)
    ->Arg(0)
    ->Arg(8)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return runQtBenchmarks<QCoreApplication>(argc, argv);
}
