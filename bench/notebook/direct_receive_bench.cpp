// Receiving a 1 MiB revision from a paired device (32 pieces through
// begin/receive/finish) and projecting it onto the notebook, beside the
// bare work it cannot go under, in the same run: sealing and storing the
// same pieces, one libsodium Ed25519ph verification of the same body, and
// one transaction writing the same log, part, head, pending and notebook
// rows (the parts and the notebook row sealed as the store keeps them).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "direct/formats.h"
#include "direct/inbox.h"
#include "direct/projection.h"
#include "direct/revision_log.h"
#include "direct/testing/peer_signer.h"
#include "domain/ids.h"
#include "identity/device_identity.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/notebook_store.h"
#include "text/base64.h"
#include "trust/peer_scope.h"
#include "vault/vault.h"

namespace {

using namespace zelvan;

// Audio whose signed revision takes 32 pieces of 32768 bytes.
constexpr std::size_t kAudioBytes = 785000;

// Turns a failed step into an exception, so an iteration that broke halfway never ends up as a
// measured time. Results that convert to bool only explicitly need the static_cast at the call.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The seed is fixed, so every call with the same size returns the same bytes. The bare benchmark
// relies on this: it calls pcm again and gets exactly the audio inside the signed revision.
std::vector<std::uint8_t> pcm(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::uint64_t seed = 11;
  for (auto& b : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top byte because the low bits of such a generator repeat after short cycles; the
    // unsigned multiplication wraps by definition.
    b = static_cast<std::uint8_t>(seed >> 56);
  }
  return out;
}

// The notes row, the revision's key and the bare audio row all use this id, so they must change
// together.
const std::string kNote = "2c9e6679-7425-40de-944b-e07fc1f90ae7";

// The desk device of the tests, as this notebook's roster approved it.
peers::PeerScope desk() {
  std::array<std::uint8_t, 32> seed{};
  // BM_BareReceiveAndWrite fills its seed with the same 9; both must stay equal for its key pair
  // to belong to this endpoint.
  seed.fill(9);
  return {"6a2f41a3-c54c-fce8-32d2-0324e1c32e22", "0b4f1c5e-8a9d-4d3e-9f2a-1b2c3d4e5f60",
          pairing::DeviceIdentity::from_secret(seed).endpoint_id()};
}

// A notebook that trusts the desk and holds the note the audio belongs to.
std::unique_ptr<bench::TempNotebook> receiving_notebook() {
  NotebookConfig config;
  config.minimum_free_storage_bytes = 1 << 20;
  auto notebook = std::make_unique<bench::TempNotebook>("direct-receive", config);
  NotebookStore* store = notebook->store.get();
  // The peer record names this notebook's own endpoint as its owner, so the identity has to be
  // loaded before the record can be put together.
  auto identity = pairing::load_device_identity(*store);
  check(static_cast<bool>(identity), "identity");
  const peers::PeerScope peer = desk();
  const std::string record = R"({"account_id":")" + peer.account_id + R"(","device_id":")" + peer.device_id +
                             R"(","endpoint_id":")" + peer.endpoint_id + R"(","name":"Desk","approved":true,)" +
                             R"("owner_endpoint_id":")" + identity->endpoint_id() + R"("})";
  // Sealed under a name that contains the endpoint id, the same id that keys the row, so record,
  // binding and row have to agree.
  auto sealed = vault::seal_payload(*store->vault, "device-peer:" + peer.endpoint_id, test_support::bytes_of(record));
  check(sealed && sql::execute(store->db, sql::Sql("INSERT INTO device_peers VALUES(?1,?2)"), {peer.endpoint_id, *sealed}),
        "peer");
  check(static_cast<bool>(sql::execute_batch(store->db, sql::Sql("UPDATE direct_scan SET complete=1;"
                                                                 "UPDATE direct_control SET importing=1;"))),
        "scan");
  // Written while importing is 1, and the flag goes back to 0 right after, before any timed work.
  // The bare transaction puts the same bracket around its audio row. The payload is a single zero
  // byte, not a sealed note.
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("INSERT INTO notes VALUES(?1,1,x'00')"), {kNote})), "note");
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("UPDATE direct_control SET importing=0"))), "import");
  return notebook;
}

