// The stored side of generation jobs: the tables of the three job families
// and the job outputs, the sealed record keys, and the storage operations
// the job actions share.
//
// A job's family is decided by its record (a notebook id: notebook; else a
// document id: document; else recording) and fixes its tables, its owner
// column and the prefix of its sealed keys:
//   job      <prefix>generation-job:<job id>:<owner id>
//   attempt  <prefix>generation-attempt:<job id>:<attempt id>
// with the prefix "notebook-", none or "document-". Only recording jobs
// cascade with their owner (a deleted note takes its jobs and attempts).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "generation/job_records/job_records.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

enum class Family : std::uint8_t { Recording, Document, Notebook };

struct FamilyTables {
  std::string_view jobs;
  std::string_view owner_column;
  std::string_view attempts;
  std::string_view key_prefix;
};

const FamilyTables& tables_of(Family family);
Family family_of(const Job& job);

// The canonical owner id: the notebook's or document's id text, else the
// recording id as stored.
std::string job_owner_id(const Job& job);
std::string job_record_key(Family family, std::string_view job_id, std::string_view owner_id);
std::string attempt_record_key(Family family, std::string_view job_id, std::string_view attempt_id);

// Creates every table and index of the jobs and their outputs; existing
// ones are left as they are, so a second open changes nothing.
EngineResult<void> ensure_tables(sql::Connection& db);

// The job with that id, looked for in the recording, document and notebook
// tables in this order: not_found when none holds it; json when it does not
// decode; authentication_failed when the record names another id, owner or
// family than its row; vault failures pass through.
EngineResult<Job> load_job(NotebookStore& store, const Uuid& id);

// The plan's part list of a recording or document job, for the modules
// that import generated notes: none for an unknown job or a plan without a
// "chunks" list; authentication_failed for a job of another target or kind
// (notebook jobs included).
EngineResult<std::optional<Value>> load_job_plan(NotebookStore& store, const Uuid& id, bool document_expected,
                                                 const std::optional<Uuid>& document_id,
                                                 const std::optional<Uuid>& recording_id);

// Opens and checks one stored attempt of `job` (the row's id and payload):
// json when it does not decode, authentication_failed when it names
// another id or job; vault failures pass through.
EngineResult<Attempt> open_attempt(NotebookStore& store, const Job& job, std::string_view job_id_text,
                                   std::string_view row_id, std::span<const std::uint8_t> payload);

// Which tests a stored complete attempt is judged by again.
enum class Rejudge { NoteOutput, NoteOutputAndEvents };

// A complete attempt judged again against the part request it answers (the
// plan's part at its index, null when there is none): rows stored before
// answers were judged as strictly may hold one cut short, which is then
// shown incomplete with "validation_error" "incomplete_model_response".
// Only the attempt in hand changes; nothing is written back.
void rejudge_complete_attempt(Attempt& attempt, const Value& plan, Rejudge tests);

// The job's attempts, oldest first: by "order" (an unrecorded order counts
// as the row's place), then by id; each complete one judged again by both
// tests. capture_priority when the capture generation moves while the rows
// are read.
EngineResult<std::vector<Attempt>> list_attempts(NotebookStore& store, const Job& job);

// Stores a new job together with its first attempts in one transaction,
// checking the gate before the job and before every attempt; nothing is
// stored when any of it fails (an id already stored included).
EngineResult<void> insert_job(NotebookStore& store, const Job& job, std::span<const Attempt> attempts,
                              const CaptureGate& gate);

// Rewrites the stored record of a job already stored (sealed under its own key).
EngineResult<void> update_job(NotebookStore& store, const Job& job);

// Stores a new attempt of `job`, or rewrites the stored one of that id.
EngineResult<void> insert_attempt(NotebookStore& store, const Job& job, const Attempt& attempt);
EngineResult<void> update_attempt(NotebookStore& store, const Job& job, const Attempt& attempt);

// The attempt record sealed last by `insert_attempt` or `update_attempt`,
// with the plain text it was sealed from. Opening the same sealed bytes
// under the same key gives back that very text, so `find_attempt` reads the
// kept text instead of opening a row that still holds exactly those bytes
// (a progress save reads the record the save before it wrote). The text is
// wiped when it is replaced or dropped.
class KeptAttempt {
 public:
  KeptAttempt() = default;
  KeptAttempt(const KeptAttempt&) = delete;
  KeptAttempt& operator=(const KeptAttempt&) = delete;
  ~KeptAttempt();

  // Keeps `plain` (taken over) as the text sealed into `sealed` under the
  // attempt key of `family`, `job_id` and `attempt_id`.
  void keep(Family family, std::string_view job_id, std::string_view attempt_id, sql::Bytes&& sealed,
            std::string&& plain);
  // The kept text when it is the one sealed into `sealed` under that key;
  // null otherwise.
  const std::string* text_of(Family family, std::string_view job_id, std::string_view attempt_id,
                             std::span<const std::uint8_t> sealed) const;
  void drop();

 private:
  Family family_ = Family::Recording;
  std::string job_id_;
  std::string attempt_id_;
  sql::Bytes sealed_;
  std::string plain_;
  bool held_ = false;
};

// One stored attempt found by its id alone, with the family, job id text
// and owner id of the row that holds it.
struct FoundAttempt {
  Family family = Family::Recording;
  std::string job_id;
  std::string owner_id;
  Attempt attempt;
};

// Looks in the recording, document and notebook tables in this order:
// not_found when none holds it; json when the record does not decode;
// authentication_failed when it names another id, job or owner than its
// row; vault failures pass through.
EngineResult<FoundAttempt> find_attempt(NotebookStore& store, const Uuid& attempt_id);

// Whether the job already left its output with all `parts` answered: a
// generation of the recording's note, or a revision of the document, that
// names the job (revisions that do not load are passed over); for a
// notebook job, an overview version of origin "model" made by the job.
// With `reconciled`, a recording's generation must also record that plan
// digest as the "hash" of its "semantic_reconciliation".
EngineResult<bool> has_stored_output(NotebookStore& store, const Job& job, std::uint64_t parts,
                                     std::optional<std::string_view> reconciled = std::nullopt);

// The number of parts of a plan: the length of its "chunks" list, 0 when
// it has none.
std::size_t part_count(const Value& plan);

}  // namespace zelvan::generation_jobs
