#include "cloud_sync/garbage.h"

#include <algorithm>
#include <limits>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

}  // namespace

EngineResult<std::optional<GarbageMeta>> load_garbage(NotebookStore& store, std::string_view object_id) {
  if (!core::text::is_lower_hex_digest(object_id)) return engine_failure(EngineError::InvalidConfig, "object id");
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::string, std::string, sql::Bytes>(
                    store.db, sql::Sql("SELECT integration,key_id,payload FROM cloud_garbage WHERE id=?1"),
                    {object_id})));
  if (!row) return std::optional<GarbageMeta>();
  const auto& [integration, key_id, payload] = *row;
  ZV_TRY_ASSIGN(const Value value, open_record(store, row_binding(RowKind::Garbage, object_id), payload));
  auto meta = read_garbage_meta(value);
  if (!meta) return engine_failure(EngineError::Json, "garbage record does not read");
  const CloudGcObject& object = meta->object;
  if (object.object_id != object_id || format_uuid(object.integration_id) != integration ||
      format_uuid(object.key_id) != key_id || !core::text::is_lower_hex_digest(meta->delta_id) ||
      object.bytes < kMinObjectBytes || object.bytes > kMaxObjectBytes) {
    return refuse("garbage entry disagrees with its row");
  }
  return std::optional<GarbageMeta>(std::move(*meta));
}

EngineResult<void> record_garbage(NotebookStore& store, const GarbageMeta& meta) {
  const std::string& id = meta.object.object_id;
  ZV_TRY_ASSIGN(const auto stored, load_garbage(store, id));
  if (stored) {
    if (*stored != meta) return refuse("another garbage entry under the id");
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE cloud_garbage SET pending=1 WHERE id=?1"), {id}));
    return {};
  }
  ZV_TRY_ASSIGN(const sql::Bytes sealed, seal_record(store, row_binding(RowKind::Garbage, id), garbage_meta_to_value(meta)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO cloud_garbage(id,integration,key_id,pending,payload) VALUES(?1,?2,?3,1,?4)"),
                      {id, format_uuid(meta.object.integration_id), format_uuid(meta.object.key_id), sealed}));
  return {};
}

EngineResult<GarbageMeta> garbage_entry_for(NotebookStore& store, const peers::PeerScope& peer,
                                            const Secrets& secrets, const Uuid& integration_id,
                                            std::string_view object_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(auto entry, load_garbage(store, object_id));
  if (!entry) return engine_failure(EngineError::NotFound, "not on the garbage list");
  // Garbage is this device's own: deltas it sent, or receipts of them it
  // filed, always on its outgoing link to the peer.
  ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, entry->object.key_id, CloudChannel::Delta, false));
  const CloudGcObject& object = entry->object;
  const bool delta = object.channel == CloudChannel::Delta;
  if (object.integration_id != integration_id || link.offer.integration.id != format_uuid(integration_id) ||
      object.name_space != (delta ? link.offer.data_namespace : link.offer.receipt_namespace) ||
      (delta && entry->delta_id != object.object_id)) {
    return refuse("garbage entry of another link");
  }
  ZV_TRY(gate.check());
  return std::move(*entry);
}

JsonResult list_pending_garbage(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                const Uuid& integration_id, std::uint64_t after, std::uint64_t limit) {
  if (limit < 1 || limit > kMaxGarbagePage || after > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return engine_failure(EngineError::InvalidConfig, "garbage page");
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  const std::string integration = format_uuid(integration_id);
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  for (const auto& [key, link] : secrets.links) {
    if (!link_sends_to(link, integration_id, peer)) continue;
    ZV_TRY(gate.check());
    ZV_TRY(find_link(secrets, peer, link.offer.key_id, CloudChannel::Delta, false));
    ZV_TRY_ASSIGN(auto page, query_sequence_ids(store.db,
                                                sql::Sql("SELECT sequence,id FROM cloud_garbage WHERE integration=?1 "
                                                         "AND key_id=?2 AND pending=1 AND sequence>?3 "
                                                         "ORDER BY sequence LIMIT ?4"),
                                                {integration, key, after, limit}));
    rows.insert(rows.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (rows.size() > limit) rows.resize(limit);
  }
  results::Garbage out;
  for (const auto& row : rows) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(GarbageMeta entry, garbage_entry_for(store, peer, secrets, integration_id, row.second));
    out.objects.push_back(std::move(entry.object));
  }
  ZV_TRY(gate.check());
  if (rows.size() == limit) out.next = rows.back().first;
  return cloud_reply(out);
}

JsonResult authorize_garbage(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                             const Uuid& integration_id, std::string_view object_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const GarbageMeta entry, garbage_entry_for(store, peer, secrets, integration_id, object_id));
  ZV_TRY(record_garbage(store, entry));
  ZV_TRY(gate.check());
  return cloud_reply(results::GarbagePermit{entry.object});
}

JsonResult garbage_deleted(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                           const Uuid& integration_id, std::string_view object_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(garbage_entry_for(store, peer, secrets, integration_id, object_id));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE cloud_garbage SET pending=0 WHERE id=?1"), {object_id}));
    return gate.check();
  }));
  return cloud_reply(results::Ack{});
}

}  // namespace zelvan::cloud_sync
