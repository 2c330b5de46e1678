// The running noise reduction of a recording: the track being made, the
// reader over the recording's own audio, the noise suppressor and the
// processed bytes stored so far. The open store holds one at most; each
// step reads half a second of audio and stores what the suppressor gave
// as the track's next chunk.
#pragma once

#include <cstdint>
#include <optional>

#include "audio_processing/denoiser.h"
#include "audio_tracks/audio_reader.h"
#include "audio_tracks/track.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::audio_tracks {

struct DenoiseJob {
  Track track;  // its id is the job's id; `chunks` counts the stored chunk rows
  audio_reader::AudioReader reader;
  std::optional<denoiser::Denoiser> denoiser;  // gone once the last step finished it
  std::uint64_t bytes_written = 0;
};

// One step: the free-space floor, one block read and suppressed, a
// non-empty output stored as chunk `track.chunks`; at the end of the
// recording also the suppressor's tail, the byte total checked against the
// track's length (invalid_audio) and the track rewritten as ready. Answers
// whether the job is done. Counts advance only once their row is stored;
// on failure the caller deletes the track.
EngineResult<bool> denoise_step(NotebookStore& store, DenoiseJob& job);

}  // namespace zelvan::audio_tracks
