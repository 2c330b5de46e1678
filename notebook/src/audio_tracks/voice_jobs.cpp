/*
 * Runs a voice import from start to end: begin stores unfinished tracks and a sealed job row,
 * store_part appends chunks and advances the job, and finish marks the tracks ready and deletes
 * the row. Cancelling sets a flag on the row and then removes chunks in bounded steps, with
 * cleanup_step resuming what was left. Whether a group is running, finished or gone is read from
 * the database on each call: a ready first track means finished, otherwise the job row decides.
 * Rows that belong together are changed in one transaction, so a failure leaves the earlier state.
 */
#include "audio_tracks/voice_jobs.h"

#include "domain/recording_end.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_tracks/audio_reader.h"
#include "audio_tracks/track_store.h"
#include "audio_tracks/voice.h"
#include "domain/ids.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::audio_tracks::voice {
namespace {

using core::json::Value;

// A sequence below 2^50 times 16384 (2^14) samples stays below 2^64, so the position check in
// store_part cannot overflow.
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 50;

core::Unexpected<EngineError> tampered(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// The result points into bytes and is valid only while that buffer lives.
std::string_view as_text(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Rounds up, so a begun chunk counts: 0 samples give 0, 16384 give 1 and 20000 give 2.
std::uint64_t chunks_for(std::uint64_t samples) { return (samples + kVoiceChunkSamples - 1) / kVoiceChunkSamples; }

// The recording as it stands, identified by its manifest's stored text.
std::string manifest_fingerprint(const note_record::NotebookNote& note) {
  std::string text = note_record::encode_manifest(note.capture);
  std::string digest = core::text::sha256_hex(text);
  core::text::wipe(text);
  return digest;
}

// Seals a record's JSON text, wiping the text afterwards.
EngineResult<std::vector<std::uint8_t>> seal_text(NotebookStore& store, std::string_view associated_data,
                                                  std::string text) {
  auto sealed = vault::seal_record(*store.vault, associated_data, text);
  core::text::wipe(text);
  return sealed;
}

// The associated data comes from the job's own group id and must equal what load_job builds from
// the row id.
EngineResult<std::vector<std::uint8_t>> seal_job(NotebookStore& store, const VoiceImport& job) {
  return seal_text(store, job_associated_data(job.group.id), encode_voice_import(job));
}

// Binds the sealed text to both recording and track id, so the record has to be opened with the
// same pair.
EngineResult<std::vector<std::uint8_t>> seal_track(NotebookStore& store, const Track& track) {
  return seal_text(store, track_associated_data(track.recording_id, track.id), encode_track(track));
}

// Run on each job that load_job decodes. It establishes what the callers rely on: both progress
// lists have one entry per member, so one index serves members, samples and sequences.
EngineResult<void> check_job(const VoiceImport& job, std::string_view group_id) {
  ZV_TRY(check_group(job.group));
  if (job.group.id != group_id) return tampered("voice job is not its row's");
  const std::size_t members = job.group.members.size();
  if (job.next_samples.size() != members || job.next_sequences.size() != members) {
    return tampered("voice job progress per member");
  }
  if (job.sample_count < 1 || job.sample_count > kMaxTrackSamples) return tampered("voice job length");
  for (std::size_t i = 0; i < members; ++i) {
    if (job.next_samples[i] > job.sample_count) return tampered("voice job progress beyond its length");
    // Sample and chunk progress are stored separately but must agree: 16384 samples go with
    // sequence 1, and 20000, where the last chunk is short, with sequence 2.
    if (job.next_sequences[i] != chunks_for(job.next_samples[i])) return tampered("voice job chunk progress");
  }
  return {};
}

Value progress_entry(std::string_view member, std::uint64_t next_sequence, std::uint64_t next_sample) {
  Value entry = Value::object();
  entry.set("id", member);
  entry.set("next_sequence", next_sequence);
  entry.set("next_sample", next_sample);
  return entry;
}

// "done" and "more" are always opposites; a caller repeats the step while "more" is true.
Value removal_answer(bool more) {
  Value answer = Value::object();
  answer.set("done", !more);
  answer.set("more", more);
  return answer;
}

// Cancelled jobs do not count, so a new import may begin while an old one is still being removed.
EngineResult<bool> running_job_exists(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<bool>(
                                    store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM audio_voice_jobs WHERE cancelled=0)"),
                                    {}));
  return std::get<0>(row);
}

// The progress a finished group shows: every output complete.
StoredJob finished_view(const Track& track) {
  StoredJob view;
  view.job.recording_id = track.recording_id;
  view.job.group = *track.group;
  view.job.sample_count = track.sample_count;
  view.job.next_samples.assign(track.group->members.size(), track.sample_count);
  view.job.next_sequences.assign(track.group->members.size(), track.chunks);
  return view;
}

}  // namespace

