// An idle poll pass of the device connection over a status of 64 account
// devices (nothing changed, no host duty: the transport decodes the same
// poll text each time, as the library's binding does), beside a bare
// program that decodes the same text with the project's JSON reader and
// writes the visible copies of the old and the new status once each, the
// work a pass must do to tell whether listeners need to hear of it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>
#include <string>

#include "channel/src/clock.h"
#include "devices/device_sync.h"
#include "json/parse.h"
#include "json/write.h"
#include "testing/scripted_engine.h"

namespace {

using core::json::Value;
using zelvan::ui::DeviceSync;
using zelvan::ui::DeviceTransport;

constexpr int kDevices = 64;

std::string pollText() {
  std::string devices;
  for (int i = 0; i < kDevices; ++i) {
    if (i > 0) devices += ",";
    const std::string n = std::to_string(i);
    devices += R"({"id":"device-)" + n + R"(","endpoint_id":")" + std::string(64, static_cast<char>('a' + i % 6)) +
               R"(","name":"Device )" + n +
               R"(","platform":"windows","revoked":false,"revocation_generation":1,"online":true,"sync_enabled":true,"desktop_ai":false})";
  }
  return R"({"status":{"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
         R"("connectivity":{"phase":"ready","relay":"r1","retry_ms":0},)"
         R"("account_clock":{"earliest_ms":1700000000000,"latest_ms":1700000000200,"valid_for_ms":30000},)"
         R"("sync_revision":7,"records_revision":9,"devices":[)" +
         devices + R"(]},"requests":[]})";
}

// Decodes the poll text on every poll, as the binding to the library does.
class TextTransport final : public DeviceTransport {
 public:
  explicit TextTransport(const std::string& text) : text_(text) {}
  void command(const Value&) override {}
  Value poll() override { return *core::json::parse(text_); }
  void close() override {}

 private:
  const std::string& text_;
};

QCoro::Task<std::unique_ptr<DeviceTransport>> openText(const std::string* text) {
  co_return std::make_unique<TextTransport>(*text);
}

void DeviceSyncIdlePass(benchmark::State& state) {
  const std::string text = pollText();
  channel::FakeClock clock;
  zelvan::testing::ScriptedEngine engine;
  engine.answers["peers/identity"].data = *core::json::parse(R"({"endpoint_id":"e1"})");
  engine.answers["peers/list"].data = Value::array();
  DeviceSync sync(engine, [&text]() { return openText(&text); }, DeviceSync::Callbacks{}, clock);
  sync.initialize(Value::object(), false);
  sync.ensureTransport();
  sync.poll();  // the first pass takes the status over
  for (auto _ : state) {
    sync.poll();
    benchmark::DoNotOptimize(sync.pollDelayMs());
  }
  if (!sync.active() || sync.message()) state.SkipWithError("the connection left its idle state");
}
BENCHMARK(DeviceSyncIdlePass);

Value bareVisible(const Value& status) {
  Value visible = Value::object();
  for (const core::json::Member& member : status.as_object()) {
    if (member.name != "account_clock") visible.as_object().push_back(member);
  }
  return visible;
}

void BareDecodeAndVisibleTexts(benchmark::State& state) {
  const std::string text = pollText();
  const Value previous = *core::json::parse(text)->find("status");
  for (auto _ : state) {
    const Value document = *core::json::parse(text);
    const std::string before = *core::json::write(bareVisible(previous));
    const std::string after = *core::json::write(bareVisible(*document.find("status")));
    benchmark::DoNotOptimize(before == after);
  }
}
BENCHMARK(BareDecodeAndVisibleTexts);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
