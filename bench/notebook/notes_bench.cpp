// Reading 10,000 notes: 9,900 short recordings (a few minutes of transcript,
// an edit and generated notes) and 100 one-hour meetings (720 transcript
// segments each), all in one notebook built once. Side by side: opening every
// sealed payload without decoding it (the floor that reading cannot go
// under), opening and decoding every note with no engine around it (the
// work listing and opening must do), listing with and without a query, and
// opening the notebook.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "domain/ids.h"
#include "recordings/notes.h"
#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "text/secure.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

constexpr int kNotes = 10000;
constexpr int kHourLong = 100;

NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

const char* const kWords[] = {"we",      "should", "review", "the",     "release", "plan",   "before",
                              "friday",  "and",    "check",  "numbers", "with",    "design", "team",
                              "because", "users",  "asked",  "for",     "faster",  "export"};

// About 14 words of ordinary speech, different for every segment.
std::string sentence(std::uint64_t seed) {
  std::string out;
  for (int w = 0; w < 14; ++w) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!out.empty()) out += ' ';
    out += kWords[(seed >> 33) % std::size(kWords)];
  }
  return out;
}

note_record::NotebookNote make_note(int index, int segments) {
  note_record::NotebookNote note;
  note.capture.recording_id = *core::domain::parse_uuid(*core::new_id());
  note.capture.state = note_record::ManifestState::Ready;
  note.title = "Meeting " + std::to_string(index);
  note.created_at_unix_ms = 1700000000000 + index;
  note_record::TranscriptBundle bundle;
  bundle.revision.id = *core::domain::parse_uuid(*core::new_id());
  bundle.revision.recording_id = note.capture.recording_id;
  bundle.model_id = "speech-small";
  for (int s = 0; s < segments; ++s) {
    note_record::TranscriptSegment segment;
    segment.id = *core::domain::parse_uuid(*core::new_id());
    segment.transcript_revision_id = bundle.revision.id;
    segment.start_ms = static_cast<std::uint64_t>(s) * 5000;
    segment.end_ms = segment.start_ms + 4800;
    segment.text = sentence(static_cast<std::uint64_t>(index) * 100000 + static_cast<std::uint64_t>(s));
    segment.speaker_cluster_id = "spk_" + std::to_string(s % 3);
    segment.timing_confidence = 0.9f;
    bundle.segments.push_back(std::move(segment));
  }
  note.transcripts.push_back(std::move(bundle));
  note_record::Generation generation;
  generation.id = *core::domain::parse_uuid(*core::new_id());
  generation.model_id = "notes-7b";
  generation.draft.title = note.title;
  for (int i = 0; i < 4; ++i) generation.draft.summary.push_back({sentence(index + i), {"seg:1"}, {}});
  generation.draft.actions.push_back({"Send the numbers to finance", "Ana", std::nullopt, {}, {}});
  note.generations.push_back(std::move(generation));
  note_record::UserNoteRevision edit;
  edit.id = *core::domain::parse_uuid(*core::new_id());
  edit.recording_id = note.capture.recording_id;
  edit.body_markdown = "# Notes\n\n" + sentence(index * 7);
  note.edits.push_back(std::move(edit));
  return note;
}

fs::path build_notebook() {
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-notes";
  fs::remove_all(root);
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot create the notebook");
  sql::Connection& db = (*store)->db;
  (void)sql::execute_batch(db, sql::Sql("BEGIN"));
  for (int i = 0; i < kNotes; ++i) {
    // 720 segments of 5 s make an hour; the others hold about 3 minutes.
    const auto note = make_note(i, i % (kNotes / kHourLong) == 0 ? 720 : 36);
    const std::string id = core::domain::format_uuid(note.capture.recording_id);
    const std::string text = *note_record::encode_note(note);
    auto sealed = vault::seal_payload(*(*store)->vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!sealed) throw std::runtime_error("cannot seal a note");
    (void)sql::execute(db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed});
  }
  (void)sql::execute_batch(db, sql::Sql("COMMIT"));
  return root;
}

const fs::path& notebook() {
  static const fs::path root = build_notebook();
  return root;
}

// Runs `body` on the open notebook once per iteration.
template <class F>
void with_store(benchmark::State& state, F&& body) {
  auto store = schema::open_notebook(notebook().string(), bench_key(), NotebookConfig{});
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) body(**store);
}

