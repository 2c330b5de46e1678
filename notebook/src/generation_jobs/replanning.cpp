/*
 * Plans a job's requests again without losing the answers it already has. One entry point takes a
 * stored job with new budgets or another model, walks its old parts from left to right into a list
 * of new ones, and saves the outcome as a new job. The walk also records where each old part went;
 * the records that name parts by index are moved with that map, so it must be complete before they
 * are touched. The other entry point compares an earlier job with a freshly planned one and takes
 * over the leading answers whose requests still match.
 */
#include "generation_jobs/replanning.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "documents/documents.h"
#include "generation/job_records/attempt_answers.h"
#include "generation/job_records/request_inputs.h"
#include "generation/reconcile_pass/repack.h"
#include "generation/segments.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "generation/summary_synthesis/synthesis_plan.h"
#include "generation/task_requirements/task_requirements.h"
#include "generation_jobs/answer_checks.h"
#include "generation_jobs/job_view.h"
#include "generation_jobs/request_ranges.h"
#include "generation_store/job_store.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

constexpr std::uint64_t kMinContextTokens = 1024;
constexpr std::uint64_t kMaxContextTokens = 2147483647;
// Both the floor for the events split size and the smallest chunk budget a caller may newly ask
// for.
constexpr std::uint64_t kMinChunkBytes = 96;
constexpr std::string_view kResumedFromKey = "resumed_from_attempt";

