/*
 * Moves complete cloud records from the receive tables into the direct log, then drives the
 * receipts walk and the projection. A step takes the capture gate, checks that the integration is
 * enabled and linked with the peer, and runs the records walk, the seen walk and one projection
 * step in that order. The records walk pages through cloud_records by rowid and keeps its place
 * for each scope in cloud_apply_walk, so a record that cannot be taken yet does not hold up those
 * behind it. A record verified on the way in reaches the projection through one shared optional.
 */
#include "cloud_sync/apply.h"

#include <algorithm>
#include <optional>

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/payload.h"
#include "cloud_sync/seen.h"
#include "direct/ingest.h"
#include "direct/projection.h"
#include "direct/revision_log.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// One row of cloud_records as the walk reads it.
struct RecordRow {
  // Order of the walk, and the value its cursor takes.
  std::uint64_t rowid = 0;
  std::string id;
  // Size of the whole reassembled entry, not of the payload column.
  std::uint64_t bytes = 0;
  sql::Bytes payload;
};

// Reads the page into memory, so the statement is finished before the caller deletes from the same
// table. The comparison is strict: cursor 0 starts at the first row, and a saved rowid resumes
// behind that row.
EngineResult<std::vector<RecordRow>> records_after(NotebookStore& store, std::string_view scope, std::uint64_t cursor,
                                                   std::uint64_t limit) {
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT rowid,id,bytes,payload FROM cloud_records WHERE scope=?1 "
                                                "AND rowid>?2 ORDER BY rowid LIMIT ?3")));
  ZV_TRY(sql::bind_parameters(statement, {scope, cursor, limit}));
  std::vector<RecordRow> out;
  while (true) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    const sql::Row row(statement.handle());
    RecordRow record;
    ZV_TRY_ASSIGN(record.rowid, row.get<std::uint64_t>(0));
    ZV_TRY_ASSIGN(record.id, row.text(1));
    ZV_TRY_ASSIGN(record.bytes, row.get<std::uint64_t>(2));
    ZV_TRY_ASSIGN(record.payload, row.get<sql::Bytes>(3));
    out.push_back(std::move(record));
  }
  return out;
}

// Skipped leaves the record and its parts in place for a later pass; HandedOver ends the walk for
// this step.
enum class Outcome { Skipped, HandedOver };

// One record of the scope: handed to the direct log when it is complete and
// the log takes it, then deleted with its parts.
// `verified` receives the record when this call verified and appended it.
EngineResult<Outcome> apply_record(NotebookStore& store, const peers::PeerScope& peer, const std::string& scope,
                                   const RecordRow& row, const CaptureGate& gate,
                                   std::optional<direct::VerifiedRecord>& verified) {
  const std::string key = record_key(scope, row.id);
  ZV_TRY_ASSIGN(const Value value, open_record(store, row_binding(RowKind::Record, key), row.payload));
  auto pending = read_pending_record(value);
  if (!pending) return engine_failure(EngineError::Json, "cloud record does not read");
  // The peer, id and size inside the sealed payload must match the plain columns before row.bytes
  // is used to count parts, reserve memory and bound the loop.
  if (pending->peer != peer || pending->revision.id != row.id || pending->revision.bytes != row.bytes) {
    return refuse("cloud record disagrees with its row");
  }
  // The append and the deletion are separate steps, so a call that stopped between them leaves an
  // entry that is already logged. Then only the deletion remains, and `verified` stays empty.
  ZV_TRY_ASSIGN(const auto logged, direct::find_log_entry(store, row.id));
  if (logged) {
    if (logged->bytes != row.bytes) return refuse("entry of another size in the log");
  } else {
    ZV_TRY_ASSIGN(const auto count,
                  sql::query_row<std::uint64_t>(
                      store.db, sql::Sql("SELECT COUNT(*) FROM cloud_record_parts WHERE scope=?1 AND id=?2"),
                      {scope, row.id}));
    // Rounds up: with pieces of 100 bytes, an entry of 250 would need (250 + 99) / 100 = 3 parts
    // and one of 200 would need 2. Fewer parts mean the record is still arriving.
    if (std::get<0>(count) != (row.bytes + kPieceBytes - 1) / kPieceBytes) return Outcome::Skipped;
    core::text::SecureBytes whole;
    whole.reserve(row.bytes);
    for (std::uint64_t offset = 0; offset < row.bytes; offset += kPieceBytes) {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(const auto sealed, query_record_part(store.db, scope, row.id, offset));
      // The count alone does not prove that each expected offset is there.
      if (!sealed) return Outcome::Skipped;
      ZV_TRY_ASSIGN(const auto piece,
                    vault::open_payload(*store.vault, piece_binding(RowKind::Record, key, offset), *sealed));
      whole.insert(whole.end(), piece.begin(), piece.end());
    }
    if (whole.size() != row.bytes) return refuse("reassembled entry of another size");
    // The peer is the one the cloud command found trusted.
    auto accepted = direct::accept_record_for_trusted(store, row.id, whole, verified);
    if (!accepted) {
      // Evidence the log does not accept now leaves the record for another pass; other errors end
      // the whole step.
      if (accepted.error().variant == EngineError::InvalidEvidence) return Outcome::Skipped;
      return core::fail(std::move(accepted).error());
    }
  }
  // Parts, record and cursors go together. Clearing the cursors of all scopes sends the next walk
  // back to the start, so records skipped earlier are tried again now that the log has grown.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM cloud_record_parts WHERE scope=?1 AND id=?2"),
                        {scope, row.id}));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM cloud_records WHERE scope=?1 AND id=?2"), {scope, row.id}));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM cloud_apply_walk")));
    return gate.check();
  }));
  return Outcome::HandedOver;
}

