/*
 * Stores transcription jobs and their draft parts in SQL tables, and picks a matching job out of a
 * loaded list. A job is encoded, sealed under a key made from its id and recording, and written as
 * one row; loading rebuilds that key from the row and checks the opened job against it. Draft
 * payloads pass through as sealed bytes, so sealing and opening them is left to the caller. The
 * find functions touch no storage: they return the first match, so the order of the list they are
 * given decides between equals.
 */
#include "transcription_jobs/job_store.h"

#include "domain/recording_end.h"

#include <algorithm>
#include <limits>

#include "json/write.h"
#include "sql/run.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::transcription_jobs {

using core::domain::format_uuid;

namespace {

}  // namespace

// store_job and load_job must build the same key for the same row, so a change to this format also
// affects rows already stored.
std::string job_record_key(const Uuid& id, std::string_view recording_id) {
  return "transcription:" + format_uuid(id) + ":" + std::string(recording_id);
}

// The offset is part of the key, so two parts of one attempt never share a key.
std::string draft_record_key(const Uuid& job_id, const Uuid& attempt, std::uint64_t offset) {
  return "transcription-draft:" + format_uuid(job_id) + ":" + format_uuid(attempt) + ":" + std::to_string(offset);
}

// The prefix differs from that of drafts: a window at sample 0 and a draft at offset 0 of the same
// attempt still get different keys.
std::string window_record_key(const Uuid& job_id, const Uuid& attempt, std::uint64_t start_sample) {
  return "local-transcription:" + format_uuid(job_id) + ":" + format_uuid(attempt) + ":" +
         std::to_string(start_sample);
}

EngineResult<void> store_job(NotebookStore& store, const Job& job) {
  std::string text = encode_job(job);
  auto sealed = vault::seal_record(*store.vault, job_record_key(job.id, job.recording_id), text);
  // Wiped before the result is looked at, so the plain text is cleared on the failure path too.
  core::text::wipe(text);
  if (!sealed) return core::fail(std::move(sealed).error());
  const std::string id = format_uuid(job.id);
  // On a conflict the payload alone is replaced, and the recording_id column keeps its first
  // value. A job must therefore keep its recording for life, since load_job builds the key from
  // that column. The update also keeps the rowid, so saving a job again does not move it in
  // list_job_ids.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO transcription_jobs VALUES(?1,?2,?3) "
                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
                      {id, job.recording_id, *sealed}));
  return {};
}

// A missing row is an empty optional here, which leaves it to the caller to decide whether that is
// an error.
EngineResult<std::optional<std::pair<std::string, sql::Bytes>>> query_job_row(NotebookStore& store,
                                                                               const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                              store.db, sql::Sql("SELECT recording_id,payload FROM transcription_jobs WHERE id=?1"),
                              {id_text})));
  if (!row) return std::optional<std::pair<std::string, sql::Bytes>>();
  return std::optional<std::pair<std::string, sql::Bytes>>(
      std::pair(std::move(std::get<0>(*row)), std::move(std::get<1>(*row))));
}

EngineResult<Job> load_job(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const auto row, query_job_row(store, id));
  if (!row) return engine_failure(EngineError::NotFound, "no such transcription job");
  const auto& [recording_id, payload] = *row;
  // The recording id in the key comes from the row, because the caller knows just the job id.
  ZV_TRY_ASSIGN(Job job, vault::open_json_as(*store.vault, job_record_key(id, recording_id), payload, read_job));
  // The opened job must repeat both ids of its row, so that later code can use job.id and
  // job.recording_id without going back to the columns.
  if (job.id != id || job.recording_id != recording_id) {
    return engine_failure(EngineError::AuthenticationFailed, "stored job names another row");
  }
  return job;
}

// All or nothing: the first malformed id or failed load ends the call and drops the jobs read so
// far. The result keeps the order of the ids.
EngineResult<std::vector<Job>> load_jobs(NotebookStore& store, std::span<const std::string> ids) {
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  for (const std::string& text : ids) {
    const auto id = core::domain::parse_uuid(text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "job id is not a UUID");
    ZV_TRY_ASSIGN(Job job, load_job(store, *id));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

EngineResult<std::vector<std::string>> list_job_ids(NotebookStore& store, std::string_view recording_id) {
  // The highest rowid comes first and older jobs beyond 64 are left out. Loaded in this order, a
  // list makes the find functions prefer the latest inserted match.
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT id FROM transcription_jobs WHERE recording_id=?1 "
                                                "ORDER BY rowid DESC LIMIT 64")));
  ZV_TRY(sql::bind_parameters(statement, {recording_id}));
  std::vector<std::string> ids;
  while (true) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    ZV_TRY_ASSIGN(std::string id, sql::Row(statement.handle()).text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

EngineResult<void> insert_draft(NotebookStore& store, const Uuid& job_id, const Uuid& attempt, std::uint64_t offset,
                                const sql::Bytes& sealed) {
  // There is no conflict clause, unlike in store_job, so a part already stored is never
  // overwritten by this call.
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO transcription_drafts VALUES(?1,?2,?3,?4)"),
                      {format_uuid(job_id), format_uuid(attempt), offset, sealed}));
  return {};
}

