/*
 * Works out both answers from the notebook store and the secrets' links. The counts come from
 * three places: the outbox, the cloud records and the seen entries. A replayed delta is first tied
 * to one of the peer's links, then compared with its seen entry, and only then is its receipt
 * queued again in a transaction. The capture gate is taken before any of that and checked before
 * each reply that calls the delta known.
 */
#include "cloud_sync/status.h"

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/seen.h"
#include "sql/run.h"
#include "sql/transaction.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

Value known_reply(bool known, bool queued) {
  return cloud_reply(results::Known{known, queued});
}

}  // namespace

JsonResult link_status(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                       const Uuid& integration_id) {
  ZV_TRY_ASSIGN(const std::vector<ObjectMeta> outbox, list_outbox(store));
  std::uint64_t pending = 0;
  for (const ObjectMeta& meta : outbox) {
    // An object whose link is not found is left out of the count instead of failing the whole
    // status.
    if (meta.object.integration_id == integration_id &&
        find_link(secrets, peer, meta.object.key_id, meta.object.channel, false)) {
      ++pending;
    }
  }
  const std::string integration = format_uuid(integration_id);
  std::uint64_t waiting = 0;
  for (const auto& entry : secrets.links) {
    // Waiting records are stored under one scope per inbound link, so the counts are summed: links
    // with 3 and 4 records give 7.
    if (!is_inbound_link_of(entry.second, integration_id, peer)) continue;
    ZV_TRY_ASSIGN(const auto count,
                  sql::query_row<std::uint64_t>(
                      store.db, sql::Sql("SELECT COUNT(*) FROM cloud_records WHERE scope=?1"),
                      {receive_scope(peer.endpoint_id, integration, entry.first)}));
    waiting += std::get<0>(count);
  }
  ZV_TRY_ASSIGN(const std::uint64_t received, query_seen_count(store.db, peer.endpoint_id, integration));
  return cloud_reply(results::Status{pending, received, waiting});
}

JsonResult replay_known_delta(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                              const cloud_actions::ReplayKnownDelta& c) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, c.key_id, CloudChannel::Delta, true));
  // The link is found by key id alone, so its integration is compared with the one named in the
  // command.
  if (c.bytes < kMinObjectBytes || c.bytes > kMaxObjectBytes ||
      link.offer.integration.id != format_uuid(c.integration_id)) {
    return engine_failure(EngineError::InvalidConfig, "replayed delta");
  }
  ZV_TRY_ASSIGN(auto seen, load_seen(store, c.object_id));
  // A delta never seen is an ordinary answer, not an error.
  if (!seen) return known_reply(false, false);
  const IncomingMeta expected{c.integration_id, c.key_id, CloudChannel::Delta, peer, c.object_id, c.bytes};
  // A matching object id is not enough: another size, key, integration or peer is refused.
  if (seen->incoming != expected) {
    return engine_failure(EngineError::AuthenticationFailed, "seen object differs from the replayed delta");
  }
  // Without a stored receipt there is nothing to queue, yet the delta is still known.
  if (!seen->receipt) {
    ZV_TRY(gate.check());
    return known_reply(true, false);
  }
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(requeue_receipt(store, link, *seen));
    // The check comes last, so a failed gate makes the transaction's body fail after the receipt
    // was queued.
    return gate.check();
  }));
  ZV_TRY(gate.check());
  return known_reply(true, true);
}

}  // namespace zelvan::cloud_sync
