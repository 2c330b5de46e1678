/*
 * Shrinks the answers of a notebook job level by level and traces the final entries back to the
 * notes. build_reduce_request reads the current level's answers, turns each into an input with a
 * derived id, and appends the chunks made from them to the plan. It records in "reduce_sources"
 * which original sources each derived id stands for. resolve_reduce_sources later reads that table
 * to replace the ids in an entry's evidence, so both depend on the table staying in the plan
 * between levels.
 */
#include "notebook_overview/overview_reduce.h"

#include <algorithm>
#include <set>

#include "generation/job_records/job_records.h"
#include "generation/note_delta/draft_answers.h"
#include "generation/segments.h"
#include "json/write.h"
#include "mindmap_attribution/attribution.h"
#include "note_record/note_record.h"
#include "notebook_overview/overview_helpers.h"
#include "notebook_overview/overview_input.h"
#include "text/unicode.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Array;
using core::json::MemberOrder;
using core::json::Object;
using core::json::Value;
using IdSet = std::set<std::string>;

// A missing member and one that does not convert to an unsigned count fail alike, with the key
// named in the detail.
EngineResult<std::uint64_t> counter(const Value& plan, std::string_view key) {
  const Value* value = plan.find(key);
  const auto count = value != nullptr ? value->to_u64() : std::nullopt;
  if (!count) return engine_failure(EngineError::InvalidConfig, std::string(key) + " not a count");
  return *count;
}

// The overview sources an id stands for: those a reduce id collected, else itself.
void add_stood_for(const Value& reduce_sources, const std::string& id, IdSet& into) {
  // One lookup is enough for any depth, because the stored lists are already expanded: if r1
  // stands for s1 and s2, a later chunk made of r1 and s3 is stored as s1, s2, s3. An id without a
  // list counts as an original source.
  const Value* stood = reduce_sources.is_object() ? reduce_sources.find(id) : nullptr;
  if (stood == nullptr || !stood->is_array()) {
    into.insert(id);
    return;
  }
  for (const Value& source : stood->as_array()) {
    if (source.is_string()) into.insert(source.as_string());
  }
}

// Only the summary and the outline go on to the next level. Members are written in sorted order,
// so equal content gives equal text.
EngineResult<std::string> reduce_segment_text(const note_record::DraftNotes& draft) {
  Array summary;
  for (const note_record::CitedText& entry : draft.summary) summary.push_back(note_record::cited_text_to_value(entry));
  auto text = core::json::write(
      Value(Object{{"summary", Value(std::move(summary))}, {"themes", Value(outline_json(draft.outline))}}),
      MemberOrder::Sorted);
  if (!text) return engine_failure(EngineError::Json, "reduce source does not write as JSON");
  return std::move(*text);
}

}  // namespace

Array outline_json(const std::vector<note_record::OutlineTopic>& topics) {
  Array out;
  out.reserve(topics.size());
  for (const note_record::OutlineTopic& topic : topics) {
    Array children;
    for (const note_record::CitedText& child : topic.children) children.push_back(note_record::cited_text_to_value(child));
    out.push_back(Value(Object{{"children", Value(std::move(children))}, {"text", Value(topic.text)}}));
  }
  return out;
}

EngineResult<note_record::DraftNotes> read_reduce_answer(std::string_view answer, const Value& chunk) {
  ZV_TRY_ASSIGN(const std::string text, note_delta::answer_to_draft_notes(answer, chunk));
  // The converted text is parsed again, so what the callers get has passed the same reader as
  // stored notes. An answer with an outline but no summary is still refused.
  auto draft = note_record::parse_draft_notes(text);
  if (!draft) return engine_failure(EngineError::Json, draft.error().detail);
  if (draft->summary.empty()) return engine_failure(EngineError::InvalidModelOutput, "answer without summary");
  return std::move(*draft);
}

