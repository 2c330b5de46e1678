/*
 * Installs the models that ship with the application and records them in the engine's settings.
 * The installer walks a JSON manifest, drops entries that do not suit this platform, and joins a
 * model's parts into one file unless a file that passes its check is already there. ModelSetup
 * runs one such install at a time, turning its progress into a status line and its settings
 * changes into engine commands. Pausing and cancelling reach the install through the checkpoint,
 * which it awaits between steps.
 */
#include "local_models/bundled_models.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/storage_failure.h"
#include "json/parse.h"
#include "local_models/model_file_writer.h"
#include "search/text_embedding_engine.h"
#include "speech/separation_model.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Gives null for a value that is not an object, so a malformed entry looks like one with the key
// missing and fails the caller's own check.
const Value* bundledMember(const Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

std::optional<QString> bundledText(const Value& object, std::string_view key) {
  const Value* value = bundledMember(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// A kind that is neither listed here nor a streaming preview fails the whole install, so a new
// kind has to be added here before the manifest may name it.
bool knownBundledKind(const QString& kind) {
  static const QStringList kinds{"whisper",      "gemma",   "qwen",       "vad",
                                 "rudozazirer",  "segmentation",          "speaker_embedding",
                                 "separation",   "search_embedding",      "search_tokenizer"};
  return kinds.contains(kind);
}

bool streamingPreviewKind(const QString& kind) { return kind.startsWith(QLatin1String("streaming_preview_")); }

// Kinds whose settings always follow the included copy.
bool alwaysIncludedKind(const QString& kind) {
  return kind == QLatin1String("separation") || kind == QLatin1String("search_embedding") ||
         kind == QLatin1String("search_tokenizer");
}

// A non-empty list of texts, each passing `known` when given; none when
// the key is absent; a FormatError of `invalid` otherwise.
std::optional<QStringList> bundledList(const Value& model, std::string_view key, const char* invalid,
                                       const std::function<bool(const QString&)>& known) {
  const Value* list = bundledMember(model, key);
  if (list == nullptr) return std::nullopt;
  // An empty list is refused and does not mean "nowhere"; leaving the key out is the way to say
  // there is no restriction.
  if (!list->is_array() || list->as_array().empty()) throw FormatError(invalid);
  QStringList texts;
  for (const Value& item : list->as_array()) {
    if (!item.is_string()) throw FormatError(invalid);
    const QString text = QString::fromStdString(item.as_string());
    // An empty `known` tests false, so any text is then accepted.
    if (known && !known(text)) throw FormatError(invalid);
    texts.push_back(text);
  }
  return texts;
}

bool knownOperatingSystem(const QString& name) {
  static const QStringList names{"linux", "android", "macos", "ios", "windows"};
  return names.contains(name);
}

// The -1 for a missing file or a folder can never equal a manifest size, which is at least 1, so
// such a target is always written.
std::int64_t bundledFileSize(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() ? info.size() : -1;
}

void makeBundledFolder(const QString& folder) {
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), error);
  if (error) throw std::system_error(error, folder.toStdString());
}

// The default file of a model: "<kind>-<digest>.<extension>" in "models".
QString bundledTarget(const QString& models, const QString& kind, const QString& digest, const QString& file) {
  // Only the part after the last dot counts: "base.tar.gz" gives ".gz", and a name without a dot
  // gives no extension. With the digest in the name, a changed model lands beside the old file and
  // not over it.
  const QString suffix = QFileInfo(file).suffix();
  return QDir(models).filePath(kind + "-" + digest + (suffix.isEmpty() ? QString() : "." + suffix));
}

}  // namespace

