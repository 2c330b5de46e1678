// What the views of model setup read of the setup of the included offline
// models: whether a run is under way, its current step, the failure of the
// last run, and the pause-and-cancel token of the running setup. The model
// setup service implements it; `changed` fires on every change of these
// values, the pausing and resuming of the current work included.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace zelvan::ui {

class CooperativeWork;

class ModelSetupState : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // A setup run is under way.
  virtual bool running() const = 0;
  // The current step, for example "Preparing installed models".
  virtual QString status() const = 0;
  // The failure of the last run; a new run clears it.
  virtual std::optional<QString> error() const = 0;
  // The token of the running setup; none between runs. It is paused while
  // a recording holds priority.
  virtual const CooperativeWork* currentWork() const = 0;

 signals:
  void changed();
};

// The setup of a program that has none running: never running, no error.
class NoModelSetup final : public ModelSetupState {
 public:
  using ModelSetupState::ModelSetupState;
  bool running() const override { return false; }
  QString status() const override { return {}; }
  std::optional<QString> error() const override { return std::nullopt; }
  const CooperativeWork* currentWork() const override { return nullptr; }
};

}  // namespace zelvan::ui
