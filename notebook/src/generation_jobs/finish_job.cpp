/*
 * Turns the complete attempts of a job into a stored output and decides whether its plan needs
 * another request. Each call loads the job and its attempts anew, so progress between calls lives
 * in the plan (prepared): a step that appends requests stores the plan and answers a "continue"
 * view, otherwise the completed and total counts are answered. Recording and document jobs pass
 * through task requirements, output, ledger reconciling for events, then summary, so an output can
 * be stored before the later stages are asked. Notebook jobs branch off early and store nothing
 * until every part is answered.
 */
#include "generation_jobs/finish_job.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automations/ready_events.h"
#include "document_generation/document_generation.h"
#include "events_contract/ledger_reading.h"
#include "generation/job_records/attempt_answers.h"
#include "generation/note_content.h"
#include "generation/note_delta/answers.h"
#include "generation/note_delta/draft_answers.h"
#include "generation/note_delta/evidence.h"
#include "generation/reconcile_pass/groups.h"
#include "generation/reconcile_pass/ledger_pass.h"
#include "generation/reconciliation/plan_notes.h"
#include "generation/summary_synthesis/events_notes.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "generation/summary_synthesis/summary_stage.h"
#include "generation/summary_synthesis/synthesis_plan.h"
#include "generation/task_requirements/task_requirements.h"
#include "generation_jobs/job_view.h"
#include "generation_jobs/reconciliation_source.h"
#include "generation_store/job_store.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebook_overview/overview_result.h"
#include "notes/notes_ops.h"
#include "sql/transaction.h"
#include "text/unicode.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

