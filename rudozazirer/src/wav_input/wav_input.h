// The recordings of the diarization engines: 16 kHz mono 16-bit PCM behind
// the canonical 44-byte header, named by a UTF-8 path that is opened as is.
// The two engines check the header with rule sets of their own and read the
// samples differently. Every failure is Failure("audio_invalid"), or
// Failure("cancelled") for a clustering read that is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace rudozazirer::wav {

constexpr std::size_t kHeaderSize = 44;

enum class HeaderRules {
  // Every field of the fmt chunk compared in full, byte rate and block
  // align included.
  SpeechEngine,
  // Only the low bytes of format, channels and bits per sample; byte rate
  // and block align not examined.
  Clustering,
};

// The data size in bytes the header declares, or Failure("audio_invalid")
// when it breaks one of the rules.
std::uint32_t check_header(std::span<const std::uint8_t, kHeaderSize> header, HeaderRules rules);

// The speech-engine reader: the samples are streamed in blocks of at most
// 8192 bytes, so a recording is never held whole.
class BlockReader {
 public:
  static constexpr std::size_t kBlockBytes = 8192;

  explicit BlockReader(const char* path);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  std::uint32_t data_size() const { return data_size_; }
  double duration_seconds() const { return data_size_ / 32000.0; }

  // The next block of min(remaining, 8192) bytes as samples in `out`; false
  // once all data has been read. A file that ends first fails.
  bool next_block(std::vector<float>& out);

 private:
  int fd_ = -1;
  std::uint32_t data_size_ = 0;
  std::uint32_t consumed_ = 0;
};

// The clustering reader: every sample at once, read in blocks of at most
// 32768 bytes with the cancel flag tested before each. A declared data size
// that the file cannot hold fails before anything is allocated.
std::vector<float> read_all_samples(const char* path, const std::atomic<bool>& cancelled);

}  // namespace rudozazirer::wav
