/*
 * Moves the parts of a stored job from an opened attempt to an accepted answer. open_attempt_at
 * inserts an attempt without text and returns its id; save_checkpoint takes that id with ever
 * longer texts until a completing one passes check_answer. preview_merge and events_ledger_state
 * only read, and decide by the complete flags of the listed attempts. Each action reads the job or
 * attempt from the store again, so no state passes between calls except the ledger fold kept on
 * the store.
 */
#include "generation_jobs/job_actions.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "documents/documents.h"
#include "events_contract/ledger_reading.h"
#include "generation/note_text/text_requests.h"
#include "generation_jobs/answer_checks.h"
#include "generation_jobs/request_ranges.h"
#include "generation_store/job_store.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

constexpr std::string_view kValidationErrorKey = "validation_error";

// Null covers a plan that is not an object, one without a "chunks" list and an index past its end.
// The pointer reaches into job.prepared, so the job must outlive it.
const Value* part_request(const Job& job, std::uint64_t index) {
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array() || index >= chunks->as_array().size()) return nullptr;
  return &chunks->as_array()[index];
}

Value saved() {
  Value answer = Value::object();
  answer.set("saved", true);
  return answer;
}

}  // namespace

JsonResult open_attempt_at(NotebookStore& store, const Uuid& job_id, std::uint64_t index) {
  ZV_TRY_ASSIGN(const Job job, load_job(store, job_id));
  if (part_request(job, index) == nullptr) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  // Only a complete attempt blocks the part. Unfinished ones do not, so a part may gather several
  // attempts before one is accepted.
  if (std::any_of(attempts.begin(), attempts.end(),
                  [&](const Attempt& a) { return a.index == index && a.complete; })) {
    return engine_failure(EngineError::Conflict);
  }
  // The order runs over the whole job, not over this part: stored orders 1, 2 and 5 give 6, and a
  // job without attempts gives 1.
  std::uint64_t order = 1;
  for (const Attempt& a : attempts) {
    // An order at the 64-bit maximum is kept as it is, since adding one would wrap to 0 and sort
    // the new attempt first.
    order = std::max(order, a.order == std::numeric_limits<std::uint64_t>::max() ? a.order : a.order + 1);
  }
  Attempt attempt;
  ZV_TRY_ASSIGN(attempt.id, documents::new_uuid());
  attempt.job_id = job.id;
  // With the owner recorded here, later progress saves can skip loading the job.
  attempt.parent = job_owner_id(job);
  attempt.index = index;
  attempt.order = order;
  attempt.extra.emplace(kModelIdKey, Value(job.execution_model_id.value_or(job.model_id)));
  ZV_TRY(insert_attempt(store, job, attempt));
  Value answer = Value::object();
  answer.set("id", format_uuid(attempt.id));
  return answer;
}

