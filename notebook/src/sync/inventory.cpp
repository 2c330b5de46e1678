/*
 * Compares the notebook with its last acknowledged sync state and hands out single objects.
 * inventory hashes the stored payloads of notes and audio chunks and adds the recorded deletions,
 * while read_object answers one payload with the same kind of hash. acknowledge checks a head
 * against the stored row and the current payload before writing it to sync_state, where the next
 * inventory reads it to decide what has changed.
 */
#include "sync/inventory.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::sync {
namespace {

namespace json = core::json;

constexpr sql::Sql kStateRow("SELECT remote_version, base_hash, deleted FROM sync_state WHERE id=?1");
constexpr sql::Sql kNoteRow("SELECT payload FROM notes WHERE id=?1");
constexpr sql::Sql kChunkRow("SELECT payload FROM audio WHERE note_id=?1 AND sequence=?2");
// The order matters beyond the listing: segment_hashes runs a binary search over the result.
constexpr sql::Sql kChunkRows("SELECT sequence, payload FROM audio WHERE note_id=?1 ORDER BY sequence");

// The object hash of each audio chunk of `id` by a prepared kChunkRows, in
// sequence order, giving way to capture before each chunk. The statement is
// reset first: an earlier walk may have stopped part way.
EngineResult<std::vector<std::pair<std::uint64_t, std::string>>> chunk_hashes(sql::Statement& statement,
                                                                              std::string_view id,
                                                                              const CaptureGate& gate) {
  sql::reset(statement);
  ZV_TRY(sql::bind_parameters(statement, {id}));
  std::vector<std::pair<std::uint64_t, std::string>> hashes;
  for (;;) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    // The end of the rows is the only successful way out; a note without chunks gives an empty
    // list.
    if (!has_row) return hashes;
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::uint64_t sequence, row.get<std::uint64_t>(0));
    ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(1));
    hashes.emplace_back(sequence, object_hash(payload));
  }
}

// The hashes of the chunks the note's segments name, in segment order; a
// chunk that is not stored fails like a missing row.
EngineResult<json::Value> segment_hashes(const note_record::NotebookNote& note,
                                         const std::vector<std::pair<std::uint64_t, std::string>>& hashes) {
  json::Value audio = json::Value::array();
  for (const auto& segment : note.capture.committed_segments) {
    const auto found = std::lower_bound(hashes.begin(), hashes.end(), segment.sequence_number,
                                        [](const auto& entry, std::uint64_t sequence) { return entry.first < sequence; });
    // lower_bound stops at the first sequence not below the wanted one, so a gap needs the second
    // test. With chunks 0, 1 and 3 stored and segment 2 wanted, it lands on 3, which must not be
    // taken for 2.
    if (found == hashes.end() || found->first != segment.sequence_number)
      return engine_failure(EngineError::Database, "no audio chunk " + std::to_string(segment.sequence_number));
    audio.push(found->second);
  }
  return audio;
}

// The sync_state row of `id` by a prepared kStateRow, or the defaults.
EngineResult<SyncState> state_of(sql::Statement& statement, std::string_view id) {
  // A missing row becomes an empty optional here, while other failures still go to the caller.
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::read_row<std::uint64_t, std::optional<std::string>, bool>(statement, {id})));
  if (!row) return SyncState{};
  return SyncState{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
}

// Live notes and deletions share this shape; a deletion carries a null note_hash and an empty
// audio list.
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

// Adds one entry for each row marked deleted, after the live notes. The query sets no order, so
// callers can't rely on one among the deletions.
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
    // A deletion stays pending while a base hash remains or no version is recorded. Acknowledging
    // it at version 4 without a note hash stores 4 and NULL, so the next inventory reports changed
    // as false.
    const bool changed = base_hash.has_value() || version == 0;
    answer.push(entry(std::move(id), version, std::nullopt, json::Value::array(), true, changed));
  }
}

}  // namespace

EngineResult<SyncState> load_state(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, kStateRow));
  return state_of(statement, id);
}

EngineResult<std::vector<std::uint8_t>> load_object_bytes(NotebookStore& store, std::string_view id,
                                                         std::optional<std::uint64_t> sequence) {
  // Tested before any query, so a malformed id is told apart from a row that is not there.
  if (!core::domain::parse_uuid(id)) return engine_failure(EngineError::InvalidIdentifier);
  // The test is for presence and not for value: sequence 0 still means an audio chunk, and no
  // sequence means the note itself.
  if (!sequence) {
    ZV_TRY_ASSIGN(auto row, sql::query_row<sql::Bytes>(store.db, kNoteRow, {id}));
    return std::move(std::get<0>(row));
  }
  ZV_TRY_ASSIGN(auto row, sql::query_row<sql::Bytes>(store.db, kChunkRow, {id, *sequence}));
  return std::move(std::get<0>(row));
}

