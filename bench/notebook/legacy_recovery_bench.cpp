// Setting aside and keeping a one-hour recording from the earlier sync
// server (3,600 chunks of 32,000 bytes), each beside the bare work it cannot
// go under, in the same run: reading each object, checking its SHA-256,
// opening it, sealing it again and inserting it, all in one transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "domain/ids.h"
#include "legacy_recovery/archive.h"
#include "legacy_recovery/head_hash.h"
#include "legacy_recovery/legacy_command.h"
#include "note_record/note_record.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "sync/staging.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// All four benchmarks work on one sealed hour that hour() builds once per process. The retain pair
// reads it from staged files, the keep pair from rows already in legacy_recovery_objects. Each
// iteration first puts its tables back with the clock paused, then times one command or one bare
// transaction. Every benchmark opens its own notebook, so the pairs share the sealed bytes but no
// tables.
constexpr std::size_t kChunks = 3600;
constexpr std::size_t kChunkBytes = 32000;  // one second at 16 kHz

// hashes and sealed run in parallel with 3,601 entries each: index 0 is the note and index i is
// chunk i - 1. Code that wants audio only starts at 1.
struct Hour {
  sync::SyncHead head;
  std::vector<std::string> hashes;    // the note, then every chunk
  std::vector<sql::Bytes> sealed;     // in the same order
};

// The recording sealed with the benchmark notebooks' key (all use one).
const Hour& hour(NotebookStore& store) {
  // Built by the first call, with that caller's vault; later calls ignore their store and return
  // the same object. This holds only while every notebook uses the same key.
  static const Hour built = [&] {
    Hour out;
    note_record::NotebookNote note;
    note.title = "One hour";
    note.capture.recording_id = *core::domain::parse_uuid(*core::new_id());
    note.capture.state = note_record::ManifestState::Ready;
    const std::string id = core::domain::format_uuid(note.capture.recording_id);
    std::uint64_t seed = 11;
    std::vector<sql::Bytes> chunks;
    for (std::size_t i = 0; i < kChunks; ++i) {
      note_record::SegmentCommit segment;
      segment.segment_id = *core::domain::parse_uuid(*core::new_id());
      segment.track_id = note.capture.recording_id;
      segment.sequence_number = i;
      // Chunk i covers second i: the last one, 3599, starts at 3,599 s and ends at 3,600 s.
      segment.monotonic_start_ns = i * 1'000'000'000ull;
      segment.duration_ns = 1'000'000'000ull;
      note.capture.committed_segments.push_back(segment);
      sql::Bytes pcm(kChunkBytes);
      for (auto& b : pcm) {
        // A linear congruential step modulo 2^64 from a fixed seed, so the samples are the same on
        // every run. The top byte is taken because the low bits of such a generator repeat
        // quickly; the lowest merely alternates.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<std::uint8_t>(seed >> 56);
      }
      // This name must equal data_of(i + 1, id), which the bare loops pass when they open the
      // chunk.
      auto sealed = vault::seal_payload(*store.vault, "audio:" + id + ":" + std::to_string(i), pcm);
      if (!sealed) throw std::runtime_error("seal");
      chunks.push_back(std::move(*sealed));
    }
    // The note lists every segment, so it can be encoded only after the loop; the chunks wait in
    // their own vector so that the note takes index 0.
    const std::string text = *note_record::encode_note(note);
    auto sealed_note = vault::seal_payload(
        *store.vault, "note:" + id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sealed_note) throw std::runtime_error("seal");
    out.sealed.push_back(std::move(*sealed_note));
    for (auto& chunk : chunks) out.sealed.push_back(std::move(chunk));
    // The digests cover the sealed bytes, not the plain audio, so a stored object can be checked
    // before it is opened.
    for (const auto& bytes : out.sealed) out.hashes.push_back(core::text::sha256_hex(bytes));
    out.head = {id, 1, out.hashes[0], {out.hashes.begin() + 1, out.hashes.end()}, false};
    return out;
  }();
  return built;
}

void stage_files(NotebookStore& store, const Hour& h) {
  for (std::size_t i = 0; i < h.sealed.size(); ++i) {
    std::ofstream out(*sync::staging_path(store, h.hashes[i]), std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.sealed[i].data()), static_cast<std::streamsize>(h.sealed[i].size()));
  }
}

// Maps an index in Hour to the name its payload is sealed under: 0 gives "note:<id>", 1 gives
// "audio:<id>:0" and 3600 gives "audio:<id>:3599".
std::string data_of(std::size_t i, const std::string& id) {
  return i == 0 ? "note:" + id : "audio:" + id + ":" + std::to_string(i - 1);
}

legacy_recovery::LegacyRecoveryCommand retain_of(const Hour& h) {
  return legacy_recovery::action::Retain{h.head};
}

void BM_RetainOneHour(benchmark::State& state) {
  bench::TempNotebook notebook("legacy-retain");
  NotebookStore& store = *notebook.store;
  // Called before the loop, so building the hour is never timed.
  const Hour& h = hour(store);
  for (auto _ : state) {
    // Emptied tables and freshly written files give each iteration the same start, whatever the
    // last one left behind.
    state.PauseTiming();
    (void)sql::execute_batch(store.db, sql::Sql("DELETE FROM legacy_recovery_archive; DELETE FROM legacy_recovery_objects"));
    stage_files(store, h);
    state.ResumeTiming();
    auto answer = legacy_recovery::run_command(store, retain_of(h));
    if (!answer) state.SkipWithError("retain failed");
  }
  // Counts plain audio only, 3,600 * 32,000 = 115,200,000 bytes per iteration, without the note or
  // what sealing adds. All four use this figure, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks * kChunkBytes);
}

