#include "generation_jobs/finish_job.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "document_generation/document_generation.h"
#include "generation_jobs/answer_checks.h"
#include "generation_jobs/attempt_answers.h"
#include "generation_jobs/job_store.h"
#include "generation_jobs/plan_ranges.h"
#include "json/write.h"
#include "notebook_overview/overview_store.h"
#include "notes/note_content.h"
#include "notes/notes_ops.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

bool is_true(const Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

Value counts(std::uint64_t completed, std::uint64_t total) {
  Value answer = Value::object();
  answer.set("completed", completed);
  answer.set("total", total);
  answer.set("partial", completed != total);
  return answer;
}

// The sorted distinct models of the answers, joined by " + ".
std::string answer_models(std::span<const Attempt* const> answers, std::string_view fallback) {
  std::set<std::string> models;
  for (std::string_view model : attempt_models(answers, fallback)) models.emplace(model);
  std::string joined;
  for (const std::string& model : models) joined += (joined.empty() ? "" : " + ") + model;
  return joined;
}

// Whether finishing this plan needs a stage this build does not have: the
// task-requirement questions, the events ledger, reconcile batches, the
// summary synthesis, or source-bound records.
bool needs_other_stages(const Value& plan, bool every_part_answered, bool model_summary, std::size_t parts) {
  const Value* format = plan.find("output_format");
  const bool text_format = format != nullptr && format->is_string() && format->as_string() == "notes-text-v1";
  return plan.find("summary_synthesis") != nullptr || plan.find("task_requirements") != nullptr ||
         plan.find("reconcile") != nullptr || is_true(plan.find("events_text")) ||
         is_true(plan.find("source_bound_records")) ||
         (every_part_answered && is_true(plan.find("task_requirements_enabled"))) ||
         (every_part_answered && parts >= 2 && (model_summary || text_format));
}

constexpr std::string_view kDefaultTitle = "Generated notes";

// What a part request's answer may cite: its segments, then its images.
std::vector<std::string> evidence_of(const Value& request) {
  std::vector<std::string> ids;
  const auto add = [&](const Value* list, std::string_view key) {
    if (list == nullptr || !list->is_array()) return;
    for (const Value& entry : list->as_array()) {
      const Value* id = entry.is_object() ? entry.find(key) : nullptr;
      if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
    }
  };
  add(request.find("segments"), "id");
  add(request.find("images"), "source_id");
  return ids;
}

// The answer read as draft notes; only answers whose contract is judged
// here can be read.
EngineResult<note_record::DraftNotes> read_answer(const Attempt& answer, const Value& request) {
  ZV_TRY(check_answer(answer.raw, request));
  return notes::read_note_content(answer.raw, evidence_of(request), kDefaultTitle);
}

EngineResult<note_record::DraftNotes> merged_drafts(std::span<const Attempt* const> answers,
                                                    const core::json::Array& requests) {
  std::optional<note_record::DraftNotes> merged;
  for (const Attempt* answer : answers) {
    ZV_TRY_ASSIGN(note_record::DraftNotes draft, read_answer(*answer, requests[answer->index]));
    if (!merged) {
      merged = std::move(draft);
      continue;
    }
    notes::append_draft_items(*merged, std::move(draft));
  }
  if (!merged) return engine_failure(EngineError::InvalidModelOutput);
  // Outside events jobs and reconciliation the merged notes carry no metadata.
  merged->other_members.clear();
  notes::normalize_draft_notes(*merged);
  return std::move(*merged);
}

EngineResult<Uuid> document_output_id(const Job& job, std::span<const Attempt* const> used) {
  Value ids = Value::array();
  for (const Attempt* answer : used) ids.push(format_uuid(answer->id));
  const auto id = core::domain::derive_content_id(
      Value(core::json::Array{Value("document-output-v1"), Value(format_uuid(job.id)), std::move(ids)}));
  if (!id) return engine_failure(EngineError::Json, "output id not derivable");
  return *id;
}

EngineResult<bool> document_output_stored(NotebookStore& store, const Uuid& id) {
  auto loaded = document_generation::load_generation(store, id);
  if (loaded) return true;
  const EngineError& error = loaded.error();
  if (error == EngineError::NotFound || error == EngineError::AuthenticationFailed ||
      error == EngineError::ObjectTooLarge || error == EngineError::Json) {
    return false;
  }
  return core::Unexpected<EngineError>{error};
}

EngineResult<void> store_document_output(NotebookStore& store, const Job& job, const Uuid& id,
                                         std::span<const Attempt* const> used, const core::json::Array& requests,
                                         std::uint64_t total_chunks) {
  const Value* sources = job.prepared.find("sources");
  if (sources == nullptr || !sources->is_object()) return engine_failure(EngineError::InvalidEvidence);
  document_generation::DocumentGeneration generation;
  generation.id = id;
  generation.document_id = *job.document_id;
  generation.job_id = job.id;
  generation.created_at_unix_ms = job.created_at;
  generation.model_id = answer_models(used, job.model_id);
  generation.completed_chunks = used.size();
  generation.total_chunks = total_chunks;
  ZV_TRY_ASSIGN(generation.draft, merged_drafts(used, requests));
  generation.sources = *sources;
  if (const Value* omissions = job.prepared.find("omissions"); omissions != nullptr && omissions->is_array()) {
    generation.omissions = *omissions;
  }
  return document_generation::save_generation(store, generation);
}

EngineResult<void> store_recording_output(NotebookStore& store, const Job& job, std::span<const Attempt* const> used,
                                          const core::json::Array& requests, std::uint64_t total_chunks,
                                          std::int64_t now_ms) {
  const Value* revision = job.prepared.find("revision_id");
  if (revision == nullptr || !revision->is_string()) return engine_failure(EngineError::InvalidEvidence);
  std::vector<std::string> drafts;
  for (const Attempt* answer : used) {
    ZV_TRY_ASSIGN(const note_record::DraftNotes draft, read_answer(*answer, requests[answer->index]));
    auto text = core::json::write(note_record::draft_notes_to_value(draft));
    if (!text) return engine_failure(EngineError::Json, "draft notes not writable");
    drafts.push_back(std::move(*text));
  }
  ZV_TRY(notes::save_generated(store, job.recording_id, revision->as_string(), drafts, answer_models(used, job.model_id),
                               now_ms, notes::JobFacts{job.id, used.size(), total_chunks}));
  return {};
}

}  // namespace

