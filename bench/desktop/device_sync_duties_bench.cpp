// A poll pass of the device connection that holds one record request from
// an approved device of the account (the engine answering at once), beside
// a bare program that makes the same gated engine call and sends the same
// "reply" on the same fakes, and beside the floor of a pass: that bare
// work together with the visible text of the new status, which every pass
// writes to tell whether listeners need to hear of it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <functional>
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

constexpr const char* kPoll =
    R"({"status":{"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
    R"("connectivity":{"phase":"ready"},"sync_revision":7,"records_revision":9,"devices":[)"
    R"({"id":"D1","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"revocation_generation":0},)"
    R"({"id":"D2","endpoint_id":"e2","name":"Laptop","platform":"windows","revoked":false,"revocation_generation":0}]},)"
    R"("requests":[{"id":"r1","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},)"
    R"("command":{"action":"inventory","after":0}}]})";

// Hands out a copy of one document per poll and counts the replies.
class DocumentTransport final : public DeviceTransport {
 public:
  explicit DocumentTransport(const Value& document) : document_(document) {}
  void command(const Value& command) override {
    if (command.find("action")->as_string() == "reply") replies += 1;
  }
  Value poll() override { return document_; }
  void close() override {}
  static inline int replies = 0;

 private:
  const Value& document_;
};

bool bareGate() { return true; }

QCoro::Task<std::unique_ptr<DeviceTransport>> openDocument(const Value* document) {
  co_return std::make_unique<DocumentTransport>(*document);
}

void answeringEngine(zelvan::testing::ScriptedEngine& engine) {
  engine.answers["peers/identity"].data = *core::json::parse(R"({"endpoint_id":"e1"})");
  engine.answers["peers/list"].data =
      *core::json::parse(R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":true,"name":"Laptop"}])");
  engine.answers["direct/inventory"].data = *core::json::parse(R"({"revisions":[]})");
}

void DeviceSyncRecordPass(benchmark::State& state) {
  const Value document = *core::json::parse(kPoll);
  channel::FakeClock clock;
  zelvan::testing::ScriptedEngine engine;
  answeringEngine(engine);
  DeviceSync sync(engine, [&document]() { return openDocument(&document); }, DeviceSync::Callbacks{}, clock);
  sync.initialize(Value::object(), false);
  sync.ensureTransport();
  sync.poll();  // the first pass takes the status over
  DocumentTransport::replies = 0;
  for (auto _ : state) {
    sync.poll();
    engine.calls.clear();
  }
  if (DocumentTransport::replies != static_cast<int>(state.iterations()) || sync.message()) {
    state.SkipWithError("a pass did not answer its request");
  }
}
BENCHMARK(DeviceSyncRecordPass);

// The engine call under a gate and the reply, on the same fakes.
QCoro::Task<> bareAnswer(zelvan::testing::ScriptedEngine& engine, DocumentTransport& transport, const Value& document) {
  const Value& request = document.find("requests")->as_array()[0];
  Value command = Value::object();
  command.set("op", "direct");
  command.set("peer", *request.find("peer"));
  command.set("command", *request.find("command"));
  std::function<bool()> gate = bareGate;
  const Value answer = co_await engine.callWhile(std::move(command), std::move(gate));
  Value reply = Value::object();
  reply.set("action", "reply");
  reply.set("id", *request.find("id"));
  reply.set("reply", answer);
  transport.command(reply);
  engine.calls.clear();
}

void BareRecordReply(benchmark::State& state) {
  const Value document = *core::json::parse(kPoll);
  zelvan::testing::ScriptedEngine engine;
  answeringEngine(engine);
  DocumentTransport transport(document);
  for (auto _ : state) {
    const Value polled = transport.poll();
    bareAnswer(engine, transport, polled);
  }
}
BENCHMARK(BareRecordReply);

Value floorVisible(const Value& status) {
  Value visible = Value::object();
  for (const core::json::Member& member : status.as_object()) {
    if (member.name != "account_clock") visible.as_object().push_back(member);
  }
  return visible;
}

void FloorRecordPass(benchmark::State& state) {
  const Value document = *core::json::parse(kPoll);
  const Value previous = *document.find("status");
  zelvan::testing::ScriptedEngine engine;
  answeringEngine(engine);
  DocumentTransport transport(document);
  // The text of the status before is kept from the pass before.
  const std::string before = *core::json::write(floorVisible(previous));
  for (auto _ : state) {
    const Value polled = transport.poll();
    const std::string after = *core::json::write(floorVisible(*polled.find("status")));
    benchmark::DoNotOptimize(before == after);
    bareAnswer(engine, transport, polled);
  }
}
BENCHMARK(FloorRecordPass);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
