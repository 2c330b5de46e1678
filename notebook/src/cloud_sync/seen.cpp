/*
 * Keeps one sealed row for each object taken in and drives a delta's receipt from first writing to
 * refiling. A delta is saved as pending; seen_walk later finds it, and once its records are in the
 * direct log issue_receipt builds the receipt in the outbox and stores its id and bytes in the
 * entry, which ends the pending state. If the delta turns up again, requeue_receipt works from
 * that stored copy, so the same receipt goes out under the same id. On the sending side,
 * acknowledge_delta matches an arriving receipt against the outbox or, failing that, the garbage
 * list.
 */
#include "cloud_sync/seen.h"

#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/garbage.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/progress.h"
#include "direct/revision_log.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Gives the pending column that seen_walk selects on. Objects of other channels are never pending,
// and a delta stops being so with the save that first carries a receipt id.
bool is_pending(const Seen& seen) { return seen.incoming.channel == CloudChannel::Delta && !seen.receipt; }

// Whether every record the delta carried is in the direct log, each of the
// size the delta announced.
EngineResult<bool> records_applied(NotebookStore& store, const Seen& entry, const CaptureGate& gate) {
  // Stops at the first record that is absent or of another size, which the callers take as "not
  // yet" or as a refusal. An entry without records counts as applied.
  for (const sync::RevisionInfo& record : entry.records) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const auto logged, direct::find_log_entry(store, record.id));
    if (!logged || logged->bytes != record.bytes) return false;
  }
  return true;
}

// The receipt's outbox record as it was built: the link's receipt
// namespace, from (0, 0) to the delta's end, no records.
ObjectMeta receipt_meta(const Link& link, const Seen& entry, std::string object_id, std::uint64_t bytes) {
  ObjectMeta meta;
  meta.object = CloudObject{entry.incoming.integration_id, entry.incoming.key_id, link.offer.receipt_namespace,
                            CloudChannel::Receipt, std::move(object_id), bytes, false};
  meta.to = entry.to;
  return meta;
}

// Records the receipt object in the delta's entry with a copy of its bytes.
EngineResult<void> record_receipt(NotebookStore& store, Seen& entry, const ObjectMeta& receipt) {
  // The receipt has to share the delta's integration, key and end position, because the sender
  // compares these before it acknowledges. The namespace is not compared here; requeue_receipt
  // does that itself.
  if (entry.incoming.channel != CloudChannel::Delta || receipt.object.channel != CloudChannel::Receipt ||
      receipt.object.integration_id != entry.incoming.integration_id ||
      receipt.object.key_id != entry.incoming.key_id || receipt.to != entry.to ||
      receipt.object.bytes < kMinObjectBytes || receipt.object.bytes > kMaxReceiptBytes) {
    return refuse("receipt of another delta");
  }
  ZV_TRY_ASSIGN(const sql::Bytes bytes, query_outbox_ciphertext(store.db, receipt.object.object_id));
  // An outbox id is the SHA-256 of the ciphertext, so this proves that the bytes about to be
  // copied are the ones the id names.
  if (bytes.size() != receipt.object.bytes || core::text::sha256_hex(bytes) != receipt.object.object_id) {
    return refuse("stored receipt of other bytes");
  }
  // The caller's entry changes before the row is saved. If the save fails, the entry in memory
  // names a receipt that the stored row does not, so it should be loaded again rather than reused.
  entry.receipt = receipt.object.object_id;
  entry.receipt_retry = core::text::encode_base64(bytes);
  return save_seen(store, entry);
}

EngineResult<ObjectMeta> build_receipt(NotebookStore& store, const Link& link, const Seen& entry) {
  Receipt receipt;
  receipt.integration_id = entry.incoming.integration_id;
  receipt.key_id = entry.incoming.key_id;
  // A receipt travels against the direction of its link: this device received the delta as the
  // offer's recipient and now signs as the sender.
  receipt.sender = link.offer.recipient;
  receipt.recipient = link.offer.sender;
  receipt.object_id = entry.incoming.object_id;
  receipt.to = entry.to;
  return build_object(store, link.offer, CloudChannel::Receipt, Payload(std::move(receipt)), CloudPosition{},
                      entry.to, {});
}

// Files the kept receipt bytes again under their own id.
EngineResult<void> refile_receipt(NotebookStore& store, const Link& link, const Seen& entry,
                                  const sql::Bytes& bytes) {
  // Room is checked before anything is written. The id must stay the old one, since it is the
  // digest of these bytes and the seen entry already refers to it.
  ZV_TRY(check_outbox_room(store, bytes.size()));
  const ObjectMeta meta = receipt_meta(link, entry, *entry.receipt, bytes.size());
  ZV_TRY_ASSIGN(const sql::Bytes sealed_meta, seal_record(store, row_binding(RowKind::Object, *entry.receipt),
                                                          object_meta_to_value(meta)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) VALUES(?1,?2,?3,?4,?5)"),
                      {*entry.receipt, format_uuid(entry.incoming.key_id), bytes.size(), sealed_meta, bytes}));
  return {};
}

}  // namespace