JsonResult save_checkpoint(NotebookStore& store, const Uuid& attempt_id, std::string_view raw, bool complete) {
  // Sizes are in bytes and the half rounds down: a limit of 1001 admits 500. The test comes first,
  // so an oversized text costs no store access.
  if (raw.size() > store.config.max_object_bytes / 2) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(FoundAttempt found, find_attempt(store, attempt_id));
  Attempt& attempt = found.attempt;
  // The job whose record is sealed under the attempt's family: a progress
  // save of an attempt that knows its owner never needs it.
  Job job;
  job.id = attempt.job_id;
  if (found.family == Family::Document) job.document_id = core::domain::parse_uuid(found.owner_id);
  if (found.family == Family::Notebook) job.notebook_id = core::domain::parse_uuid(found.owner_id);
  if (found.family == Family::Recording) job.recording_id = found.owner_id;
  std::optional<Value> request;
  // Three cases need the full job: a completing text is checked against its request, an attempt
  // without a parent has to learn its owner, and a complete attempt has its stored answer judged
  // again.
  if (complete || !attempt.parent || attempt.complete) {
    ZV_TRY_ASSIGN(job, load_job(store, attempt.job_id));
    // The loaded job has replaced the partial one and is what update_attempt will get, so its
    // family and owner must be those the attempt was found under.
    if (family_of(job) != found.family || job_owner_id(job) != found.owner_id) {
      return engine_failure(EngineError::AuthenticationFailed, "generation job disagrees with its attempt");
    }
    attempt.parent = found.owner_id;
    const Value* part = part_request(job, attempt.index);
    if (part == nullptr) return engine_failure(EngineError::InvalidEvidence);
    request = *part;
  }
  // A reopened attempt still goes through the prefix test below: if the stored "ab" no longer
  // passes, "abc" may follow it but "xb" is a conflict.
  if (attempt.complete && request) {
    ZV_TRY_ASSIGN(const AnswerCheck stored, check_answer(attempt.raw, *request));
    if (!stored.accepted()) attempt.complete = false;
  }
  if (attempt.complete) {
    // Repeating the accepted text succeeds without a write, so a caller can send its last save
    // again.
    if (raw == attempt.raw) return saved();
    return engine_failure(EngineError::Conflict);
  }
  // After "Hello", both "Hello" and "Hello you" are accepted, while "Help" or the shorter "Hel" is
  // a conflict. An empty stored text admits anything.
  if (!raw.starts_with(attempt.raw)) return engine_failure(EngineError::Conflict);
  std::optional<AnswerCheck> check;
  if (complete) {
    // The request is set here, because a true `complete` took the loading branch above.
    ZV_TRY_ASSIGN(check, check_answer(raw, *request));
    attempt.complete = check->accepted();
    if (check->accepted()) {
      attempt.extra.erase(std::string(kValidationErrorKey));
    } else {
      attempt.extra.insert_or_assign(std::string(kValidationErrorKey), Value(check->validation_error()));
    }
  }
  attempt.raw.assign(raw);
  ZV_TRY(update_attempt(store, job, attempt));
  // The failure is reported only after the write, so the rejected text and its error are kept, and
  // the next text has to extend the rejected one.
  if (check && !check->accepted()) return engine_failure(EngineError::InvalidModelOutput);
  return saved();
}

JsonResult preview_merge(NotebookStore& store, const Uuid& job_id, std::uint64_t start, std::uint64_t end) {
  ZV_TRY_ASSIGN(const Job job, load_job(store, job_id));
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  Value answer = Value::object();
  answer.set("mergeable", false);
  // The range is half open: start 2 and end 5 look at parts 2, 3 and 4.
  if (std::any_of(attempts.begin(), attempts.end(),
                  [&](const Attempt& a) { return a.complete && a.index >= start && a.index < end; })) {
    return answer;
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(std::optional<Value> merged, merge_range(job.prepared, start, end, gate));
  // Parts that cannot be folded are an ordinary "mergeable": false, not a failure.
  if (!merged) return answer;
  const Value* bound = job.prepared.is_object() ? job.prepared.find("source_bound_records") : nullptr;
  if (bound != nullptr && bound->is_bool() && bound->as_bool()) note_text::fill_output_regex(*merged);
  answer.set("mergeable", true);
  answer.set("chunk", sorted_members(*merged));
  return answer;
}

JsonResult events_ledger_state(NotebookStore& store, const Uuid& job_id, std::uint64_t index) {
  ZV_TRY_ASSIGN(const Job job, load_job(store, job_id));
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  const Value* events = job.prepared.is_object() ? job.prepared.find("events_text") : nullptr;
  if (chunks == nullptr || !chunks->is_array() || events == nullptr || !events->is_bool() || !events->as_bool() ||
      index >= chunks->as_array().size()) {
    return engine_failure(EngineError::InvalidConfig);
  }
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  std::vector<events_contract::AnswerRecord> records;
  for (const Attempt& attempt : attempts) {
    // For index 3 only complete attempts at parts 0, 1 and 2 count; an unanswered part adds no
    // record and does not stop the fold.
    if (attempt.complete && attempt.index < index) records.push_back({attempt.index, attempt.raw});
  }
  // The fold is created on first use and stays on the store for later calls, which hand it the
  // parts and records anew.
  if (!store.events_ledger) store.events_ledger = std::make_shared<events_contract::LedgerFold>();
  const events_contract::EventsLedger& ledger = store.events_ledger->fold(chunks->as_array(), index, records);
  Value answer = Value::object();
  answer.set("state_text", events_contract::state_text(ledger.state));
  answer.set("parts_folded", ledger.answers_read);
  return answer;
}

}  // namespace zelvan::generation_jobs
