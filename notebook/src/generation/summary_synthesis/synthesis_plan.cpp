/*
 * Reads and updates the synthesis state that a job carries as JSON, and shapes the texts that go
 * into and come out of a stage. An answer's notes are folded into one item by
 * combine_answer_summary; items of a stage answer are led back to source evidence by
 * resolve_lineage, using ids made by synthesis_segment_id. The functions that work on the current
 * stage find it through plan_stage, which checks only the form of the range, so each caller bounds
 * it against its own list. Functions that can fail collect their results in locals and write them
 * at the end.
 */
#include "generation/summary_synthesis/synthesis_plan.h"

#include <algorithm>
#include <set>

#include "domain/ids.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "text/unicode.h"

namespace zelvan::summary_synthesis {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using note_record::CitedText;

// Null for a value that is not an object, so lookups can be chained through malformed jobs. The
// pointer leads into `value` and must not be used after that value is changed.
const Value* member(const Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

const std::string* text_member(const Value& value, std::string_view name) {
  const Value* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

bool text_member_is(const Value& value, std::string_view name, std::string_view text) {
  const std::string* found = text_member(value, name);
  return found != nullptr && *found == text;
}

// The text entries of an item's "source_chunk_hashes" list.
void add_hashes(const Object& extra, std::set<std::string>& into) {
  // Lenient, unlike add_texts: entries of another type are passed over, and if the name occurs
  // more than once, the digests of each occurrence are collected.
  for (const auto& entry : extra) {
    if (entry.name != "source_chunk_hashes" || !entry.value.is_array()) continue;
    for (const Value& hash : entry.value.as_array()) {
      if (hash.is_string()) into.insert(hash.as_string());
    }
  }
}

Value text_list(const std::set<std::string>& texts) {
  Array list;
  for (const std::string& text : texts) list.push_back(Value(text));
  return Value(std::move(list));
}

// Every entry of a lineage list must be a text.
bool add_texts(const Value* list, std::set<std::string>& into) {
  // On false, `into` may already hold the entries before the bad one, so the caller has to discard
  // it.
  if (list == nullptr || !list->is_array()) return false;
  for (const Value& entry : list->as_array()) {
    if (!entry.is_string()) return false;
    into.insert(entry.as_string());
  }
  return true;
}

}  // namespace

Value summary_schema() {
  return Value(Object{{"additionalProperties", Value(false)},
                      {"properties", Value(Object{{"summary", Value(Object{{"type", Value("string")}})}})},
                      {"required", Value(Array{Value("summary")})},
                      {"type", Value("object")}});
}

std::optional<StageRange> plan_stage(const Value& job) {
  const Value* plan = member(job, "summary_synthesis");
  if (plan == nullptr || !plan->is_object()) return std::nullopt;
  const Value* start = plan->find("start");
  const Value* count = plan->find("count");
  if (start == nullptr || count == nullptr || !start->is_integer() || !count->is_integer()) return std::nullopt;
  const auto s = start->to_u64();
  const auto c = count->to_u64();
  // A count of zero is still a stage, an empty one. A number that does not fit an unsigned 64-bit
  // value is treated like a missing plan.
  if (!s || !c) return std::nullopt;
  return StageRange{*s, *c};
}

EngineResult<std::string> synthesis_segment_id(std::uint64_t position, std::string_view text,
                                               std::span<const std::string> evidence) {
  // The evidence goes in as an ordered list, so the same ids in another order give another segment
  // id. The position keeps equal texts of different stages apart in the lineage, where the id is
  // the key.
  Array ids;
  for (const std::string& id : evidence) ids.push_back(Value(id));
  const auto id = core::domain::derive_content_id(
      Value(Array{Value("note-summary-v1"), Value(position), Value(text), Value(std::move(ids))}));
  if (!id) return engine_failure(EngineError::Json, "segment id material not writable");
  return core::domain::format_uuid(*id);
}

std::optional<CitedText> combine_answer_summary(note_record::DraftNotes notes) {
  std::vector<CitedText> items = std::move(notes.summary);
  // Must be taken before the loop, which appends decisions to the same list.
  const bool had_summary = !items.empty();
  for (CitedText& decision : notes.decisions) {
    const std::string prefixed = "Decision: " + decision.text;
    // The search covers decisions appended in earlier rounds too. "Ship" is left out when the list
    // already has "Ship" or "Decision: Ship"; otherwise it is added without the prefix.
    const bool said = std::any_of(items.begin(), items.end(), [&](const CitedText& item) {
      return item.text == decision.text || item.text == prefixed;
    });
    if (!said) items.push_back(std::move(decision));
  }
  // Moving decisions out of the loop above leaves the vector's size as it was, so empty() still
  // tells whether the answer had any.
  if (!had_summary && notes.decisions.empty()) {
    for (note_record::DraftAction& action : notes.actions) {
      items.push_back(CitedText{std::move(action.task), std::move(action.evidence), std::move(action.other_members)});
    }
  }
  if (items.empty()) return std::nullopt;

  CitedText combined;
  std::vector<std::string_view> texts;
  std::set<std::string> evidence;
  std::set<std::string> hashes;
  for (const CitedText& item : items) {
    // A repeated text is written once, but its evidence and digests still count. Items "A" {e2},
    // "B" {e1}, "A" {e3} give "A", a line feed, "B", and the evidence e1, e2, e3. The views in
    // `texts` point into `items`, which must not change during this loop.
    if (std::find(texts.begin(), texts.end(), item.text) == texts.end()) {
      if (!texts.empty()) combined.text += '\n';
      combined.text += item.text;
      texts.push_back(item.text);
    }
    evidence.insert(item.evidence.begin(), item.evidence.end());
    add_hashes(item.other_members, hashes);
  }
  combined.evidence.assign(evidence.begin(), evidence.end());
  // The list is written even when it is empty, and the items' other extra members are not carried
  // over.
  combined.other_members.push_back({"source_chunk_hashes", text_list(hashes)});
  return combined;
}

EngineResult<void> resolve_lineage(CitedText& item, const Value& job) {
  const Value* plan = member(job, "summary_synthesis");
  const Value* lineage = plan != nullptr ? member(*plan, "lineage") : nullptr;
  std::set<std::string> evidence;
  std::set<std::string> hashes;
  // One unknown id fails the whole item. With x leading to s1 and h1, and y to s2 and h2, the
  // evidence x, y becomes s1, s2 with the digests h1, h2. Without a plan the first id is already a
  // gap.
  for (const std::string& id : item.evidence) {
    const Value* entry = lineage != nullptr && lineage->is_object() ? lineage->find(id) : nullptr;
    if (entry == nullptr || !entry->is_object() || !add_texts(entry->find("evidence"), evidence) ||
        !add_texts(entry->find("hashes"), hashes)) {
      return engine_failure(EngineError::InvalidEvidence, "synthesis lineage gap");
    }
  }
  // Reached with nothing collected when the item cites no ids, or when the entries it cites have
  // empty evidence lists.
  if (evidence.empty()) return engine_failure(EngineError::InvalidEvidence, "no source evidence");
  item.evidence.assign(evidence.begin(), evidence.end());
  Value extra(std::move(item.other_members));
  extra.set("source_chunk_hashes", text_list(hashes));
  item.other_members = std::move(extra.as_object());
  return {};
}

bool fill_model_input(Value& request) {
  if (!text_member_is(request, "purpose", kPurpose)) return false;
  const Value* segments = member(request, "segments");
  // Visits nothing when the segments are missing or not a list, in which case the request still
  // gets a model input, with no summaries or with a state of "(none)".
  const auto each_segment = [&](auto visit) {
    if (segments == nullptr || !segments->is_array()) return;
    for (const Value& segment : segments->as_array()) visit(segment);
  };
  Value input;
  if (const std::string* state_id = text_member(request, "events_state_id")) {
    std::string state;
    std::vector<std::string_view> notes;
    each_segment([&](const Value& segment) {
      const std::string* text = text_member(segment, "text");
      const std::string_view body = text != nullptr ? std::string_view(*text) : std::string_view();
      // Segments under the state id are joined as they are and trimmed once at the end. The others
      // are trimmed one by one, and blank ones are dropped so that they leave no empty line among
      // the notes.
      if (text_member_is(segment, "id", *state_id)) {
        state += body;
      } else if (const std::string_view trimmed = core::text::trim_white_space(body); !trimmed.empty()) {
        notes.push_back(trimmed);
      }
    });
    std::string passage;
    // Without notes the heading goes too, and the passage begins at "CURRENT STATE".
    if (!notes.empty()) {
      passage = "NOTES\n";
      for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) passage += '\n';
        passage += notes[i];
      }
      passage += "\n\n";
    }
    const std::string_view trimmed_state = core::text::trim_white_space(state);
    passage += "CURRENT STATE\n";
    passage += trimmed_state.empty() ? std::string_view("(none)") : trimmed_state;
    passage += "\n\nWrite the title and the summary.";
    input = Value(Object{{"passage", Value(std::move(passage))}});
  } else {
    Array summaries;
    each_segment([&](const Value& segment) {
      if (const std::string* text = text_member(segment, "text")) summaries.push_back(Value(*text));
    });
    input = Value(Object{{"summaries", Value(std::move(summaries))}});
  }
  // Set last: the id pointer and the note views lead into `request`, and by now their texts have
  // been copied into `input`.
  request.set("model_input", std::move(input));
  return true;
}

