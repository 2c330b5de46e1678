/*
 * Turns the home's plain inputs into the options of a ProcessingSelector. A panel already standing
 * takes the new options if it serves the same device connection; otherwise a new panel is built.
 */
#include "home/home_processing_selector.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <utility>

#include "devices/device_sync.h"
#include "generation/processing_selector.h"

namespace zelvan::ui {

namespace {

// The callback is held by value, so the task owns its own copy; an empty one makes the choice a
// no-op.
QCoro::Task<> chooseEngineNow(std::function<void(bool)> choose, bool provider) {
  if (choose) choose(provider);
  co_return;
}

}  // namespace

QWidget* homeProcessingSelector(ProcessingSelectorInputs inputs, QWidget* parent, QWidget* current) {
  auto* devices = dynamic_cast<DeviceSync*>(inputs.devices);
  if (devices == nullptr) return nullptr;
  ProcessingSelectorOptions options;
  options.enabled = inputs.enabled;
  options.providerModel = inputs.providerModel;
  options.onSetUpProvider = inputs.openProviderSetup;
  options.usesProvider = inputs.usesProvider;
  options.allowProvider = inputs.providersOffered;
  std::function<void(bool)> choose = inputs.chooseEngine;
  options.onSelectEngine = [choose](bool provider) { return chooseEngineNow(choose, provider); };
  for (const ProcessingSelectorInputs::Choice& choice : inputs.localModelChoices) {
    options.localModels.push_back(LocalModelChoice{choice.key, choice.label});
  }
  // An empty key leaves the option at its default instead of naming a model with no key.
  if (!inputs.currentLocalModel.isEmpty()) options.localModel = inputs.currentLocalModel;
  if (inputs.chooseLocalModel) {
    std::function<void(QString)> pick = inputs.chooseLocalModel;
    options.onLocalModel = [pick](const QString& id) { pick(id); };
  }
  // A `current` panel that does not qualify is left as it is: the caller has to delete it.
  if (auto* kept = qobject_cast<ProcessingSelector*>(current); kept && kept->serves(*devices)) {
    kept->setInputs(std::move(options));
    return kept;
  }
  return new ProcessingSelector(*devices, std::move(options), parent);
}

}  // namespace zelvan::ui
