// The program's choice of the controller's local jobs: the controller
// platform's factory set to `LocalModelsJobs` over this device's models.
#pragma once

#include "app/controller.h"
#include "generation/device_resources.h"
#include "local_models/local_model_jobs.h"

namespace zelvan::ui {

// Sets the platform's `localModels` to `LocalModelsJobs` over a new
// `LocalModels` that reads the device's resources through `resources` and
// places the desktop model with its own plan.
void setLocalModelJobs(ControllerPlatform& platform, ResourceReader resources);

}  // namespace zelvan::ui
