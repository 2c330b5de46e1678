/*
 * Runs one model setup at a time and keeps its status and error for listeners. start checks the
 * id, prepares the work handle and the latch, launches run detached and waits on the latch; run
 * installs, applies the resulting settings and opens the latch at its end. Callers that arrive
 * during a setup wait on that same latch. State can change at every co_await, so closed_ and
 * running_ are checked again after waiting.
 */
#include "local_models/desktop_model_setup.h"

#include <QDir>
#include <QFileInfo>

#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "engine/format_error.h"
#include "engine/http_exchange.h"
#include "local_models/desktop_model_catalogue.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Settings that are no object, a missing key and a value that is no string all give nullopt.
std::optional<QString> settingText(const Value& settings, std::string_view key) {
  const Value* value = settings.is_object() ? settings.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// Empty settings hold no custom models, so the list has just the built-in ones.
bool builtInDesktopModel(const QString& id) {
  for (const DesktopModelSpec& spec : desktopModelSpecs(Value::object())) {
    if (spec.id == id) return true;
  }
  return false;
}

// Makes different spellings of one location equal, such as "a/../b" and "b". Symbolic links are
// not resolved.
QString comparablePath(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// The type names of failures that have no sentence of their own.
QString failureTypeName(const std::exception& failure) {
  // Derived types come before their bases: out_of_range is also a logic_error and would otherwise
  // get the broader name.
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return QStringLiteral("bad_alloc");
  if (dynamic_cast<const std::out_of_range*>(&failure) != nullptr) return QStringLiteral("out_of_range");
  if (dynamic_cast<const std::invalid_argument*>(&failure) != nullptr) return QStringLiteral("invalid_argument");
  if (dynamic_cast<const std::logic_error*>(&failure) != nullptr) return QStringLiteral("logic_error");
  if (dynamic_cast<const std::runtime_error*>(&failure) != nullptr) return QStringLiteral("runtime_error");
  return QStringLiteral("exception");
}

}  // namespace

// Rethrows the failure to sort it by type. The specific handlers must stay above std::exception,
// which would also catch a std::system_error and lose the advice about the storage location.
QString desktopSetupError(std::exception_ptr failure) {
  const QString retry = QStringLiteral(". Retry setup; if this persists, report this error.");
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const StorageFailure& storage) {
    return storage.message();
  } catch (const HttpFailure&) {
    return DesktopModelSetup::kConnectionLost;
  } catch (const std::system_error& system) {
    QString reason = QString::fromStdString(system.code().message());
    if (reason.isEmpty()) reason = QString::fromUtf8(system.what());
    return "Could not save the model: " + reason + ". Check the model storage location and retry setup.";
  } catch (const FormatError& format) {
    return "The model download or catalogue was invalid: " + QString::fromUtf8(format.what()) + retry;
  } catch (const std::exception& other) {
    return "Model setup failed (" + failureTypeName(other) + ")" + retry;
  } catch (...) {
    return "Model setup failed (unknown)" + retry;
  }
}

DesktopModelSetup::DesktopModelSetup(LookupCustom lookupCustom, ApplySettings applySettings, QString modelsRoot,
                                     DesktopAiInstaller installer)
    : lookupCustom_(std::move(lookupCustom)),
      applySettings_(std::move(applySettings)),
      modelsRoot_(std::move(modelsRoot)),
      installer_(std::move(installer)) {}

DesktopModelSetup::~DesktopModelSetup() = default;

QCoro::Task<> DesktopModelSetup::start(QString id, bool allowDownload) {
  if (closed_) co_return;
  if (running_ && future_) {
    // Waits on a copy, because a later setup can replace future_ in the meantime.
    const Latch running = *future_;
    co_await running;
    co_return;
  }
  std::optional<Value> custom;
  if (isCustomDesktopModelId(id)) {
    custom = co_await lookupCustom_(id);
    // Another start may have got ahead during the lookup. This call then waits for that setup and
    // does not begin one for its own id.
    if (closed_ || running_) {
      if (running_ && future_) {
        const Latch running = *future_;
        co_await running;
      }
      co_return;
    }
  }
  // Also reached by a custom id whose lookup found nothing. It throws before any state changes, so
  // an earlier status and error stay.
  if (!builtInDesktopModel(id) && !custom) {
    throw StorageFailure("model_unavailable", "Choose an available desktop model.");
  }
  work_ = std::make_unique<CooperativeWork>();
  // Recording may have begun before this setup existed, so new work takes over the pause.
  if (pausedForCapture_) work_->pause();
  running_ = true;
  error_.reset();
  modelId_ = id;
  QString label = desktopModelSpec(id).label;
  if (custom) {
    if (const std::optional<QString> named = settingText(*custom, "label")) label = *named;
  }
  status_ = QStringLiteral("Preparing ") + label;
  const Latch done;
  // The latch is stored before run is launched, so a cancel during the setup always has something
  // to wait on.
  future_ = done;
  runDetached(run(allowDownload, std::move(custom), id, label, done));
  notifyListeners();
  co_await done;
}

