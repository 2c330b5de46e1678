/*
 * Decides when outgoing deltas and their receipts are finished with and puts them on the garbage
 * list. A delta gets there in one of two ways: reconcile_direct finds that the peer confirmed its
 * records over the direct channel, or settle_receipt handles the cloud receipt that acknowledged
 * it. The second way needs acknowledge_delta to have run before, as it refuses a queued delta that
 * is not marked acknowledged. maintenance_receipts serves the opposite direction and pages through
 * the receipts this device still has to upload. Both paging functions read the outbox through
 * list_outbox_after, which merges several links into one sequence order.
 */
#include "cloud_sync/settlement.h"

#include <algorithm>
#include <limits>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/garbage.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/progress.h"
#include "direct/revision_log.h"
#include "sql/run.h"
#include "sql/transaction.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// The enabled integration's links with the peer at the other end, outgoing
// (this device sends deltas) or incoming, active and not revoked.
EngineResult<std::vector<const Link*>> peer_links(const Secrets& secrets, const peers::PeerScope& peer,
                                                   const Uuid& integration_id, bool outgoing) {
  // An integration that is unknown or disabled is refused, whereas an enabled one without matching
  // links gives an empty list, and the callers then see an empty page.
  const auto config = secrets.integrations.find(format_uuid(integration_id));
  if (config == secrets.integrations.end() || !config->second.integration.enabled) {
    return refuse("no enabled integration");
  }
  std::vector<const Link*> out;
  for (const auto& entry : secrets.links) {
    const Link& link = entry.second;
    if (outgoing ? link_sends_to(link, integration_id, peer) : is_inbound_link_of(link, integration_id, peer)) {
      // The pointers lead into the map in `secrets`, so the record must stay alive and unchanged
      // while the list is in use.
      out.push_back(&link);
    }
  }
  return out;
}

// `delta_id` ties a garbage entry to its delta. For the delta itself it is its own id; the entry
// of a receipt carries the id of the delta it answers.
GarbageMeta garbage_of(const ObjectMeta& meta, std::string delta_id) {
  const CloudObject& o = meta.object;
  return GarbageMeta{CloudGcObject{o.integration_id, o.key_id, o.name_space, o.channel, o.object_id, o.bytes},
                     std::move(delta_id), meta.to};
}

// Whether the peer holds every record of the delta through the direct
// channel, as far as its receipt `ack` (an entry of `ack_bytes`) reaches.
EngineResult<bool> covered_by(NotebookStore& store, const ObjectMeta& delta, const DirectReceipt& ack,
                              std::uint64_t ack_bytes) {
  // With an ack at sequence 7 whose log entry has 100 bytes, the peer's position is (7, 100). A
  // delta ending exactly there goes on to the record check; one ending later is not covered.
  if (delta.to > CloudPosition{ack.sequence, ack_bytes}) return false;
  // The loop does not stop at the first record beyond the ack. The remaining ones are still
  // compared with the log, so a mismatch is refused even when the delta would not be covered
  // anyway.
  bool covered = true;
  for (const sync::RevisionInfo& record : delta.records) {
    ZV_TRY_ASSIGN(const auto logged, direct::find_log_entry(store, record.id));
    if (!logged || logged->sequence != record.sequence || logged->bytes != record.bytes) {
      return refuse("delta record not in the direct log");
    }
    if (record.sequence > ack.sequence) covered = false;
  }
  return covered;
}

}  // namespace

