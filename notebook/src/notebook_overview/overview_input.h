// What a notebook overview is generated from: the selected note output of
// every document filed in the notebook, each entry of those outputs turned
// into a source with an id of its own and cut into model chunks, plus one
// check per open question that a later decision may answer. The object
// built here becomes the notebook job's plan; the reduce steps read and
// extend it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/value.h"
#include "store/notebook_store.h"

namespace zelvan::notebook_overview {

inline constexpr std::string_view kOverviewContract = "notebook-overview-content-v2";

// The system prompt of the overview chunks (647 characters) and of the
// question checks (357 characters).
std::string_view overview_prompt();
std::string_view question_check_prompt();

// The words both texts hold over the words either holds (0 when either has
// none). A word is a maximal run of letters and digits at least 3 bytes
// long, lower-cased, counted once.
double word_overlap(std::string_view a, std::string_view b);

// The overview input of the notebook under a chunk byte budget (the store's
// note chunk size when none). Resolved passages of each selected output are
// cached in notebook_overview_inputs under an id derived from its note
// entry and never rewritten; rows written before a failure stay.
// invalid_config for a budget of 0 or above the object limit;
// invalid_evidence when no filed document has an output with an entry;
// capture_priority when a recording takes priority; the errors of the
// listing, the outputs, the passages and the chunking otherwise.
JsonResult build_overview_input(NotebookStore& store, const core::domain::Uuid& notebook_id,
                                 std::optional<std::uint64_t> chunk_bytes);

}  // namespace zelvan::notebook_overview
