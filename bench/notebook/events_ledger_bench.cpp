// "events_ledger_state" at the last part of a recording's events job of 300
// answered parts beside "get" of the same job, in the same run, both through
// the engine's C interface. Each part's answer is a ledger of 30 lines and
// END: 20 new items and 10 closing items of the part before it in the same
// words, so that every later part's lines are matched against the ledger
// folded so far. narrow:0 with works of a wide vocabulary, narrow:1 with
// works of 20 words only (every item sharing words with every other).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "domain/ids.h"
#include "ffi/engine.h"
#include "generation_store/job_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/base64.h"
#include "zelvan_notebook.h"

namespace {

using namespace zelvan;
using core::json::Value;

constexpr std::size_t kParts = 300;
constexpr int kNew = 20, kClosed = 10;

std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

Value call(const std::string& command) {
  auto answer = core::json::parse(take(zelvan_call(command.c_str())));
  if (!answer || answer->find("ok") == nullptr || !answer->find("ok")->as_bool()) std::abort();
  return *answer->find("data");
}

// A work of a common verb and four words of a vocabulary of 2,700 made-up
// words (three syllables), as varied as a long meeting's items. With
// `vocabulary` 0 the work is bench::sentence's, whose 20 words make every
// item share most of its words with every other one.
std::string what(std::size_t part, int item, int vocabulary) {
  const std::uint64_t n = part * 100 + static_cast<std::uint64_t>(item);
  if (vocabulary == 0) return bench::sentence(n, 7);
  static const char* const kVerbs[] = {"book", "send", "draft", "check", "order", "fix", "call", "print",
                                       "update", "review", "plan", "move"};
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ten", "ra", "vu", "sel", "po", "din", "fa",
                                           "gor", "bi", "nu", "sta", "we"};
  std::string text = kVerbs[n % std::size(kVerbs)];
  text += " the";
  std::uint64_t seed = n * 2654435761ULL + 17;
  for (int w = 0; w < 4; ++w) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t word = (seed >> 33) % static_cast<std::uint64_t>(vocabulary);
    text += ' ';
    for (int k = 0; k < 3; ++k, word /= std::size(kSyllables)) text += kSyllables[word % std::size(kSyllables)];
  }
  return text;
}
std::string who(std::size_t part, int item) { return "Person " + std::to_string((part * 7 + item) % 12); }

// One ledger line.
void line(std::string& text, int n, const char* kind, const std::string& person, const std::string& work) {
  text.append("#").append(std::to_string(n)).append(" ").append(kind);
  text.append(" | who: ").append(person).append(" | what: ").append(work).append(" | when: - | note: -\n");
}

// The ledger answered for `part`.
std::string ledger(std::size_t part, int vocabulary) {
  std::string text;
  int n = 0;
  for (int i = 0; i < kNew; ++i) line(text, ++n, "assigned", who(part, i), what(part, i, vocabulary));
  for (int i = 0; i < kClosed && part > 0; ++i) line(text, ++n, "done", who(part - 1, i), what(part - 1, i, vocabulary));
  for (++n; n <= kNew + kClosed; ++n) line(text, n, "open", "?", what(part, n, vocabulary));
  return text.append("END");
}

// The source of `part`: its speakers saying what the ledger holds.
std::string source(std::size_t part, int vocabulary) {
  std::string text;
  for (int i = 0; i < kNew; ++i) text += who(part, i) + " will " + what(part, i, vocabulary) + ". ";
  for (int i = 0; i < kClosed && part > 0; ++i) text += who(part - 1, i) + " has done " + what(part - 1, i, vocabulary) + ". ";
  return text;
}

struct Setup {
  std::filesystem::path root = std::filesystem::temp_directory_path() / "zelvan-events-ledger-bench";
  std::string recording;
  std::string jobs[2];  // the wide vocabulary, then bench::sentence's
  Setup() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    NotebookKey key;
    key.fill(7);
    const std::string request = R"({"root":")" + root.string() + R"(","key_base64":")" +
                                core::text::encode_base64(key) + R"(","config":{}})";
    if (take(zelvan_open(request.c_str())).find(R"("ok":true)") == std::string::npos) std::abort();
    recording =
        call(R"({"op":"create","title":"Planning","now_ms":1})").find("capture")->find("recording_id")->as_string();
    call(R"({"op":"finish","id":")" + recording + R"("})");
    jobs[0] = add_job(2700);
    jobs[1] = add_job(0);
  }
  ~Setup() {
    take(zelvan_close());
    std::filesystem::remove_all(root);
  }
  // A job of kParts answered events parts; its id.
  std::string add_job(int vocabulary) {
    generation_jobs::Job job;
    job.id = *core::domain::parse_uuid(*core::new_id());
    job.recording_id = recording;
    job.model_id = "m";
    job.fingerprint = "f";
    Value chunks = Value::array();
    std::vector<generation_jobs::Attempt> attempts;
    for (std::size_t i = 0; i < kParts; ++i) {
      Value part = *core::json::parse(R"({"purpose":"events","output_contract":"notes-events-v1"})");
      Value segment = Value::object();
      segment.set("id", *core::new_id());
      segment.set("text", source(i, vocabulary));
      part.set("segments", Value(core::json::Array{std::move(segment)}));
      chunks.push(std::move(part));
      generation_jobs::Attempt attempt;
      attempt.id = *core::domain::parse_uuid(*core::new_id());
      attempt.job_id = job.id;
      attempt.index = i;
      attempt.raw = ledger(i, vocabulary);
      attempt.complete = true;
      attempts.push_back(std::move(attempt));
    }
    job.prepared = Value::object();
    job.prepared.set("chunks", std::move(chunks));
    job.prepared.set("events_text", true);
    auto stored = ffi::Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
      auto inserted = generation_jobs::insert_job(*slot, job, attempts, *CaptureGate::begin(false));
      if (!inserted) return engine_failure(inserted.error().variant, inserted.error().detail);
      return Value();
    });
    if (!stored) std::abort();
    return core::domain::format_uuid(job.id);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_EventsLedgerState(benchmark::State& state) {
  Setup& s = setup();
  const std::string command = R"({"op":"generation_job","command":{"action":"events_ledger_state","index":)" +
                              std::to_string(kParts - 1) + R"(,"job_id":")" + s.jobs[state.range(0)] + R"("}})";
  std::size_t bytes = 0, folded = 0;
  for (auto _ : state) {
    const std::string answer = take(zelvan_call(command.c_str()));
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  const Value last = call(command);
  folded = static_cast<std::size_t>(*last.find("parts_folded")->to_u64());
  state.counters["parts_folded"] = static_cast<double>(folded);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Get(benchmark::State& state) {
  Setup& s = setup();
  const std::string command = R"({"op":"generation_job","command":{"action":"get","job_id":")" + s.jobs[state.range(0)] + R"("}})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = take(zelvan_call(command.c_str()));
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_EventsLedgerState)->ArgName("narrow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Get)->ArgName("narrow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