EngineResult<std::optional<Seen>> load_seen(NotebookStore& store, std::string_view object_id) {
  // A malformed id is an error of the caller and is told apart from a well-formed id that has no
  // row, which yields an empty optional.
  if (!core::text::is_lower_hex_digest(object_id)) return engine_failure(EngineError::InvalidConfig, "object id");
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM cloud_seen WHERE id=?1"), {object_id})));
  if (!row) return std::optional<Seen>();
  // The binding of row kind and id must equal the one save_seen sealed under; change one side and
  // the stored rows no longer open.
  ZV_TRY_ASSIGN(const Value value, open_record(store, row_binding(RowKind::Seen, object_id), std::get<0>(*row)));
  auto seen = read_seen(value);
  if (!seen) return engine_failure(EngineError::Json, "seen record does not read");
  return std::optional<Seen>(std::move(*seen));
}

EngineResult<void> save_seen(NotebookStore& store, const Seen& seen) {
  const std::string& id = seen.incoming.object_id;
  ZV_TRY_ASSIGN(const sql::Bytes sealed, seal_record(store, row_binding(RowKind::Seen, id), seen_to_value(seen)));
  // A new delta is inserted with pending 1. Saving it again after record_receipt has set the
  // receipt turns the flag to 0, and the walk no longer selects it.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO cloud_seen VALUES(?1,?2,?3,?4,?5) "
                               "ON CONFLICT(id) DO UPDATE SET pending=excluded.pending,payload=excluded.payload"),
                      {id, seen.incoming.peer.endpoint_id, format_uuid(seen.incoming.integration_id),
                       std::uint64_t{is_pending(seen) ? 1u : 0u}, sealed}));
  return {};
}

// The order matters: build_receipt files the object in the outbox, and record_receipt then reads
// the ciphertext back from there. Both write to the store without a transaction of their own, so
// seen_walk wraps the call in one.
EngineResult<void> issue_receipt(NotebookStore& store, const Link& link, Seen& entry) {
  ZV_TRY_ASSIGN(const ObjectMeta receipt, build_receipt(store, link, entry));
  return record_receipt(store, entry, receipt);
}

EngineResult<void> requeue_receipt(NotebookStore& store, const Link& link, Seen& entry) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // The link must be incoming and agree with the entry in integration, key and sender. Otherwise
  // the receipt would be filed under the key and namespace of a different link.
  if (link.outgoing || entry.incoming.channel != CloudChannel::Delta ||
      format_uuid(entry.incoming.integration_id) != link.offer.integration.id ||
      entry.incoming.key_id != link.offer.key_id || entry.incoming.peer != link.offer.sender) {
    return refuse("seen delta of another link");
  }
  // An entry may name its receipt without holding a copy of the bytes. The copy is then taken from
  // the outbox row, or, when that row is gone, from a newly built receipt whose id replaces the
  // old one in the entry.
  if (!entry.receipt_retry) {
    if (!entry.receipt) return refuse("no receipt written");
    auto stored = load_outbox_object(store, *entry.receipt);
    if (!stored && stored.error().variant != EngineError::NotFound) return core::fail(std::move(stored).error());
    if (!stored) {
      // A rebuilt receipt again vouches for the delta's records, so they are looked up in the log
      // first, just as before a first receipt.
      ZV_TRY_ASSIGN(const bool applied, records_applied(store, entry, gate));
      if (!applied) return refuse("records of the delta not in the log");
      ZV_TRY_ASSIGN(stored, build_receipt(store, link, entry));
    }
    if (stored->object.name_space != link.offer.receipt_namespace) return refuse("receipt in another namespace");
    ZV_TRY(record_receipt(store, entry, *stored));
  }
  // The length is bounded before decoding. 16384 bytes make 5461 groups of three and one byte left
  // over, thus 5462 groups of four characters, or 21848.
  if (entry.receipt_retry->size() > kMaxReceiptCopy) return engine_failure(EngineError::ObjectTooLarge, "copy");
  const auto bytes = core::text::decode_base64(*entry.receipt_retry);
  if (!bytes || !entry.receipt || bytes->size() < kMinObjectBytes || bytes->size() > kMaxReceiptBytes ||
      core::text::sha256_hex(*bytes) != *entry.receipt) {
    return refuse("kept receipt copy does not match");
  }
  // The copy outlives the outbox row, so both cases occur here: a row that is still queued or was
  // uploaded earlier, and no row at all.
  auto stored = load_outbox_object(store, *entry.receipt);
  if (stored) {
    const CloudObject& object = stored->object;
    if (object.integration_id != entry.incoming.integration_id || object.key_id != entry.incoming.key_id ||
        object.name_space != link.offer.receipt_namespace || object.channel != CloudChannel::Receipt ||
        object.bytes != bytes->size() || stored->to != entry.to) {
      return refuse("queued receipt differs from the copy");
    }
    // maintenance_receipts lists just the receipts that are not marked uploaded, so clearing the
    // mark is what offers this one again.
    stored->object.uploaded = false;
    ZV_TRY(save_outbox_object(store, *stored));
  } else if (stored.error().variant == EngineError::NotFound) {
    ZV_TRY(refile_receipt(store, link, entry, *bytes));
  } else {
    return core::fail(std::move(stored).error());
  }
  return gate.check();
}

