// The flush of local changes into signed revisions beside the bare work it
// cannot go under, in the same run: 1,000 changed notes and 1,000
// one-second audio chunks (32,000 bytes each), per revision. The bare
// program opens the same rows, signs the same bodies with libsodium's
// Ed25519ph, seals the same parts and inserts the same rows, one
// transaction per revision as the flush commits them.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "direct/flush.h"
#include "direct/formats.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "domain/ids.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "note_record/note_record.h"
#include "schema/open.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// Each note comes with one audio chunk, so a notebook holds 2,000 changed rows.
constexpr std::size_t kNotes = 1000;
constexpr std::size_t kChunkBytes = 32000;

// Fills a buffer with repeatable noise: the same seed gives the same bytes, so both benchmarks
// work on equal audio. The state advances before a byte is taken, so seed 0 works too; its first
// byte is 20. The top eight bits are used because the low bits of such a generator repeat after
// short periods.
std::vector<std::uint8_t> pcm(std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(seed >> 56);
  }
  return out;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A notebook whose notes and chunks are all dirty, its scans done.
std::unique_ptr<NotebookStore> changed_notebook() {
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-direct";
  // The path is the same for every call, so what an earlier notebook left is removed first. That
  // notebook must be closed by then, which is why the benchmarks reset their store at the end of
  // each iteration.
  fs::remove_all(root);
  NotebookKey key;
  key.fill(7);
  NotebookConfig config;
  config.minimum_free_storage_bytes = 1 << 20;
  auto opened = schema::open_notebook(root.string(), key, config);
  check(static_cast<bool>(opened), "open");
  auto store = std::move(*opened);
  // With the identity loaded during setup, the timed part does not include the first load.
  check(static_cast<bool>(pairing::load_device_identity(*store)), "identity");
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("UPDATE direct_scan SET complete=1"))), "scan");
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("BEGIN"))), "begin");
  // These inserts are enough to mark the rows as changed: the bare benchmark later finds them in
  // `direct_dirty`, which no statement here writes.
  for (std::size_t i = 0; i < kNotes; ++i) {
    note_record::NotebookNote note;
    const std::string id = *core::new_id();
    note.capture.recording_id = *core::domain::parse_uuid(id);
    note.capture.state = note_record::ManifestState::Ready;
    note.title = "Meeting " + std::to_string(i);
    const std::string text = *note_record::encode_note(note);
    // The binding holds the table's prefix and the row's id, so each payload is sealed for its own
    // row.
    auto sealed = vault::seal_payload(*store->vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    check(sealed && sql::execute(store->db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed}), "note");
    // The ":0" at the end of the binding is the chunk's index and has to agree with the literal 0
    // in the INSERT below.
    auto chunk = vault::seal_payload(*store->vault, "audio:" + id + ":0", pcm(kChunkBytes, i));
    check(chunk && sql::execute(store->db, sql::Sql("INSERT INTO audio VALUES (?1,0,?2)"), {id, *chunk}), "audio");
  }
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("COMMIT"))), "commit");
  return store;
}

