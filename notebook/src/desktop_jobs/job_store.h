// Where a desktop keeps the jobs its peers hand over: desktop_jobs (one
// sealed job per job key), desktop_job_drafts (one sealed output per
// attempt) and desktop_job_audio (one sealed part of uploaded data per
// offset). Each payload is sealed under its record key, so it opens only in
// its own row; deleting a job deletes its drafts and parts with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/engine_error.h"
#include "desktop_jobs/inputs.h"
#include "processing_devices/job_messages.h"
#include "sql/value.h"
#include "store/notebook_store.h"
#include "text/secure.h"
#include "trust/peer_scope.h"

namespace zelvan::desktop_jobs {

// The state of a work item: the core's, as job replies name it.
using core::processing_devices::JobState;
std::string_view state_word(JobState state);

// The name of a job: the SHA-256, as 64 lower-case hexadecimal digits, of
// the compact JSON [peer, job id, index].
std::string job_key(const peers::PeerScope& peer, const Uuid& job_id, std::uint32_t index);

struct StoredJob {
  std::string key;
  peers::PeerScope peer;
  Input input;
  std::uint64_t received = 0;  // bytes of uploaded data stored
  JobState state = JobState::Queued;
  std::optional<Uuid> attempt;
  std::optional<std::string> reason;
};

// The output of one attempt.
struct Draft {
  Uuid id{};  // the attempt
  std::string key;
  std::string raw;
  bool complete = false;
};

// Members in any order, unnamed ones passed over, repeats refused;
// "received" defaults to 0, "attempt" and "reason" to none. Also an array of
// all seven values.
Decoded<StoredJob> read_stored_job(const Value& value);
Value stored_job_to_value(const StoredJob& job);
// The four members required, unnamed ones passed over; also an array of four.
Decoded<Draft> read_draft(const Value& value);
Value draft_to_value(const Draft& draft);

// Record keys.
std::string job_record_key(std::string_view key);
std::string draft_record_key(std::string_view key, const Uuid& attempt);
std::string part_record_key(std::string_view key, std::uint64_t offset);

// The job under `key`, none when no row has it. A payload that does not
// open is the vault's failure; text that is no job is Json; a job naming
// another key than its row, or whose own peer and input give another key,
// is AuthenticationFailed.
EngineResult<std::optional<StoredJob>> load_job(NotebookStore& store, std::string_view key);
EngineResult<void> save_job(NotebookStore& store, const StoredJob& job);
EngineResult<std::uint64_t> count_jobs(NotebookStore& store);
// Deleting a job that is not stored is no failure.
EngineResult<void> delete_job(NotebookStore& store, std::string_view key);

// The draft of an attempt: no row is NotFound; a draft naming another
// attempt or job than its row is AuthenticationFailed.
EngineResult<Draft> load_draft(NotebookStore& store, const Uuid& attempt);
EngineResult<void> save_draft(NotebookStore& store, const Draft& draft);

// Parts: the caller seals the bytes under part_record_key first. A second
// part at an offset is a database failure, and so is reading a missing one.
EngineResult<void> insert_part(NotebookStore& store, std::string_view key, std::uint64_t offset,
                               const sql::Bytes& sealed);
EngineResult<core::text::SecureBytes> read_part(NotebookStore& store, std::string_view key, std::uint64_t offset);

}  // namespace zelvan::desktop_jobs
