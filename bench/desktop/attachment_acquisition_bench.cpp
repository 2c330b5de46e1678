// A 64 MiB dropped file consumed through the attachment acquisition (the
// checks, the cleaned name and media type, the file read in 64 KiB lists
// and the guarded stream with its cancellation test) into a consumer that
// only counts bytes, beside a bare loop reading the same file with QFile in
// 64 KiB chunks.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <exception>
#include <vector>

#include "attachments/attachment_acquisition.h"
#include "channel/src/clock.h"

namespace {

// Both benchmarks take their path from `benchFile`, which builds the file on its first call, and
// both report an error when the bytes counted differ from `kFileBytes`. In the guarded benchmark
// the acquisition hands the attachment to `countBytes`, while `settleDrop` turns the end of the
// task into a flag and an exception pointer. The benchmark turns the event loop until that flag is
// set, so its locals outlive the coroutine that writes to them.
constexpr qsizetype kFileBytes = 64 * 1024 * 1024;
constexpr qsizetype kChunk = 64 * 1024;

// `folder` is declared before `path` because the initializer of `path` writes into it, and it
// stays alive until the program exits. The file is 1024 blocks of 64 KiB.
const QString& benchFile() {
  static QTemporaryDir folder;
  static const QString path = [] {
    const QString made = QDir(folder.path()).filePath("large.pdf");
    QFile file(made);
    if (!file.open(QIODevice::WriteOnly)) std::terminate();
    QByteArray block(kChunk, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xff);
    for (qsizetype written = 0; written < kFileBytes; written += block.size()) file.write(block);
    return made;
  }();
  return path;
}

QCoro::Task<> countBytes(std::int64_t* total, zelvan::ui::AcquiredAttachment attachment) {
  while (true) {
    // An empty optional ends the stream; an empty chunk would only add zero and the reading would
    // go on.
    std::optional<QByteArray> chunk = co_await attachment.bytes->read();
    if (!chunk) break;
    *total += chunk->size();
  }
}

// An exception is stored instead of being lost with the discarded task, and `done` is set on both
// paths, since the caller's wait ends on nothing else.
QCoro::Task<> settleDrop(QCoro::Task<int> task, bool* done, std::exception_ptr* failure) {
  try {
    co_await task;
  } catch (...) {
    *failure = std::current_exception();
  }
  *done = true;
}

bool neverCancelled() { return false; }

void BM_DropThroughGuardedStream(benchmark::State& state) {
  const QString path = benchFile();
  channel::SystemClock clock;
  zelvan::ui::SystemAttachmentAcquisition acquisition(clock);
  std::int64_t total = 0;
  const zelvan::ui::AttachmentConsumer consumer = [&total](zelvan::ui::AcquiredAttachment attachment) {
    return countBytes(&total, std::move(attachment));
  };
  for (auto _ : state) {
    total = 0;
    bool done = false;
    std::exception_ptr failure;
    std::vector<zelvan::ui::DroppedItem> items{{path, false, false}};
    // A QCoro task starts at once and runs on after its handle is dropped. It may finish before
    // this call returns, in which case the wait below is skipped.
    settleDrop(acquisition.drop(std::move(items), consumer, neverCancelled), &done, &failure);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (failure || total != kFileBytes) {
      state.SkipWithError("the drop did not read the whole file");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_BareFileRead(benchmark::State& state) {
  const QString path = benchFile();
  for (auto _ : state) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      state.SkipWithError("cannot open");
      break;
    }
    std::int64_t total = 0;
    while (true) {
      const QByteArray chunk = file.read(kChunk);
      if (chunk.isEmpty()) break;
      total += chunk.size();
    }
    benchmark::DoNotOptimize(total);
    if (total != kFileBytes) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_BareFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DropThroughGuardedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
