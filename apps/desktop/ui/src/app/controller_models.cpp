// The controller's model and recovery settings: the desktop GPUs, custom
// desktop models from the model repository, the desktop model choice, the
// speech preferences, imported model files, the included models and the
// recovery of recordings from an old server.
#include <QDir>
#include <QFile>

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "app/controller.h"
#include "engine/format_error.h"
#include "local_models/desktop_ai_install.h"
#include "local_models/desktop_model_catalogue.h"
#include "local_models/gguf_remote.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

namespace fs = std::filesystem;

// Gives a pointer into `settings`, so it holds only while that object lives and keeps the member.
// Null means that the settings are no object or lack the key; callers still check the type of what
// they get.
const Value* modelSetting(const Value& settings, const char* key) {
  return settings.is_object() ? settings.find(key) : nullptr;
}

// A copy of an object member of the settings, an empty object when absent.
Value modelSettingObject(const Value& settings, const char* key) {
  const Value* member = modelSetting(settings, key);
  // A member of another type, such as null or a string, counts as absent too, so callers can use
  // the result as an object without a check.
  return member != nullptr && member->is_object() ? *member : Value::object();
}

// Builds a new object and leaves `models` as it was; an id that is not in it gives an equal copy.
// `models` must be an object, which modelSettingObject ensures for the callers.
Value withoutModel(const Value& models, const std::string& id) {
  Value kept = Value::object();
  for (const auto& member : models.as_object()) {
    if (member.name != id) kept.set(member.name, member.value);
  }
  return kept;
}

// The answer of a GPU probe that finds no devices.
QCoro::Task<Value> noGpuProbe(QString, QString) {
  // Takes the two arguments of a GPU probe and ignores them. runModelCheck puts it in place of the
  // real probe when the settings turn the GPU off.
  Value answer = Value::object();
  answer.set("schema", 1);
  answer.set("devices", Value::array());
  co_return answer;
}

// "models/<kind>-<digest>.<extension>" under the notebook root.
QString importedModelPath(const QString& root, const QString& kind, const QString& digest,
                          const QString& extension) {
  // The name follows from the kind and the content alone, so importing the same bytes again leads
  // to the same path. importDestination and runModelImport both call this and so agree on the
  // target.
  return QDir(root).filePath("models/" + kind + "-" + digest + "." + extension);
}

// The code is io_error whatever went wrong; the particular reason is carried in the text from Qt.
std::system_error importFileError(const QFile& file) {
  return {std::make_error_code(std::errc::io_error), file.errorString().toStdString()};
}

// Throws unless the imported copy begins as the model files of `kind` do:
// speech models and the Qwen notes model are GGUF files; the engine knows
// the other notes models by their digest.
void checkImportedHead(const QString& kind, const QString& copy) {
  if (kind != QLatin1String("whisper") && kind != QLatin1String("qwen")) return;
  QFile file(copy);
  if (!file.open(QIODevice::ReadOnly)) throw importFileError(file);
  // A shorter file gives fewer bytes, and the check below is told that real length, so a file cut
  // off inside its head is refused there and not read past its end.
  const QByteArray head = file.read(static_cast<qint64>(kGgufHeadBytes));
  try {
    checkGgufHead(std::string_view(head.constData(), static_cast<std::size_t>(head.size())));
  } catch (const FormatError& failure) {
    // Turned into a StorageFailure so that the user reads the reason, such as "Not a GGUF file",
    // after the general text.
    throw StorageFailure("model_format",
                         NotebookController::kModelUnreadable + QString::fromStdString(failure.what()));
  }
}

// Writes all of `block` to `file`.
void writeImportBlock(QFile& file, const char* block, qint64 size) {
  qint64 written = 0;
  while (written < size) {
    // One write may take just part of the data, so the loop goes on from where it stopped. A step
    // of zero counts as a failure, as the loop would otherwise never end.
    const qint64 step = file.write(block + written, size - written);
    if (step <= 0) throw importFileError(file);
    written += step;
  }
}

}  // namespace

