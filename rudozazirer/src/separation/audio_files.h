// The separation's recordings: the input is read window by window from a
// strictly checked 16 kHz mono 16-bit WAV file, and each output is created
// exclusively, written as it is stitched and deleted again unless the run
// keeps it. Failures are Failure("audio_invalid"), ("output_unavailable"),
// ("output_invalid"), ("output_level_exceeded") or ("cancelled").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace rudozazirer::separation {

// Samples read or written between two looks at the cancel flag.
constexpr std::size_t kChunkSamples = 16384;

class SeparationWavReader {
 public:
  explicit SeparationWavReader(const char* path);
  ~SeparationWavReader();
  SeparationWavReader(const SeparationWavReader&) = delete;
  SeparationWavReader& operator=(const SeparationWavReader&) = delete;

  std::uint64_t total() const { return total_; }

  // The n samples from `offset` on (which may be negative), as v / 32768;
  // the positions before the start or after the end of the recording are 0.
  void read_window(std::int64_t offset, std::vector<float>& window, std::size_t n,
                   const std::atomic<bool>& cancelled) const;

 private:
  int fd_ = -1;
  std::uint64_t total_ = 0;
};

class SeparationWavWriter {
 public:
  // Creates `path` (never over an existing file) and writes the header for
  // `total_samples` samples.
  SeparationWavWriter(const char* path, std::uint64_t total_samples);
  // Closes the file and, unless it was kept, deletes it: only ever a file
  // this writer created.
  ~SeparationWavWriter();
  SeparationWavWriter(const SeparationWavWriter&) = delete;
  SeparationWavWriter& operator=(const SeparationWavWriter&) = delete;

  // Appends the first n samples of `block`: -1.0 becomes -32768, 1.0 32767,
  // anything beyond fails the whole output rather than being clipped.
  void write(const std::vector<float>& block, std::size_t n, const std::atomic<bool>& cancelled);

  // True when every announced sample is written and committed to disk.
  bool complete_on_disk();
  // The file stays after the writer is gone.
  void keep();

  std::uint64_t clipped_samples() const { return clipped_samples_; }

 private:
  void remove_created() noexcept;

  std::uint64_t clipped_samples_ = 0;  // nothing clips: levels beyond 1 fail
  std::string path_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t written_samples_ = 0;
  int fd_ = -1;
  bool created_ = false;
  bool keep_ = false;
};

// One output sample as written: x × 32768 within [-32768, 32767], rounded
// to the nearest integer with halves away from zero.
std::int16_t to_pcm(float x);

}  // namespace rudozazirer::separation
