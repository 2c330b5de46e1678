/*
 * Stores jobs, drafts and uploaded parts as sealed rows and reads them back. A save turns the
 * struct into JSON text, seals it under a key built from the row's own identity and upserts the
 * row. A load opens the payload under the same key, decodes it and then checks that the decoded
 * names agree with the row. Parts differ: insert_part takes bytes its caller has sealed, while
 * read_part opens them here.
 */
#include "desktop_jobs/job_store.h"

#include "json/record.h"
#include "json/write.h"
#include "sql/run.h"
#include "text/digest.h"
#include "transcription_jobs/records.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::desktop_jobs {

using namespace core::json;
using core::domain::format_uuid;

namespace {


// Writes, seals and wipes the written text.
EngineResult<sql::Bytes> seal_record(NotebookStore& store, const std::string& record_key, const Value& value) {
  auto text = write(value);
  if (!text) return engine_failure(EngineError::Json, "record cannot be written");
  // The result is kept whole instead of being unwrapped with ZV_TRY, so the wipe below also runs
  // when sealing fails.
  auto sealed = vault::seal_record(*store.vault, record_key, *text);
  core::text::wipe(*text);
  return sealed;
}

}  // namespace

std::string_view state_word(JobState state) {
  // The enum value is the index, so JobState must keep the order of kJobStateNames, the table
  // kStoredJobRecord also reads states with.
  return core::processing_devices::kJobStateNames[static_cast<std::size_t>(state)];
}

// load_job computes this hash again for each row it reads, so a change to the order or form of the
// three parts makes it refuse the jobs already stored.
std::string job_key(const peers::PeerScope& peer, const Uuid& job_id, std::uint32_t index) {
  Array parts;
  parts.push_back(peers::peer_scope_to_value(peer));
  parts.emplace_back(format_uuid(job_id));
  parts.emplace_back(index);
  const auto text = write(Value(std::move(parts)));
  return core::text::sha256_hex(text.value_or(std::string()));
}

namespace {

// Unnamed members are passed over; the array form holds all seven values.
constexpr auto kStoredJobRecord = record<StoredJob>(
    {.unknown = Unknown::Ignore, .min_elements = 7}, field::required("key", &StoredJob::key, kind::text),
    field::required("peer", &StoredJob::peer, peers::kPeerScopeKind),
    field::required("input", &StoredJob::input, kind::custom(read_stored_input, input_to_value)),
    field::defaulted("received", &StoredJob::received, kind::u64),
    field::required("state", &StoredJob::state, kind::enumeration<JobState>(core::processing_devices::kJobStateNames)),
    field::optional("attempt", &StoredJob::attempt, kind::uuid),
    field::optional("reason", &StoredJob::reason, kind::text));

// All four members are required, so an array has no optional tail to leave out and min_elements is
// not set.
constexpr auto kDraftRecord = record<Draft>(
    {.unknown = Unknown::Ignore}, field::required("id", &Draft::id, kind::uuid),
    field::required("key", &Draft::key, kind::text), field::required("raw", &Draft::raw, kind::text),
    field::required("complete", &Draft::complete, kind::boolean));

}  // namespace

Decoded<StoredJob> read_stored_job(const Value& value) { return kStoredJobRecord.read(value); }
Value stored_job_to_value(const StoredJob& job) { return kStoredJobRecord.write(job); }
Decoded<Draft> read_draft(const Value& value) { return kDraftRecord.read(value); }
Value draft_to_value(const Draft& draft) { return kDraftRecord.write(draft); }

std::string job_record_key(std::string_view key) { return "desktop-job:" + std::string(key); }

// Both job and attempt go into the key, so a draft's payload does not open once its row names
// another job.
std::string draft_record_key(std::string_view key, const Uuid& attempt) {
  return "desktop-draft:" + std::string(key) + ":" + format_uuid(attempt);
}

// The offset is written in decimal: 32768 gives a key ending in ":32768". The caller of
// insert_part and read_part must both use this form.
std::string part_record_key(std::string_view key, std::uint64_t offset) {
  return "desktop-audio:" + std::string(key) + ":" + std::to_string(offset);
}