// One revision in three forms: the fields, the signed bytes that travel, and the SHA-256 of those
// bytes in hex. The id holds only for exactly these bytes, so a change to the fields means signing
// and hashing again.
struct Revision {
  direct::RecordRevision revision;
  std::string bytes;
  std::string id;
};

const Revision& one_mebibyte() {
  // Built on the first call and kept until the program ends, so the spans both benchmarks take
  // into its bytes stay valid. Both call it before their loops, which keeps encoding and signing
  // out of the times.
  static const Revision made = [] {
    Revision out;
    out.revision.kind = "audio";
    out.revision.key = {core::json::Value(kNote), core::json::Value(0)};
    // Base64 turns each 3 bytes into 4 characters, so 785,000 bytes become about 1,046,668. That
    // leaves some 1,900 bytes below 32 * 32,768 = 1,048,576 for the key, the signature and the
    // rest of the revision.
    out.revision.row = direct::PlainRow{out.revision.key, core::text::encode_base64(pcm(kAudioBytes))};
    out.bytes = test_support::PeerSigner().sign(out.revision);
    out.id = direct::sha256_hex(out.bytes);
    // Guards the piece count if the format or kAudioBytes changes: the size must lie above
    // 1,015,808 (31 pieces) and at most at 1,048,576 (32 pieces).
    check(out.bytes.size() > 31 * direct::kPartBytes && out.bytes.size() <= 32 * direct::kPartBytes, "32 pieces");
    return out;
  }();
  return made;
}

