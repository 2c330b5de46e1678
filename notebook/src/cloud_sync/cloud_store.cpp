/*
 * Builds the associated data for sealed cloud rows, enforces the caps of the cloud tables and runs
 * the SQL that cloud sync shares. A caller seals a record under a binding made from its kind and
 * key, and must rebuild the same binding to open it again. The room checks read the current totals
 * and only answer whether more would fit; they reserve nothing, so the insert has to follow before
 * other rows are added. SQL and vault failures travel back to the caller through the result types.
 */
#include "cloud_sync/cloud_store.h"

#include "direct/direct_store.h"
#include "json/write.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {
namespace {

// These strings are part of the associated data of rows already stored. Changing one makes the
// existing rows of that kind fail to open.
std::string_view prefix_of(RowKind kind) {
  switch (kind) {
    case RowKind::Progress: return "cloud-progress:";
    case RowKind::Object: return "cloud-object:";
    case RowKind::Incoming: return "cloud-incoming:";
    case RowKind::Seen: return "cloud-seen:";
    case RowKind::Record: return "cloud-record:";
    case RowKind::Garbage: return "cloud-garbage:";
  }
  return {};
}

// Runs a query for a single column and unwraps the one-element tuple. A missing row comes back as
// a failure, which callers that expect absence turn into an empty optional with sql::optional.
template <class T>
sql::SqlResult<T> one_column(sql::Connection& db, sql::Sql text, sql::Params values) {
  ZV_TRY_ASSIGN(auto row, (sql::query_row<T>(db, text, values)));
  return std::get<0>(std::move(row));
}

}  // namespace

std::string row_binding(RowKind kind, std::string_view key) {
  std::string out(prefix_of(kind));
  out += key;
  return out;
}

// Adding the offset ties each piece to its place, so two pieces of one object cannot be exchanged.
// For an incoming object "b" at offset 32768 the result is "cloud-incoming:b:32768".
std::string piece_binding(RowKind kind, std::string_view key, std::uint64_t offset) {
  return row_binding(kind, key) + ":" + std::to_string(offset);
}

std::string record_key(std::string_view scope, std::string_view entry_id) {
  std::string out(scope);
  out += ':';
  out += entry_id;
  return out;
}

// Nests record_key to join three parts: "e", "i" and "k" give "e:i:k". The pending entry "r" in
// that scope then has the key "e:i:k:r" and the binding "cloud-record:e:i:k:r".
std::string receive_scope(std::string_view endpoint_id, std::string_view integration_id, std::string_view key_id) {
  return record_key(record_key(endpoint_id, integration_id), key_id);
}

std::string direct_cursor_binding(const peers::PeerScope& peer) { return direct::peer_cursor_scope(peer); }

// The binding is not part of the returned bytes as far as callers are concerned: they have to pass
// the identical string to open_record.
EngineResult<sql::Bytes> seal_record(const NotebookStore& store, std::string_view binding,
                                     const core::json::Value& record) {
  return vault::seal_json(*store.vault, binding, record);
}

JsonResult open_record(const NotebookStore& store, std::string_view binding, std::span<const std::uint8_t> sealed) {
  return vault::open_json(*store.vault, binding, sealed);
}

// The caps are tested before the free space of the volume, so an object over a cap is reported as
// too large even when the disk is short as well.
EngineResult<void> check_outbox_room(NotebookStore& store, std::uint64_t bytes) {
  ZV_TRY_ASSIGN(const auto totals, query_outbox_totals(store.db));
  const auto [stored, count] = totals;
  // Compares with the room left instead of adding, so a huge size cannot overflow the sum. The min
  // keeps the unsigned subtraction from wrapping when the table already holds more than the cap;
  // the room is then 0. With 67108000 bytes stored, 864 more fit and 865 are refused.
  if (count >= kMaxOutboxObjects || bytes > kMaxObjectBytes || bytes > kMaxOutboxBytes - std::min(stored, kMaxOutboxBytes))
    return engine_failure(EngineError::ObjectTooLarge);
  return store::require_free_space(store);
}

