// WAV jobs: a recording's audio (its own or one processed track) written
// block by block, one engine call per block, into a 16 kHz mono 16-bit WAV
// file in the scratch folder, hashed as it is written so that the finished
// file is never read back.
//
// The open store holds one job at most, shared by exports, previews and
// transcription inputs. A finished file belongs to the caller; an
// unfinished one is deleted whenever its job is dropped (a failed step, a
// cancel, the store closing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio_tracks/audio_reader.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "store/scratch.h"
#include "text/digest.h"

namespace zelvan::audio_reader {

struct WavJob {
  std::string id;
  store::ScratchFile file;
  AudioReader reader;
  core::text::Sha256Stream digest;  // every byte written, header included
  bool completed = false;

  WavJob() = default;
  WavJob(const WavJob&) = delete;
  WavJob& operator=(const WavJob&) = delete;
  // Closes the file, and deletes it unless the job completed.
  ~WavJob();
};

// Starts the job: gate, a free slot (else conflict), the audio opened,
// the free-space floor, the file created with its header. Answers
// {"job_id", "audio_samples", "done": false, "progress": 0}.
JsonResult start_wav_job(NotebookStore& store, std::string_view recording_id,
                         const std::optional<std::string>& track_id);

// Writes the next block of the job `job_id` (exact text; else not_found).
// Answers {"job_id", "done", "progress", "path", "bytes", "sha256"}; "path"
// and "sha256" are null until "done". A refusal by the gate leaves the job
// waiting; any later failure drops it and deletes its file.
JsonResult step_wav_job(NotebookStore& store, std::string_view job_id);

// Drops the job when it is `job_id`; otherwise changes nothing.
void cancel_wav_job(NotebookStore& store, std::string_view job_id);

}  // namespace zelvan::audio_reader
