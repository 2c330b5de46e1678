// Paging through what generation left: the attempts of a recording's or a
// document's jobs, grouped by job, and the stored revisions of a
// document's generated notes. Pages hold at most 20 entries, newest first;
// "next" is the row id to pass back as "before", or null after the last
// page. A damaged row never fails a page: it is skipped and counted in
// "unreadable".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

inline constexpr std::size_t kPageSize = 20;

// {"jobs": [{"id", "attempts": [...]}], "unreadable", "next"}: not_found
// when the recording or document does not exist.
JsonResult list_recording_attempts(NotebookStore& store, std::string_view recording_id,
                                   std::optional<std::int64_t> before);
JsonResult list_document_attempts(NotebookStore& store, const core::domain::Uuid& document_id,
                                  std::optional<std::int64_t> before);

// {"outputs": [...], "next", "unreadable"}: capture_priority while a
// recording holds priority, before the page or before any of its rows.
JsonResult list_document_outputs(NotebookStore& store, const core::domain::Uuid& document_id,
                                 std::optional<std::int64_t> before);

}  // namespace zelvan::generation_jobs