QCoro::Task<QByteArray> FolderAssetBundle::load(QString key) {
  // Keys must stay inside the folder. An empty key, an absolute one and one with ".." as a whole
  // component, such as "models/../x", are reported as missing files; "a..b" is an ordinary name.
  if (key.isEmpty() || key.startsWith('/') || key.split('/').contains(QStringLiteral(".."))) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), key.toStdString());
  }
  QFile file(QDir(folder_).filePath(key));
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), key.toStdString());
  }
  QByteArray bytes = file.readAll();
  // readAll returns what it has read so far when it fails, so only this check tells a cut-off file
  // from a whole one.
  if (file.error() != QFileDevice::NoError) {
    throw std::system_error(std::make_error_code(std::errc::io_error), key.toStdString());
  }
  co_return bytes;
}

// `pair_` is built from the member `os_`, since the parameter has been moved from; `os_` must
// therefore be declared before `pair_`. "linux" and "x64" give "linux_x64", the form matched
// against an entry's "abis".
BundledModels::BundledModels(AssetBundle& assets, QString os, QString arch, QString processor,
                             VerifiedModelFiles& verifier)
    : assets_(assets),
      os_(std::move(os)),
      pair_(os_ + "_" + arch),
      processor_(std::move(processor)),
      verifier_(verifier) {}

// Both lists are read before either is applied, so a malformed list fails the install even for an
// entry that would be skipped. The processor name is used for the separation and search kinds
// only.
bool BundledModels::skipped(const Value& model, const QString& kind) const {
  const std::optional<QStringList> platforms =
      bundledList(model, "platforms", "Invalid bundled model platforms", knownOperatingSystem);
  const std::optional<QStringList> abis = bundledList(model, "abis", "Invalid bundled model architectures", {});
  if (abis && !abis->contains(pair_)) return true;
  if (platforms && !platforms->contains(os_)) return true;
  if (kind == QLatin1String("separation") && !separationSupportsAbi(os_, processor_)) return true;
  if ((kind == QLatin1String("search_embedding") || kind == QLatin1String("search_tokenizer")) &&
      !textEmbeddingSupportsAbi(os_, processor_)) {
    return true;
  }
  return false;
}