// The records walk over the peer's inbound links: answers whether to come back.
EngineResult<bool> records_walk(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                const Uuid& integration_id, const CaptureGate& gate,
                                std::optional<direct::VerifiedRecord>& verified) {
  const sql::Sql move_cursor(
      "INSERT INTO cloud_apply_walk VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET cursor=excluded.cursor");
  // One budget for all links. If the first link yields 10 rows and all are skipped, the next one
  // may read 6.
  std::uint64_t budget = kApplyBudget;
  bool more = false;
  for (const auto& entry : secrets.links) {
    const Link& link = entry.second;
    if (!is_inbound_link_of(link, integration_id, peer)) continue;
    const std::string scope =
        receive_scope(peer.endpoint_id, format_uuid(integration_id), format_uuid(link.offer.key_id));
    ZV_TRY_ASSIGN(const auto cursor,
                  sql::optional(sql::query_row<std::uint64_t>(
                      store.db, sql::Sql("SELECT cursor FROM cloud_apply_walk WHERE scope=?1"), {scope})));
    const std::uint64_t asked = budget;
    ZV_TRY_ASSIGN(const auto rows, records_after(store, scope, cursor ? std::get<0>(*cursor) : 0, asked));
    // A full page cannot tell whether rows follow. With exactly 16 rows the next call finds none,
    // and winds the cursor back.
    if (rows.size() == asked) more = true;
    for (const RecordRow& row : rows) {
      --budget;
      ZV_TRY(gate.check());
      // Saved before the record is tried, so after an error the next call starts behind this
      // record instead of meeting it again.
      ZV_TRY(sql::execute(store.db, move_cursor, {scope, row.rowid}));
      ZV_TRY_ASSIGN(const Outcome outcome, apply_record(store, peer, scope, row, gate, verified));
      if (outcome == Outcome::HandedOver) return true;
    }
    // A short page is the end of the scope: the cursor returns to 0, and later calls see the
    // skipped records again.
    if (rows.size() < asked) {
      ZV_TRY(sql::execute(store.db, move_cursor, {scope, std::uint64_t{0}}));
    }
    if (budget == 0) break;
  }
  return more;
}

}  // namespace

JsonResult apply_step(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                      const Uuid& integration_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  const auto config = secrets.integrations.find(format_uuid(integration_id));
  // A link in either direction will do, so a device that only sends to the peer still gets its
  // projection step.
  const bool has_link = std::any_of(secrets.links.begin(), secrets.links.end(), [&](const auto& entry) {
    const Link& link = entry.second;
    return link.active && !link.revoked && link.offer.integration.id == format_uuid(integration_id) &&
           (link.offer.sender == peer || link.offer.recipient == peer);
  });
  if (config == secrets.integrations.end() || !config->second.integration.enabled || !has_link) {
    return refuse("no usable link of the integration");
  }
  // The record handed over here, if any, was verified whole on the way in:
  // the projection need not verify those very bytes again.
  std::optional<direct::VerifiedRecord> verified;
  // Must run before the projection, since it fills `verified`.
  ZV_TRY_ASSIGN(const bool records_more, records_walk(store, peer, secrets, integration_id, gate, verified));
  ZV_TRY_ASSIGN(const bool seen_more, seen_walk(store, peer, secrets, integration_id, gate));
  ZV_TRY_ASSIGN(const bool projection_more, direct::project_step(store, verified ? &*verified : nullptr));
  return cloud_reply(results::Step{records_more || seen_more || projection_more});
}

}  // namespace zelvan::cloud_sync
