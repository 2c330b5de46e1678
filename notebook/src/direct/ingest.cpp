/*
 * Decides whether bytes from another device are the revision they claim to be, and moves them into
 * the log and back out. Incoming bytes are checked for size and hash, then verify_hashed decodes
 * the envelope, checks the signature over the body text and applies the bounds and column rules.
 * append_received writes the result to the log and the projection queue inside a transaction its
 * caller opens. load_record joins the sealed parts, runs the same checks and compares the outcome
 * with the log row. Opened payloads are wiped when their holder goes away.
 */
#include "direct/ingest.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "direct/signature.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "trust/peer_roster.h"
#include "vault/vault.h"

namespace zelvan::direct {
namespace {

// Failed checks on size, hash, signature and log row share this one variant; the detail text alone
// tells them apart.
core::Unexpected<EngineError> forged(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

std::uint64_t record_limit(const NotebookStore& store) { return max_revision_bytes(store.config.max_object_bytes); }

}  // namespace

void wipe_payload(RecordRevision& revision) {
  // A revision may carry no row, and a row no payload, so both are asked before anything is
  // overwritten.
  if (revision.row && revision.row->payload) core::text::wipe(*revision.row->payload);
}

namespace {

// verify_record after its size and hash checks. Without `check_signature`
// (bytes whose signature this command has checked) the rest is as always.
EngineResult<RecordRevision> verify_hashed(NotebookStore& store, std::span<const std::uint8_t> bytes,
                                           bool check_signature = true) {
  ZV_TRY_ASSIGN(SignedRevision envelope, read_signed(bytes));
  // The body text holds the payload in the clear, so it is wiped on leaving. It is kept until then
  // because the signature covers this exact text and not a re-encoding of the parsed revision.
  const WipedText body(std::move(envelope.body));
  ZV_TRY_ASSIGN(RecordRevision revision, read_revision(body.text));
  PayloadWiper wiper{revision};

  // The author key is parsed even when the signature is not checked, so a malformed key is refused
  // either way.
  ZV_TRY_ASSIGN(const PublicKey author, peers::parse_endpoint_key(revision.author));
  if (check_signature) {
    const auto signature_bytes = core::text::decode_base64(envelope.signature);
    // The size must be right before the copy below, which writes into a fixed array.
    if (!signature_bytes || signature_bytes->size() != kSignatureBytes) return forged("signature text");
    Signature signature{};
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
    const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(body.text.data()),
                                                body.text.size());
    if (!verify_prehashed_by_endpoint(author, message, kRecordContext, signature)) return forged("signature");
  }

  if (revision.kind.size() > kMaxKindBytes || revision.key.size() > kMaxKeyValues ||
      revision.parents.size() > kMaxParents) {
    return engine_failure(EngineError::ObjectTooLarge, "revision bounds");
  }
  // Key and row are interpreted just for this format and a kind this build has columns for.
  // Another format or an unknown kind passes with signature and bounds checked and is stored as it
  // came. A revision without a row has its key checked alone.
  if (revision.format == kRevisionFormat) {
    if (const rows::SyncedKind* kind = rows::kind_by_table(revision.kind)) {
      ZV_TRY(rows::column_params(*kind, revision.key, true));
      if (revision.row) ZV_TRY(rows::validate_row(*kind, revision.key, *revision.row, store.config.max_object_bytes));
    }
  }
  RecordRevision verified = std::move(revision);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly. From here
  // the caller owns the payload and its wiping.
  revision.row.reset();  // moved out: nothing left for the wiper
  return verified;
}

}  // namespace

EngineResult<RecordRevision> verify_record(NotebookStore& store, std::string_view id,
                                           std::span<const std::uint8_t> bytes) {
  if (bytes.size() > record_limit(store)) return forged("record over the size limit");
  if (sha256_hex(bytes) != id) return forged("record does not hash to its id");
  return verify_hashed(store, bytes);
}

EngineResult<LoadedRecord> load_record(NotebookStore& store, std::string_view id) {
  return load_record(store, id, nullptr);
}

EngineResult<LoadedRecord> load_record(NotebookStore& store, std::string_view id, const VerifiedRecord* verified) {
  ZV_TRY_ASSIGN(const auto entry, find_log_entry(store, id));
  if (!entry) return engine_failure(EngineError::NotFound, "revision");
  // The logged length is bounded before it sizes the buffer and the loop.
  if (entry->bytes == 0 || entry->bytes > record_limit(store)) return forged("logged length");
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));

  LoadedRecord loaded;
  loaded.bytes.reserve(entry->bytes);
  // Rounds up: 40000 bytes are 2 parts, 32768 exactly 1.
  const std::uint64_t parts = (entry->bytes + kPartBytes - 1) / kPartBytes;
  for (std::uint64_t part = 0; part < parts; ++part) {
    ZV_TRY(gate.check());
    // A part that is not there ends the load with the no-row failure, so a shortened record never
    // reaches verification.
    ZV_TRY_ASSIGN(const auto sealed, sql::query_row<sql::Bytes>(
                                         store.db, sql::Sql("SELECT payload FROM direct_parts WHERE id=?1 AND part=?2"),
                                         {id, part}));
    ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                  vault::open_payload(*store.vault, part_binding(id, part), std::get<0>(sealed)));
    loaded.bytes.insert(loaded.bytes.end(), plain.begin(), plain.end());
  }
  // Both the id and the bytes just read must match. If the stored parts changed since the command
  // verified them, the comparison fails and the full check runs.
  if (verified != nullptr && verified->id == id && verified->bytes == loaded.bytes) {
    // The very bytes this command hashed to `id` and whose signature it checked.
    ZV_TRY_ASSIGN(loaded.revision, verify_hashed(store, loaded.bytes, /*check_signature=*/false));
  } else {
    ZV_TRY_ASSIGN(loaded.revision, verify_record(store, id, loaded.bytes));
  }

  using LogRow = std::tuple<std::string, std::string, std::string>;
  ZV_TRY_ASSIGN(const LogRow logged, (sql::query_row<std::string, std::string, std::string>(
                                         store.db, sql::Sql("SELECT kind,key,content_hash FROM direct_log WHERE id=?1"),
                                         {id})));
  const auto& [kind, key, hash] = logged;
  // A record can verify and still sit beside a log row that says something else, so length, kind,
  // key and content hash are each compared with what was decoded.
  if (loaded.bytes.size() != entry->bytes || kind != loaded.revision.kind) return forged("log row");
  // The log keeps the key as JSON text, so the decoded key is written out the same way before
  // comparing.
  ZV_TRY_ASSIGN(const std::string key_text, write_free(core::json::Value(loaded.revision.key)));
  if (key_text != key) return forged("log row key");
  ZV_TRY_ASSIGN(const std::string row_hash, content_hash(loaded.revision.row));
  if (row_hash != hash) return forged("log row content");
  return loaded;
}