EngineResult<void> remap_plan(Value& job, std::span<const std::uint64_t> positions) {
  const std::optional<StageRange> stage = plan_stage(job);
  if (!stage) return {};
  ZV_TRY_ASSIGN(const std::uint64_t source_end, plan_source_end(job));
  // The map is expected to be monotonic; one that is not, or a stage whose
  // end does not fit in 64 bits, is refused rather than wrapped.
  if (stage->count > UINT64_MAX - stage->start) return engine_failure(EngineError::InvalidConfig, "stage overflows");
  const std::uint64_t end = stage->start + stage->count;
  // The end position is looked up as well, so the map needs one entry more than the list has
  // requests when the stage reaches its end: three requests need four entries.
  if (end >= positions.size() || source_end >= positions.size()) {
    return engine_failure(EngineError::InvalidConfig, "stage outside the chunk map");
  }
  // Comparing the two ends is what keeps the unsigned subtraction for "count" from wrapping.
  if (positions[end] < positions[stage->start]) {
    return engine_failure(EngineError::InvalidConfig, "chunk map moves the stage backwards");
  }
  Value& plan = *job.find("summary_synthesis");
  plan.set("source_end", Value(positions[source_end]));
  plan.set("start", Value(positions[stage->start]));
  // The count comes from the new ends, so it follows requests inserted into the stage. For start 2
  // and count 1, the map 0, 1, 3, 4 gives start 3 and count 1, while 0, 1, 2, 4 gives start 2 and
  // count 2.
  plan.set("count", Value(positions[end] - positions[stage->start]));
  return {};
}

