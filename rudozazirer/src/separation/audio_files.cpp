/*
 * Reads the recording through positioned reads, and writes each output as a fixed header followed
 * by appended samples. Each object owns one file descriptor. The reader settles header, sizes and
 * length in its constructor, so later windows need only arithmetic and reads. The writer announces
 * its sample count first and then takes blocks. Completion on disk has to be asked for before
 * keep(), which closes the file, and a writer destroyed without keep() deletes what it created.
 */
#include "separation/audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "jobs/result_text.h"
#include "platform/file_io.h"
#include "wav_input/wav_input.h"

namespace rudozazirer::separation {

namespace {

// The largest data size whose RIFF size (data size + 36) fits in 32 bits.
constexpr std::uint64_t kMaxDataSize = 4294967259u;

// Each byte is widened before its shift, since a top byte of 128 or more shifted by 24 would not
// fit a signed int. Bytes 44 AC 00 00 give 44100.
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  put_u16(p, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

[[noreturn]] void audio_invalid() { throw Failure("audio_invalid"); }

// Whole reads at a position, over short reads and interrupted calls.
bool read_at(int fd, std::uint8_t* bytes, std::size_t size, std::uint64_t position) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file before all bytes arrived, and counts as a failure just
    // as an error does.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    position += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

SeparationWavReader::SeparationWavReader(const char* path) {
  fd_ = path == nullptr ? -1 : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) audio_invalid();
  // A constructor that throws gets no destructor call, so the descriptor has to be closed here
  // before the exception goes on.
  try {
    std::uint8_t header[wav::kHeaderSize];
    if (!read_at(fd_, header, sizeof header, 0)) audio_invalid();
    // Every fmt field compared in full, data size non-zero and even.
    const std::uint64_t data_size = wav::check_header(header, wav::HeaderRules::SpeechEngine);
    if (data_size > kMaxDataSize || u32(header + 4) != data_size + 36) audio_invalid();
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) != data_size + wav::kHeaderSize) {
      audio_invalid();  // trailing chunks or a truncated data part
    }
    total_ = data_size / 2;
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

SeparationWavReader::~SeparationWavReader() { ::close(fd_); }

void SeparationWavReader::read_window(std::int64_t offset, std::vector<float>& window, std::size_t n,
                                      const std::atomic<bool>& cancelled) const {
  window.assign(n, 0.0f);
  const std::int64_t total = static_cast<std::int64_t>(total_);
  // Only the overlap of window and recording is read. With 40000 samples, offset -16000 and n
  // 32000, samples 0 to 15999 land at window positions 16000 to 31999. A window wholly outside
  // gives first >= end and stays zero.
  const std::int64_t first = std::max<std::int64_t>(offset, 0);
  const std::int64_t end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(n), total);
  std::uint8_t bytes[kChunkSamples * 2];
  for (std::int64_t at = first; at < end;) {
    check_cancel(cancelled);
    const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(end - at, kChunkSamples));
    if (!read_at(fd_, bytes, count * 2, wav::kHeaderSize + 2 * static_cast<std::uint64_t>(at))) audio_invalid();
    float* out = window.data() + (at - offset);
    for (std::size_t i = 0; i < count; ++i) {
      // The cast takes the 16 bits as signed: bytes 00 80 form 32768, become -32768 and give -1.0.
      const auto v = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      out[i] = static_cast<float>(v) / 32768.0f;
    }
    at += static_cast<std::int64_t>(count);
  }
}

std::int16_t to_pcm(float x) {
  // Without the upper clamp 1.0 would become 32768, one more than a 16-bit sample holds.
  const double y = std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::lround(y));
}

SeparationWavWriter::SeparationWavWriter(const char* path, std::uint64_t total_samples)
    : path_(path == nullptr ? "" : path), total_samples_(total_samples) {
  // Exclusive creation: an existing file is never opened, let alone removed.
  fd_ = path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Failure("output_unavailable");
  created_ = true;
  std::uint8_t header[wav::kHeaderSize];
  const auto data_size = static_cast<std::uint32_t>(2 * total_samples);
  std::memcpy(header, "RIFF", 4);
  put_u32(header + 4, data_size + 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);      // PCM
  put_u16(header + 22, 1);      // mono
  put_u32(header + 24, 16000);  // sample rate
  put_u32(header + 28, 32000);  // bytes per second
  put_u16(header + 32, 2);      // block alignment
  put_u16(header + 34, 16);     // bits per sample
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 40, data_size);
  // The destructor will not run after this throw, so the new file is removed by hand.
  if (!core::platform::write_all(fd_, header)) {
    remove_created();
    throw Failure("output_unavailable");
  }
}

SeparationWavWriter::~SeparationWavWriter() {
  if (!keep_) remove_created();
  if (fd_ >= 0) ::close(fd_);
}

void SeparationWavWriter::remove_created() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (created_) ::unlink(path_.c_str());
  created_ = false;
}

void SeparationWavWriter::write(const std::vector<float>& block, std::size_t n, const std::atomic<bool>& cancelled) {
  // Both limits are checked before a byte is written, so an oversized block leaves the file as it
  // was.
  if (n > block.size() || written_samples_ + n > total_samples_) audio_invalid();
  std::uint8_t bytes[kChunkSamples * 2];
  for (std::size_t at = 0; at < n;) {
    check_cancel(cancelled);
    const std::size_t count = std::min(n - at, kChunkSamples);
    for (std::size_t i = 0; i < count; ++i) {
      const double x = block[at + i];
      // The whole chunk is checked and converted before it is written, so no sample of a refused
      // chunk reaches the file. NaN needs this test of its own because it would pass both range
      // comparisons.
      if (!std::isfinite(x)) throw Failure("output_invalid");
      if (x < -1.0 || x > 1.0) throw Failure("output_level_exceeded");
      put_u16(bytes + 2 * i, static_cast<std::uint16_t>(to_pcm(block[at + i])));
    }
    if (fd_ < 0 || !core::platform::write_all(fd_, {bytes, count * 2})) throw Failure("output_unavailable");
    at += count;
  }
  written_samples_ += n;
}

// The sync runs only once the count matches. After keep() the descriptor is gone and the answer is
// false.
bool SeparationWavWriter::complete_on_disk() {
  return fd_ >= 0 && written_samples_ == total_samples_ && core::platform::sync_file(fd_);
}

void SeparationWavWriter::keep() {
  keep_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace rudozazirer::separation
