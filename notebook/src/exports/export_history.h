// The export history: one sealed ExportEvent per export in export_events,
// its state and document beside it in clear for the queries (every load
// compares them with the sealed record), and the scratch exports area that
// holds the rendered files until the client has copied them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "exports/export_records.h"
#include "sql/run.h"
#include "store/notebook_store.h"

namespace zelvan::exports {

inline constexpr std::string_view kExportsArea = "exports";
inline constexpr std::size_t kHistoryPage = 50;

std::filesystem::path scratch_exports_folder(const NotebookStore& store);
// Where the rendered file of an event lives (or lived).
std::filesystem::path scratch_file_of(const NotebookStore& store, const ExportEvent& event);

// Deletes the plain files directly inside the scratch exports area; folders
// and links stay. A missing area is no error.
EngineResult<void> clear_scratch_exports(NotebookStore& store);

// At open: empties the scratch area, makes or migrates the table, and
// marks every readable "prepared" event "interrupted".
EngineResult<void> ensure_tables(NotebookStore& store);

// The rowid and id of every row a paging query selects, in order.
struct RowRef {
  std::int64_t rowid = 0;
  std::string id;
};
EngineResult<std::vector<RowRef>> read_row_refs(sql::Connection& db, sql::Sql query, sql::Params params);

// not_found without a row; authentication_failed when the sealed record
// does not open or disagrees with its row's id, state or document;
// invalid JSON contract when it does not decode.
EngineResult<ExportEvent> load_event(NotebookStore& store, const Uuid& id);
// Inserts or updates; the row's `created` keeps its first value.
EngineResult<void> save_event(NotebookStore& store, const ExportEvent& event);

// One page of 50 rows, newest first, filling in the document of old rows.
JsonResult list_history(NotebookStore& store, const export_action::History& request, const CaptureGate& gate);
// Removes, in one transaction, finished events older than "before_ms" whose
// file is gone. The caller has checked "limit".
JsonResult cleanup_history(NotebookStore& store, const export_action::Cleanup& request, const CaptureGate& gate);

}  // namespace zelvan::exports
