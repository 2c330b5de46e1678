/*
 * Carries a cloud object from its announcement to its filed content. receive_begin writes a row
 * with a sealed record and a count of 0, receive_part adds sealed pieces in ascending offset and
 * moves the count, and receive_finish joins the pieces, opens them under the link key and files
 * the payload. The staged state lives in cloud_incoming and cloud_incoming_parts; on success a
 * seen entry takes its place in the same transaction. A repeated begin or finish is answered from
 * that seen entry, and receive_cancel drops an object that is still staged.
 */
#include "cloud_sync/incoming.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/seen.h"
#include "cloud_sync/settlement.h"
#include "direct/revision_log.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

Value offset_reply(std::uint64_t bytes) { return cloud_reply(results::Offset{bytes}); }

Value received_reply(bool duplicate, bool more) { return cloud_reply(results::Received{duplicate, more}); }

// An id is the SHA-256 of the object's bytes in lower-case hex, so its form can be checked before
// a row is looked up.
EngineResult<void> check_object_id(std::string_view object_id) {
  if (!core::text::is_lower_hex_digest(object_id)) return engine_failure(EngineError::InvalidConfig, "object id");
  return {};
}

// The staged object: its record and the bytes held so far.
struct Staged {
  IncomingMeta meta;
  // The pieces held form one run from offset 0 without gaps, so this count is also the offset of
  // the next piece expected.
  std::uint64_t received = 0;
};

// Joins the opened record with the row's received column. The count stays outside the sealed
// record, so a new part moves it with a plain UPDATE and no resealing. An empty result means the
// object was not announced, or was finished or cancelled since.
EngineResult<std::optional<Staged>> load_staged(NotebookStore& store, std::string_view object_id) {
  ZV_TRY(check_object_id(object_id));
  ZV_TRY_ASSIGN(auto meta, load_incoming(store, object_id));
  if (!meta) return std::optional<Staged>();
  ZV_TRY_ASSIGN(const auto received,
                sql::query_row<std::uint64_t>(store.db, sql::Sql("SELECT received FROM cloud_incoming WHERE id=?1"),
                                              {object_id}));
  return std::optional<Staged>(Staged{std::move(*meta), std::get<0>(received)});
}

// The staged object read back whole, in one buffer of its size.
EngineResult<core::text::SecureBytes> reassemble(NotebookStore& store, const IncomingMeta& meta,
                                                 const CaptureGate& gate) {
  core::text::SecureBytes whole;
  // Reserved at full size so that appending does not reallocate and copy the plaintext from buffer
  // to buffer.
  whole.reserve(meta.bytes);
  for (std::uint64_t offset = 0; offset < meta.bytes; offset += kPieceBytes) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const sql::Bytes sealed, query_incoming_part(store.db, meta.object_id, offset));
    // The binding must be the one receive_part sealed the piece under: same row kind, object id
    // and offset.
    ZV_TRY_ASSIGN(const auto piece,
                  vault::open_payload(*store.vault, piece_binding(RowKind::Incoming, meta.object_id, offset), sealed));
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  // Until here the pieces were checked only for length and position; this ties the joined bytes to
  // the id they were announced under.
  if (whole.size() != meta.bytes || core::text::sha256_hex(whole) != meta.object_id) {
    return refuse("object bytes do not hash to its id");
  }
  return whole;
}