std::string job_associated_data(std::string_view group_id) {
  return "audio-voice-import:" + std::string(group_id);
}

EngineResult<StoredJob> load_job(NotebookStore& store, std::string_view group_id) {
  // Refuses malformed ids before the query, so they are reported as InvalidIdentifier and not as
  // NotFound.
  if (!core::domain::parse_uuid(group_id)) return engine_failure(EngineError::InvalidIdentifier);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes, std::int64_t>(
                                    store.db, sql::Sql("SELECT payload,cancelled FROM audio_voice_jobs WHERE id=?1"),
                                    {group_id})));
  // Callers tell this NotFound apart from other errors: store_part then looks for a finished
  // group, and cancel_step takes it as nothing left to remove.
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, job_associated_data(group_id), std::get<0>(*row)));
  auto job = decode_voice_import(as_text(plain));
  if (!job) return engine_failure(EngineError::Json, job.error().detail);
  // A payload that opens and parses may still be inconsistent or name another group, so no job
  // leaves this function unchecked.
  ZV_TRY(check_job(*job, group_id));
  return StoredJob{std::move(*job), std::get<1>(*row) != 0};
}

// Looks up the group id as a track id, which works because a group's id is its first member. An
// empty result is not an error: it covers a missing row, a track not yet ready, and a track that
// is a later member of some group.
EngineResult<std::optional<Track>> load_finished_track(NotebookStore& store, std::string_view group_id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, sql::Bytes>(
                                    store.db, sql::Sql("SELECT note_id,payload FROM audio_tracks WHERE id=?1"),
                                    {group_id})));
  if (!row) return std::optional<Track>();
  ZV_TRY_ASSIGN(Track track, open_track(store, group_id, std::get<0>(*row), std::get<1>(*row)));
  if (!track.ready || !track.group || track.group->id != group_id) return std::optional<Track>();
  return std::optional<Track>(std::move(track));
}

// Answers in one of two shapes. A finished group lists full track views; a running or cancelled
// one lists progress per member and the cancelled flag.
JsonResult status(NotebookStore& store, std::string_view group_id) {
  ZV_TRY_ASSIGN(const auto finished, load_finished_track(store, group_id));
  Value answer = Value::object();
  answer.set("group_id", group_id);
  if (finished) {
    ZV_TRY(check_track_complete(store, *finished));
    Value tracks = Value::array();
    for (const std::string& member : finished->group->members) {
      // Loads with the first track's recording id, so every member is expected under that same
      // recording.
      ZV_TRY_ASSIGN(const Track track, load_track(store, member, finished->recording_id));
      tracks.push(track_view(track));
    }
    answer.set("done", true);
    answer.set("tracks", std::move(tracks));
    return answer;
  }
  ZV_TRY_ASSIGN(const StoredJob stored, load_job(store, group_id));
  const VoiceImport& job = stored.job;
  Value tracks = Value::array();
  for (std::size_t i = 0; i < job.group.members.size(); ++i) {
    tracks.push(progress_entry(job.group.members[i], job.next_sequences[i], job.next_samples[i]));
  }
  answer.set("done", false);
  answer.set("cancelled", stored.cancelled);
  answer.set("sample_count", job.sample_count);
  answer.set("tracks", std::move(tracks));
  return answer;
}

