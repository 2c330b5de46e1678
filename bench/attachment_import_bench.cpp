// A 64 MiB attachment imported into the real engine from a stream of
// 100,000-byte chunks through the documents client (re-buffering into
// appends of 256 KiB, base64, the scheduler and the storage worker), beside
// a bare program that sends "begin_attachment", the same base64 appends and
// "finish_attachment" with zelvan_call on one thread, and beside the same
// bare program calling the engine on a worker thread one command at a time,
// the floor of the work the storage worker requires.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bench_desktop_engine.h"
#include "byte_stream.h"
#include "channel/src/clock.h"
#include "documents.h"
#include "json/parse.h"
#include "text/base64.h"

namespace {

using core::json::Value;

constexpr qsizetype kAttachmentBytes = 64 * 1024 * 1024;
constexpr qsizetype kSourceChunk = 100'000;
constexpr qsizetype kAppendBytes = 262'144;

const QByteArray& attachment() {
  static const QByteArray bytes = [] {
    QByteArray made(kAttachmentBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < made.size(); ++i) made[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return made;
  }();
  return bytes;
}

QCoro::Task<> settle(QCoro::Task<> task, bool& done, std::exception_ptr& failure) {
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
}

void driveVoid(QCoro::Task<> task) {
  bool done = false;
  std::exception_ptr failure;
  settle(std::move(task), done, failure);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> createInto(zelvan::ui::Documents& documents, QString& id) {
  id = co_await documents.create(std::nullopt);
}

channel::FakeClock benchClock;

const QString& documentId() {
  static const QString id = [] {
    zelvan::ui::Documents documents(*bench_desktop::engine.backend, benchClock);
    QString made;
    driveVoid(createInto(documents, made));
    return made;
  }();
  return id;
}

bool neverCancelled() { return false; }

void BM_ImportStream(benchmark::State& state) {
  zelvan::ui::Documents documents(*bench_desktop::engine.backend, benchClock);
  const QString id = documentId();
  for (auto _ : state) {
    try {
      driveVoid(documents.importStream(id, std::make_unique<zelvan::ui::BufferByteStream>(attachment(), kSourceChunk),
                                       kAttachmentBytes, neverCancelled, false, std::nullopt,
                                       "application/octet-stream", "data.bin"));
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kAttachmentBytes);
}

std::optional<Value> bareData(const std::string& command) { return bench_desktop::engine.data(command); }

// One attachment as the bare program sends it; `send` runs each command and
// answers its data, none when it failed.
template <class Send>
bool bareImport(Send send) {
  const std::string id = documentId().toStdString();
  const auto begun = send(R"({"op":"documents","command":{"op":"begin_attachment","id":")" + id +
                          R"(","file_name":"data.bin","media_type":"application/octet-stream","kind":"file",)"
                          R"("byte_length":)" +
                          std::to_string(kAttachmentBytes) + "}}");
  if (!begun) return false;
  const std::string asset = begun->find("id")->as_string();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(attachment().constData());
  std::int64_t sequence = 0;
  for (qsizetype at = 0; at < kAttachmentBytes; at += kAppendBytes, ++sequence) {
    const auto size = static_cast<std::size_t>(std::min(kAppendBytes, kAttachmentBytes - at));
    std::string append = R"({"op":"documents","command":{"op":"append_attachment","asset_id":")" + asset +
                         R"(","sequence":)" + std::to_string(sequence) + R"(,"data":")";
    core::text::append_base64(std::span<const std::uint8_t>(bytes + at, size), append);
    append += "\"}}";
    if (!send(append)) return false;
  }
  return send(R"({"op":"documents","command":{"op":"finish_attachment","asset_id":")" + asset +
              R"(","now_ms":1700000000000}})")
      .has_value();
}

void BM_BareImportOnOneThread(benchmark::State& state) {
  documentId();
  for (auto _ : state) {
    if (!bareImport(bareData)) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kAttachmentBytes);
}

// The engine on a worker thread of its own, one command at a time, each
// sent from the main thread and its reply parsed and handed back there.
void BM_BareImportThroughAWorker(benchmark::State& state) {
  documentId();
  bench_desktop::WorkerThread worker;
  for (auto _ : state) {
    if (!bareImport([&](const std::string& command) { return worker.run([&] { return bareData(command); }); })) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kAttachmentBytes);
}

// Each run stores another 64 MiB in the notebook: a few runs each.
BENCHMARK(BM_BareImportOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_BareImportThroughAWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ImportStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }
