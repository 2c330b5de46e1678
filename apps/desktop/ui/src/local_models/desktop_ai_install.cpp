/*
 * Installs a desktop AI model from a manifest beside the program or by download, and returns the
 * settings patch that selects it. install() finds the bundled root, picks one entry, then for each
 * of its files takes the first copy whose size and digest match: shipped, then previously
 * downloaded, then fetched by download(). download() writes into a ".partial" file next to the
 * target, so a later call can resume from that file's size. Errors leave as exceptions, so a patch
 * is returned only when every file of the entry has passed its check.
 */
#include "local_models/desktop_ai_install.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/http_exchange.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "local_models/desktop_model_catalogue.h"
#include "local_models/model_file_writer.h"
#include "local_models/model_hub.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

bool holdsManifest(const QString& folder) { return QFileInfo(QDir(folder).filePath("manifest.json")).isFile(); }

// Gives an empty string alike for a non-object, a missing key and a value that is not a string, so
// callers test only for emptiness or compare with the text they expect.
QString manifestText(const Value& object, std::string_view key) {
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return {};
  return QString::fromStdString(value->as_string());
}

StorageFailure downloadFailed() { return {"model_download", "Model download failed. Retry when connected."}; }

// The file objects of an entry: one or two, exactly one of them a model.
const core::json::Array& entryFiles(const Value& entry) {
  const Value* files = entry.is_object() ? entry.find("files") : nullptr;
  if (files == nullptr || !files->is_array() || files->as_array().empty() || files->as_array().size() > 2) {
    throw FormatError("Invalid model file list");
  }
  int models = 0;
  for (const Value& file : files->as_array()) {
    if (file.is_object() && manifestText(file, "role") == QLatin1String("model")) ++models;
  }
  if (models != 1) throw FormatError("Invalid model file list");
  return files->as_array();
}

DesktopModelFile readModelFile(const Value& object) {
  // Takes lower-case hex only. "\z" matches at the very end, while "$" would also let a trailing
  // newline through.
  static const QRegularExpression digest(QStringLiteral("^[a-f0-9]{64}\\z"));
  DesktopModelFile file;
  file.file = manifestText(object, "file");
  file.sha256 = manifestText(object, "sha256");
  file.role = manifestText(object, "role");
  file.url = manifestText(object, "url");
  const Value* bytes = object.is_object() ? object.find("bytes") : nullptr;
  // An integer that does not fit in 64 bits becomes 0, which the size check below refuses.
  if (bytes != nullptr && bytes->kind() == core::json::Kind::Integer) file.bytes = bytes->to_i64().value_or(0);
  // The name is later joined to the shipped and the download folder, so it must not carry a path
  // that leads out of them.
  const bool bareName = !file.file.isEmpty() && !file.file.contains('/') && !file.file.contains('\\') &&
                        file.file != QLatin1String(".") && file.file != QLatin1String("..");
  if (!bareName || !file.file.endsWith(QLatin1String(".gguf")) || !digest.match(file.sha256).hasMatch() ||
      file.bytes <= 0 || (file.role != QLatin1String("model") && file.role != QLatin1String("projector"))) {
    throw FormatError("Invalid model file");
  }
  return file;
}

// An HTTPS address without user information.
bool safeDownloadAddress(const QUrl& address) {
  return address.isValid() && address.scheme() == QLatin1String("https") && address.userInfo().isEmpty() &&
         !address.host().isEmpty();
}

// Other 3xx answers, such as 304, are not followed and end in download() as a failed download.
bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A folder that already exists is no error, so repeated installs pass through here.
void makeFolder(const QString& folder) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), error);
  if (error) throw std::system_error(error, folder.toStdString());
}

// Returns -1 for a missing path or a folder, which keeps it apart from an empty file's 0. As a
// model file's size is above 0, good() can never match either one.
std::int64_t fileSize(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() ? info.size() : -1;
}

