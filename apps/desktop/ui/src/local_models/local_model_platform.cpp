/*
 * Installs a factory that, on each call, builds a new `LocalModels` on the caller's backend and
 * clock and wraps it in `LocalModelsJobs`.
 */
#include "local_models/local_model_platform.h"

#include <memory>
#include <utility>

namespace zelvan::ui {

void setLocalModelJobs(ControllerPlatform& platform, ResourceReader resources) {
  platform.localModels = [resources](NotebookApi& backend, channel::Clock& clock, LocalModelJobs::Progress progress) {
    auto models = std::make_unique<LocalModels>(backend, std::move(progress), clock, resources);
    return std::unique_ptr<LocalModelJobs>(std::make_unique<LocalModelsJobs>(std::move(models)));
  };
}

}  // namespace zelvan::ui
