// What a job's model requests read from the source: the ids of their
// segments and images, and the size of their segment texts.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

// Adds the "id" of every segment, then the "source_id" of every image, that
// is a text; either list may be absent (null) or not a list.
void add_request_source_ids(std::set<std::string>& ids, const core::json::Value* segments,
                            const core::json::Value* images);
// The same over the "segments" and "images" of each request.
void request_source_ids(std::set<std::string>& ids, std::span<const core::json::Value> requests);

// Per request, in order, an object holding only its "output_contract" (null
// when it has none).
core::json::Array collect_output_contracts(std::span<const core::json::Value> requests);

// The byte length of all segment texts of a "segments" list; invalid_evidence
// for a segment without a text "text".
EngineResult<std::uint64_t> segment_text_bytes(const core::json::Array& segments);

}  // namespace zelvan::generation_jobs
