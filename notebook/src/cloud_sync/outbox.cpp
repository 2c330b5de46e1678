/*
 * Stores sealed cloud objects until a peer has uploaded them and they may be deleted. A row holds
 * the ciphertext, named by its own SHA-256, and a sealed metadata record bound to that id.
 * build_object adds rows; a peer then lists them, reads them in pieces and marks them uploaded,
 * which changes only the metadata. Collecting deletes rows once that metadata and the progress of
 * their key allow it. Listing, reading and collecting require a link that covers the object's key
 * and channel, and the longer steps stop when a recording takes priority.
 */
#include "cloud_sync/outbox.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/garbage.h"
#include "cloud_sync/progress.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Refuses a malformed id before it reaches a query or the binding of a sealed record.
EngineResult<void> check_object_id(std::string_view object_id) {
  if (!core::text::is_lower_hex_digest(object_id)) return engine_failure(EngineError::InvalidConfig, "object id");
  return {};
}

// Whether the object's link lets it go to the peer on its channel.
bool sends_to_peer(const Secrets& secrets, const peers::PeerScope& peer, const ObjectMeta& meta) {
  // Every failure of find_link counts as no here, so listing and collecting pass over the object.
  // Functions that work on one named object return the error instead.
  return static_cast<bool>(find_link(secrets, peer, meta.object.key_id, meta.object.channel, false));
}

}  // namespace

EngineResult<ObjectMeta> build_object(NotebookStore& store, const CloudControlOffer& link, CloudChannel channel,
                                      const Payload& payload, CloudPosition from, CloudPosition to,
                                      std::vector<sync::RevisionInfo> records) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto totals, query_outbox_totals(store.db));
  // The object count is tested before the costly sealing, while room for the bytes can be tested
  // only afterwards, when the sealed size is known.
  if (std::get<1>(totals) >= kMaxOutboxObjects) return engine_failure(EngineError::ObjectTooLarge, "outbox full");
  ZV_TRY(gate.check());
  ZV_TRY_ASSIGN(const vault::Vault link_key, decode_link_key(link.key));
  ZV_TRY_ASSIGN(sql::Bytes sealed, seal_cloud_payload(link_key, link, payload));
  // Nothing has been written yet, so a recording that began during sealing ends the call without
  // leaving a row.
  ZV_TRY(gate.check());
  ZV_TRY(check_outbox_room(store, sealed.size()));
  ObjectMeta meta;
  meta.object.integration_id = core::domain::parse_uuid(link.integration.id).value_or(Uuid{});
  meta.object.key_id = link.key_id;
  meta.object.name_space = channel == CloudChannel::Delta ? link.data_namespace : link.receipt_namespace;
  meta.object.channel = channel;
  // The id is the digest of the ciphertext, not of the payload, so it can be set only after
  // sealing.
  meta.object.object_id = core::text::sha256_hex(sealed);
  meta.object.bytes = sealed.size();
  meta.records = std::move(records);
  meta.from = from;
  meta.to = to;
  const std::string& id = meta.object.object_id;
  // Binding the metadata to the object id ties it to its row: the same bytes under another id
  // would not open.
  ZV_TRY_ASSIGN(const sql::Bytes sealed_meta,
                seal_record(store, row_binding(RowKind::Object, id), object_meta_to_value(meta)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) VALUES(?1,?2,?3,?4,?5)"),
                      {id, format_uuid(link.key_id), meta.object.bytes, sealed_meta, sealed}));
  return meta;
}

EngineResult<ObjectMeta> load_outbox_object(NotebookStore& store, std::string_view object_id) {
  ZV_TRY(check_object_id(object_id));
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM cloud_outbox WHERE id=?1"), {object_id})));
  // mark_uploaded depends on this exact error to recognise an object that was already collected,
  // so keep it distinct from the failures below.
  if (!row) return engine_failure(EngineError::NotFound, "not in the outbox");
  ZV_TRY_ASSIGN(const Value value, open_record(store, row_binding(RowKind::Object, object_id), std::get<0>(*row)));
  auto meta = read_object_meta(value);
  if (!meta) return engine_failure(EngineError::Json, "outbox record does not read");
  if (meta->object.object_id != object_id) return engine_failure(EngineError::AuthenticationFailed, "other object");
  return std::move(*meta);
}