HttpRequest downloadRequest(const QUrl& address, std::int64_t offset, const std::optional<QSslConfiguration>& tls) {
  HttpRequest request;
  request.url = address;
  // Asks for the body without compression, because the received bytes are counted against the
  // manifest size and used as the resume offset.
  request.headers.emplace_back("accept-encoding", "identity");
  // With 4096 bytes already on disk this sends "bytes=4096-", meaning everything from byte 4096
  // on. A fresh download sends no range and normally gets a 200.
  if (offset > 0) request.headers.emplace_back("range", "bytes=" + QByteArray::number(offset) + "-");
  request.tls = tls;
  request.readBufferBytes = DesktopAiInstaller::kDownloadBufferBytes;
  return request;
}

QCoro::Task<HttpHead> limitedHead(channel::Clock& clock, HttpExchange& exchange) {
  // The limit has to be a named local: it must stay alive until the awaited head has arrived.
  const HttpStepLimit limit(clock, exchange, DesktopAiInstaller::kHeadLimit);
  co_return co_await exchange.head();
}

// The next body piece; a transport failure ends the body as received so
// far, a gap over the limit is a lost connection.
QCoro::Task<std::optional<QByteArray>> limitedPiece(channel::Clock& clock, HttpExchange& exchange) {
  // A new limit for each piece bounds the silence between pieces, not the whole download, so a
  // large file may take as long as it needs.
  const HttpStepLimit limit(clock, exchange, DesktopAiInstaller::kGapLimit);
  std::optional<QByteArray> piece;
  try {
    piece = co_await exchange.nextPiece();
  } catch (const HttpFailure&) {
    if (limit.expired()) throw HttpFailure(QStringLiteral("The model download timed out."));
    // The caller sees a normal end of body, closes the partial file and then notices from the byte
    // count that the download stopped short.
    piece.reset();
  }
  co_return piece;
}

// Here one limit covers the whole body, unlike limitedPiece(). It is used for redirect answers,
// whose content is of no interest.
QCoro::Task<> discardBody(channel::Clock& clock, HttpExchange& exchange) {
  const HttpStepLimit limit(clock, exchange, DesktopAiInstaller::kHeadLimit);
  for (;;) {
    const std::optional<QByteArray> piece = co_await exchange.nextPiece();
    if (!piece) co_return;
  }
}

// Checks a 206 answer's "content-range" against the offset and the size.
void checkRange(const QByteArray& range, std::int64_t offset, std::int64_t expected) {
  static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)\\z"));
  const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(range));
  bool firstOk = false;
  bool lastOk = false;
  bool totalOk = false;
  const qint64 first = match.captured(1).toLongLong(&firstOk);
  const qint64 last = match.captured(2).toLongLong(&lastOk);
  const qint64 total = match.captured(3).toLongLong(&totalOk);
  // For offset 100 and size 1000, "bytes 100-999/1000" passes. A start of 0 would put bytes in the
  // wrong place, a last byte of 1000 lies past the end, and another total means a different file.
  // Numbers too large for 64 bits fail through the Ok flags.
  if (!match.hasMatch() || !firstOk || !lastOk || !totalOk || first != offset || total != expected ||
      last < offset || last >= expected) {
    throw FormatError("Unexpected download range");
  }
}

// Both files share one flat record: the model fills "path", "sha256" and "bytes", the projector
// "projector_path" and so on.
void setRecordFile(Value& record, const DesktopModelFile& file, const QString& path) {
  const std::string prefix = file.role == QLatin1String("projector") ? "projector_" : "";
  record.set(prefix + "path", path.toStdString());
  record.set(prefix + "sha256", file.sha256.toStdString());
  record.set(prefix + "bytes", file.bytes);
}

}  // namespace

QString desktopModelFolder(const QString& modelsRoot, const QString& id) {
  return QDir(modelsRoot).filePath(QStringLiteral("models/desktop/") + id);
}