// Each iteration receives into a notebook of its own, made and destroyed with the clock stopped,
// so none starts with the revision already stored.
void BM_ReceiveAndProject(benchmark::State& state) {
  const Revision& sent = one_mebibyte();
  const std::span<const std::uint8_t> bytes = test_support::bytes_of(sent.bytes);
  const peers::PeerScope peer = desk();
  for (auto _ : state) {
    state.PauseTiming();
    auto notebook = receiving_notebook();
    NotebookStore* store = notebook->store.get();
    state.ResumeTiming();
    // A new notebook holds no piece of this revision, so receiving has to start at offset 0.
    auto offset = direct::reset_inbox(*store, peer, sent.id, bytes.size());
    check(offset && *offset == 0, "begin");
    // The offset that store_inbox_part answers drives the loop: 0, 32768, 65536 and so on, if each
    // piece is taken whole. The 32nd starts at 1,015,808 and is cut to the bytes that remain.
    while (*offset < bytes.size()) {
      offset = direct::store_inbox_part(*store, peer, sent.id, *offset,
                                        bytes.subspan(*offset, std::min(direct::kPartBytes, bytes.size() - *offset)));
      check(static_cast<bool>(offset), "receive");
    }
    check(static_cast<bool>(direct::finish_inbox(*store, peer, sent.id)), "finish");
    // Projection runs in steps until one answers false; that last call is timed too.
    while (true) {
      auto more = direct::project_step(*store);
      check(static_cast<bool>(more), "project");
      if (!*more) break;
    }
    state.PauseTiming();
    // Checked with the clock stopped: a run whose steps all succeeded but left no audio row would
    // otherwise count as a result.
    auto written = sql::query_row<std::int64_t>(store->db, sql::Sql("SELECT count(*) FROM audio"), {});
    check(written && std::get<0>(*written) == 1, "projected");
    // Destroyed here rather than at the end of the loop body, where the clock would already be
    // running again.
    notebook.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Does the receiver's steps by hand: store the sealed pieces, verify one signature, then write all
// rows in one transaction. Signing, hashing and generating the audio happen before the loop and
// are not timed.
void BM_BareReceiveAndWrite(benchmark::State& state) {
  const Revision& sent = one_mebibyte();
  const std::span<const std::uint8_t> bytes = test_support::bytes_of(sent.bytes);
  const std::string endpoint = desk().endpoint_id;
  // The same body signed by libsodium's own Ed25519ph under the desk's key.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret, seed.data());
  // Only the signature covers this text; the pieces below are cut from sent.bytes, the signed
  // form.
  const std::string body = *direct::write_revision(sent.revision);
  unsigned char signature[crypto_sign_BYTES];
  {
    crypto_sign_ed25519ph_state sign;
    crypto_sign_ed25519ph_init(&sign);
    crypto_sign_ed25519ph_update(&sign, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    crypto_sign_ed25519ph_final_create(&sign, signature, nullptr, secret);
  }
  // The loop only verifies, which takes the public key alone. sodium_memzero is used because a
  // plain memset of a buffer not read again may be optimised away.
  sodium_memzero(secret, sizeof secret);
  const std::vector<std::uint8_t> audio = pcm(kAudioBytes);
  // The revision's key as JSON text, ["2c9e6679-7425-40de-944b-e07fc1f90ae7",0]; it has to match
  // the key set in one_mebibyte.
  const std::string key_text = R"([")" + kNote + R"(",0])";
  const std::string hash = *direct::content_hash(sent.revision.row);

  for (auto _ : state) {
    state.PauseTiming();
    auto notebook = receiving_notebook();
    NotebookStore* store = notebook->store.get();
    state.ResumeTiming();
    check(static_cast<bool>(sql::execute(store->db, sql::Sql("INSERT INTO direct_inbox VALUES(?1,?2,?3,0)"),
                                         {endpoint, sent.id, bytes.size()})),
          "inbox");
    // The piece number is always offset / kPartBytes. The loop condition also keeps bytes.size() -
    // offset from wrapping below zero, since both are unsigned.
    for (std::uint64_t piece = 0, offset = 0; offset < bytes.size(); ++piece, offset += direct::kPartBytes) {
      auto sealed = vault::seal_payload(*store->vault, direct::inbox_binding(endpoint, sent.id, piece),
                                        bytes.subspan(offset, std::min(direct::kPartBytes, bytes.size() - offset)));
      check(sealed && sql::execute(store->db, sql::Sql("INSERT INTO direct_inbox_parts VALUES(?1,?2,?3)"),
                                   {endpoint, piece, *sealed}),
            "piece");
    }
    crypto_sign_ed25519ph_state verify;
    crypto_sign_ed25519ph_init(&verify);
    crypto_sign_ed25519ph_update(&verify, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // libsodium answers 0 for a valid signature, the reverse of a bool.
    check(crypto_sign_ed25519ph_final_verify(&verify, signature, public_key) == 0, "verify");
    // Inside the lambda a failed ZV_TRY returns its error at once and skips the remaining writes;
    // the check after it then ends the run.
    auto done = sql::in_transaction(store->db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
      ZV_TRY(sql::execute(store->db,
                          sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES(?1,?2,?3,?4,?5)"),
                          {sent.id, "audio", key_text, bytes.size(), hash}));
      // The pieces are sealed a second time because the binding differs: the inbox binding names
      // the endpoint, the log binding only revision and part. With the audio row, one iteration
      // seals about 2.9 million bytes.
      for (std::uint64_t part = 0, offset = 0; offset < bytes.size(); ++part, offset += direct::kPartBytes) {
        ZV_TRY_ASSIGN(const sql::Bytes sealed,
                      vault::seal_payload(*store->vault, direct::part_binding(sent.id, part),
                                          bytes.subspan(offset, std::min(direct::kPartBytes, bytes.size() - offset))));
        ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO direct_parts VALUES(?1,?2,?3)"), {sent.id, part, sealed}));
      }
      ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO direct_heads VALUES(?1,?2,?3)"), {"audio", key_text, sent.id}));
      ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO direct_pending VALUES(?1)"), {sent.id}));
      ZV_TRY(sql::execute(store->db, sql::Sql("UPDATE direct_control SET importing=1")));
      // The notebook row holds the raw audio, not its base64 text, sealed under the note id and
      // the 0 that also key the row.
      ZV_TRY_ASSIGN(const sql::Bytes row, vault::seal_payload(*store->vault, "audio:" + kNote + ":0", audio));
      ZV_TRY(sql::execute(store->db, sql::Sql("INSERT INTO audio VALUES(?1,0,?2)"), {kNote, row}));
      ZV_TRY(sql::execute(store->db, sql::Sql("UPDATE direct_control SET importing=0")));
      return {};
    });
    check(static_cast<bool>(done), "bare transaction");
    state.PauseTiming();
    notebook.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// A fixed count, the same for both, because the library would otherwise choose it from timed work
// alone and could repeat the costly untimed setup many times.
BENCHMARK(BM_ReceiveAndProject)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_BareReceiveAndWrite)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