EngineResult<std::optional<StoredJob>> load_job(NotebookStore& store, std::string_view key) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM desktop_jobs WHERE id=?1"), {key})));
  if (!row) return std::optional<StoredJob>();
  ZV_TRY_ASSIGN(StoredJob job,
                vault::open_json_as(*store.vault, job_record_key(key), std::get<0>(*row), read_stored_job));
  // A matching job.key is not enough, since the peer and input beside it could belong to another
  // job; hashing them again ties all three to the row.
  if (job.key != key || job_key(job.peer, job_id_of(job.input), index_of(job.input)) != key) {
    return engine_failure(EngineError::AuthenticationFailed, "stored job names another key");
  }
  return std::optional<StoredJob>(std::move(job));
}

// The key is stored as given, so job.key must already be the job_key of its peer and input, or
// load_job will refuse the row. The upsert changes the row in place; replacing it would delete the
// old row, which could take its drafts and parts along.
EngineResult<void> save_job(NotebookStore& store, const StoredJob& job) {
  ZV_TRY_ASSIGN(const sql::Bytes sealed, seal_record(store, job_record_key(job.key), stored_job_to_value(job)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO desktop_jobs VALUES(?1,?2) "
                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
                      {job.key, sealed}));
  return {};
}

EngineResult<std::uint64_t> count_jobs(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<std::uint64_t>(store.db, sql::Sql("SELECT COUNT(*) FROM desktop_jobs"), {}));
  return std::get<0>(row);
}

EngineResult<void> delete_job(NotebookStore& store, std::string_view key) {
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM desktop_jobs WHERE id=?1"), {key}));
  return {};
}

// The caller knows just the attempt, so the row's job_id column supplies the other half of the
// record key.
EngineResult<Draft> load_draft(NotebookStore& store, const Uuid& attempt) {
  const std::string id = format_uuid(attempt);
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                              store.db, sql::Sql("SELECT job_id,payload FROM desktop_job_drafts WHERE id=?1"),
                              {id})));
  if (!row) return engine_failure(EngineError::NotFound, "no draft for this attempt");
  const std::string& job = std::get<0>(*row);
  ZV_TRY_ASSIGN(Draft draft,
                vault::open_json_as(*store.vault, draft_record_key(job, attempt), std::get<1>(*row), read_draft));
  if (draft.id != attempt || draft.key != job) {
    return engine_failure(EngineError::AuthenticationFailed, "stored draft names another row");
  }
  return draft;
}

// On conflict the payload changes but job_id stays, so an attempt must keep to one job: a payload
// sealed under another key would not open through the old job_id.
EngineResult<void> save_draft(NotebookStore& store, const Draft& draft) {
  ZV_TRY_ASSIGN(const sql::Bytes sealed,
                seal_record(store, draft_record_key(draft.key, draft.id), draft_to_value(draft)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO desktop_job_drafts VALUES(?1,?2,?3) "
                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
                      {format_uuid(draft.id), draft.key, sealed}));
  return {};
}

// Nothing here compares the sealed bytes with key and offset; a mismatch shows when read_part
// fails to open them.
EngineResult<void> insert_part(NotebookStore& store, std::string_view key, std::uint64_t offset,
                               const sql::Bytes& sealed) {
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO desktop_job_audio VALUES(?1,?2,?3)"), {key, offset, sealed}));
  return {};
}

// The offset must be the exact start of a stored part; one that falls inside a part matches no
// row.
EngineResult<core::text::SecureBytes> read_part(NotebookStore& store, std::string_view key, std::uint64_t offset) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<sql::Bytes>(
                                    store.db,
                                    sql::Sql("SELECT payload FROM desktop_job_audio WHERE job_id=?1 AND offset=?2"),
                                    {key, offset}));
  return vault::open_payload(*store.vault, part_record_key(key, offset), std::get<0>(row));
}

}  // namespace zelvan::desktop_jobs
