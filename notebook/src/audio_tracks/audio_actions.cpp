/*
 * Dispatches audio commands to their handlers and implements noise reduction and the listing,
 * choice and rendering of tracks; WAV jobs and voice jobs are passed on to their own modules.
 * `start` inserts a track row that is not ready yet and puts a job in the store's single
 * `denoise_job` slot. `step` advances that job until it is done, while `cancel` or a failed step
 * deletes the row. The choice is a sealed JSON value per note, written by `select` and read by
 * `list` and `render`.
 */
#include "audio_tracks/audio_actions.h"

#include "domain/recording_end.h"

#include <algorithm>
#include <filesystem>

#include "audio_processing/denoiser.h"
#include "audio_tracks/audio_reader.h"
#include "audio_tracks/denoise_job.h"
#include "audio_tracks/render_import.h"
#include "audio_tracks/track_store.h"
#include "audio_tracks/voice.h"
#include "audio_tracks/voice_jobs.h"
#include "audio_tracks/wav_job.h"
#include "domain/ids.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/scratch.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::Value;
using note_record::NotebookNote;

// A note that exists and is not being captured.
EngineResult<NotebookNote> settled_note(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(NotebookNote note, recordings::get_note(store, id));
  if (audio_reader::capture_running(note)) return engine_failure(EngineError::Conflict);
  return note;
}

// Deleting an id that has no row is no error. The statement names the track row alone, not its
// chunks.
EngineResult<void> delete_track(NotebookStore& store, std::string_view track_id) {
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM audio_tracks WHERE id=?1"), {track_id}));
  return {};
}

// Checks and fallible preparation, the denoiser included, come before the insert. After it no step
// returns an error, so a row is not left behind without its job.
JsonResult start(NotebookStore& store, const AudioCommand::Start& c) {
  ZV_TRY(require_capture_idle(store));
  if (store.denoise_job) return engine_failure(EngineError::Conflict);
  // A voice job that is not cancelled blocks noise reduction. EXISTS gives one row even when the
  // table is empty, so there is a value to read.
  ZV_TRY_ASSIGN(const auto voice_job, sql::query_row<bool>(
                                          store.db,
                                          sql::Sql("SELECT EXISTS(SELECT 1 FROM audio_voice_jobs WHERE cancelled=0)"),
                                          {}));
  if (std::get<0>(voice_job)) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(NotebookNote note, settled_note(store, c.id));
  // The division drops a partial sample: at 16000 Hz a sample lasts 62500 ns, so a recording of
  // 62499 ns counts 0 samples and is refused.
  const std::uint64_t samples = core::recording_end_ns(note.capture) / audio_reader::kNanosPerSample;
  if (samples < 1 || samples > kMaxTrackSamples) return engine_failure(EngineError::InvalidAudio);
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(denoiser::Denoiser suppressor, denoiser::Denoiser::create());

  const auto track_id = core::new_id();
  if (!track_id) return engine_failure(EngineError::RandomUnavailable);
  Track track;
  track.id = *track_id;
  track.recording_id = c.id;
  track.algorithm = std::string(denoiser::kAlgorithm);
  track.created_at_unix_ms = c.now_ms;
  track.sample_count = samples;
  track.kind = CleanupKind::NoiseReduction;
  const std::string record = encode_track(track);
  // The recording and track ids are bound to the sealed record as associated data, so opening it
  // needs the same pair of ids.
  ZV_TRY_ASSIGN(const auto sealed,
                vault::seal_record(*store.vault, track_associated_data(track.recording_id, track.id), record));
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio_tracks VALUES (?1,?2,?3)"),
                      {track.id, track.recording_id, sealed}));

  auto job = std::make_shared<DenoiseJob>();
  job->track = std::move(track);
  job->reader = audio_reader::unprocessed_reader(std::move(note));
  job->denoiser.emplace(std::move(suppressor));
  store.denoise_job = job;

  Value answer = Value::object();
  // The id is read from the job because `track` has been moved into it.
  answer.set("job_id", job->track.id);
  answer.set("progress", Value::float64(0.0));
  answer.set("done", false);
  return answer;
}

