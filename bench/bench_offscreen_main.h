// The main of a benchmark of widgets: the offscreen platform, an
// application object, then the registered benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>

#define ZELVAN_OFFSCREEN_BENCHMARK_MAIN()     \
  int main(int argc, char** argv) {           \
    qputenv("QT_QPA_PLATFORM", "offscreen");  \
    QApplication application(argc, argv);     \
    benchmark::Initialize(&argc, argv);       \
    benchmark::RunSpecifiedBenchmarks();      \
    benchmark::Shutdown();                    \
    return 0;                                 \
  }