QCoro::Task<Value> BundledModels::install(Checkpoint checkpoint, OnInstalled onInstalled, OnStatus onStatus,
                                          bool restore, QString modelsRoot, Value settings) const {
  // These patterns end in \z because $ would also match before a final line break.
  static const QRegularExpression digestPattern(QStringLiteral("^[a-f0-9]{64}\\z"));
  static const QRegularExpression directoryPattern(QStringLiteral("^streaming-preview-[a-z0-9-]+\\z"));
  static const QRegularExpression namePattern(QStringLiteral("^[a-z0-9_.]+\\z"));
  co_await checkpoint();
  const QByteArray text = co_await assets_.load(QString::fromLatin1(kBundledModelManifest));
  auto decoded = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())));
  const Value* models = decoded ? bundledMember(*decoded, "models") : nullptr;
  if (models == nullptr || !models->is_array()) throw FormatError("Invalid bundled model manifest");
  const QString folder = QDir(modelsRoot).filePath(QStringLiteral("models"));
  makeBundledFolder(folder);
  // Changes gather in this copy, while the configured paths below are read from the untouched
  // `settings`, so one model's change does not affect the decision for the next.
  Value result = settings.is_object() ? settings : Value::object();
  for (const Value& model : models->as_array()) {
    co_await checkpoint();
    const QString kind = bundledText(model, "kind").value_or(QString());
    const QString digest = bundledText(model, "sha256").value_or(QString());
    const Value* size = bundledMember(model, "bytes");
    // A size that is missing, written as a float or out of range becomes 0 and is refused by the
    // check below.
    const std::int64_t bytes =
        size != nullptr && size->kind() == core::json::Kind::Integer ? size->to_i64().value_or(0) : 0;
    const bool streaming = streamingPreviewKind(kind);
    const Value* parts = bundledMember(model, "parts");
    // Checked before skipping, so a malformed entry stops the install even if it is for another
    // platform. Entries ahead of it have been dealt with by then.
    if ((!streaming && !knownBundledKind(kind)) || !digestPattern.match(digest).hasMatch() || bytes < 1 ||
        parts == nullptr || !parts->is_array()) {
      throw FormatError("Invalid bundled model manifest");
    }
    if (skipped(model, kind)) continue;
    QString target = bundledTarget(folder, kind, digest, bundledText(model, "file").value_or(QString()));
    if (streaming) {
      const std::optional<QString> directory = bundledText(model, "install_directory");
      const std::optional<QString> name = bundledText(model, "install_name");
      // The directory pattern allows neither dots nor slashes. The name pattern does allow dots,
      // so the two names that stand for folders are ruled out by hand.
      if (!directory || !name || !directoryPattern.match(*directory).hasMatch() ||
          !namePattern.match(*name).hasMatch() || *name == QLatin1String(".") || *name == QLatin1String("..")) {
        throw FormatError("Invalid streaming model path");
      }
      const QString own = QDir(folder).filePath(*directory);
      makeBundledFolder(own);
      target = QDir(own).filePath(*name);
    }
    const std::string pathKey = (kind + "_path").toStdString();
    const std::string digestKey = (kind + "_sha256").toStdString();
    const std::optional<QString> configured = bundledText(settings, pathKey);
    const std::optional<QString> recorded = bundledText(settings, digestKey);
    const bool configuredExists = configured && QFileInfo(*configured).isFile();
    // A model that is already in use with this very digest is kept where the settings point, so no
    // second copy is made. A restore ignores that place and goes back to the default file.
    if (!restore && !streaming && configuredExists && recorded == digest) target = *configured;
    onStatus(QStringLiteral("Installing offline models: checking ") + kind);
    // The size is compared first because it is cheap; the digest is worked out only for a file of
    // the right length.
    bool writing = bundledFileSize(target) != bytes;
    if (!writing) writing = !co_await verifier_.verify(target, digest, checkpoint, restore);
    if (writing) co_await assemble(model, kind, digest, bytes, target, checkpoint, onStatus);
    // Streaming previews are installed as files only and change no settings.
    if (streaming) continue;
    // The settings point to an existing file with another digest, or with none recorded, so that
    // choice is left alone although the included copy is now on disk. If that file is gone, the
    // settings move to the included copy.
    if (!restore && !alwaysIncludedKind(kind) && configuredExists && recorded != digest) continue;
    Value patch = Value::object();
    patch.set(pathKey, target.toStdString());
    patch.set(digestKey, digest.toStdString());
    if (kind == QLatin1String("whisper")) patch.set("whisper_model", "base");
    // Copied into the result before the patch is moved away below. The file is complete and
    // checked by now, so the settings are not pointed at an unfinished model.
    for (const auto& member : patch.as_object()) result.set(member.name, member.value);
    co_await checkpoint();
    co_await onInstalled(std::move(patch));
  }
  co_return result;
}

QCoro::Task<> BundledModels::assemble(Value model, QString kind, QString digest, std::int64_t bytes, QString target,
                                      Checkpoint checkpoint, OnStatus onStatus) const {
  // Built under another name, so a pause or a failure halfway leaves no partial file at the
  // target.
  const QString part = target + QStringLiteral(".part");
  std::int64_t total = 0;
  {
    // The inner scope ends the writer before the part file is checked or removed.
    ModelFileWriter output(part, false);
    // The caller has already made sure that "parts" is a list; its items are checked here one by
    // one.
    for (const Value& key : bundledMember(model, "parts")->as_array()) {
      co_await checkpoint();
      if (!key.is_string()) throw FormatError("Invalid bundled model manifest");
      const QByteArray piece = co_await assets_.load(QString::fromStdString(key.as_string()));
      co_await checkpoint();
      if (piece.size() > kBundledModelPartBytes) throw FormatError("Oversized model part");
      total += piece.size();
      // Checked before writing, so the part file never grows beyond the size in the manifest. It
      // also keeps the percentage at 100 or below: 30 of 120 bytes shows 25%.
      if (total > bytes) throw FormatError("Oversized model");
      output.write(piece);
      onStatus(QStringLiteral("Installing offline models: ") + kind + " " + QString::number(total * 100 / bytes) +
               "%");
    }
    output.close();
  }
  const std::optional<QString> destination(target);
  // A total that is too short fails without working out a digest. Nothing here moves the part file
  // into place: the target is handed to the verifier as the destination.
  if (total != bytes || !co_await verifier_.verify(part, digest, checkpoint, false, destination)) {
    QFile::remove(part);
    throw FormatError("Bundled model checksum failed");
  }
}