// Inserts the row or overwrites all three columns, so a head without a note hash clears the stored
// base hash. It checks nothing itself; acknowledge does that first.
EngineResult<void> store_state(NotebookStore& store, const SyncHead& head) {
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO sync_state(id, remote_version, base_hash, deleted) VALUES (?1, ?2, ?3, ?4) "
                               "ON CONFLICT(id) DO UPDATE SET remote_version=excluded.remote_version, "
                               "base_hash=excluded.base_hash, deleted=excluded.deleted"),
                      {head.id, head.version, head.note_hash, head.deleted ? 1 : 0}));
  return {};
}

// Used for listing, reading and acknowledging alike, which is what makes their hashes comparable.
std::string object_hash(std::span<const std::uint8_t> bytes) { return core::text::sha256_hex(bytes); }

JsonResult inventory(NotebookStore& store) {
  // Taken before any reading; when a later check in chunk_hashes refuses, the whole inventory
  // fails and no partial list is answered.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto notes, recordings::list_notes(store, ""));
  // Prepared once for every note and chunk.
  ZV_TRY_ASSIGN(sql::Statement state_row, sql::prepare(store.db, kStateRow));
  ZV_TRY_ASSIGN(sql::Statement note_row, sql::prepare(store.db, kNoteRow));
  ZV_TRY_ASSIGN(sql::Statement chunk_rows, sql::prepare(store.db, kChunkRows));
  json::Value answer = json::Value::array();
  for (const note_record::NotebookNote& note : notes) {
    // A note skipped here gets no live entry, and its absence does not mean deletion, since
    // deletions have entries of their own.
    if (recordings::is_active(note) || recordings::is_busy(note)) continue;
    std::string id = core::domain::format_uuid(note.capture.recording_id);
    ZV_TRY_ASSIGN(const SyncState state, state_of(state_row, id));
    ZV_TRY_ASSIGN(const auto record, sql::read_row<sql::Bytes>(note_row, {id}));
    std::string note_hash = object_hash(std::get<0>(record));
    ZV_TRY_ASSIGN(const auto hashes, chunk_hashes(chunk_rows, id, gate));
    ZV_TRY_ASSIGN(json::Value audio, segment_hashes(note, hashes));
    // Only the note's own payload decides this; the chunk hashes are listed but not compared. No
    // base hash counts as changed, and so does one that differs from the current hash. It must be
    // worked out before note_hash is moved away below.
    const bool changed = !(state.base_hash && *state.base_hash == note_hash);
    answer.push(entry(std::move(id), state.remote_version, std::move(note_hash), std::move(audio), false, changed));
  }
  ZV_TRY(append_deletions(store, answer));
  return answer;
}

JsonResult read_object(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> sequence) {
  // Loaded even when a chunk is wanted, because the refusal below depends on the state of the
  // note.
  ZV_TRY_ASSIGN(const auto note, recordings::get_note(store, id));
  if (recordings::is_active(note)) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(const auto bytes, load_object_bytes(store, id, sequence));
  json::Value answer = json::Value::object();
  answer.set("data", core::text::encode_base64(bytes));
  // Hashes the raw payload and not its base64 text, so it can be compared with the inventory's
  // value.
  answer.set("hash", object_hash(bytes));
  return answer;
}

JsonResult acknowledge(NotebookStore& store, const SyncHead& head) {
  if (!core::domain::parse_uuid(head.id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(const SyncState state, load_state(store, head.id));
  // An equal version passes, so the same head can be acknowledged twice. With 5 stored, 4 is a
  // conflict while 5 and 6 go on.
  if (head.version < state.remote_version) return engine_failure(EngineError::Conflict);
  // An acknowledgement confirms the deletion mark but can't set or clear it.
  if (head.deleted != state.deleted) return engine_failure(EngineError::Conflict);
  if (!head.deleted) {
    if (!head.note_hash) return engine_failure(EngineError::Conflict);
    ZV_TRY_ASSIGN(const auto record, load_object_bytes(store, head.id, std::nullopt));
    // Hashes the payload as it is now: a note edited after it was listed no longer matches, and
    // its old hash is not recorded as the base.
    if (object_hash(record) != *head.note_hash) return engine_failure(EngineError::Conflict);
  }
  ZV_TRY(store_state(store, head));
  return json::Value(nullptr);
}

}  // namespace zelvan::sync