// The delta's fragments, in order, each checked and filed before the next
// is looked at: entries the log holds already are checked against it, the
// others filed as cloud record parts.
EngineResult<void> file_fragments(NotebookStore& store, const Delta& delta, Seen& seen, const CaptureGate& gate) {
  // The position reached so far. It starts at the delta's start, goes through take_fragment with
  // each fragment and must equal delta.to after the last, so a delta that lacks its tail is
  // refused although each fragment was in order. A delta without fragments passes only if its
  // start equals its end.
  CloudPosition at = delta.from;
  for (const Fragment& fragment : delta.parts) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes bytes, take_fragment(fragment, at, store.config.max_object_bytes));
    // An entry may come in several fragments but is listed once: fragments of A, A and B leave the
    // records A and B.
    const bool first = std::none_of(seen.records.begin(), seen.records.end(),
                                    [&](const sync::RevisionInfo& r) { return r.id == fragment.id; });
    if (first) seen.records.push_back(sync::RevisionInfo{fragment.sequence, fragment.id, fragment.bytes});
    ZV_TRY_ASSIGN(const auto logged, direct::find_log_entry(store, fragment.id));
    // An entry already in the direct log gets no cloud record, yet it stays in seen.records
    // because it was added above.
    if (logged) {
      if (logged->bytes != fragment.bytes) return refuse("entry of another size in the log");
      continue;
    }
    ZV_TRY(store_fragment(store, seen.incoming.peer, delta.integration_id, delta.key_id, fragment, bytes));
  }
  if (at != delta.to) return refuse("fragments do not end at the delta's end");
  return {};
}

}  // namespace

JsonResult receive_begin(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const cloud_actions::ReceiveBegin& c) {
  ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, c.key_id, c.channel, true));
  if (link.offer.integration.id != format_uuid(c.integration_id) || !core::text::is_lower_hex_digest(c.object_id) ||
      c.bytes < kMinObjectBytes || c.bytes > kMaxObjectBytes) {
    return engine_failure(EngineError::InvalidConfig, "announced object");
  }
  // A repeated announcement is compared with this value as a whole, so one that names another key,
  // channel, peer or size is refused instead of resuming the wrong object.
  const IncomingMeta expected{c.integration_id, c.key_id, c.channel, peer, c.object_id, c.bytes};
  ZV_TRY_ASSIGN(const auto seen, load_seen(store, c.object_id));
  if (seen) {
    if (seen->incoming != expected) return refuse("seen object announced otherwise");
    return offset_reply(c.bytes);
  }
  ZV_TRY_ASSIGN(const auto staged, load_staged(store, c.object_id));
  // An interrupted transfer resumes here: with one full piece held the answer is kPieceBytes, and
  // the sender goes on from that offset.
  if (staged) {
    if (staged->meta != expected) return refuse("staged object announced otherwise");
    return offset_reply(staged->received);
  }
  // Room is checked only for a new object; the repeats answered above take no more space.
  ZV_TRY(check_incoming_room(store, c.bytes));
  ZV_TRY_ASSIGN(const sql::Bytes sealed, seal_record(store, row_binding(RowKind::Incoming, c.object_id),
                                                     incoming_meta_to_value(expected)));
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO cloud_incoming VALUES(?1,?2,0,?3)"),
                      {c.object_id, c.bytes, sealed}));
  return offset_reply(0);
}

