/*
 * Collects a revision that another device sends in pieces, keeping the partial transfer in the
 * database between commands. A transfer is a direct_inbox row, found by the sender's endpoint id,
 * and its pieces are sealed rows in direct_inbox_parts. reset_inbox makes or resumes the row,
 * store_inbox_part adds the next piece and moves the received count, and finish_inbox joins the
 * pieces, verifies them and appends the result to the log. The calls must come in that order,
 * since the later two fail without a row. A revision already in the log is answered from there.
 */
#include "direct/inbox.h"

#include <algorithm>
#include <limits>

#include "capture_gate/capture_gate.h"
#include "direct/ingest.h"
#include "direct/revision_log.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "trust/peer_roster.h"
#include "vault/vault.h"

namespace zelvan::direct {
namespace {

// One direct_inbox row. `bytes` is the length announced at the start; `received` grows piece by
// piece, so it is a multiple of kPartBytes until the last piece makes it equal to `bytes`.
struct Inbox {
  std::string id;
  std::uint64_t bytes = 0;
  std::uint64_t received = 0;
};

// The checks every inbox operation starts with: a trusted peer, a well
// formed id and an open capture gate.
EngineResult<CaptureGate> start(NotebookStore& store, const peers::PeerScope& peer, std::string_view id) {
  // Trust is asked first, so an untrusted sender learns nothing about the id it sent. The gate
  // answered at the end matters to finish_inbox, which goes on checking it; the other two
  // operations just need it to open.
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer not trusted");
  if (!is_revision_id(id)) return engine_failure(EngineError::InvalidConfig, "revision id");
  return CaptureGate::begin(true);
}

// An unreadable free space is a failure of its own and never counts as enough. Exactly the
// configured minimum still passes.
EngineResult<void> require_room(NotebookStore& store) {
  const auto free = core::platform::free_bytes(store.root);
  if (!free) return engine_failure(EngineError::Io, "free space under the notebook root is unreadable");
  if (*free < store.config.minimum_free_storage_bytes) return engine_failure(EngineError::StoragePressure);
  return {};
}

// The peer's inbox; no row is the SQL layer's no-row failure.
EngineResult<Inbox> read_inbox(NotebookStore& store, std::string_view peer) {
  ZV_TRY_ASSIGN(const auto row, (sql::query_row<std::string, std::uint64_t, std::uint64_t>(
                                    store.db, sql::Sql("SELECT id,bytes,received FROM direct_inbox WHERE peer=?1"),
                                    {peer})));
  return Inbox{std::get<0>(row), std::get<1>(row), std::get<2>(row)};
}

EngineResult<core::text::SecureBytes> open_piece(NotebookStore& store, std::string_view peer, std::string_view id,
                                                 std::uint64_t piece) {
  // The binding must be the very string store_inbox_part sealed with, so `id` has to be the id of
  // the inbox the piece belongs to.
  ZV_TRY_ASSIGN(const auto sealed, sql::query_row<sql::Bytes>(
                                       store.db,
                                       sql::Sql("SELECT payload FROM direct_inbox_parts WHERE peer=?1 AND part=?2"),
                                       {peer, piece}));
  return vault::open_payload(*store.vault, inbox_binding(peer, id, piece), std::get<0>(sealed));
}

// Names just the direct_inbox row, but its pieces must go with it: the next transfer of this peer
// numbers its pieces from 0 again.
EngineResult<void> drop_inbox(NotebookStore& store, std::string_view peer) {
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM direct_inbox WHERE peer=?1"), {peer}));
  return {};
}

}  // namespace

std::string inbox_binding(std::string_view peer, std::string_view id, std::uint64_t piece) {
  return "direct-inbox:" + std::string(peer) + ":" + std::string(id) + ":" + std::to_string(piece);
}

EngineResult<std::uint64_t> reset_inbox(NotebookStore& store, const peers::PeerScope& peer, std::string_view id,
                                        std::uint64_t bytes) {
  ZV_TRY(start(store, peer, id));
  if (bytes == 0 || bytes > max_revision_bytes(store.config.max_object_bytes)) {
    return engine_failure(EngineError::ObjectTooLarge, "announced length");
  }
  ZV_TRY_ASSIGN(const auto logged, find_log_entry(store, id));
  // The id is the hash of the bytes, so a logged id with another length cannot be the same
  // revision. Answering the full length leaves the sender no piece to send, and no inbox is made.
  if (logged) {
    if (logged->bytes != bytes) return engine_failure(EngineError::AuthenticationFailed, "announced length");
    return bytes;
  }
  ZV_TRY(require_room(store));
  const std::string& endpoint = peer.endpoint_id;
  std::uint64_t offset = 0;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const auto held, sql::optional((sql::query_row<std::string, std::uint64_t, std::uint64_t>(
                                       store.db,
                                       sql::Sql("SELECT id,bytes,received FROM direct_inbox WHERE peer=?1"),
                                       {endpoint}))));
    // The same id goes on from the stored count. For 32769 announced bytes with one piece stored,
    // the answer is 32768.
    if (held && std::get<0>(*held) == id) {
      if (std::get<1>(*held) != bytes) return engine_failure(EngineError::AuthenticationFailed, "announced length");
      offset = std::get<2>(*held);  // resume; nothing written
      return {};
    }
    // A peer has one inbox, so beginning another id gives up whatever was collected for the
    // previous one.
    ZV_TRY(drop_inbox(store, endpoint));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO direct_inbox VALUES(?1,?2,?3,0)"), {endpoint, id, bytes}));
    return {};
  }));
  return offset;
}

