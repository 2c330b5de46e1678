// A 64 MiB attachment imported into the real engine from a stream of
// 100,000-byte chunks through the documents client (re-buffering into
// appends of 256 KiB, base64, the scheduler and the storage worker), beside
// a bare program that sends "begin_attachment", the same base64 appends and
// "finish_attachment" with zelvan_call on one thread, and beside the same
// bare program calling the engine on a worker thread one command at a time,
// the floor of the work the storage worker requires. The same file, on disk,
// also goes through the documents workspace's `runAcquisition` as a dropped
// file (the guarded stream of the file, the import, the note's reload),
// beside a bare program that reads it in 262,144-byte pieces, base64-encodes
// them and sends the same commands with zelvan_call.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "engine/byte_stream.h"
#include "json/parse.h"
#include "notes/documents.h"
#include "notes/documents_workspace.h"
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

// The "append_attachment" command of one piece, encoded.
std::string appendCommand(const std::string& asset, std::int64_t sequence, const std::uint8_t* bytes,
                          std::size_t size) {
  std::string append = R"({"op":"documents","command":{"op":"append_attachment","asset_id":")" + asset +
                       R"(","sequence":)" + std::to_string(sequence) + R"(,"data":")";
  core::text::append_base64(std::span<const std::uint8_t>(bytes, size), append);
  append += "\"}}";
  return append;
}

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
    if (!send(appendCommand(asset, sequence, bytes + at, size))) return false;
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

// The attachment as a file on disk, written once.
const QString& attachmentFile() {
  static QTemporaryDir folder;
  static const QString path = [] {
    const QString made = folder.filePath("data.bin");
    QFile file(made);
    if (!file.open(QIODevice::WriteOnly) || file.write(attachment()) != kAttachmentBytes) std::abort();
    return made;
  }();
  return path;
}

std::vector<zelvan::ui::DroppedItem> droppedAttachment() {
  zelvan::ui::DroppedItem item;
  item.path = attachmentFile();
  return {item};
}

QCoro::Task<int> dropAttachmentFile(zelvan::ui::DocumentsWorkspaceState* state, zelvan::ui::AttachmentConsumer consumer,
                                    zelvan::ui::AttachmentCancelled cancelled) {
  std::vector<zelvan::ui::DroppedItem> items = droppedAttachment();
  co_return co_await state->acquisition().drop(std::move(items), std::move(consumer), std::move(cancelled));
}

// The workspace with the document open, as after the home showed it.
void BM_RunAcquisition(benchmark::State& state) {
  attachmentFile();
  zelvan::ui::DocumentsWorkspaceInputs inputs;
  inputs.backend = bench_desktop::engine.backend;
  inputs.clock = &benchClock;
  inputs.noteId = documentId();
  zelvan::ui::DocumentsWorkspaceState workspace(inputs);
  while (workspace.openNoteId() != documentId()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  for (auto _ : state) {
    driveVoid(workspace.runAcquisition(std::bind_front(dropAttachmentFile, &workspace)));
    if (workspace.notice()) {
      state.SkipWithError(workspace.notice()->toStdString().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kAttachmentBytes);
}

// The bare program's import from the file: 262,144-byte reads, each
// encoded and sent as one append.
bool bareImportFromFile() {
  const std::string id = documentId().toStdString();
  QFile file(attachmentFile());
  if (!file.open(QIODevice::ReadOnly)) return false;
  const auto begun = bareData(R"({"op":"documents","command":{"op":"begin_attachment","id":")" + id +
                              R"(","file_name":"data.bin","media_type":"application/octet-stream","kind":"file",)"
                              R"("byte_length":)" +
                              std::to_string(file.size()) + "}}");
  if (!begun) return false;
  const std::string asset = begun->find("id")->as_string();
  std::vector<char> piece(kAppendBytes);
  for (std::int64_t sequence = 0;; ++sequence) {
    const qint64 read = file.read(piece.data(), kAppendBytes);
    if (read < 0) return false;
    if (read == 0) break;
    if (!bareData(
            appendCommand(asset, sequence, reinterpret_cast<const std::uint8_t*>(piece.data()), std::size_t(read)))) {
      return false;
    }
  }
  return bareData(R"({"op":"documents","command":{"op":"finish_attachment","asset_id":")" + asset +
                  R"(","now_ms":1700000000000}})")
      .has_value();
}

void BM_BareImportFromFile(benchmark::State& state) {
  attachmentFile();
  documentId();
  for (auto _ : state) {
    if (!bareImportFromFile()) {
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
BENCHMARK(BM_BareImportFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RunAcquisition)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

// The workspace's acquisition needs a widget application: the offscreen one.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return bench_desktop::runBenchmarks<QApplication>(argc, argv);
}
