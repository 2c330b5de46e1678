/*
 * Turns a recording into a WAV file and a WAV file into a recording. Rendering works out the byte
 * length from the recording's end time, then walks the segments in order and fills the space
 * between them with zeros. Importing reads the header, then either copies the samples into a new
 * recording or converts the file first and imports the result through the same function. One gate
 * is begun per operation and handed down to the loops that write.
 */
#include "audio_tracks/render_import.h"

#include "domain/recording_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "audio_processing/wav_header.h"
#include "audio_processing/wav_resample.h"
#include "audio_tracks/audio_reader.h"
#include "documents/capture_sources.h"
#include "domain/ids.h"
#include "platform/file_io.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "store/scratch.h"

namespace zelvan::wav {
namespace {

namespace fs = std::filesystem;
using u128 = unsigned __int128;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxDataBytes = 4294967259;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
core::Unexpected<EngineError> io_failure(const std::string& what) {
  return engine_failure(EngineError::Io, what + ": " + std::strerror(errno));
}

// Frames at `rate` before `ns`, in bytes of `frame_bytes` each.
u128 frame_offset(std::uint64_t ns, std::uint32_t rate, std::uint32_t frame_bytes) {
  // Dividing before the frame size is applied rounds down to whole frames: at 16000 Hz mono, 62499
  // ns give 0 bytes and 62500 ns give 2. In 64 bits the product would overflow after about 13 days
  // at that rate.
  return static_cast<u128>(ns) * rate / kNanosPerSecond * frame_bytes;
}

// A file descriptor closed when dropped.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    // A failed open leaves a negative descriptor here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Zeros up to `target`, a piece at a time, each after the gate.
EngineResult<void> write_silence(int fd, std::uint64_t& written, std::uint64_t target, const CaptureGate& gate) {
  static const std::array<std::uint8_t, kSilenceBytes> kZeros{};
  // 32000 bytes go out as three pieces of 8192 and one of 7424. A target at or below the bytes
  // already written does nothing and is no error, so callers check the order themselves.
  while (written < target) {
    ZV_TRY(gate.check());
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kSilenceBytes, target - written));
    if (!core::platform::write_all(fd, std::span(kZeros.data(), piece))) return io_failure("write WAV silence");
    written += piece;
  }
  return {};
}

EngineResult<void> write_recording(int fd, NotebookStore& store, std::string_view id,
                                   const note_record::RecordingManifest& manifest, std::uint64_t total,
                                   std::uint32_t rate, std::uint16_t channels, const CaptureGate& gate) {
  const std::uint32_t frame_bytes = channels * 2u;
  // render_wav has limited the total to kMaxDataBytes, which is below 2^32, so the cast keeps its
  // value.
  const auto header = wav_header(static_cast<std::uint32_t>(total), rate, channels);
  if (!core::platform::write_all(fd, header)) return io_failure("write WAV header");
  std::uint64_t written = 0;
  for (const auto& segment : manifest.committed_segments) {
    ZV_TRY(gate.check());
    const u128 offset = frame_offset(segment.monotonic_start_ns, rate, frame_bytes);
    // For an earlier offset write_silence would do nothing, and the segment would land later in
    // the file than its start time says.
    if (offset < written) return engine_failure(EngineError::InvalidAudio, "segments overlap or are out of order");
    if (offset > total) return engine_failure(EngineError::InvalidAudio, "segment starts past the end");
    ZV_TRY(write_silence(fd, written, static_cast<std::uint64_t>(offset), gate));
    ZV_TRY_ASSIGN(const core::text::SecureBytes part, recordings::load_audio_chunk(store, id, segment.sequence_number));
    if (!core::platform::write_all(fd, part)) return io_failure("write WAV data");
    written += part.size();
  }
  // Before this, just the starts were checked: a segment can start in time and still run beyond
  // the length stated in the header.
  if (written > total) return engine_failure(EngineError::InvalidAudio, "segments run past the end");
  // Time after the last segment, such as a closing gap, becomes silence up to that length.
  ZV_TRY(write_silence(fd, written, total, gate));
  if (!core::platform::sync_file(fd)) return io_failure("flush WAV file");
  return {};
}

EngineResult<RiffHeader> read_header(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return engine_failure(EngineError::Io, "open " + path);
  ZV_TRY_ASSIGN(const RiffHeader header, read_riff_header(file));
  // Refused before a note is created, so a file without samples leaves nothing stored.
  if (header.data_size == 0) return engine_failure(EngineError::InvalidAudio, "WAV file without samples");
  return header;
}

// A file already in the engine's format: a new recording with its samples.
EngineResult<note_record::NotebookNote> import_matching(NotebookStore& store, int fd, const RiffHeader& header,
                                                        std::string_view title, std::int64_t now_ms,
                                                        const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const note_record::NotebookNote created, capture_sources::create_note(store, title, now_ms, std::nullopt));
  const std::string id = core::domain::format_uuid(created.capture.recording_id);
  // An import that did not end as a finished recording is failed: neither
  // a failed copy nor a failed finish leaves its capture open.
  auto imported = [&]() -> EngineResult<note_record::NotebookNote> {
    // A failure here leaves just the lambda, so the code after it still runs and can mark the
    // recording failed.
    ZV_TRY(import_pcm_chunks(store, id, fd, header, gate));
    return recordings::finish_recording(store, id);
  }();
  if (imported) return imported;
  const FailureCode reason =
      imported.error() == EngineError::CapturePriority ? FailureCode::Cancelled : FailureCode::StorageFailure;
  // If marking the failure fails too, that second error is returned in place of the first.
  ZV_TRY(recordings::fail_recording(store, id, reason));
  return imported;
}

