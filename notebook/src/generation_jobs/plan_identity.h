// What identifies a plan: its fingerprint for a model (blind to how the
// source was cut into parts and to the planning budgets) and whether a
// later plan only adds sources to an earlier one.
#pragma once

#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

// SHA-256 (lower-case hexadecimal) of the compact JSON of [model id, plan],
// the plan without "chunk_bytes", "reduce_count" and "token_plan", its parts
// replaced by groups [template, segments]: neighbouring parts (any alike
// parts of a focused plan) whose requests agree but for their inputs share a
// group, their segments folded. invalid_config for a plan that is not an
// object or a part without a "segments" list; capture_priority when the
// gate closes before a part.
EngineResult<std::string> plan_fingerprint(std::string_view model_id, const core::json::Value& plan,
                                           const CaptureGate& gate);

// Whether a plan key is a setting (not one of the keys planning fills in).
bool is_setting_key(std::string_view key);

// Whether some setting key of `plan` is missing from `other`.
bool has_missing_setting_key(const core::json::Value& plan, const core::json::Value& other);

// Whether `later` holds every source of `earlier` unchanged and more, with
// the very same settings.
bool plan_extends(const core::json::Value& earlier, const core::json::Value& later);

}  // namespace zelvan::generation_jobs
