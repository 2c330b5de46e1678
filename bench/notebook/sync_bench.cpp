// Moving recordings between two copies of a notebook, each beside the bare
// work it cannot go under, in the same run:
// - staging and applying a one-hour recording (3,600 chunks of 32,000
//   bytes) against a program that writes the same files (write, flush,
//   rename), reads each back with SHA-256, opens each with the vault and
//   inserts the same rows in one transaction;
// - the inventory of 1,000 recordings of 60 chunks against listing the same
//   notebook and hashing the same rows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/ids.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "schema/open.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "sync/inventory.h"
#include "sync/staging.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// Two pairs of benchmarks set a sync operation beside the plain work it is made of, on notebooks
// kept in the temporary directory. The sources are built once per process, by hour() in memory and
// by thousand() on disk, while the staging pair starts each iteration with an empty target. All
// notebooks use the same fixed key, which lets objects sealed in one be opened in another. Setup
// and closing are kept out of the measured time.
NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

// Deletes whatever is at root, so no store may still be open there. The caller owns the new store
// and has to close it before asking for the same root again.
std::unique_ptr<NotebookStore> open_fresh(const fs::path& root) {
  fs::remove_all(root);
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot open " + root.string());
  return std::move(*store);
}

// Noise-like PCM: audio compresses little.
std::vector<std::uint8_t> pcm(std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) {
    // A linear congruential step whose overflow wraps modulo 2^64, as unsigned arithmetic defines.
    // Equal seeds give equal bytes, so runs can be compared.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top eight bits, because the low bits of such a generator repeat after short
    // periods.
    b = static_cast<std::uint8_t>(seed >> 56);
  }
  return out;
}

// A finished recording of `chunks` chunks of `chunk_bytes` in `store`.
std::string add_recording(NotebookStore& store, std::size_t chunks, std::size_t chunk_bytes, std::uint64_t seed) {
  note_record::NotebookNote note;
  const std::string id = *core::new_id();
  note.capture.recording_id = *core::domain::parse_uuid(id);
  note.capture.state = note_record::ManifestState::Ready;
  note.title = "Meeting " + std::to_string(seed);
  for (std::size_t i = 0; i < chunks; ++i) {
    note_record::SegmentCommit segment;
    segment.segment_id = *core::domain::parse_uuid(*core::new_id());
    segment.track_id = note.capture.recording_id;
    // The position i also names the chunk in its audio row and in its sealing label below, so the
    // three must agree.
    segment.sequence_number = i;
    segment.monotonic_start_ns = i * 1'000'000'000ull;
    // Every two bytes count for 62,500 ns: 32,000 bytes give 16,000 * 62,500 = 1,000,000,000 ns,
    // exactly the distance between two starts.
    segment.duration_ns = chunk_bytes / 2 * 62500;
    note.capture.committed_segments.push_back(segment);
  }
  const std::string text = *note_record::encode_note(note);
  auto sealed = vault::seal_payload(*store.vault, "note:" + id,
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // The seal is tested first, so a failed one is never dereferenced. No transaction is opened
  // here; a caller that stores many recordings wraps the calls in its own.
  if (!sealed || !sql::execute(store.db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed}))
    throw std::runtime_error("cannot store a note");
  for (std::size_t i = 0; i < chunks; ++i) {
    // The seeds of different recordings do not meet while a recording has at most 100,000 chunks:
    // seed 1 covers 100,000 to 103,599 for 3,600 chunks, and seed 2 starts at 200,000.
    auto chunk = vault::seal_payload(*store.vault, "audio:" + id + ":" + std::to_string(i),
                                     pcm(chunk_bytes, seed * 100000 + i));
    if (!chunk || !sql::execute(store.db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {id, i, *chunk}))
      throw std::runtime_error("cannot store audio");
  }
  return id;
}

// ---- Staging and applying one hour ------------------------------------------