JsonResult step(NotebookStore& store, const AudioCommand::Step& c) {
  // Checked before the job leaves the slot, so a step refused for a capture keeps the job and a
  // later step continues from the same place.
  ZV_TRY(require_capture_idle(store));
  if (!store.denoise_job || store.denoise_job->track.id != c.job_id) return engine_failure(EngineError::NotFound);
  // The slot stays empty while the step runs and is refilled only if work remains. A failed or
  // finished job therefore cannot be stepped again.
  std::shared_ptr<DenoiseJob> job = std::move(store.denoise_job);
  store.denoise_job.reset();

  auto stepped = denoise_step(store, *job);
  if (!stepped) {
    // The unfinished track goes before the error is answered. If the delete fails, its error is
    // returned instead.
    ZV_TRY(delete_track(store, c.job_id));
    return core::fail(std::move(stepped).error());
  }
  const bool done = *stepped;
  const double progress =
      done ? 1.0 : static_cast<double>(job->reader.position()) / static_cast<double>(job->reader.total());
  Value answer = Value::object();
  answer.set("job_id", c.job_id);
  answer.set("progress", Value::float64(progress));
  answer.set("done", done);
  if (!done) store.denoise_job = std::move(job);
  return answer;
}

// Capture priority is not asked for, so a job can be cancelled during a capture. An id that is not
// the running job is ignored, which protects the row of a finished track.
JsonResult cancel(NotebookStore& store, const AudioCommand::Cancel& c) {
  if (store.denoise_job && store.denoise_job->track.id == c.job_id) {
    store.denoise_job.reset();
    ZV_TRY(delete_track(store, c.job_id));
  }
  return Value(nullptr);
}

JsonResult list(NotebookStore& store, const AudioCommand::List& c) {
  // The note itself is not used; the lookup makes an unknown id fail instead of giving an empty
  // list.
  ZV_TRY(recordings::get_note(store, c.id));
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT id,payload FROM audio_tracks WHERE note_id=?1 ORDER BY rowid")));
  ZV_TRY(sql::bind_parameters(statement, {c.id}));
  // Rows are collected first, so that the statement has run to its end before the tracks are
  // opened and checked through the same store.
  std::vector<std::pair<std::string, sql::Bytes>> rows;
  while (true) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    const sql::Row row(statement.handle());
    auto id = row.get<std::string>(0);
    auto payload = row.get<sql::Bytes>(1);
    if (!id || !payload) {
      // An unreadable column leaves the loop in the middle of the result, so the statement is
      // reset. If both columns fail, the id's error is answered.
      sql::reset(statement);
      return core::fail(EngineError(!id ? std::move(id).error() : std::move(payload).error()));
    }
    rows.emplace_back(std::move(*id), std::move(*payload));
  }

  std::vector<Track> kept;
  std::vector<std::string> unavailable;
  for (const auto& [id, payload] : rows) {
    auto track = open_track(store, id, c.id, payload);
    // A record that does not open is reported by its id and does not fail the whole listing.
    if (!track) {
      unavailable.push_back(id);
      continue;
    }
    if (!track->ready) continue;  // a running noise reduction or an unfinished voice import
    if (voice::check_track_complete(store, *track)) {
      kept.push_back(std::move(*track));
    } else {
      unavailable.push_back(id);
    }
  }
  sort_tracks(kept);
  // These ids are sorted as plain text, as a record that cannot be opened has no readable creation
  // time.
  std::sort(unavailable.begin(), unavailable.end());
  ZV_TRY_ASSIGN(const auto choice, load_audio_choice(store, c.id));

  Value tracks = Value::array();
  for (const Track& track : kept) tracks.push(voice::track_view(track));
  Value missing = Value::array();
  for (const std::string& id : unavailable) missing.push(Value(id));
  Value answer = Value::object();
  // The stored choice is answered as it is, even when its track is no longer in either list.
  answer.set("selected", choice ? Value(*choice) : Value(nullptr));
  answer.set("tracks", std::move(tracks));
  answer.set("unavailable", std::move(missing));
  return answer;
}

