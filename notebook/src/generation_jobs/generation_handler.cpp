/*
 * Carries out one parsed generation command: std::visit picks the case for the command's action,
 * and that case copies the action's fields into a call on the job code, which does the reading and
 * storing. The four ways to begin a job fill a BeginTarget and meet in begin_job, differing in the
 * target's family, its id and the switches passed on. The three reconciliation cases go through a
 * shared lambda that first loads the job and works out its state. Nothing is kept here between
 * calls: what lasts is in the store, and a failure comes back in the JsonResult.
 */
#include "generation_jobs/generation_handler.h"

#include <variant>

#include "common/overloaded.h"
#include "generation/reconciliation/step_answer.h"
#include "generation/reconciliation/step_question.h"
#include "generation_inputs/image_transfer.h"
#include "generation_jobs/begin_job.h"
#include "generation_jobs/finish_job.h"
#include "generation_jobs/job_actions.h"
#include "generation_jobs/job_listings.h"
#include "generation_jobs/job_view.h"
#include "generation_jobs/reconciliation_source.h"
#include "generation_jobs/replanning.h"
#include "generation_store/job_store.h"

namespace zelvan::generation_jobs {

// The lambdas capture the store and the command by reference, which holds because the visit is
// over before this function returns. None of them may be stored or run later.
JsonResult run_command(NotebookStore& store, const GenerationCommand& command) {
  // The reconciliation actions read the state of the job they name.
  const auto with_state = [&](const Uuid& job_id, auto&& then) -> JsonResult {
    // Both steps leave with their own error, so an unknown job id ends in the failure of the load,
    // and `then` runs on a state that was worked out in full.
    ZV_TRY_ASSIGN(const Job job, load_job(store, job_id));
    ZV_TRY_ASSIGN(const reconciliation::ReconciliationState state, reconciliation_state(store, job));
    // The state is a local passed by reference: `then` has to finish its JSON result before it
    // returns and must not keep the reference.
    return then(state);
  };
  // Every action has its case: one without fails to compile.
  return std::visit(
      core::Overloaded{
          [&](const actions::Begin& begin) {
            // The family stays at BeginTarget's default here; the document and notebook cases
            // below have to set theirs.
            BeginTarget target;
            target.recording_id = begin.recording_id;
            return begin_job(store, target, begin.options, begin.switches);
          },
          [&](const actions::BeginDocument& begin) {
            BeginTarget target;
            target.family = Family::Document;
            target.document_id = begin.document_id;
            return begin_job(store, target, begin.options, begin.switches);
          },
          [&](const actions::BeginNotebook& begin) {
            BeginTarget target;
            target.family = Family::Notebook;
            target.notebook_id = begin.notebook_id;
            // Notebook jobs take options but no switches, so an empty set is passed.
            return begin_job(store, target, begin.options, {});
          },
          [&](const actions::BeginDocumentVision& begin) {
            // The family is the same as for a plain document job. The vision flag tells begin_job
            // the two apart, and the PDF fields travel in the target, not in the options.
            BeginTarget target;
            target.family = Family::Document;
            target.document_id = begin.document_id;
            target.vision = true;
            target.pdf_vision = begin.pdf_vision;
            target.compact_text_parts = begin.compact_text_parts;
            target.pdf_manifests = begin.pdf_manifests;
            return begin_job(store, target, begin.options, begin.switches);
          },
          [&](const actions::Attempt& attempt) { return open_attempt_at(store, attempt.job_id, attempt.index); },
          [&](const actions::Checkpoint& checkpoint) {
            return save_checkpoint(store, checkpoint.attempt_id, checkpoint.raw, checkpoint.complete);
          },
          [&](const actions::Finish& finish) { return finish_job(store, finish); },
          [&](const actions::Get& get) -> JsonResult {
            ZV_TRY_ASSIGN(const Job job, load_job(store, get.job_id));
            return job_view(store, job);
          },
          [&](const actions::Rebudget& replan) {
            // Budgets is filled by position, so this list has to follow the order of its fields.
            return rebudget(store, replan.job_id,
                            Budgets{replan.context_tokens, replan.chunk_bytes, replan.execution_model_id,
                                    replan.token_groups, replan.max_input_tokens});
          },
          [&](const actions::MergePreview& preview) {
            return preview_merge(store, preview.job_id, preview.start, preview.end);
          },
          [&](const actions::EventsLedgerState& ledger) {
            return events_ledger_state(store, ledger.job_id, ledger.index);
          },
          [&](const actions::ReconciliationPreview& preview) {
            return with_state(preview.job_id, [](const reconciliation::ReconciliationState& state) -> JsonResult {
              return reconciliation::state_to_json(state);
            });
          },
          [&](const actions::ReconciliationStep& step) {
            return with_state(step.job_id, [&](const reconciliation::ReconciliationState& state) -> JsonResult {
              return reconciliation::build_step_question(state, step.chunk, step.prior);
            });
          },
          [&](const actions::ReconciliationSelectStep& select) {
            return with_state(select.job_id, [&](const reconciliation::ReconciliationState& state) -> JsonResult {
              // The runner's answers become a plan that is handed straight back, with no write to
              // the store. To have it kept, the caller sends it along with its finish.
              ZV_TRY_ASSIGN(const reconciliation::ReconciliationPlan plan,
                            reconciliation::apply_step_answer(state, select.chunk, select.snapshot, select.prior,
                                                              select.responses));
              return reconciliation::plan_to_value(plan);
            });
          },
          [&](const actions::List& list) { return list_recording_attempts(store, list.recording_id, list.before); },
          [&](const actions::ListDocument& list) {
            return list_document_attempts(store, list.document_id, list.before);
          },
          [&](const actions::Outputs& outputs) {
            return list_document_outputs(store, outputs.document_id, outputs.before);
          },
          [&](const actions::ImageStart& start) {
            return generation_inputs::image_start(store, start.job_id, start.index, start.source_id);
          },
          [&](const actions::ImageStep& step) { return generation_inputs::image_step(store, step.ticket); },
          [&](const actions::ImageRelease& release) { return generation_inputs::image_release(store, release.ticket); },
      },
      command);
}

}  // namespace zelvan::generation_jobs