// An absent member, one that is not a string and an empty string all mean that no root is set.
std::optional<QString> NotebookController::desktopAiRoot() const {
  const Value* root = modelSetting(settings_, "desktop_ai_root");
  if (root == nullptr || !root->is_string() || root->as_string().empty()) return std::nullopt;
  return QString::fromStdString(root->as_string());
}

// --- The desktop's GPUs ---

QCoro::Task<> NotebookController::refreshDesktopGpu() {
  // Takes one reading at a time, and none while other work is busy. The busy test comes before the
  // flag is set, so this refresh does not count against itself.
  if (closed_ || busy() || refreshingGpu_) co_return;
  // The number of this refresh. A result or failure that arrives after the number has moved on
  // changes neither the snapshot nor the flag.
  const std::int64_t generation = ++gpuGeneration_;
  refreshingGpu_ = true;
  notify();
  try {
    DesktopGpuSnapshot snapshot = co_await readDesktopGpuResources(desktopAiRoot(), gpuProbe_, resources_, *clock_);
    // The controller can be closed while the probe runs, so this is tested after the wait and
    // before any state is changed.
    if (closed_) co_return;
    if (gpuGeneration_ == generation) {
      desktopGpu_ = std::move(snapshot);
      refreshingGpu_ = false;
      notify();
    }
  } catch (...) {
    // Clears the flag so that a later refresh can start; the last snapshot stays. The failure
    // still goes on to the caller.
    if (!closed_ && gpuGeneration_ == generation) {
      refreshingGpu_ = false;
      notify();
    }
    throw;
  }
}

// --- Custom desktop models ---

QCoro::Task<> NotebookController::checkCustomDesktopModel(QString link, std::optional<RemoteGgufFile> file) {
  // Runs one check at a time and turns each failure of runModelCheck into a text in
  // remoteGgufError_, so callers read the outcome from the state and catch nothing.
  if (closed_ || checkingRemoteGguf_) co_return;
  checkingRemoteGguf_ = true;
  // The results of an earlier check go first, so an old fit cannot be installed while the new link
  // is being looked up.
  remoteGgufError_.reset();
  remoteGgufFit_.reset();
  notify();
  try {
    co_await runModelCheck(std::move(link), std::move(file));
  } catch (const StorageFailure& failure) {
    remoteGgufError_ = failure.message();
  } catch (const FormatError& failure) {
    remoteGgufError_ = kModelUnreadable + QString::fromStdString(failure.what());
  } catch (const GgufNeedMoreBytes& failure) {
    remoteGgufError_ = kModelUnreadable + QString::fromUtf8(failure.what());
  } catch (...) {
    // Whatever is neither a StorageFailure nor a fault in the model's header is reported as the
    // hub being out of reach.
    remoteGgufError_ = kModelHubUnreachable;
  }
  checkingRemoteGguf_ = false;
  if (!closed_) notify();
}

// Works in two rounds. The first lists the repository; if it holds several files and none was
// given, it stops there for the user to choose. The second comes with the chosen file, reads its
// metadata and estimates the fit.
QCoro::Task<> NotebookController::runModelCheck(QString link, std::optional<RemoteGgufFile> file) {
  const std::optional<HuggingFaceLink> parsed = HuggingFaceLink::parse(link);
  if (!parsed) {
    throw StorageFailure("model_link",
                         "Paste a Hugging Face repository or .gguf file link (" + kModelLinkExample + ").");
  }
  // The listing is reused when a file is given and the link names the repository listed last. A
  // check without a file always asks again.
  if (!(file && remoteGguf_ && remoteGguf_->repository == parsed->repository())) {
    RemoteGgufCandidates listed = co_await remoteModels_->candidates(*parsed);
    if (closed_) co_return;
    remoteGguf_ = std::move(listed);
  }
  std::optional<RemoteGgufFile> chosen = file;
  // A single file needs no choice. With two or more, or none, `chosen` stays empty and the check
  // ends without a fit and without an error.
  if (!chosen && remoteGguf_->files.size() == 1) chosen = remoteGguf_->files.front();
  remoteGgufFile_ = chosen;
  if (!chosen) co_return;
  // A copy, so the repository, revision and projector stay the same across the waits below even if
  // remoteGguf_ is replaced.
  const RemoteGgufCandidates candidates = *remoteGguf_;
  const GgufMetadata metadata = co_await remoteModels_->metadata(candidates.repository, candidates.revision, *chosen);
  if (closed_) co_return;
  const Value* useGpu = modelSetting(settings_, "use_gpu");
  DesktopGpuProbe probe = gpuProbe_;
  // Only an explicit false turns the GPU off; a missing setting or one of another type keeps the
  // real probe.
  if (useGpu != nullptr && useGpu->is_bool() && !useGpu->as_bool()) probe = noGpuProbe;
  DesktopGpuSnapshot snapshot = co_await readDesktopGpuResources(desktopAiRoot(), probe, resources_, *clock_);
  if (closed_) co_return;
  desktopGpu_ = snapshot;
  remoteGgufFit_ = estimateDesktopFit(metadata, *chosen, candidates.projector, candidates.repository,
                                      candidates.revision, snapshot);
}

