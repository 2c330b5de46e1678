// The automation tables and their stored records: rules, removed-rule
// tombstones and the journal of ready events. Every payload is sealed JSON
// keyed "automation-rule:", "automation-removed:" or "automation-event:"
// and the record's id; a record that opens but disagrees with its row is
// treated as tampered with (authentication_failed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "automations/automation_records.h"
#include "base/engine_error.h"
#include "sql/run.h"
#include "sql/value.h"
#include "store/notebook_store.h"

namespace zelvan::automations {

// Creates the five tables and their indexes when missing and gives an
// older event journal its "retired" column.
EngineResult<void> ensure_tables(NotebookStore& store);

std::string rule_key(const Uuid& id);
std::string removed_key(const Uuid& id);
std::string event_key(std::string_view event_id);

// not_found without a row; authentication_failed when the payload does not
// open or disagrees with its row; json when it is not a rule.
EngineResult<AutomationRule> load_rule(NotebookStore& store, const Uuid& id);
// Inserts the rule or replaces its revision, flag and payload; the cursor
// is set when given, else a new row starts at 0 and an old one keeps its own.
EngineResult<void> store_rule(NotebookStore& store, const AutomationRule& rule, std::optional<std::int64_t> cursor);
// None without a row; fails as load_rule for an unreadable tombstone.
EngineResult<std::optional<RemovedRule>> load_removed_rule(NotebookStore& store, const Uuid& id);

// The largest event seq, 0 without events.
EngineResult<std::int64_t> newest_event_seq(NotebookStore& store);

struct SealedEvent {
  std::string id;
  sql::Bytes payload;
};
// The event sealed for the journal.
EngineResult<SealedEvent> seal_event(NotebookStore& store, const ReadyEvent& event);
// Records each event whose id is not in the journal yet, live or retired.
EngineResult<void> queue_event(NotebookStore& store, const std::vector<SealedEvent>& events);
// The event of a journal row: authentication_failed when the payload does
// not open; json when it is no event (a retired one included).
EngineResult<ReadyEvent> open_event(NotebookStore& store, const std::string& row_id, const sql::Bytes& payload);

// Every row of a query, read before any of them is acted on.
using sql::query_rows;

}  // namespace zelvan::automations