DesktopAiInstaller::DesktopAiInstaller(channel::Clock& clock, std::optional<QSslConfiguration> tls,
                                       VerifiedModelFiles& verifier)
    : clock_(clock), tls_(std::move(tls)), verifier_(verifier) {}

// The environment variable wins only if its folder holds a manifest; otherwise it is passed over
// silently and the folder beside the program is tried.
std::optional<QString> DesktopAiInstaller::bundledRootBeside(const QString& programFolder) {
  const QString fromEnvironment = qEnvironmentVariable(kDesktopAiRootVariable);
  if (!fromEnvironment.isEmpty() && holdsManifest(fromEnvironment)) return fromEnvironment;
  const QString beside = QDir(programFolder).filePath("desktop_ai");
  if (holdsManifest(beside)) return beside;
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> DesktopAiInstaller::bundledRoot() {
  co_return bundledRootBeside(QCoreApplication::applicationDirPath());
}

core::json::Value DesktopAiInstaller::readManifest(const QString& root) {
  QFile file(QDir(root).filePath("manifest.json"));
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
  }
  if (file.size() > kDesktopManifestMaxBytes) throw FormatError("Model manifest too large");
  // Reading one byte more than allowed catches a file that grew after the size check above.
  const QByteArray text = file.read(kDesktopManifestMaxBytes + 1);
  if (file.error() != QFileDevice::NoError) {
    throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
  }
  if (text.size() > kDesktopManifestMaxBytes) throw FormatError("Model manifest too large");
  auto parsed = core::json::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (!parsed) throw FormatError("Invalid JSON in the desktop model manifest");
  core::json::Value manifest = std::move(*parsed);
  const core::json::Value* schema = manifest.is_object() ? manifest.find("schema") : nullptr;
  const core::json::Value* models = manifest.is_object() ? manifest.find("models") : nullptr;
  // Callers use find("models")->as_array() without checks of their own and rely on this test.
  if (schema == nullptr || schema->to_i64() != 1 || models == nullptr || !models->is_array()) {
    throw FormatError("Invalid desktop model manifest");
  }
  return manifest;
}

QCoro::Task<core::json::Value> DesktopAiInstaller::manifest(QString root) { co_return readManifest(root); }

// Tests only that the files exist, not their size or digest, so it is quick but weaker than
// good(). The first entry with the id decides, and any error, such as an unreadable manifest, is
// logged and answered with false.
QCoro::Task<bool> DesktopAiInstaller::shipsModel(QString root, QString id) {
  try {
    const Value manifest = readManifest(root);
    const QDir folder(QDir(root).filePath(QStringLiteral("models/") + id));
    for (const Value& entry : manifest.find("models")->as_array()) {
      if (manifestText(entry, "id") != id) continue;
      const Value* files = entry.find("files");
      if (files == nullptr || !files->is_array() || files->as_array().empty()) co_return false;
      for (const Value& file : files->as_array()) {
        const QString name = manifestText(file, "file");
        if (name.isEmpty() || name.contains('/') || !QFileInfo(folder.filePath(name)).isFile()) co_return false;
      }
      co_return true;
    }
  } catch (...) {
    logCaught();
  }
  co_return false;
}

QCoro::Task<bool> DesktopAiInstaller::good(QString path, DesktopModelFile file, Checkpoint checkpoint) const {
  // Comparing sizes first spares hashing a large file that is missing or cut short.
  if (fileSize(path) != file.bytes) co_return false;
  co_return co_await verifier_.verify(path, file.sha256, std::move(checkpoint));
}