// All refusals, id generation and sealing come before the transaction, so a failure there leaves
// nothing stored.
JsonResult begin(NotebookStore& store, const AudioCommand::VoiceBegin& c) {
  ZV_TRY(require_capture_idle(store));
  if (c.outputs == 0 || c.outputs > kMaxVoiceOutputs) return engine_failure(EngineError::Conflict);
  // One audio job at a time: neither a denoise job nor an uncancelled voice job may be present.
  if (store.denoise_job) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(const bool running, running_job_exists(store));
  if (running) return engine_failure(EngineError::Conflict);

  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::get_note(store, c.id));
  if (audio_reader::capture_running(note)) return engine_failure(EngineError::Conflict);
  const std::uint64_t end_ns = core::recording_end_ns(note.capture);
  const std::uint64_t samples = end_ns / audio_reader::kNanosPerSample;
  // Less than one sample's duration would give a length of 0, which check_track and check_job both
  // refuse later.
  if (end_ns < audio_reader::kNanosPerSample || samples > kMaxTrackSamples) {
    return engine_failure(EngineError::InvalidAudio);
  }

  VoiceGroup group;
  for (std::uint8_t i = 0; i < c.outputs; ++i) {
    auto member = core::new_id();
    if (!member) return engine_failure(EngineError::RandomUnavailable);
    group.members.push_back(std::move(*member));
  }
  // The group takes its first output's id; check_group and the lookup in load_finished_track
  // depend on this.
  group.id = group.members.front();
  group.source_fingerprint = manifest_fingerprint(note);
  group.model_id = c.model_id;
  group.model_sha256 = c.model_sha256;
  // The model id and digest come straight from the command, so they are checked here before
  // anything is sealed under them.
  ZV_TRY(check_group(group));
  ZV_TRY(store::require_free_space(store));

  VoiceImport job;
  job.recording_id = c.id;
  job.group = group;
  job.sample_count = samples;
  job.next_samples.assign(group.members.size(), 0);
  job.next_sequences.assign(group.members.size(), 0);
  const std::vector<Track> tracks = output_tracks(group, c.id, c.now_ms, samples);

  ZV_TRY_ASSIGN(const auto sealed_job, seal_job(store, job));
  std::vector<std::vector<std::uint8_t>> sealed_tracks;
  for (const Track& track : tracks) {
    ZV_TRY_ASSIGN(auto sealed, seal_track(store, track));
    sealed_tracks.push_back(std::move(sealed));
  }
  // Tracks and job appear together. A track without its job could be neither continued nor
  // cancelled through this code, and a job without its tracks could not be finished.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio_tracks VALUES (?1,?2,?3)"),
                          {tracks[i].id, c.id, sealed_tracks[i]}));
    }
    // The 0 is the cancelled flag, so the new job counts as running at once.
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio_voice_jobs VALUES (?1,0,?2)"), {group.id, sealed_job}));
    return {};
  }));

  Value views = Value::array();
  for (const Track& track : tracks) views.push(track_view(track));
  Value answer = Value::object();
  answer.set("group_id", group.id);
  answer.set("recording_id", c.id);
  answer.set("sample_count", samples);
  answer.set("sample_rate", kTrackSampleRate);
  answer.set("tracks", std::move(views));
  return answer;
}

