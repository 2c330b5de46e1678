#include "wav_input/wav_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "jobs/result_text.h"
#include "platform/file_io.h"

namespace rudozazirer::wav {

namespace {

constexpr std::size_t kClusteringBlockBytes = 32768;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void invalid() { throw Failure("audio_invalid"); }

class File {
 public:
  explicit File(const char* path) : fd_(path == nullptr ? -1 : ::open(path, O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) invalid();
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int release() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::uint32_t read_header(int fd, HeaderRules rules) {
  std::uint8_t header[kHeaderSize];
  if (!core::platform::read_exact(fd, header)) invalid();
  return check_header(header, rules);
}

void read_block(int fd, std::uint8_t* bytes, std::size_t size) {
  if (!core::platform::read_exact(fd, {bytes, size})) invalid();
}

// s / 32768 for each signed 16-bit little-endian sample.
void to_floats(const std::uint8_t* bytes, std::size_t size, float* out) {
  for (std::size_t i = 0; i < size / 2; ++i) {
    const auto s = static_cast<std::int16_t>(u16(bytes + 2 * i));
    out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
  }
}

}  // namespace

std::uint32_t check_header(std::span<const std::uint8_t, kHeaderSize> header, HeaderRules rules) {
  const std::uint8_t* h = header.data();
  const bool full = rules == HeaderRules::SpeechEngine;
  const bool ok = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 && u32(h + 16) == 16 &&
                  (full ? u16(h + 20) == 1 : h[20] == 1) && (full ? u16(h + 22) == 1 : h[22] == 1) &&
                  u32(h + 24) == 16000 && (!full || u32(h + 28) == 32000) && (!full || u16(h + 32) == 2) &&
                  (full ? u16(h + 34) == 16 : h[34] == 16) && std::memcmp(h + 36, "data", 4) == 0;
  const std::uint32_t data_size = u32(h + 40);
  if (!ok || data_size == 0 || data_size % 2 != 0) invalid();
  return data_size;
}

BlockReader::BlockReader(const char* path) {
  File file(path);
  data_size_ = read_header(file.fd(), HeaderRules::SpeechEngine);
  fd_ = file.release();
}

BlockReader::~BlockReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool BlockReader::next_block(std::vector<float>& out) {
  if (consumed_ == data_size_) return false;
  std::uint8_t bytes[kBlockBytes];
  const std::size_t size = std::min<std::size_t>(kBlockBytes, data_size_ - consumed_);
  read_block(fd_, bytes, size);
  out.resize(size / 2);
  to_floats(bytes, size, out.data());
  consumed_ += static_cast<std::uint32_t>(size);
  return true;
}

std::vector<float> read_all_samples(const char* path, const std::atomic<bool>& cancelled) {
  File file(path);
  const std::uint32_t data_size = read_header(file.fd(), HeaderRules::Clustering);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) < kHeaderSize + std::uint64_t{data_size}) {
    invalid();  // a truncated file: the samples it declares are not there
  }
  std::vector<float> samples(data_size / 2);
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(kClusteringBlockBytes, data_size));
  for (std::size_t done = 0; done < data_size;) {
    if (cancelled.load()) throw Failure("cancelled");
    const std::size_t size = std::min<std::size_t>(kClusteringBlockBytes, data_size - done);
    read_block(file.fd(), bytes.data(), size);
    to_floats(bytes.data(), size, samples.data() + done / 2);
    done += size;
  }
  return samples;
}

}  // namespace rudozazirer::wav