JsonResult receive_part(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                        const cloud_actions::ReceivePart& c) {
  ZV_TRY_ASSIGN(const auto staged, load_staged(store, c.object_id));
  if (!staged) return engine_failure(EngineError::NotFound, "object not announced");
  const IncomingMeta& meta = staged->meta;
  ZV_TRY(find_link(secrets, peer, meta.key_id, meta.channel, true));
  // The text length is bounded before decoding, and offsets must fall on piece boundaries because
  // reassemble looks pieces up at multiples of kPieceBytes.
  if (meta.integration_id != c.integration_id || meta.peer != peer || c.data.size() > kMaxFragmentText ||
      c.offset % kPieceBytes != 0) {
    return engine_failure(EngineError::InvalidConfig, "part");
  }
  const auto part = core::text::decode_base64_secure(c.data);
  if (!part) return refuse("part is not base64");
  // All pieces are full except perhaps the last: of an object of 2 * kPieceBytes + 10 bytes, the
  // parts at 0 and kPieceBytes are full and the one at 2 * kPieceBytes has exactly 10. The offset
  // is tested first so that the unsigned subtraction cannot wrap.
  if (part->empty() || c.offset >= meta.bytes || part->size() != std::min(kPieceBytes, meta.bytes - c.offset)) {
    return engine_failure(EngineError::InvalidConfig, "part length");
  }
  const std::string binding = piece_binding(RowKind::Incoming, c.object_id, c.offset);
  // A part sent again is compared with the stored bytes and writes nothing. The answer is the full
  // count held, not the end of this part, so the sender can skip what is already here.
  if (c.offset < staged->received) {
    ZV_TRY_ASSIGN(const sql::Bytes sealed, query_incoming_part(store.db, c.object_id, c.offset));
    ZV_TRY_ASSIGN(const auto stored, vault::open_payload(*store.vault, binding, sealed));
    if (!std::equal(stored.begin(), stored.end(), part->begin(), part->end())) return refuse("part sent otherwise");
    return offset_reply(staged->received);
  }
  // Refusing a gap is what lets the single received count stand for all pieces held.
  if (c.offset > staged->received) return engine_failure(EngineError::Conflict, "a part skipped");
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_payload(*store.vault, binding, *part));
  const std::uint64_t held = c.offset + part->size();
  // The piece and the count change together; a count ahead of the pieces would send reassemble to
  // a row that is not there. The gate is checked last, and its failure fails the transaction.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO cloud_incoming_parts VALUES(?1,?2,?3)"),
                        {c.object_id, c.offset, sealed}));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE cloud_incoming SET received=?1 WHERE id=?2"),
                        {held, c.object_id}));
    return gate.check();
  }));
  return offset_reply(held);
}

JsonResult receive_cancel(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                          const Uuid& integration_id, std::string_view object_id) {
  ZV_TRY_ASSIGN(const auto staged, load_staged(store, object_id));
  // A finished object has no staged row either, so cancelling it answers ack and leaves its seen
  // entry and filed records alone.
  if (!staged) return cloud_reply(results::Ack{});
  ZV_TRY(find_link(secrets, peer, staged->meta.key_id, staged->meta.channel, true));
  if (staged->meta.integration_id != integration_id || staged->meta.peer != peer) {
    return refuse("object of another integration or peer");
  }
  ZV_TRY(delete_incoming_object(store.db, object_id));
  return cloud_reply(results::Ack{});
}

JsonResult receive_finish(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                          const Uuid& integration_id, std::string_view object_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(auto seen, load_seen(store, object_id));
  // A finish sent again, perhaps because the answer was lost. A delta with no receipt in its entry
  // answers duplicate and more without writing; one with a receipt has it queued again; a receipt
  // object is settled again, with the last argument true where the first run passes false.
  if (seen) {
    const IncomingMeta& meta = seen->incoming;
    ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, meta.key_id, meta.channel, true));
    if (meta.integration_id != integration_id || meta.peer != peer) return refuse("seen object of another link");
    if (meta.channel == CloudChannel::Delta && !seen->receipt) return received_reply(true, true);
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      if (meta.channel == CloudChannel::Receipt) {
        ZV_TRY(settle_receipt(store, link, *seen, true));
      } else {
        ZV_TRY(requeue_receipt(store, link, *seen));
      }
      return gate.check();
    }));
    return received_reply(true, false);
  }
  ZV_TRY_ASSIGN(const auto staged, load_staged(store, object_id));
  if (!staged) return engine_failure(EngineError::NotFound, "object not announced");
  const IncomingMeta& meta = staged->meta;
  ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, meta.key_id, meta.channel, true));
  if (meta.integration_id != integration_id || meta.peer != peer || staged->received != meta.bytes) {
    return engine_failure(EngineError::Conflict, "object incomplete or of another link");
  }
  // The hash is checked in reassemble before the link key is decoded, so bytes that do not match
  // the id never reach open_cloud_payload.
  ZV_TRY_ASSIGN(const core::text::SecureBytes whole, reassemble(store, meta, gate));
  ZV_TRY_ASSIGN(const vault::Vault link_key, decode_link_key(link.offer.key));
  ZV_TRY_ASSIGN(Payload payload, open_cloud_payload(link_key, link.offer, meta.channel, whole));
  // Built on the delta inside payload and declared after it, so it is destroyed first, on early
  // returns too, while the delta still exists.
  std::optional<FragmentWiper> wiper;
  if (auto* delta = std::get_if<Delta>(&payload)) wiper.emplace(*delta);
  ZV_TRY(gate.check());
  Seen entry{meta, {}, {}, std::nullopt, std::nullopt};
  // Filing the content, saving the seen entry and deleting the staged object succeed or fail
  // together. After a failure the object is still staged and finish can be called again.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    if (auto* delta = std::get_if<Delta>(&payload)) {
      ZV_TRY(file_fragments(store, *delta, entry, gate));
      entry.to = delta->to;
    } else {
      const Receipt& receipt = std::get<Receipt>(payload);
      ZV_TRY(acknowledge_delta(store, peer, secrets, integration_id, receipt));
      // The entry's end and receipt id are filled in before settle_receipt is handed the entry.
      entry.to = receipt.to;
      entry.receipt = receipt.object_id;
      ZV_TRY(settle_receipt(store, link, entry, false));
    }
    // Measured after filing, so the total includes the parts just written; exceeding the limit
    // undoes them with the rest of the transaction.
    ZV_TRY_ASSIGN(const std::uint64_t parts, query_record_parts_size(store.db));
    if (parts > kMaxRecordPieceBytes) return engine_failure(EngineError::ObjectTooLarge, "cloud record parts");
    ZV_TRY(save_seen(store, entry));
    ZV_TRY(delete_incoming_object(store.db, object_id));
    return gate.check();
  }));
  return received_reply(false, meta.channel == CloudChannel::Delta);
}

