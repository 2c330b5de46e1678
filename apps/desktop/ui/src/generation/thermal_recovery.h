// Reruns local model work that stopped because the device was hot, once it
// has cooled and memory is not low.
#pragma once

#include <QCoro/QCoroTask>

#include "channel/src/clock.h"
#include "generation/device_resources.h"
#include "generation/inference_recovery.h"

namespace zelvan::ui {

// Runs the operation; after a "thermal_pressure" failure waits, two seconds
// between readings, until the device reads "nominal", "moderate" or
// "elevated" without low memory, and runs it again. A thermal state it
// cannot judge fails "resources_unavailable"; other failures pass on.
QCoro::Task<> recoverAfterCooling(RecoverableOperation operation, StopTest stopped, RecoveryNotice onCooling,
                                  ResourceReader readResources, channel::Clock& clock);

}  // namespace zelvan::ui
