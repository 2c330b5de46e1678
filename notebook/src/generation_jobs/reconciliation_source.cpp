/*
 * Picks one finished answer for each part of a job and turns the answers before the source end
 * into draft notes and a reconciliation state. The selection runs first and settles the checks
 * that the later steps lean on: a chunks list exists, every part is answered and the source end
 * lies within the parts. Reading the notes is shared by both public paths, so the notes a caller
 * asks for and those inside the state come from the same steps.
 */
#include "generation_jobs/reconciliation_source.h"

#include "generation/note_content.h"
#include "generation/note_delta/draft_answers.h"
#include "generation/note_delta/evidence.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "generation_store/job_store.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::generation_jobs {

EngineResult<ReconciliationAnswers> reconciliation_answers(NotebookStore& store, const Job& job) {
  const Value* events = job.prepared.is_object() ? job.prepared.find("events_text") : nullptr;
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  if (family_of(job) == Family::Notebook || (events != nullptr && *events == Value(true)) || chunks == nullptr ||
      !chunks->is_array()) {
    return engine_failure(EngineError::InvalidConfig);
  }
  ReconciliationAnswers out;
  ZV_TRY_ASSIGN(out.attempts, list_attempts(store, job));
  const std::size_t parts = chunks->as_array().size();
  for (std::size_t part = 0; part < parts; ++part) {
    // The list size stands for "not found". With attempts for parts 0 (incomplete), 0 (complete)
    // and 1 (complete), the chosen positions become 1 and 2.
    std::size_t found = out.attempts.size();
    for (std::size_t i = 0; i < out.attempts.size(); ++i) {
      if (out.attempts[i].index == part && out.attempts[i].complete) {
        found = i;
        break;
      }
    }
    // The source end is not known yet, so a part after it must have a complete answer too.
    if (found == out.attempts.size()) return engine_failure(EngineError::InvalidModelOutput);
    // Positions stay right when the struct is copied, which pointers into its own list would not.
    out.chosen.push_back(found);
  }
  ZV_TRY_ASSIGN(out.source_end, summary_synthesis::plan_source_end(job.prepared));
  if (out.source_end == 0) return engine_failure(EngineError::InvalidModelOutput);
  // A stage that claims more source parts than the plan holds has no
  // answers for them: it is refused rather than read past the parts.
  if (out.source_end > parts) return engine_failure(EngineError::InvalidConfig);
  return out;
}

namespace {

// One answered part before the source end: its request's position and its notes.
struct ReadPart {
  std::uint64_t request = 0;
  reconciliation::PartNotes notes;
};

// The notes of each answer, read once: the request's digest stamps the
// items and names the part's passages, and the notes stay read beside
// their text.
EngineResult<std::vector<ReadPart>> read_parts(const Value& plan, std::span<const Attempt* const> answers,
                                               std::uint64_t source_end) {
  // The plan must already be an object with a chunks list; nothing here checks it again.
  const core::json::Array& requests = plan.find("chunks")->as_array();
  std::vector<ReadPart> parts;
  for (const Attempt* answer : answers) {
    // Skipped answers leave no entry, so the result can be shorter than the answers and each entry
    // carries its own request position.
    if (answer->index >= source_end || answer->index >= requests.size()) continue;
    const Value& request = requests[answer->index];
    // The request's digest as `notes::json_sha256_hex` takes it; its text
    // stays with the part for the snapshot.
    std::optional<std::string> request_text = core::json::write(request, core::json::MemberOrder::Sorted);
    if (!request_text) return engine_failure(EngineError::Json, "value does not write as JSON");
    std::string digest = core::text::sha256_hex(*request_text);
    ZV_TRY_ASSIGN(note_record::DraftNotes draft, note_delta::answer_draft_notes(answer->raw, request, digest));
    auto text = core::json::write(note_record::draft_notes_to_value(draft));
    if (!text) return engine_failure(EngineError::Json, "notes not writable");
    parts.push_back(
        {answer->index, {std::move(*text), std::move(draft), std::move(digest), std::move(*request_text)}});
  }
  if (task_requirements::requirements_enabled(plan)) {
    std::vector<task_requirements::RequestNotes> notes;
    // Built in the order of the parts, so that entry k of both lists speaks of the same part
    // further down.
    for (const ReadPart& part : parts) notes.push_back({part.request, part.notes.text});
    std::vector<task_requirements::Answer> all;
    // All answers go in, including those from the source end on that were skipped above, since the
    // requirement answers may stand in a later part.
    for (const Attempt* answer : answers) all.push_back({answer->index, answer->raw});
    ZV_TRY(task_requirements::apply_answers(plan, all, notes, note_delta::rebuild_derived_outline));
    for (std::size_t k = 0; k < parts.size(); ++k) {
      // Where the text did not change, the notes read above still match it and are kept.
      if (notes[k].notes == parts[k].notes.text) continue;
      // The assignment below replaces the whole record, so the request text is taken out first and
      // put back afterwards.
      std::string request_text = std::move(parts[k].notes.request_text);
      ZV_TRY_ASSIGN(parts[k].notes,
                    reconciliation::read_part_notes(std::move(notes[k].notes), std::move(parts[k].notes.chunk_hash)));
      parts[k].notes.request_text = std::move(request_text);
    }
  }
  return parts;
}

}  // namespace

EngineResult<std::vector<task_requirements::RequestNotes>> source_notes(const Value& plan,
                                                                        std::span<const Attempt* const> answers,
                                                                        std::uint64_t source_end) {
  ZV_TRY_ASSIGN(std::vector<ReadPart> parts, read_parts(plan, answers, source_end));
  std::vector<task_requirements::RequestNotes> notes;
  notes.reserve(parts.size());
  for (ReadPart& part : parts) notes.push_back({part.request, std::move(part.notes.text)});
  return notes;
}

EngineResult<reconciliation::ReconciliationState> reconciliation_state(NotebookStore& store, const Job& job) {
  ZV_TRY_ASSIGN(const ReconciliationAnswers found, reconciliation_answers(store, job));
  std::vector<const Attempt*> answers;
  // These pointers lead into the attempts held by the selection, which must stay alive and
  // unchanged until the state is built.
  for (const std::size_t position : found.chosen) answers.push_back(&found.attempts[position]);
  ZV_TRY_ASSIGN(std::vector<ReadPart> read, read_parts(job.prepared, answers, found.source_end));
  std::vector<reconciliation::PartAnswer> parts;
  std::vector<reconciliation::PartNotes> notes;
  parts.reserve(found.source_end);
  notes.reserve(found.source_end);
  // Chosen answers stand in part order, one for each part, so entry k of both lists belongs to
  // part k. With 5 parts and a source end of 3, 5 answers go in, 3 are read and this loop takes
  // just those 3.
  for (std::uint64_t k = 0; k < found.source_end; ++k) {
    parts.push_back({answers[k]->id, answers[k]->raw});
    notes.push_back(std::move(read[k].notes));
  }
  const core::json::Array& requests = job.prepared.find("chunks")->as_array();
  return reconciliation::build_state(job.id, job.prepared, parts,
                                     std::span<const Value>(requests.data(), found.source_end), notes);
}

}  // namespace zelvan::generation_jobs
