// Checking a 1 GiB model file against its digest with `force`: through
// VerifiedModelFiles (the hash worker thread reading one mebibyte per
// checkpoint, answered on the main thread's event loop), beside a bare loop
// that reads the same file in 1 MiB blocks into libsodium's SHA-256 on one
// thread. The file is read once before either runs, so both read it from
// the page cache.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/cooperative_work.h"

namespace {

using zelvan::ui::CooperativeWork;
using zelvan::ui::VerifiedModelFiles;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;
constexpr std::size_t kBlock = 1 << 20;

std::unique_ptr<QTemporaryDir> folder;
QString modelPath;
QString modelDigest;

// The bare work: read in 1 MiB blocks, hash, hex.
QString bareDigest(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<unsigned char> block(kBlock);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got <= 0) break;
    crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(got));
  }
  ::close(fd);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return QString::fromLatin1(hex.data());
}

bool prepare() {
  folder = std::make_unique<QTemporaryDir>();
  modelPath = folder->filePath("model.gguf");
  const int fd = ::open(QFile::encodeName(modelPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<unsigned char> block(kBlock);
  for (std::size_t written = 0; written < kFileBytes; written += kBlock) {
    randombytes_buf(block.data(), block.size());
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return false;
  }
  ::close(fd);
  modelDigest = bareDigest(modelPath);
  return !modelDigest.isEmpty();
}

void BM_BareHashLoop(benchmark::State& state) {
  for (auto _ : state) {
    const QString digest = bareDigest(modelPath);
    if (digest != modelDigest) state.SkipWithError("wrong digest");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}

QCoro::Task<bool> verifyForced(VerifiedModelFiles& files, CooperativeWork& work) {
  co_return co_await files.verify(modelPath, modelDigest, work.checkpointFunction(), true);
}

// Verified files with their receipts beside the model.
VerifiedModelFiles benchFiles() {
  const QString receipts = folder->filePath("receipts");
  return VerifiedModelFiles(zelvan::ui::cooperativeFileHash, [receipts]() -> QCoro::Task<std::optional<QString>> {
    co_return std::optional<QString>(receipts);
  });
}

void BM_VerifyForced(benchmark::State& state) {
  VerifiedModelFiles files = benchFiles();
  CooperativeWork work;
  for (auto _ : state) {
    if (!QCoro::waitFor(verifyForced(files, work))) state.SkipWithError("not verified");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}

// The two in turn, each first every other time, so that a busy machine
// slows both alike: the fastest run of each and their ratio.
void BM_VerifyOverBare(benchmark::State& state) {
  VerifiedModelFiles files = benchFiles();
  CooperativeWork work;
  using Clock = std::chrono::steady_clock;
  double bareBest = 1e300;
  double verifyBest = 1e300;
  bool bareFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      const bool bare = (turn == 0) == bareFirst;
      if (bare) {
        benchmark::DoNotOptimize(bareDigest(modelPath));
      } else if (!QCoro::waitFor(verifyForced(files, work))) {
        state.SkipWithError("not verified");
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      double& best = bare ? bareBest : verifyBest;
      best = std::min(best, ms);
    }
    bareFirst = !bareFirst;
  }
  state.counters["bare_ms"] = bareBest;
  state.counters["verify_ms"] = verifyBest;
  state.counters["ratio"] = verifyBest / bareBest;
}

BENCHMARK(BM_BareHashLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyForced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyOverBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (sodium_init() < 0 || !prepare()) {
    std::fprintf(stderr, "cannot prepare the model file\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  folder.reset();
  return 0;
}