void build_summary_schema(Value& job) {
  const std::optional<StageRange> stage = plan_stage(job);
  if (!stage) return;
  const Value* chunks = member(job, "chunks");
  const std::size_t listed = chunks != nullptr && chunks->is_array() ? chunks->as_array().size() : 0;
  // A position past the list counts as a request with neither key.
  const std::uint64_t end = std::min<std::uint64_t>(listed, stage->start + std::min(stage->count, UINT64_MAX - stage->start));
  // The end is cut to the list and its sum cannot wrap. A stage that starts past the list has an
  // end below its start, so the loop does not run.
  for (std::uint64_t k = stage->start; k < end; ++k) {
    const Value& request = chunks->as_array()[k];
    const Value* complete = member(request, "complete");
    // Only a "complete" that is the boolean true counts as answered. The first open request
    // settles it; if there is none, an "output_schema" already in the job stays as it is.
    if (text_member_is(request, "output_contract", kJsonContract) &&
        !(complete != nullptr && complete->is_bool() && complete->as_bool())) {
      job.set("output_schema", summary_schema());
      return;
    }
  }
}

bool any_native_eos(std::span<const Value> requests) {
  return std::any_of(requests.begin(), requests.end(), [](const Value& request) {
    const Value* flag = member(request, "native_eos_records");
    return flag != nullptr && flag->is_bool() && flag->as_bool();
  });
}

std::size_t count_unfocused_chunks(std::span<const Value> requests) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const Value& request) {
    // A request without a contract, or with one that is not text, counts as unfocused.
    return !text_member_is(request, "output_contract", "notes-focused-actions-v2") &&
           !text_member_is(request, "output_contract", "notes-focused-actions-v1");
  }));
}

}  // namespace zelvan::summary_synthesis
