// Reading a generation job back ("get"): a document job of 200 parts, each
// answered by one complete attempt of 4 KiB, turned into the job view.
// Beside it, the bare cost of selecting, opening and decoding the same 201
// sealed records, without the view's rules.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "generation_jobs/generation_handler.h"
#include "generation_store/job_store.h"
#include "json/parse.h"
#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;
using core::json::Value;

// Each part gets one attempt, so a full read covers 200 attempts plus the job record, with 200 *
// 4096 = 819,200 bytes of answer text.
constexpr int kParts = 200;
constexpr std::size_t kAnswerBytes = 4096;

core::domain::Uuid new_uuid() { return *core::domain::parse_uuid(*core::new_id()); }

struct Notebook {
  fs::path root;
  std::unique_ptr<NotebookStore> store;
  generation_jobs::Job job;

  Notebook() {
    // The process id keeps runs going on at the same time in separate directories. Removing the
    // directory first clears what an earlier process with the same id may have left, so the
    // notebook starts empty.
    root = fs::temp_directory_path() / ("zelvan-generation-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    NotebookKey key;
    key.fill(7);
    store = std::move(*schema::open_notebook(root.string(), key, NotebookConfig{}));
    const auto document = documents::create_document(*store, "Bench", 1, std::nullopt);
    job.id = new_uuid();
    // The job belongs to a document that exists in the store. BM_OpenSameRecords also needs this
    // id, since it is part of the name the job record is sealed under.
    job.document_id = document->id;
    job.model_id = "gguf/bench";
    job.fingerprint = std::string(64, 'f');
    job.context_tokens = 8192;
    Value chunks = Value::array();
    // Each part holds a single segment of 600 characters. A part's position in this array is its
    // index, and the attempts below refer to it by that number.
    for (int i = 0; i < kParts; ++i) {
      Value segment = Value::object();
      segment.set("id", *core::new_id());
      segment.set("text", std::string(600, 'w'));
      Value segments = Value::array();
      segments.push(std::move(segment));
      Value part = Value::object();
      part.set("system_prompt", "Write notes for this part of the document.");
      part.set("output_contract", "notes-delta-v8");
      part.set("max_output_tokens", 1024);
      part.set("segments", std::move(segments));
      chunks.push(std::move(part));
    }
    job.prepared = Value::object();
    job.prepared.set("chunks", std::move(chunks));
    std::vector<generation_jobs::Attempt> attempts;
    for (int i = 0; i < kParts; ++i) {
      generation_jobs::Attempt attempt;
      attempt.id = new_uuid();
      attempt.job_id = job.id;
      attempt.index = static_cast<std::uint64_t>(i);
      // Neighbouring parts get different letters: part 0 is all 'a', part 25 all 'z', and part 26
      // starts over at 'a'.
      attempt.raw = std::string(kAnswerBytes, 'a' + static_cast<char>(i % 26));
      attempt.complete = true;
      // The index counts from 0 and the order from 1, so the first attempt has index 0 and order
      // 1, the last index 199 and order 200.
      attempt.order = static_cast<std::uint64_t>(i) + 1;
      attempts.push_back(std::move(attempt));
    }
    if (!generation_jobs::insert_job(*store, job, attempts, *CaptureGate::begin(false))) std::abort();
  }
  ~Notebook() {
    // The store is closed before its directory is deleted. Left to the members' own destruction,
    // it would close only after this body, with its files already gone.
    store.reset();
    fs::remove_all(root);
  }
};

// One notebook serves both benchmarks, so they read identical records. It is built on the first
// call, outside the timed loops, and its destructor removes the directory at normal exit.
Notebook& notebook() {
  static Notebook instance;
  return instance;
}

void BM_GetJob(benchmark::State& state) {
  Notebook& nb = notebook();
  const generation_jobs::GenerationCommand get = generation_jobs::actions::Get{nb.job.id};
  for (auto _ : state) {
    auto view = generation_jobs::run_command(*nb.store, get);
    // Marks the benchmark as failed in the report, so the time of a failing read is not taken for
    // a result.
    if (!view) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_GetJob)->Unit(benchmark::kMillisecond);

// The key must be the exact name the record was sealed under. The parser reads the opened bytes
// through a view without copying them, so the buffer has to stay alive until parsing is done.
Value open_row(NotebookStore& store, const std::string& key, const sql::Bytes& sealed) {
  auto plain = vault::open_payload(*store.vault, key, sealed);
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  return std::move(*value);
}

// The same 201 records, selected, opened and parsed, and nothing else.
void BM_OpenSameRecords(benchmark::State& state) {
  Notebook& nb = notebook();
  // The ids are formatted once, ahead of the loop, to keep that cost out of the timing.
  const std::string job_id = core::domain::format_uuid(nb.job.id);
  const std::string owner = core::domain::format_uuid(*nb.job.document_id);
  for (auto _ : state) {
    auto job_row = sql::query_row<sql::Bytes>(
        nb.store->db, sql::Sql("SELECT payload FROM document_generation_jobs WHERE id=?1"), {job_id});
    // The two kinds of record are named differently: the job by its own id and its document's id,
    // an attempt by the job id and its own id.
    benchmark::DoNotOptimize(open_row(*nb.store, "document-generation-job:" + job_id + ":" + owner,
                                      std::get<0>(*job_row)));
    // Prepared anew in each iteration, so the time includes compiling the statement. Ordering by
    // rowid returns the attempts in the order they were inserted.
    auto statement = sql::prepare(nb.store->db, sql::Sql("SELECT id,payload FROM document_generation_attempts "
                                                         "WHERE job_id=?1 ORDER BY rowid"));
    (void)sql::bind_parameters(*statement, {job_id});
    while (*sql::step(*statement)) {
      const sql::Row row(statement->handle());
      // The attempt's id has to be read before its payload can be opened, because it completes the
      // record name.
      const std::string id = *row.text(0);
      benchmark::DoNotOptimize(
          open_row(*nb.store, "document-generation-attempt:" + job_id + ":" + id, *row.bytes(1)));
    }
  }
}
BENCHMARK(BM_OpenSameRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
