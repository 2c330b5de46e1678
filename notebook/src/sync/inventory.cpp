#include "sync/inventory.h"

#include <tuple>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "sql/run.h"
#include "store/notes.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::sync {
namespace {

namespace json = core::json;

json::Value entry(std::string id, std::uint64_t version, std::optional<std::string> note_hash,
                  json::Value audio, bool deleted, bool changed) {
  json::Value value = json::Value::object();
  value.set("audio", std::move(audio));
  value.set("changed", changed);
  value.set("deleted", deleted);
  value.set("id", std::move(id));
  value.set("note_hash", note_hash ? json::Value(std::move(*note_hash)) : json::Value(nullptr));
  value.set("version", version);
  return value;
}

EngineResult<void> append_deletions(NotebookStore& store, json::Value& answer) {
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT id, remote_version, base_hash FROM sync_state WHERE deleted=1")));
  ZV_TRY(sql::bind_parameters(statement, {}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) return {};
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(std::string id, row.get<std::string>(0));
    ZV_TRY_ASSIGN(const std::uint64_t version, row.get<std::uint64_t>(1));
    ZV_TRY_ASSIGN(const std::optional<std::string> base_hash, row.get<std::optional<std::string>>(2));
    const bool changed = base_hash.has_value() || version == 0;
    answer.push(entry(std::move(id), version, std::nullopt, json::Value::array(), true, changed));
  }
}

}  // namespace

EngineResult<SyncState> load_state(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::uint64_t, std::optional<std::string>, bool>(
                    store.db, sql::Sql("SELECT remote_version, base_hash, deleted FROM sync_state WHERE id=?1"), {id})));
  if (!row) return SyncState{};
  return SyncState{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
}

EngineResult<std::vector<std::uint8_t>> load_object_bytes(NotebookStore& store, std::string_view id,
                                                         std::optional<std::uint64_t> sequence) {
  if (!core::domain::parse_uuid(id)) return engine_failure(EngineError::InvalidIdentifier);
  if (!sequence) {
    ZV_TRY_ASSIGN(auto row,
                  sql::query_row<sql::Bytes>(store.db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {id}));
    return std::move(std::get<0>(row));
  }
  ZV_TRY_ASSIGN(auto row, sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM audio WHERE note_id=?1 AND sequence=?2"),
                              {id, *sequence}));
  return std::move(std::get<0>(row));
}

EngineResult<void> store_state(NotebookStore& store, const SyncHead& head) {
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO sync_state(id, remote_version, base_hash, deleted) VALUES (?1, ?2, ?3, ?4) "
                               "ON CONFLICT(id) DO UPDATE SET remote_version=excluded.remote_version, "
                               "base_hash=excluded.base_hash, deleted=excluded.deleted"),
                      {head.id, head.version, head.note_hash, head.deleted ? 1 : 0}));
  return {};
}

std::string object_hash(std::span<const std::uint8_t> bytes) { return core::text::sha256_hex(bytes); }

JsonResult inventory(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto notes, store::list_notes(store, ""));
  json::Value answer = json::Value::array();
  for (const store::NotebookNote& note : notes) {
    if (store::is_active(note) || store::is_busy(note)) continue;
    std::string id = core::domain::format_uuid(note.capture.recording_id);
    ZV_TRY_ASSIGN(const SyncState state, load_state(store, id));
    ZV_TRY_ASSIGN(const auto record, load_object_bytes(store, id, std::nullopt));
    std::string note_hash = object_hash(record);
    json::Value audio = json::Value::array();
    for (const auto& segment : note.capture.committed_segments) {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(const auto chunk, load_object_bytes(store, id, segment.sequence_number));
      audio.push(object_hash(chunk));
    }
    const bool changed = !(state.base_hash && *state.base_hash == note_hash);
    answer.push(entry(std::move(id), state.remote_version, std::move(note_hash), std::move(audio), false, changed));
  }
  ZV_TRY(append_deletions(store, answer));
  return answer;
}

JsonResult read_object(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> sequence) {
  ZV_TRY_ASSIGN(const auto note, store::get_note(store, id));
  if (store::is_active(note)) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(const auto bytes, load_object_bytes(store, id, sequence));
  json::Value answer = json::Value::object();
  answer.set("data", core::text::encode_base64(bytes));
  answer.set("hash", object_hash(bytes));
  return answer;
}

JsonResult acknowledge(NotebookStore& store, const SyncHead& head) {
  if (!core::domain::parse_uuid(head.id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(const SyncState state, load_state(store, head.id));
  if (head.version < state.remote_version) return engine_failure(EngineError::Conflict);
  if (head.deleted != state.deleted) return engine_failure(EngineError::Conflict);
  if (!head.deleted) {
    if (!head.note_hash) return engine_failure(EngineError::Conflict);
    ZV_TRY_ASSIGN(const auto record, load_object_bytes(store, head.id, std::nullopt));
    if (object_hash(record) != *head.note_hash) return engine_failure(EngineError::Conflict);
  }
  ZV_TRY(store_state(store, head));
  return json::Value(nullptr);
}

}  // namespace zelvan::sync