// Walks the pending deltas in rowid order from a cursor stored per peer and integration, so that
// successive calls continue where the last one stopped.
EngineResult<bool> seen_walk(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                             const Uuid& integration_id, const CaptureGate& gate) {
  const std::string integration = format_uuid(integration_id);
  const std::string scope = peer.endpoint_id + ":" + integration;
  ZV_TRY_ASSIGN(const auto cursor, query_seen_walk_cursor(store.db, scope));
  // The LIMIT has to equal kSeenWalkRows, because the comparison after the loop takes a page of
  // that size as a sign that more rows may follow.
  ZV_TRY_ASSIGN(const auto rows,
                query_sequence_ids(store.db,
                                   sql::Sql("SELECT rowid,id FROM cloud_seen WHERE scope=?1 AND integration=?2 "
                                            "AND pending=1 AND rowid>?3 ORDER BY rowid LIMIT 32"),
                                   {peer.endpoint_id, integration, cursor.value_or(0)}));
  const sql::Sql move_cursor(
      "INSERT INTO cloud_seen_walk VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET cursor=excluded.cursor");
  for (const auto& row : rows) {
    ZV_TRY(gate.check());
    // The cursor moves before the entry is examined and outside the receipt's transaction. An
    // entry that is skipped or fails therefore does not hold up those behind it; it comes up again
    // after the cursor returns to 0.
    ZV_TRY(sql::execute(store.db, move_cursor, {scope, row.first}));
    ZV_TRY_ASSIGN(auto entry, load_seen(store, row.second));
    if (!entry) continue;
    auto link = find_link(secrets, peer, entry->incoming.key_id, CloudChannel::Receipt, false);
    if (!link) continue;
    ZV_TRY_ASSIGN(const bool applied, records_applied(store, *entry, gate));
    if (!applied) continue;
    // The outbox object and the changed seen entry belong together: a receipt without its entry
    // would leave the delta pending and be written a second time. The gate is checked last, so its
    // failure fails the transaction too.
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      ZV_TRY(issue_receipt(store, *link, *entry));
      return gate.check();
    }));
    return true;
  }
  // With 40 pending deltas and none of them ready, the first call examines 32 and answers true;
  // the next examines 8, sets the cursor back to 0 and answers false. A later round then meets
  // deltas whose records have arrived in the meantime.
  if (rows.size() == kSeenWalkRows) return true;
  ZV_TRY(sql::execute(store.db, move_cursor, {scope, std::uint64_t{0}}));
  return false;
}

EngineResult<void> acknowledge_delta(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                     const Uuid& integration_id, const Receipt& receipt) {
  auto stored = load_outbox_object(store, receipt.object_id);
  if (stored) {
    ObjectMeta& delta = *stored;
    // The receipt names the delta by id, but its key and end position must agree as well before
    // the delta counts as delivered.
    if (delta.object.integration_id != integration_id || delta.object.key_id != receipt.key_id ||
        delta.object.channel != CloudChannel::Delta || delta.to != receipt.to) {
      return refuse("receipt of another delta");
    }
    delta.acknowledged = true;
    // The row is saved first, since refresh_progress is handed just the key id and not the changed
    // object.
    ZV_TRY(save_outbox_object(store, delta));
    return refresh_progress(store, delta.object.key_id);
  }
  if (stored.error().variant != EngineError::NotFound) return core::fail(std::move(stored).error());
  // Collected already: its garbage entry must be the one acknowledged.
  ZV_TRY_ASSIGN(const GarbageMeta entry, garbage_entry_for(store, peer, secrets, integration_id, receipt.object_id));
  // Nothing is written in this case: the delta is already on the garbage list, and the receipt is
  // merely checked against that entry.
  if (entry.object.channel != CloudChannel::Delta || entry.object.key_id != receipt.key_id || entry.to != receipt.to) {
    return refuse("receipt of another delta");
  }
  return {};
}

}  // namespace zelvan::cloud_sync