struct Hour {
  std::string id;
  sync::SyncHead head;
  // The three lists run in parallel with 3,601 entries each: index 0 is the note and chunk n sits
  // at n + 1.
  std::vector<std::string> hashes;   // note first, then the chunks
  std::vector<std::string> texts;    // what "sync_stage" carries
  std::vector<sql::Bytes> sealed;    // the same objects as bytes
};

const Hour& hour() {
  static const Hour built = [] {
    Hour out;
    auto source = open_fresh(fs::temp_directory_path() / "zelvan-bench-sync-a");
    out.id = add_recording(*source, 3600, 32000, 1);
    // Signed, because the count starts at -1: that turn passes no sequence number and loads the
    // note, and the turns from 0 on load the chunks in order.
    for (std::int64_t i = -1; i < 3600; ++i) {
      const auto sequence = i < 0 ? std::nullopt : std::optional<std::uint64_t>(i);
      auto bytes = sync::load_object_bytes(*source, out.id, sequence);
      if (!bytes) throw std::runtime_error("cannot read an object");
      out.hashes.push_back(sync::object_hash(*bytes));
      out.texts.push_back(core::text::encode_base64(*bytes));
      // The move comes last, since the hash and the base64 text are both made from these bytes.
      out.sealed.push_back(std::move(*bytes));
    }
    // The head names the note's hash on its own and then the chunk hashes in sequence order, which
    // is why the range skips the first entry.
    out.head = {out.id, 1, out.hashes[0], {out.hashes.begin() + 1, out.hashes.end()}, false};
    return out;
  }();
  return built;
}

void BM_StageAndApplyOneHour(benchmark::State& state) {
  const Hour& h = hour();
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-sync-b";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh(root);
    state.ResumeTiming();
    // Every object is staged before the head is applied, as the head refers to them by hash.
    for (std::size_t i = 0; i < h.texts.size(); ++i) {
      if (!sync::stage_object(*store, h.hashes[i], h.texts[i])) state.SkipWithError("stage failed");
    }
    if (!sync::apply_object(*store, h.head)) state.SkipWithError("apply failed");
    state.PauseTiming();
    // Closes the store while the clock is stopped. Left to the end of the loop body, closing would
    // be timed, and the next turn deletes this directory.
    store.reset();
    state.ResumeTiming();
  }
  // Counts the raw audio only, 3,600 * 32,000 = 115,200,000 bytes per iteration. The bare
  // benchmark uses the same figure, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3600 * 32000);
}

void write_flushed(const fs::path& path, const sql::Bytes& bytes) {
  fs::path pending = path;
  // Appends to the file name itself, so the pending file lies in the same directory and the rename
  // stays within one file system.
  pending += ".part";
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure, and the flush must succeed before the rename, so the final
  // name never shows a file that is incomplete or not yet flushed.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    throw std::runtime_error("write failed");
  ::close(fd);
  fs::rename(pending, path);
}

// The caller must know the exact size; a file that yields fewer bytes in the one read is treated
// as an error.
sql::Bytes read_back(const fs::path& path, std::size_t size) {
  sql::Bytes out(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, out.data(), size) != static_cast<ssize_t>(size)) throw std::runtime_error("read failed");
  ::close(fd);
  return out;
}

