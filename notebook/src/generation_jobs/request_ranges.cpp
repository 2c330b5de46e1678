/*
 * Folds neighbouring part requests into one and cuts one request into several, in both cases by
 * copying a whole request and replacing the members that follow from its segments. Folding asks
 * can_merge_range first, gathers the inputs of the parts, and then prepares the copy for its
 * contract and for events. Cutting hands the segments to the segmenter and filters groups, audio
 * sources and explicit fields by the segment ids each piece holds.
 */
#include "generation_jobs/request_ranges.h"

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "events_contract/events_requests.h"
#include "generation/job_records/attempt_answers.h"
#include "generation/job_records/request_inputs.h"
#include "generation/note_delta/explicit_fields.h"
#include "generation/note_delta/requests.h"
#include "generation/segments.h"
#include "generation/summary_synthesis/plan_ranges.h"

namespace zelvan::generation_jobs {
namespace {

// Null stands both for a value that is no object and for a missing name, so callers need a single
// test.
const Value* member(const Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

Value object_of(const std::map<std::string, Value>& entries) {
  Value out = Value::object();
  for (const auto& [name, value] : entries) out.set(name, value);
  return out;
}

void remove_member(Value& object, std::string_view name) {
  std::erase_if(object.as_object(), [&](const core::json::Member& m) { return m.name == name; });
}

}  // namespace

EngineResult<void> prepare_events_part(Value& request) {
  return events_contract::prepare_events_request(request, note_delta::prepare_contract_input);
}

EngineResult<void> prepare_contract_input(Value& request, bool first_part) {
  return note_delta::prepare_contract_input(request, first_part);
}

// The old member goes first, so a part whose share turns out empty, or is no object, ends up
// without "explicit_task_fields" instead of keeping the whole request's.
EngineResult<void> restrict_explicit_fields(Value& part, const std::map<std::string, Value>& fields) {
  remove_member(part, "explicit_task_fields");
  if (fields.empty()) return {};
  ZV_TRY_ASSIGN(Value share, note_delta::explicit_fields_for_chunk(object_of(fields), part));
  if (share.is_object() && !share.as_object().empty()) part.set("explicit_task_fields", std::move(share));
  return {};
}

EngineResult<std::optional<Value>> merge_range(const Value& plan, std::uint64_t start, std::uint64_t end,
                                               const CaptureGate& gate) {
  ZV_TRY(gate.check());
  // The lines below dereference "chunks" and index it without a test of their own, so they rely on
  // this call failing for a range past the parts: 2 to 4 in a plan of three gives invalid_config.
  ZV_TRY_ASSIGN(const bool mergeable, can_merge_range(plan, start, end));
  if (!mergeable) return std::optional<Value>();
  const core::json::Array& parts = member(plan, "chunks")->as_array();
  if (end == start + 1) return std::optional<Value>(parts[start]);
  GatheredInputs gathered;
  for (std::uint64_t i = start; i < end; ++i) {
    ZV_TRY(gate.check());
    ZV_TRY(gather_request(parts[i], gathered));
  }
  // Members that are not gathered come from the first part alone: limits of 9 and 7 output tokens
  // fold to 9.
  Value folded = parts[start];
  core::json::Array segments(std::make_move_iterator(gathered.segments.begin()),
                        std::make_move_iterator(gathered.segments.end()));
  folded.set("segments", Value(std::move(segments)));
  if (!gathered.source_groups.empty()) folded.set("source_groups", object_of(gathered.source_groups));
  if (!gathered.audio_sources.empty()) {
    Value audio = Value::array();
    for (const std::string& id : gathered.audio_sources) audio.push(id);
    folded.set("audio_sources", std::move(audio));
  }
  if (!gathered.explicit_task_fields.empty()) {
    folded.set("explicit_task_fields", object_of(gathered.explicit_task_fields));
  }
  // The gathered segments must be in place by now, because the contract's input is built from
  // them.
  ZV_TRY(prepare_contract_input(folded, start == 0));
  ZV_TRY(prepare_events_part(folded));
  return std::optional<Value>(std::move(folded));
}

EngineResult<std::vector<Value>> split_request(const Value& request, std::uint64_t byte_budget,
                                               const CaptureGate& gate) {
  const Value* segments = member(request, "segments");
  if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
  GatheredInputs fields;
  ZV_TRY(merge_explicit_task_fields(request, fields));
  ZV_TRY_ASSIGN(const std::vector<Value> pieces, notes::segment_inputs(segments->as_array(), byte_budget, gate));
  const Value* groups = member(request, "source_groups");
  const Value* audio = member(request, "audio_sources");
  std::vector<Value> out;
  out.reserve(pieces.size());
  for (const Value& piece : pieces) {
    const Value* piece_segments = member(piece, "segments");
    if (piece_segments == nullptr || !piece_segments->is_array()) return engine_failure(EngineError::InvalidConfig);
    // An id that occurs in two pieces keeps its group and its audio source in both.
    std::set<std::string> ids;
    for (const Value& segment : piece_segments->as_array()) {
      if (const Value* id = member(segment, "id"); id != nullptr && id->is_string()) ids.insert(id->as_string());
    }
    Value part = request;
    part.set("segments", *piece_segments);
    // With groups a:0, b:1 and z:2, a piece holding only b keeps b:1. The numbers are not counted
    // anew, and z, which has no segment, appears in no part.
    if (groups != nullptr && groups->is_object()) {
      Value kept = Value::object();
      for (const core::json::Member& m : groups->as_object()) {
        if (ids.contains(m.name)) kept.set(m.name, m.value);
      }
      part.set("source_groups", std::move(kept));
    }
    if (audio != nullptr && audio->is_array()) {
      Value kept = Value::array();
      for (const Value& id : audio->as_array()) {
        if (id.is_string() && ids.contains(id.as_string())) kept.push(id);
      }
      part.set("audio_sources", std::move(kept));
    }
    // The records of other groups than the part's own are not its to keep.
    if (groups != nullptr && groups->is_object()) ZV_TRY(restrict_explicit_fields(part, fields.explicit_task_fields));
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace zelvan::generation_jobs
