/*
 * Ends links and integrations whose peer was revoked, then removes the rows they left in the
 * database in small steps. apply_revocations sets the "revoked" marks in memory, and
 * cleanup_revoked_step picks its links by those marks, so it must run on a record that has been
 * through the former. The caller repeats the step while it answers true; the walk over incoming
 * objects keeps its place in cloud_cleanup_walk between calls.
 */
#include "cloud_sync/revoked_links.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/integrations_store.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "trust/revocations.h"

namespace zelvan::cloud_sync {

EngineResult<void> apply_revocations(NotebookStore& store, Secrets& record, std::string_view own_endpoint_id) {
  ZV_TRY_ASSIGN(const Revocations revocations, load_revocations(store, own_endpoint_id));
  const auto moved_on = [&revocations](const CloudKitGrantor& grantor) {
    // Compared for inequality: a grantor stored at counter 1 is dropped at 2, and at 0 as well.
    return revocation_epoch(revocations, grantor.device.endpoint_id) != grantor.revocation_epoch;
  };
  for (auto& entry : record.links) {
    Link& link = entry.second;
    if (revocation_epoch(revocations, link_peer(link).endpoint_id) != link.revocation_epoch) {
      // The mark is only set here, not taken back when the counters match.
      link.active = false;
      link.revoked = true;
    }
  }
  for (auto& entry : record.integrations) {
    Config& config = entry.second;
    auto& alternates = config.cloudkit_recovery.alternates;
    alternates.erase(std::remove_if(alternates.begin(), alternates.end(),
                                    [&moved_on](const CloudKitAlternate& a) { return moved_on(a.grantor); }),
                     alternates.end());
    if (config.cloudkit_grantor && moved_on(*config.cloudkit_grantor)) {
      config.integration.enabled = false;
      alternates.clear();
      // The journal object stays in place, with its pending and completed reservations gone.
      if (config.cloudkit_journal) reset_journal(*config.cloudkit_journal);
    }
  }
  return {};
}

namespace {

// Must equal the LIMIT of the cloud_incoming query below, since a full batch is recognised by this
// count.
constexpr std::size_t kCleanupBatch = 32;

// Deletes up to 32 parts of a row, and the row once none is left, in one
// transaction checked against the gate before it commits.
EngineResult<void> delete_parts_step(NotebookStore& store, const CaptureGate& gate, const sql::Sql& delete_parts,
                                     const sql::Sql& parts_left, const sql::Sql& delete_row, sql::Params key) {
  // A row with 70 parts takes three steps of 32, 32 and 6, and goes with the third. Until then the
  // row stays, so the next step finds it again. All three statements get the same `key` values and
  // must number their parameters alike.
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, delete_parts, key));
    ZV_TRY_ASSIGN(const auto left, sql::query_row<std::uint64_t>(store.db, parts_left, key));
    if (std::get<0>(left) == 0) ZV_TRY(sql::execute(store.db, delete_row, key));
    return gate.check();
  });
}

}  // namespace