// Works on two levels: one record row for the entry, then one part row for each offset. The first
// fragment of an entry writes both; a later one finds the record, checks it and adds only its own
// part.
EngineResult<void> store_fragment(NotebookStore& store, const peers::PeerScope& peer, const Uuid& integration_id,
                                  const Uuid& key_id, const Fragment& fragment, std::span<const std::uint8_t> bytes) {
  // The scope includes the peer, integration and key, so the same entry id arriving over two links
  // gets separate rows.
  const std::string scope = receive_scope(peer.endpoint_id, format_uuid(integration_id), format_uuid(key_id));
  const std::string key = record_key(scope, fragment.id);
  ZV_TRY_ASSIGN(const auto row, query_cloud_record(store.db, scope, fragment.id));
  if (row) {
    const auto& [bytes_column, payload] = *row;
    ZV_TRY_ASSIGN(const Value value, open_record(store, row_binding(RowKind::Record, key), payload));
    auto record = read_pending_record(value);
    if (!record) return engine_failure(EngineError::Json, "cloud record does not read");
    // The size is compared with the plain column, the peer and sequence with the sealed record.
    if (bytes_column != fragment.bytes || record->peer != peer || record->revision.sequence != fragment.sequence) {
      return refuse("entry filed otherwise");
    }
  } else {
    const PendingRecord record{peer, sync::RevisionInfo{fragment.sequence, fragment.id, fragment.bytes}};
    ZV_TRY_ASSIGN(const sql::Bytes sealed,
                  seal_record(store, row_binding(RowKind::Record, key), pending_record_to_value(record)));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO cloud_records VALUES(?1,?2,?3,?4)"),
                        {scope, fragment.id, fragment.bytes, sealed}));
  }
  const std::string binding = piece_binding(RowKind::Record, key, fragment.offset);
  ZV_TRY_ASSIGN(const auto part, query_record_part(store.db, scope, fragment.id, fragment.offset));
  if (part) {
    ZV_TRY_ASSIGN(const auto stored, vault::open_payload(*store.vault, binding, *part));
    // The opened bytes are compared, not the sealed ones; the four-iterator form also catches a
    // difference in length.
    if (!std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end())) return refuse("part filed otherwise");
    return {};
  }
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_payload(*store.vault, binding, bytes));
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO cloud_record_parts VALUES(?1,?2,?3,?4)"),
                      {scope, fragment.id, fragment.offset, sealed}));
  return {};
}

}  // namespace zelvan::cloud_sync
