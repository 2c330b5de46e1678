/*
 * Keeps generation jobs and their attempts as sealed JSON payloads, in a pair of tables for each
 * family of target. The ids a job carries decide its family, which gives the table names and the
 * key a payload is sealed under. Writing goes from value to JSON text to sealed bytes to row;
 * reading goes back the same way and then compares the decoded ids with those of the row. The
 * attempt written last also stays in the store as plain text next to its sealed bytes, which lets
 * find_attempt read it without opening the row's payload. The longer reads and the storing of a
 * whole job give way to a capture through a gate.
 */
#include "generation_store/job_store.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "document_generation/document_generation.h"
#include "events_contract/events_requests.h"
#include "generation/note_delta/answers.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

// In the order of Family.
constexpr std::array<FamilyTables, 3> kFamilies = {{
    {"generation_jobs", "recording_id", "generation_attempts", ""},
    {"document_generation_jobs", "document_id", "document_generation_attempts", "document-"},
    {"notebook_generation_jobs", "notebook_id", "notebook_generation_attempts", "notebook-"},
}};

// Four batches, in this order. Only the recording family cascades; the
// notebook jobs and attempts have no index of their own.
constexpr std::array<sql::Sql, 4> kTableBatches = {
    sql::Sql("CREATE TABLE IF NOT EXISTS generation_jobs(id TEXT PRIMARY KEY,recording_id TEXT NOT NULL "
             "REFERENCES notes(id) ON DELETE CASCADE,payload BLOB NOT NULL);"
             "CREATE INDEX IF NOT EXISTS generation_recordings ON generation_jobs(recording_id);"
             "CREATE TABLE IF NOT EXISTS generation_attempts(id TEXT PRIMARY KEY,job_id TEXT NOT NULL "
             "REFERENCES generation_jobs(id) ON DELETE CASCADE,payload BLOB NOT NULL);"
             "CREATE INDEX IF NOT EXISTS generation_job_attempts ON generation_attempts(job_id);"),
    sql::Sql("CREATE TABLE IF NOT EXISTS document_generation_jobs(id TEXT PRIMARY KEY,document_id TEXT NOT NULL "
             "REFERENCES documents(id),payload BLOB NOT NULL);"
             "CREATE INDEX IF NOT EXISTS document_generation_parent ON document_generation_jobs(document_id);"
             "CREATE TABLE IF NOT EXISTS document_generation_attempts(id TEXT PRIMARY KEY,job_id TEXT NOT NULL "
             "REFERENCES document_generation_jobs(id),payload BLOB NOT NULL);"
             "CREATE INDEX IF NOT EXISTS document_generation_attempt_parent ON "
             "document_generation_attempts(job_id);"
             "CREATE TABLE IF NOT EXISTS document_generations(id TEXT PRIMARY KEY,document_id TEXT NOT NULL "
             "REFERENCES documents(id),payload BLOB NOT NULL);"
             "CREATE INDEX IF NOT EXISTS document_generation_output_parent ON document_generations(document_id);"),
    sql::Sql("CREATE TABLE IF NOT EXISTS document_output_choices(document_id TEXT PRIMARY KEY "
             "REFERENCES documents(id),payload BLOB NOT NULL);"),
    sql::Sql("CREATE TABLE IF NOT EXISTS notebook_outputs(id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL "
             "REFERENCES notebook_folders(id), payload BLOB NOT NULL);"
             "CREATE INDEX IF NOT EXISTS notebook_output_parent ON notebook_outputs(notebook_id);"
             "CREATE TABLE IF NOT EXISTS notebook_output_choices(notebook_id TEXT PRIMARY KEY "
             "REFERENCES notebook_folders(id), payload BLOB NOT NULL);"
             "CREATE TABLE IF NOT EXISTS notebook_generation_jobs(id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL "
             "REFERENCES notebook_folders(id), payload BLOB NOT NULL);"
             "CREATE TABLE IF NOT EXISTS notebook_generation_attempts(id TEXT PRIMARY KEY, job_id TEXT NOT NULL "
             "REFERENCES notebook_generation_jobs(id), payload BLOB NOT NULL);"
             "CREATE TABLE IF NOT EXISTS notebook_overview_inputs(id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
             "CREATE TABLE IF NOT EXISTS notebook_overview_settings(notebook_id TEXT PRIMARY KEY, "
             "enabled INTEGER NOT NULL DEFAULT 0);"),
};

}  // namespace