JsonResult finish_job(NotebookStore& store, const actions::Finish& finish) {
  ZV_TRY_ASSIGN(const Job job, load_job(store, finish.job_id));
  if (finish.reconciliation) return engine_failure(EngineError::UnsupportedVersion, "reconciliation of answers");
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  const core::json::Array& requests = chunks->as_array();
  std::vector<const Attempt*> answers;  // in part order
  for (std::uint64_t index = 0; index < requests.size(); ++index) {
    const auto found = std::find_if(attempts.begin(), attempts.end(),
                                    [&](const Attempt& a) { return a.index == index && a.complete; });
    if (found != attempts.end()) answers.push_back(&*found);
  }
  const std::uint64_t completed = answers.size();
  const std::uint64_t total = requests.size();
  const bool every_part_answered = completed == total;

  if (family_of(job) == Family::Notebook) {
    if (!every_part_answered) return counts(completed, total);
    ZV_TRY_ASSIGN(const bool stored, notebook_overview::has_model_output_for_job(store, *job.notebook_id, job.id));
    if (stored) return counts(completed, total);
    return engine_failure(EngineError::UnsupportedVersion, "notebook overviews from generation jobs");
  }

  const std::string models = answer_models(answers, job.model_id);
  const bool model_summary =
      finish.synthesize_summary && job.model_id.starts_with("gemma/") && models == job.model_id;
  if (needs_other_stages(job.prepared, every_part_answered, model_summary, requests.size())) {
    return engine_failure(EngineError::UnsupportedVersion, "further stages of this plan");
  }
  ZV_TRY_ASSIGN(const std::uint64_t source_end, summary_synthesis::plan_source_end(job.prepared));
  std::vector<const Attempt*> used;
  for (const Attempt* answer : answers) {
    if (answer->index < source_end) used.push_back(answer);
  }
  if (used.empty()) return counts(completed, total);

  if (family_of(job) == Family::Document) {
    ZV_TRY_ASSIGN(const Uuid id, document_output_id(job, used));
    ZV_TRY_ASSIGN(const bool stored, document_output_stored(store, id));
    if (!stored) ZV_TRY(store_document_output(store, job, id, used, requests, source_end));
  } else {
    ZV_TRY_ASSIGN(const bool stored, has_stored_output(store, job, used.size()));
    if (!stored) ZV_TRY(store_recording_output(store, job, used, requests, source_end, finish.now_ms));
  }
  return counts(completed, total);
}

}  // namespace zelvan::generation_jobs