// Takes the parts of one track strictly in order, but tolerates a part sent again: it is compared
// with the stored chunk and acknowledged without a write.
JsonResult store_part(NotebookStore& store, const AudioCommand::VoicePart& c) {
  ZV_TRY(require_capture_idle(store));
  // Bounds the text before it is decoded, so an oversized part costs no decoding buffer.
  if (c.pcm_base64.size() > kMaxPartText) return engine_failure(EngineError::ObjectTooLarge);
  auto decoded = core::text::decode_base64_secure(std::string_view(c.pcm_base64.data(), c.pcm_base64.size()));
  if (!decoded) return engine_failure(EngineError::InvalidAudio, "voice part is not base64");
  const core::text::SecureBytes pcm = std::move(*decoded);

  StoredJob stored;
  auto loaded = load_job(store, c.group_id);
  if (loaded) {
    if (loaded->cancelled) return engine_failure(EngineError::Conflict);
    stored = std::move(*loaded);
  } else if (loaded.error().variant == EngineError::NotFound) {
    // A finished group still acknowledges its parts sent again.
    ZV_TRY_ASSIGN(const auto finished, load_finished_track(store, c.group_id));
    if (!finished) return engine_failure(EngineError::NotFound);
    ZV_TRY(check_track_complete(store, *finished));
    // Every output of this view is complete, so a valid part falls below next_sequences and takes
    // the duplicate path; nothing is added to a finished track.
    stored = finished_view(*finished);
  } else {
    return core::fail(std::move(loaded).error());
  }
  VoiceImport& job = stored.job;

  const auto& members = job.group.members;
  const auto position = std::find(members.begin(), members.end(), c.track_id);
  // The position found here is also the index into the job's progress lists.
  if (position == members.end()) return tampered("voice part for a track outside the group");
  const std::size_t k = static_cast<std::size_t>(position - members.begin());

  // Must precede the subtraction below, which is unsigned and would wrap for a start past the end.
  if (c.start_sample > job.sample_count) return engine_failure(EngineError::InvalidAudio);
  // Two bytes per sample, and only the last part may be short. With 20000 samples, the part
  // starting at 16384 has 3616 left and must be 7232 bytes.
  const std::uint64_t expected = std::min<std::uint64_t>(2 * (job.sample_count - c.start_sample), kVoiceChunkBytes);
  // A start exactly at the end gives an expected size of 0, and the empty test refuses that part.
  if (pcm.empty() || pcm.size() != expected) return engine_failure(EngineError::InvalidAudio, "voice part size");
  // The limit is tested first so that the product is computed only for sequences where it fits 64
  // bits.
  if (c.sequence >= kSequenceLimit || c.start_sample != c.sequence * kVoiceChunkSamples) {
    return engine_failure(EngineError::InvalidAudio, "voice part position");
  }

  Value answer = Value::object();
  answer.set("group_id", c.group_id);
  answer.set("track_id", c.track_id);
  if (c.sequence < job.next_sequences[k]) {
    ZV_TRY_ASSIGN(const auto stored_chunk, load_track_chunk(store, job.recording_id, c.track_id, c.sequence));
    // A repeat must match byte for byte; a sequence number alone does not make it a duplicate.
    if (stored_chunk != pcm) return tampered("voice part differs from the stored one");
    answer.set("next_sequence", job.next_sequences[k]);
    answer.set("next_sample", job.next_samples[k]);
    answer.set("duplicate", true);
    return answer;
  }
  // Repeats were answered above, so this refuses gaps: with next sequence 1, part 2 has to wait
  // for part 1.
  if (c.sequence > job.next_sequences[k] || c.start_sample != job.next_samples[k]) {
    return engine_failure(EngineError::Conflict);
  }
  ZV_TRY(store::require_free_space(store));

  ZV_TRY_ASSIGN(const auto sealed_chunk,
                vault::seal_payload(*store.vault, chunk_associated_data(job.recording_id, c.track_id, c.sequence), pcm));
  // Changes only the copy in memory. It is sealed next and reaches the database in the same
  // transaction as the chunk, so stored progress and stored chunks move together.
  job.next_sequences[k] += 1;
  job.next_samples[k] += pcm.size() / 2;
  ZV_TRY_ASSIGN(const auto sealed_job, seal_job(store, job));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio_track_chunks VALUES (?1,?2,?3)"),
                        {c.track_id, c.sequence, sealed_chunk}));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE audio_voice_jobs SET payload=?2 WHERE id=?1"),
                        {c.group_id, sealed_job}));
    return {};
  }));
  answer.set("next_sequence", job.next_sequences[k]);
  answer.set("next_sample", job.next_samples[k]);
  answer.set("duplicate", false);
  return answer;
}