QCoro::Task<Value> DesktopAiInstaller::install(bool allowDownload, Checkpoint checkpoint, std::optional<Value> custom,
                                               QString id, Progress progress, QString modelsRoot) const {
  const std::optional<QString> root = co_await bundledRoot();
  if (!root) {
    throw StorageFailure("runtime_unavailable",
                         "The desktop AI runtime is missing. Reinstall the desktop application.");
  }
  const Value manifest = co_await DesktopAiInstaller::manifest(*root);
  Value entry;
  // The custom entry counts only together with a custom id; any other id is looked up in the
  // manifest.
  if (!custom || !isCustomDesktopModelId(id)) {
    static const QRegularExpression idPattern(QStringLiteral("^[a-z0-9][a-z0-9.-]*\\z"));
    // Matches are counted instead of stopping at the first, so an id listed twice is refused
    // rather than settled by order.
    int matches = 0;
    for (const Value& model : manifest.find("models")->as_array()) {
      if (manifestText(model, "id") != id) continue;
      ++matches;
      entry = model;
    }
    // The id becomes part of folder paths below. The pattern allows no slash and no leading dot,
    // so "../x" fails even if the manifest lists it.
    if (matches != 1 || !idPattern.match(id).hasMatch()) {
      throw StorageFailure("model_unavailable", "Choose an available desktop model.");
    }
  } else {
    entry = *custom;
  }
  const core::json::Array files = entryFiles(entry);
  const QString label = manifestText(entry, "label");
  Value record = Value::object();
  record.set("label", label.toStdString());
  const QString downloads = desktopModelFolder(modelsRoot, id);
  makeFolder(downloads);
  const QDir shipped(QDir(*root).filePath(QStringLiteral("models/") + id));
  for (const Value& object : files) {
    co_await checkpoint();
    const DesktopModelFile file = readModelFile(object);
    progress(QStringLiteral("Verifying ") + label);
    const QString runtimeCopy = QFileInfo(shipped.filePath(file.file)).absoluteFilePath();
    const QString downloaded = QFileInfo(QDir(downloads).filePath(file.file)).absoluteFilePath();
    QString used;
    if (co_await good(runtimeCopy, file, checkpoint)) {
      used = runtimeCopy;
    } else if (co_await good(downloaded, file, checkpoint)) {
      used = downloaded;
    } else if (!allowDownload) {
      // good() answers false for absent and for damaged files alike, so existence is tested here
      // to choose between the two messages.
      if (!QFileInfo::exists(runtimeCopy) && !QFileInfo::exists(downloaded)) {
        throw StorageFailure("model_not_installed", "Choose Download to install this model automatically.");
      }
      throw StorageFailure("model_checksum", "The model is incomplete or damaged. Retry installation.");
    } else {
      progress(QStringLiteral("Downloading ") + label);
      co_await download(file, downloaded, progress, checkpoint);
      used = downloaded;
    }
    co_await checkpoint();
    setRecordFile(record, file, used);
  }
  if (record.find("path") == nullptr) throw FormatError("Missing model file");
  // entryFiles() also accepts a model alone, but without a custom entry the projector is required
  // too.
  if (!custom && record.find("projector_path") == nullptr) throw FormatError("Missing model or image projector");
  co_await checkpoint();
  // The patch holds a record for this id only, under "desktop_models". The root is stored as an
  // absolute path, which desktopAiRoot() later reads back.
  Value models = Value::object();
  models.set(id.toStdString(), std::move(record));
  Value patch = Value::object();
  patch.set("desktop_ai_root", QFileInfo(*root).absoluteFilePath().toStdString());
  patch.set("desktop_model", id.toStdString());
  patch.set("notes_model", "gguf");
  patch.set("desktop_models", std::move(models));
  co_return patch;
}