// Only the metadata is sealed anew; the id and ciphertext stay, so the digest still fits.
EngineResult<void> save_outbox_object(NotebookStore& store, const ObjectMeta& meta) {
  const std::string& id = meta.object.object_id;
  ZV_TRY_ASSIGN(const sql::Bytes sealed, seal_record(store, row_binding(RowKind::Object, id), object_meta_to_value(meta)));
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE cloud_outbox SET payload=?1 WHERE id=?2"), {sealed, id}));
  return {};
}

EngineResult<std::vector<ObjectMeta>> list_outbox(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto ids,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM cloud_outbox ORDER BY sequence LIMIT 8193")));
  // The query reads a bounded number of rows, and a listing above the maximum is an error, not a
  // silently shortened list.
  if (ids.size() > kMaxOutboxObjects) return engine_failure(EngineError::ObjectTooLarge, "outbox listing");
  std::vector<ObjectMeta> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(ObjectMeta meta, load_outbox_object(store, id));
    out.push_back(std::move(meta));
  }
  return out;
}

// An object must first be uploaded or superseded by direct sync. That is enough for a receipt. A
// delta must also be acknowledged itself, and its key's progress must have reached the end of its
// range, so one acknowledged ahead of the rest stays.
EngineResult<bool> is_collectable(NotebookStore& store, const ObjectMeta& meta) {
  if (!meta.object.uploaded && !meta.superseded_by_direct) return false;
  if (meta.object.channel == CloudChannel::Receipt) return true;
  if (!meta.acknowledged) return false;
  ZV_TRY_ASSIGN(const Progress progress, load_progress(store, meta.object.key_id));
  return progress.acknowledged >= meta.to;
}

// Fills one page in outbox order but keeps a channel from being crowded out. Suppose a page of 4
// and the order D D D D D R: the first four fill it, the fifth D is skipped, and R replaces the
// fourth, giving D D D R. The displaced D is still not uploaded, so a later listing can offer it.
JsonResult list_outgoing(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id) {
  ZV_TRY_ASSIGN(const std::vector<ObjectMeta> outbox, list_outbox(store));
  std::vector<CloudObject> chosen;
  for (const ObjectMeta& meta : outbox) {
    if (meta.object.integration_id != integration_id || meta.object.uploaded || meta.superseded_by_direct ||
        !sends_to_peer(secrets, peer, meta)) {
      continue;
    }
    if (chosen.size() < kOutgoingPage) {
      chosen.push_back(meta.object);
      if (chosen.size() < kOutgoingPage) continue;
      // A full page with both channels is finished. With just one channel the scan goes on, only
      // to look for an object of the other.
      const bool mixed = std::any_of(chosen.begin(), chosen.end(),
                                     [&](const CloudObject& o) { return o.channel != chosen.front().channel; });
      if (mixed) break;
      continue;
    }
    // A full page of one channel: the other channel takes the last place.
    if (meta.object.channel == chosen.front().channel) continue;
    chosen.back() = meta.object;
    break;
  }
  return cloud_reply(results::Objects{std::move(chosen)});
}

JsonResult read_object(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                       const Uuid& integration_id, std::string_view object_id, std::uint64_t offset) {
  ZV_TRY_ASSIGN(const ObjectMeta meta, load_outbox_object(store, object_id));
  ZV_TRY(find_link(secrets, peer, meta.object.key_id, meta.object.channel, false));
  // Offsets must fall on piece boundaries inside the object. An object of two and a half pieces is
  // read at 0, 1 and 2 pieces; an offset equal to its size is refused, so readers stop at the
  // final part.
  if (offset % kPieceBytes != 0 || meta.object.integration_id != integration_id || offset >= meta.object.bytes) {
    return engine_failure(EngineError::InvalidConfig, "read offset or integration");
  }
  // The offset counts from 0, while the slice query is given a start that counts from 1.
  ZV_TRY_ASSIGN(const sql::Bytes slice, query_outbox_slice(store.db, offset + 1, kPieceBytes, object_id));
  return cloud_reply(results::Part{core::text::encode_base64(slice), offset + slice.size() == meta.object.bytes});
}