// Can be sent again: once the group is finished, it answers with the status, provided that any
// quality given equals the stored one.
JsonResult finish(NotebookStore& store, const AudioCommand::VoiceFinish& c) {
  ZV_TRY(require_capture_idle(store));
  ZV_TRY_ASSIGN(const auto finished, load_finished_track(store, c.group_id));
  if (finished) {
    ZV_TRY(check_track_complete(store, *finished));
    if (c.quality && *c.quality != finished->group->quality) return engine_failure(EngineError::Conflict);
    return status(store, c.group_id);
  }

  ZV_TRY_ASSIGN(const StoredJob stored, load_job(store, c.group_id));
  const VoiceImport& job = stored.job;
  if (stored.cancelled) return engine_failure(EngineError::Conflict);
  // Every output must reach the full length; one at 16384 of 20000 samples stops the whole group.
  for (const std::uint64_t stored_samples : job.next_samples) {
    if (stored_samples != job.sample_count) return engine_failure(EngineError::Conflict, "an output is incomplete");
  }
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::get_note(store, job.recording_id));
  if (audio_reader::capture_running(note)) return engine_failure(EngineError::Conflict);
  // The outputs were made from the recording as it stood at begin, so an edited manifest ends the
  // attempt before any track is marked ready.
  if (manifest_fingerprint(note) != job.group.source_fingerprint) {
    return engine_failure(EngineError::Conflict, "the recording changed after the voice job began");
  }

  VoiceGroup final_group = job.group;
  // Left-out quality is stored as zero counts, the same value a later repeat of finish is compared
  // against.
  final_group.quality = c.quality.value_or(VoiceQuality{});
  std::vector<Track> tracks;
  for (std::size_t i = 0; i < job.group.members.size(); ++i) {
    const std::string& member = job.group.members[i];
    ZV_TRY_ASSIGN(Track track, load_track(store, member, job.recording_id));
    // Compares with the job's group before the final quality is filled in, since begin gave both
    // the same copy. The test would fail if track.group were replaced first.
    if (track.ready || !track.group || *track.group != job.group) {
      return tampered("voice output is not the job's unfinished track");
    }
    track.chunks = job.next_sequences[i];
    track.ready = true;
    track.group = final_group;
    // Runs after ready and chunks are set, because the chunk count is only checked on a ready
    // track.
    ZV_TRY(check_track(track));
    // min and max are NULL when there are no rows, hence the optionals.
    ZV_TRY_ASSIGN(const auto range,
                  (sql::query_row<std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>(
                      store.db,
                      sql::Sql("SELECT count(*),min(sequence),max(sequence) FROM audio_track_chunks WHERE track_id=?1"),
                      {member})));
    const std::uint64_t count = std::get<0>(range);
    // Given distinct sequences, a count of n with lowest 0 and highest n - 1 leaves no room for a
    // gap: 2 chunks must be exactly 0 and 1.
    if (count != track.chunks || count == 0 || std::get<1>(range) != std::uint64_t{0} ||
        std::get<2>(range) != count - 1) {
      return engine_failure(EngineError::Conflict, "voice output chunk rows");
    }
    tracks.push_back(std::move(track));
  }

  // Sealing starts only when all members have passed, and ends before the transaction opens, so no
  // write lock is held meanwhile.
  std::vector<std::vector<std::uint8_t>> sealed_tracks;
  for (const Track& track : tracks) {
    ZV_TRY_ASSIGN(auto sealed, seal_track(store, track));
    sealed_tracks.push_back(std::move(sealed));
  }
  // Marks all outputs ready and drops the job in one step, so a group is never seen partly
  // finished.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE audio_tracks SET payload=?2 WHERE id=?1"),
                          {tracks[i].id, sealed_tracks[i]}));
    }
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM audio_voice_jobs WHERE id=?1"), {c.group_id}));
    return {};
  }));
  return status(store, c.group_id);
}

