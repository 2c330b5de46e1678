// The synced kinds and the row codec: which notebook tables travel as
// direct records, which of their columns, how each column value is checked
// and converted, how a sealed payload is opened for transport and sealed
// again on arrival (bound to its row by the record key), and the checks a
// received row must pass before it may be written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "json/value.h"
#include "sql/plain_row.h"
#include "sql/value.h"
#include "store/notebook_store.h"

namespace zelvan::rows {

// How a kind's record key (the associated data of its sealed payload) is
// formed from the row's first two column values c0 and c1.
enum class RecordKeyForm : std::uint8_t {
  None,          // no payload: asking is invalid_config
  First,         // prefix c0
  FirstSecond,   // prefix c0 ":" c1
  SecondFirst,   // prefix c1 ":" c0
  TableSecond,   // table ":" c1 ":" c0
  TrackChunk,    // prefix, the track's note, ":" c0 ":" c1
};

// A change of a row of this kind also marks its parent document or note
// dirty with force.
struct Touch {
  std::string_view parent;  // "documents" or "notes"
  std::string_view column;  // the child's column naming the parent
};

struct SyncedKind {
  RowTable table;  // name, carried columns (key first), key count, payload flag
  RecordKeyForm key_form = RecordKeyForm::None;
  std::string_view prefix;
  std::optional<Touch> touch;
};

// The 29 synced kinds in their order (the backfill scan follows it).
std::span<const SyncedKind> synced_kinds();
// The kind whose table name is exactly `table`, or none.
const SyncedKind* kind_by_table(std::string_view table);

// "json_array(" + the key columns, each after `prefix`, joined by "," + ")".
std::string key_expression(const SyncedKind& kind, std::string_view prefix);

// One value through the column codec: sequence and version 0 to 2^63-1,
// position any signed 64-bit integer, every other column a UUID text (kept
// as given; document_id of tasks may be null). invalid_config for the wrong
// JSON type or range, invalid_request "invalid identifier" for a string that
// is no UUID.
EngineResult<sql::SqlValue> column_value(const SyncedKind& kind, std::string_view column,
                                         const core::json::Value& value);
// The codec over a key (exactly k values) or a whole row (one per column).
EngineResult<std::vector<sql::SqlValue>> column_params(const SyncedKind& kind, const core::json::Array& values,
                                                       bool key_only);

// The record key of a row from its column values.
EngineResult<std::string> record_key(NotebookStore& store, const SyncedKind& kind,
                                     const core::json::Array& columns);

// The row of `key` with its payload opened (base64), or none without a row.
EngineResult<std::optional<direct::PlainRow>> read_row(NotebookStore& store, const SyncedKind& kind,
                                                       const core::json::Array& key);

// Whether a received row may be written for `key`. Sizes are checked
// against `max_plaintext`; 2^63 or more disables the size checks.
EngineResult<void> validate_row(const SyncedKind& kind, const core::json::Array& key, const direct::PlainRow& row,
                                std::uint64_t max_plaintext);

// Writes the row of `key` (the payload sealed again under this notebook's
// key), or deletes it when `row` is none. Runs inside the caller's
// transaction; the caller rolls back on failure.
EngineResult<void> write_row(NotebookStore& store, const SyncedKind& kind, const core::json::Array& key,
                             const std::optional<direct::PlainRow>& row);

// The note, document or notebook folder a row belongs to: its kind and its
// key text (["id"]), or none for kinds without a scope or a row whose
// scope is not found here.
struct RowScope {
  std::string_view kind;
  std::string key;
};
EngineResult<std::optional<RowScope>> row_scope(NotebookStore& store, const SyncedKind& kind,
                                                const core::json::Array& key);
// Whether the scope of a row may still be alive although a revision deletes
// the row: its note still exists here, or the scope has a deleted head and
// either a local change or heads that disagree.
EngineResult<bool> scope_may_survive(NotebookStore& store, const SyncedKind& kind, const core::json::Array& key);

// Whether the record may be published now: not while its note is being
// recorded or processed, nor while its audio track is not ready.
EngineResult<bool> may_publish(const SyncedKind& kind, NotebookStore& store, const core::json::Array& key);

}  // namespace zelvan::rows
