// A 256 MiB desktop model downloaded over HTTPS from the loopback server by
// the installer (partial file, digest proven in the hashing worker, moved
// into place) beside a bare QNetworkAccessManager GET of the same file
// into a QFile that is then hashed once with QCryptographicHash.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "bench_tls_loopback.h"
#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "json/write.h"
#include "local_models/desktop_ai_install.h"

namespace {

using core::json::Value;
using zelvan::testing::ChatReply;

constexpr qsizetype kModelBytes = qsizetype(256) << 20;
constexpr qsizetype kPieceBytes = qsizetype(1) << 20;

// Made on first use and then shared by the server's replies, the shipped projector and the digest.
// The bytes repeat every 251 (0, 131, 11, ...), which doesn't divide 1 MiB, so neighbouring pieces
// differ and a swap of the two would change the digest.
const QByteArray& model() {
  static const QByteArray made = [] {
    QByteArray bytes(kModelBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 % 251);
    return bytes;
  }();
  return made;
}

QString modelDigest() {
  static const QString digest =
      QString::fromLatin1(QCryptographicHash::hash(model(), QCryptographicHash::Sha256).toHex());
  return digest;
}

// Copies the model into 256 pieces of 1 MiB, so each reply takes another 256 MiB. That is why the
// loops build it while the timing is paused.
ChatReply modelReply() {
  ChatReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.headers.emplace_back("Content-Length", QByteArray::number(kModelBytes));
  for (qsizetype at = 0; at < kModelBytes; at += kPieceBytes) reply.pieces.push_back({model().mid(at, kPieceBytes)});
  return reply;
}

QCoro::Task<> noPause() { co_return; }
void noProgress(const QString&) {}
QCoro::Task<std::optional<QString>> receiptsAt(QString folder) { co_return folder; }

// Started without being awaited, so an exception is handed over through the reference instead of
// being lost. The loop is told to quit on success and failure alike. This must happen after exec
// has begun, as an earlier quit has no effect; the references must last until exec returns.
QCoro::Task<> installInto(const zelvan::ui::DesktopAiInstaller& installer, QString modelsRoot,
                          std::exception_ptr& failure, QEventLoop& loop) {
  try {
    co_await installer.install(true, noPause, std::nullopt, QStringLiteral("bench-model"), noProgress, modelsRoot);
  } catch (...) {
    failure = std::current_exception();
  }
  loop.quit();
}

void BM_InstallerDownload(benchmark::State& state) {
  BenchTlsLoopback loopback;
  QTemporaryDir dir;
  const QString runtime = dir.filePath("runtime");
  QDir().mkpath(runtime);
  Value file = Value::object();
  file.set("file", "model.gguf");
  file.set("sha256", modelDigest().toStdString());
  file.set("bytes", std::int64_t(kModelBytes));
  file.set("role", "model");
  file.set("url", loopback.server.url("/model.gguf").toStdString());
  // Same bytes, digest and size as the model; only name and role differ. The copy has to be made
  // before the first entry is moved into the list.
  Value projector = file;
  projector.set("file", "projector.gguf");
  projector.set("role", "projector");
  Value files = Value::array();
  files.push(std::move(file));
  files.push(std::move(projector));
  Value entry = Value::object();
  entry.set("id", "bench-model");
  entry.set("label", "Bench");
  entry.set("files", std::move(files));
  Value models = Value::array();
  models.push(std::move(entry));
  Value manifest = Value::object();
  manifest.set("schema", 1);
  manifest.set("models", std::move(models));
  QFile out(runtime + "/manifest.json");
  if (!out.open(QIODevice::WriteOnly)) return state.SkipWithError("no manifest");
  out.write(QByteArray::fromStdString(*core::json::write(manifest)));
  out.close();
  // The projector ships with the runtime, so only the model downloads.
  QDir().mkpath(runtime + "/models/bench-model");
  QFile shipped(runtime + "/models/bench-model/projector.gguf");
  if (!shipped.open(QIODevice::WriteOnly)) return state.SkipWithError("no projector");
  shipped.write(model());
  shipped.close();
  qputenv(zelvan::ui::kDesktopAiRootVariable, runtime.toUtf8());

  channel::SystemClock clock;
  // The verifier and its receipts folder are shared by the first install and all timed ones, so
  // what the first check recorded is still there for the later ones.
  zelvan::ui::VerifiedModelFiles verifier(zelvan::ui::cooperativeFileHash,
                                          std::bind(receiptsAt, dir.filePath("receipts")));
  const zelvan::ui::DesktopAiInstaller installer(clock, loopback.trust(), verifier);
  const QString modelsRoot = dir.filePath("vault");
  // Has to be the exact place where the installer puts the model: the loop deletes this file to
  // force a new download and then checks its size.
  const QString target = zelvan::ui::desktopModelFolder(modelsRoot, "bench-model") + "/model.gguf";
  // The projector's first check hashes it once, outside the measurement.
  {
    // One reply for each install, because only the model is fetched.
    loopback.server.enqueue(modelReply());
    std::exception_ptr failure;
    QEventLoop loop;
    installInto(installer, modelsRoot, failure, loop);
    loop.exec();
    if (failure) return state.SkipWithError("the first install failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(target);
    loopback.server.enqueue(modelReply());
    state.ResumeTiming();
    std::exception_ptr failure;
    QEventLoop loop;
    installInto(installer, modelsRoot, failure, loop);
    loop.exec();
    // The size is enough here, as the installer has already proven the digest.
    if (failure || QFileInfo(target).size() != kModelBytes) return state.SkipWithError("the download failed");
  }
  qunsetenv(zelvan::ui::kDesktopAiRootVariable);
  // Counts the model alone, since the projector never crosses the connection.
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

void BM_BareDownload(benchmark::State& state) {
  BenchTlsLoopback loopback;
  QTemporaryDir dir;
  const QString path = dir.filePath("model.gguf");
  const QUrl url(loopback.server.url("/model.gguf"));
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(path);
    loopback.server.enqueue(modelReply());
    state.ResumeTiming();
    // A new manager each time starts with no open connection, so every iteration pays for its own
    // TLS handshake.
    QNetworkAccessManager manager;
    // Keeps a proxy set on the machine from catching requests to the loopback server.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    request.setSslConfiguration(loopback.trust());
    // Setting this header by hand also turns off Qt's own decompression, so the file gets the
    // bytes as they were sent.
    request.setRawHeader("accept-encoding", "identity");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return state.SkipWithError("no file");
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    // Writes each part as it arrives, so the reply doesn't pile up 256 MiB in memory.
    QObject::connect(reply, &QNetworkReply::readyRead, [&]() { file.write(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Takes whatever is still buffered when the reply finishes; with nothing left it writes
    // nothing.
    file.write(reply->readAll());
    file.close();
    reply->deleteLater();
    // Opened again for reading, so the digest covers what reached the file and not the bytes
    // received.
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly)) return state.SkipWithError("no file");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&written);
    if (QString::fromLatin1(hash.result().toHex()) != modelDigest()) return state.SkipWithError("wrong digest");
  }
  state.SetBytesProcessed(state.iterations() * kModelBytes);
}

}  // namespace

// The count is fixed because each iteration moves 256 MiB: five make 1280 MiB for each benchmark.
BENCHMARK(BM_InstallerDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  // Must exist before the benchmarks run, since their event loops and network requests depend on
  // it.
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
