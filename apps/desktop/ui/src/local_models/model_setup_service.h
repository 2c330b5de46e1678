// What the controller and the banners ask of the setup of the included
// offline models and of the desktop notes model.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

class CooperativeWork;

// The setup of the included offline models. What its banner reads (running,
// the current step, the last failure, the running setup's token) has the
// banner's own names.
class ModelSetupService : public ChangeNotifier {
 public:
  // `restore` installs the included models again.
  virtual QCoro::Task<> start(core::json::Value settings, bool restore = false) = 0;
  virtual void pauseForCapture() = 0;
  virtual void resumeAfterCapture() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual bool running() const = 0;
  virtual QString status() const = 0;
  virtual std::optional<QString> error() const = 0;
  virtual const CooperativeWork* currentWork() const = 0;
  virtual void dispose() = 0;
};

// The setup of the desktop notes model (`DesktopModelSetup` in
// desktop_model_setup.h, or a stand-in).
class DesktopModelSetupService : public ChangeNotifier {
 public:
  // Sets up a desktop notes model and takes it into use.
  virtual QCoro::Task<> start(QString modelId, bool allowDownload) = 0;
  virtual QCoro::Task<> ensureCurrentBundle(core::json::Value settings) = 0;
  virtual void pauseForCapture() = 0;
  virtual void resumeAfterCapture() = 0;
  // Stops the running setup and ends when it has ended.
  virtual QCoro::Task<> cancel() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual bool running() const = 0;
  // The last progress or result line, the text of the last failure, the
  // id of the latest setup and whether a recording holds it.
  virtual QString status() const = 0;
  virtual std::optional<QString> error() const = 0;
  virtual std::optional<QString> modelId() const = 0;
  virtual bool paused() const = 0;
  virtual void dispose() = 0;
};

}  // namespace zelvan::ui