// Reading each staged file with its digest checked, opening it, sealing it
// again and inserting it.
void BM_BareRetainOneHour(benchmark::State& state) {
  bench::TempNotebook notebook("legacy-retain-bare");
  NotebookStore& store = *notebook.store;
  const Hour& h = hour(store);
  (void)sql::execute_batch(store.db, sql::Sql("CREATE TABLE bare(hash TEXT PRIMARY KEY, payload BLOB NOT NULL)"));
  for (auto _ : state) {
    // The same 3,601 hashes go in each time, and hash is the primary key, so rows left from the
    // last iteration would make the inserts fail.
    state.PauseTiming();
    (void)sql::execute_batch(store.db, sql::Sql("DELETE FROM bare"));
    stage_files(store, h);
    state.ResumeTiming();
    // One transaction spreads a single commit over all 3,601 inserts.
    auto done = sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      for (std::size_t i = 0; i < h.sealed.size(); ++i) {
        ZV_TRY_ASSIGN(const auto bytes, sync::read_staged_object(store, h.hashes[i]));
        ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, data_of(i, h.head.id), bytes));
        ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, data_of(i, "x"), plain));
        ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO bare VALUES (?1,?2)"), {h.hashes[i], sealed}));
      }
      return {};
    });
    if (!done) state.SkipWithError("bare retain failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks * kChunkBytes);
}

void BM_KeepCopyOneHour(benchmark::State& state) {
  bench::TempNotebook notebook("legacy-keep");
  NotebookStore& store = *notebook.store;
  const Hour& h = hour(store);
  stage_files(store, h);
  // The head's object hash is the key of the archive row: the reset below and KeepCopy both find
  // it by this id.
  const std::string id = *legacy_recovery::object_hash(h.head);
  if (!legacy_recovery::run_command(store, retain_of(h))) state.SkipWithError("retain failed");
  legacy_recovery::Archive pending{h.head, "One hour", 0, legacy_recovery::ArchiveStatus::Pending, std::nullopt};
  // Sealed once up front, so that resetting the row costs one UPDATE rather than another retain.
  const auto sealed_pending = *legacy_recovery::seal_archive(store, id, pending);
  for (auto _ : state) {
    // Removes the copy made by the last iteration and marks the archive pending again, so that
    // each KeepCopy has the full work to do.
    state.PauseTiming();
    (void)sql::execute_batch(store.db, sql::Sql("DELETE FROM document_recordings; DELETE FROM note_blocks; "
                                                "DELETE FROM documents; DELETE FROM notes"));
    (void)sql::execute(store.db, sql::Sql("UPDATE legacy_recovery_archive SET pending=1,payload=?2 WHERE id=?1"),
                       {id, sealed_pending});
    state.ResumeTiming();
    auto answer = legacy_recovery::run_command(store, legacy_recovery::action::KeepCopy{id});
    if (!answer) state.SkipWithError("keep_copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks * kChunkBytes);
}

// Reading each archived chunk with its digest checked, opening it, sealing
// it for the copy and inserting it.
void BM_BareKeepCopyOneHour(benchmark::State& state) {
  bench::TempNotebook notebook("legacy-keep-bare");
  NotebookStore& store = *notebook.store;
  const Hour& h = hour(store);
  (void)sql::execute_batch(store.db, sql::Sql("CREATE TABLE bare(id TEXT, sequence INTEGER, payload BLOB NOT NULL)"));
  (void)sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Fills the object table directly, without running a retain. The note goes in too, though the
    // timed loop does not read it.
    for (std::size_t i = 0; i < h.sealed.size(); ++i)
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO legacy_recovery_objects VALUES (?1,?2)"),
                          {h.hashes[i], h.sealed[i]}));
    return {};
  });
  for (auto _ : state) {
    state.PauseTiming();
    (void)sql::execute_batch(store.db, sql::Sql("DELETE FROM bare"));
    state.ResumeTiming();
    auto done = sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      // Starts at 1 to pass over the note: only the audio is sealed again.
      for (std::size_t i = 1; i < h.sealed.size(); ++i) {
        ZV_TRY_ASSIGN(const auto row,
                      sql::query_row<sql::Bytes>(
                          store.db, sql::Sql("SELECT payload FROM legacy_recovery_objects WHERE hash=?1"), {h.hashes[i]}));
        // A reference into row, which must stay alive until the chunk has been opened.
        const auto& bytes = std::get<0>(row);
        // The bytes come straight from a query here, so the digest is compared by hand; a mismatch
        // ends the transaction's work with an error.
        if (core::text::sha256_hex(bytes) != h.hashes[i]) return engine_failure(EngineError::AuthenticationFailed);
        ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, data_of(i, h.head.id), bytes));
        ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, data_of(i, "copy"), plain));
        ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO bare VALUES ('copy',?1,?2)"),
                            {static_cast<std::uint64_t>(i - 1), sealed}));
      }
      return {};
    });
    if (!done) state.SkipWithError("bare copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks * kChunkBytes);
}

}  // namespace

// Paused time does not count towards the two seconds, so a run lasts longer than that on the wall
// clock.
BENCHMARK(BM_RetainOneHour)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareRetainOneHour)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_KeepCopyOneHour)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareKeepCopyOneHour)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