const Value* member(const Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

std::optional<std::uint64_t> unsigned_member(const Value& value, std::string_view name) {
  const Value* found = member(value, name);
  return found != nullptr && found->is_integer() ? found->to_u64() : std::nullopt;
}

bool has_nonempty_list(const Value& request, std::string_view name) {
  const Value* list = member(request, name);
  return list != nullptr && list->is_array() && !list->as_array().empty();
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "gemma/" or "qwen3.5-0.8b-int4/" and the model file's SHA-256 in either case.
bool is_execution_model_id(std::string_view id) {
  for (std::string_view prefix : {"gemma/", "qwen3.5-0.8b-int4/"}) {
    // The first matching prefix decides: the remainder must be exactly 64 hex digits, so a longer
    // or shorter tail is refused.
    if (id.starts_with(prefix)) return is_hex_digest(id.substr(prefix.size()));
  }
  return false;
}

std::string effective_model(const Job& job) { return job.execution_model_id.value_or(job.model_id); }

// The size events requests are cut at for a context of C tokens.
std::uint64_t events_split_bytes(std::uint64_t context_tokens) {
  // Raising the context to at least 2826 before subtracting keeps the unsigned difference from
  // wrapping. A context of 4096 gives 1270 * 20 / 13 = 1953 bytes; one of 1024 gives 0 and so the
  // floor of 96. The multiplication comes first so that the division loses less.
  return std::max<std::uint64_t>(kMinChunkBytes, (std::max<std::uint64_t>(context_tokens, 2826) - 2826) * 20 / 13);
}

// The part's share of what a run gathered: the groups and audio sources of
// its own segments.
void set_sources(Value& part, const GatheredInputs& gathered) {
  std::set<std::string> ids;
  for (const Value& segment : part.find("segments")->as_array()) {
    if (const Value* id = member(segment, "id"); id != nullptr && id->is_string()) ids.insert(id->as_string());
  }
  if (!gathered.source_groups.empty()) {
    Value groups = Value::object();
    for (const auto& [id, group] : gathered.source_groups) {
      if (ids.contains(id)) groups.set(id, group);
    }
    part.set("source_groups", std::move(groups));
  }
  if (!gathered.audio_sources.empty()) {
    Value audio = Value::array();
    for (const std::string& id : gathered.audio_sources) {
      if (ids.contains(id)) audio.push(id);
    }
    part.set("audio_sources", std::move(audio));
  }
}

// State of one pass over the old parts. The size of the planned list is the index the next new
// part will get, so every step that stores an index must read it before it appends. The job,
// budgets, gate and attempts are only referred to and must outlive the walk.
struct Walk {
  Walk(const Job& planned_job, const Budgets& wanted, const CaptureGate& capture_gate)
      : job(planned_job), budgets(wanted), gate(capture_gate) {}
  const Job& job;
  const Budgets& budgets;
  const CaptureGate& gate;
  const core::json::Array* parts = nullptr;
  std::vector<const Attempt*> answers;  // per old part, its first complete attempt
  std::optional<std::uint64_t> limit;
  // Old indexes where the reduce or synthesis stage starts and ends; a run of neighbours is not
  // joined across them.
  std::set<std::uint64_t> boundaries;
  Uuid new_id{};
  core::json::Array planned;
  // For each old part, the new index of the first request that holds its content, plus one last
  // entry for the end of the list.
  std::vector<std::uint64_t> index_map;
  std::vector<Attempt> carried;
  // Reconcile entries of batches cut again, by the new index of their first piece.
  std::map<std::uint64_t, std::vector<Value>> repacked;
};

EngineResult<void> append(Walk& walk, Value part) {
  ZV_TRY(prepare_events_part(part));
  walk.planned.push_back(std::move(part));
  return {};
}

EngineResult<void> add_piece(Walk& walk, Value piece, bool cut) {
  ZV_TRY(set_max_output_tokens(piece, walk.budgets.context_tokens));
  // The second argument tells whether this is the first request of the new plan, so it is read
  // before the append.
  if (cut) ZV_TRY(prepare_contract_input(piece, walk.planned.empty()));
  return append(walk, std::move(piece));
}

// The parts [start, end) folded into one request and cut again.
EngineResult<void> plan_group(Walk& walk, std::uint64_t start, std::uint64_t end) {
  ZV_TRY_ASSIGN(std::optional<Value> merged, merge_range(walk.job.prepared, start, end, walk.gate));
  if (!merged) return engine_failure(EngineError::InvalidConfig);
  // Set before pieces are added, since the list grows below. If 4 requests are planned, the group
  // [2, 5) sends old parts 2, 3 and 4 all to index 4, even when it is cut into several pieces.
  for (std::uint64_t i = start; i < end; ++i) walk.index_map[i] = walk.planned.size();
  const std::uint64_t split = events_split_bytes(walk.budgets.context_tokens);
  if (is_events_request(*merged)) {
    ZV_TRY_ASSIGN(const std::uint64_t bytes, segment_text_bytes(*merged));
    // Only events requests are cut here. At a context of 4096 a merged text of 1953 bytes stays
    // whole and one of 1954 is split; other kinds go on as one request whatever their size.
    if (bytes > split) {
      ZV_TRY_ASSIGN(std::vector<Value> pieces, split_request(*merged, split, walk.gate));
      for (Value& piece : pieces) ZV_TRY(add_piece(walk, std::move(piece), true));
      return {};
    }
  }
  return add_piece(walk, std::move(*merged), false);
}

// A pending reconcile batch cut again when it no longer fits the budget;
// kept as stored otherwise.
EngineResult<void> plan_reconcile_batch(Walk& walk, std::uint64_t i) {
  const Value& part = (*walk.parts)[i];
  const Value* record = member(walk.job.prepared, "reconcile");
  const Value* entries = record != nullptr ? member(*record, "chunks") : nullptr;
  const Value* entry = nullptr;
  if (entries != nullptr && entries->is_array()) {
    for (const Value& candidate : entries->as_array()) {
      if (unsigned_member(candidate, "index") == i) {
        entry = &candidate;
        break;
      }
    }
  }
  // Without an entry in the record there is nothing to cut the batch by, so it stays as stored.
  if (entry == nullptr) return append(walk, part);
  ZV_TRY_ASSIGN(auto pieces, reconcile_pass::repack_batch_request(part, *entry, walk.budgets.context_tokens,
                                                                  walk.limit.has_value(), walk.limit.value_or(0)));
  if (!pieces) return append(walk, part);
  // The key is the index of the first piece, the same one the main loop stored for this old part.
  // After the record's indexes are remapped, the old entry therefore carries this key and can be
  // found. The reference stays valid because a map does not move its values.
  std::vector<Value>& remembered = walk.repacked[walk.planned.size()];
  for (reconcile_pass::RepackedBatch& piece : *pieces) {
    // Set before the request is appended, so that the entry names the place its own piece is about
    // to take.
    piece.entry.set("index", static_cast<std::uint64_t>(walk.planned.size()));
    remembered.push_back(std::move(piece.entry));
    walk.planned.push_back(std::move(piece.request));
  }
  return {};
}

// The record's entries after the stage moved: a re-planned batch's entry
// gives way to the entries of its pieces; an entry without an index ends
// the list.
void replace_repacked_entries(Value& plan, const std::map<std::uint64_t, std::vector<Value>>& repacked) {
  Value* record = plan.find("reconcile");
  Value* entries = record != nullptr && record->is_object() ? record->find("chunks") : nullptr;
  if (entries == nullptr || !entries->is_array()) return;
  core::json::Array rebuilt;
  for (Value& entry : entries->as_array()) {
    const auto index = unsigned_member(entry, "index");
    if (!index) break;
    const auto pieces = repacked.find(*index);
    if (pieces == repacked.end()) {
      rebuilt.push_back(std::move(entry));
    } else {
      rebuilt.insert(rebuilt.end(), pieces->second.begin(), pieces->second.end());
    }
  }
  *entries = Value(std::move(rebuilt));
}

// Tells which pending parts are passed on without a new cut. The caller has already made sure that
// segments is a list. Fitting the context is enough only when no input limit is set, because that
// test knows nothing of the limit.
bool keeps_its_request(const Walk& walk, const Value& part) {
  return member(part, "segments")->as_array().empty() || member(part, "question_check") != nullptr ||
         is_task_requirements_request(part) ||
         (!walk.limit && summary_synthesis::request_fits_context(part, walk.budgets.context_tokens)) ||
         is_reconcile_request(part) || has_nonempty_list(part, "images");
}

// Alike pending neighbours from `start` on, their segments cut again;
// answers the end of the run.
EngineResult<std::uint64_t> plan_run(Walk& walk, std::uint64_t start) {
  const core::json::Array& parts = *walk.parts;
  ZV_TRY_ASSIGN(const Value first_template, request_template(parts[start]));
  GatheredInputs gathered;
  ZV_TRY(gather_request(parts[start], gathered));
  std::uint64_t end = start + 1;
  for (; end < parts.size(); ++end) {
    // A run ends at a stage boundary, an answered part, another template or a part without
    // segments. The break comes before anything is gathered, so the part that ends the run adds
    // nothing to it.
    if (walk.boundaries.contains(end) || walk.answers[end] != nullptr) break;
    ZV_TRY_ASSIGN(const Value next_template, request_template(parts[end]));
    if (!json_equal(next_template, first_template)) break;
    const Value* segments = member(parts[end], "segments");
    if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
    if (segments->as_array().empty()) break;
    ZV_TRY(walk.gate.check());
    ZV_TRY(gather_request(parts[end], gathered));
    // Nothing is planned while the run is gathered, so all its old parts map to the first request
    // cut from it.
    walk.index_map[end] = walk.planned.size();
  }
  // Events runs obey the smaller of two sizes: at a context of 4096 and a chunk budget of 8000
  // they are cut at 1953 bytes, other runs at 8000.
  const std::uint64_t budget = is_events_request(parts[start])
                                   ? std::min(events_split_bytes(walk.budgets.context_tokens), walk.budgets.chunk_bytes)
                                   : walk.budgets.chunk_bytes;
  ZV_TRY_ASSIGN(const std::vector<Value> runs, notes::segment_inputs(gathered.segments, budget, walk.gate));
  for (const Value& run : runs) {
    // Each new request starts as a copy of the run's first part. That is sound because the
    // templates are equal; the segments and sources, which differ between the parts, are replaced
    // next.
    Value part = parts[start];
    part.set("segments", *run.find("segments"));
    set_sources(part, gathered);
    ZV_TRY(set_max_output_tokens(part, walk.budgets.context_tokens));
    if (const Value* groups = member(part, "source_groups"); groups != nullptr && groups->is_object()) {
      ZV_TRY(restrict_explicit_fields(part, gathered.explicit_task_fields));
    }
    ZV_TRY(prepare_contract_input(part, walk.planned.empty()));
    ZV_TRY(append(walk, std::move(part)));
  }
  return end;
}

// The groups must cover the pending parts exactly, in order, with answered parts only between
// them. With part 2 of 5 answered, [0, 2) and [3, 5) pass; [0, 5) fails for holding an answered
// part, and [0, 2) alone fails because parts 3 and 4 are left over.
EngineResult<void> check_token_groups(const Walk& walk, std::span<const TokenGroup> groups) {
  const std::uint64_t parts = walk.parts->size();
  std::uint64_t p = 0;
  const auto skip_answered = [&] {
    while (p < parts && walk.answers[p] != nullptr) ++p;
  };
  for (const TokenGroup& group : groups) {
    skip_answered();
    // The order of the tests matters: input is known to be within the context before it is
    // subtracted. At a context of 4096 and 3000 input tokens, 1096 output tokens pass and 1097 do
    // not.
    const bool fits = group.start == p && group.end > group.start && group.end <= parts && group.input_tokens > 0 &&
                      group.output_tokens > 0 && (!walk.limit || group.input_tokens <= *walk.limit) &&
                      group.input_tokens <= walk.budgets.context_tokens &&
                      group.output_tokens <= walk.budgets.context_tokens - group.input_tokens;
    if (!fits) return engine_failure(EngineError::InvalidConfig);
    for (std::uint64_t i = group.start; i < group.end; ++i) {
      if (walk.answers[i] != nullptr) return engine_failure(EngineError::InvalidConfig);
    }
    // A trial merge whose result is dropped, so a group that cannot be folded is refused before
    // any planning starts.
    ZV_TRY_ASSIGN(const std::optional<Value> merged, merge_range(walk.job.prepared, group.start, group.end, walk.gate));
    if (!merged) return engine_failure(EngineError::InvalidConfig);
    p = group.end;
  }
  skip_answered();
  if (p != parts) return engine_failure(EngineError::InvalidConfig);
  return {};
}

EngineResult<void> carry_answer(Walk& walk, std::uint64_t i) {
  walk.index_map[i] = walk.planned.size();
  Attempt copy = *walk.answers[i];
  ZV_TRY_ASSIGN(copy.id, documents::new_uuid());
  copy.job_id = walk.new_id;
  copy.index = walk.planned.size();
  // An attempt that already names its model keeps that name. Otherwise the old job's model is
  // written down, since the new job may run another one.
  copy.extra.try_emplace(std::string(kModelIdKey), Value(effective_model(walk.job)));
  // Overwrites an earlier link, so after several carries it names the attempt in the job just
  // before.
  copy.extra.insert_or_assign(std::string(kResumedFromKey), Value(format_uuid(walk.answers[i]->id)));
  walk.carried.push_back(std::move(copy));
  // The old request goes in untouched, without the usual preparation, so the answer still belongs
  // to exactly the request it was given for.
  walk.planned.push_back((*walk.parts)[i]);
  return {};
}

}  // namespace

JsonResult rebudget(NotebookStore& store, const Uuid& job_id, const Budgets& budgets) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const Job job, load_job(store, job_id));
  const std::uint64_t context = budgets.context_tokens;
  const bool model_change = budgets.execution_model_id && *budgets.execution_model_id != effective_model(job);
  Walk walk{job, budgets, gate};

  const auto planned_limit = unsigned_member(job.prepared, "max_input_tokens");
  // Without a model change or a larger context, the stored limit remains a ceiling, as does half
  // the new context. Going from 8192 to 4096 with a stored limit of 3000 gives 2048; a wish for
  // 1500 lowers it to 1500, while 2500 leaves it at 2048. In the other cases only the caller's
  // limit counts, and there may be none.
  if (planned_limit && !model_change && !(job.context_tokens && context > *job.context_tokens)) {
    walk.limit = std::min(context / 2, *planned_limit);
    if (budgets.max_input_tokens) walk.limit = std::min(*walk.limit, *budgets.max_input_tokens);
  } else {
    walk.limit = budgets.max_input_tokens;
  }
  if (walk.limit && (*walk.limit == 0 || *walk.limit >= context)) return engine_failure(EngineError::InvalidConfig);
  if (budgets.execution_model_id && !is_execution_model_id(*budgets.execution_model_id)) {
    return engine_failure(EngineError::InvalidConfig);
  }
  const Value* chunks = member(job.prepared, "chunks");
  // Any part with images rules out a model change, even one that is already answered.
  if (model_change && chunks != nullptr && chunks->is_array() &&
      std::any_of(chunks->as_array().begin(), chunks->as_array().end(),
                  [](const Value& part) { return has_nonempty_list(part, "images"); })) {
    return engine_failure(EngineError::InvalidConfig);
  }
  if (context < kMinContextTokens || context > kMaxContextTokens) return engine_failure(EngineError::InvalidConfig);
  // A chunk budget under 96 passes only if the job already has that very value: 64 is accepted for
  // a job stored with 64 and refused for one stored with 100.
  if ((budgets.chunk_bytes < kMinChunkBytes && job.chunk_bytes != budgets.chunk_bytes) ||
      budgets.chunk_bytes > store.config.max_object_bytes) {
    return engine_failure(EngineError::InvalidConfig);
  }

  // The walk keeps pointers into this list, so it must not change or go away before the new job is
  // saved.
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  walk.parts = &chunks->as_array();
  const std::uint64_t old_count = walk.parts->size();
  walk.answers.assign(old_count, nullptr);
  for (const Attempt& attempt : attempts) {
    if (attempt.complete && attempt.index < old_count && walk.answers[attempt.index] == nullptr) {
      walk.answers[attempt.index] = &attempt;
    }
  }
  // Runs once the answers are filled in, because it tells pending parts from answered ones by
  // them.
  if (budgets.token_groups) ZV_TRY(check_token_groups(walk, *budgets.token_groups));

  const bool notebook = family_of(job) == Family::Notebook;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reduce;
  if (notebook) {
    const auto start = unsigned_member(job.prepared, "reduce_start");
    const auto count = unsigned_member(job.prepared, "reduce_count");
    // The count is compared first so that the subtraction cannot wrap. With 10 parts and a count
    // of 3, the start may be at most 7.
    if (!start || !count || *count > old_count || *start > old_count - *count) {
      return engine_failure(EngineError::InvalidConfig);
    }
    reduce = std::pair(*start, *start + *count);
  } else {
    reduce = summary_synthesis::synthesis_range(job.prepared);
  }
  if (reduce) walk.boundaries = {reduce->first, reduce->second};

  ZV_TRY_ASSIGN(walk.new_id, documents::new_uuid());
  // One entry more than there are parts, so that a range ending at the last part can have its end
  // mapped too.
  walk.index_map.assign(old_count + 1, 0);
  // The order of the cases matters: an answered part is carried before any cutting is considered,
  // and reconcile batches come before groups. Every case moves i past the parts it used up.
  for (std::uint64_t i = 0; i < old_count;) {
    ZV_TRY(gate.check());
    walk.index_map[i] = walk.planned.size();
    const Value& part = (*walk.parts)[i];
    if (walk.answers[i] != nullptr) {
      ZV_TRY(carry_answer(walk, i));
      ++i;
      continue;
    }
    const TokenGroup* group = nullptr;
    if (budgets.token_groups) {
      for (const TokenGroup& g : *budgets.token_groups) {
        if (g.start == i) group = &g;
      }
    }
    // A batch follows its token group only when the group holds that one part; otherwise it is
    // handled by itself, using its entry in the record.
    if (is_reconcile_request(part) && (group == nullptr || group->end != i + 1)) {
      ZV_TRY(plan_reconcile_batch(walk, i));
      ++i;
      continue;
    }
    if (group != nullptr) {
      ZV_TRY(plan_group(walk, i, group->end));
      i = group->end;
      continue;
    }
    const Value* segments = member(part, "segments");
    if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
    if (keeps_its_request(walk, part)) {
      ZV_TRY(append(walk, part));
      ++i;
      continue;
    }
    ZV_TRY_ASSIGN(i, plan_run(walk, i));
  }
  walk.index_map[old_count] = walk.planned.size();

  const bool same_limit = walk.limit ? walk.limit == planned_limit : !planned_limit;
  // If nothing would differ, the stored job is shown and no new one is saved; the new id and the
  // carried copies are dropped. The sizes are compared before the elements, because the element
  // comparison reads as many old parts as there are new ones.
  if (!model_change && same_limit && job.context_tokens == context && job.chunk_bytes == budgets.chunk_bytes &&
      walk.planned.size() == old_count &&
      std::equal(walk.planned.begin(), walk.planned.end(), walk.parts->begin(), requests_equal)) {
    return job_view(store, job);
  }
  Job fresh = job;
  fresh.id = walk.new_id;
  if (budgets.execution_model_id) fresh.execution_model_id = budgets.execution_model_id;
  fresh.context_tokens = context;
  fresh.chunk_bytes = budgets.chunk_bytes;
  fresh.prepared.set("chunks", Value(std::move(walk.planned)));
  // The final stages move with the parts they name.
  ZV_TRY(summary_synthesis::remap_plan(fresh.prepared, walk.index_map));
  ZV_TRY(reconcile_pass::remap_chunk_indices(fresh.prepared, walk.index_map));
  if (!walk.repacked.empty()) replace_repacked_entries(fresh.prepared, walk.repacked);
  // The list is taken out so that the plan and its requests can be passed as separate arguments,
  // and is put back right after.
  core::json::Array requests = std::move(fresh.prepared.find("chunks")->as_array());
  ZV_TRY(task_requirements::remap_indices(fresh.prepared, walk.index_map, requests));
  fresh.prepared.set("chunks", Value(std::move(requests)));
  if (reduce && notebook) {
    // If old parts 0 to 5 became 4 requests and the reduce range was [6, 8) with both parts kept,
    // the map gives 4 and 6, hence start 4 and count 2.
    fresh.prepared.set("reduce_start", walk.index_map[reduce->first]);
    fresh.prepared.set("reduce_count", walk.index_map[reduce->second] - walk.index_map[reduce->first]);
    fresh.prepared.set("chunk_bytes", budgets.chunk_bytes);
  }
  // Both members describe the old budgets. They are removed first and written again only where the
  // new plan has them.
  std::erase_if(fresh.prepared.as_object(), [](const core::json::Member& m) {
    return m.name == "max_input_tokens" || m.name == "token_plan";
  });
  if (walk.limit) fresh.prepared.set("max_input_tokens", *walk.limit);
  // Once a batch has been cut again, the groups no longer describe the requests planned, so they
  // are not recorded. Their indexes count the parts of the old job, which is why its id is stored
  // beside them.
  if (budgets.token_groups && walk.repacked.empty()) {
    Value plan = Value::object();
    plan.set("source_job", format_uuid(job.id));
    plan.set("context_tokens", context);
    Value groups = Value::array();
    for (const TokenGroup& group : *budgets.token_groups) groups.push(token_group_to_value(group));
    plan.set("groups", std::move(groups));
    fresh.prepared.set("token_plan", std::move(plan));
  }
  return save_job(store, fresh, walk.carried, gate);
}

