// The capture surface bridge's refresh on 10,000 controller notifications
// during a recording (each saved chunk moves the times, so every snapshot
// differs from the one before): snapshot, JSON text, compare, keep it
// pending. Beside it, a bare loop writes the same snapshot objects, made
// beforehand, with the JSON layer and compares each text with the last.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <optional>
#include <string>
#include <vector>

#include "capture/capture_surface.h"
#include "channel/src/clock.h"
#include "channel/src/registry.h"
#include "json/write.h"

namespace {

using zelvan::ui::CaptureSurfaceBridge;
using zelvan::ui::CaptureSurfaceState;

constexpr int kNotifications = 10'000;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "capture_surface_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The states of a recording, one per saved chunk of 100 ms.
std::vector<CaptureSurfaceState> recordingStates() {
  std::vector<CaptureSurfaceState> states;
  states.reserve(kNotifications);
  for (int i = 0; i < kNotifications; ++i) {
    CaptureSurfaceState state;
    state.sessionId = QStringLiteral("0190f3c2-7d1e-7a44-9b1f-6a4c2e8d5b10");
    state.active = true;
    state.elapsedMs = 100LL * i + 37;
    state.savedDurationMs = 100LL * i;
    state.lastNoteTitle = QStringLiteral("Weekly planning with the design team");
    state.lastNoteId = QStringLiteral("0190f3b8-1a2b-7c3d-8e4f-5a6b7c8d9e0f");
    state.jobStatus = QStringLiteral("Recording · audio is saved as you speak");
    state.theme = QStringLiteral("dark");
    states.push_back(std::move(state));
  }
  return states;
}

QCoro::Task<> noAction(QString) { co_return; }

void BM_BridgeRefresh(benchmark::State& state) {
  application();
  const std::vector<CaptureSurfaceState> states = recordingStates();
  channel::FakeClock clock;
  channel::LocalRegistry platform(clock);
  channel::LocalRegistry incoming(clock);
  std::size_t at = 0;
  CaptureSurfaceBridge bridge(
      platform, incoming, clock, noAction, [] {},
      [&states, &at] { return states[at]; });
  for (auto _ : state) {
    for (at = 0; at < states.size(); ++at) bridge.refresh();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
}

void BM_BareWriteAndCompare(benchmark::State& state) {
  const std::vector<CaptureSurfaceState> states = recordingStates();
  std::vector<core::json::Value> maps;
  maps.reserve(states.size());
  for (const CaptureSurfaceState& snapshot : states) maps.push_back(snapshot.toJson());
  for (auto _ : state) {
    std::optional<std::string> last;
    std::size_t differing = 0;
    for (const core::json::Value& map : maps) {
      std::optional<std::string> text = core::json::write(map);
      if (text != last) ++differing;
      last = std::move(text);
    }
    benchmark::DoNotOptimize(differing);
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
}

}  // namespace

BENCHMARK(BM_BridgeRefresh)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareWriteAndCompare)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