// The enum's value is the index, with no range check, so a new family needs its row at the
// matching place. The loops in load_job and find_attempt name the families one by one and need it
// too.
const FamilyTables& tables_of(Family family) { return kFamilies[static_cast<std::size_t>(family)]; }

// The notebook id is tested first, then the document id, so a job with both belongs to the
// notebook family. job_owner_id must test in the same order, or the owner would not fit the
// family's owner column and key.
Family family_of(const Job& job) {
  if (job.notebook_id) return Family::Notebook;
  if (job.document_id) return Family::Document;
  return Family::Recording;
}

std::string job_owner_id(const Job& job) {
  if (job.notebook_id) return format_uuid(*job.notebook_id);
  if (job.document_id) return format_uuid(*job.document_id);
  return job.recording_id;
}

// Job J of document D gets "document-generation-job:J:D", while the recording family has no
// prefix: "generation-job:J:D". Readers build the key again from the row's columns, so a changed
// format would no longer match the one stored records were sealed under.
std::string job_record_key(Family family, std::string_view job_id, std::string_view owner_id) {
  std::string key(tables_of(family).key_prefix);
  key.append("generation-job:").append(job_id).append(":").append(owner_id);
  return key;
}

// Names the job but not the owner: attempt A of notebook job J gets
// "notebook-generation-attempt:J:A". An attempt can therefore be opened without knowing the owner.
std::string attempt_record_key(Family family, std::string_view job_id, std::string_view attempt_id) {
  std::string key(tables_of(family).key_prefix);
  key.append("generation-attempt:").append(job_id).append(":").append(attempt_id);
  return key;
}

// Can run again on a store that has the tables, since each statement creates only what does not
// exist. A table already there keeps its columns as they are; the inserts below give values by
// position, so the column order matters to them.
EngineResult<void> ensure_tables(sql::Connection& db) {
  for (const sql::Sql& batch : kTableBatches) ZV_TRY(sql::execute_batch(db, batch));
  return {};
}

// ---- stored records ------------------------------------------------------------

namespace {

// Serves the kept plain text of an attempt, which does not pass through vault::open_json. Text
// nested deeper than kRecordDepth fails like any other malformed text.
EngineResult<Value> parse_record(std::string_view plain) {
  auto value = core::json::parse(plain, core::json::kRecordDepth);
  if (!value) return engine_failure(EngineError::Json, value.error().detail);
  return std::move(*value);
}

// Writes and seals a record, handing its plain text to `plain` when given;
// otherwise, and on failure, the text is wiped.
EngineResult<sql::Bytes> seal_value(NotebookStore& store, const std::string& key, const Value& record,
                                    std::string* plain = nullptr) {
  auto text = core::json::write(record);
  if (!text) return engine_failure(EngineError::Json, "record not writable");
  // The plain text goes to the caller only once sealing has succeeded; from then on the caller has
  // to wipe it.
  auto sealed = vault::seal_record(*store.vault, key, *text);
  if (sealed && plain != nullptr) {
    *plain = std::move(*text);
  } else {
    core::text::wipe(*text);
  }
  return sealed;
}

// The column and table names come from the constant family table and the id is bound as a
// parameter, so no outside text enters the query.
std::string select_job(Family family) {
  const FamilyTables& t = tables_of(family);
  return "SELECT " + std::string(t.owner_column) + ",payload FROM " + std::string(t.jobs) + " WHERE id=?1";
}

}  // namespace

// A plan that is no object, or has no list under "chunks", counts as zero parts instead of
// failing, so callers cannot tell it from an empty plan.
std::size_t part_count(const Value& plan) {
  const Value* chunks = plan.is_object() ? plan.find("chunks") : nullptr;
  return chunks != nullptr && chunks->is_array() ? chunks->as_array().size() : 0;
}

