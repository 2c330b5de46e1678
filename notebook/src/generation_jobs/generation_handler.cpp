#include "generation_jobs/generation_handler.h"

#include <string>

#include "generation_inputs/image_transfer.h"
#include "generation_jobs/begin_job.h"
#include "generation_jobs/finish_job.h"
#include "generation_jobs/job_actions.h"
#include "generation_jobs/job_listings.h"
#include "generation_jobs/job_store.h"
#include "generation_jobs/job_view.h"
#include "generation_jobs/reconciliation_source.h"
#include "generation_jobs/replanning.h"
#include "reconciliation/step_answer.h"
#include "reconciliation/step_question.h"

namespace zelvan::generation_jobs {

JsonResult run_command(NotebookStore& store, const GenerationCommand& command) {
  BeginTarget target;
  if (const auto* begin = std::get_if<actions::Begin>(&command)) {
    target.recording_id = begin->recording_id;
    return begin_job(store, target, begin->options, begin->switches);
  }
  if (const auto* begin = std::get_if<actions::BeginDocument>(&command)) {
    target.family = Family::Document;
    target.document_id = begin->document_id;
    return begin_job(store, target, begin->options, begin->switches);
  }
  if (const auto* begin = std::get_if<actions::BeginNotebook>(&command)) {
    target.family = Family::Notebook;
    target.notebook_id = begin->notebook_id;
    return begin_job(store, target, begin->options, {});
  }
  if (const auto* begin = std::get_if<actions::BeginDocumentVision>(&command)) {
    target.family = Family::Document;
    target.document_id = begin->document_id;
    target.vision = true;
    target.pdf_vision = begin->pdf_vision;
    target.compact_text_parts = begin->compact_text_parts;
    target.pdf_manifests = begin->pdf_manifests;
    return begin_job(store, target, begin->options, begin->switches);
  }
  if (const auto* attempt = std::get_if<actions::Attempt>(&command)) {
    return open_attempt_at(store, attempt->job_id, attempt->index);
  }
  if (const auto* checkpoint = std::get_if<actions::Checkpoint>(&command)) {
    return save_checkpoint(store, checkpoint->attempt_id, checkpoint->raw, checkpoint->complete);
  }
  if (const auto* finish = std::get_if<actions::Finish>(&command)) return finish_job(store, *finish);
  if (const auto* get = std::get_if<actions::Get>(&command)) {
    ZV_TRY_ASSIGN(const Job job, load_job(store, get->job_id));
    return job_view(store, job);
  }
  if (const auto* replan = std::get_if<actions::Rebudget>(&command)) {
    return rebudget(store, replan->job_id,
                    Budgets{replan->context_tokens, replan->chunk_bytes, replan->execution_model_id,
                            replan->token_groups, replan->max_input_tokens});
  }
  if (const auto* preview = std::get_if<actions::MergePreview>(&command)) {
    return preview_merge(store, preview->job_id, preview->start, preview->end);
  }
  if (const auto* ledger = std::get_if<actions::EventsLedgerState>(&command)) {
    return events_ledger_state(store, ledger->job_id, ledger->index);
  }
  if (const auto* preview = std::get_if<actions::ReconciliationPreview>(&command)) {
    ZV_TRY_ASSIGN(const Job job, load_job(store, preview->job_id));
    ZV_TRY_ASSIGN(const reconciliation::ReconciliationState state, reconciliation_state(store, job));
    return reconciliation::state_to_json(state);
  }
  if (const auto* step = std::get_if<actions::ReconciliationStep>(&command)) {
    ZV_TRY_ASSIGN(const Job job, load_job(store, step->job_id));
    ZV_TRY_ASSIGN(const reconciliation::ReconciliationState state, reconciliation_state(store, job));
    return reconciliation::build_step_question(state, step->chunk, step->prior);
  }
  if (const auto* select = std::get_if<actions::ReconciliationSelectStep>(&command)) {
    ZV_TRY_ASSIGN(const Job job, load_job(store, select->job_id));
    ZV_TRY_ASSIGN(const reconciliation::ReconciliationState state, reconciliation_state(store, job));
    ZV_TRY_ASSIGN(const reconciliation::ReconciliationPlan plan,
                  reconciliation::apply_step_answer(state, select->chunk, select->snapshot, select->prior,
                                                    select->responses));
    return reconciliation::plan_to_value(plan);
  }
  if (const auto* list = std::get_if<actions::List>(&command)) {
    return list_recording_attempts(store, list->recording_id, list->before);
  }
  if (const auto* list = std::get_if<actions::ListDocument>(&command)) {
    return list_document_attempts(store, list->document_id, list->before);
  }
  if (const auto* outputs = std::get_if<actions::Outputs>(&command)) {
    return list_document_outputs(store, outputs->document_id, outputs->before);
  }
  if (const auto* start = std::get_if<actions::ImageStart>(&command)) {
    return generation_inputs::image_start(store, start->job_id, start->index, start->source_id);
  }
  if (const auto* step = std::get_if<actions::ImageStep>(&command)) {
    return generation_inputs::image_step(store, step->ticket);
  }
  if (const auto* release = std::get_if<actions::ImageRelease>(&command)) {
    return generation_inputs::image_release(store, release->ticket);
  }
  return engine_failure(EngineError::UnsupportedVersion,
                        "generation_job." + std::string(kGenerationActions[command.index()]));
}

}  // namespace zelvan::generation_jobs
