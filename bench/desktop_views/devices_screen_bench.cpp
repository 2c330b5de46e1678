// The devices page with 64 device cards up to its first offscreen paint:
// the page is made over a scripted connection online with this device and
// 63 others (every other one approved, the rest offered sharing), reads the
// connection for every card and paints. Beside it, a bare scrolling column
// of 64 rows with the same labels and buttons, made and painted the same
// way, and the same column whose long sentences wrap as the page's do.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "channel/src/clock.h"
#include "devices/device_pairing.h"
#include "devices/device_sync.h"
#include "devices/devices_screen.h"
#include "json/parse.h"
#include "src/testing/scripted_engine.h"
#include "src/testing/scripted_transport.h"

namespace {

using core::json::Value;

constexpr int kBenchDevices = 64;

Value devicesBenchJson(const std::string& text) { return *core::json::parse(text); }

QCoro::Task<> devicesBenchSettle(QCoro::Task<> task, bool* done) {
  co_await task;
  *done = true;
}

void devicesBenchRun(QCoro::Task<> task) {
  bool done = false;
  devicesBenchSettle(std::move(task), &done);
  while (!done) QCoreApplication::processEvents();
}

std::string benchDeviceId(int index) { return "D" + std::to_string(index + 1); }
std::string benchEndpoint(int index) { return std::string(63, 'e') + std::to_string(index % 10); }

// This device D1 and 63 others of account A; the engine approves every
// other one.
struct BenchDevices {
  channel::FakeClock clock;
  std::shared_ptr<zelvan::testing::TransportScript> script = std::make_shared<zelvan::testing::TransportScript>();
  zelvan::testing::ScriptedEngine engine;
  std::unique_ptr<zelvan::ui::DeviceSync> sync;
  std::unique_ptr<zelvan::ui::DevicePairing> pairing;

  BenchDevices() {
    std::string devices = "[";
    std::string approvals = "[";
    for (int index = 0; index < kBenchDevices; ++index) {
      const std::string id = benchDeviceId(index);
      const std::string name = index == 0 ? "Desk" : "Device " + std::to_string(index + 1);
      if (index > 0) devices += ",";
      devices += R"({"id":")" + id + R"(","endpoint_id":")" + benchEndpoint(index) + R"(","name":")" + name +
                 R"(","platform":"linux","revoked":false,"revocation_generation":0,"online":)" +
                 (index % 3 == 0 ? "true" : "false") + "}";
      if (index > 0 && index % 2 == 1) {
        if (approvals.size() > 1) approvals += ",";
        approvals += R"({"account_id":"A","device_id":")" + id + R"(","endpoint_id":")" + benchEndpoint(index) +
                     R"(","approved":true,"name":")" + name + R"("})";
      }
    }
    devices += "]";
    approvals += "]";
    engine.answers["peers/identity"].data = devicesBenchJson(R"({"endpoint_id":")" + benchEndpoint(0) + R"("})");
    engine.answers["peers/list"].data = devicesBenchJson(approvals);
    engine.answers["account_session/load"].data = devicesBenchJson(
        R"({"url":"x","certificate":"","token":"t","account_id":"A","device_id":"D1","endpoint_id":")" +
        benchEndpoint(0) + R"("})");
    sync = std::make_unique<zelvan::ui::DeviceSync>(engine, zelvan::testing::ScriptedTransport::opener(script),
                                                    zelvan::ui::DeviceSync::Callbacks{}, clock);
    devicesBenchRun(sync->initialize(Value::object(), true));
    script->idle = devicesBenchJson(
        R"({"requests":[],"status":{"phase":"online","active":true,"trust_pending":false,"account_id":"A",)"
        R"("device_id":"D1","peers":{"D2":"synced"},"devices":)" +
        devices + "}}");
    devicesBenchRun(sync->poll());
    pairing = std::make_unique<zelvan::ui::DevicePairing>(engine, *sync, clock);
  }
};

BenchDevices* benchDevices = nullptr;

void BM_DevicesScreenFirstPaint(benchmark::State& state) {
  if (!benchDevices) benchDevices = new BenchDevices;
  for (auto _ : state) {
    zelvan::ui::DevicesScreenInputs inputs;
    inputs.sync = benchDevices->sync.get();
    inputs.pairing = benchDevices->pairing.get();
    inputs.clock = &benchDevices->clock;
    zelvan::ui::DevicesScreen screen(std::move(inputs));
    screen.resize(760, 900);
    paintNextFrame(screen);
  }
  if (benchDevices->sync->devices().as_array().size() != kBenchDevices) state.SkipWithError("devices not listed");
}

QLabel* benchLabel(const QString& text, bool wrap) {
  auto* label = new QLabel(text);
  label->setWordWrap(wrap);
  return label;
}

// A bare scrolling column of 64 framed rows with the cards' labels and
// buttons under the page's title; with `wrap`, the one long sentence of a
// card wraps, as it must in a page of any width.
void benchBare(benchmark::State& state, bool wrap) {
  for (auto _ : state) {
    QWidget page;
    page.resize(760, 900);
    auto* outer = new QVBoxLayout(&page);
    outer->addWidget(new QLabel(QStringLiteral("Devices & privacy")));
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addWidget(new QLabel(QStringLiteral("Account active")));
    for (int index = 0; index < kBenchDevices; ++index) {
      auto* row = new QFrame;
      auto* lines = new QVBoxLayout(row);
      lines->addWidget(new QLabel(QStringLiteral("Device %1").arg(index + 1)));
      lines->addWidget(new QLabel(QString::fromUtf8("linux \u00b7 Offline \u00b7 Sync enabled")));
      if (index == 0) {
        column->addWidget(row);
        continue;
      }
      if (index % 2 == 1) {
        lines->addWidget(new QLabel(QStringLiteral("Sync: Waiting for a connection")));
        lines->addWidget(new QPushButton(QStringLiteral("Stop sharing with this device")));
        lines->addWidget(benchLabel(QStringLiteral("Sharing allowed here. Both devices must allow sharing and be "
                                                   "reachable."),
                                    wrap));
      } else {
        lines->addWidget(new QPushButton(QStringLiteral("Allow sharing")));
      }
      lines->addWidget(new QPushButton(QStringLiteral("Revoke device access")));
      column->addWidget(row);
    }
    column->addWidget(new QPushButton(QStringLiteral("Sign out on this device")));
    scroll->setWidget(body);
    outer->addWidget(scroll);
    paintNextFrame(page);
  }
}
void BM_BareScrollAreaOfRows(benchmark::State& state) { benchBare(state, false); }
void BM_BareRowsWrappingTheHint(benchmark::State& state) { benchBare(state, true); }

}  // namespace

BENCHMARK(BM_DevicesScreenFirstPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareScrollAreaOfRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRowsWrappingTheHint)->Unit(benchmark::kMicrosecond);

ZELVAN_OFFSCREEN_BENCHMARK_MAIN();