EngineResult<bool> cleanup_revoked_step(NotebookStore& store, const Secrets& record) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // Pointers into record.links, valid because the record is const here and outlives the call.
  std::vector<const Link*> revoked;
  for (const auto& entry : record.links) {
    if (entry.second.revoked) revoked.push_back(&entry.second);
  }
  // Without a revoked link the incoming walk is not started either.
  if (revoked.empty()) return false;

  for (const Link* link : revoked) {
    ZV_TRY(gate.check());
    const std::string key = core::domain::format_uuid(link->offer.key_id);
    ZV_TRY_ASSIGN(const auto object, sql::optional(sql::query_row<std::string>(
                                         store.db, sql::Sql("SELECT id FROM cloud_outbox WHERE key_id=?1 LIMIT 1"), {key})));
    // Each removal returns at once, which bounds the step; the next call starts again at the first
    // revoked link and finds what is left.
    if (object) {
      ZV_TRY(delete_outbox_object(store.db, std::get<0>(*object)));
      return true;
    }
    const std::string scope =
        receive_scope(link_peer(*link).endpoint_id, link->offer.integration.id, key);
    ZV_TRY_ASSIGN(const auto stored, sql::optional(sql::query_row<std::string>(
                                         store.db, sql::Sql("SELECT id FROM cloud_records WHERE scope=?1 LIMIT 1"), {scope})));
    if (stored) {
      ZV_TRY(delete_parts_step(
          store, gate,
          sql::Sql("DELETE FROM cloud_record_parts WHERE rowid IN(SELECT rowid FROM cloud_record_parts "
                   "WHERE scope=?1 AND id=?2 LIMIT 32)"),
          sql::Sql("SELECT EXISTS(SELECT 1 FROM cloud_record_parts WHERE scope=?1 AND id=?2)"),
          sql::Sql("DELETE FROM cloud_records WHERE scope=?1 AND id=?2"), {scope, std::get<0>(*stored)}));
      return true;
    }
    // Reached once the link has no outbox object and no stored record. There is no return, so the
    // loop goes on to the next link; repeating the delete in later steps does no harm.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM cloud_progress WHERE key_id=?1"), {key}));
  }

  // The walk's row is named by the integrations key alone, while the direct reconcile walk in the
  // same table puts a prefix before it, so the two do not share a cursor.
  ZV_TRY_ASSIGN(const std::string walk, integrations_key(record));
  ZV_TRY_ASSIGN(const auto cursor_row, sql::optional(sql::query_row<std::uint64_t>(
                                           store.db, sql::Sql("SELECT cursor FROM cloud_cleanup_walk WHERE scope=?1"),
                                           {walk})));
  const std::uint64_t cursor = cursor_row ? std::get<0>(*cursor_row) : 0;
  // The rows are collected first and the statement ends with its block, so no read is open on the
  // table when the loop below deletes from it.
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  {
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT rowid,id FROM cloud_incoming WHERE rowid>?1 "
                                                  "ORDER BY rowid LIMIT 32")));
    ZV_TRY(sql::bind_parameters(statement, {cursor}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const auto rowid, row.get<std::uint64_t>(0));
      ZV_TRY_ASSIGN(auto id, row.get<std::string>(1));
      rows.emplace_back(rowid, std::move(id));
    }
  }
  for (const auto& row : rows) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const auto incoming, load_incoming(store, row.second));
    if (!incoming) return engine_failure(EngineError::NotFound, "incoming object vanished");
    // Incoming objects are matched by key id, so those of links still in force are passed over.
    const bool of_revoked = std::any_of(revoked.begin(), revoked.end(), [&incoming](const Link* link) {
      return link->offer.key_id == incoming->key_id;
    });
    if (of_revoked) {
      ZV_TRY(delete_parts_step(
          store, gate,
          sql::Sql("DELETE FROM cloud_incoming_parts WHERE rowid IN(SELECT rowid FROM cloud_incoming_parts "
                   "WHERE id=?1 LIMIT 32)"),
          sql::Sql("SELECT EXISTS(SELECT 1 FROM cloud_incoming_parts WHERE id=?1)"),
          sql::Sql("DELETE FROM cloud_incoming WHERE id=?1"), {row.second}));
      // Returns without moving the cursor past this row, so the next step meets the same object
      // until its last parts and the row itself are gone.
      return true;
    }
    // Saved after each passed row, so a stop by the gate costs no repeated work.
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO cloud_cleanup_walk VALUES(?1,?2) "
                                 "ON CONFLICT(scope) DO UPDATE SET cursor=excluded.cursor"),
                        {walk, row.first}));
  }
  // A full batch may have rows behind it. With 40 unrelated rows the first call examines 32 and
  // answers true, the second examines 8 and answers false; with exactly 32, the second finds none
  // and ends.
  if (rows.size() == kCleanupBatch) return true;
  // Back to 0, so that a later cleanup, perhaps after another revocation, examines the rows from
  // the start.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO cloud_cleanup_walk VALUES(?1,0) "
                               "ON CONFLICT(scope) DO UPDATE SET cursor=0"),
                      {walk}));
  return false;
}

}  // namespace zelvan::cloud_sync
