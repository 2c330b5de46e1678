// Generation jobs: a progress checkpoint of a 16 KiB answer beside a bare
// UPDATE of a blob of the same size in the same database (same journal and
// synchronous settings, each update a durable commit) and beside the least a
// checkpoint must do (write, seal and update its record), and beginning a job over a document that holds a
// two-hour transcript beside writing its final plan once and hashing it;
// a reconciliation step on a job of 100 answered parts beside "get" of the
// same job (both rebuild from the stored job), the state build alone, and
// of that the part read from the parts already read (the snapshot digest
// streamed over the plan, the answers and their notes, then the candidates
// and sources).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_notebook.h"
#include "documents/documents.h"
#include "generation/note_content.h"
#include "generation/reconciliation/reconciliation_state.h"
#include "generation_jobs/begin_job.h"
#include "generation_jobs/generation_handler.h"
#include "generation_jobs/job_actions.h"
#include "generation_jobs/reconciliation_source.h"
#include "generation_store/job_store.h"
#include "json/write.h"
#include "sql/run.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;
using core::json::Value;

constexpr std::size_t kAnswerBytes = 16 * 1024;
constexpr int kTwoHourWords = 18000;  // 150 words a minute

// A document whose one text block holds `text`.
core::domain::Uuid add_text_document(NotebookStore& store, const std::string& title, const std::string& text) {
  auto document = documents::create_document(store, title, 1, std::nullopt);
  if (!document) std::abort();
  documents::NoteBlock block;
  block.id = *core::domain::parse_uuid(*core::new_id());
  block.document_id = document->id;
  block.kind = "text";
  block.data = Value::object();
  block.data.set("text", text);
  auto sealed = documents::seal_note_block(store, block);
  if (!sealed || !documents::insert_note_block_row(store.db, block, *sealed)) std::abort();
  return document->id;
}

// A document whose one text block holds `words` words of speech, each
// sentence capitalised as a transcript writes it (a full stop before a
// lower-case word ends no sentence, which would make the text one sentence).
core::domain::Uuid add_document(NotebookStore& store, int words) {
  std::string text;
  for (int i = 0; text.size() < static_cast<std::size_t>(words) * 6; ++i) {
    std::string sentence = bench::sentence(i);
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    text += sentence + ". ";
  }
  return add_text_document(store, "Planning", text);
}

generation_jobs::actions::BeginOptions desktop_options() {
  generation_jobs::actions::BeginOptions options;
  options.model_id = "desktop/bench/llm/notes";
  options.context_tokens = 8192;
  options.now_ms = 1;
  return options;
}

generation_jobs::BeginTarget document_target(const core::domain::Uuid& id) {
  generation_jobs::BeginTarget target;
  target.family = generation_jobs::Family::Document;
  target.document_id = id;
  return target;
}

// About `bytes` bytes of ordinary sentences, as a model writes its answer.
std::string answer_text(std::size_t bytes, std::uint64_t seed) {
  std::string text;
  while (text.size() < bytes) text += bench::sentence(seed++) + ". ";
  text.resize(bytes);
  return text;
}

void BM_ProgressCheckpoint(benchmark::State& state) {
  bench::TempNotebook notebook("generation-checkpoint");
  NotebookStore& store = *notebook.store;
  const auto document = add_document(store, 200);
  auto view = generation_jobs::begin_job(store, document_target(document), desktop_options(), {});
  if (!view) std::abort();
  const auto job = *core::domain::parse_uuid(view->find("id")->as_string());
  auto attempt = generation_jobs::open_attempt_at(store, job, 0);
  if (!attempt) std::abort();
  const auto attempt_id = *core::domain::parse_uuid(attempt->find("id")->as_string());
  const std::string answer = answer_text(kAnswerBytes, 0);
  for (auto _ : state) {
    if (!generation_jobs::save_checkpoint(store, attempt_id, answer, false)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAnswerBytes));
}
BENCHMARK(BM_ProgressCheckpoint);