EngineResult<sql::Bytes> query_draft_part(NotebookStore& store, const Uuid& job_id, const Uuid& attempt,
                                    std::uint64_t offset) {
  // No sql::optional here: a missing part is a failure, not an empty answer.
  ZV_TRY_ASSIGN(auto row, sql::query_row<sql::Bytes>(
                              store.db,
                              sql::Sql("SELECT payload FROM transcription_drafts WHERE job_id=?1 AND attempt=?2 "
                                       "AND offset=?3"),
                              {format_uuid(job_id), format_uuid(attempt), offset}));
  return std::move(std::get<0>(row));
}

EngineResult<bool> query_draft_exists(NotebookStore& store, const Uuid& job_id, const Uuid& attempt) {
  // EXISTS yields one row even when nothing matches, so an attempt without drafts gives false and
  // not a missing-row error.
  ZV_TRY_ASSIGN(auto row, sql::query_row<bool>(
                              store.db,
                              sql::Sql("SELECT EXISTS(SELECT 1 FROM transcription_drafts WHERE job_id=?1 AND "
                                       "attempt=?2)"),
                              {format_uuid(job_id), format_uuid(attempt)}));
  return std::get<0>(row);
}

// Parts come back by ascending offset, each with its offset, which a caller needs to rebuild the
// part's key. No drafts gives an empty list.
EngineResult<std::vector<std::pair<std::uint64_t, sql::Bytes>>> read_drafts(NotebookStore& store,
                                                                           const Uuid& job_id,
                                                                           const Uuid& attempt) {
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT offset,payload FROM transcription_drafts WHERE job_id=?1 "
                                                "AND attempt=?2 ORDER BY offset")));
  // These strings outlive the stepping loop, so the bound text stays valid whether or not binding
  // copies it.
  const std::string job_text = format_uuid(job_id);
  const std::string attempt_text = format_uuid(attempt);
  ZV_TRY(sql::bind_parameters(statement, {job_text, attempt_text}));
  std::vector<std::pair<std::uint64_t, sql::Bytes>> drafts;
  while (true) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::uint64_t offset, row.get<std::uint64_t>(0));
    ZV_TRY_ASSIGN(sql::Bytes payload, row.bytes(1));
    drafts.emplace_back(offset, std::move(payload));
  }
  return drafts;
}

// The pointer returned by this and the other find functions points into `jobs`, so it lasts only
// while that vector is alive and unchanged. Null means no match.
const Job* find_peer_job(const std::vector<Job>& jobs, const peers::PeerScope& peer, std::string_view model_id,
                         std::string_view language, bool use_vad, std::string_view source_hash) {
  for (const Job& job : jobs) {
    if (job.peer && *job.peer == peer && job.model_id == model_id && job.language == language &&
        job.use_vad == use_vad && job.source_hash == source_hash) {
      return &job;
    }
  }
  return nullptr;
}

// An empty model_id accepts whatever model the job used, while a set one must match exactly, as in
// find_peer_job.
const Job* find_peer_job_any_model(const std::vector<Job>& jobs, const peers::PeerScope& peer,
                                   const std::optional<std::string>& model_id, std::string_view language,
                                   bool use_vad, std::string_view source_hash) {
  for (const Job& job : jobs) {
    if (job.peer && *job.peer == peer && job.source_hash == source_hash && job.language == language &&
        job.use_vad == use_vad && (!model_id || job.model_id == *model_id)) {
      return &job;
    }
  }
  return nullptr;
}

const Job* find_local_job(const std::vector<Job>& jobs, std::string_view model_id, std::string_view language,
                          bool use_vad, std::string_view source_hash, const std::optional<Uuid>& parent,
                          const std::vector<Uuid>& excluded_revisions) {
  for (const Job& job : jobs) {
    // Parents compare as optionals: without a parent given, a job that has one is passed over, and
    // two empty ones are equal.
    if (!job.local || job.peer || job.model_id != model_id || job.language != language || job.use_vad != use_vad ||
        job.source_hash != source_hash || job.parent != parent) {
      continue;
    }
    // An excluded revision skips that job but not the search: with matching jobs of revisions A
    // and B in that order and A excluded, B is returned.
    if (std::find(excluded_revisions.begin(), excluded_revisions.end(), job.revision) != excluded_revisions.end()) {
      continue;
    }
    return &job;
  }
  return nullptr;
}

std::string recording_fingerprint(const note_record::RecordingManifest& manifest,
                                  const std::optional<std::string>& audio_choice) {
  using core::json::Value;
  core::json::Array segments;
  for (const auto& segment : manifest.committed_segments) {
    segments.push_back(note_record::segment_commit_to_value(segment));
  }
  core::json::Array gaps;
  for (const auto& gap : manifest.gaps) gaps.push_back(note_record::recording_gap_to_value(gap));
  // Values are told apart by position alone, so adding, dropping or reordering one changes the
  // fingerprint of every recording, and values kept from before no longer compare equal.
  core::json::Array layout;
  layout.push_back(Value(format_uuid(manifest.recording_id)));
  layout.push_back(Value(std::move(segments)));
  layout.push_back(Value(std::move(gaps)));
  layout.push_back(Value(core::recording_end_ns(manifest)));
  // No choice is written as null, which keeps it distinct from a choice that is an empty text.
  layout.push_back(audio_choice ? Value(*audio_choice) : Value());
  // Integers and texts only: writing cannot fail.
  const std::string text = core::json::write(Value(std::move(layout))).value_or(std::string());
  return core::text::sha256_hex(text);
}

}  // namespace zelvan::transcription_jobs