// The same files written, read back once, hashed, opened and inserted.
void BM_BareWriteHashOpenInsertOneHour(benchmark::State& state) {
  const Hour& h = hour();
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-sync-bare";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh(root);
    const fs::path folder = root / "staged";
    // Created after open_fresh, which clears the whole root and the files of the previous
    // iteration with it.
    fs::create_directories(folder);
    state.ResumeTiming();
    // All files are written and flushed before the transaction begins, so the database is not held
    // open during the flushes.
    for (std::size_t i = 0; i < h.sealed.size(); ++i) write_flushed(folder / h.hashes[i], h.sealed[i]);
    auto done = sql::in_transaction(store->db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
      for (std::size_t i = 0; i < h.sealed.size(); ++i) {
        const sql::Bytes bytes = read_back(folder / h.hashes[i], h.sealed[i].size());
        if (core::text::sha256_hex(bytes) != h.hashes[i]) state.SkipWithError("hash");
        // Rebuilds the label that add_recording sealed the object with. Index 0 is the note and
        // index 1 becomes "audio:<id>:0"; a shift by one here would make the vault refuse the
        // chunk.
        const std::string data = i == 0 ? "note:" + h.id : "audio:" + h.id + ":" + std::to_string(i - 1);
        auto plain = vault::open_payload(*store->vault, data, bytes);
        if (!plain) state.SkipWithError("open");
        benchmark::DoNotOptimize(plain);
        if (i == 0) {
          // The row receives the sealed bytes as they were read. The opened text only proves that
          // they can be opened and is then dropped.
          ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {h.id, bytes}));
        } else {
          ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"),
                              {h.id, static_cast<std::uint64_t>(i - 1), bytes}));
        }
      }
      return {};
    });
    if (!done) state.SkipWithError("insert failed");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3600 * 32000);
}

// ---- The inventory of 1,000 recordings --------------------------------------

const fs::path& thousand() {
  static const fs::path root = [] {
    const fs::path path = fs::temp_directory_path() / "zelvan-bench-sync-inventory";
    auto store = open_fresh(path);
    (void)sql::execute_batch(store->db, sql::Sql("BEGIN"));
    // Seeds run from 10 to 1,009, which gives each recording its own title and audio. The outcome
    // is 1,000 note rows and 60,000 audio rows, all in one transaction.
    for (int i = 0; i < 1000; ++i) add_recording(*store, 60, 3200, static_cast<std::uint64_t>(i) + 10);
    (void)sql::execute_batch(store->db, sql::Sql("COMMIT"));
    // The local store closes on return, so with_thousand can open the directory afresh.
    return path;
  }();
  return root;
}

template <class F>
void with_thousand(benchmark::State& state, F&& body) {
  // Opened once, outside the loop, so only the body is timed. All iterations share this store, and
  // a body must therefore leave the rows as they are.
  auto store = schema::open_notebook(thousand().string(), bench_key(), NotebookConfig{});
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) body(**store);
}

void BM_InventoryOf1000Recordings(benchmark::State& state) {
  with_thousand(state, [&](NotebookStore& store) {
    auto answer = sync::inventory(store);
    // The count guards against timing an answer that is empty or partial.
    if (!answer || answer->as_array().size() != 1000) state.SkipWithError("inventory failed");
    benchmark::DoNotOptimize(answer);
  });
}

// Listing the notebook, then the SHA-256 of every note and audio row.
void BM_ListAndHashOf1000Recordings(benchmark::State& state) {
  with_thousand(state, [&](NotebookStore& store) {
    auto notes = recordings::list_notes(store, "");
    if (!notes || notes->size() != 1000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(notes);
    for (const char* query : {"SELECT payload FROM notes", "SELECT payload FROM audio"}) {
      auto statement = sql::prepare(store.db, sql::Sql::assembled(query));
      if (!statement || !sql::bind_parameters(*statement, {})) state.SkipWithError("select failed");
      for (;;) {
        // A statement that could not be prepared counts as having no row, so the loop ends at once
        // and nothing is read from it.
        auto has_row = statement ? sql::step(*statement) : sql::SqlResult<bool>(false);
        if (!has_row || !*has_row) break;
        auto bytes = sql::Row(statement->handle()).bytes(0);
        // Hashes the sealed payload as stored, without opening it, one row at a time.
        benchmark::DoNotOptimize(core::text::sha256_hex(*bytes));
      }
    }
  });
}

}  // namespace

// Asks for at least two seconds of measuring, because one iteration is long and few would
// otherwise be run.
BENCHMARK(BM_StageAndApplyOneHour)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareWriteHashOpenInsertOneHour)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_InventoryOf1000Recordings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndHashOf1000Recordings)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