EngineResult<RevisionInfo> append_received(NotebookStore& store, const RecordRevision& revision,
                                           std::span<const std::uint8_t> bytes, std::string_view id) {
  // Opens no transaction of its own: the log entry and the queue row must be committed together,
  // or a logged revision could stay out of the projection queue.
  ZV_TRY_ASSIGN(const std::string hash, content_hash(revision.row));
  ZV_TRY_ASSIGN(RevisionInfo entry, append_revision_as(store, revision, bytes, hash, id));
  // An id already waiting in the queue is not an error.
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO direct_pending VALUES(?1)"), {entry.id}));
  return entry;
}

EngineResult<RevisionInfo> accept_record(NotebookStore& store, const peers::PeerScope& peer, std::string_view id,
                                         std::span<const std::uint8_t> bytes) {
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
  if (!trusted) return forged("peer not trusted");
  return accept_record_for_trusted(store, id, bytes);
}

EngineResult<RevisionInfo> accept_record_for_trusted(NotebookStore& store, std::string_view id,
                                                     std::span<const std::uint8_t> bytes) {
  std::optional<VerifiedRecord> verified;
  return accept_record_for_trusted(store, id, bytes, verified);
}

EngineResult<RevisionInfo> accept_record_for_trusted(NotebookStore& store, std::string_view id,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::optional<VerifiedRecord>& verified) {
  // Cleared first, so a refusal or an already logged record does not leave the previous call's
  // value behind.
  verified.reset();
  if (!is_revision_id(id)) return engine_failure(EngineError::InvalidConfig, "revision id");
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  if (bytes.empty() || bytes.size() > record_limit(store)) return forged("record length");
  if (sha256_hex(bytes) != id) return forged("record does not hash to its id");
  // A record that arrives twice costs one hash and one lookup.
  ZV_TRY_ASSIGN(const auto existing, find_log_entry(store, id));
  if (existing) return *existing;

  // The bytes hash to `id`: verified from their envelope on.
  ZV_TRY_ASSIGN(RecordRevision revision, verify_hashed(store, bytes));
  const PayloadWiper wiper{revision};
  // Verification can take a while, so the gate is asked again before the transaction is opened.
  ZV_TRY(gate.check());
  RevisionInfo entry;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(entry, append_received(store, revision, bytes, id));
    // A failure here undoes the append and the queue row.
    return gate.check();
  }));
  // Set after the transaction has succeeded, so it never names a record that was rolled back. The
  // bytes are copied because the span belongs to the caller.
  verified.emplace(VerifiedRecord{std::string(id), core::text::SecureBytes(bytes.begin(), bytes.end())});
  return entry;
}

}  // namespace zelvan::direct