// Every id, then each row read and its payload opened, handed to `use`.
template <class F>
void open_every_payload(benchmark::State& state, NotebookStore& store, F&& use) {
  std::vector<std::string> ids;
  auto statement = sql::prepare(store.db, sql::Sql("SELECT id FROM notes ORDER BY rowid DESC"));
  if (!statement || !sql::bind_parameters(*statement, {})) state.SkipWithError("select failed");
  for (;;) {
    auto has_row = statement ? sql::step(*statement) : sql::SqlResult<bool>(false);
    if (!has_row || !*has_row) break;
    ids.push_back(*sql::Row(statement->handle()).text(0));
  }
  for (const std::string& id : ids) {
    auto row = sql::query_row<sql::Bytes>(store.db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {id});
    if (!row) state.SkipWithError("read failed");
    auto plain = vault::open_payload(*store.vault, "note:" + id, std::get<0>(*row));
    if (!plain) state.SkipWithError("open failed");
    if (plain) use(*plain);
  }
}

// Every row read in one statement, as listing reads them, and its payload
// opened, handed to `use`.
template <class F>
void open_payloads_in_one_statement(benchmark::State& state, NotebookStore& store, F&& use) {
  auto statement = sql::prepare(store.db, sql::Sql("SELECT id,payload FROM notes ORDER BY rowid DESC"));
  if (!statement || !sql::bind_parameters(*statement, {})) state.SkipWithError("select failed");
  for (;;) {
    auto has_row = statement ? sql::step(*statement) : sql::SqlResult<bool>(false);
    if (!has_row || !*has_row) break;
    const sql::Row row(statement->handle());
    auto id = row.text(0);
    auto sealed = row.bytes(1);
    if (!id || !sealed) state.SkipWithError("read failed");
    if (!id || !sealed) break;
    auto plain = vault::open_payload(*store.vault, "note:" + *id, *sealed);
    if (!plain) state.SkipWithError("open failed");
    if (plain) use(*plain);
  }
}

// The floor that reading cannot go under: every payload opened, nothing
// decoded; row by row, then in one statement.
void BM_OpenSealedPayloadsOf10000Notes(benchmark::State& state) {
  std::size_t bytes = 0;
  with_store(state, [&](NotebookStore& store) {
    bytes = 0;
    open_every_payload(state, store, [&](const core::text::SecureBytes& plain) {
      bytes += plain.size();
      benchmark::DoNotOptimize(plain.data());
    });
  });
  state.counters["plain_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_OpenSealedPayloadsOf10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenSealedPayloadsInOneStatement(benchmark::State& state) {
  std::size_t bytes = 0;
  with_store(state, [&](NotebookStore& store) {
    bytes = 0;
    open_payloads_in_one_statement(state, store, [&](const core::text::SecureBytes& plain) {
      bytes += plain.size();
      benchmark::DoNotOptimize(plain.data());
    });
  });
  state.counters["plain_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_OpenSealedPayloadsInOneStatement)->Unit(benchmark::kMillisecond)->Iterations(5);

// The work listing cannot leave out: every payload read in one statement,
// opened and decoded into its note with the record reader, the notes held
// as the listing holds them.
void BM_OpenAndDecodeNotesOf10000Notes(benchmark::State& state) {
  std::size_t decoded = 0;
  with_store(state, [&](NotebookStore& store) {
    std::vector<note_record::NotebookNote> notes;
    open_payloads_in_one_statement(state, store, [&](const core::text::SecureBytes& plain) {
      auto note =
          note_record::decode_note(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      if (!note) state.SkipWithError("decode failed");
      if (note) notes.push_back(std::move(*note));
    });
    decoded = notes.size();
    benchmark::DoNotOptimize(notes);
  });
  state.counters["decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_OpenAndDecodeNotesOf10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

void list(benchmark::State& state, std::string_view query) {
  std::size_t listed = 0;
  with_store(state, [&](NotebookStore& store) {
    auto notes = recordings::list_notes(store, query);
    if (!notes) state.SkipWithError("list failed");
    listed = notes ? notes->size() : 0;
    benchmark::DoNotOptimize(notes);
  });
  state.counters["listed"] = static_cast<double>(listed);
}

void BM_ListWithQueryOver10000Notes(benchmark::State& state) {
  list(state, "Meeting 99");  // title match: 111 notes
}
BENCHMARK(BM_ListWithQueryOver10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListWithUnmatchedQueryOver10000Notes(benchmark::State& state) {
  list(state, "Quarterly Forecast");  // matches nothing, so every text of every note is searched
}
BENCHMARK(BM_ListWithUnmatchedQueryOver10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListWithoutQueryOver10000Notes(benchmark::State& state) { list(state, ""); }
BENCHMARK(BM_ListWithoutQueryOver10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenNotebookOf10000Notes(benchmark::State& state) {
  for (auto _ : state) {
    auto store = schema::open_notebook(notebook().string(), bench_key(), NotebookConfig{});
    if (!store) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenNotebookOf10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(fs::temp_directory_path() / "zelvan-bench-notes", ignored);
  return 0;
}