// Fetches one file to target, resuming if a partial file exists. install() records target as soon
// as this returns and nothing here moves the partial file, so putting it in place is left to
// verify() through its destination argument.
QCoro::Task<> DesktopAiInstaller::download(DesktopModelFile file, QString target, Progress progress,
                                           Checkpoint checkpoint) const {
  const QString partial = target + QStringLiteral(".partial");
  std::int64_t offset = std::max<std::int64_t>(fileSize(partial), 0);
  // An earlier run may have received everything but stopped before the check; then no request is
  // needed. If the check fails, the next block deletes the file and starts from 0.
  if (offset == file.bytes) {
    const std::optional<QString> destination(target);
    if (co_await verifier_.verify(partial, file.sha256, checkpoint, false, destination)) co_return;
  }
  if (offset >= file.bytes) {
    QFile::remove(partial);
    offset = 0;
  }
  QUrl address = modelHubDownloadAddress(file.url);
  std::unique_ptr<HttpExchange> exchange;
  HttpHead head;
  for (int sent = 1;; ++sent) {
    co_await checkpoint();
    // Tested on every pass, so a redirect to plain HTTP or to an address with user information is
    // refused before a request goes out.
    if (!safeDownloadAddress(address)) throw FormatError("Invalid model download URL");
    exchange = std::make_unique<HttpExchange>(clock_, downloadRequest(address, offset, tls_));
    head = co_await limitedHead(clock_, *exchange);
    if (!redirectStatus(head.status)) break;
    // The limit counts requests, the first included: a limit of n follows at most n - 1 redirects.
    if (sent == kDownloadRequests) throw downloadFailed();
    const QByteArray location = head.header("location");
    if (location.isEmpty()) throw FormatError("Missing model redirect");
    co_await discardBody(clock_, *exchange);
    exchange.reset();
    // Resolving against the current address lets a relative location such as "/b/file" keep the
    // present scheme and host.
    address = address.resolved(QUrl::fromEncoded(location));
  }
  if (head.status == 200) {
    // A 200 carries the whole file even if a range was asked for, so counting restarts at 0 and
    // the writer is not told to continue the old partial file.
    offset = 0;
  } else if (head.status == 206) {
    checkRange(head.header("content-range"), offset, file.bytes);
  } else {
    throw downloadFailed();
  }
  ModelFileWriter output(partial, offset > 0);
  std::int64_t reported = -1;
  for (;;) {
    const std::optional<QByteArray> piece = co_await limitedPiece(clock_, *exchange);
    if (!piece) break;
    co_await checkpoint();
    offset += piece->size();
    // Checked before writing, so the partial file never grows past the expected size.
    if (offset > file.bytes) throw FormatError("Model exceeds expected size");
    output.write(*piece);
    const std::int64_t percent = offset * 100 / file.bytes;
    // Reports only when the whole percentage changes, at most 101 times however small the pieces
    // are. With 50 of 200 bytes received it shows 25%. Starting at -1 makes the first piece report
    // even at 0%.
    if (percent != reported) {
      reported = percent;
      progress(QStringLiteral("Downloading model · ") + QString::number(percent) + QStringLiteral("%"));
    }
  }
  output.close();
  exchange.reset();
  // The partial file stays on disk, and the next call takes its size as the offset to resume from.
  if (offset != file.bytes) throw StorageFailure("model_download", "Download interrupted. Retry to resume.");
  const std::optional<QString> destination(target);
  if (!co_await verifier_.verify(partial, file.sha256, checkpoint, false, destination)) {
    // A full-size file with the wrong digest cannot be mended by resuming, so it is removed and a
    // retry begins from the first byte.
    QFile::remove(partial);
    throw StorageFailure("model_checksum", "Download verification failed. Retry installation.");
  }
}

// A non-empty root in the settings is returned as it stands, without looking for a manifest there;
// otherwise the bundled folder is searched for, which may give nothing.
QCoro::Task<std::optional<QString>> desktopAiRoot(core::json::Value settings) {
  const core::json::Value* recorded = settings.is_object() ? settings.find("desktop_ai_root") : nullptr;
  if (recorded != nullptr && recorded->is_string() && !recorded->as_string().empty()) {
    co_return QString::fromStdString(recorded->as_string());
  }
  co_return co_await DesktopAiInstaller::bundledRoot();
}

}  // namespace zelvan::ui
