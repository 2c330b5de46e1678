/*
 * Cuts a stored reconcile batch into smaller ones that suit a given budget, and renumbers the
 * plan's reconcile record once chunks have moved. Cutting reads the batch back from its request
 * and entry, splits and packs its subjects, and renders each range as a new request with a
 * matching entry. It does not touch the plan; putting the pieces in place and building the index
 * map for remap_chunk_indices is up to the caller.
 */
#include "generation/reconcile_pass/repack.h"

#include <utility>

#include "domain/ids.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// Hashes a fixed tag, the id of the old first segment, the piece number and the text, so repeating
// the same cut yields the same ids while pieces of one batch differ. A request without a usable
// segment id still gets an id, from the default value in its place.
EngineResult<std::string> repack_id(const Value& request, std::uint64_t piece, const std::string& text) {
  Value first;
  const Value* segments = request.find("segments");
  if (segments != nullptr && segments->is_array() && !segments->as_array().empty()) {
    const Value& segment = segments->as_array()[0];
    if (const Value* id = segment.is_object() ? segment.find("id") : nullptr) first = *id;
  }
  const auto id = core::domain::derive_content_id(
      Value(Array{Value("reconcile-repack-v1"), std::move(first), Value(piece), Value(text)}));
  if (!id) return engine_failure(EngineError::Json, "repack id");
  return core::domain::format_uuid(*id);
}

}  // namespace

EngineResult<std::optional<std::vector<RepackedBatch>>> repack_batch_request(const Value& request, const Value& entry,
                                                                             std::uint64_t context_tokens,
                                                                             bool limit_input,
                                                                             std::uint64_t input_tokens) {
  using Result = std::optional<std::vector<RepackedBatch>>;
  const auto batch = parse_batch(request, entry);
  // Comes before the prompt check, so an unreadable batch is left alone even when its prompt is
  // not text.
  if (!batch) return Result();
  const Value* prompt = request.find("system_prompt");
  if (prompt == nullptr || !prompt->is_string()) return engine_failure(EngineError::InvalidConfig, "system prompt");
  const BatchBudget budget{prompt->as_string().size(), context_tokens, limit_input, input_tokens};
  if (fits_budget(batch->items, batch->subjects, budget)) return Result();

  const std::vector<Subject> subjects = split_oversized_subjects(batch->items, batch->subjects, budget);
  const auto ranges = pack_subject_ranges(batch->items, subjects, budget);
  std::vector<RepackedBatch> pieces;
  // Each range is half open over the split subjects, not over those first read. Every piece is
  // rendered by itself, so its subject and line numbers start at 1 again.
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const std::vector<Subject> range(subjects.begin() + static_cast<std::ptrdiff_t>(ranges[k].first),
                                     subjects.begin() + static_cast<std::ptrdiff_t>(ranges[k].second));
    BatchText text = render_subjects(batch->items, range);
    ZV_TRY_ASSIGN(std::string id, repack_id(request, k, text.text));
    // Members not set below are carried over, so all pieces keep the old "reconcile_batch" and
    // "index".
    RepackedBatch piece{request, entry};
    // Counted before the evidence is moved into the entry. Two lines give an output budget of 8 *
    // 2 + 64 = 80.
    const std::uint64_t lines = text.evidence.size();
    piece.request.set("segments", Value(Array{Value(Object{{"id", Value(std::move(id))}, {"text", Value(text.text)}})}));
    piece.request.set("model_input", Value(Object{{"passage", Value(text.text + "\n\nGroup the lines.")}}));
    piece.request.set("max_output_tokens", Value(8 * lines + 64));
    piece.entry.set("items", Value(std::move(text.evidence)));
    pieces.push_back(std::move(piece));
  }
  // A batch that cannot be cut further comes back as one piece with the same passage; reporting it
  // as a cut would only swap its id.
  if (pieces.size() == 1 && *pieces[0].request.find("model_input") == *request.find("model_input")) return Result();
  return Result(std::move(pieces));
}

EngineResult<void> remap_chunk_indices(Value& plan, const std::vector<std::uint64_t>& new_index) {
  Value* record = plan.is_object() ? plan.find("reconcile") : nullptr;
  if (record == nullptr || !record->is_object()) return {};
  const Value* start_value = record->find("start");
  const Value* count_value = record->find("count");
  const auto start = start_value != nullptr ? start_value->to_u64() : std::nullopt;
  const auto count = count_value != nullptr ? count_value->to_u64() : std::nullopt;
  if (!start || !count) return {};
  const Value* source_end_value = record->find("source_end");
  const auto source_end = source_end_value != nullptr ? source_end_value->to_u64() : std::nullopt;
  const std::uint64_t size = new_index.size();
  // Testing count first keeps size - count from wrapping, and comparing start with that difference
  // avoids a sum that could overflow. With 7 elements and start 4, a count of 2 passes and reads
  // element 6 as the end, while a count of 3 is refused.
  if (!source_end || *count >= size || *start >= size - *count || *source_end >= size) {
    return engine_failure(EngineError::InvalidConfig, "reconcile record outside the index map");
  }
  const std::uint64_t end = *start + *count;
  // Only the two ends of the batch range are compared; this keeps the new count, a difference of
  // unsigned numbers, from wrapping.
  if (new_index[end] < new_index[*start]) return engine_failure(EngineError::InvalidConfig, "index map runs backwards");

  // Every entry is checked before anything changes.
  Value* chunks = record->find("chunks");
  if (chunks != nullptr && chunks->is_array()) {
    for (const Value& chunk : chunks->as_array()) {
      const Value* index = chunk.is_object() ? chunk.find("index") : nullptr;
      const auto position = index != nullptr ? index->to_u64() : std::nullopt;
      if (position && *position >= size) return engine_failure(EngineError::InvalidConfig, "entry outside the index map");
    }
    for (Value& chunk : chunks->as_array()) {
      Value* index = chunk.is_object() ? chunk.find("index") : nullptr;
      const auto position = index != nullptr ? index->to_u64() : std::nullopt;
      if (position) *index = Value(new_index[*position]);
    }
  }
  record->set("source_end", Value(new_index[*source_end]));
  record->set("start", Value(new_index[*start]));
  // The count widens when batches were cut: ends mapped to 4 and 8 turn a count of 2 into 4.
  // Entries are only moved, so none is added for the extra pieces.
  record->set("count", Value(new_index[end] - new_index[*start]));
  return {};
}

}  // namespace zelvan::reconcile_pass