// Calls itself once at most: the converted file comes back with may_convert false and is then
// taken as it is.
EngineResult<note_record::NotebookNote> import_file(NotebookStore& store, const std::string& path,
                                                    std::string_view title, std::int64_t now_ms,
                                                    const CaptureGate& gate, bool may_convert) {
  ZV_TRY_ASSIGN(const RiffHeader header, read_header(path));
  // The header was read through a stream of its own; the samples are read through this descriptor,
  // which stays open until the import returns.
  const InputFile source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd() < 0) return io_failure("open " + path);
  if ((header.sample_rate == store.config.sample_rate_hz && header.channels == store.config.channels) ||
      !may_convert) {
    return import_matching(store, source.fd(), header, title, now_ms, gate);
  }

  // Conversion writes the whole recording again into the scratch folder.
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(store::ScratchFile converted, store::new_scratch_path(store.root, "", "wav"));
  auto imported = [&]() -> EngineResult<note_record::NotebookNote> {
    ZV_TRY(wav_resample::resample_to_engine_wav(source.fd(), header.data_offset, header.data_size,
                                                header.sample_rate, header.channels, converted.handle.fd(), gate));
    // Closed before the import opens the same file again by its path.
    converted.handle.close();
    return import_file(store, converted.path.string(), title, now_ms, gate, false);
  }();
  // Covers the case where the conversion failed and the close inside the lambda was not reached.
  converted.handle.close();
  std::error_code ignored;
  fs::remove(converted.path, ignored);
  return imported;
}

}  // namespace

EngineResult<fs::path> render_wav(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::get_note(store, id));
  if (audio_reader::capture_running(note)) return engine_failure(EngineError::Conflict);

  const std::uint32_t rate = store.config.sample_rate_hz;
  const std::uint16_t channels = store.config.channels;
  const u128 total = frame_offset(core::recording_end_ns(note.capture), rate, channels * 2u);
  // The length is still in 128 bits here, so the limit is tested before any narrowing. Zero covers
  // a recording without time and one shorter than a whole frame.
  if (total == 0 || total > kMaxDataBytes) {
    return engine_failure(EngineError::InvalidAudio, "nothing to render, or too much for a WAV file");
  }
  ZV_TRY(store::require_free_space(store));

  ZV_TRY_ASSIGN(store::ScratchFile file, store::new_scratch_path(store.root, "", "wav"));
  auto written = write_recording(file.handle.fd(), store, id, note.capture, static_cast<std::uint64_t>(total), rate,
                                 channels, gate);
  file.handle.close();
  // The error of the rendering is what the caller gets, even if the half-written file cannot be
  // removed.
  if (!written) {
    std::error_code ignored;
    fs::remove(file.path, ignored);
    return core::fail(std::move(written).error());
  }
  return file.path;
}

EngineResult<note_record::NotebookNote> import_wav(NotebookStore& store, std::string_view path,
                                                   std::string_view title, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  return import_file(store, std::string(path), title, now_ms, gate, true);
}

EngineResult<void> import_pcm_chunks(NotebookStore& store, std::string_view id, int fd, const RiffHeader& header,
                                     const CaptureGate& gate) {
  if (::lseek(fd, static_cast<off_t>(header.data_offset), SEEK_SET) < 0) return io_failure("seek in WAV file");
  const std::uint64_t bytes_per_second = static_cast<std::uint64_t>(header.sample_rate) * header.channels * 2;
  u128 part_size = static_cast<u128>(bytes_per_second) * store.config.chunk_duration_ms / 1000;
  // Clearing the lowest bit keeps a 16-bit sample from being split between parts: a limit of 32767
  // bytes becomes 32766. At 16000 Hz mono, 1000 ms give 32000 bytes.
  part_size = std::min<u128>(part_size, store.config.max_chunk_bytes) & ~static_cast<u128>(1);
  // With a size of 0 the loop below would never advance.
  if (part_size == 0) return engine_failure(EngineError::InvalidConfig);

  core::text::SecureBytes buffer;  // wiped when released
  std::uint64_t sequence = 0;
  std::uint64_t consumed = 0;
  while (consumed < header.data_size) {
    ZV_TRY(gate.check());
    // The last part takes what is left: 80000 bytes in parts of 32000 become 32000, 32000 and
    // 16000.
    const std::size_t length =
        static_cast<std::size_t>(std::min<u128>(part_size, header.data_size - consumed));
    buffer.resize(length);
    if (!core::platform::read_exact(fd, buffer)) return io_failure("read WAV samples");
    // Worked out from the bytes consumed and not by adding up durations, so rounding does not
    // build up: 32000 bytes at 32000 per second give 1,000,000,000 ns.
    const auto start_ns = static_cast<std::uint64_t>(static_cast<u128>(consumed) * kNanosPerSecond / bytes_per_second);
    ZV_TRY(capture_journal::append_part(store, id, sequence, start_ns, buffer));
    sequence += 1;
    consumed += length;
  }
  return {};
}

JsonResult render_wav_command(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(const fs::path path, render_wav(store, id));
  core::json::Value answer = core::json::Value::object();
  answer.set("path", path.string());
  return answer;
}

JsonResult import_wav_command(NotebookStore& store, std::string_view path, std::string_view title,
                              std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, import_wav(store, path, title, now_ms));
  return note_record::note_to_value(note);
}

}  // namespace zelvan::wav