JsonResult mark_uploaded(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id, std::string_view object_id) {
  // The error is looked at by hand because NotFound is an expected case here: the object may have
  // been collected before the peer reported its upload.
  auto loaded = load_outbox_object(store, object_id);
  if (!loaded) {
    if (loaded.error().variant != EngineError::NotFound) return core::fail(std::move(loaded).error());
    // Collected already: the object uploaded again must be deleted again.
    ZV_TRY_ASSIGN(const GarbageMeta entry, garbage_entry_for(store, peer, secrets, integration_id, object_id));
    if (entry.object.channel == CloudChannel::Receipt) {
      return engine_failure(EngineError::AuthenticationFailed, "a collected receipt");
    }
    ZV_TRY(record_garbage(store, entry));
    return cloud_reply(results::Ack{});
  }
  ObjectMeta meta = std::move(*loaded);
  ZV_TRY(find_link(secrets, peer, meta.object.key_id, meta.object.channel, false));
  if (meta.object.integration_id != integration_id) {
    return engine_failure(EngineError::AuthenticationFailed, "object of another integration");
  }
  // One transaction keeps the uploaded flag, the key's progress and the garbage entry in step, so
  // a failure partway does not leave only some of them changed.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    meta.object.uploaded = true;
    ZV_TRY(save_outbox_object(store, meta));
    // Receipts take no part in progress, so the flag is all they need.
    if (meta.object.channel != CloudChannel::Delta) return {};
    ZV_TRY(refresh_progress(store, meta.object.key_id));
    ZV_TRY_ASSIGN(const auto entry, load_garbage(store, object_id));
    // An existing garbage entry means the object was already due for deletion, so this upload is
    // recorded for deletion again.
    if (entry) ZV_TRY(record_garbage(store, *entry));
    return {};
  }));
  return cloud_reply(results::Ack{});
}

JsonResult collect_ready(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  std::size_t deleted = 0;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Listing inside the transaction keeps the rows judged and the rows deleted in the same state.
    ZV_TRY_ASSIGN(const std::vector<ObjectMeta> outbox, list_outbox(store));
    for (const ObjectMeta& meta : outbox) {
      ZV_TRY(gate.check());
      if (meta.object.integration_id != integration_id || !sends_to_peer(secrets, peer, meta)) continue;
      ZV_TRY_ASSIGN(const bool collectable, is_collectable(store, meta));
      if (!collectable) continue;
      ZV_TRY(delete_outbox_object(store.db, meta.object.object_id));
      if (++deleted == kCollectPerStep) break;
    }
    return gate.check();
  }));
  // A full step answers true, meaning that more may remain. If exactly kCollectPerStep objects
  // were ready, the next call deletes none and answers false.
  return cloud_reply(results::Step{deleted == kCollectPerStep});
}

// Collects one named object under the same conditions as collect_ready, but answers Conflict where
// that function passes over the object.
JsonResult collect_object(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                          const Uuid& integration_id, std::string_view object_id) {
  ZV_TRY_ASSIGN(const ObjectMeta meta, load_outbox_object(store, object_id));
  ZV_TRY(find_link(secrets, peer, meta.object.key_id, meta.object.channel, false));
  if (meta.object.integration_id != integration_id) return engine_failure(EngineError::Conflict, "other integration");
  ZV_TRY_ASSIGN(const bool collectable, is_collectable(store, meta));
  if (!collectable) return engine_failure(EngineError::Conflict, "not collectable");
  ZV_TRY(delete_outbox_object(store.db, object_id));
  return cloud_reply(results::Ack{});
}

}  // namespace zelvan::cloud_sync
