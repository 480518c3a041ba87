#pragma once

// The main of a benchmark that needs a Qt application (an event loop, widgets): `App` is
// QCoreApplication or QApplication.

#include <benchmark/benchmark.h>

template <class App> int runQtBenchmarks(int argc, char** argv)
{
    App app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
