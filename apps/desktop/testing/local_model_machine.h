// The machine the tests of the local models run on: a reading of 16 GiB
// with 8 GiB available and eight processors, and a desktop plan that keeps
// the engine's answer on the processor with 4096 tokens of context in
// parts of 1792 bytes.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>

#include "json/parse.h"
#include "json/value.h"

namespace desktop_testing {

inline QCoro::Task<core::json::Value> eightGibibytes() {
  co_return *core::json::parse(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                               R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                               R"("thermal_pressure":"nominal","processor_count":8})");
}

inline QCoro::Task<core::json::Value> processorPlan(core::json::Value, std::int64_t, QString, std::int64_t,
                                                    core::json::Value answer) {
  core::json::Value plan = answer;
  plan.set("runtime_backend", "cpu");
  plan.set("gpu_layers", 0);
  plan.set("context_tokens", 4096);
  plan.set("note_chunk_bytes", 1792);
  co_return plan;
}

}  // namespace desktop_testing
