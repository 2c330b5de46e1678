// A note-generation job of a document that the engine splits into 64
// parts: GenerationSession.begin and run through the notebook backend
// (scheduler, storage worker, real engine), the worker storing one complete
// checkpoint per part; beside it a bare program that sends the same begin,
// attempt, checkpoint and finish command texts through zelvan_call on a
// QThread worker, each reply parsed on the main thread; and the same
// commands through the backend alone, the floor of the engine path that
// the session must take.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <memory>
#include <string>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "generation/generation_session.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using core::json::Value;
using zelvan::ui::GenerationSession;
using zelvan::ui::GenerationTarget;

constexpr std::size_t kParts = 64;
constexpr std::int64_t kChunkBytes = 256;
constexpr std::int64_t kContextTokens = 16384;
constexpr std::int64_t kNowMs = 1'700'000'000'000;
const QString kModelId = QStringLiteral("provider/notes-model/0123456789abcdef");

channel::FakeClock benchClock{kNowMs};

Value parsed(const std::string& text) { return std::move(*core::json::parse(text)); }

Value command(const char* op, Value fields) {
  Value request = Value::object();
  request.set("op", op);
  request.set("command", std::move(fields));
  return request;
}

Value generation(const char* action) {
  Value fields = Value::object();
  fields.set("action", action);
  return command("generation_job", std::move(fields));
}

std::string answerOf(std::size_t part) {
  return R"({"title":"Part","summary":[{"text":"Section )" + std::to_string(part) + R"( was read."}]})";
}

// A new document holding `text`; its id.
std::string newDocument(const std::string& text) {
  const Value document = QCoro::waitFor(bench_desktop::engine.backend->call(
      command("documents", parsed(R"({"op":"create","title":"Plans","now_ms":1700000000000,"notebook_id":null})"))));
  const std::string id = document.find("id")->as_string();
  Value add = parsed(R"({"op":"add_text","now_ms":1700000000001})");
  add.set("id", id);
  add.set("text", text);
  QCoro::waitFor(bench_desktop::engine.backend->call(command("documents", std::move(add))));
  return id;
}

Value beginCommand(const std::string& document) {
  Value begin = generation("begin_document");
  Value& fields = *begin.find("command");
  fields.set("document_id", document);
  fields.set("model_id", kModelId.toStdString());
  fields.set("context_tokens", kContextTokens);
  fields.set("chunk_bytes", kChunkBytes);
  fields.set("notes_model", Value());
  fields.set("now_ms", kNowMs);
  return begin;
}

// The parts the engine makes of a document of `sentences` sentences.
std::size_t partsOf(int sentences, std::string& text) {
  text.clear();
  for (int i = 0; i < sentences; ++i) text += "Sentence number " + std::to_string(i) + " says what the team planned. ";
  const Value job = QCoro::waitFor(bench_desktop::engine.backend->call(beginCommand(newDocument(text))));
  return job.find("prepared")->find("chunks")->as_array().size();
}

// The text of a document that the engine splits into 64 parts, found once.
const std::string& documentText() {
  static const std::string text = [] {
    std::string found;
    int low = 1;
    int high = 4096;
    while (low < high) {
      const int middle = (low + high) / 2;
      if (partsOf(middle, found) < kParts) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (partsOf(low, found) != kParts) std::fprintf(stderr, "no document of %zu parts\n", kParts);
    return found;
  }();
  return text;
}

// --- Through the session ---

QCoro::Task<> answerEveryPart(Value prepared, GenerationSession::CheckpointFunction checkpoint) {
  const std::size_t count = prepared.find("chunks")->as_array().size();
  for (std::size_t position = 0; position < count; ++position) {
    co_await checkpoint(position, QString::fromStdString(answerOf(position)), true);
  }
}

GenerationTarget withoutAttachments() {
  GenerationTarget target;
  target.prepareAttachments = false;
  return target;
}

QCoro::Task<> generateThroughSession(QString document) {
  auto session = co_await GenerationSession::begin(*bench_desktop::engine.backend, benchClock, kChunkBytes,
                                                   kContextTokens, std::move(document), kModelId,
                                                   withoutAttachments());
  co_await session->run(answerEveryPart);
}

void BM_GenerationSessionBeginAndRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const QString document = QString::fromStdString(newDocument(documentText()));
    state.ResumeTiming();
    QCoro::waitFor(generateThroughSession(document));
  }
  state.SetItemsProcessed(state.iterations() * kParts);
}