EngineResult<std::uint64_t> store_inbox_part(NotebookStore& store, const peers::PeerScope& peer, std::string_view id,
                                             std::uint64_t offset, std::span<const std::uint8_t> piece) {
  ZV_TRY(start(store, peer, id));
  const std::uint64_t length = piece.size();
  // With offsets on multiples of kPartBytes, offset / kPartBytes below is an exact piece number.
  if (offset % kPartBytes != 0 || length == 0 || length > kPartBytes) {
    return engine_failure(EngineError::InvalidConfig, "piece");
  }
  const std::string& endpoint = peer.endpoint_id;
  std::uint64_t received = 0;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const Inbox inbox, read_inbox(store, endpoint));
    received = inbox.received;
    // The piece must start no later than the stored end and have exactly the length the sender's
    // cut gives. Of 32769 bytes, offset 32768 takes 1 byte and no other length, while offset 65536
    // is refused as a gap. `offset <= inbox.bytes` comes before the subtractions because they are
    // unsigned and would wrap.
    const bool fits = inbox.id == id && offset <= inbox.received && offset <= inbox.bytes &&
                      length <= inbox.bytes - offset && length == std::min(kPartBytes, inbox.bytes - offset);
    if (!fits) return engine_failure(EngineError::InvalidConfig, "piece does not fit the inbox");
    const std::uint64_t number = offset / kPartBytes;
    // A piece already stored is compared, not written again, so a sender that lost the answer can
    // repeat it. `received` stays as read, and no free space is needed.
    if (offset < inbox.received) {
      ZV_TRY_ASSIGN(const core::text::SecureBytes stored, open_piece(store, endpoint, id, number));
      if (!std::equal(stored.begin(), stored.end(), piece.begin(), piece.end())) {
        return engine_failure(EngineError::AuthenticationFailed, "resent piece differs");
      }
      return {};
    }
    ZV_TRY(require_room(store));
    ZV_TRY_ASSIGN(const sql::Bytes sealed,
                  vault::seal_payload(*store.vault, inbox_binding(endpoint, id, number), piece));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO direct_inbox_parts VALUES(?1,?2,?3)"),
                        {endpoint, number, sealed}));
    received = inbox.received + length;
    // The count moves in the transaction that inserts the piece, so a resume never skips a piece
    // that was not stored.
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_inbox SET received=?2 WHERE peer=?1"),
                        {endpoint, received}));
    return {};
  }));
  return received;
}

EngineResult<RevisionInfo> finish_inbox(NotebookStore& store, const peers::PeerScope& peer, std::string_view id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, start(store, peer, id));
  ZV_TRY_ASSIGN(const auto logged, find_log_entry(store, id));
  // A repeated finish finds the entry here, after the inbox is gone.
  if (logged) return *logged;
  const std::string& endpoint = peer.endpoint_id;
  ZV_TRY_ASSIGN(const Inbox inbox, read_inbox(store, endpoint));
  // The row can outlive the command that made it, so the size limit is applied again under the
  // present configuration.
  if (inbox.id != id || inbox.bytes == 0 || inbox.received != inbox.bytes ||
      inbox.bytes > max_revision_bytes(store.config.max_object_bytes)) {
    return engine_failure(EngineError::Conflict, "inbox incomplete");
  }
  core::text::SecureBytes record;
  record.reserve(inbox.bytes);
  // Rounds up: 40000 bytes give 72767 / 32768 = 2 pieces.
  const std::uint64_t pieces = (inbox.bytes + kPartBytes - 1) / kPartBytes;
  for (std::uint64_t piece = 0; piece < pieces; ++piece) {
    // Nothing is written yet, so stopping here for capture leaves the inbox ready for another
    // finish.
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes plain, open_piece(store, endpoint, id, piece));
    record.insert(record.end(), plain.begin(), plain.end());
  }
  auto verified = verify_record(store, id, record);
  if (!verified) {
    // Bytes that fail verification will fail again, so the inbox is dropped and the next begin
    // starts at 0.
    ZV_TRY(drop_inbox(store, endpoint));
    return core::fail(std::move(verified).error());
  }
  RecordRevision& revision = *verified;
  const PayloadWiper wiper{revision};
  RevisionInfo entry;
  // If the append fails, for example because a parent is not logged, the inbox stays and finish
  // can be tried again without resending. The gate is asked last, inside the transaction, so a
  // capture that began meanwhile undoes both the append and the drop.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(entry, append_received(store, revision, record, id));
    ZV_TRY(drop_inbox(store, endpoint));
    return gate.check();
  }));
  return entry;
}

}  // namespace zelvan::direct
