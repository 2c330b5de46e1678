// The inputs a part request carries (its segments, the source groups and
// audio sources that tie segments to where they came from, its explicit
// task fields) and its output budget. Pure functions over values in
// memory: nothing here reads storage or checks the capture gate.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

using core::json::Value;

// What a fold of several part requests gathers, request by request.
struct GatheredInputs {
  std::vector<Value> segments;
  std::map<std::string, Value> source_groups;  // segment id -> group
  std::set<std::string> audio_sources;
  std::map<std::string, Value> explicit_task_fields;  // group -> its records
};

// Appends segments, joining a segment to the one before it when the two
// differ in nothing but "text" (the texts are concatenated as they are).
// invalid_config for a segment that is not an object with a text "text".
EngineResult<void> collect_segments(std::vector<Value>& list, const core::json::Array& segments);

// Adds the request's "source_groups" and "audio_sources". invalid_evidence
// for groups that are not an object, a segment already in another group,
// or audio sources that are not a list of texts.
EngineResult<void> group_sources(const Value& request, GatheredInputs& into);

// Adds the request's "explicit_task_fields" (an object, else
// invalid_evidence). A group already gathered with an equal value stays
// as it is; two different values of one group join their record lists
// (invalid_evidence when either has none).
EngineResult<void> merge_explicit_task_fields(const Value& request, GatheredInputs& into);

// Collects, groups and merges one request into `into`, stopping at the
// first failure; invalid_config when its "segments" is not a list.
EngineResult<void> gather_request(const Value& request, GatheredInputs& into);

// Sets "max_output_tokens" from the characters of the segment texts: an
// events request gets 256 below 320 characters, else 2/5 of twice the
// characters plus 128 up to half the context (at least 512); any other
// request its characters plus 128 (1024 with images), at most 1024 (512 for
// a context of 2048 tokens or less) and at least 256. invalid_config
// without a "segments" list.
EngineResult<void> set_max_output_tokens(Value& request, std::uint64_t context_tokens);

// The bytes of all segment texts; invalid_evidence without a "segments"
// list or for a segment without a text "text".
EngineResult<std::uint64_t> segment_text_bytes(const Value& request);

// Structural equality: objects by their key sets and values whatever the
// member order, numbers of the same spelling and value.
bool json_equal(const Value& a, const Value& b);

// Whether two requests ask the same: equal, or objects that differ only
// in the order or repetition of their "audio_sources" texts.
bool requests_equal(const Value& a, const Value& b);

}  // namespace zelvan::generation_jobs