void BM_BareBlobUpdate(benchmark::State& state) {
  bench::TempNotebook notebook("generation-blob");
  NotebookStore& store = *notebook.store;
  if (!sql::execute_batch(store.db, sql::Sql("CREATE TABLE bench_blob(id INTEGER PRIMARY KEY, payload BLOB);"
                                             "INSERT INTO bench_blob VALUES(1, x'00');"))) {
    std::abort();
  }
  // SQLite leaves the pages of an update whose bytes do not change unwritten
  // and then commits nothing; a checkpoint's fresh seal changes every byte.
  // Two answers that differ all along take turns, so each update writes its
  // pages and syncs them at commit.
  const std::string first = answer_text(kAnswerBytes, 0);
  const std::string second = answer_text(kAnswerBytes, 1000);
  const sql::Bytes blobs[] = {sql::Bytes(first.begin(), first.end()), sql::Bytes(second.begin(), second.end())};
  std::size_t turn = 0;
  for (auto _ : state) {
    if (!sql::execute(store.db, sql::Sql("UPDATE bench_blob SET payload=?1 WHERE id=1"), {blobs[turn]})) std::abort();
    turn ^= 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAnswerBytes));
}
BENCHMARK(BM_BareBlobUpdate);

// What a progress save cannot do without: the attempt's record with the
// 16 KiB answer written as JSON, sealed at the notebook's compression level,
// and one durable UPDATE of the sealed bytes; no look-up, no read-back.
void BM_SealedRecordUpdate(benchmark::State& state) {
  bench::TempNotebook notebook("generation-sealed");
  NotebookStore& store = *notebook.store;
  const auto document = add_document(store, 200);
  auto view = generation_jobs::begin_job(store, document_target(document), desktop_options(), {});
  if (!view) std::abort();
  const auto job = *core::domain::parse_uuid(view->find("id")->as_string());
  auto opened = generation_jobs::open_attempt_at(store, job, 0);
  if (!opened) std::abort();
  auto found = generation_jobs::find_attempt(store, *core::domain::parse_uuid(opened->find("id")->as_string()));
  if (!found) std::abort();
  generation_jobs::Attempt attempt = found->attempt;
  attempt.raw = answer_text(kAnswerBytes, 0);
  const std::string key = generation_jobs::attempt_record_key(found->family, found->job_id,
                                                              core::domain::format_uuid(attempt.id));
  if (!sql::execute_batch(store.db, sql::Sql("CREATE TABLE bench_blob(id INTEGER PRIMARY KEY, payload BLOB);"
                                             "INSERT INTO bench_blob VALUES(1, x'00');"))) {
    std::abort();
  }
  for (auto _ : state) {
    const auto text = core::json::write(generation_jobs::attempt_to_value(attempt));
    auto sealed = vault::seal_payload(
        *store.vault, key, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    if (!sealed || !sql::execute(store.db, sql::Sql("UPDATE bench_blob SET payload=?1 WHERE id=1"), {*sealed})) {
      std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAnswerBytes));
}
BENCHMARK(BM_SealedRecordUpdate);

void BM_BeginDocumentTwoHours(benchmark::State& state) {
  bench::TempNotebook notebook("generation-begin");
  NotebookStore& store = *notebook.store;
  const auto document = add_document(store, kTwoHourWords);
  for (auto _ : state) {
    state.PauseTiming();
    if (!sql::execute(store.db, sql::Sql("DELETE FROM document_generation_jobs"))) std::abort();
    state.ResumeTiming();
    auto view = generation_jobs::begin_job(store, document_target(document), desktop_options(), {});
    if (!view) std::abort();
  }
}
BENCHMARK(BM_BeginDocumentTwoHours)->Unit(benchmark::kMillisecond);

void BM_WriteAndHashTwoHourPlan(benchmark::State& state) {
  bench::TempNotebook notebook("generation-plan");
  NotebookStore& store = *notebook.store;
  const auto document = add_document(store, kTwoHourWords);
  auto view = generation_jobs::begin_job(store, document_target(document), desktop_options(), {});
  if (!view) std::abort();
  const Value plan = *view->find("prepared");
  for (auto _ : state) {
    const auto text = core::json::write(plan, core::json::MemberOrder::Sorted);
    benchmark::DoNotOptimize(core::text::sha256_hex(*text));
  }
}
BENCHMARK(BM_WriteAndHashTwoHourPlan)->Unit(benchmark::kMillisecond);

// A job of a local model over short sentences, every part answered.
core::domain::Uuid answered_job(NotebookStore& store, std::uint64_t parts) {
  std::string text;
  for (std::uint64_t i = 0; i < parts; ++i) text += "Ana sends report number " + std::to_string(i) + " today. ";
  const core::domain::Uuid document = add_text_document(store, "Reports", text);
  generation_jobs::actions::BeginOptions options;
  options.model_id = "gemma/bench";
  options.notes_model = settings::NotesModel::Gemma;
  options.chunk_bytes = 100;
  options.context_tokens = 4096;
  options.now_ms = 1;
  auto view = generation_jobs::begin_job(store, document_target(document), options, {});
  if (!view) std::abort();
  const auto job = *core::domain::parse_uuid(view->find("id")->as_string());
  const std::uint64_t planned = view->find("prepared")->find("chunks")->as_array().size();
  for (std::uint64_t k = 0; k < planned; ++k) {
    auto attempt = generation_jobs::open_attempt_at(store, job, k);
    if (!attempt) std::abort();
    const auto id = *core::domain::parse_uuid(attempt->find("id")->as_string());
    if (!generation_jobs::save_checkpoint(store, id, R"({"summary":["Reports"],"actions":[[0,"Ana",null]]})", true)) {
      std::abort();
    }
  }
  return job;
}

constexpr std::uint64_t kAnsweredParts = 100;

void BM_GetAnsweredJob(benchmark::State& state) {
  bench::TempNotebook notebook("generation-get");
  NotebookStore& store = *notebook.store;
  const auto job = answered_job(store, kAnsweredParts);
  for (auto _ : state) {
    auto view = generation_jobs::run_command(store, generation_jobs::actions::Get{job});
    if (!view) std::abort();
    state.counters["parts"] = static_cast<double>(view->find("prepared")->find("chunks")->as_array().size());
  }
}
BENCHMARK(BM_GetAnsweredJob)->Unit(benchmark::kMillisecond);

void BM_ReconciliationStep(benchmark::State& state) {
  bench::TempNotebook notebook("generation-step");
  NotebookStore& store = *notebook.store;
  const auto job = answered_job(store, kAnsweredParts);
  for (auto _ : state) {
    auto step = generation_jobs::run_command(store, generation_jobs::actions::ReconciliationStep{job, 50, {}});
    if (!step) std::abort();
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_ReconciliationStep)->Unit(benchmark::kMillisecond);

void BM_ReconciliationStateBuild(benchmark::State& state) {
  bench::TempNotebook notebook("generation-state");
  NotebookStore& store = *notebook.store;
  const auto job = answered_job(store, kAnsweredParts);
  auto loaded = generation_jobs::load_job(store, job);
  if (!loaded) std::abort();
  for (auto _ : state) {
    auto built = generation_jobs::reconciliation_state(store, *loaded);
    if (!built) std::abort();
    benchmark::DoNotOptimize(built->snapshot);
  }
}
BENCHMARK(BM_ReconciliationStateBuild)->Unit(benchmark::kMillisecond);

void BM_ReconciliationSnapshotAndCandidates(benchmark::State& state) {
  bench::TempNotebook notebook("generation-snapshot");
  NotebookStore& store = *notebook.store;
  const auto job = answered_job(store, kAnsweredParts);
  auto loaded = generation_jobs::load_job(store, job);
  if (!loaded) std::abort();
  auto found = generation_jobs::reconciliation_answers(store, *loaded);
  if (!found) std::abort();
  std::vector<const generation_jobs::Attempt*> answers;
  for (const std::size_t position : found->chosen) answers.push_back(&found->attempts[position]);
  auto texts = generation_jobs::source_notes(loaded->prepared, answers, found->source_end);
  if (!texts || texts->size() != found->source_end) std::abort();
  const core::json::Array& requests = loaded->prepared.find("chunks")->as_array();
  std::vector<reconciliation::PartAnswer> parts;
  std::vector<reconciliation::PartNotes> notes;
  for (std::uint64_t k = 0; k < found->source_end; ++k) {
    parts.push_back({answers[k]->id, answers[k]->raw});
    auto read = reconciliation::read_part_notes((*texts)[k].notes, *notes::json_sha256_hex(requests[k]));
    if (!read) std::abort();
    notes.push_back(std::move(*read));
  }
  const std::span<const Value> sources(requests.data(), found->source_end);
  for (auto _ : state) {
    auto built = reconciliation::build_state(loaded->id, loaded->prepared, parts, sources, notes);
    if (!built) std::abort();
    benchmark::DoNotOptimize(built->snapshot);
  }
}
BENCHMARK(BM_ReconciliationSnapshotAndCandidates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
