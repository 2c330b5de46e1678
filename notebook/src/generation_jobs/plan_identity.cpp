/*
 * Compares plans by their content instead of by how they were cut into parts. plan_fingerprint
 * strips each part of its inputs, folds parts that are then alike into groups and hashes the
 * result together with the model id. plan_extends compares the sources and settings of two plans
 * directly, with is_setting_key telling settings from structural keys. The given plans are not
 * changed, and the fingerprint asks the gate before each part.
 */
#include "generation_jobs/plan_identity.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "generation/job_records/request_inputs.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

// Any key not listed here counts as a setting, so a new key that planning fills in has to be added
// or plan_extends will refuse plans that differ in it. The fingerprint leaves out its own set of
// keys: "chunk_bytes" is dropped there but is a setting here.
constexpr std::string_view kStructuralKeys[] = {"chunks",         "sources",         "omissions",
                                                "token_plan",     "events_deduped",  "max_input_tokens",
                                                "summary_synthesis", "task_requirements"};

void remove_member(Value& object, std::string_view name) {
  std::erase_if(object.as_object(), [&](const core::json::Member& m) { return m.name == name; });
}

bool is_true(const Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// The template is a request without its inputs; the segments are those of every part that shared
// the template.
struct Group {
  Value part_template;
  std::vector<Value> segments;
};

}  // namespace

bool is_setting_key(std::string_view key) {
  return std::find(std::begin(kStructuralKeys), std::end(kStructuralKeys), key) == std::end(kStructuralKeys);
}

EngineResult<std::string> plan_fingerprint(std::string_view model_id, const Value& plan, const CaptureGate& gate) {
  if (!plan.is_object()) return engine_failure(EngineError::InvalidConfig);
  const Value* chunks = plan.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  const bool focused = is_true(plan.find("focused_text"));
  std::vector<Group> groups;
  for (const Value& request : chunks->as_array()) {
    ZV_TRY(gate.check());
    const Value* segments = request.is_object() ? request.find("segments") : nullptr;
    if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
    // Members are removed from a copy, so `segments` still points into the untouched request when
    // it is collected below.
    Value part = request;
    remove_member(part, "segments");
    remove_member(part, "model_input");
    remove_member(part, "source_context");
    const Value* purpose = request.find("purpose");
    // For this purpose alone the question does not keep parts apart; under any other purpose,
    // differing questions make differing templates.
    if (purpose != nullptr && purpose->is_string() && purpose->as_string() == "focused_notes") {
      remove_member(part, "question");
    }
    strip_events_wording(part);
    for (std::string_view name : {"source_groups", "audio_sources", "explicit_task_fields"}) remove_member(part, name);
    Group* group = nullptr;
    // Templates A, B, A give two groups in a focused plan, which searches all groups, and three
    // otherwise, as only the last group can take the next part.
    if (focused) {
      const auto found = std::find_if(groups.begin(), groups.end(),
                                      [&](const Group& g) { return json_equal(g.part_template, part); });
      if (found != groups.end()) group = &*found;
    } else if (!groups.empty() && json_equal(groups.back().part_template, part)) {
      group = &groups.back();
    }
    // The pointer is looked up anew for each part, because growing the vector may move the groups.
    if (group == nullptr) group = &groups.emplace_back(Group{std::move(part), {}});
    ZV_TRY(collect_segments(group->segments, segments->as_array()));
  }
  Value copy = plan;
  // The budgets go so that they cannot change the hash, and "chunks" goes because the groups take
  // its place. Everything else, the sources included, still counts.
  for (std::string_view name : {"chunks", "chunk_bytes", "reduce_count", "token_plan"}) remove_member(copy, name);
  Value grouped = Value::array();
  for (Group& group : groups) {
    Value segments(core::json::Array(std::make_move_iterator(group.segments.begin()),
                                std::make_move_iterator(group.segments.end())));
    grouped.push(Value(core::json::Array{std::move(group.part_template), std::move(segments)}));
  }
  copy.set("chunks", std::move(grouped));
  // Sorting the members makes the hash independent of key order, while the order of groups and
  // segments still matters.
  const auto text =
      core::json::write(Value(core::json::Array{Value(model_id), std::move(copy)}), core::json::MemberOrder::Sorted);
  if (!text) return engine_failure(EngineError::Json, "plan does not write as JSON");
  return core::text::sha256_hex(*text);
}

// Only presence is compared, not values. A plan that is not an object misses nothing, while an
// `other` that is not an object lacks every setting.
bool has_missing_setting_key(const Value& plan, const Value& other) {
  if (!plan.is_object()) return false;
  return std::any_of(plan.as_object().begin(), plan.as_object().end(), [&](const core::json::Member& m) {
    return is_setting_key(m.name) && (!other.is_object() || other.find(m.name) == nullptr);
  });
}

bool plan_extends(const Value& earlier, const Value& later) {
  if (!earlier.is_object() || !later.is_object()) return false;
  const Value* old_sources = earlier.find("sources");
  const Value* new_sources = later.find("sources");
  // The later plan needs strictly more sources: two against two is refused even when they are
  // identical.
  if (old_sources == nullptr || new_sources == nullptr || !old_sources->is_object() || !new_sources->is_object() ||
      old_sources->as_object().size() >= new_sources->as_object().size()) {
    return false;
  }
  for (const core::json::Member& m : old_sources->as_object()) {
    const Value* kept = new_sources->find(m.name);
    if (kept == nullptr || !json_equal(m.value, *kept)) return false;
  }
  for (const core::json::Member& m : earlier.as_object()) {
    if (!is_setting_key(m.name)) continue;
    const Value* kept = later.find(m.name);
    if (kept == nullptr || !json_equal(m.value, *kept)) return false;
  }
  // The loop above covers the settings of `earlier`; this call, with the plans swapped, refuses a
  // setting that only `later` has.
  return !has_missing_setting_key(later, earlier);
}

}  // namespace zelvan::generation_jobs