// Takes the result of find directly: a missing member, or one that is not a boolean, counts as
// false.
bool is_true(const Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// With 3 of 4 answered, partial is true; with 4 of 4, or 0 of 0, it is false.
Value counts(std::uint64_t completed, std::uint64_t total) {
  Value answer = Value::object();
  answer.set("completed", completed);
  answer.set("total", total);
  answer.set("partial", completed != total);
  return answer;
}

// The sorted distinct models of the answers, joined by " + ".
std::string answer_models(std::span<const Attempt* const> answers, std::string_view fallback) {
  // The set both sorts and drops repeats: models b, a, b come out as "a + b". A single model stays
  // as its plain id, which finish_job relies on when it compares the result with the job's model.
  std::set<std::string> models;
  for (std::string_view model : attempt_models(answers, fallback)) models.emplace(model);
  std::string joined;
  for (const std::string& model : models) joined += (joined.empty() ? "" : " + ") + model;
  return joined;
}

// Draft notes from their JSON text.
EngineResult<note_record::DraftNotes> read_draft(std::string_view text) {
  auto draft = note_record::parse_draft_notes(text);
  if (!draft) return engine_failure(EngineError::Json, "answer does not read as draft notes");
  return std::move(*draft);
}

// An answer that cannot be read, or a title of white space alone, gives false rather than an
// error, so output_drafts then keeps the title the first draft already has.
bool has_title(std::string_view answer, const Value& request) {
  auto items = note_delta::output_to_items(answer, request);
  if (!items) return false;
  auto value = core::json::parse(*items);
  const Value* title = value && value->is_object() ? value->find("title") : nullptr;
  return title != nullptr && title->is_string() && !core::text::trim_white_space(title->as_string()).empty();
}

// A reconciliation plan the runner settled, with the state it rests on.
struct Settled {
  reconciliation::ReconciliationState state;
  reconciliation::ReconciliationPlan plan;
  std::string digest;
};

// (index, raw text) of every answer, in part order.
std::vector<reconcile_pass::AnsweredRequest> answered_requests(const std::vector<const Attempt*>& answers) {
  // The raw texts go along with their index in the plan, because the answers may have gaps: with
  // parts 0 and 2 answered, the second entry still belongs to request 2.
  std::vector<reconcile_pass::AnsweredRequest> listed;
  listed.reserve(answers.size());
  for (const Attempt* answer : answers) listed.push_back({answer->index, answer->raw});
  return listed;
}

// The events stage's statistics the planner left in the plan.
Value deduped_metadata(const Value& deduped) {
  Value copied = Value::object();
  for (std::string_view key : {"sentences", "sentences_dropped", "bytes_before", "bytes_after"}) {
    const Value* value = deduped.is_object() ? deduped.find(key) : nullptr;
    // A statistic the plan lacks is still set, with a default Value, so the four keys are present
    // in every result.
    copied.set(key, value != nullptr ? *value : Value());
  }
  const Value* dropped = deduped.is_object() ? deduped.find("segments_dropped") : nullptr;
  // The plan holds a list here, and only its length is kept: three dropped segments become 3, and
  // a missing or differently shaped member becomes 0.
  copied.set("segments_dropped",
             static_cast<std::uint64_t>(dropped != nullptr && dropped->is_array() ? dropped->as_array().size() : 0));
  return copied;
}

// The notes of an events job: its ledger, with the groups of an answered
// reconcile pass folded in.
EngineResult<note_record::DraftNotes> events_draft(const Job& job, const std::vector<const Attempt*>& answers,
                                                   std::uint64_t source_end) {
  // finish_job refuses a plan without a "chunks" list before it gets here, so the member is used
  // without a check.
  const core::json::Array& requests = job.prepared.find("chunks")->as_array();
  std::vector<events_contract::AnswerRecord> records;
  for (const Attempt* answer : answers) {
    // Answers at or past source_end belong to later stages and are not lines of the ledger.
    if (answer->index < source_end) records.push_back({answer->index, answer->raw});
  }
  events_contract::EventsLedger ledger = events_contract::read_events_ledger(requests, 0, source_end, records);
  // This gets all the answers, not just the source ones, since the reconcile answers sit after the
  // source parts. When no groups can be read the ledger is used as it stands, without failing the
  // output.
  const auto groups = reconcile_pass::read_reconcile_answers(job.prepared, answered_requests(answers));
  if (groups) reconcile_pass::apply_reconcile_groups(ledger.state, *groups);
  ZV_TRY_ASSIGN(note_record::DraftNotes draft, events_contract::parse_events_output(ledger, requests));
  const auto [start, end] = reconcile_range(job.prepared).value_or(std::pair<std::uint64_t, std::uint64_t>(0, 0));
  // An empty range, start equal to end, means that the pass asked nothing, so no reconcile counts
  // are reported for it.
  if (groups && end > start) {
    Value counts = Value::object();
    counts.set("task_groups", static_cast<std::uint64_t>(groups->task_groups.size()));
    counts.set("decision_groups", static_cast<std::uint64_t>(groups->decision_groups.size()));
    counts.set("question_groups", static_cast<std::uint64_t>(groups->question_groups.size()));
    draft.other_members.push_back({"events_reconciled", std::move(counts)});
  }
  if (const Value* deduped = job.prepared.find("events_deduped")) {
    draft.other_members.push_back({"events_deduped", deduped_metadata(*deduped)});
  }
  return draft;
}

// What the output is made of: the answers of the source parts (one ledger
// for an events job) with the task requirement answers written into their
// actions and a settled plan applied and, once the title-and-summary stage
// is answered, its summary in place of the first draft's and no summary in
// the others.

EngineResult<std::vector<note_record::DraftNotes>> output_drafts(const Job& job, const std::vector<const Attempt*>& answers,
                                                                 std::uint64_t source_end, const Attempt* summary,
                                                                 const std::optional<Settled>& settled) {
  const core::json::Array& requests = job.prepared.find("chunks")->as_array();
  std::vector<note_record::DraftNotes> drafts;
  if (is_true(job.prepared.find("events_text"))) {
    ZV_TRY_ASSIGN(note_record::DraftNotes draft, events_draft(job, answers, source_end));
    drafts.push_back(std::move(draft));
  } else {
    ZV_TRY_ASSIGN(const std::vector<task_requirements::RequestNotes> notes,
                  source_notes(job.prepared, answers, source_end));
    std::vector<std::string> texts;
    for (const task_requirements::RequestNotes& note : notes) texts.push_back(note.notes);
    // The plan works on the JSON texts, so it has to be applied before they are read into drafts;
    // the texts are copies, which leaves the notes themselves unchanged.
    if (settled) ZV_TRY(reconciliation::apply_plan_to_notes(settled->state, settled->plan, texts));
    for (const std::string& text : texts) {
      ZV_TRY_ASSIGN(note_record::DraftNotes draft, read_draft(text));
      drafts.push_back(std::move(draft));
    }
  }
  if (summary != nullptr && !drafts.empty()) {
    // The index is within bounds because finish_job picks its answers by walking this same list.
    // The summary has to be read against the request it answered.
    const Value& request = requests[summary->index];
    ZV_TRY_ASSIGN(note_record::DraftNotes synthesized, summary_synthesis::read_answer_notes(summary->raw, request));
    // Checked before the drafts' own summaries are cleared, so a stage answer without a summary
    // fails the output instead of leaving it with none.
    if (synthesized.summary.empty()) return engine_failure(EngineError::InvalidModelOutput, "last stage gave no summary");
    for (note_record::CitedText& item : synthesized.summary) ZV_TRY(summary_synthesis::resolve_lineage(item, job.prepared));
    // The new summary speaks for the whole source. Without this step the summaries of the separate
    // parts would remain beside it.
    for (note_record::DraftNotes& draft : drafts) draft.summary.clear();
    drafts.front().summary = std::move(synthesized.summary);
    // Only a stage that worked from the events state was asked for a title.
    const Value* stage = job.prepared.find("summary_synthesis");
    if (stage != nullptr && is_true(stage->find("events")) && has_title(summary->raw, request)) {
      drafts.front().title = std::move(synthesized.title);
    }
  }
  return drafts;
}

// Only a string member with exactly this text counts; a draft without the member is taken as
// having its own outline.
bool derived_outline(const note_record::DraftNotes& draft) {
  const auto origin = std::find_if(draft.other_members.begin(), draft.other_members.end(),
                                   [](const core::json::Member& m) { return m.name == "outline_origin"; });
  return origin != draft.other_members.end() && origin->value.is_string() &&
         origin->value.as_string() == "derived_categories_v1";
}

EngineResult<note_record::DraftNotes> merged_drafts(std::vector<note_record::DraftNotes> drafts, bool events,
                                                    bool reconciled) {
  if (drafts.empty()) return engine_failure(EngineError::InvalidModelOutput);
  // Has to be worked out before the first draft is moved from. One draft without the mark is
  // enough to make it false, and then the outline is not rebuilt.
  const bool derived = std::all_of(drafts.begin(), drafts.end(), derived_outline);
  // Reconciled notes keep the metadata of every part (a later key replacing
  // an earlier one), events notes their ledger's, other notes none.
  Value metadata = Value::object();
  if (reconciled) {
    // Also runs before the moves below. If two parts both carry a key, the value of the later part
    // stays.
    for (const note_record::DraftNotes& draft : drafts) {
      for (const core::json::Member& m : draft.other_members) metadata.set(m.name, m.value);
    }
  }
  note_record::DraftNotes merged = std::move(drafts.front());
  // Starts at 1 because draft 0 is already the base. Drafts are appended in part order, which
  // keeps the items in the order of the source.
  for (std::size_t k = 1; k < drafts.size(); ++k) notes::append_draft_items(merged, std::move(drafts[k]));
  if (reconciled) {
    merged.other_members = std::move(metadata.as_object());
  } else if (!events) {
    merged.other_members.clear();
  }
  if (derived) {
    // The mark was just cleared for these plain notes, so it is put back. In the other two cases
    // it is still among the members kept, and adding it would double it.
    if (!events && !reconciled) merged.other_members.push_back({"outline_origin", Value("derived_categories_v1")});
    // Comes after the appending, so that the outline is built from the items of all parts and not
    // from those of the first.
    note_delta::rebuild_derived_outline(merged);
  }
  if (!events) notes::normalize_draft_notes(merged);
  return merged;
}

EngineResult<Uuid> document_output_id(const Job& job, std::span<const Attempt* const> used,
                                      const std::optional<Settled>& settled) {
  // The id follows from the job, the answers used in their order, and the settled plan's digest.
  // Finishing again with the same answers gives the same id, which finds the stored output; one
  // more answer or another plan gives a new id and so a separate output.
  Value ids = Value::array();
  for (const Attempt* answer : used) ids.push(format_uuid(answer->id));
  core::json::Array parts{Value("document-output-v1"), Value(format_uuid(job.id)), std::move(ids)};
  if (settled) parts.push_back(Value(settled->digest));
  const auto id = core::domain::derive_content_id(Value(std::move(parts)));
  if (!id) return engine_failure(EngineError::Json, "output id not derivable");
  return *id;
}

EngineResult<bool> document_output_stored(NotebookStore& store, const Uuid& id) {
  auto loaded = document_generation::load_generation(store, id);
  if (loaded) return true;
  const EngineError& error = loaded.error();
  // An output that is absent or cannot be read back counts as not stored, so the caller builds it
  // again under the same id. Any other error ends the finish, since it does not tell whether the
  // output is there.
  if (error == EngineError::NotFound || error == EngineError::AuthenticationFailed ||
      error == EngineError::ObjectTooLarge || error == EngineError::Json) {
    return false;
  }
  return core::Unexpected<EngineError>{error};
}

EngineResult<void> store_document_output(NotebookStore& store, const Job& job, const Uuid& id,
                                         std::span<const Attempt* const> used,
                                         std::vector<note_record::DraftNotes> drafts, std::uint64_t total_chunks,
                                         bool reconciled) {
  // The sources are required, while the omissions further down are optional and left at their
  // default when the plan has no such list.
  const Value* sources = job.prepared.find("sources");
  if (sources == nullptr || !sources->is_object()) return engine_failure(EngineError::InvalidEvidence);
  document_generation::DocumentGeneration generation;
  generation.id = id;
  generation.document_id = *job.document_id;
  generation.job_id = job.id;
  // The time of the job, not of this call, so building the same id again gives the same time.
  generation.created_at_unix_ms = job.created_at;
  generation.model_id = answer_models(used, job.model_id);
  // This is the number of answers used for the output, which can be lower than the number of
  // answers the job has.
  generation.completed_chunks = used.size();
  generation.total_chunks = total_chunks;
  ZV_TRY_ASSIGN(generation.draft, merged_drafts(std::move(drafts), is_true(job.prepared.find("events_text")), reconciled));
  generation.sources = *sources;
  if (const Value* omissions = job.prepared.find("omissions"); omissions != nullptr && omissions->is_array()) {
    generation.omissions = *omissions;
  }
  return document_generation::save_generation(store, generation);
}

EngineResult<void> store_recording_output(NotebookStore& store, const Job& job, std::span<const Attempt* const> used,
                                          const std::vector<note_record::DraftNotes>& drafts,
                                          std::uint64_t total_chunks, std::int64_t now_ms) {
  const Value* revision = job.prepared.find("revision_id");
  if (revision == nullptr || !revision->is_string()) return engine_failure(EngineError::InvalidEvidence);
  std::vector<std::string> texts;
  // Unlike a document's output, the drafts are not merged here: each is written as its own text,
  // and one that cannot be written stops the save before anything is stored.
  for (const note_record::DraftNotes& draft : drafts) {
    auto text = core::json::write(note_record::draft_notes_to_value(draft));
    if (!text) return engine_failure(EngineError::Json, "draft notes not writable");
    texts.push_back(std::move(*text));
  }
  ZV_TRY(notes::save_generated(store, job.recording_id, revision->as_string(), texts, answer_models(used, job.model_id),
                               now_ms, notes::JobFacts{job.id, used.size(), total_chunks}));
  return {};
}

// Stores the plan with its new stage and answers the view the runner goes on with.
JsonResult continue_with(NotebookStore& store, const Job& job) {
  // The plan is stored before its view is made, so the runner is never handed a request that the
  // stored job does not have.
  ZV_TRY(update_job(store, job));
  ZV_TRY_ASSIGN(Value view, job_view(store, job));
  Value answer = Value::object();
  answer.set("continue", std::move(view));
  return answer;
}

}  // namespace