// The id alone does not tell the family, so the three job tables are searched in turn. The first
// row found decides: if it cannot be opened or read, the call fails and does not go on to the next
// table.
EngineResult<Job> load_job(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  for (const Family family : {Family::Recording, Family::Document, Family::Notebook}) {
    const std::string query = select_job(family);
    ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                                      store.db, sql::Sql::assembled(query), {id_text})));
    if (!row) continue;
    const std::string& owner = std::get<0>(*row);
    ZV_TRY_ASSIGN(const Value value,
                  vault::open_json(*store.vault, job_record_key(family, id_text, owner), std::get<1>(*row)));
    auto job = read_job(value);
    if (!job) return engine_failure(EngineError::Json, job.error().detail);
    // The sealed record has to name the same id, owner and family as the row it came from. Without
    // this, a payload could be taken for the job of another target.
    if (job->id != id || job_owner_id(*job) != owner || family_of(*job) != family) {
      return engine_failure(EngineError::AuthenticationFailed, "generation job disagrees with its row");
    }
    return std::move(*job);
  }
  return engine_failure(EngineError::NotFound);
}

// Returns the "chunks" list, not the whole plan. None means there is no such job or its plan has
// no such list; a job of another target is an error instead.
EngineResult<std::optional<Value>> load_job_plan(NotebookStore& store, const Uuid& id, bool document_expected,
                                                 const std::optional<Uuid>& document_id,
                                                 const std::optional<Uuid>& recording_id) {
  auto job = load_job(store, id);
  if (!job) {
    // Only a missing job turns into none. A job that is there but unreadable stays a failure, so
    // it is not mistaken for one never stored.
    if (job.error() == EngineError::NotFound) return std::optional<Value>();
    return core::Unexpected<EngineError>{std::move(job).error()};
  }
  bool accepted = false;
  // Neither of the ids passed in can name a notebook, so notebook jobs are refused whatever the
  // caller expects.
  if (job->notebook_id) {
    accepted = false;
  } else if (job->document_id) {
    // Only the id of the expected kind counts: with document_expected set, a recording job is
    // refused even when recording_id matches it.
    accepted = document_expected && document_id && *document_id == *job->document_id;
  } else {
    accepted = !document_expected && recording_id && job->recording_id == format_uuid(*recording_id);
  }
  if (!accepted) return engine_failure(EngineError::AuthenticationFailed, "generation job of another target");
  const Value* chunks = job->prepared.is_object() ? job->prepared.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array()) return std::optional<Value>();
  return std::optional<Value>(*chunks);
}

// `job_id_text` must be the text of job.id. It goes into the key, while the decoded record is
// compared with job.id itself, and its own id with `row_id`.
EngineResult<Attempt> open_attempt(NotebookStore& store, const Job& job, std::string_view job_id_text,
                                   std::string_view row_id, std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(const Value value,
                vault::open_json(*store.vault, attempt_record_key(family_of(job), job_id_text, row_id), payload));
  auto attempt = read_attempt(value);
  if (!attempt) return engine_failure(EngineError::Json, attempt.error().detail);
  if (format_uuid(attempt->id) != row_id || attempt->job_id != job.id) {
    return engine_failure(EngineError::AuthenticationFailed, "generation attempt disagrees with its row");
  }
  return std::move(*attempt);
}

// Can only take completeness away: an attempt stored as incomplete is left alone. The change is
// made to the attempt in memory, and the stored row stays as it was.
void rejudge_complete_attempt(Attempt& attempt, const Value& plan, Rejudge tests) {
  if (!attempt.complete) return;
  const Value* chunks = plan.is_object() ? plan.find("chunks") : nullptr;
  // The index is compared with the plan's size before it is used. Index 3 in a plan of three parts
  // is judged against a null request.
  const Value request = chunks != nullptr && chunks->is_array() && attempt.index < chunks->as_array().size()
                            ? chunks->as_array()[static_cast<std::size_t>(attempt.index)]
                            : Value();
  // With Rejudge::NoteOutput the events test is not run at all; otherwise the answer has to pass
  // both tests.
  const bool whole = !note_delta::is_output_incomplete(attempt.raw, request) &&
                     (tests == Rejudge::NoteOutput || !events_contract::answer_unterminated(attempt.raw, request));
  if (whole) return;
  attempt.complete = false;
  // Replaces a "validation_error" the attempt may already carry.
  attempt.extra.insert_or_assign("validation_error", Value("incomplete_model_response"));
}

