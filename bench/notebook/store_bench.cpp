// Opening a notebook that holds 10,000 notes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "domain/ids.h"
#include "note_record/note_record.h"
#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// Times schema::open_notebook on a directory filled beforehand with sealed note rows. The setup
// closes its store before it returns the path, so each iteration opens the notebook from disk,
// with the same fixed key that sealed the rows. The store is also destroyed inside the loop, so
// closing it is part of the measured time.
NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

fs::path notebook_with_notes(int notes) {
  const fs::path root = fs::temp_directory_path() / ("zelvan-bench-store-" + std::to_string(notes));
  // Rows left by an interrupted run would add to the count, because every note gets a new id.
  fs::remove_all(root);
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot create the notebook");
  sql::Connection& db = (*store)->db;
  (void)sql::execute_batch(db, sql::Sql("BEGIN"));
  // One transaction around all inserts spares a commit for each row.
  for (int i = 0; i < notes; ++i) {
    // Opening reads every note, so each row holds a real record (of about
    // a typical note's size).
    note_record::NotebookNote note;
    note.capture.recording_id = *core::domain::parse_uuid(*core::new_id());
    note.capture.state = note_record::ManifestState::Ready;
    note.title = std::string(600, 'n');
    const std::string id = core::domain::format_uuid(note.capture.recording_id);
    const std::string record = *note_record::encode_note(note);
    // The label carries the note's id, which ties the sealed record to its row.
    auto sealed = vault::seal_payload(*(*store)->vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(record.data()), record.size()});
    (void)sql::execute(db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed});
  }
  (void)sql::execute_batch(db, sql::Sql("COMMIT"));
  return root;
}

void BM_OpenNotebookWith10000Notes(benchmark::State& state) {
  const fs::path root = notebook_with_notes(10000);
  for (auto _ : state) {
    auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
    if (!store) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(store);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_OpenNotebookWith10000Notes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
