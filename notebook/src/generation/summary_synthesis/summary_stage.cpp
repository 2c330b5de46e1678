/*
 * Combines the summaries of answered parts into a further round of model requests, repeated until
 * a round consists of a single request. build_summary_request picks the answers that belong to the
 * current round, turns them into cited texts and hands these to append_summary_stage, which merges
 * equal texts, splits them to the token budget and writes the requests. record_stage then appends
 * them to "chunks" and replaces the job's plan object. The lineage in that plan is carried from
 * round to round and ties the ids shown to the model to evidence and hashes of the source.
 */
#include "generation/summary_synthesis/summary_stage.h"

#include <algorithm>

#include "generation/job_records/job_records.h"
#include "generation/note_delta/draft_answers.h"
#include "generation/segments.h"
#include "generation/summary_synthesis/events_summary.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "generation/summary_synthesis/synthesis_plan.h"

namespace zelvan::summary_synthesis {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using note_record::CitedText;

constexpr std::uint64_t kReserveTokens = 128;
// Serves both ways: prompt bytes are divided by it and rounded up, and the token budget is
// multiplied by it to get the bytes a request may hold.
constexpr std::uint64_t kBytesPerToken = 3;
constexpr std::uint64_t kMinStageBytes = 96;

bool flag(const Value& object, std::string_view name) {
  const Value* value = object.find(name);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The pointer leads into other_members and does not survive an insertion there.
Value* hashes_of(CitedText& item) {
  for (auto& entry : item.other_members) {
    if (entry.name == "source_chunk_hashes") return &entry.value;
  }
  return nullptr;
}

bool is_focused_actions(const Value& request) {
  const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
  return contract != nullptr && contract->is_string() &&
         (contract->as_string() == "notes-focused-actions-v2" || contract->as_string() == "notes-focused-actions-v1");
}

}  // namespace

// Passes the answer on as a batch of one with its own request, because the request decides how the
// answer text is to be read.
EngineResult<note_record::DraftNotes> read_answer_notes(std::string_view answer, const Value& request) {
  ZV_TRY_ASSIGN(const std::vector<std::string> texts,
                note_delta::answers_to_draft_notes({std::string(answer)}, std::span(&request, 1)));
  auto notes = note_record::parse_draft_notes(texts.front());
  if (!notes) return engine_failure(EngineError::Json, "notes not readable");
  return std::move(*notes);
}

EngineResult<StageBudget> stage_budget(std::uint64_t context_tokens, bool title) {
  const std::uint64_t prompt_bytes = kCombinePrompt.size() + (title ? kTitleAddition.size() : 0);
  const std::uint64_t prompt_tokens = (prompt_bytes + kBytesPerToken - 1) / kBytesPerToken + kReserveTokens;
  // Splits what remains evenly between input and output. With a prompt of 816 bytes, 272 tokens
  // and the reserve of 128 make 400; a context of 1024 leaves 624, so 312 tokens of output and 936
  // bytes of input.
  const std::uint64_t tokens = context_tokens >= prompt_tokens ? (context_tokens - prompt_tokens) / 2 : 0;
  // The division test comes first so that the product cannot overflow. The smallest budget
  // accepted is 32 tokens, which is exactly 96 bytes.
  if (tokens > UINT64_MAX / kBytesPerToken || tokens * kBytesPerToken < kMinStageBytes) {
    return engine_failure(EngineError::InvalidConfig, "context too small for a summary stage");
  }
  return StageBudget{tokens, tokens * kBytesPerToken};
}

// Texts must match byte for byte, and the first occurrence keeps its place: "a" citing 2, "b"
// citing 3 and "a" citing 1 and 2 become "a" citing 1 and 2, then "b" citing 3.
std::vector<CitedText> merge_equal_summaries(std::vector<CitedText> items) {
  std::vector<CitedText> merged;
  for (CitedText& item : items) {
    const auto earlier =
        std::find_if(merged.begin(), merged.end(), [&](const CitedText& kept) { return kept.text == item.text; });
    if (earlier == merged.end()) {
      merged.push_back(std::move(item));
      continue;
    }
    earlier->evidence.insert(earlier->evidence.end(), item.evidence.begin(), item.evidence.end());
    // unique drops equal neighbours only, so the joined evidence has to be sorted first.
    std::sort(earlier->evidence.begin(), earlier->evidence.end());
    earlier->evidence.erase(std::unique(earlier->evidence.begin(), earlier->evidence.end()), earlier->evidence.end());
    Value* into = hashes_of(*earlier);
    if (into == nullptr) {
      earlier->other_members.push_back({"source_chunk_hashes", Value(Array{})});
      // Taken anew from the vector, since the insertion may have moved its elements.
      into = &earlier->other_members.back().value;
    }
    const Value* from = hashes_of(item);
    if (from == nullptr || !from->is_array() || !into->is_array()) continue;
    for (const Value& hash : from->as_array()) {
      Array& held = into->as_array();
      if (std::find(held.begin(), held.end(), hash) == held.end()) held.push_back(hash);
    }
  }
  return merged;
}

// The job is first written in record_stage at the very end, so an error on the way leaves no
// half-made stage behind.
EngineResult<bool> append_summary_stage(Value& job, std::vector<CitedText> partials, std::uint64_t context_tokens,
                                        const CaptureGate& gate) {
  const std::optional<StageRange> stage = plan_stage(job);
  const std::vector<CitedText> merged = merge_equal_summaries(std::move(partials));
  // Counted after merging: two parts with the same summary leave one text, and there is nothing to
  // combine. In a later stage one text is enough to go on.
  if (!stage && merged.size() < 2) return false;
  if (stage && merged.empty()) return engine_failure(EngineError::InvalidModelOutput, "stage gave no summary");
  std::uint64_t input_bytes = 0;
  // Measures the merged texts before they are split; the next stage uses this figure to judge its
  // progress.
  for (const CitedText& item : merged) input_bytes += item.text.size();

  ZV_TRY_ASSIGN(const std::uint64_t source_end, plan_source_end(job));
  const Array& chunks = job.find("chunks")->as_array();
  const bool native = any_native_eos(chunks);
  const std::uint64_t position = chunks.size();
  const bool title = flag(job, "events_text");
  const Value* format = job.find("output_format");
  const bool text_contract = title || (format != nullptr && format->is_string() && format->as_string() == kTextFormat);

  Value lineage = Value(Object{});
  if (const Value* plan = job.find("summary_synthesis"); plan != nullptr && plan->is_object()) {
    // Starts from the earlier lineage, so ids handed out by previous stages can still be looked up
    // after the plan object is replaced.
    if (const Value* kept = plan->find("lineage"); kept != nullptr && kept->is_object()) lineage = *kept;
  }
  std::vector<Value> inputs;
  for (CitedText item : merged) {
    // The id is derived from the text and evidence, so it must be made before both are moved out
    // below.
    ZV_TRY_ASSIGN(const std::string id, synthesis_segment_id(position, item.text, item.evidence));
    Array evidence;
    for (std::string& text : item.evidence) evidence.push_back(Value(std::move(text)));
    const Value* hashes = hashes_of(item);
    lineage.set(id, Value(Object{{"evidence", Value(std::move(evidence))},
                                 {"hashes", hashes != nullptr ? *hashes : Value(Array{})}}));
    inputs.push_back(Value(Object{{"id", Value(id)}, {"text", Value(std::move(item.text))}}));
  }

  ZV_TRY_ASSIGN(const StageBudget budget, stage_budget(context_tokens, title));
  ZV_TRY_ASSIGN(std::vector<Value> requests, notes::segment_inputs(std::move(inputs), budget.bytes, gate));
  if (stage) {
    const Value* previous = job.find("summary_synthesis")->find("input_bytes");
    const auto previous_bytes = previous != nullptr && previous->is_integer() ? previous->to_u64() : std::nullopt;
    if (!previous_bytes) return engine_failure(EngineError::InvalidConfig, "plan without input size");
    // A later stage has to have fewer bytes or fewer requests than the one before. After 900 bytes
    // in 3 requests, 850 in 3 or 950 in 2 may go on, but 900 in 3 fails; otherwise answers as long
    // as their inputs could add stages endlessly.
    if (input_bytes >= *previous_bytes && requests.size() >= stage->count) {
      return engine_failure(EngineError::InvalidModelOutput, "summary stage made no progress");
    }
  }

  std::string prompt(kCombinePrompt);
  if (title) prompt += kTitleAddition;
  for (Value& request : requests) {
    request.set("purpose", Value(kPurpose));
    if (text_contract) {
      std::string pattern(title ? kTitlePattern : kSummaryPattern);
      // Goes together with the addition to the prompt below: the pattern demands the closing text
      // that the prompt asks for, so one must not change without the other.
      if (!native) pattern += kEndPatternAddition;
      request.set("output_contract", Value(kTextContract));
      request.set("system_prompt", Value(native ? prompt : prompt + std::string(kEndAddition)));
      request.set("output_regex", Value(std::move(pattern)));
      request.set("native_eos_records", Value(native));
    } else {
      request.set("output_contract", Value(kJsonContract));
      request.set("system_prompt", Value(kJsonPrompt));
    }
    request.set("max_output_tokens", Value(budget.max_output_tokens));
    fill_model_input(request);
    // Comes after the other members are set, so that they are sorted along with the rest.
    request = generation_jobs::sorted_members(request);
  }

  record_stage(job, source_end, input_bytes, std::move(lineage), title, std::move(requests));
  return true;
}

void record_stage(Value& job, std::uint64_t source_end, std::uint64_t input_bytes, Value lineage, bool events,
                  std::vector<Value> requests) {
  // Read before the requests are appended, so it is the index of the first new one: 6 parts and 2
  // requests give start 6, count 2 and a list of 8.
  const std::uint64_t start = job.find("chunks")->as_array().size();
  job.set("summary_synthesis", Value(Object{{"source_end", Value(source_end)},
                                            {"start", Value(start)},
                                            {"count", Value(static_cast<std::uint64_t>(requests.size()))},
                                            {"input_bytes", Value(input_bytes)},
                                            {"lineage", std::move(lineage)},
                                            {"events", Value(events)}}));
  // Looked up again because setting a member on the job may move the list.
  Array& chunks = job.find("chunks")->as_array();
  for (Value& request : requests) chunks.push_back(std::move(request));
}

EngineResult<bool> build_summary_request(Value& job, std::span<const StageAnswer> answers, std::uint64_t context_tokens,
                                         bool start) {
  const std::optional<StageRange> stage = plan_stage(job);
  const bool events = flag(job, "events_text");
  const Value* format = job.find("output_format");
  const bool text_format = format != nullptr && format->is_string() && format->as_string() == kTextFormat;
  // Only the first stage of an events job is built elsewhere; its later stages go through the code
  // below like those of other jobs.
  if (events && !stage) return build_events_summary_request(job, answers, context_tokens);
  if (!events && !start && !text_format && !stage) return false;
  const Value* chunk_list = job.is_object() ? job.find("chunks") : nullptr;
  if (chunk_list == nullptr || !chunk_list->is_array()) return engine_failure(EngineError::InvalidConfig);
  const Array& chunks = chunk_list->as_array();

  if (stage) {
    // One request already covers the whole input, so its answer needs no further combining.
    if (stage->count == 1) return false;
    // The count is tested first so the subtraction cannot wrap, and start and count are never
    // added, which could overflow. For a list of 8, start 6 with count 2 just fits.
    if (stage->count > chunks.size() || stage->start > chunks.size() - stage->count) {
      return engine_failure(EngineError::InvalidConfig, "stage past the chunk list");
    }
  } else if (chunks.size() < 2) {
    return false;
  }
  ZV_TRY_ASSIGN(const std::uint64_t source_end, plan_source_end(job));
  if (source_end > chunks.size()) return engine_failure(EngineError::InvalidConfig, "source end past the chunk list");
  // Parts counted as focused do not supply a summary to combine, so fewer than two others give no
  // stage.
  if (!stage && flag(job, "focused_text") &&
      count_unfocused_chunks(std::span(chunks).first(static_cast<std::size_t>(source_end))) < 2) {
    return false;
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(gate.check());

  std::vector<CitedText> partials;
  bool any_summary = false;
  for (const StageAnswer& answer : answers) {
    // Keeps answers of the current stage, or of the source parts when there is none. With start 6
    // and count 2 those are positions 6 and 7; testing against start first keeps the difference
    // from wrapping. Both ranges were checked against the list above, so the position is a valid
    // index.
    if (stage ? answer.position < stage->start || answer.position - stage->start >= stage->count
              : answer.position >= source_end) {
      continue;
    }
    ZV_TRY(gate.check());
    const Value& request = chunks[static_cast<std::size_t>(answer.position)];
    if (!stage && is_focused_actions(request)) continue;
    ZV_TRY_ASSIGN(note_record::DraftNotes notes, read_answer_notes(answer.text, request));
    if (stage) {
      for (CitedText& item : notes.summary) {
        // The inputs of a stage carry the ids stored in the lineage, not source segment ids, so
        // citations are resolved before texts are merged and given new ids.
        ZV_TRY(resolve_lineage(item, job));
        partials.push_back(std::move(item));
      }
    } else {
      // Must be read before the notes are moved into combine_answer_summary on the next line.
      any_summary = any_summary || !notes.summary.empty();
      if (auto item = combine_answer_summary(std::move(notes))) partials.push_back(std::move(*item));
    }
  }
  // Limited to the first stage: a later stage without summaries goes on to append_summary_stage,
  // which reports it as invalid model output.
  if (!stage && !any_summary) return false;
  return append_summary_stage(job, std::move(partials), context_tokens, gate);
}

}  // namespace zelvan::summary_synthesis
