// A 1 GiB speech model file imported by the notebook controller (copied in
// 1 MiB blocks with a checkpoint before each, hashed, moved by its digest
// and pinned in the settings of the real engine), beside a bare program
// that copies the same file in 1 MiB blocks while hashing it with
// libsodium's SHA-256 and renames the copy. The floor of the required work
// is measured too: the import hashes the finished copy (the file it
// installs) rather than the bytes on their way, so the floor copies, then
// hashes the copy, then renames it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bench_desktop_engine.h"
#include "common/bench_idle_session.h"
#include "channel/src/clock.h"
#include "app/controller.h"

namespace {

using zelvan::ui::NotebookController;

constexpr qint64 kModelBytes = qint64{1} << 30;
constexpr std::size_t kBlock = 1 << 20;

using bench_desktop::engine;

QString sourcePath() { return QDir(engine.root).filePath("source-model.bin"); }
QString modelsFolder() { return QDir(engine.root).filePath("models"); }

std::string hexOf(const unsigned char* digest) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < crypto_hash_sha256_BYTES; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

void removeModels() { QDir(modelsFolder()).removeRecursively(); }

// Between two runs of a bare program: an empty model folder, untimed.
void emptyModels(benchmark::State& state) {
  state.PauseTiming();
  removeModels();
  QDir().mkpath(modelsFolder());
  state.ResumeTiming();
}

// Copies in 1 MiB blocks, hashing each block when `hash` is given.
bool copyFile(const std::string& from, const std::string& to, crypto_hash_sha256_state* hash) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::vector<unsigned char> block(kBlock);
  bool good = in >= 0 && out >= 0;
  while (good) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got <= 0) {
      good = got == 0;
      break;
    }
    if (hash != nullptr) crypto_hash_sha256_update(hash, block.data(), static_cast<unsigned long long>(got));
    good = ::write(out, block.data(), static_cast<std::size_t>(got)) == got;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) good = ::close(out) == 0 && good;
  return good;
}

std::string hashFile(const std::string& path) {
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  const int in = ::open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got <= 0) break;
    crypto_hash_sha256_update(&hash, block.data(), static_cast<unsigned long long>(got));
  }
  ::close(in);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  return hexOf(digest);
}

void BM_BareCopyWhileHashing(benchmark::State& state) {
  QDir().mkpath(modelsFolder());
  const std::string copy = QDir(modelsFolder()).filePath("import-bare.bin").toStdString();
  for (auto _ : state) {
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    if (!copyFile(sourcePath().toStdString(), copy, &hash)) state.SkipWithError("copy failed");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    const std::string target = (modelsFolder() + "/whisper-").toStdString() + hexOf(digest) + ".bin";
    if (std::rename(copy.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    emptyModels(state);
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

void BM_BareCopyThenHash(benchmark::State& state) {
  QDir().mkpath(modelsFolder());
  const std::string copy = QDir(modelsFolder()).filePath("import-bare.bin").toStdString();
  for (auto _ : state) {
    if (!copyFile(sourcePath().toStdString(), copy, nullptr)) state.SkipWithError("copy failed");
    const std::string target = (modelsFolder() + "/whisper-").toStdString() + hashFile(copy) + ".bin";
    if (std::rename(copy.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    emptyModels(state);
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

void BM_ControllerImportModel(benchmark::State& state) {
  channel::SystemClock clock;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  zelvan::ui::ControllerPlatform platform;
  platform.clock = &clock;
  platform.microphoneSession = &microphone;
  platform.desktopSession = &desktop;
  platform.deviceLanguage = QStringLiteral("en-US");
  NotebookController controller(engine.backend, engine.root, QStringLiteral("bench."), modelsFolder(), platform);
  for (auto _ : state) {
    QCoro::waitFor(controller.importModel(sourcePath(), true, QStringLiteral("base")));
    if (controller.message()) state.SkipWithError(qPrintable(*controller.message()));
    state.PauseTiming();
    removeModels();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

BENCHMARK(BM_BareCopyWhileHashing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareCopyThenHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ControllerImportModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The 1 GiB source file, and a receipt folder of the benchmark's own.
int makeSource() {
  if (sodium_init() < 0) return 1;
  qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(engine.root).filePath("data")));
  QFile file(sourcePath());
  if (!file.open(QIODevice::WriteOnly)) return 1;
  QByteArray block(static_cast<qsizetype>(kBlock), Qt::Uninitialized);
  for (qint64 written = 0; written < kModelBytes; written += static_cast<qint64>(kBlock)) {
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = static_cast<char>((written / 4096 + i * 31) & 0xff);
    if (file.write(block) != block.size()) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv, makeSource); }
