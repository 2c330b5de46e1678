// Benchmark support for the desktop: a notebook of the real engine opened
// through the user interface's backend in a temporary folder, and the
// engine's call and free functions for a bare program beside it, which
// works on the same open notebook. Needs ZELVAN_REAL_NOTEBOOK and a Qt
// application.
#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLibrary>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "backend.h"
#include "text/base64.h"

namespace zelvan::bench {

class DesktopEngine {
 public:
  DesktopEngine() {
    std::array<std::uint8_t, 32> key{};
    QRandomGenerator::system()->generate(key.begin(), key.end());
    backend = QCoro::waitFor(ui::NotebookBackend::open(root_.path(), core::text::encode_base64(key), bindings_));
    call = reinterpret_cast<char* (*)(const char*)>(engine_.resolve("zelvan_call"));
    free = reinterpret_cast<void (*)(char*)>(engine_.resolve("zelvan_free"));
    if (call == nullptr || free == nullptr) std::fprintf(stderr, "engine exports not found\n");
  }
  ~DesktopEngine() { QCoro::waitFor(backend->close()); }
  DesktopEngine(const DesktopEngine&) = delete;
  DesktopEngine& operator=(const DesktopEngine&) = delete;

  bool bound() const { return call != nullptr && free != nullptr; }

 private:
  QTemporaryDir root_;
  ui::NativeBindings bindings_{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()}};
  QLibrary engine_{QStringLiteral(ZELVAN_REAL_NOTEBOOK)};

 public:
  std::shared_ptr<ui::NotebookBackend> backend;
  char* (*call)(const char*) = nullptr;
  void (*free)(char*) = nullptr;
};

// The main of a benchmark program over a desktop engine: `engine` points at
// it while the benchmarks run.
inline int runWithDesktopEngine(int argc, char** argv, DesktopEngine*& engine) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  DesktopEngine opened;
  if (!opened.bound()) return 1;
  engine = &opened;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  engine = nullptr;
  return 0;
}

}  // namespace zelvan::bench