JsonResult select(NotebookStore& store, const AudioCommand::Select& c) {
  ZV_TRY(settled_note(store, c.id));
  if (c.track_id) {
    // The note id is part of the lookup, so a track of another recording cannot be chosen.
    ZV_TRY_ASSIGN(const Track track, load_track(store, *c.track_id, c.id));
    ZV_TRY(voice::check_track_complete(store, track));
  }
  // Choosing the recording's own audio is stored as JSON null; the row is not deleted.
  const auto text = core::json::write(c.track_id ? Value(*c.track_id) : Value(nullptr));
  if (!text) return engine_failure(EngineError::Json, "audio choice not writable");
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_record(*store.vault, choice_associated_data(c.id), *text));
  // One row per note: a later choice replaces the payload of the earlier one.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO audio_preferences VALUES (?1,?2) ON CONFLICT(note_id) DO UPDATE SET "
                               "payload=excluded.payload"),
                      {c.id, sealed}));
  return Value(nullptr);
}

JsonResult render(NotebookStore& store, const AudioCommand::Render& c) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(settled_note(store, c.id));
  ZV_TRY_ASSIGN(const auto choice, load_audio_choice(store, c.id));
  Value answer = Value::object();
  // No choice means the recording's own audio. A chosen track that cannot be loaded is an error
  // and does not fall back to it.
  if (!choice) {
    ZV_TRY_ASSIGN(const std::filesystem::path path, wav::render_wav(store, c.id));
    answer.set("path", path.string());
    answer.set("track_id", nullptr);
    answer.set("algorithm", "original");
    return answer;
  }
  ZV_TRY_ASSIGN(const Track track, load_track(store, *choice, c.id));
  ZV_TRY(voice::check_track_complete(store, track));
  // The same floor as rendering the recording's own audio.
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(store::ScratchFile file, store::new_scratch_path(store.root, "", "wav"));
  auto written = write_track_wav(file.handle.fd(), store, c.id, track.id, track.sample_count, track.chunks, gate);
  // Closed on both outcomes, before the file is removed or its path handed out.
  file.handle.close();
  if (!written) {
    std::error_code ignored;
    // A failed removal is ignored so that the caller gets the error of the write.
    std::filesystem::remove(file.path, ignored);
    return core::fail(std::move(written).error());
  }
  answer.set("path", file.path.string());
  answer.set("track_id", track.id);
  answer.set("algorithm", track.algorithm);
  return answer;
}

}  // namespace

JsonResult run_command(NotebookStore& store, const AudioCommand& command) {
  using C = AudioCommand;
  // std::visit needs an overload for each alternative, so a new command without a handler does not
  // compile.
  struct Visitor {
    NotebookStore& store;
    JsonResult operator()(const C::Start& c) const { return start(store, c); }
    JsonResult operator()(const C::Step& c) const { return step(store, c); }
    JsonResult operator()(const C::Cancel& c) const { return cancel(store, c); }
    JsonResult operator()(const C::List& c) const { return list(store, c); }
    JsonResult operator()(const C::Select& c) const { return select(store, c); }
    JsonResult operator()(const C::Render& c) const { return render(store, c); }
    JsonResult operator()(const C::ExportStart& c) const {
      // No track id means the recording's own audio, whatever track is selected; a preview passes
      // its own id.
      return audio_reader::start_wav_job(store, c.id, std::nullopt);
    }
    JsonResult operator()(const C::PreviewStart& c) const {
      return audio_reader::start_wav_job(store, c.id, c.track_id);
    }
    JsonResult operator()(const C::ExportStep& c) const { return audio_reader::step_wav_job(store, c.job_id); }
    JsonResult operator()(const C::ExportCancel& c) const {
      audio_reader::cancel_wav_job(store, c.job_id);
      return Value(nullptr);
    }
    JsonResult operator()(const C::VoiceBegin& c) const { return voice::begin(store, c); }
    JsonResult operator()(const C::VoicePart& c) const { return voice::store_part(store, c); }
    JsonResult operator()(const C::VoiceFinish& c) const { return voice::finish(store, c); }
    JsonResult operator()(const C::VoiceCancel& c) const { return voice::cancel_step(store, c.group_id); }
    JsonResult operator()(const C::VoiceStatus& c) const { return voice::status(store, c.group_id); }
    JsonResult operator()(const C::VoiceCleanup&) const { return voice::cleanup_step(store); }
  };
  return std::visit(Visitor{store}, command.action);
}

}  // namespace zelvan::audio_tracks