QCoro::Task<> DesktopModelSetup::run(bool allowDownload, std::optional<Value> custom, QString id, QString label,
                                     Latch done) {
  const Checkpoint checkpoint = work_->checkpointFunction();
  try {
    DesktopAiInstaller::Progress progress = std::bind(&DesktopModelSetup::report, this, std::placeholders::_1);
    Value patch = co_await installer_.install(allowDownload, checkpoint, std::move(custom), id, std::move(progress),
                                              modelsRoot_);
    co_await checkpoint();
    // Settings change only after the install and a last checkpoint; a throw from either skips both
    // this call and the "is ready" status.
    co_await applySettings_(std::move(patch));
    status_ = label + QStringLiteral(" is ready");
  } catch (const StorageFailure& failure) {
    // A cancelled setup is no error: error_ stays empty and status_ keeps its last line.
    if (failure.code() != QLatin1String("cancelled")) error_ = failure.message();
  } catch (...) {
    error_ = desktopSetupError(std::current_exception());
  }
  // running_ is cleared before listeners and waiters go on, so they see a finished setup. The
  // handlers above catch every failure, so the latch opens after a failed install too.
  running_ = false;
  if (!closed_) notifyListeners();
  Latch(done).open();
}

void DesktopModelSetup::report(const QString& line) {
  if (closed_) return;
  status_ = line;
  notifyListeners();
}

// Brings the settings in line with the bundled files. If the root changed and ships the chosen
// model, a setup without download does it; otherwise only the keys that are out of date are
// patched.
QCoro::Task<> DesktopModelSetup::ensureCurrentBundle(Value settings) {
  if (closed_ || running_) co_return;
  const std::optional<QString> current = settingText(settings, "desktop_model");
  const std::optional<QString> root = co_await DesktopAiInstaller::bundledRoot();
  if (closed_ || running_ || !root) co_return;
  const std::optional<QString> recorded = settingText(settings, "desktop_ai_root");
  const bool rootChanged = !recorded || comparablePath(*recorded) != comparablePath(*root);
  const QString id = current.value_or(QStringLiteral("qwen3.5-4b"));
  if (rootChanged && co_await DesktopAiInstaller::shipsModel(*root, id)) {
    co_await start(id, false);
    co_return;
  }
  Value patch = Value::object();
  if (rootChanged) patch.set("desktop_ai_root", QFileInfo(*root).absoluteFilePath().toStdString());
  if (settingText(settings, "notes_model") != std::optional<QString>(QStringLiteral("gguf"))) {
    patch.set("notes_model", "gguf");
  }
  if (!current) patch.set("desktop_model", id.toStdString());
  // With an unchanged root, notes_model at "gguf" and a model chosen, the patch is empty and
  // nothing is written.
  if (!patch.as_object().empty()) co_await applySettings_(std::move(patch));
}

void DesktopModelSetup::pauseForCapture() {
  // The flag outlives the current work, so a setup started while recording also begins paused.
  pausedForCapture_ = true;
  if (work_) work_->pause();
}

void DesktopModelSetup::resumeAfterCapture() {
  pausedForCapture_ = false;
  if (work_) work_->resume();
}

// Returns only after run has ended, not as soon as the request is made; without any setup so far
// it returns at once.
QCoro::Task<> DesktopModelSetup::cancel() {
  if (work_) work_->cancel();
  if (future_) {
    const Latch ended = *future_;
    co_await ended;
  }
}

QCoro::Task<> DesktopModelSetup::shutdown() {
  // Set before cancelling, so a start still in its lookup gives up and the ending run no longer
  // notifies listeners.
  closed_ = true;
  co_await cancel();
}

}  // namespace zelvan::ui
