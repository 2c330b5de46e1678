// The main of a benchmark of widgets: the offscreen platform, an
// application object, then the registered benchmarks; and the step that
// brings a window to its next painted frame.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>

// Runs the deletions and events a change posted, then paints the window.
inline void paintNextFrame(QWidget& window) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::sendPostedEvents();
  benchmark::DoNotOptimize(window.grab());
}

#define ZELVAN_OFFSCREEN_BENCHMARK_MAIN()     \
  int main(int argc, char** argv) {           \
    qputenv("QT_QPA_PLATFORM", "offscreen");  \
    QApplication application(argc, argv);     \
    benchmark::Initialize(&argc, argv);       \
    benchmark::RunSpecifiedBenchmarks();      \
    benchmark::Shutdown();                    \
    return 0;                                 \
  }
