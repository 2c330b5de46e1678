// The audio a paired desktop transcribes: the recording rendered into one
// 16 kHz mono 16-bit WAV file in the scratch folder, one render step per
// "prepare", then handed out in "audio_part" pieces by "part" until "end"
// lets it go.
//
// The open notebook holds at most one prepared audio, for one job; it lives
// in memory only and owns its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "transcription_jobs/records.h"
#include "transcription_jobs/transcription_command.h"

namespace zelvan::transcription_jobs {

// Pieces of the file: 32768 bytes each, the last one shorter.
inline constexpr std::uint64_t kAudioPartBytes = 32768;

struct PreparedAudio {
  Uuid job_id{};
  // The engine's WAV render that writes the file.
  std::string render_id;
  // The finished file, once the job's input describes it.
  std::optional<std::filesystem::path> path;

  PreparedAudio() = default;
  PreparedAudio(const PreparedAudio&) = delete;
  PreparedAudio& operator=(const PreparedAudio&) = delete;
  // Deletes the finished file (a failure to delete is ignored).
  ~PreparedAudio();
};

// One step towards the job's audio: {"done": false, "progress"} while the
// file is written, {"done": true, "input"} once the job's AudioInput
// describes it.
JsonResult run_prepare(NotebookStore& store, const Prepare& command);
// One piece of the prepared file as an "audio_part" request.
JsonResult run_part(NotebookStore& store, const Part& command);
// Lets go of the job's audio (its render and its file); always null.
JsonResult run_end(NotebookStore& store, const End& command);

}  // namespace zelvan::transcription_jobs
