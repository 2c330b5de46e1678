/*
 * Runs noise reduction one block per call: read, suppress, seal, store as a row. The job carries
 * the reader, the suppressor's state and the counts between calls, so the steps must run in order
 * on the same job. The call that reaches the end also checks the length and marks the track ready.
 */
#include "audio_tracks/denoise_job.h"

#include "audio_tracks/track_store.h"
#include "sql/run.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::audio_tracks {
namespace {

}  // namespace

EngineResult<bool> denoise_step(NotebookStore& store, DenoiseJob& job) {
  ZV_TRY(store::require_free_space(store));
  if (!job.denoiser) return engine_failure(EngineError::Conflict, "noise reduction already finished");
  ZV_TRY_ASSIGN(const core::text::SecureBytes block, audio_reader::read_next_chunk(job.reader, store));
  ZV_TRY_ASSIGN(core::text::SecureBytes output, job.denoiser->process(block));
  // Asked after the read, so the step that takes the last block also finishes the track.
  const bool done = job.reader.at_end();
  if (done) {
    const core::text::SecureBytes tail = std::move(*job.denoiser).finish();
    // With the denoiser gone, a further call fails with a conflict.
    job.denoiser.reset();
    output.insert(output.end(), tail.begin(), tail.end());
  }

  // Skipping an empty output leaves no hole in the sequence.
  if (!output.empty()) {
    // The sequence is part of the associated data, which ties the sealed bytes to their place.
    const std::uint64_t sequence = job.track.chunks;
    ZV_TRY_ASSIGN(const auto sealed,
                  vault::seal_payload(*store.vault,
                                      chunk_associated_data(job.track.recording_id, job.track.id, sequence), output));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO audio_track_chunks VALUES (?1,?2,?3)"),
                        {job.track.id, sequence, sealed}));
    job.track.chunks += 1;
    job.bytes_written += output.size();
  }

  if (done) {
    if (job.bytes_written != 2 * job.track.sample_count) {
      return engine_failure(EngineError::InvalidAudio, "noise-reduced audio does not match the recording's length");
    }
    job.track.ready = true;
    const std::string record = encode_track(job.track);
    ZV_TRY_ASSIGN(const auto sealed,
                  vault::seal_record(*store.vault, track_associated_data(job.track.recording_id, job.track.id),
                                     record));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE audio_tracks SET payload=?1 WHERE id=?2"), {sealed, job.track.id}));
  }
  return done;
}

}  // namespace zelvan::audio_tracks