JsonResult finish_job(NotebookStore& store, const actions::Finish& finish) {
  ZV_TRY_ASSIGN(const Job job, load_job(store, finish.job_id));
  std::optional<Settled> settled;
  if (finish.reconciliation) {
    // The state is built from the job as stored, before any request is appended to a copy of its
    // plan. The digest later tells this output apart from one made of the same answers without the
    // plan.
    ZV_TRY_ASSIGN(reconciliation::ReconciliationState state, reconciliation_state(store, job));
    settled = Settled{std::move(state), *finish.reconciliation, reconciliation::plan_digest(*finish.reconciliation)};
  }
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  const core::json::Array& requests = chunks->as_array();
  std::vector<const Attempt*> answers;  // in part order
  for (std::uint64_t index = 0; index < requests.size(); ++index) {
    // Incomplete attempts are passed over, and the first complete one for an index is taken, so a
    // part counts once however often it was tried. The pointers refer into attempts, which must
    // stay unchanged while answers is in use.
    const auto found = std::find_if(attempts.begin(), attempts.end(),
                                    [&](const Attempt& a) { return a.index == index && a.complete; });
    if (found != attempts.end()) answers.push_back(&*found);
  }
  const std::uint64_t completed = answers.size();
  const std::uint64_t total = requests.size();
  const bool every_part_answered = completed == total;

  if (family_of(job) == Family::Notebook) {
    if (!every_part_answered) return counts(completed, total);
    // A job that already has its version stops here, so finishing it twice neither stores a second
    // one nor appends another level.
    ZV_TRY_ASSIGN(const bool stored, notebook_overview::has_model_output_for_job(store, *job.notebook_id, job.id));
    if (stored) return counts(completed, total);
    // Either one more reduce level is appended to the plan, or the version is stored.
    const std::vector<notebook_overview::ChunkAnswer> pairs = attempt_answer_pairs(answers);
    // The call below may extend the plan, so it works on a copy; the copy is stored only when
    // there is more to ask.
    Job staged = job;
    ZV_TRY_ASSIGN(const bool more,
                  notebook_overview::finish_overview_job(store, *job.notebook_id, job.id,
                                                         answer_models(answers, job.model_id), staged.prepared, pairs,
                                                         finish.now_ms));
    if (more) return continue_with(store, staged);
    return counts(completed, total);
  }

  const std::string models = answer_models(answers, job.model_id);
  // Holds only if the answers came from the job's own model alone: two models join as "x + y",
  // which does not equal the single id.
  const bool model_summary =
      finish.synthesize_summary && job.model_id.starts_with("gemma/") && models == job.model_id;
  const bool events = is_true(job.prepared.find("events_text"));

  // The task requirement questions come first, once every part is answered.
  if (every_part_answered && !settled) {
    std::vector<task_requirements::Answer> listed;
    for (const Attempt* answer : answers) listed.push_back({answer->index, answer->raw});
    Job staged = job;
    ZV_TRY_ASSIGN(const bool appended, task_requirements::build_requirements_request(
                                           staged.prepared, listed, note_delta::answer_to_draft_notes));
    // Returns before any output is stored, so the notes wait for the requirement answers.
    if (appended) return continue_with(store, staged);
  }

  ZV_TRY_ASSIGN(const std::uint64_t source_end, summary_synthesis::plan_source_end(job.prepared));
  // The answer of the last title-and-summary stage, a single request.
  const Attempt* summary = nullptr;
  // A stage of several requests is an intermediate one, whose answers still have to be combined,
  // so only a stage of one request can give the final summary.
  if (const auto stage = summary_synthesis::plan_stage(job.prepared); stage && stage->count == 1) {
    const auto found = std::find_if(answers.begin(), answers.end(),
                                    [&](const Attempt* a) { return a->index == stage->start; });
    if (found != answers.end()) summary = *found;
  }
  const auto reconcile = reconcile_range(job.prepared);
  // Later answers belong to the output only when they can shape it. Say source_end is 3 and the
  // plan has 4 requests, the last one for the summary: before it is answered the output is 3 of 3,
  // afterwards 4 of 4. With requirements enabled or a reconcile range that is not empty, all
  // requests count from the start.
  const bool every_answer = summary != nullptr || task_requirements::requirements_enabled(job.prepared) ||
                            (reconcile && reconcile->second > reconcile->first);
  std::vector<const Attempt*> used;
  for (const Attempt* answer : answers) {
    if (every_answer || answer->index < source_end) used.push_back(answer);
  }
  const std::uint64_t output_total = every_answer ? total : source_end;
  // Answers of later stages alone make no notes, so without at least one answered source part
  // nothing is stored.
  const bool some_source = std::any_of(used.begin(), used.end(), [&](const Attempt* a) { return a->index < source_end; });

  if (some_source) {
    if (family_of(job) == Family::Document) {
      // The id needs only the answers and the digest, so a repeated finish learns that the output
      // exists without building the drafts.
      ZV_TRY_ASSIGN(const Uuid id, document_output_id(job, used, settled));
      ZV_TRY_ASSIGN(const bool stored, document_output_stored(store, id));
      if (!stored) {
        ZV_TRY_ASSIGN(std::vector<note_record::DraftNotes> drafts,
                      output_drafts(job, answers, source_end, summary, settled));
        // The new output may now be the one in force: its tasks and events are
        // queued with it, so an output is never stored without them.
        ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
          ZV_TRY(store_document_output(store, job, id, used, std::move(drafts), output_total, settled.has_value()));
          return automations::queue_document_output_event(store, id);
        }));
      }
    } else {
      // Recording outputs are looked up by the number of answers used and the digest, so a finish
      // with one more answer is not taken for the stored one.
      ZV_TRY_ASSIGN(const bool stored,
                    has_stored_output(store, job, used.size(),
                                      settled ? std::optional<std::string_view>(settled->digest) : std::nullopt));
      if (!stored) {
        ZV_TRY_ASSIGN(const std::vector<note_record::DraftNotes> drafts,
                      output_drafts(job, answers, source_end, summary, settled));
        ZV_TRY(store_recording_output(store, job, used, drafts, output_total, finish.now_ms));
      }
    }
  }

  // An events job then asks once which lines of its ledger say the same.
  // A pass that finds nothing alike asks nothing, but its empty record
  // stays in the plan that the title-and-summary stage stores.
  Job staged = job;
  // Comes before the summary stage, so that the summary is asked for only after this pass has had
  // its turn. A call with a settled plan skips both and ends with the counts.
  if (every_part_answered && summary == nullptr && events && !settled) {
    ZV_TRY_ASSIGN(const bool appended,
                  reconcile_pass::build_ledger_reconcile_request(staged.prepared, answered_requests(answers),
                                                                 job.context_tokens.value_or(1024)));
    if (appended) return continue_with(store, staged);
  }

  // Then the title-and-summary stages, until one request is answered.
  if (every_part_answered && summary == nullptr && !settled) {
    std::vector<summary_synthesis::StageAnswer> stage_answers;
    for (const Attempt* answer : answers) stage_answers.push_back({answer->index, answer->raw});
    // Uses the same staged copy as the reconcile step, so whatever that step recorded without
    // asking is stored together with the new stage.
    ZV_TRY_ASSIGN(const bool appended,
                  summary_synthesis::build_summary_request(staged.prepared, stage_answers,
                                                           job.context_tokens.value_or(1024), model_summary));
    if (appended) return continue_with(store, staged);
  }
  // These counts cover all requests of the plan, not just those behind the output: an output made
  // of 3 of 3 source parts can go with an answer of 3 of 4, partial.
  return counts(completed, total);
}

}  // namespace zelvan::generation_jobs
