#pragma once

// The main of a benchmark that needs a Qt application (an event loop, widgets): `App` is
// QCoreApplication or QApplication. `setUp` prepares it as the program does (its style, say).

#include <benchmark/benchmark.h>

#include <functional>

template <class App>
int runQtBenchmarks(int argc, char** argv, const std::function<void(App&)>& setUp = {})
{
    App app(argc, argv);
    if (setUp)
        setUp(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