// `installer_` keeps a reference to the bundle owned by `assets_`, so `assets_` has to be declared
// before it and must not be replaced while it lives.
ModelSetup::ModelSetup(NotebookApi& backend, OnSettings onSettings, QString modelsRoot,
                       std::unique_ptr<AssetBundle> assets, VerifiedModelFiles& verifier)
    : backend_(backend),
      onSettings_(std::move(onSettings)),
      modelsRoot_(std::move(modelsRoot)),
      assets_(std::move(assets)),
      installer_(*assets_, QStringLiteral("linux"), QStringLiteral("x64"), QStringLiteral("x86_64"), verifier) {}

ModelSetup::~ModelSetup() = default;

// A call during a run joins it: its own settings and `restore` are ignored, and it waits for the
// run in progress.
QCoro::Task<> ModelSetup::start(Value settings, bool restore) {
  if (!running_) {
    work_ = std::make_unique<CooperativeWork>();
    // Carries over a pause that was asked for while no work existed.
    if (pausedForCapture_) work_->pause();
    running_ = true;
    error_.reset();
    status_ = QStringLiteral("Preparing installed models");
    const Latch done;
    // Stored before the run starts, since the run may get far, or even finish, before runDetached
    // returns.
    future_ = done;
    runDetached(run(std::move(settings), restore, done));
    notifyListeners();
  }
  // A copy, because a later start may replace `future_` while this one still waits.
  const Latch ended = *future_;
  co_await ended;
}

QCoro::Task<> ModelSetup::run(Value settings, bool restore, Latch done) {
  try {
    BundledModels::OnInstalled onInstalled = std::bind(&ModelSetup::installed, this, std::placeholders::_1);
    BundledModels::OnStatus onStatus = std::bind(&ModelSetup::report, this, std::placeholders::_1);
    co_await installer_.install(work_->checkpointFunction(), std::move(onInstalled), std::move(onStatus), restore,
                                modelsRoot_, std::move(settings));
    status_ = QStringLiteral("Included models are ready");
  } catch (const StorageFailure& failure) {
    // Cancelling is not a failure: the error stays empty and the last status line remains.
    if (failure.code() != QLatin1String("cancelled")) error_ = kFailed;
  } catch (...) {
    error_ = kFailed;
  }
  // Cleared before the latch opens, so a caller released by it can start a new run at once.
  running_ = false;
  notifyListeners();
  Latch(done).open();
}

// The install awaits this for each patch, so the next model waits until the engine has answered,
// and a failed call ends the run with an error.
QCoro::Task<> ModelSetup::installed(Value patch) {
  Value command = Value::object();
  command.set("op", "patch_settings");
  command.set("patch", std::move(patch));
  const Value stored = co_await backend_.call(std::move(command));
  if (onSettings_) onSettings_(stored);
}

void ModelSetup::report(const QString& line) {
  status_ = line;
  notifyListeners();
}

void ModelSetup::pauseForCapture() {
  // Remembered even when nothing is running, so that the next start begins paused.
  pausedForCapture_ = true;
  if (running_ && work_) {
    work_->pause();
    notifyListeners();
  }
}

void ModelSetup::resumeAfterCapture() {
  pausedForCapture_ = false;
  if (work_) work_->resume();
  notifyListeners();
}

// Waits for the cancelled run to open its latch, because until then it still uses this object's
// members. After a finished run the latch is already open and this returns without waiting.
QCoro::Task<> ModelSetup::shutdown() {
  if (work_) work_->cancel();
  if (future_) {
    const Latch ended = *future_;
    co_await ended;
  }
}

}  // namespace zelvan::ui