QCoro::Task<> NotebookController::installCustomDesktopModel() {
  if (closed_ || !remoteGgufFit_ || !remoteGgufFit_->fits || busy() || desktopModelSetup_->running()) co_return;
  // Copied before the first wait, since a new check clears or replaces remoteGgufFit_.
  const DesktopModelFit fit = *remoteGgufFit_;
  const Value stored = co_await readSettings();
  // Starts from the stored models so that the patch carries them along with the new one. An entry
  // with the same id is replaced.
  Value custom = modelSettingObject(stored, "custom_desktop_models");
  custom.set(fit.id.toStdString(), fit.spec());
  Value patch = Value::object();
  patch.set("custom_desktop_models", std::move(custom));
  // Saved before the setup starts, so lookupCustomDesktopModel can already find the id that the
  // setup is given.
  co_await patchSettings(std::move(patch));
  notify();
  co_await desktopModelSetup_->start(fit.id, true);
}

QCoro::Task<> NotebookController::removeCustomDesktopModel(QString id) {
  // Built-in ids are refused here, before anything is read or deleted, so their folders are out of
  // reach of the removal below.
  if (closed_ || !isCustomDesktopModelId(id) || busy() || desktopModelSetup_->running()) co_return;
  const std::string key = id.toStdString();
  const Value stored = co_await readSettings();
  Value patch = Value::object();
  patch.set("custom_desktop_models", withoutModel(modelSettingObject(stored, "custom_desktop_models"), key));
  patch.set("desktop_models", withoutModel(modelSettingObject(stored, "desktop_models"), key));
  const Value* chosen = modelSetting(stored, "desktop_model");
  // Removing the chosen model puts the default in its place; otherwise the patch leaves the choice
  // out and it stays.
  if (chosen != nullptr && chosen->is_string() && chosen->as_string() == key) {
    patch.set("desktop_model", kDefaultDesktopModel.toStdString());
  }
  co_await patchSettings(std::move(patch));
  // The downloads lie under the shared model folder, whichever workspace
  // is open; the id is of the custom form, so the folder lies inside
  // "desktop", and a link there is removed as a link.
  std::error_code ignored;
  // Runs after the patch, so a failed patch leaves the files in place. With the error code given,
  // a failed deletion does not throw.
  fs::remove_all(fs::path(desktopModelFolder(modelFolder_, id).toStdString()), ignored);
  notify();
}

QCoro::Task<> NotebookController::applyDesktopSettings(Value patch) {
  if (closed_) co_return;
  const Value stored = co_await readSettings();
  if (closed_) co_return;
  const Value* installed = patch.find("desktop_models");
  if (installed != nullptr && installed->is_object()) {
    Value merged = modelSettingObject(stored, "desktop_models");
    // Adds the patch's models to the stored ones; on the same name the patch wins. With "a" stored
    // and "b" in the patch, both "a" and "b" are written.
    for (const auto& member : installed->as_object()) merged.set(member.name, member.value);
    patch.set("desktop_models", std::move(merged));
  }
  co_await patchSettings(std::move(patch));
  notify();
}

