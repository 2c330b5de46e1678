// The header of a remote model whose metadata needs 5 MiB, read by the hub
// client through ranged downloads of 1, 4 and 16 MiB over HTTPS from the
// loopback server, beside a bare QNetworkAccessManager making the same
// three ranged GETs and parsing the last prefix once.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <exception>
#include <string_view>

#include "bench_tls_loopback.h"
#include "channel/src/clock.h"
#include "local_models/gguf_remote.h"
#include "local_models/model_hub.h"
#include "testing/gguf_writer.h"

namespace {

using zelvan::testing::ChatReply;
using zelvan::ui::GgufMetadata;

// Lies between the second and third prefix: 1 and 4 MiB both end inside the long text, and only 16
// MiB holds the whole header.
constexpr qint64 kHeaderPadding = qint64(5) << 20;
// The size claimed for the remote file, larger than the longest prefix so that no range reaches
// past its end. A file of this size is never made.
constexpr qint64 kFileBytes = qint64(64) << 20;
// The replies are queued ahead in this order, so sizes and order must match what the hub client
// asks for.
constexpr qint64 kPrefixes[] = {qint64(1) << 20, qint64(4) << 20, qint64(16) << 20};
const QString kRepository = QStringLiteral("Org/Model.Name-GGUF");
const QString kRevision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kPath = QStringLiteral("Model.Name-Q4_K_M.gguf");

// A header that ends a little past 5 MiB: the shape and one long text.
const QByteArray& headerFile() {
  // Written to a temporary folder and read back once; later calls use the bytes in memory and no
  // longer need the folder.
  static const QByteArray made = [] {
    ggml_runtime::testing::TempDir dir;
    ggml_runtime::testing::GgufWriter writer;
    writer.set_string("general.architecture", "llama")
        .set_u32("llama.block_count", 32)
        .set_u32("llama.attention.head_count", 32)
        .set_u32("llama.embedding_length", 4096)
        .set_string("general.description", std::string(kHeaderPadding, 'x'));
    writer.write(dir / "m.gguf");
    QFile file(QString::fromStdString((dir / "m.gguf").string()));
    if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read the header");
    return file.readAll();
  }();
  return made;
}

// The file's first `count` bytes, as a ranged answer in pieces of 1 MiB.
ChatReply prefixReply(qint64 count) {
  QByteArray body = headerFile().left(count);
  // The 1 and 4 MiB prefixes are already full and get nothing added. The 16 MiB one takes the
  // whole file of just over 5 MiB and is filled up with zeros, so the body always matches its
  // Content-Length.
  body.append(QByteArray(count - body.size(), '\0'));
  ChatReply reply;
  reply.status = 206;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.headers.emplace_back("Content-Length", QByteArray::number(count));
  for (qint64 at = 0; at < count; at += 1 << 20) reply.pieces.push_back({body.mid(at, 1 << 20)});
  return reply;
}

void enqueuePrefixes(BenchTlsLoopback& loopback) {
  for (const qint64 count : kPrefixes) loopback.server.enqueue(prefixReply(count));
}

// Nobody awaits this task, so it reports through the references: the metadata or the exception,
// and then the loop's quit. All of them must live until the caller's exec returns.
QCoro::Task<> readHeader(zelvan::ui::HuggingFaceGguf& hub, GgufMetadata& read, std::exception_ptr& failure,
                         QEventLoop& loop) {
  try {
    const zelvan::ui::RemoteGgufFile file{kPath, kFileBytes, QString(64, QLatin1Char('a'))};
    read = co_await hub.metadata(kRepository, kRevision, file);
  } catch (...) {
    failure = std::current_exception();
  }
  loop.quit();
}

void BM_HubHeaderRead(benchmark::State& state) {
  BenchTlsLoopback loopback;
  channel::SystemClock clock;
  zelvan::ui::HuggingFaceGguf hub(clock, loopback.server.url(QString()), loopback.trust());
  for (auto _ : state) {
    state.PauseTiming();
    enqueuePrefixes(loopback);
    state.ResumeTiming();
    GgufMetadata read;
    std::exception_ptr failure;
    QEventLoop loop;
    readHeader(hub, read, failure, loop);
    loop.exec();
    // 32 is the block count written by headerFile, so it shows that the metadata was really parsed
    // and not left at its default.
    if (failure || read.blockCount != 32) return state.SkipWithError("the header was not read");
  }
  // Each iteration transfers 1 + 4 + 16 = 21 MiB, because every prefix starts again at byte 0.
  state.SetBytesProcessed(state.iterations() * (kPrefixes[0] + kPrefixes[1] + kPrefixes[2]));
}

void BM_BareRangedGets(benchmark::State& state) {
  BenchTlsLoopback loopback;
  const QUrl url(loopback.server.url("/" + kRepository + "/resolve/" + kRevision + "/" + kPath));
  for (auto _ : state) {
    state.PauseTiming();
    enqueuePrefixes(loopback);
    state.ResumeTiming();
    QByteArray last;
    for (const qint64 count : kPrefixes) {
      // Made inside the inner loop, so each of the three requests opens its own connection.
      QNetworkAccessManager manager;
      manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
      QNetworkRequest request(url);
      request.setSslConfiguration(loopback.trust());
      // The end of a byte range is inclusive, hence the minus one: 1 MiB is asked for as
      // bytes=0-1048575.
      request.setRawHeader("range", "bytes=0-" + QByteArray::number(count - 1));
      request.setRawHeader("accept-encoding", "identity");
      QNetworkReply* reply = manager.get(request);
      QEventLoop loop;
      QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
      loop.exec();
      // The reply buffers its whole body until here. Each round replaces the one before, so only
      // the 16 MiB prefix is left to parse.
      last = reply->readAll();
      delete reply;
    }
    // The view points into the last body without copying it, so that array has to stay unchanged
    // while parse runs.
    const GgufMetadata read =
        GgufMetadata::parse(std::string_view(last.constData(), static_cast<std::size_t>(last.size())));
    if (read.blockCount != 32) return state.SkipWithError("the header was not read");
  }
  state.SetBytesProcessed(state.iterations() * (kPrefixes[0] + kPrefixes[1] + kPrefixes[2]));
}

}  // namespace

// Runs for at least two seconds of wall-clock time, since most of an iteration is spent waiting
// for the network and not on this thread's CPU.
BENCHMARK(BM_HubHeaderRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareRangedGets)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
