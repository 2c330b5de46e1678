// Translations of a document whose one-hour transcript gives 720 units:
// "prepare" (gathering, planning and saving the work), a full run of
// "checkpoint" answers for every chunk, and "view", beside gathering the
// units alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_notebook.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "json/parse.h"
#include "json/write.h"
#include "sql/run.h"
#include "text/base64.h"
#include "translations/sources.h"

namespace {

using namespace zelvan;
using core::json::Value;

// Drives a temporary notebook mostly through JSON commands, so decoding and dispatching count in
// the readings. Each benchmark first builds a document with transcribed_document(); translating it
// then goes from prepare, which returns a job, through one checkpoint per chunk in answer_all().
// forget_translations() takes the notebook back to the state before prepare, so that the next
// iteration repeats the same work. BM_GatherUnits alone calls its function directly, without a
// command.
constexpr int kUnits = 720;

// Aborts when a command cannot be decoded or is refused, so no reading can come from a command
// that failed early.
Value run(NotebookStore& store, const std::string& text) {
  auto command = decode_command(text);
  if (!command) std::abort();
  auto answer = dispatch_command(store, std::move(*command));
  if (!answer) std::abort();
  return std::move(*answer);
}

// A recording of 8 s whose transcript holds 720 distinct sentences, and its document.
std::string transcribed_document(NotebookStore& store) {
  // The answer is a temporary that dies at the end of this statement, so the id is copied into a
  // string of its own.
  const std::string recording =
      run(store, R"({"op":"create","title":"Weekly sync","now_ms":1})").find("capture")->find("recording_id")->as_string();
  // 16000 samples of two bytes over 8 seconds make 256000 zero bytes, which is silence.
  const std::string audio = core::text::encode_base64(std::vector<std::uint8_t>(16000 * 2 * 8, 0));
  run(store, R"({"op":"append","id":")" + recording + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + audio + "\"}");
  run(store, R"({"op":"finish","id":")" + recording + "\"}");
  Value segments = Value::array();
  for (int i = 0; i < kUnits; ++i) {
    Value segment = Value::object();
    // Segments follow each other without overlap, and the last one (i = 719) runs from 7190 to
    // 7199 ms, inside the 8000 ms of audio.
    segment.set("start_ms", i * 10);
    segment.set("end_ms", i * 10 + 9);
    // The trailing index keeps the texts distinct even where two sentences have the same words.
    segment.set("text", bench::sentence(static_cast<std::uint64_t>(i)) + " " + std::to_string(i) + ".");
    segments.push(std::move(segment));
  }
  run(store, R"({"op":"set_transcript","id":")" + recording + R"(","model_id":"asr","now_ms":2,"user_edit":false,)"
             R"("segments":)" + *core::json::write(segments) + "}");
  return run(store, R"({"op":"documents","command":{"op":"for_recording","recording_id":")" + recording + "\"}}")
      .find("document")->find("id")->as_string();
}

std::string translation(const std::string& body) { return R"({"op":"translation","command":)" + body + "}"; }

std::string prepare_command(const std::string& document) {
  return translation(R"({"action":"prepare","scope":"document","scope_id":")" + document +
                     R"(","target_language":"fr","context_tokens":8192,"chunk_bytes":2048})");
}

// Empties both tables but leaves the document and its transcript, so prepare can run again on the
// same input.
void forget_translations(NotebookStore& store) {
  if (!sql::execute_batch(store.db, sql::Sql("DELETE FROM document_translations; DELETE FROM translation_work"))) {
    std::abort();
  }
}

// Every chunk of a prepared job answered, one checkpoint each.
void answer_all(NotebookStore& store, const Value& job) {
  // The two arrays run in parallel: the answer to chunks[n] is sent under indices[n], not under n.
  const auto& indices = job.find("indices")->as_array();
  const auto& chunks = job.find("prepared")->find("chunks")->as_array();
  for (std::size_t n = 0; n < chunks.size(); ++n) {
    // The segment's text is itself JSON, so it is parsed a second time. Items are changed in
    // place, which keeps their number and order: {"items":["a","b"]} becomes {"items":["FR a","FR
    // b"]}.
    Value items = *core::json::parse(chunks[n].find("segments")->as_array()[0].find("text")->as_string());
    for (Value& item : items.find("items")->as_array()) item = Value("FR " + item.as_string());
    // raw is a string that contains JSON, hence the two writes: the inner one turns items into
    // text, the outer one quotes and escapes that text as a JSON string.
    run(store, translation(R"({"action":"checkpoint","job_id":")" + job.find("id")->as_string() + R"(","index":)" +
                           *core::json::write(indices[n]) + R"(,"revision":0,"raw":)" +
                           *core::json::write(Value(*core::json::write(items))) +
                           R"(,"model_id":"llm","now_ms":3})"));
  }
}

void BM_GatherUnits(benchmark::State& state) {
  bench::TempNotebook notebook("translation-units");
  const std::string document = transcribed_document(*notebook.store);
  const auto id = *core::domain::parse_uuid(document);
  for (auto _ : state) {
    auto units = translations::gather_units(*notebook.store, translations::TranslationScope::Document, id);
    // More units than the transcript's 720 are accepted; fewer would mean the setup did not take.
    if (!units || units->size() < kUnits) std::abort();
    benchmark::DoNotOptimize(units);
  }
}
BENCHMARK(BM_GatherUnits)->Unit(benchmark::kMillisecond);

void BM_Prepare(benchmark::State& state) {
  bench::TempNotebook notebook("translation-prepare");
  const std::string document = transcribed_document(*notebook.store);
  for (auto _ : state) {
    state.PauseTiming();
    forget_translations(*notebook.store);
    state.ResumeTiming();
    benchmark::DoNotOptimize(run(*notebook.store, prepare_command(document)));
  }
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);

void BM_CheckpointRun(benchmark::State& state) {
  bench::TempNotebook notebook("translation-checkpoint");
  const std::string document = transcribed_document(*notebook.store);
  std::size_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget_translations(*notebook.store);
    // Preparing again is setup here and stays outside the timing. What is timed includes building
    // the answers in answer_all(), not just the checkpoint commands.
    const Value job = run(*notebook.store, prepare_command(document));
    chunks = job.find("indices")->as_array().size();
    state.ResumeTiming();
    answer_all(*notebook.store, job);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_CheckpointRun)->Unit(benchmark::kMillisecond);

void BM_View(benchmark::State& state) {
  bench::TempNotebook notebook("translation-view");
  const std::string document = transcribed_document(*notebook.store);
  answer_all(*notebook.store, run(*notebook.store, prepare_command(document)));
  // Scope, document and language repeat those of prepare_command(), so the view asks for the
  // translation answered just above.
  const std::string view = translation(R"({"action":"view","scope":"document","scope_id":")" + document +
                                       R"(","target_language":"fr"})");
  for (auto _ : state) {
    const Value answer = run(*notebook.store, view);
    // Guards against timing a view of a partly answered translation.
    if (answer.find("completed")->to_u64() < static_cast<std::uint64_t>(kUnits)) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