EngineResult<std::vector<Attempt>> carry_over_attempts(NotebookStore& store, const Job& earlier, Job& fresh,
                                                       const CaptureGate& gate) {
  auto listed = list_attempts(store, earlier);
  if (!listed) {
    // Earlier answers that cannot be authenticated or parsed only mean there is nothing to carry
    // over; other failures are passed on.
    if (listed.error() == EngineError::AuthenticationFailed || listed.error() == EngineError::Json) {
      return std::vector<Attempt>();
    }
    return core::Unexpected<EngineError>{std::move(listed).error()};
  }
  std::map<std::uint64_t, const Attempt*> kept;  // per part, its last complete attempt
  for (const Attempt& attempt : *listed) {
    if (attempt.complete) kept.insert_or_assign(attempt.index, &attempt);
  }
  const Value* old_chunks = member(earlier.prepared, "chunks");
  const Value* new_chunks = member(fresh.prepared, "chunks");
  if (old_chunks == nullptr || !old_chunks->is_array() || new_chunks == nullptr || !new_chunks->is_array()) {
    return engine_failure(EngineError::InvalidConfig);
  }
  const core::json::Array& old_parts = old_chunks->as_array();
  const std::uint64_t new_count = new_chunks->as_array().size();
  ZV_TRY_ASSIGN(const std::uint64_t source_end, summary_synthesis::plan_source_end(earlier.prepared));
  std::vector<Attempt> carried;
  // k counts old parts and q new ones. The first mismatch ends the loop, so what is carried is
  // always an unbroken run from part 0, and later answers are left behind.
  std::uint64_t k = 0;
  std::uint64_t q = 0;
  for (; k < source_end && k < old_parts.size(); ++k) {
    ZV_TRY(gate.check());
    const auto answer = kept.find(k);
    if (answer == kept.end() || q >= new_count) break;
    const auto model = answer->second->extra.find(std::string(kModelIdKey));
    if (model == answer->second->extra.end() || !model->second.is_string() ||
        model->second.as_string() != fresh.model_id) {
      break;
    }
    ZV_TRY_ASSIGN(const std::uint64_t wanted, segment_text_bytes(old_parts[k]));
    std::uint64_t end = q;
    std::uint64_t sum = 0;
    // Collects new parts until they hold as many bytes as the old one. For 900 bytes, new parts of
    // 400 and 500 match; 400 and 600 overshoot to 1000 and end the carrying. An old part without
    // text takes no new part and ends it as well.
    while (sum < wanted && end < new_count) {
      ZV_TRY_ASSIGN(const std::uint64_t bytes, segment_text_bytes(new_chunks->as_array()[end]));
      sum += bytes;
      ++end;
    }
    if (sum != wanted || end == q) break;
    ZV_TRY_ASSIGN(std::optional<Value> merged, merge_range(fresh.prepared, q, end, gate));
    if (!merged) break;
    if (!fresh.context_tokens) return engine_failure(EngineError::InvalidConfig);
    // The merged request gets its output budget for the fresh context before the comparison, so an
    // old part with another budget does not count as equal.
    ZV_TRY(set_max_output_tokens(*merged, *fresh.context_tokens));
    if (!requests_equal(old_parts[k], *merged)) break;
    const auto check = check_answer(answer->second->raw, *merged);
    if (!check || check->unreadable) break;
    // The copy keeps its index k, which stays right because the old parts [0, k) take the place of
    // the new parts [0, q) below.
    Attempt copy = *answer->second;
    ZV_TRY_ASSIGN(copy.id, documents::new_uuid());
    copy.job_id = fresh.id;
    copy.extra.insert_or_assign(std::string(kResumedFromKey), Value(format_uuid(answer->second->id)));
    carried.push_back(std::move(copy));
    q = end;
  }
  if (!carried.empty()) {
    // With 3 old parts covering the first 5 of 8 new ones, the list becomes those 3 and the last
    // 3, 6 in all. It is built completely before it replaces the list it copies from.
    core::json::Array parts(old_parts.begin(), old_parts.begin() + static_cast<std::ptrdiff_t>(k));
    const core::json::Array& rest = new_chunks->as_array();
    parts.insert(parts.end(), rest.begin() + static_cast<std::ptrdiff_t>(q), rest.end());
    fresh.prepared.set("chunks", Value(std::move(parts)));
  }
  return carried;
}

}  // namespace zelvan::generation_jobs
