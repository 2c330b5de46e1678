/*
 * Gives this platform's fixed answers, as coroutines that finish without awaiting anything.
 */
#include "generation/processing_lifetime.h"

namespace zelvan::ui {

QCoro::Task<std::optional<bool>> DesktopProcessingLifetime::backgroundAllowed() { co_return std::nullopt; }

QCoro::Task<bool> DesktopProcessingLifetime::openBatterySettings() { co_return false; }

}  // namespace zelvan::ui
