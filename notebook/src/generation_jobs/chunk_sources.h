// The segments and source groups of a plan's chunk requests joined into one
// view of the whole source.
#pragma once

#include <set>
#include <string>

#include "ffi/engine_error.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

// Appends one chunk's "segments" to the joined list; a segment that a chunk
// boundary split (equal to the last one in every member but "text") is
// joined to it again. invalid_config for a segment without a text.
EngineResult<void> collect_segments(core::json::Array& joined, const core::json::Value& segments);

// Adds a chunk's "source_groups" to the joined map and its "audio_sources"
// texts to the set; invalid_evidence when one id is given two groups.
EngineResult<void> group_sources(const core::json::Value& chunk, core::json::Value& groups,
                                 std::set<std::string>& audio);

}  // namespace zelvan::generation_jobs
