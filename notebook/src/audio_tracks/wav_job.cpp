/*
 * Writes audio to a WAV file one block per call, keeping the job in the store's single slot
 * between calls. Starting fills the slot last, after the header is written; a step takes the job
 * out, writes and hashes one block, and puts it back only if more remains. Early returns therefore
 * need no clean-up of their own, because the job's destructor deletes an unfinished file.
 */
#include "audio_tracks/wav_job.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "audio_processing/wav_header.h"
#include "audio_tracks/track_store.h"
#include "domain/ids.h"
#include "json/value.h"
#include "platform/file_io.h"

namespace zelvan::audio_reader {
namespace {

constexpr std::uint32_t kRate = 16000;

// Reads errno, so call it straight after the failed operation, before another call can overwrite
// it.
core::Unexpected<EngineError> io_failure(const char* what) {
  return engine_failure(EngineError::Io, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

WavJob::~WavJob() {
  // Closed before removal, since Windows can refuse to delete an open file. The error_code
  // overload reports a failed removal without throwing out of the destructor.
  file.handle.close();
  if (!completed && !file.path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
  }
}

JsonResult start_wav_job(NotebookStore& store, std::string_view recording_id,
                         const std::optional<std::string>& track_id) {
  ZV_TRY(audio_tracks::require_capture_idle(store));
  if (store.wav_job) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(AudioReader reader, open_recording_audio(store, recording_id, track_id));
  ZV_TRY(store::require_free_space(store));

  auto job = std::make_shared<WavJob>();
  job->reader = std::move(reader);
  ZV_TRY_ASSIGN(job->file, store::new_scratch_path(store.root, "", "wav"));
  const auto id = core::new_id();
  if (!id) return engine_failure(EngineError::RandomUnavailable);  // the job's drop deletes the file
  job->id = *id;
  const std::uint64_t total = job->reader.total();
  const auto header = wav::wav_header(static_cast<std::uint32_t>(total), kRate, 1);
  if (!core::platform::write_all(job->file.handle.fd(), header)) return io_failure("write WAV header");
  job->digest.update(header);
  store.wav_job = job;

  core::json::Value answer = core::json::Value::object();
  answer.set("job_id", job->id);
  // The total counts bytes of 16-bit mono audio: 32000 bytes are 16000 samples.
  answer.set("audio_samples", total / 2);
  answer.set("done", false);
  answer.set("progress", 0);
  return answer;
}

JsonResult step_wav_job(NotebookStore& store, std::string_view job_id) {
  ZV_TRY(audio_tracks::require_capture_idle(store));
  if (!store.wav_job || store.wav_job->id != job_id) return engine_failure(EngineError::NotFound);
  // Out of the slot: a failure from here on drops the job with its file.
  std::shared_ptr<WavJob> job = std::move(store.wav_job);
  store.wav_job.reset();

  ZV_TRY(store::require_free_space(store));
  {
    ZV_TRY_ASSIGN(const core::text::SecureBytes block, read_next_chunk(job->reader, store));
    if (!core::platform::write_all(job->file.handle.fd(), block)) return io_failure("write WAV data");
    job->digest.update(block);
  }
  // Asked after the read, so the step that writes the last block also finishes the job.
  if (job->reader.at_end()) {
    if (!core::platform::sync_file(job->file.handle.fd())) return io_failure("flush WAV file");
    // Set only once the flush has succeeded; after a failed flush it is still false and the file
    // is deleted.
    job->completed = true;
  }

  const std::uint64_t total = job->reader.total();
  core::json::Value answer = core::json::Value::object();
  answer.set("job_id", job->id);
  answer.set("done", job->completed);
  answer.set("progress", core::json::Value::float64(
                             job->completed ? 1.0
                                            : static_cast<double>(job->reader.position()) / static_cast<double>(total)));
  answer.set("path", job->completed ? core::json::Value(job->file.path.string()) : core::json::Value(nullptr));
  // The final size is known from the first step on: 32000 bytes of audio plus the 44-byte header
  // give 32044.
  answer.set("bytes", total + 44);
  answer.set("sha256", job->completed ? core::json::Value(core::text::to_hex(job->digest.finish()))
                                      : core::json::Value(nullptr));
  // A finished job is not put back: it ends with this call, and the completed flag keeps its file.
  if (!job->completed) store.wav_job = std::move(job);
  return answer;
}

void cancel_wav_job(NotebookStore& store, std::string_view job_id) {
  if (store.wav_job && store.wav_job->id == job_id) store.wav_job.reset();
}

}  // namespace zelvan::audio_reader