EngineResult<void> check_incoming_room(NotebookStore& store, std::uint64_t bytes) {
  // Both ends are inclusive: 44 passes and 43 does not. This is checked before any query and has
  // its own error, as it depends on the announced size alone and not on how full the table is.
  if (bytes < kMinObjectBytes || bytes > kMaxObjectBytes) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY_ASSIGN(const auto totals, query_incoming_totals(store.db));
  const auto [stored, count] = totals;
  if (count >= kMaxIncomingObjects || bytes > kMaxIncomingBytes - std::min(stored, kMaxIncomingBytes))
    return engine_failure(EngineError::ObjectTooLarge);
  return store::require_free_space(store);
}

// Weighs the byte total only; there is no limit on the number of pieces here. A total exactly at
// the cap is still accepted.
EngineResult<void> check_record_piece_room(NotebookStore& store, std::uint64_t bytes) {
  ZV_TRY_ASSIGN(const std::uint64_t stored, query_record_parts_size(store.db));
  if (bytes > kMaxRecordPieceBytes - std::min(stored, kMaxRecordPieceBytes))
    return engine_failure(EngineError::ObjectTooLarge);
  return {};
}

// SUM over no rows is NULL, so COALESCE makes an empty table read as 0 bytes and 0 rows. An
// aggregate without GROUP BY yields one row, so an empty table is not a missing-row failure.
sql::SqlResult<std::tuple<std::uint64_t, std::uint64_t>> query_outbox_totals(sql::Connection& db) {
  return sql::query_row<std::uint64_t, std::uint64_t>(
      db, sql::Sql("SELECT COALESCE(SUM(bytes),0),COUNT(*) FROM cloud_outbox"), {});
}

// Sums the size column of the object rows, not the pieces, so an object counts in full as soon as
// its row exists, however little of it has arrived.
sql::SqlResult<std::tuple<std::uint64_t, std::uint64_t>> query_incoming_totals(sql::Connection& db) {
  return sql::query_row<std::uint64_t, std::uint64_t>(
      db, sql::Sql("SELECT COALESCE(SUM(bytes),0),COUNT(*) FROM cloud_incoming"), {});
}

sql::SqlResult<std::uint64_t> delete_outbox_object(sql::Connection& db, std::string_view object_id) {
  return sql::execute(db, sql::Sql("DELETE FROM cloud_outbox WHERE id=?1"), {object_id});
}

// The statement names only cloud_incoming, so the removal of the pieces rests on the table
// definitions and not on code here.
sql::SqlResult<std::uint64_t> delete_incoming_object(sql::Connection& db, std::string_view object_id) {
  return sql::execute(db, sql::Sql("DELETE FROM cloud_incoming WHERE id=?1"), {object_id});
}

// An unknown object id is a failure here, not an empty result, so callers should already know that
// the row exists.
sql::SqlResult<sql::Bytes> query_outbox_ciphertext(sql::Connection& db, std::string_view object_id) {
  return one_column<sql::Bytes>(db, sql::Sql("SELECT ciphertext FROM cloud_outbox WHERE id=?1"), {object_id});
}

// SQL's substr counts from 1, so a zero-based offset needs 1 added: the piece at offset 32768
// starts at 32769. A range running past the end gives only the bytes that remain, so the result
// can be shorter than length. Note that the id is bound third.
sql::SqlResult<sql::Bytes> query_outbox_slice(sql::Connection& db, std::uint64_t start, std::uint64_t length,
                                              std::string_view object_id) {
  return one_column<sql::Bytes>(db, sql::Sql("SELECT substr(ciphertext,?1,?2) FROM cloud_outbox WHERE id=?3"),
                                {start, length, object_id});
}

// EXISTS gives a row holding 0 or 1 in either case, so an object without pieces reads as false and
// not as an error.
sql::SqlResult<bool> query_incoming_parts_exist(sql::Connection& db, std::string_view object_id) {
  return one_column<bool>(db, sql::Sql("SELECT EXISTS(SELECT 1 FROM cloud_incoming_parts WHERE id=?1)"),
                          {object_id});
}

// The offset must equal that of a stored piece; one that falls inside a piece finds no row and
// fails.
sql::SqlResult<sql::Bytes> query_incoming_part(sql::Connection& db, std::string_view object_id, std::uint64_t offset) {
  return one_column<sql::Bytes>(db, sql::Sql("SELECT payload FROM cloud_incoming_parts WHERE id=?1 AND offset=?2"),
                                {object_id, offset});
}

sql::SqlResult<std::optional<std::tuple<std::uint64_t, sql::Bytes>>> query_cloud_record(sql::Connection& db,
                                                                                       std::string_view scope,
                                                                                       std::string_view id) {
  return sql::optional(sql::query_row<std::uint64_t, sql::Bytes>(
      db, sql::Sql("SELECT bytes,payload FROM cloud_records WHERE scope=?1 AND id=?2"), {scope, id}));
}

sql::SqlResult<std::optional<sql::Bytes>> query_record_part(sql::Connection& db, std::string_view scope,
                                                            std::string_view id, std::uint64_t offset) {
  return sql::optional(one_column<sql::Bytes>(
      db, sql::Sql("SELECT payload FROM cloud_record_parts WHERE scope=?1 AND id=?2 AND offset=?3"),
      {scope, id, offset}));
}

sql::SqlResult<bool> query_record_parts_exist(sql::Connection& db, std::string_view scope, std::string_view id) {
  return one_column<bool>(db, sql::Sql("SELECT EXISTS(SELECT 1 FROM cloud_record_parts WHERE scope=?1 AND id=?2)"),
                          {scope, id});
}

// Measures the stored payloads themselves, so the cap on pieces counts sealed bytes rather than
// the size of the plain entries.
sql::SqlResult<std::uint64_t> query_record_parts_size(sql::Connection& db) {
  return one_column<std::uint64_t>(db, sql::Sql("SELECT COALESCE(SUM(length(payload)),0) FROM cloud_record_parts"),
                                   {});
}

sql::SqlResult<std::uint64_t> query_seen_count(sql::Connection& db, std::string_view scope,
                                               std::string_view integration) {
  return one_column<std::uint64_t>(db, sql::Sql("SELECT COUNT(*) FROM cloud_seen WHERE scope=?1 AND integration=?2"),
                                   {scope, integration});
}

// An empty result means that the scope has no cursor row, which stays distinct from a stored
// cursor of 0.
sql::SqlResult<std::optional<std::uint64_t>> query_seen_walk_cursor(sql::Connection& db, std::string_view scope) {
  return sql::optional(
      one_column<std::uint64_t>(db, sql::Sql("SELECT cursor FROM cloud_seen_walk WHERE scope=?1"), {scope}));
}

// The query must select an integer first and a text second, and its parameters are bound in the
// order given. No matching rows gives an empty vector; a failure at any row returns the error and
// drops the rows gathered so far.
sql::SqlResult<std::vector<std::pair<std::uint64_t, std::string>>> query_sequence_ids(sql::Connection& db,
                                                                                      sql::Sql text,
                                                                                      sql::Params values) {
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(db, text));
  ZV_TRY(sql::bind_parameters(statement, values));
  std::vector<std::pair<std::uint64_t, std::string>> out;
  while (true) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    // The row reads through the statement's handle, so both columns have to be taken before the
    // next step moves on.
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::uint64_t sequence, row.get<std::uint64_t>(0));
    ZV_TRY_ASSIGN(std::string id, row.text(1));
    out.emplace_back(sequence, std::move(id));
  }
  return out;
}

core::json::Value cloud_reply(const core::cloud_sync::CloudReply& reply) {
  return core::cloud_sync::cloud_reply_to_value(reply);
}

// Separates three outcomes: no row gives an empty optional, a row that does not open passes on the
// failure of open_record, and one that opens but lacks the expected shape is a Json failure.
EngineResult<std::optional<IncomingMeta>> load_incoming(NotebookStore& store, std::string_view object_id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(one_column<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM cloud_incoming WHERE id=?1"), {object_id})));
  if (!row) return std::optional<IncomingMeta>();
  // Opening under the requested id means that a payload sealed for another object fails here,
  // before its fields are looked at.
  ZV_TRY_ASSIGN(const core::json::Value value, open_record(store, row_binding(RowKind::Incoming, object_id), *row));
  auto meta = read_incoming_meta(value);
  if (!meta) return engine_failure(EngineError::Json, "incoming record does not read");
  return std::optional<IncomingMeta>(std::move(*meta));
}

}  // namespace zelvan::cloud_sync
