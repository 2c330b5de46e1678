/*
 * Loads, saves and advances the sealed progress row of a cloud link, and turns a peer's direct
 * cursor into a receipt that can advance it. Changes go through load_progress and save_progress:
 * refresh_progress moves positions by the flags of outbox deltas, apply_direct_receipt by the log
 * entry a receipt names. A receipt from load_direct_receipt is looked up in the log again before
 * it is applied.
 */
#include "cloud_sync/progress.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/payload.h"
#include "direct/revision_log.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "trust/peer_roster.h"

namespace zelvan::cloud_sync {

using core::domain::format_uuid;
using core::domain::Uuid;

EngineResult<Progress> load_progress(NotebookStore& store, const Uuid& key_id) {
  const std::string key = format_uuid(key_id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM cloud_progress WHERE key_id=?1"), {key})));
  if (!row) return Progress();
  // The binding of row kind and key must be built exactly as in save_progress, which seals the
  // payload with it.
  ZV_TRY_ASSIGN(core::json::Value value, open_record(store, row_binding(RowKind::Progress, key), std::get<0>(*row)));
  auto progress = read_progress(value);
  if (!progress) return engine_failure(EngineError::Json, "progress does not read");
  return std::move(*progress);
}

EngineResult<void> save_progress(NotebookStore& store, const Uuid& key_id, const Progress& progress) {
  const std::string key = format_uuid(key_id);
  ZV_TRY_ASSIGN(const sql::Bytes sealed,
                seal_record(store, row_binding(RowKind::Progress, key), progress_to_value(progress)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO cloud_progress VALUES(?1,?2) "
                               "ON CONFLICT(key_id) DO UPDATE SET payload=excluded.payload"),
                      {key, sealed}));
  return {};
}

EngineResult<void> refresh_progress(NotebookStore& store, const Uuid& key_id) {
  ZV_TRY_ASSIGN(Progress progress, load_progress(store, key_id));
  ZV_TRY_ASSIGN(const std::vector<ObjectMeta> outbox, list_outbox(store));
  // Each position runs over consecutive deltas that carry its flag; the
  // first delta beyond it without the flag blocks it for good.
  struct Chain {
    // A reference, so take() writes straight into the loaded Progress that is saved at the end.
    CloudPosition& position;
    bool blocked = false;
    void take(const ObjectMeta& meta, bool flag) {
      // Deltas already covered are passed over even without the flag. From position 5, deltas
      // ending at 4 (no flag), 7 (flag), 9 (no flag) and 12 (flag) leave it at 7: 4 is skipped, 7
      // is taken, 9 blocks and 12 no longer counts.
      if (meta.to <= position || blocked) return;
      if (flag) {
        position = meta.to;
      } else {
        blocked = true;
      }
    }
  };
  // Two separate chains, so an unacknowledged delta stops "acknowledged" while "uploaded" can run
  // on.
  Chain uploaded{progress.uploaded};
  Chain acknowledged{progress.acknowledged};
  for (const ObjectMeta& meta : outbox) {
    if (meta.object.key_id != key_id || meta.object.channel != CloudChannel::Delta) continue;
    uploaded.take(meta, meta.object.uploaded);
    acknowledged.take(meta, meta.acknowledged);
  }
  return save_progress(store, key_id, progress);
}

EngineResult<std::optional<DirectReceipt>> load_direct_receipt(NotebookStore& store, const peers::PeerScope& peer) {
  // Trust is settled before the cursor is read, so an untrusted peer gets an error and not an
  // empty answer.
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer not trusted");
  const std::string scope = direct_cursor_binding(peer);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM direct_cursors WHERE scope=?1"), {scope})));
  if (!row) return std::optional<DirectReceipt>();
  ZV_TRY_ASSIGN(const core::json::Value value, open_record(store, scope, std::get<0>(*row)));
  auto cursor = read_cursor(value);
  if (!cursor) return engine_failure(EngineError::Json, "direct cursor does not read");
  ZV_TRY_ASSIGN(const auto entry, direct::find_log_entry(store, cursor->id));
  if (!entry) return std::optional<DirectReceipt>();
  return std::optional<DirectReceipt>(DirectReceipt{cursor->sequence, cursor->id});
}

EngineResult<std::string> reconcile_scope(NotebookStore& store, const peers::PeerScope& peer,
                                          const Uuid& integration_id) {
  ZV_TRY_ASSIGN(const SignedIn now, signed_in(store));
  // Only the signed-in scope and service are filled in; the integrations and links stay empty.
  Secrets own;
  own.scope = now.scope;
  own.service = now.service;
  ZV_TRY_ASSIGN(const std::string key, integrations_key(own));
  return "direct-reconcile:" + key + ":" + peer.endpoint_id + ":" + format_uuid(integration_id);
}

EngineResult<void> apply_direct_receipt(NotebookStore& store, const Uuid& key_id, const peers::PeerScope& peer,
                                        const Uuid& integration_id, const std::optional<DirectReceipt>& receipt) {
  // No receipt means nothing to apply, which counts as success.
  if (!receipt) return {};
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto entry, direct::find_log_entry(store, receipt->revision_id));
  if (!entry || entry->sequence != receipt->sequence) {
    return engine_failure(EngineError::AuthenticationFailed, "direct receipt of no entry of the log");
  }
  ZV_TRY_ASSIGN(Progress progress, load_progress(store, key_id));
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // The walk restarts only for a higher sequence: with 40 stored, a receipt at 40 keeps the
    // walk's cursor row, one at 41 replaces the receipt and deletes the row.
    if (!progress.direct_ack || progress.direct_ack->sequence < receipt->sequence) {
      progress.direct_ack = receipt;
      ZV_TRY_ASSIGN(const std::string scope, reconcile_scope(store, peer, integration_id));
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM cloud_cleanup_walk WHERE scope=?1"), {scope}));
    }
    // The sequence with the entry's full byte count marks its end, so the whole entry counts as
    // held by the peer.
    const CloudPosition end{receipt->sequence, entry->bytes};
    // The larger position wins, so a receipt behind the cloud's own progress moves nothing back.
    // "uploaded" is left alone, as nothing was uploaded here.
    progress.prepared = std::max(progress.prepared, end);
    progress.acknowledged = std::max(progress.acknowledged, end);
    ZV_TRY(save_progress(store, key_id, progress));
    // Checked last, so a gate failure fails the transaction with the walk deletion and the new
    // progress in it.
    return gate.check();
  });
}

}  // namespace zelvan::cloud_sync
