// Appending 640-byte parts (20 ms of 16 kHz mono audio) to one open
// capture, each durable when it answers, beside a bare SQLite transaction
// that writes rows of the same sizes into the same tables with the same
// durability (WAL, synchronous=FULL) on the same volume. The fsync per
// commit bounds both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_journal/capture_journal.h"
#include "domain/ids.h"
#include "store/notebook_store.h"
#include "store/notes.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

fs::path bench_folder(const char* name) {
  const fs::path path = fs::temp_directory_path() / ("zelvan-journal-bench-" + std::to_string(::getpid()) + name);
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

void BM_AppendPart(benchmark::State& state) {
  const fs::path root = bench_folder("append");
  NotebookKey key;
  key.fill(7);
  auto store = store::open_store(root.string(), key, NotebookConfig{});
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  auto note = store::create_note(**store, "Bench", 0, std::nullopt);
  if (!note) {
    state.SkipWithError("create failed");
    return;
  }
  const std::string id = core::domain::format_uuid(note->capture.recording_id);
  std::vector<std::uint8_t> pcm(640);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  std::uint64_t q = 0;
  for (auto _ : state) {
    if (!capture_journal::append_part(**store, id, q, q * 20'000'000, pcm)) {
      state.SkipWithError("append failed");
      break;
    }
    ++q;
  }
  state.counters["appends_per_s"] = benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsRate);
  store->reset();
  fs::remove_all(root);
}

// The same three rows per commit (part, event, cursor) in the same tables
// of a notebook opened the same way (WAL, synchronous=FULL, its indexes and
// foreign keys), with blobs of the sealed sizes: prepared once, no
// encryption, compression or journal logic.
void BM_BareTransaction(benchmark::State& state) {
  const fs::path root = bench_folder("bare");
  NotebookKey key;
  key.fill(7);
  auto store = store::open_store(root.string(), key, NotebookConfig{});
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  auto note = store::create_note(**store, "Bench", 0, std::nullopt);
  if (!note) {
    state.SkipWithError("create failed");
    return;
  }
  const std::string id = core::domain::format_uuid(note->capture.recording_id);
  sqlite3* db = (*store)->db.handle();
  sqlite3_stmt* audio = nullptr;
  sqlite3_stmt* event = nullptr;
  sqlite3_stmt* cursor = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO audio VALUES (?1,?2,?3)", -1, &audio, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO capture_events VALUES (?1,?2,?2,?3)", -1, &event, nullptr);
  sqlite3_prepare_v2(db, "UPDATE capture_journals SET payload=?1 WHERE note_id=?2", -1, &cursor, nullptr);
  const std::vector<std::uint8_t> part(700, 1), small(220, 2), cursor_bytes(150, 3);
  std::int64_t q = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(audio, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(audio, 2, q);
    sqlite3_bind_blob(audio, 3, part.data(), static_cast<int>(part.size()), SQLITE_STATIC);
    sqlite3_step(audio);
    sqlite3_reset(audio);
    sqlite3_bind_text(event, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(event, 2, q);
    sqlite3_bind_blob(event, 3, small.data(), static_cast<int>(small.size()), SQLITE_STATIC);
    sqlite3_step(event);
    sqlite3_reset(event);
    sqlite3_bind_blob(cursor, 1, cursor_bytes.data(), static_cast<int>(cursor_bytes.size()), SQLITE_STATIC);
    sqlite3_bind_text(cursor, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_step(cursor);
    sqlite3_reset(cursor);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("commit failed");
      break;
    }
    ++q;
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsRate);
  sqlite3_finalize(audio);
  sqlite3_finalize(event);
  sqlite3_finalize(cursor);
  store->reset();
  fs::remove_all(root);
}

BENCHMARK(BM_AppendPart)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareTransaction)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