// Takes up to `limit` rows from each link, which is enough: a row among the first `limit` overall
// is also among the first `limit` of its own link. With limit 2 and sequences 3, 9, 12 and 5, 6,
// the pages 3, 9 and 5, 6 merge to 3, 5, 6, 9 and are cut to 3, 5. Continuing after 5 yields 6, 9.
EngineResult<std::vector<std::pair<std::uint64_t, std::string>>> list_outbox_after(
    NotebookStore& store, const std::vector<const Link*>& links, std::uint64_t after, std::uint64_t limit) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  for (const Link* link : links) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(auto page, query_sequence_ids(store.db,
                                                sql::Sql("SELECT sequence,id FROM cloud_outbox WHERE key_id=?1 "
                                                         "AND sequence>?2 ORDER BY sequence LIMIT ?3"),
                                                {format_uuid(link->offer.key_id), after, limit}));
    rows.insert(rows.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

JsonResult reconcile_direct(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                            const Uuid& integration_id, std::uint64_t limit) {
  if (limit < 1 || limit > kMaxReconcileObjects) return engine_failure(EngineError::InvalidConfig, "limit");
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const std::vector<const Link*> links, peer_links(secrets, peer, integration_id, true));
  ZV_TRY_ASSIGN(const std::string scope, reconcile_scope(store, peer, integration_id));
  // Without a stored cursor the listing starts after sequence 0.
  ZV_TRY_ASSIGN(const auto cursor,
                sql::optional(sql::query_row<std::uint64_t>(
                    store.db, sql::Sql("SELECT cursor FROM cloud_cleanup_walk WHERE scope=?1"), {scope})));
  ZV_TRY_ASSIGN(const auto rows,
                list_outbox_after(store, links, cursor ? std::get<0>(*cursor) : 0, limit));
  // The marks on the deltas, their garbage entries and the cursor are written in one transaction.
  // A refusal halfway must not leave the cursor beyond deltas whose marks were not kept.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (const auto& row : rows) {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(ObjectMeta meta, load_outbox_object(store, row.second));
      ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, meta.object.key_id, CloudChannel::Delta, false));
      // The listing selects by key alone, so channel, namespace and integration are verified on
      // the opened object before it is marked.
      if (meta.object.integration_id != integration_id || meta.object.channel != CloudChannel::Delta ||
          meta.object.name_space != link.offer.data_namespace || meta.records.empty() ||
          meta.records.size() > kMaxFragments) {
        return refuse("outbox object of another link");
      }
      // Such a delta was marked and put on the garbage list in an earlier pass.
      if (meta.superseded_by_direct) continue;
      ZV_TRY_ASSIGN(const Progress progress, load_progress(store, meta.object.key_id));
      if (!progress.direct_ack) continue;
      // The ack must point at an entry of this device's own log with the same sequence. That entry
      // also supplies the byte count that completes the position covered_by compares with.
      ZV_TRY_ASSIGN(const auto acked, direct::find_log_entry(store, progress.direct_ack->revision_id));
      if (!acked || acked->sequence != progress.direct_ack->sequence) return refuse("direct receipt of no entry");
      ZV_TRY_ASSIGN(const bool covered, covered_by(store, meta, *progress.direct_ack, acked->bytes));
      if (!covered) continue;
      // The delta is marked acknowledged although no cloud receipt came, so that settle_receipt
      // still accepts one that arrives later.
      meta.acknowledged = true;
      meta.superseded_by_direct = true;
      ZV_TRY(save_outbox_object(store, meta));
      ZV_TRY(record_garbage(store, garbage_of(meta, meta.object.object_id)));
    }
    if (!rows.empty()) {
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("INSERT INTO cloud_cleanup_walk VALUES(?1,?2) "
                                   "ON CONFLICT(scope) DO UPDATE SET cursor=excluded.cursor"),
                          {scope, rows.back().first}));
    }
    return gate.check();
  }));
  // A full page asks for another call. If exactly `limit` rows were left, that call finds an empty
  // page and answers false.
  return cloud_reply(results::Step{rows.size() == limit});
}