// Gives the attempts in their order of making, each judged again against the job's present plan.
EngineResult<std::vector<Attempt>> list_attempts(NotebookStore& store, const Job& job) {
  // The listing yields to a capture that starts while it reads, but does
  // not refuse to start under one.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  const std::string job_id = format_uuid(job.id);
  const std::string query =
      "SELECT id,payload,rowid FROM " + std::string(tables_of(family_of(job)).attempts) + " WHERE job_id=?1 ORDER BY rowid";
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, sql::Sql::assembled(query)));
  ZV_TRY(sql::bind_parameters(statement, {job_id}));
  std::vector<Attempt> attempts;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    ZV_TRY(gate.check());
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::string id, row.text(0));
    ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(1));
    ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(2));
    // One attempt that cannot be opened, or disagrees with its row, fails the whole listing, so
    // callers do not get a list with silent gaps.
    ZV_TRY_ASSIGN(Attempt attempt, open_attempt(store, job, job_id, id, payload));
    // An order of 0 means none was recorded, and the rowid stands in. Rows 4 and 5 with orders 0
    // and 2 become 4 and 2, so the attempt of row 5 is listed first.
    if (attempt.order == 0) attempt.order = static_cast<std::uint64_t>(rowid);
    rejudge_complete_attempt(attempt, job.prepared, Rejudge::NoteOutputAndEvents);
    attempts.push_back(std::move(attempt));
  }
  // Equal orders fall back to the id, which the table keeps unique, so the result does not depend
  // on how rows were read.
  std::stable_sort(attempts.begin(), attempts.end(), [](const Attempt& a, const Attempt& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  });
  return attempts;
}

// Stores a job together with its attempts, or nothing. Each attempt must already carry this job's
// id: it is sealed under that id here, and open_attempt refuses a record naming another job.
EngineResult<void> insert_job(NotebookStore& store, const Job& job, std::span<const Attempt> attempts,
                              const CaptureGate& gate) {
  const Family family = family_of(job);
  const FamilyTables& tables = tables_of(family);
  const std::string job_id = format_uuid(job.id);
  const std::string owner = job_owner_id(job);
  ZV_TRY_ASSIGN(const sql::Bytes sealed_job, seal_value(store, job_record_key(family, job_id, owner), job_to_value(job)));
  // All records are sealed before the transaction begins, so a sealing failure leaves the database
  // untouched and the transaction only has rows to write.
  std::vector<std::pair<std::string, sql::Bytes>> sealed_attempts;
  sealed_attempts.reserve(attempts.size());
  for (const Attempt& attempt : attempts) {
    std::string attempt_id = format_uuid(attempt.id);
    ZV_TRY_ASSIGN(sql::Bytes sealed, seal_value(store, attempt_record_key(family, job_id, attempt_id),
                                                attempt_to_value(attempt)));
    sealed_attempts.emplace_back(std::move(attempt_id), std::move(sealed));
  }
  ZV_TRY(gate.check());
  const std::string insert_job_row = "INSERT INTO " + std::string(tables.jobs) + " VALUES(?1,?2,?3)";
  const std::string insert_attempt_row = "INSERT INTO " + std::string(tables.attempts) + " VALUES(?1,?2,?3)";
  return sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    // The job's row goes first because the attempt rows refer to it.
    ZV_TRY(sql::execute(store.db, sql::Sql::assembled(insert_job_row), {job_id, owner, sealed_job}));
    for (const auto& [attempt_id, sealed] : sealed_attempts) {
      // A capture that starts between two rows fails the transaction as a whole, so no job is left
      // with part of its attempts.
      ZV_TRY(gate.check());
      ZV_TRY(sql::execute(store.db, sql::Sql::assembled(insert_attempt_row), {attempt_id, job_id, sealed}));
    }
    return {};
  });
}

// Rewrites the payload only. The owner column stays, and load_job builds the key from that column,
// so a job whose owner or family was changed must not be stored this way.
EngineResult<void> update_job(NotebookStore& store, const Job& job) {
  const Family family = family_of(job);
  const std::string job_id = format_uuid(job.id);
  ZV_TRY_ASSIGN(const sql::Bytes sealed,
                seal_value(store, job_record_key(family, job_id, job_owner_id(job)), job_to_value(job)));
  const std::string update = "UPDATE " + std::string(tables_of(family).jobs) + " SET payload=?1 WHERE id=?2";
  ZV_TRY(sql::execute(store.db, sql::Sql::assembled(update), {sealed, job_id}));
  return {};
}