// Removes at most kRemovalBudget chunks per call, so a long import does not hold one large
// transaction. Callers repeat it until "more" is false; the track and job rows stay until the last
// chunk is gone, so each repeat can find its place.
JsonResult cancel_step(NotebookStore& store, std::string_view group_id) {
  ZV_TRY_ASSIGN(const auto finished, load_finished_track(store, group_id));
  // A finished group is left untouched, and "completed" tells the caller that its tracks still
  // exist.
  if (finished) {
    Value answer = removal_answer(false);
    answer.set("completed", true);
    return answer;
  }
  auto loaded = load_job(store, group_id);
  if (!loaded) {
    // Already removed counts as done, which makes a repeated cancel harmless.
    if (loaded.error().variant == EngineError::NotFound) return removal_answer(false);
    return core::fail(std::move(loaded).error());
  }
  const VoiceImport& job = loaded->job;
  // On its own, so the job stays cancelled whatever the removal does.
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE audio_voice_jobs SET cancelled=1 WHERE id=?1"), {group_id}));

  bool more = false;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Shared by all members. If it were 5, with 3 and 4 chunks stored, this call would delete 3
    // and then 2, leaving 2 for the next.
    std::uint64_t budget = kRemovalBudget;
    for (const std::string& member : job.group.members) {
      auto track = load_track(store, member, job.recording_id);
      if (track) {
        if (track->ready || !track->group || *track->group != job.group) {
          return engine_failure(EngineError::Conflict, "voice output is not the job's unfinished track");
        }
      } else if (track.error().variant != EngineError::NotFound) {
        return core::fail(std::move(track).error());
      }
      ZV_TRY_ASSIGN(const std::uint64_t deleted,
                    sql::execute(store.db,
                                 sql::Sql("DELETE FROM audio_track_chunks WHERE track_id=?1 AND sequence IN (SELECT "
                                          "sequence FROM audio_track_chunks WHERE track_id=?1 ORDER BY sequence "
                                          "LIMIT ?2)"),
                                 {member, budget}));
      // The min keeps the unsigned budget from wrapping below zero.
      budget -= std::min(deleted, budget);
      if (budget == 0) break;
    }
    // Asks about all members again, because the loop above may have stopped before reaching the
    // later ones.
    for (const std::string& member : job.group.members) {
      ZV_TRY_ASSIGN(const auto left,
                    sql::query_row<bool>(store.db,
                                         sql::Sql("SELECT EXISTS(SELECT 1 FROM audio_track_chunks WHERE track_id=?1)"),
                                         {member}));
      more = more || std::get<0>(left);
    }
    // Returning success commits the chunks deleted so far; only the final rows are kept back.
    if (more) return {};
    for (const std::string& member : job.group.members) {
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM audio_tracks WHERE id=?1"), {member}));
    }
    // Goes last, together with the tracks, since the job row is what cleanup_step uses to find
    // unfinished removals.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM audio_voice_jobs WHERE id=?1"), {group_id}));
    return {};
  }));
  return removal_answer(more);
}

// Advances one cancelled job by one step, the one with the lowest rowid, so removals interrupted
// earlier can be carried on without knowing their ids.
JsonResult cleanup_step(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto oldest,
                sql::optional(sql::query_row<std::string>(
                    store.db, sql::Sql("SELECT id FROM audio_voice_jobs WHERE cancelled=1 ORDER BY rowid LIMIT 1"),
                    {})));
  if (oldest) ZV_TRY(cancel_step(store, std::get<0>(*oldest)));
  // Asks the table instead of using the step's own answer, because other cancelled jobs may be
  // waiting after this one is gone.
  ZV_TRY_ASSIGN(const auto left, sql::query_row<bool>(
                                     store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM audio_voice_jobs WHERE cancelled=1)"),
                                     {}));
  return removal_answer(std::get<0>(left));
}

}  // namespace zelvan::audio_tracks::voice
