// Recordings in and out as WAV files.
//
// Rendering writes a recording's own audio, gaps as silence, into a new
// 16-bit PCM file in the scratch folder at the notebook's sample rate and
// channel count. Importing stores a WAV file as a new recording exactly as
// a capture would: the note is created, its audio appended part by part
// to the capture journal, and the recording finished; a file in another
// format is first converted into a scratch file, which is deleted again.
//
// Both give way to a capture (capture_priority, at the start and before
// every segment, piece of silence or part) and refuse to start writing a
// file below the free-space floor (storage_failure when it cannot be read,
// storage_pressure below the configured minimum).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "audio_tracks/riff_header.h"
#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::wav {

// Silence is written in pieces of this size at most.
inline constexpr std::size_t kSilenceBytes = 8192;

// The path of the new file. conflict while the recording is captured;
// invalid_audio for no audio, more than a WAV file holds, or segments that
// overlap, are out of order or run past the end; storage_failure for file
// failures. A failure leaves no file behind.
EngineResult<std::filesystem::path> render_wav(NotebookStore& store, std::string_view id);

// The finished recording note. invalid_audio for a file the WAV reader
// refuses or one without samples (nothing is stored then); once the note
// exists, a failed copy marks its recording failed ("cancelled" when a
// capture took priority, "storage_failure" otherwise) and keeps the parts
// appended so far.
EngineResult<note_record::NotebookNote> import_wav(NotebookStore& store, std::string_view path,
                                                   std::string_view title, std::int64_t now_ms);

// Appends the samples of a file in the engine's format to the open capture
// of note `id`, in parts of the configured duration (at most
// max_chunk_bytes, even): invalid_config for a part size of 0,
// storage_failure for a short file.
EngineResult<void> import_pcm_chunks(NotebookStore& store, std::string_view id, int fd, const RiffHeader& header,
                                     const CaptureGate& gate);

// The answers of the ops: {"path": text} and the note.
JsonResult render_wav_command(NotebookStore& store, std::string_view id);
JsonResult import_wav_command(NotebookStore& store, std::string_view path, std::string_view title,
                              std::int64_t now_ms);

}  // namespace zelvan::wav