namespace {

// Shared by insert and update. The order is to drop the kept text, seal, write the row, and only
// then keep the new text, so a failed write leaves nothing kept.
EngineResult<void> write_attempt(NotebookStore& store, const Job& job, const Attempt& attempt, bool insert) {
  const Family family = family_of(job);
  const std::string job_id = format_uuid(job.id);
  const std::string attempt_id = format_uuid(attempt.id);
  // Made at the first write; until then the pointer is null, which find_attempt tests for.
  if (!store.kept_attempt) store.kept_attempt = std::make_shared<KeptAttempt>();
  KeptAttempt& kept = *store.kept_attempt;
  kept.drop();
  std::string plain;
  ZV_TRY_ASSIGN(sql::Bytes sealed, seal_value(store, attempt_record_key(family, job_id, attempt_id),
                                              attempt_to_value(attempt), &plain));
  const std::string table(tables_of(family).attempts);
  // The parameters differ in order: the insert binds attempt, job and payload, the update binds
  // payload and then attempt.
  auto written =
      insert ? sql::execute(store.db, sql::Sql::assembled("INSERT INTO " + table + " VALUES(?1,?2,?3)"),
                            {attempt_id, job_id, sealed})
             : sql::execute(store.db, sql::Sql::assembled("UPDATE " + table + " SET payload=?1 WHERE id=?2"),
                            {sealed, attempt_id});
  // The text still belongs to this function here, since keep has not taken it over, so it has to
  // be wiped before returning.
  if (!written) {
    core::text::wipe(plain);
    return ::core::fail(std::move(written).error());
  }
  // A write that a surrounding transaction later rolls back leaves other
  // bytes in the row, so the kept text is then simply not used.
  kept.keep(family, job_id, attempt_id, std::move(sealed), std::move(plain));
  return {};
}

}  // namespace

EngineResult<void> insert_attempt(NotebookStore& store, const Job& job, const Attempt& attempt) {
  return write_attempt(store, job, attempt, true);
}

EngineResult<void> update_attempt(NotebookStore& store, const Job& job, const Attempt& attempt) {
  return write_attempt(store, job, attempt, false);
}

KeptAttempt::~KeptAttempt() { drop(); }

// Holds one attempt at a time. The earlier one is dropped first so that its text is wiped and not
// merely replaced.
void KeptAttempt::keep(Family family, std::string_view job_id, std::string_view attempt_id, sql::Bytes&& sealed,
                       std::string&& plain) {
  drop();
  family_ = family;
  job_id_.assign(job_id);
  attempt_id_.assign(attempt_id);
  sealed_ = std::move(sealed);
  plain_ = std::move(plain);
  held_ = true;
}

// Comparing the sealed bytes ties the text to what the row holds now: a row rewritten in the
// meantime gives null, and the caller opens the payload instead. The pointer is into this object
// and lasts until the next keep or drop.
const std::string* KeptAttempt::text_of(Family family, std::string_view job_id, std::string_view attempt_id,
                                        std::span<const std::uint8_t> sealed) const {
  if (!held_ || family != family_ || job_id != job_id_ || attempt_id != attempt_id_ ||
      !std::equal(sealed.begin(), sealed.end(), sealed_.begin(), sealed_.end())) {
    return nullptr;
  }
  return &plain_;
}

// The text is wiped before shrink_to_fit, which may give its memory back and put it out of reach.
// Calling this with nothing held does nothing.
void KeptAttempt::drop() {
  if (!held_) return;
  core::text::wipe(plain_);
  plain_.shrink_to_fit();
  sealed_.clear();
  job_id_.clear();
  attempt_id_.clear();
  held_ = false;
}

