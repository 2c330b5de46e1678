// Stored reconcile batches cut again for a smaller context, and the
// reconcile record moved along when the plan's requests change places.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/engine_error.h"
#include "generation/reconcile_pass/batch_text.h"
#include "json/value.h"

namespace zelvan::reconcile_pass {

struct RepackedBatch {
  core::json::Value request;
  core::json::Value entry;
};

// Nothing when the batch cannot be read back, still fits, or would come out
// unchanged; else the pieces in order, each a copy of the request and entry
// with its own segment, passage, output budget and evidence.
// invalid_config when the request's "system_prompt" is not text.
EngineResult<std::optional<std::vector<RepackedBatch>>> repack_batch_request(const core::json::Value& request,
                                                                             const core::json::Value& entry,
                                                                             std::uint64_t context_tokens,
                                                                             bool limit_input,
                                                                             std::uint64_t input_tokens);

// Moves the plan's "reconcile" "start", "count", "source_end" and each entry's
// "index" to new chunk positions: `new_index[i]` for old position i, one
// more element for the end. invalid_config, with the plan unchanged, when
// "source_end" is no unsigned integer or a position has no element, or the
// map runs backwards.
EngineResult<void> remap_chunk_indices(core::json::Value& plan, const std::vector<std::uint64_t>& new_index);

}  // namespace zelvan::reconcile_pass