void BM_FlushPerRevision(benchmark::State& state) {
  std::int64_t revisions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = changed_notebook();
    state.ResumeTiming();
    // Each step does a bounded piece of work and reports whether more is left; the loop drains the
    // notebook completely.
    while (true) {
      auto step = direct::flush_step(*store);
      if (!step) {
        state.SkipWithError("flush failed");
        // This leaves only the inner loop, so the store is still closed and the timer resumed
        // below.
        break;
      }
      // A step may finish without writing a revision, so only those with an entry are counted.
      revisions += step->entry ? 1 : 0;
      if (!step->more) break;
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  // The rate flag divides the count by the measured time and the invert flag turns that into
  // seconds per revision: 4,000 revisions in 8 seconds show as 0.002.
  state.counters["revision"] =
      benchmark::Counter(static_cast<double>(revisions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BarePerRevision(benchmark::State& state) {
  std::int64_t revisions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = changed_notebook();
    auto identity = pairing::load_device_identity(*store);
    // The list is copied out before the timed part because the loop below deletes from
    // `direct_dirty` as it goes.
    std::vector<std::pair<std::string, std::string>> dirty;
    {
      // Kinds and keys come from two queries in the same rowid order, so equal positions belong to
      // the same row.
      auto kinds = sql::query_texts(store->db, sql::Sql("SELECT kind FROM direct_dirty ORDER BY rowid"));
      auto keys = sql::query_texts(store->db, sql::Sql("SELECT key FROM direct_dirty ORDER BY rowid"));
      for (std::size_t i = 0; i < kinds->size(); ++i) dirty.emplace_back((*kinds)[i], (*keys)[i]);
    }
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    // The signing key pair is derived from the identity's secret once, outside the timed part.
    crypto_sign_seed_keypair(public_key, secret, identity->secret().data());
    state.ResumeTiming();
    for (const auto& [kind_name, key_text] : dirty) {
      const rows::SyncedKind* kind = rows::kind_by_table(kind_name);
      const auto key = core::json::parse(key_text);
      // No parents are set, so each revision is written as the first of its record.
      direct::RecordRevision revision;
      revision.author = identity->endpoint_id();
      revision.kind = kind_name;
      revision.key = key->as_array();
      revision.row = *rows::read_row(*store, *kind, revision.key);
      const std::string body = *direct::write_revision(revision);
      crypto_sign_ed25519ph_state sign;
      crypto_sign_ed25519ph_init(&sign);
      crypto_sign_ed25519ph_update(&sign, reinterpret_cast<const unsigned char*>(body.data()), body.size());
      direct::Signature signature{};
      // The null argument skips the signature's length, which is fixed for Ed25519.
      crypto_sign_ed25519ph_final_create(&sign, signature.data(), nullptr, secret);
      const std::string stored = *direct::write_signed(body, signature);
      // The id hashes the signed text, signature included, so it can be taken only after signing;
      // the content hash below covers the row alone.
      const std::string id = direct::sha256_hex(stored);
      const std::string hash = *direct::content_hash(revision.row);
      // This is a view into `stored`, not a copy, so `stored` has to stay alive and unchanged
      // until the transaction ends.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
      auto done = sql::in_transaction(store->db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
        ZV_TRY(sql::execute(store->db,
                            sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES(?1,?2,?3,?4,?5)"),
                            {id, kind_name, key_text, stored.size(), hash}));
        // A text of two full parts and 10 bytes gives parts 0 and 1 at full size and part 2 with
        // 10 bytes; an exact multiple leaves no empty part at the end.
        for (std::uint64_t part = 0, offset = 0; offset < stored.size(); ++part, offset += direct::kPartBytes) {
          ZV_TRY_ASSIGN(const sql::Bytes sealed,
                        vault::seal_payload(*store->vault, direct::part_binding(id, part),
                                            bytes.subspan(offset, std::min<std::size_t>(direct::kPartBytes,
                                                                                        stored.size() - offset))));
          ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO direct_parts VALUES(?1,?2,?3)"), {id, part, sealed}));
        }
        ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO direct_heads VALUES(?1,?2,?3)"), {kind_name, key_text, id}));
        ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO direct_selected VALUES(?1,?2,?3)"),
                            {kind_name, key_text, id}));
        // The mark is deleted in the transaction that stores the revision, so a row cannot lose
        // its mark without its revision being kept.
        ZV_TRY(sql::execute(store->db, sql::Sql("DELETE FROM direct_dirty WHERE kind=?1 AND key=?2"),
                            {kind_name, key_text}));
        return {};
      });
      if (!done) state.SkipWithError("bare transaction failed");
      ++revisions;
    }
    state.PauseTiming();
    // Unlike a plain memset, this wipe is not dropped by the optimizer although the buffer is not
    // read again.
    sodium_memzero(secret, sizeof secret);
    store.reset();
    state.ResumeTiming();
  }
  state.counters["revision"] =
      benchmark::Counter(static_cast<double>(revisions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The count is fixed at two, which limits how often the untimed notebook of 2,000 rows has to be
// built.
BENCHMARK(BM_FlushPerRevision)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BarePerRevision)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