// --- The same commands through the backend, without a session ---

// The floor that the session's required engine path sets: every command
// goes through NotebookBackend.call (scheduler, storage worker, engine).
QCoro::Task<> generateThroughBackend(std::string document) {
  zelvan::ui::NotebookBackend& backend = *bench_desktop::engine.backend;
  const Value job = co_await backend.call(beginCommand(document));
  const std::string jobId = job.find("id")->as_string();
  const std::size_t count = job.find("prepared")->find("chunks")->as_array().size();
  for (std::size_t index = 0; index < count; ++index) {
    Value attempt = generation("attempt");
    attempt.find("command")->set("job_id", jobId);
    attempt.find("command")->set("index", index);
    const Value opened = co_await backend.call(std::move(attempt));
    Value checkpoint = generation("checkpoint");
    checkpoint.find("command")->set("attempt_id", opened.find("id")->as_string());
    checkpoint.find("command")->set("raw", answerOf(index));
    checkpoint.find("command")->set("complete", true);
    benchmark::DoNotOptimize(co_await backend.call(std::move(checkpoint)));
  }
  Value finish = generation("finish");
  finish.find("command")->set("job_id", jobId);
  finish.find("command")->set("now_ms", kNowMs);
  benchmark::DoNotOptimize(co_await backend.call(std::move(finish)));
}

void BM_BackendBeginAttemptCheckpointFinish(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string document = newDocument(documentText());
    state.ResumeTiming();
    QCoro::waitFor(generateThroughBackend(document));
  }
  state.SetItemsProcessed(state.iterations() * kParts);
}

// --- The bare program ---

class BareWorker {
 public:
  // One text through zelvan_call on the worker; the reply parsed back on
  // the main thread, its "data".
  Value call(const std::string& text) {
    QEventLoop loop;
    Value data;
    QMetaObject::invokeMethod(
        &worker_.port,
        [&] {
          char* reply = bench_desktop::engine.call(text.c_str());
          std::string copy(reply);
          bench_desktop::engine.free(reply);
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [&, copy = std::move(copy)] {
                Value envelope = parsed(copy);
                data = std::move(*envelope.find("data"));
                loop.quit();
              },
              Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    loop.exec();
    return data;
  }

 private:
  bench_desktop::WorkerThread worker_;
};

void bareGenerate(BareWorker& worker, const std::string& document) {
  const Value job = worker.call(*core::json::write(beginCommand(document)));
  const std::string jobId = job.find("id")->as_string();
  const std::size_t count = job.find("prepared")->find("chunks")->as_array().size();
  for (std::size_t index = 0; index < count; ++index) {
    Value attempt = generation("attempt");
    attempt.find("command")->set("job_id", jobId);
    attempt.find("command")->set("index", index);
    const Value opened = worker.call(*core::json::write(attempt));
    Value checkpoint = generation("checkpoint");
    checkpoint.find("command")->set("attempt_id", opened.find("id")->as_string());
    checkpoint.find("command")->set("raw", answerOf(index));
    checkpoint.find("command")->set("complete", true);
    benchmark::DoNotOptimize(worker.call(*core::json::write(checkpoint)));
  }
  Value finish = generation("finish");
  finish.find("command")->set("job_id", jobId);
  finish.find("command")->set("now_ms", kNowMs);
  const Value finished = worker.call(*core::json::write(finish));
  if (finished.find("partial")->as_bool()) std::fprintf(stderr, "the bare job ended partial\n");
}

void BM_BareBeginAttemptCheckpointFinish(benchmark::State& state) {
  BareWorker worker;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string document = newDocument(documentText());
    state.ResumeTiming();
    bareGenerate(worker, document);
  }
  state.SetItemsProcessed(state.iterations() * kParts);
}

// Real time: the work runs on the storage worker and the engine.
BENCHMARK(BM_GenerationSessionBeginAndRun)->UseRealTime();
BENCHMARK(BM_BackendBeginAttemptCheckpointFinish)->UseRealTime();
BENCHMARK(BM_BareBeginAttemptCheckpointFinish)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }
