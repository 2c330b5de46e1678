// The notebook's cloud sync tables: what each sealed row holds and the
// associated data that binds it to its kind and key, the totals and caps
// the engine keeps, and the statements that several parts of cloud sync
// share. A row copied to another key or table does not open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "cloud_sync/cloud_records.h"
#include "cloud_sync/sync_reply.h"
#include "json/value.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "text/secure.h"
#include "trust/peer_scope.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {

namespace results = core::cloud_sync::cloud_results;

// The sealed row kinds, by the table that holds them.
enum class RowKind : std::uint8_t {
  Progress,  // cloud_progress, keyed by key id
  Object,    // cloud_outbox, by object id
  Incoming,  // cloud_incoming and its pieces, by object id
  Seen,      // cloud_seen, by object id
  Record,    // cloud_records and its pieces, by scope ":" entry id
  Garbage,   // cloud_garbage, by object id
};

// "cloud-progress:", "cloud-object:", ... followed by `key`.
std::string row_binding(RowKind kind, std::string_view key);
// The associated data of one piece of an incoming object or of a pending
// record: the row's binding, ":" and the decimal offset.
std::string piece_binding(RowKind kind, std::string_view key, std::uint64_t offset);
// The key of a pending record: its receive scope, ":" and the entry id.
std::string record_key(std::string_view scope, std::string_view entry_id);
// The receive scope of a link: the sending device's endpoint id, the
// integration id and the key id joined by ":".
std::string receive_scope(std::string_view endpoint_id, std::string_view integration_id, std::string_view key_id);
// "direct-cursor:" account id ":" device id ":" endpoint id: the scope of
// the peer's direct cursor row and its associated data.
std::string direct_cursor_binding(const peers::PeerScope& peer);

// Seals the compact JSON of `record` with the store's own vault; the text is
// wiped. A value that cannot be written is a JSON failure.
EngineResult<sql::Bytes> seal_record(const NotebookStore& store, std::string_view binding,
                                     const core::json::Value& record);
// Opens a sealed record row and parses it; the plaintext is wiped. The
// vault's failures pass through; text that is not JSON is a JSON failure.
JsonResult open_record(const NotebookStore& store, std::string_view binding, std::span<const std::uint8_t> sealed);

// Caps of the cloud tables.
inline constexpr std::uint64_t kMaxOutboxObjects = 8192;
inline constexpr std::uint64_t kMaxOutboxBytes = 67108864;
inline constexpr std::uint64_t kMaxObjectBytes = 1048576;  // one sealed object, either way
inline constexpr std::uint64_t kMinObjectBytes = 44;       // an empty sealed payload
inline constexpr std::uint64_t kMaxIncomingObjects = 8192;
inline constexpr std::uint64_t kMaxIncomingBytes = 67108864;
inline constexpr std::uint64_t kMaxRecordPieceBytes = 67108864;
inline constexpr std::uint64_t kPieceBytes = 32768;

// Whether one more outgoing object of `bytes` fits: refused with
// object_too_large when 8192 are stored, when it is over 1048576 bytes or
// when the outbox would hold more than 67108864 bytes; storage_pressure or
// storage_failure when the notebook's volume is short of its reserve.
EngineResult<void> check_outbox_room(NotebookStore& store, std::uint64_t bytes);
// The same for an incoming object announced at `bytes`: invalid_config
// outside 44 to 1048576, object_too_large past the counts and totals.
EngineResult<void> check_incoming_room(NotebookStore& store, std::uint64_t bytes);
// Whether `bytes` more of stored record pieces stay within 67108864.
EngineResult<void> check_record_piece_room(NotebookStore& store, std::uint64_t bytes);

// Shared statements; each names its table's columns as they are stored.
// Bytes then rows.
sql::SqlResult<std::tuple<std::uint64_t, std::uint64_t>> query_outbox_totals(sql::Connection& db);
sql::SqlResult<std::tuple<std::uint64_t, std::uint64_t>> query_incoming_totals(sql::Connection& db);
sql::SqlResult<std::uint64_t> delete_outbox_object(sql::Connection& db, std::string_view object_id);
// Its pieces go with it.
sql::SqlResult<std::uint64_t> delete_incoming_object(sql::Connection& db, std::string_view object_id);
sql::SqlResult<sql::Bytes> query_outbox_ciphertext(sql::Connection& db, std::string_view object_id);
// `length` bytes from the 1-based position `start` of the ciphertext.
sql::SqlResult<sql::Bytes> query_outbox_slice(sql::Connection& db, std::uint64_t start, std::uint64_t length,
                                              std::string_view object_id);
sql::SqlResult<bool> query_incoming_parts_exist(sql::Connection& db, std::string_view object_id);
sql::SqlResult<sql::Bytes> query_incoming_part(sql::Connection& db, std::string_view object_id, std::uint64_t offset);
// Entry size and sealed record; absent when there is no row.
sql::SqlResult<std::optional<std::tuple<std::uint64_t, sql::Bytes>>> query_cloud_record(sql::Connection& db,
                                                                                       std::string_view scope,
                                                                                       std::string_view id);
sql::SqlResult<std::optional<sql::Bytes>> query_record_part(sql::Connection& db, std::string_view scope,
                                                            std::string_view id, std::uint64_t offset);
sql::SqlResult<bool> query_record_parts_exist(sql::Connection& db, std::string_view scope, std::string_view id);
sql::SqlResult<std::uint64_t> query_record_parts_size(sql::Connection& db);
sql::SqlResult<std::uint64_t> query_seen_count(sql::Connection& db, std::string_view scope,
                                               std::string_view integration);
sql::SqlResult<std::optional<std::uint64_t>> query_seen_walk_cursor(sql::Connection& db, std::string_view scope);

// Rows of (sequence or rowid, id) in the order the query yields them.
sql::SqlResult<std::vector<std::pair<std::uint64_t, std::string>>> query_sequence_ids(sql::Connection& db,
                                                                                      sql::Sql text,
                                                                                      sql::Params values);

// authentication_failed: a link, peer, object or record that does not
// prove itself.
inline core::Unexpected<EngineError> refuse(std::string detail = {}) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// A cloud reply as the engine answers it: written by the shared writer.
core::json::Value cloud_reply(const core::cloud_sync::CloudReply& reply);

// The record of an object being received, none without its row; the
// vault's failures, and Json for a record that does not read.
EngineResult<std::optional<IncomingMeta>> load_incoming(NotebookStore& store, std::string_view object_id);

}  // namespace zelvan::cloud_sync