QCoro::Task<std::optional<Value>> NotebookController::lookupCustomDesktopModel(QString id) {
  const Value stored = co_await readSettings();
  const Value custom = modelSettingObject(stored, "custom_desktop_models");
  const Value* entry = custom.find(id.toStdString());
  std::optional<Value> found;
  // Copied out because `entry` points into the local `custom`. An entry that is not an object
  // counts as not found.
  if (entry != nullptr && entry->is_object()) found = *entry;
  co_return found;
}

QCoro::Task<> NotebookController::setDesktopModel(QString id) {
  if (closed_ || busy() || desktopModelSetup_->running()) co_return;
  bool known = false;
  // The specs made from the settings hold the built-in models and the custom ones saved there; an
  // id outside them is ignored without a message.
  for (const DesktopModelSpec& spec : desktopModelSpecs(settings_)) known = known || spec.id == id;
  if (!known) co_return;
  co_await desktopModelSetup_->start(id, true);
}

// --- Preferences and imported model files ---

QCoro::Task<> NotebookController::saveModelPreferences(QString language, bool useGpu, bool useVad) {
  // The lambda is no coroutine itself: it passes the values on by value, so the task keeps its own
  // copies and does not depend on the captures.
  return perform([this, language, useGpu, useVad]() { return applyModelPreferences(language, useGpu, useVad); });
}

QCoro::Task<> NotebookController::applyModelPreferences(QString language, bool useGpu, bool useVad) {
  const QString trimmed = language.trimmed();
  Value patch = Value::object();
  // A blank language is stored as null, and " de " as "de".
  patch.set("language", trimmed.isEmpty() ? Value() : Value(trimmed.toStdString()));
  patch.set("use_gpu", useGpu);
  patch.set("use_vad", useVad);
  co_await patchSettings(std::move(patch));
}

QCoro::Task<> NotebookController::importModel(QString path, bool whisper, QString whisperModel) {
  return perform([this, path, whisper, whisperModel]() { return runModelImport(path, whisper, whisperModel); });
}

QCoro::Task<> NotebookController::runModelImport(QString path, bool whisper, QString whisperModel) {
  progress_ = kImportProgress;
  notify();
  const QString folder = QDir(root_).filePath(QStringLiteral("models"));
  if (!QDir().mkpath(folder)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "the model folder cannot be made");
  }
  QString kind = QStringLiteral("whisper");
  if (!whisper) {
    const Value* notesModel = modelSetting(settings_, "notes_model");
    // The notes model in the settings decides the kind, not the file that was picked; without one
    // the import counts as "gemma".
    kind = notesModel != nullptr && notesModel->is_string() ? QString::fromStdString(notesModel->as_string())
                                                             : QStringLiteral("gemma");
  }
  QString extension = QStringLiteral("litertlm");
  if (whisper) {
    extension = QStringLiteral("bin");
  } else if (kind == QLatin1String("qwen")) {
    extension = QStringLiteral("gguf");
  }
  const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The time in the name keeps the copies of separate imports apart, and copyForImport refuses a
  // name that already exists.
  const QString copy = QDir(folder).filePath("import-" + QString::number(nowUs) + "." + extension);
  std::exception_ptr failure;
  try {
    co_await copyForImport(path, copy);
    // Comes before the hashing, so a wrong file is refused after a look at its first bytes.
    checkImportedHead(kind, copy);
    // Bound, not a lambda: GCC 12 fails on lambdas inside coroutines.
    VerifiedModelFiles::Destination destination =
        std::bind(&NotebookController::importDestination, this, kind, extension, std::placeholders::_1);
    const QString digest = co_await installedModelFiles().installImported(copy, std::move(destination),
                                                                          cooperativeWork_->checkpointFunction());
    const QString target = importedModelPath(root_, kind, digest, extension);
    Value patch = Value::object();
    // The keys follow the kind, as in "whisper_path" and "whisper_sha256". They are written after
    // the file has reached its target, so a failed install leaves the settings with the model they
    // had.
    patch.set((kind + "_path").toStdString(), target.toStdString());
    patch.set((kind + "_sha256").toStdString(), digest.toStdString());
    if (whisper) patch.set("whisper_model", whisperModel.toStdString());
    co_await patchSettings(std::move(patch));
  } catch (...) {
    // Held until the temporary copy is gone. Success and failure thus share one cleanup, and the
    // caller still gets the original error.
    failure = std::current_exception();
  }
  QFile::remove(copy);
  if (failure) std::rethrow_exception(failure);
}

