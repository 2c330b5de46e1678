// The run plan of an installed desktop GGUF model: the runtime backend and
// GPU it runs on, its context and note chunk sizes, the memory the job will
// take, or that it must wait for memory.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>

#include "channel/src/clock.h"
#include "json/value.h"
#include "local_models/desktop_gpu.h"
#include "local_models/gguf_remote.h"

namespace zelvan::ui {

inline constexpr std::int64_t kDesktopMinContextTokens = 2048;
inline constexpr std::int64_t kDesktopRuntimeBytes = 805306368;

// The largest context, a multiple of 256 up to the trained one, whose cache
// fits in `usableBytes` beside the model; throws a FormatError "GGUF has no
// supported context length" unless the trained context is 2048 to 2^31 - 1.
std::int64_t desktopContextCapacity(const GgufMetadata& metadata, std::int64_t usableBytes, std::int64_t modelBytes,
                                    std::int64_t projectorBytes, double bytesPerElement);

// The plan, a map of "runtime_backend", "gpu_device", "gpu_layers",
// "gpu_memory_usable_bytes", "context_tokens", "model_context_tokens",
// "note_chunk_bytes", "estimated_job_bytes" and "defer_reason" in that
// order. `resources` is a device resource reading; `probe` runs the GPU
// probes unless the settings' "use_gpu" is false.
QCoro::Task<core::json::Value> desktopGgufPlan(core::json::Value settings, std::int64_t modelBytes, QString modelPath,
                                               std::int64_t projectorBytes, core::json::Value resources,
                                               DesktopGpuProbe probe, const channel::Clock& clock);

}  // namespace zelvan::ui
