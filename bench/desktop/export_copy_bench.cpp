// A 64 MiB export copied onto a chosen file through saveExportCopy: the
// rendered file read in 64 KiB lists, an "authorize" through the desktop's
// backend (scheduler and storage worker) into the real engine before the
// copy, before every 64 KiB slice and before the rename, the temporary
// folder beside the target and the rename. Beside it, a bare program making
// the same "authorize" calls with zelvan_call on its own thread and the
// same 64 KiB reads, writes and rename; and the same bare program calling
// the engine on a worker thread one command at a time, the floor of the
// work that the storage worker requires.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/bench_desktop_engine.h"
#include "exports/note_exports.h"

namespace {

using core::json::Value;
using zelvan::ui::NotebookApi;

constexpr std::size_t kSlice = 65536;
constexpr std::size_t kSourceBytes = 64u << 20;
// One before the copy, one per slice, one before the rename.
constexpr int kAuthorizeCalls = 1 + static_cast<int>(kSourceBytes / kSlice) + 1;
const char* kAuthorize = R"({"op":"export","command":{"action":"authorize"}})";

struct Files {
  QTemporaryDir folder;
  QString source = folder.filePath("rendered.md");
  QString target = folder.filePath("chosen/export.md");
  Files() {
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    std::vector<char> block(kSlice);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (std::size_t written = 0; written < kSourceBytes; written += kSlice) file.write(block.data(), kSlice);
    file.close();
    QDir(folder.path()).mkdir("chosen");
  }
};

Files& files() {
  static Files made;
  return made;
}

// Counts the requests on their way to the backend.
class CountedApi final : public NotebookApi {
 public:
  explicit CountedApi(NotebookApi& inner) : inner_(inner) {}
  QCoro::Task<Value> call(Value command) override {
    ++calls;
    co_return co_await inner_.call(std::move(command));
  }
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    ++calls;
    co_return co_await inner_.callWhile(std::move(command), std::move(allowed));
  }
  int calls = 0;

 private:
  NotebookApi& inner_;
};

bool alwaysAllowed() { return true; }

QCoro::Task<> settle(QCoro::Task<> task, bool& done, std::exception_ptr& failure) {
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
}

void BM_SaveExportCopy(benchmark::State& state) {
  Files& paths = files();
  CountedApi counted(*bench_desktop::engine.backend);
  for (auto _ : state) {
    counted.calls = 0;
    bool done = false;
    std::exception_ptr failure;
    settle(zelvan::ui::saveExportCopy(counted, zelvan::ui::fileByteStream(paths.source), paths.target,
                                      alwaysAllowed),
           done, failure);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (failure || counted.calls != kAuthorizeCalls || QFileInfo(paths.target).size() != qint64(kSourceBytes)) {
      state.SkipWithError("the copy did not complete as required");
      break;
    }
    state.PauseTiming();
    QFile::remove(paths.target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kSourceBytes));
  state.counters["authorize"] = kAuthorizeCalls;
}

bool bareAuthorize() {
  char* reply = bench_desktop::engine.call(kAuthorize);
  const bool allowed = std::string_view(reply).find("\"allowed\":true") != std::string_view::npos;
  bench_desktop::engine.free(reply);
  return allowed;
}

// The copy's file work with `authorize` asked where saveExportCopy asks.
template <class Authorize>
bool bareCopy(const Files& paths, Authorize authorize) {
  if (!authorize()) return false;
  const std::string folderPath = QFileInfo(paths.target).absolutePath().toStdString();
  std::string scratch = folderPath + "/.quadrel-export-XXXXXX";
  if (!mkdtemp(scratch.data())) return false;
  const std::string content = scratch + "/content";
  const int in = ::open(paths.source.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(content.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  std::vector<char> buffer(kSlice);
  bool ok = in >= 0 && out >= 0;
  while (ok) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = authorize() && ::write(out, buffer.data(), static_cast<size_t>(got)) == got;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  ok = ok && authorize() && std::rename(content.c_str(), paths.target.toLocal8Bit().constData()) == 0;
  ::unlink(content.c_str());
  ::rmdir(scratch.c_str());
  return ok;
}

void BM_BareCopyOnOneThread(benchmark::State& state) {
  Files& paths = files();
  for (auto _ : state) {
    if (!bareCopy(paths, bareAuthorize)) {
      state.SkipWithError("the bare copy failed");
      break;
    }
    state.PauseTiming();
    QFile::remove(paths.target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kSourceBytes));
}

// The engine on a worker thread of its own, asked from the main thread one
// request at a time, its answer handed back there.
void BM_BareCopyThroughAWorker(benchmark::State& state) {
  Files& paths = files();
  bench_desktop::WorkerThread worker;
  for (auto _ : state) {
    if (!bareCopy(paths, [&] { return worker.run(bareAuthorize); })) {
      state.SkipWithError("the bare copy failed");
      break;
    }
    state.PauseTiming();
    QFile::remove(paths.target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kSourceBytes));
}

BENCHMARK(BM_BareCopyOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCopyThroughAWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveExportCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }
