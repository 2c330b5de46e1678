// A translation chunk of 131072 bytes read back from a scripted paired
// desktop in 32 pieces of 4096 bytes, "more" true until the last: the
// desktop jobs service's whole exchange (channel, offers, submit, the read
// loop with its checks of every piece, release, close) beside a bare loop
// of the same processing calls through the same device connection that
// only joins the texts, in the same run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "devices/desktop_jobs.h"
#include "testing/desktop_jobs_rig.h"

namespace {

using namespace desktop_jobs_fixture;

constexpr int kPieces = 32;
constexpr std::int64_t kPieceBytes = 4096;
constexpr std::size_t kResultBytes = std::size_t(kPieces) * std::size_t(kPieceBytes);

// Piece `index` of chunk ("r", 0) as the desktop answers it.
std::string resultPiece(int index) {
  Value piece = json(R"({"result":"snapshot","job_id":"r","index":0,"attempt":"a1"})");
  const bool last = index + 1 == kPieces;
  piece.set("state", last ? "complete" : "running");
  piece.set("raw", std::string(std::size_t(kPieceBytes), char('a' + index % 26)));
  piece.set("offset", index * kPieceBytes);
  piece.set("next", (index + 1) * kPieceBytes);
  piece.set("more", !last);
  return text(piece);
}

// The desktop answers the submit with the first piece and the reads with
// the rest, in turn.
void scriptResult(ScriptedDesktop& desktop) {
  desktop.script("capabilities", {kTranslationOffers});
  desktop.script("submit", {resultPiece(0)});
  std::vector<std::string> reads;
  for (int index = 1; index < kPieces; ++index) reads.push_back(resultPiece(index));
  desktop.script("read", reads);
}

const char* const kScope =
    R"({"done":false,"request_id":"r","id":"t","indices":[0],"prepared":{"system_prompt":"Translate.",)"
    R"("chunks":[{"segments":[{"text":"Hallo"},{"text":"Welt"}],"max_output_tokens":300}]}})";

QCoro::Task<Value> benchScope(Value) { co_return json(kScope); }

// The result is of ASCII letters: its length in UTF-16 units is its size.
QCoro::Task<> keepChunk(std::size_t* saved, Value, std::int64_t, QString raw, QString) {
  *saved = std::size_t(raw.size());
  co_return;
}

// The device connection online to the scripted desktop, with its answers.
struct ReadScene {
  ReadScene() : desktop(rig) { scriptResult(desktop); }
  JobsRig rig{kChosenDesktop};
  ScriptedDesktop desktop;
};

// Polls the scripted desktop until the task ends.
template <class Result>
void driveReads(JobsRig& rig, const std::shared_ptr<Outcome<Result>>& outcome) {
  for (int step = 0; step < 4000 && !outcome->done; ++step) {
    wait(rig.rig.sync->poll());
    QCoreApplication::processEvents();
  }
}

void ServiceReadsResult(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto scene = std::make_unique<ReadScene>();
    std::size_t saved = 0;
    std::size_t* into = &saved;
    state.ResumeTiming();
    auto run = start(scene->rig.jobs->translate(
        benchScope, [into](Value job, std::int64_t position, QString raw, QString model) {
          return keepChunk(into, std::move(job), position, std::move(raw), std::move(model));
        }));
    driveReads(scene->rig, run);
    state.PauseTiming();
    if (!run->done || run->failure || saved != kResultBytes) {
      state.SkipWithError("the service did not read the whole result");
      return;
    }
    scene.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kResultBytes));
}
BENCHMARK(ServiceReadsResult)->Unit(benchmark::kMillisecond);

Value bareAction(const char* action) {
  Value command = json(R"({"job_id":"r","index":0})");
  command.set("action", action);
  return command;
}

// The service's processing calls, their answers only joined; with
// `asText`, the joined result is also made the text a save is handed.
QCoro::Task<std::size_t> bareCalls(zelvan::ui::DeviceSync* sync, bool asText) {
  const std::int64_t channel = co_await sync->openProcessing();
  const Value capabilities = json(R"({"action":"capabilities"})");
  co_await sync->processingRequest(channel, capabilities);
  const Value submit = json(
      R"({"action":"submit","input":{"job_id":"r","index":0,"model_id":"translate/gemma/G1",)"
      R"("system_prompt":"Translate.","segments":["Hallo\nWelt"],"context_tokens":4096,"max_output_tokens":300}})");
  Value reply = co_await sync->processingRequest(channel, submit);
  std::string gathered = reply.find("raw")->as_string();
  for (int index = 1; index < kPieces; ++index) {
    Value read = bareAction("read");
    read.set("offset", *reply.find("next"));
    read.set("attempt", *reply.find("attempt"));
    reply = co_await sync->processingRequest(channel, read);
    gathered += reply.find("raw")->as_string();
  }
  const Value release = bareAction("release");
  co_await sync->processingRequest(channel, release);
  sync->closeProcessing(channel);
  if (asText) {
    const QString saved = QString::fromStdString(gathered);
    co_return std::size_t(saved.size());
  }
  co_return gathered.size();
}

void BareProcessingCalls(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto scene = std::make_unique<ReadScene>();
    state.ResumeTiming();
    auto run = start(bareCalls(scene->rig.rig.sync.get(), state.range(0) != 0));
    driveReads(scene->rig, run);
    state.PauseTiming();
    if (!run->done || run->failure || run->value != std::optional<std::size_t>(kResultBytes)) {
      state.SkipWithError("the bare calls did not read the whole result");
      return;
    }
    scene.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kResultBytes));
}
// 0: the calls alone; 1: with the text a save is handed, the floor of the
// service's required work beside the checks.
BENCHMARK(BareProcessingCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