// Copies block by block; each block waits for a checkpoint before it is
// written, so a recording holds the copy.
QCoro::Task<> NotebookController::copyForImport(QString source, QString copy) {
  QFile input(source);
  if (!input.open(QIODevice::ReadOnly)) throw importFileError(input);
  QFile output(copy);
  // NewOnly makes the open fail if the file exists, so no other file is overwritten.
  if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw importFileError(output);
  QByteArray block(static_cast<qsizetype>(kImportBlockBytes), Qt::Uninitialized);
  for (;;) {
    const qint64 read = input.read(block.data(), kImportBlockBytes);
    if (read < 0) throw importFileError(input);
    if (read == 0) break;
    // A cancel also arrives here, as an exception that ends the copy; runModelImport then removes
    // what was written.
    co_await cooperativeWork_->checkpoint();
    writeImportBlock(output, block.constData(), read);
  }
  // QFile buffers its writes, so a full disk may show only now; without this test a cut-off copy
  // could go on to be hashed.
  if (!output.flush()) throw importFileError(output);
  output.close();
}

// Where an imported file of that digest goes; a notes model must first be
// one the engine supports.
QCoro::Task<QString> NotebookController::importDestination(QString kind, QString extension, QString digest) {
  if (kind != QLatin1String("whisper")) {
    Value command = Value::object();
    command.set("op", "validate_model");
    command.set("kind", kind.toStdString());
    command.set("sha256", digest.toStdString());
    const Value reply = co_await backend_->call(std::move(command));
    const Value* valid = modelSetting(reply, "valid");
    // Anything but an explicit true refuses the model, also a missing or mistyped answer. Speech
    // models skip this question.
    if (valid == nullptr || !valid->is_bool() || !valid->as_bool()) {
      throw StorageFailure("model_mismatch", kModelMismatch);
    }
  }
  co_return importedModelPath(root_, kind, digest, extension);
}

// --- Included models ---

QCoro::Task<> NotebookController::restoreBundledModels() {
  // The steps run one after another, and a failure in one stops those behind it. The closed test
  // keeps the desktop steps from starting on a controller closed in the meantime.
  co_await modelSetup_->start(settings_, true);
  co_await streamingPreview_->refresh();
  if (closed_) co_return;
  co_await retireMobileModelsOnDesktop();
  co_await desktopModelSetup_->ensureCurrentBundle(settings_);
}

// --- The old recovery server ---

QCoro::Task<> NotebookController::disconnectRecovery() {
  return perform([this]() { return forgetRecoveryServer(); });
}

QCoro::Task<> NotebookController::forgetRecoveryServer() {
  Value patch = Value::object();
  patch.set("lan", Value());
  co_await patchSettings(std::move(patch));
  // Set after the patch, so it appears only once the server's entry has been cleared.
  message_ = kRecoveryDisconnected;
}

QCoro::Task<> NotebookController::recoverServerCopies() {
  return perform([this]() { return runServerRecovery(); });
}

QCoro::Task<> NotebookController::runServerRecovery() {
  // Tested before the recovery is made, so with recordings kept on the device no connection object
  // comes into being.
  if (devices_->keepOnDevice()) throw StorageFailure("local_only", kRecoveryLocalOnly);
  const Value* lan = modelSetting(settings_, "lan");
  // Without an old server there is nothing to do, and the call ends without a message.
  if (lan == nullptr || !lan->is_object()) co_return;
  legacyRecovery_ = makeLegacyRecovery_(*lan);
  std::exception_ptr failure;
  try {
    LegacyRecovery::Progress progress = std::bind(&NotebookController::reportProgress, this, std::placeholders::_1);
    const QString summary = co_await legacyRecovery_->recover(*backend_, std::move(progress));
    message_ = summary;
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested again because the member could have been cleared during the wait. Closing happens after
  // success and failure alike, before the error goes on.
  if (legacyRecovery_) legacyRecovery_->close();
  legacyRecovery_.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelvan::ui