JsonResult maintenance_receipts(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                const Uuid& integration_id, std::uint64_t after, std::uint64_t limit) {
  // SQLite integers are signed 64-bit, so a larger `after` could not be bound as the same number.
  if (limit < 1 || limit > kMaxReceiptPage || after > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return engine_failure(EngineError::InvalidConfig, "receipt page");
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const std::vector<const Link*> links, peer_links(secrets, peer, integration_id, false));
  ZV_TRY_ASSIGN(const auto rows, list_outbox_after(store, links, after, limit));
  results::ObjectsPage out;
  for (const auto& row : rows) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const ObjectMeta meta, load_outbox_object(store, row.second));
    ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, meta.object.key_id, CloudChannel::Receipt, false));
    if (meta.object.integration_id != integration_id || meta.object.channel != CloudChannel::Receipt ||
        meta.object.name_space != link.offer.receipt_namespace) {
      return refuse("outbox object of another link");
    }
    // Uploaded receipts are left out but still count as rows of the page. With limit 2 and both
    // rows uploaded, the reply has no objects and yet a `next`, so a caller has to go on by `next`
    // and not by the number of objects.
    if (!meta.object.uploaded) out.objects.push_back(meta.object);
  }
  if (rows.size() == limit) out.next = rows.back().first;
  return cloud_reply(out);
}

// Here `entry` is the seen record of a receipt object, and its `receipt` field holds the id of the
// delta being answered; in a delta's entry the same field names the receipt.
EngineResult<void> settle_receipt(NotebookStore& store, const Link& link, const Seen& entry, bool repeated) {
  const IncomingMeta& incoming = entry.incoming;
  if (!entry.receipt || incoming.channel != CloudChannel::Receipt || !link.outgoing ||
      format_uuid(incoming.integration_id) != link.offer.integration.id || incoming.key_id != link.offer.key_id ||
      incoming.peer != link.offer.recipient) {
    return refuse("receipt of another link");
  }
  const std::string& delta_id = *entry.receipt;
  // The receipt object itself is deleted from the cloud with the delta.
  const GarbageMeta receipt_garbage{CloudGcObject{incoming.integration_id, incoming.key_id,
                                                  link.offer.receipt_namespace, CloudChannel::Receipt,
                                                  incoming.object_id, incoming.bytes},
                                    delta_id, entry.to};
  GarbageMeta delta_garbage;
  // The delta's garbage entry is derived from the outbox row while that exists and otherwise taken
  // from the garbage list, where an earlier settlement or reconcile_direct may have put it.
  auto delta = load_outbox_object(store, delta_id);
  if (delta) {
    const CloudObject& o = delta->object;
    if (!delta->acknowledged || delta->to != entry.to || o.integration_id != incoming.integration_id ||
        o.key_id != incoming.key_id || o.channel != CloudChannel::Delta || o.name_space != link.offer.data_namespace) {
      return refuse("receipt of another delta");
    }
    delta_garbage = garbage_of(*delta, delta_id);
  } else {
    if (delta.error().variant != EngineError::NotFound) return core::fail(std::move(delta).error());
    ZV_TRY_ASSIGN(auto filed, load_garbage(store, delta_id));
    if (!filed) {
      // With neither an outbox row nor a garbage entry, a first receipt is an error. For a
      // repeated one the delta may have been cleared away before, so just the receipt object is
      // filed for deletion.
      if (!repeated) return engine_failure(EngineError::NotFound, "acknowledged delta unknown");
      return record_garbage(store, receipt_garbage);
    }
    delta_garbage = std::move(*filed);
  }
  const CloudGcObject& g = delta_garbage.object;
  // Applies to both sources, but matters most for an entry read from the garbage list, which has
  // not been compared with the link or the receipt's end position until now.
  if (g.channel != CloudChannel::Delta || delta_garbage.delta_id != delta_id ||
      g.integration_id != incoming.integration_id || g.key_id != incoming.key_id ||
      g.name_space != link.offer.data_namespace || delta_garbage.to != entry.to) {
    return refuse("garbage entry of another delta");
  }
  ZV_TRY(record_garbage(store, delta_garbage));
  return record_garbage(store, receipt_garbage);
}

}  // namespace zelvan::cloud_sync
