// Installs the chosen desktop notes model and takes it into use, one
// installation at a time: a one-line status, the text of the last failure,
// a pause while a recording runs, and a cancel. It also keeps the settings
// following the desktop AI runtime folder that ships with the program.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "engine/cooperative_work.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "local_models/desktop_ai_install.h"
#include "local_models/model_setup_service.h"

namespace zelvan::ui {

// The sentence a failed model installation shows.
QString desktopSetupError(std::exception_ptr failure);

class DesktopModelSetup final : public DesktopModelSetupService {
 public:
  // The settings entry of a custom model, or none.
  using LookupCustom = std::function<QCoro::Task<std::optional<core::json::Value>>(QString id)>;
  // Stores a settings patch.
  using ApplySettings = std::function<QCoro::Task<>(core::json::Value patch)>;

  static inline const QString kConnectionLost =
      QStringLiteral("Model download connection was interrupted. Retry setup to resume the saved download.");

  DesktopModelSetup(LookupCustom lookupCustom, ApplySettings applySettings, QString modelsRoot,
                    DesktopAiInstaller installer);
  ~DesktopModelSetup() override;

  // Ends when the installation ends; its failures go to `error`. Fails
  // "model_unavailable" for an id that is neither built in nor a custom
  // model of the settings. While one runs, answers its completion.
  QCoro::Task<> start(QString id, bool allowDownload = false) override;
  QCoro::Task<> ensureCurrentBundle(core::json::Value settings) override;
  void pauseForCapture() override;
  void resumeAfterCapture() override;
  QCoro::Task<> cancel() override;
  QCoro::Task<> shutdown() override;
  void dispose() override { removeListeners(); }

  bool running() const override { return running_; }
  QString status() const override { return status_; }
  std::optional<QString> error() const override { return error_; }
  std::optional<QString> modelId() const override { return modelId_; }
  bool paused() const override { return work_ && work_->paused(); }

 private:
  QCoro::Task<> run(bool allowDownload, std::optional<core::json::Value> custom, QString id, QString label,
                    Latch done);
  void report(const QString& line);

  LookupCustom lookupCustom_;
  ApplySettings applySettings_;
  QString modelsRoot_;
  DesktopAiInstaller installer_;
  std::unique_ptr<CooperativeWork> work_;
  std::optional<Latch> future_;
  bool pausedForCapture_ = false;
  bool closed_ = false;
  bool running_ = false;
  QString status_;
  std::optional<QString> error_;
  std::optional<QString> modelId_;
};

}  // namespace zelvan::ui
