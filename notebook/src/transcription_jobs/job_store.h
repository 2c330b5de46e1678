// Where transcription jobs and the output they collect are kept: the tables
// transcription_jobs (one sealed job per row) and transcription_drafts (one
// sealed piece of output, or one window of an on-device run, per row). Every
// payload is sealed under its record key, so it opens only in its own row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "note_record/note_record.h"
#include "sql/value.h"
#include "store/notebook_store.h"
#include "transcription_jobs/records.h"

namespace zelvan::transcription_jobs {

// At most this many of a recording's newest jobs are listed, found or matched.
inline constexpr std::size_t kListedJobs = 64;

// Record keys.
std::string job_record_key(const Uuid& id, std::string_view recording_id);
std::string draft_record_key(const Uuid& job_id, const Uuid& attempt, std::uint64_t offset);
std::string window_record_key(const Uuid& job_id, const Uuid& attempt, std::uint64_t start_sample);

// Seals the job and writes its row; a job stored again keeps its row, its
// place in the listing order and the recording id it was first stored with.
EngineResult<void> store_job(NotebookStore& store, const Job& job);

// The row of a job: its recording id and sealed payload, or none.
EngineResult<std::optional<std::pair<std::string, sql::Bytes>>> query_job_row(NotebookStore& store,
                                                                               const Uuid& id);

// Loads and checks a job: no row is NotFound; a payload that does not open
// under its key, or a job that names another id or recording than its row,
// is AuthenticationFailed; text that is not a job is Json.
EngineResult<Job> load_job(NotebookStore& store, const Uuid& id);
// Loads the jobs named by `ids` (UUID texts), in order. A text that is not a
// UUID is InvalidIdentifier; the first job that fails to load ends it with
// its error.
EngineResult<std::vector<Job>> load_jobs(NotebookStore& store, std::span<const std::string> ids);

// The ids of the recording's newest jobs, newest first, at most kListedJobs.
EngineResult<std::vector<std::string>> list_job_ids(NotebookStore& store, std::string_view recording_id);

// Draft rows. Inserting an existing (job, attempt, offset) is a database failure.
EngineResult<void> insert_draft(NotebookStore& store, const Uuid& job_id, const Uuid& attempt, std::uint64_t offset,
                                const sql::Bytes& sealed);
// The sealed payload of one draft; no row is a database failure.
EngineResult<sql::Bytes> query_draft_part(NotebookStore& store, const Uuid& job_id, const Uuid& attempt,
                                    std::uint64_t offset);
EngineResult<bool> query_draft_exists(NotebookStore& store, const Uuid& job_id, const Uuid& attempt);
// (offset, sealed payload) of every draft of an attempt, in increasing offset order.
EngineResult<std::vector<std::pair<std::uint64_t, sql::Bytes>>> read_drafts(NotebookStore& store,
                                                                           const Uuid& job_id,
                                                                           const Uuid& attempt);

// Job matching over listed jobs, in the order given; the first match or null.
// A desktop's job with these settings.
const Job* find_peer_job(const std::vector<Job>& jobs, const peers::PeerScope& peer, std::string_view model_id,
                         std::string_view language, bool use_vad, std::string_view source_hash);
// The same with the model compared only when one is given.
const Job* find_peer_job_any_model(const std::vector<Job>& jobs, const peers::PeerScope& peer,
                                   const std::optional<std::string>& model_id, std::string_view language,
                                   bool use_vad, std::string_view source_hash);
// An on-device job with these settings and parent whose revision is not
// among `excluded_revisions` (those the note already holds).
const Job* find_local_job(const std::vector<Job>& jobs, std::string_view model_id, std::string_view language,
                          bool use_vad, std::string_view source_hash, const std::optional<Uuid>& parent,
                          const std::vector<Uuid>& excluded_revisions);

// The recording fingerprint: SHA-256, as lower-case hexadecimal text, of the
// compact JSON array [recording id, committed segments, gaps, recording end
// in ns, audio choice or null].
std::string recording_fingerprint(const note_record::RecordingManifest& manifest,
                                  const std::optional<std::string>& audio_choice);

}  // namespace zelvan::transcription_jobs
