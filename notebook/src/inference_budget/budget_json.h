// The answer object of the budget operations.
#pragma once

#include "json/value.h"
#include "processing_devices/resources.h"

namespace zelvan::inference_budget {

core::json::Value budget_to_json(const core::processing_devices::ResourceBudget& budget);
// The same object with "window_shift_ratio": the 32-bit ratio widened to double.
core::json::Value rudozazirer_budget_to_json(const core::processing_devices::RudozazirerResourceBudget& budget);

}  // namespace zelvan::inference_budget