// Needs only the attempt's id; the join supplies the job and its owner. Unlike list_attempts, it
// returns the completeness as stored, without judging it again.
EngineResult<FoundAttempt> find_attempt(NotebookStore& store, const Uuid& attempt_id) {
  const std::string id_text = format_uuid(attempt_id);
  for (const Family family : {Family::Recording, Family::Document, Family::Notebook}) {
    const FamilyTables& t = tables_of(family);
    const std::string query = "SELECT a.job_id,j." + std::string(t.owner_column) + ",a.payload FROM " +
                              std::string(t.attempts) + " a JOIN " + std::string(t.jobs) +
                              " j ON j.id=a.job_id WHERE a.id=?1";
    ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, std::string, sql::Bytes>(
                                      store.db, sql::Sql::assembled(query), {id_text})));
    if (!row) continue;
    FoundAttempt found{family, std::get<0>(*row), std::get<1>(*row), {}};
    const std::string* kept =
        store.kept_attempt ? store.kept_attempt->text_of(family, found.job_id, id_text, std::get<2>(*row)) : nullptr;
    // Either source yields the same record, and the checks below apply to both, so the kept text
    // saves the opening but no test.
    ZV_TRY_ASSIGN(const Value value,
                  kept != nullptr ? parse_record(*kept)
                                  : vault::open_json(*store.vault, attempt_record_key(family, found.job_id, id_text),
                                                     std::get<2>(*row)));
    auto attempt = read_attempt(value);
    if (!attempt) return engine_failure(EngineError::Json, attempt.error().detail);
    // The parent is optional in a record and is compared with the owner only when present.
    if (attempt->id != attempt_id || format_uuid(attempt->job_id) != found.job_id ||
        (attempt->parent && *attempt->parent != found.owner_id)) {
      return engine_failure(EngineError::AuthenticationFailed, "generation attempt disagrees with its row");
    }
    found.attempt = std::move(*attempt);
    return found;
  }
  return engine_failure(EngineError::NotFound);
}

// Tells whether the job's result has already been stored. For recordings and documents the count
// of completed parts must equal `parts` exactly: 2 of 3 does not count. `reconciled` is looked at
// for recordings only, and notebooks are asked by job id alone.
EngineResult<bool> has_stored_output(NotebookStore& store, const Job& job, std::uint64_t parts,
                                     std::optional<std::string_view> reconciled) {
  // Without a hash to look for, any generation passes. With one, the draft must hold a
  // "semantic_reconciliation" object whose "hash" is that very string; a missing or differently
  // typed member counts as no match.
  const auto records = [&](const note_record::Generation& g) {
    if (!reconciled) return true;
    const auto record = std::find_if(g.draft.other_members.begin(), g.draft.other_members.end(),
                                     [](const core::json::Member& m) { return m.name == "semantic_reconciliation"; });
    if (record == g.draft.other_members.end() || !record->value.is_object()) return false;
    const Value* hash = record->value.find("hash");
    return hash != nullptr && hash->is_string() && hash->as_string() == *reconciled;
  };
  switch (family_of(job)) {
    case Family::Notebook:
      return notebook_overview::has_model_output_for_job(store, *job.notebook_id, job.id);
    case Family::Recording: {
      // A note that cannot be loaded fails the call, where a damaged document revision further
      // down is passed over.
      ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::load_note(store, job.recording_id));
      return std::any_of(note.generations.begin(), note.generations.end(), [&](const note_record::Generation& g) {
        return g.checkpoint_job == job.id && g.completed_chunks == parts && records(g);
      });
    }
    case Family::Document:
      break;
  }
  // Unlike the listing of attempts, this search does not start while a capture has priority.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // Newest first, so a result stored recently is found after loading few revisions.
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT id FROM document_generations WHERE document_id=?1 "
                                                "ORDER BY rowid DESC")));
  ZV_TRY(sql::bind_parameters(statement, {format_uuid(*job.document_id)}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) return false;
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const std::string id_text, sql::Row(statement.handle()).text(0));
    const auto id = core::domain::parse_uuid(id_text);
    // A malformed id in the row ends the search with a failure; only a revision that does not load
    // is skipped.
    if (!id) return engine_failure(EngineError::InvalidIdentifier);
    auto generation = document_generation::load_generation(store, *id);
    if (!generation) continue;  // a damaged revision does not hide older ones
    if (generation->job_id == job.id && generation->completed_chunks == parts) {
      sql::reset(statement);
      return true;
    }
  }
}

}  // namespace zelvan::generation_jobs
