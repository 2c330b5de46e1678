#include "transcription_jobs/prepared_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "audio_tracks/wav_job.h"
#include "domain/ids.h"
#include "json/value.h"
#include "platform/file_io.h"
#include "recordings/notes.h"
#include "store/scratch.h"
#include "text/base64.h"
#include "text/secure.h"
#include "transcription_jobs/job_gate.h"
#include "transcription_jobs/job_store.h"
#include "transcription_jobs/peer_trust.h"
#include "transcription_jobs/transcript_revision.h"

namespace zelvan::transcription_jobs {

using core::json::Object;
using core::json::Value;

namespace {

// A desktop takes at most six hours of 16 kHz mono 16-bit audio behind the header.
constexpr std::uint64_t kMaxInputBytes = 691200045;

core::Unexpected<EngineError> io_failure(const char* what) {
  return engine_failure(EngineError::Io, std::string(what) + ": " + std::strerror(errno));
}

// A desktop's job whose desktop is still approved.
EngineResult<void> require_trusted_peer(NotebookStore& store, const Job& job) {
  if (!job.peer) return engine_failure(EngineError::Conflict, "not a desktop's job");
  ZV_TRY_ASSIGN(const bool trusted, is_trusted_peer(store, *job.peer));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer is not trusted");
  return {};
}

bool slot_holds(const NotebookStore& store, const Uuid& job_id) {
  return store.prepared_audio && store.prepared_audio->job_id == job_id;
}

Value progress_answer(Value progress) {
  Object o;
  o.push_back({"done", Value(false)});
  o.push_back({"progress", std::move(progress)});
  return Value(std::move(o));
}

Value done_answer(const std::optional<AudioInput>& input) {
  Object o;
  o.push_back({"done", Value(true)});
  o.push_back({"input", input ? audio_input_to_value(*input) : Value()});
  return Value(std::move(o));
}

// The finished render's description of its file.
struct RenderedFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

EngineResult<RenderedFile> rendered_file(const Value& step) {
  const Value* path = step.find("path");
  const Value* bytes = step.find("bytes");
  const Value* sha256 = step.find("sha256");
  if (path == nullptr || !path->is_string() || bytes == nullptr || !bytes->to_u64() || sha256 == nullptr ||
      !sha256->is_string()) {
    return engine_failure(EngineError::Io, "finished render without its file");
  }
  return RenderedFile{path->as_string(), *bytes->to_u64(), sha256->as_string()};
}

// Fixes the job's input to the finished file: it must be what a desktop
// takes and, when the job was prepared before, the very same audio.
JsonResult describe_file(NotebookStore& store, Job& job, const RenderedFile& file) {
  AudioInput input;
  input.job_id = job.id;
  input.index = 0;
  input.model_id = job.model_id;
  input.bytes = file.bytes;
  input.sha256 = file.sha256;
  input.language = job.language;
  input.use_vad = job.use_vad;
  if (!check_audio_input(input) || input.bytes >= kMaxInputBytes || (job.input && *job.input != input)) {
    return engine_failure(EngineError::AuthenticationFailed, "rendered audio does not match the job");
  }
  job.input = input;
  ZV_TRY(store_job(store, job));
  return done_answer(job.input);
}

}  // namespace

PreparedAudio::~PreparedAudio() {
  if (path) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

JsonResult run_prepare(NotebookStore& store, const Prepare& command) {
  ZV_TRY(pass_capture_gate(store));
  ZV_TRY_ASSIGN(Job job, load_job(store, command.job_id));
  ZV_TRY(require_trusted_peer(store, job));
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::get_note(store, job.recording_id));
  if (is_recording_busy(note.capture)) return engine_failure(EngineError::Conflict, "recording is busy");
  // The audio the job was begun for, under the choice it was begun with.
  if (recording_fingerprint(note.capture, job.source_track) != job.source_hash) {
    return engine_failure(EngineError::Conflict, "recording changed since the job began");
  }
  if (store.prepared_audio && store.prepared_audio->job_id != job.id) {
    return engine_failure(EngineError::Conflict, "another job's audio is prepared");
  }

  if (!store.prepared_audio) {
    ZV_TRY_ASSIGN(const Value started, audio_reader::start_wav_job(store, job.recording_id, job.source_track));
    auto slot = std::make_shared<PreparedAudio>();
    slot->job_id = job.id;
    slot->render_id = started.find("job_id")->as_string();
    store.prepared_audio = std::move(slot);
    return progress_answer(Value(0));
  }

  PreparedAudio& slot = *store.prepared_audio;
  if (slot.path) return done_answer(job.input);

  auto stepped = audio_reader::step_wav_job(store, slot.render_id);
  if (!stepped) {
    // Past its gate a failing step drops the render with its file: nothing
    // is left to step, so the next "prepare" starts over.
    if (!store.wav_job || store.wav_job->id != slot.render_id) store.prepared_audio.reset();
    return core::fail(std::move(stepped).error());
  }
  const Value* done = stepped->find("done");
  if (done == nullptr || !done->is_bool() || !done->as_bool()) {
    const Value* progress = stepped->find("progress");
    return progress_answer(progress != nullptr ? *progress : Value());
  }

  // The finished file belongs to the slot from here on. It stays only once
  // the job's input describes it: after any failure the slot is emptied
  // (deleting the file), so that no later "prepare" answers done with an
  // input that does not describe the file "part" would serve.
  auto file = rendered_file(*stepped);
  if (!file) {
    store.prepared_audio.reset();
    return core::fail(std::move(file).error());
  }
  slot.path = std::filesystem::path(file->path);
  auto described = describe_file(store, job, *file);
  if (!described) store.prepared_audio.reset();
  return described;
}

JsonResult run_part(NotebookStore& store, const Part& command) {
  ZV_TRY(pass_capture_gate(store));
  ZV_TRY_ASSIGN(const Job job, load_job(store, command.job_id));
  ZV_TRY(require_trusted_peer(store, job));
  if (!job.input) return engine_failure(EngineError::Conflict, "job was never prepared");
  if (!slot_holds(store, job.id)) return engine_failure(EngineError::NotFound, "no prepared audio for the job");
  const std::uint64_t bytes = job.input->bytes;
  if (command.offset >= bytes || command.offset % kAudioPartBytes != 0) {
    return engine_failure(EngineError::InvalidConfig, "offset outside the audio or between pieces");
  }
  const PreparedAudio& slot = *store.prepared_audio;
  if (!slot.path) return engine_failure(EngineError::Conflict, "audio is still being rendered");

  core::text::SecureBytes piece;
  {
    const store::FileHandle file(::open(slot.path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return io_failure("open prepared audio");
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return io_failure("measure prepared audio");
    if (static_cast<std::uint64_t>(info.st_size) != bytes) {
      return engine_failure(EngineError::InvalidAudio, "prepared audio changed on disk");
    }
    if (::lseek(file.fd(), static_cast<off_t>(command.offset), SEEK_SET) < 0) {
      return io_failure("position in prepared audio");
    }
    piece.resize(static_cast<std::size_t>(std::min(bytes - command.offset, kAudioPartBytes)));
    if (!core::platform::read_exact(file.fd(), piece)) return io_failure("read prepared audio");
  }

  Object o;
  o.push_back({"action", Value("audio_part")});
  o.push_back({"job_id", Value(core::domain::format_uuid(job.id))});
  o.push_back({"index", Value(0)});
  o.push_back({"offset", Value(command.offset)});
  o.push_back({"data_base64", Value(core::text::encode_base64(piece))});
  return Value(std::move(o));
}

JsonResult run_end(NotebookStore& store, const End& command) {
  if (slot_holds(store, command.job_id)) {
    audio_reader::cancel_wav_job(store, store.prepared_audio->render_id);
    store.prepared_audio.reset();
  }
  return Value();
}

}  // namespace zelvan::transcription_jobs