EngineResult<bool> build_reduce_request(Value& plan, std::span<const ChunkAnswer> answers) {
  if (!plan.is_object()) return engine_failure(EngineError::InvalidConfig, "plan not an object");
  ZV_TRY_ASSIGN(const std::uint64_t count, counter(plan, "reduce_count"));
  // Checked before the other counters are read, so a plan with one chunk left needs no valid
  // "reduce_start".
  if (count < 2) return false;
  ZV_TRY_ASSIGN(const std::uint64_t start, counter(plan, "reduce_start"));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));

  const Value* chunks = plan.find("chunks");
  const Value* stored_sources = plan.find("reduce_sources");
  // Works on a copy: the plan must stay unchanged if a later answer fails.
  Value reduce_sources = stored_sources != nullptr && stored_sources->is_object() ? *stored_sources : Value::object();
  std::vector<Value> inputs;
  for (const ChunkAnswer& answer : answers) {
    // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids the
    // overflow that start + count could have. With start 4 and count 3, chunks 4 to 6 are taken; 7
    // - 4 = 3 is passed over.
    if (answer.first < start || answer.first - start >= count) continue;
    ZV_TRY(gate.check());
    const bool known = chunks != nullptr && chunks->is_array() && answer.first < chunks->as_array().size();
    const Value chunk = known ? chunks->as_array()[answer.first] : Value();
    ZV_TRY_ASSIGN(const note_record::DraftNotes draft, read_reduce_answer(answer.second, chunk));
    // The chunk index is part of the id, so two chunks with the same answer text still get
    // different ids.
    ZV_TRY_ASSIGN(const std::string id,
                  content_id_text(Value(Array{Value("notebook-reduce-v1"), Value(answer.first), Value(answer.second)})));
    IdSet stood_for;
    const Value* segments = chunk.is_object() ? chunk.find("segments") : nullptr;
    static const Array kNone;
    // A chunk without a segment list collects nothing, and an empty list is then stored for its
    // id.
    for (const Value& segment : segments != nullptr && segments->is_array() ? segments->as_array() : kNone) {
      const Value* segment_id = segment.is_object() ? segment.find("id") : nullptr;
      if (segment_id == nullptr || !segment_id->is_string()) {
        return engine_failure(EngineError::InvalidEvidence, "segment without a text id");
      }
      add_stood_for(reduce_sources, segment_id->as_string(), stood_for);
    }
    ZV_TRY_ASSIGN(std::string text, reduce_segment_text(draft));
    inputs.push_back(Value(Object{{"id", Value(id)}, {"text", Value(std::move(text))}}));
    Array list;
    for (const std::string& source : stood_for) list.push_back(Value(source));
    reduce_sources.set(id, Value(std::move(list)));
  }
  ZV_TRY_ASSIGN(const std::uint64_t budget, counter(plan, "chunk_bytes"));
  ZV_TRY_ASSIGN(std::vector<Value> level, notes::segment_inputs(std::move(inputs), budget, gate));
  const Value* schema = plan.find("output_schema");
  // Both schemas are compared with sorted members, so member order does not matter. Chunks get the
  // contract only when the plan asks for the overview schema.
  if (schema != nullptr &&
      generation_jobs::sorted_members(*schema) == generation_jobs::sorted_members(overview_output_schema())) {
    for (Value& chunk : level) chunk.set("output_contract", Value(kOverviewContract));
  }
  // Each level must be strictly smaller than the one before, for example 5, 2, 1; otherwise the
  // job could go on forever.
  if (level.size() >= count) return engine_failure(EngineError::InvalidModelOutput, "reduce level did not shrink");
  Value* all = plan.find("chunks");
  if (all == nullptr || !all->is_array()) return engine_failure(EngineError::InvalidConfig, "chunks not a list");

  // Set before the chunks are appended, since the old length is the index of the first new one:
  // with 5 chunks and a level of 2, the level is chunks 5 and 6.
  plan.set("reduce_start", Value(static_cast<std::uint64_t>(all->as_array().size())));
  plan.set("reduce_count", Value(static_cast<std::uint64_t>(level.size())));
  plan.set("reduce_sources", std::move(reduce_sources));
  // Setting members can move the plan's storage, so the list is looked up again.
  all = plan.find("chunks");
  for (Value& chunk : level) all->push(std::move(chunk));
  return true;
}

// Keeps references, pointers and name views into the arguments, not copies. The plan, the sources
// and the gate must outlive the context, and the sources must not change meanwhile.
ReduceContext::ReduceContext(const Value& plan, const Value& sources, const CaptureGate& gate)
    : plan(plan), gate(gate) {
  // Of repeated ids the last counts, as in a lookup of the object.
  for (const core::json::Member& member : sources.as_object()) this->sources[member.name] = &member.value;
}

EngineResult<void> resolve_reduce_sources(const ReduceContext& context, std::string_view text,
                                          std::vector<std::string>& evidence, Object& extra) {
  const Value* reduce_sources = context.plan.is_object() ? context.plan.find("reduce_sources") : nullptr;
  IdSet candidate_set;
  for (const std::string& id : evidence) add_stood_for(reduce_sources != nullptr ? *reduce_sources : Value(), id, candidate_set);
  const std::vector<std::string> candidates(candidate_set.begin(), candidate_set.end());
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  // A source that is missing or has no text gives an empty string, so positions in `texts` and
  // `candidates` stay the same.
  for (const std::string& id : candidates) {
    const auto found = context.sources.find(id);
    const Value* source = found != context.sources.end() ? found->second : nullptr;
    const Value* source_text = source != nullptr && source->is_object() ? source->find("text") : nullptr;
    texts.push_back(source_text != nullptr && source_text->is_string() ? source_text->as_string() : std::string());
  }

  const std::string_view wanted = core::text::trim_white_space(text);
  std::vector<std::size_t> exact;
  // Every equal text counts, not just the first: texts "x ", "y", "x" against "x" give positions 0
  // and 2.
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (core::text::trim_white_space(texts[k]) == wanted) exact.push_back(k);
  }
  std::string_view scope = "related_note_outputs";
  if (!exact.empty()) {
    evidence = pick_by_positions(candidates, exact);
  } else {
    ZV_TRY_ASSIGN(const mindmap_attribution::Attribution attribution,
                  mindmap_attribution::attribute_item(text, texts, context.gate));
    // Two or more attributed passages are treated like none: the entry keeps all candidates and
    // the wider scope. If attribution itself fails, evidence and extra members are still
    // untouched.
    if (attribution.status == "matched" && attribution.passages.size() == 1) {
      evidence = pick_by_positions(candidates, attribution.passages);
    } else {
      evidence = candidates;
      scope = "notebook_inputs";
    }
  }
  Value members(std::move(extra));
  members.set("source_scope", Value(scope));
  Object& kept = members.as_object();
  kept.erase(std::remove_if(kept.begin(), kept.end(), [](const core::json::Member& m) {
               return m.name == "source_chunk_hashes";
             }), kept.end());
  extra = std::move(kept);
  return {};
}

}  // namespace zelvan::notebook_overview
