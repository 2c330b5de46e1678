/*
 * Cuts a 16 kHz mono 16-bit WAV recording into consecutive windows and writes each in turn to one
 * temporary file. The generator opens and checks the recording once, then for each window asks the
 * budget for a size, reads that many samples, looks for a quiet place to cut and writes what lies
 * before it. Audio is read and written on short-lived workers that share one `Run` with the
 * generator; each worker call is awaited before the next begins, so `Run` needs no lock. The
 * length kept decides where the next window starts.
 */
#include "speech/transcription_windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/storage_failure.h"
#include "engine/worker_call.h"

namespace zelvan::ui {

namespace transcription_windows_io {

constexpr std::size_t kHeaderBytes = 44;
// These lengths count samples, not bytes: at 16000 a second the search covers at most the last 5
// seconds, in blocks of 200 ms that start 100 ms apart, so neighbours overlap by half.
constexpr std::int64_t kTailLimit = 80000;
constexpr std::int64_t kBlock = 3200;
constexpr std::int64_t kStep = 1600;

using Header = std::array<std::uint8_t, kHeaderBytes>;

StorageFailure audioInvalid() {
  return {"audio_invalid", "The saved audio format is invalid. The original recording is retained."};
}
StorageFailure audioIncomplete() { return {"audio_incomplete", "Saved audio could not be read completely."}; }
StorageFailure windowUnwritable() {
  return {"audio_window_failed", "The audio window could not be written. The original recording is retained."};
}

std::uint32_t le32(const Header& h, std::size_t at) {
  // Each byte is widened to unsigned 32 bits before its shift; a byte of 0x80 or more shifted by
  // 24 as a signed int would not fit.
  return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
         static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
}
std::uint16_t le16(const Header& h, std::size_t at) {
  return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8);
}
void putLe32(Header& h, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The recording, open for reading; closed when it goes.
class Source {
 public:
  Source() = default;
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens the file and checks its header and length against `total`.
  void open(const QByteArray& path, std::int64_t total) {
    fd_ = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw audioInvalid();
    if (::pread(fd_, header_.data(), kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes)) throw audioInvalid();
    struct stat st {};
    // Just one layout passes, with the data chunk's name at byte 36 and its size at 40. `read` and
    // `writeWindow` rely on this, since they place the first sample at byte 44.
    const bool canonical = std::memcmp(header_.data(), "RIFF", 4) == 0 &&
                           std::memcmp(header_.data() + 8, "WAVE", 4) == 0 && le16(header_, 20) == 1 &&
                           le16(header_, 22) == 1 && le32(header_, 24) == 16000 && le16(header_, 34) == 16 &&
                           std::memcmp(header_.data() + 36, "data", 4) == 0;
    // The upper limit keeps the byte count within the header's 32-bit field: 0x7fffffff samples
    // are 0xfffffffe bytes. The stated data size and the real file length must both agree, so 1000
    // samples mean 2000 data bytes and a file of 2044.
    if (!canonical || total < 0 || total > 0x7fffffff || le32(header_, 40) != static_cast<std::uint64_t>(total) * 2 ||
        ::fstat(fd_, &st) != 0 || st.st_size != total * 2 + static_cast<std::int64_t>(kHeaderBytes)) {
      throw audioInvalid();
    }
  }

  // Reads `count` samples from `start` into `into`.
  void read(std::int64_t start, std::int64_t count, std::vector<std::int16_t>& into) const {
    into.resize(static_cast<std::size_t>(count));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * 2);
    std::size_t got = 0;
    // One `pread` may return less than asked, so the loop resumes at `got`. A return of 0, the end
    // of the file, fails like an error, so a partly read window goes no further.
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got,
                                static_cast<off_t>(kHeaderBytes + static_cast<std::size_t>(start) * 2 + got));
      if (n <= 0) throw audioIncomplete();
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < into.size(); ++i) {
      into[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    }
  }

  const Header& header() const { return header_; }

 private:
  int fd_ = -1;
  Header header_{};
};

