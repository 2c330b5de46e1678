// Appending 640-byte parts (20 ms of 16 kHz mono audio) to one open
// capture, each durable when it answers, beside a bare SQLite transaction
// that writes rows of the same sizes into the same tables with the same
// durability (WAL, synchronous=FULL) on the same volume. The fsync per
// commit bounds both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/capture_sources.h"
#include "domain/ids.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "schema/open.h"
#include "store/notebook_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

fs::path bench_folder(const char* name) {
  const fs::path path = fs::temp_directory_path() / ("zelvan-journal-bench-" + std::to_string(::getpid()) + name);
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// A notebook with one open capture per writer.
struct BenchNotebook {
  fs::path root;
  std::unique_ptr<NotebookStore> store;

  explicit BenchNotebook(const char* name) : root(bench_folder(name)) {
    NotebookKey key;
    key.fill(7);
    if (auto opened = schema::open_notebook(root.string(), key, NotebookConfig{})) store = std::move(*opened);
  }
  ~BenchNotebook() {
    store.reset();
    fs::remove_all(root);
  }
  std::optional<std::string> new_capture() {
    if (!store) return std::nullopt;
    auto note = capture_sources::create_note(*store, "Bench", 0, std::nullopt);
    if (!note) return std::nullopt;
    return core::domain::format_uuid(note->capture.recording_id);
  }
  // Rows for the bare writer beside an open capture (the engine allows one
  // capture at a time): a note row and a journal row under a made-up id.
  std::optional<std::string> raw_capture() {
    if (!store) return std::nullopt;
    const std::string id = "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b";  // as long as a recording id
    const std::string sql = "INSERT INTO notes VALUES ('" + id + "',1,x'00');INSERT INTO capture_journals VALUES ('" +
                            id + "',x'00');";
    if (sqlite3_exec(store->db.handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    return id;
  }
};

std::vector<std::uint8_t> bench_pcm() {
  std::vector<std::uint8_t> pcm(640);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  return pcm;
}

void BM_AppendPart(benchmark::State& state) {
  BenchNotebook notebook("append");
  const auto id = notebook.new_capture();
  if (!id) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<std::uint8_t> pcm = bench_pcm();
  std::uint64_t q = 0;
  for (auto _ : state) {
    if (!capture_journal::append_part(*notebook.store, *id, q, q * 20'000'000, pcm)) {
      state.SkipWithError("append failed");
      break;
    }
    ++q;
  }
  state.counters["appends_per_s"] = benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsRate);
}

// The same three rows per commit (part, event, cursor) in the same tables
// of a notebook opened the same way (WAL, synchronous=FULL, its indexes and
// foreign keys), with blobs of the sealed sizes: prepared once, no
// encryption, compression or journal logic.
class BareWriter {
 public:
  BareWriter(sqlite3* db, std::string note_id) : db_(db), id_(std::move(note_id)) {
    sqlite3_prepare_v2(db_, "INSERT INTO audio VALUES (?1,?2,?3)", -1, &audio_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO capture_events VALUES (?1,?2,?2,?3)", -1, &event_, nullptr);
    sqlite3_prepare_v2(db_, "UPDATE capture_journals SET payload=?1 WHERE note_id=?2", -1, &cursor_, nullptr);
  }
  ~BareWriter() {
    sqlite3_finalize(audio_);
    sqlite3_finalize(event_);
    sqlite3_finalize(cursor_);
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;

  bool commit_one() {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(audio_, 1, id_.data(), static_cast<int>(id_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(audio_, 2, q_);
    sqlite3_bind_blob(audio_, 3, part_.data(), static_cast<int>(part_.size()), SQLITE_STATIC);
    sqlite3_step(audio_);
    sqlite3_reset(audio_);
    sqlite3_bind_text(event_, 1, id_.data(), static_cast<int>(id_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(event_, 2, q_);
    sqlite3_bind_blob(event_, 3, small_.data(), static_cast<int>(small_.size()), SQLITE_STATIC);
    sqlite3_step(event_);
    sqlite3_reset(event_);
    sqlite3_bind_blob(cursor_, 1, cursor_bytes_.data(), static_cast<int>(cursor_bytes_.size()), SQLITE_STATIC);
    sqlite3_bind_text(cursor_, 2, id_.data(), static_cast<int>(id_.size()), SQLITE_STATIC);
    sqlite3_step(cursor_);
    sqlite3_reset(cursor_);
    ++q_;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  std::string id_;
  sqlite3_stmt* audio_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* cursor_ = nullptr;
  std::int64_t q_ = 0;
  const std::vector<std::uint8_t> part_ = std::vector<std::uint8_t>(700, 1);
  const std::vector<std::uint8_t> small_ = std::vector<std::uint8_t>(220, 2);
  const std::vector<std::uint8_t> cursor_bytes_ = std::vector<std::uint8_t>(150, 3);
};

void BM_BareTransaction(benchmark::State& state) {
  BenchNotebook notebook("bare");
  const auto id = notebook.new_capture();
  if (!id) {
    state.SkipWithError("open failed");
    return;
  }
  BareWriter bare(notebook.store->db.handle(), *id);
  std::uint64_t q = 0;
  for (auto _ : state) {
    if (!bare.commit_one()) {
      state.SkipWithError("commit failed");
      break;
    }
    ++q;
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsRate);
}

// Both in turn on one notebook, so that the volume's mood, checkpoints and
// the machine's load weigh on both alike: the ratio is the goal's figure.
void BM_AppendBesideBare(benchmark::State& state) {
  BenchNotebook notebook("beside");
  const auto append_id = notebook.new_capture();
  const auto bare_id = notebook.raw_capture();
  if (!append_id || !bare_id) {
    state.SkipWithError("open failed");
    return;
  }
  BareWriter bare(notebook.store->db.handle(), *bare_id);
  const std::vector<std::uint8_t> pcm = bench_pcm();
  using Clock = std::chrono::steady_clock;
  Clock::duration append_time{}, bare_time{};
  std::uint64_t q = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!capture_journal::append_part(*notebook.store, *append_id, q, q * 20'000'000, pcm)) {
      state.SkipWithError("append failed");
      break;
    }
    const auto t1 = Clock::now();
    if (!bare.commit_one()) {
      state.SkipWithError("commit failed");
      break;
    }
    bare_time += Clock::now() - t1;
    append_time += t1 - t0;
    ++q;
  }
  if (q == 0) return;
  const double append_us = std::chrono::duration<double, std::micro>(append_time).count() / static_cast<double>(q);
  const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count() / static_cast<double>(q);
  state.counters["append_us"] = append_us;
  state.counters["bare_us"] = bare_us;
  state.counters["ratio"] = append_us / bare_us;
}

BENCHMARK(BM_AppendPart)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareTransaction)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AppendBesideBare)->MinTime(4.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
