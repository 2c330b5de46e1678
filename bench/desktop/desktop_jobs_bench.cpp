// A paired device's "read" of a finished job answered by the hosting
// desktop (the request's gate, the engine-call routine and the real
// engine's job store) beside a bare guarded call of the same engine
// command on the same engine, in the same run.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "devices/desktop_jobs.h"
#include "json/parse.h"
#include "json/write.h"
#include "testing/scripted_engine.h"
#include "testing/scripted_transport.h"

namespace {

using core::json::Value;
using zelvan::ui::GenerationSession;

// The submit, start and read commands all carry this id, so the job that prepareJob stores is the
// one both benchmarks ask for.
constexpr const char* kBenchJob = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The text must be valid JSON, as the parse result is dereferenced without a check; the callers
// here pass only literals.
Value parsed(const std::string& text) { return *core::json::parse(text); }

// The peer, approved by the notebook in `prepare`.
Value benchPeer = Value::object();

// Offers one model and runs none: the transcribing and generating coroutines finish at once with
// nothing. The offer's id "gemma/G1" has to agree with the submitted "model_id" and with the model
// and hash that HostedRead configures.
class OfferOnly final : public zelvan::ui::HostModels {
 public:
  QCoro::Task<Value> noteOffers(Value) override {
    Value offers = Value::array();
    offers.push(parsed(R"({"id":"gemma/G1","kind":"gemma","context_tokens":4096,"chunk_bytes":6000})"));
    co_return offers;
  }
  QCoro::Task<std::vector<Value>> transcribePrepared(Value, QString, std::int64_t) override {
    co_return std::vector<Value>();
  }
  std::optional<QString> detectedLanguage() const override { return std::nullopt; }
  QCoro::Task<> generatePrepared(Value, Value, std::int64_t, GenerationSession::CheckpointFunction) override {
    co_return;
  }
  QCoro::Task<> cancel() override { co_return; }
  bool busy() const override { return false; }
};

// Every coroutine finishes at once with an empty result, and the part callback is never called.
class NoProvider final : public zelvan::ui::ProviderService {
 public:
  bool running() const override { return false; }
  void cancel() override {}
  QCoro::Task<> generate(zelvan::ui::ProviderConfig, QString) override { co_return; }
  QCoro::Task<> generatePrepared(zelvan::ui::ProviderConfig, Value, OnPart, std::function<bool()>) override {
    co_return;
  }
  QCoro::Task<QString> testConnection(zelvan::ui::ProviderConfig, std::optional<QString>, bool) override {
    co_return QString();
  }
  QCoro::Task<std::vector<QString>> discoverModels(zelvan::ui::ProviderConfig, std::optional<QString>,
                                                   bool) override {
    co_return std::vector<QString>{};
  }
};

QCoro::Task<> noInterruption() { co_return; }

bool benchGate() { return true; }

// Asks for index 0, the one prepareJob submits and starts, from offset 0. Both benchmarks build
// their command here, so they ask the engine for the same thing.
Value readCommand() {
  Value read = parsed(R"({"action":"read","index":0,"offset":0,"attempt":null})");
  read.set("job_id", kBenchJob);
  return read;
}

// Built on the first call and kept until the process ends, so both notebooks opened by prepareJob
// share one set of bindings.
zelvan::ui::NativeBindings& benchBindings() {
  static zelvan::ui::NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  return bindings;
}

// Each call draws a new random 32-byte key and hands it on as 44 base64 characters. The key is not
// kept here, so a notebook is opened once and not reopened. The wait blocks until the open has
// finished or thrown.
std::shared_ptr<zelvan::ui::NotebookBackend> openBenchNotebook(const QString& root) {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return QCoro::waitFor(zelvan::ui::NotebookBackend::open(root, core::text::encode_base64(key), benchBindings()));
}

// A stored, finished note job of an approved peer, with 3000 bytes of text.
// The engine holds one notebook at a time: the peer's notebook is opened
// for its identity first, then a fresh notebook of this desktop.
int prepareJob() {
  auto& engine = bench_desktop::engine;
  QCoro::waitFor(engine.backend->close());
  // Static, because the benchmarks use the second notebook after this function has returned, and a
  // local QTemporaryDir would delete its directory on return.
  static QTemporaryDir otherRoot;
  static QTemporaryDir ownRoot;
  auto other = openBenchNotebook(otherRoot.path());
  const Value identity = QCoro::waitFor(other->call(parsed(R"({"op":"peers","command":{"op":"identity"}})")));
  QCoro::waitFor(other->close());
  // Replaces the shared backend: the commands below and both benchmarks now work on this notebook.
  engine.backend = openBenchNotebook(ownRoot.path());
  benchPeer = parsed(R"({"account_id":"5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a","device_id":"0b7e2f4c-5d1a-4c3b-9e8f-6a5b4c3d2e1f"})");
  benchPeer.set("endpoint_id", *identity.find("endpoint_id"));
  Value decision = benchPeer;
  decision.set("name", "Laptop");
  decision.set("approved", true);
  Value decide = parsed(R"({"op":"peers","command":{"op":"decide"}})");
  decide.find("command")->set("peer", decision);
  // The first command that yields no data ends the preparation with 1, since each later step
  // builds on what the earlier ones stored.
  if (!engine.data(*core::json::write(decide))) return 1;
  Value submit = parsed(
      R"({"op":"desktop_job","command":{"action":"incoming","command":{"action":"submit","input":{"model_id":"gemma/G1","index":0,)"
      R"("system_prompt":"Summarise.","segments":["We met."],"context_tokens":2048,"max_output_tokens":256}}}})");
  submit.find("command")->set("peer", benchPeer);
  // In a submit the job id belongs inside "input"; in start and read it stands beside "action".
  submit.find("command")->find("command")->find("input")->set("job_id", kBenchJob);
  if (!engine.data(*core::json::write(submit))) return 1;
  Value start = parsed(R"({"op":"desktop_job","command":{"action":"start","index":0}})");
  start.find("command")->set("peer", benchPeer);
  start.find("command")->set("job_id", kBenchJob);
  // The reply is kept because the checkpoint must name the attempt that this start opened.
  const std::optional<Value> started = engine.data(*core::json::write(start));
  if (!started) return 1;
  Value checkpoint = parsed(R"({"op":"desktop_job","command":{"action":"checkpoint","complete":true}})");
  checkpoint.find("command")->set("attempt", *started->find("attempt"));
  // Both benchmarks check for 3000 bytes per read, so this length and their checks change
  // together.
  checkpoint.find("command")->set("raw", std::string(3000, 'n'));
  if (!engine.data(*core::json::write(checkpoint))) return 1;
  return 0;
}

void HostedRead(benchmark::State& state) {
  channel::FakeClock clock;
  zelvan::testing::ScriptedEngine scripted;
  zelvan::ui::DeviceSync sync(scripted,
                              zelvan::testing::ScriptedTransport::opener(std::make_shared<zelvan::testing::TransportScript>()),
                              zelvan::ui::DeviceSync::Callbacks{}, clock);
  OfferOnly models;
  NoProvider provider;
  // The clock, sync, models and provider are declared before the service, so they are destroyed
  // after it. The scripted engine serves only the sync; the jobs go to the real backend.
  zelvan::ui::DesktopJobsService jobs(
      *bench_desktop::engine.backend, bench_desktop::engine.backend->openConfig(), []() { return true; }, sync, models,
      [](const QString&) {}, provider, []() { return noInterruption(); });
  // Done before the timed loop, so the figure covers answering alone.
  QCoro::waitFor(jobs.configure(parsed(R"({"notes_model":"gemma","gemma_sha256":"G1"})")));
  Value request = parsed(R"({"id":1,"channel":3})");
  request.set("peer", benchPeer);
  request.set("command", readCommand());
  const std::function<bool()> allowed = benchGate;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Value reply = QCoro::waitFor(jobs.answer(request, allowed));
    bytes += reply.find("raw")->as_string().size();
  }
  // Checked once after the loop from the running total: 10 iterations must give 30,000 bytes.
  if (bytes != 3000 * std::size_t(state.iterations())) state.SkipWithError("a read did not answer the stored text");
}
BENCHMARK(HostedRead);

// Wraps the peer and the read in the "incoming" command itself and calls the backend directly,
// without the jobs service.
void BareRead(benchmark::State& state) {
  Value command = parsed(R"({"op":"desktop_job","command":{"action":"incoming"}})");
  command.find("command")->set("peer", benchPeer);
  command.find("command")->set("command", readCommand());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Made anew in each iteration because the call takes it by move, and a moved-from
    // std::function has no specified content.
    std::function<bool()> gate = benchGate;
    const Value reply = QCoro::waitFor(bench_desktop::engine.backend->callWhile(command, std::move(gate)));
    bytes += reply.find("raw")->as_string().size();
  }
  if (bytes != 3000 * std::size_t(state.iterations())) state.SkipWithError("a read did not answer the stored text");
}
BENCHMARK(BareRead);

}  // namespace

// Both benchmarks need prepareJob to have succeeded first: it fills benchPeer, stores the finished
// job and leaves its notebook open in the shared backend.
int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv, prepareJob); }