// A file descriptor closed when it goes.
struct WindowFile {
  int fd;
  ~WindowFile() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) throw windowUnwritable();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeWindow(const QByteArray& path, Header header, const std::vector<std::int16_t>& samples, std::int64_t count) {
  // The window takes over the source's header with its two sizes replaced: 1000 samples give 2036
  // at byte 4 and 2000 at byte 40. `header` is a copy, so the source's own stays as read.
  putLe32(header, 4, static_cast<std::uint32_t>(count * 2 + 36));
  putLe32(header, 40, static_cast<std::uint32_t>(count * 2));
  std::vector<std::uint8_t> bytes(kHeaderBytes + static_cast<std::size_t>(count) * 2);
  std::memcpy(bytes.data(), header.data(), kHeaderBytes);
  for (std::int64_t i = 0; i < count; ++i) {
    const auto sample = static_cast<std::uint16_t>(samples[static_cast<std::size_t>(i)]);
    bytes[kHeaderBytes + 2 * i] = static_cast<std::uint8_t>(sample & 0xff);
    bytes[kHeaderBytes + 2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  // The path is the same for each window, so without O_TRUNC a short window after a long one would
  // keep the old file's tail.
  const WindowFile file{::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) throw windowUnwritable();
  writeAll(file.fd, bytes.data(), bytes.size());
  if (::fsync(file.fd) != 0) throw windowUnwritable();
}

// What the generator keeps across its windows; shared with the worker
// that reads and writes one window.
struct Run {
  Source source;
  std::vector<std::int16_t> samples;
  QByteArray windowPath;
};

bool openOnWorker(const std::shared_ptr<Run>& run, const QByteArray& path, std::int64_t total) {
  run->source.open(path, total);
  return true;
}

std::int64_t windowOnWorker(const std::shared_ptr<Run>& run, std::int64_t start, std::int64_t n, bool reachesEnd) {
  run->source.read(start, n, run->samples);
  const std::int64_t count = transcriptionWindowCut(run->samples, reachesEnd);
  writeWindow(run->windowPath, run->source.header(), run->samples, count);
  return count;
}

QCoro::Task<bool> openSource(std::shared_ptr<Run> run, QByteArray path, std::int64_t total) {
  // The bound call holds its own share of `run`, so the descriptor and the sample buffer last
  // until the worker is done with them.
  return onShortLivedWorker<bool>(std::bind(openOnWorker, std::move(run), std::move(path), total));
}

QCoro::Task<std::int64_t> nextWindow(std::shared_ptr<Run> run, std::int64_t start, std::int64_t n, bool reachesEnd) {
  return onShortLivedWorker<std::int64_t>(std::bind(windowOnWorker, std::move(run), start, n, reachesEnd));
}

}  // namespace transcription_windows_io

using namespace transcription_windows_io;

// Energy is the sum of squared samples. For 480000 samples the tail is 80000 and blocks start at
// 400000, 401600 and so on to 476800; a quietest block at 456000 gives a cut at 457600. Input that
// is not empty never gives 0, which the generator needs to move forward.
std::int64_t transcriptionWindowCut(std::span<const std::int16_t> samples, bool reachesEnd) {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (reachesEnd) return n;
  const std::int64_t tail = std::min(kTailLimit, n / 4);
  std::int64_t best = -1;
  double bestEnergy = 0;
  for (std::int64_t block = n - tail; block + kBlock <= n; block += kStep) {
    double energy = 0;
    for (std::int64_t i = block; i < block + kBlock; ++i) {
      const double sample = samples[static_cast<std::size_t>(i)];
      energy += sample * sample;
    }
    // The strict comparison keeps the earliest of equally quiet blocks.
    if (best < 0 || energy < bestEnergy) {
      best = block;
      bestEnergy = energy;
    }
  }
  // Below 12800 samples the tail is shorter than one block, so no block was tried and the window
  // stays whole.
  return best < 0 ? n : best + kStep;
}

QCoro::AsyncGenerator<TranscriptionWindow> transcriptionWindows(QString sourcePath, TranscriptionCancelTest cancelled,
                                                                TranscriptionWindowBudget budget, std::int64_t total,
                                                                std::int64_t start) {
  auto run = std::make_shared<Run>();
  // The file is checked before the position, so a bad file is reported as such even when `start`
  // is out of range too.
  co_await openSource(run, QFile::encodeName(sourcePath), total);
  if (start < 0 || start > total) throw StorageFailure("invalid_checkpoint", "Saved transcription position is invalid.");
  if (start == total) co_return;
  QTemporaryDir folder(QFileInfo(sourcePath).absolutePath() + QStringLiteral("/asr-window-XXXXXX"));
  if (!folder.isValid()) throw windowUnwritable();
  const QString windowPath = folder.path() + QStringLiteral("/window.wav");
  run->windowPath = QFile::encodeName(windowPath);
  try {
    while (start < total) {
      // The job can be cancelled while the generator is suspended, so the test is repeated after
      // each wait.
      cancelled();
      const std::int64_t allowed = co_await budget(total - start);
      cancelled();
      // A budget of 0 would leave `start` where it is and the loop without an end.
      if (allowed < 1) throw StorageFailure("invalid_budget", "The audio window budget is invalid.");
      const std::int64_t n = std::min(total - start, allowed);
      const std::int64_t count = co_await nextWindow(run, start, n, start + n >= total);
      cancelled();
      // A named window, never a braced temporary: GCC 12 destroys a
      // temporary in a co_yield twice.
      TranscriptionWindow window;
      window.path = windowPath;
      window.startSample = start;
      window.sampleCount = count;
      co_yield std::move(window);
      // Advances by what was kept, not by what was read: samples past the cut are read again as
      // the start of the next window.
      start += count;
    }
  } catch (...) {
    // The failure reaches the consumer with the folder already gone.
    folder.remove();
    throw;
  }
}

}  // namespace zelvan::ui
