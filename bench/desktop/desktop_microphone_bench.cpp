// 60 s of microphone PCM (60 chunks of 32,000 bytes) from a scripted
// recorder through the capture session into the real engine's journal,
// beside a bare program that sends the same "create", the 60 base64
// "append" commands and the "finish" with zelvan_call on one thread. Both
// write to the one notebook that the backend opened.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/bench_desktop_engine.h"
#include "capture/capture.h"
#include "engine/backend.h"
#include "json/parse.h"
#include "text/base64.h"

namespace {

using zelvan::ui::AudioRecorder;
using zelvan::ui::CaptureSession;
using zelvan::ui::NativeMicrophone;

constexpr int kChunks = 60;
constexpr qsizetype kChunkBytes = 32'000;

// One second of a tone-like pattern per chunk, different in each.
std::vector<QByteArray> makeChunks() {
  std::vector<QByteArray> chunks;
  for (int i = 0; i < kChunks; ++i) {
    QByteArray chunk(kChunkBytes, '\0');
    for (qsizetype at = 0; at < kChunkBytes; ++at) chunk[at] = static_cast<char>((at * 7 + i) & 0xff);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// A recorder that hands over whatever the benchmark gives it.
class ScriptedRecorder final : public AudioRecorder {
 public:
  QCoro::Task<bool> hasPermission() override { co_return true; }
  QCoro::Task<> start(zelvan::ui::RecorderSettings, Stream given) override {
    stream = std::move(given);
    co_return;
  }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> stop() override { co_return; }
  void dispose() override {}
  Stream stream;
};

// Starts a recording; QCoro::waitFor needs a result it can default-construct.
QCoro::Task<> startRecording(CaptureSession& session) { co_await session.start(QStringLiteral("Bench")); }

void BM_CaptureSession(benchmark::State& state) {
  const std::vector<QByteArray> chunks = makeChunks();
  ScriptedRecorder recorder;
  NativeMicrophone microphone(recorder);
  channel::SystemClock clock;
  auto& backend = *bench_desktop::engine.backend;
  auto session = CaptureSession::fromOpenConfig(backend.captureBackend(), backend.openConfig(), microphone, clock);
  const std::int64_t limit = *backend.openConfig().find("max_chunk_bytes")->to_i64();
  for (auto _ : state) {
    QCoro::waitFor(startRecording(*session));
    for (const QByteArray& chunk : chunks) {
      // A recorder delivers in real time; the journal never falls behind
      // by more than the queue bound here.
      while (session->pendingBytes() + chunk.size() > limit) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      }
      recorder.stream.block(chunk);
    }
    QCoro::waitFor(session->stop());
    if (session->failureCode() || session->savedDurationMs() != kChunks * 1'000) {
      state.SkipWithError("the recording did not end with every chunk saved");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunks * kChunkBytes);
}

// The engine's answer to one command; false unless it succeeded.
bool sendBare(const std::string& command, std::string* reply = nullptr) {
  char* answer = bench_desktop::engine.call(command.c_str());
  if (answer == nullptr) return false;
  const bool ok = std::strstr(answer, "\"ok\":true") != nullptr;
  if (reply) *reply = answer;
  bench_desktop::engine.free(answer);
  return ok;
}

void BM_BareAppends(benchmark::State& state) {
  const std::vector<QByteArray> chunks = makeChunks();
  for (auto _ : state) {
    std::string created;
    if (!sendBare(R"({"op":"create","title":"Bench","now_ms":1700000000000})", &created)) {
      state.SkipWithError("create failed");
      break;
    }
    const auto parsed = core::json::parse(created);
    const std::string id = parsed->find("data")->find("capture")->find("recording_id")->as_string();
    bool ok = true;
    for (int i = 0; i < kChunks && ok; ++i) {
      std::string command = R"({"op":"append","id":")" + id + R"(","sequence":)" + std::to_string(i) +
                            R"(,"start_ns":)" + std::to_string(std::int64_t{i} * 1'000'000'000) +
                            R"(,"pcm_base64":")";
      core::text::append_base64(
          std::span(reinterpret_cast<const std::uint8_t*>(chunks[i].constData()), std::size_t(kChunkBytes)), command);
      command += "\"}";
      ok = sendBare(command);
    }
    if (!ok || !sendBare(R"({"op":"finish","id":")" + id + "\"}")) {
      state.SkipWithError("an append or the finish failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunks * kChunkBytes);
}

BENCHMARK(BM_BareAppends)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CaptureSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }
