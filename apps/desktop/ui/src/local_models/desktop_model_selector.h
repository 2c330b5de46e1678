// The settings panel where the user picks the desktop notes model, starts
// its download and setup, follows the setup, checks the GPU memory and
// takes the recommended model. It keeps no state: every change of its
// inputs builds it again, and every action goes back to a callback.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "json/value.h"
#include "local_models/desktop_gpu.h"
#include "local_models/desktop_model_catalogue.h"

class QVBoxLayout;

namespace zelvan::ui {

struct DesktopModelSelectorInputs {
  std::optional<QString> desktopModel;
  std::optional<QString> setupModelId;
  // Installed models by id.
  core::json::Value desktopModels = core::json::Value::object();
  std::vector<DesktopModelSpec> specs;
  std::optional<DesktopGpuSnapshot> gpuSnapshot;
  bool busy = false;
  bool checkingGpu = false;
  bool setupRunning = false;
  bool setupPaused = false;
  QString setupStatus;
  std::optional<QString> setupError;
  std::function<void(const QString& id)> onSelect;
  std::function<void(const QString& id)> onRemove;
  std::function<void()> onRefreshGpu;
  std::function<void()> onCancel;
};

class DesktopModelSelector final : public QWidget {
  Q_OBJECT

 public:
  explicit DesktopModelSelector(DesktopModelSelectorInputs inputs, QWidget* parent = nullptr);
  // Builds the panel again from new inputs that show something else; the
  // same values keep every control and take the new actions.
  void setInputs(DesktopModelSelectorInputs inputs);

  static inline const QString kFieldLabel = QStringLiteral("Desktop notes model");
  static inline const QString kPausedText = QStringLiteral("Model setup pauses while recording");

 private:
  void build();

  DesktopModelSelectorInputs inputs_;
  QVBoxLayout* layout_;
};

}  // namespace zelvan::ui
