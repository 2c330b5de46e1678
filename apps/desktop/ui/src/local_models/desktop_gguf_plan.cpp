/*
 * Works out how a GGUF model will run on this device. The coroutine reads the model's metadata,
 * finds the runtime folder and measures each GPU with desktopContextCapacity; when no GPU holds
 * the minimum context, it measures main memory the same way. The placement that results goes to
 * planMap, which turns it into the JSON plan. Too little memory is not an error but a plan with a
 * "defer_reason", while unreadable metadata, missing memory figures or a broken manifest throw.
 * Nothing is kept between calls.
 */
#include "local_models/desktop_gguf_plan.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "local_models/desktop_ai_install.h"
#include "local_models/desktop_model_catalogue.h"

namespace zelvan::ui {

// Where a plan runs: a GPU or none, its usable bytes and the context
// capacity there. Outside the file's own namespace: the plan's coroutine
// holds one.
struct PlanPlacement {
  // Empty for a plan on the CPU, in which case `usableBytes` stays 0 and only `capacity` counts.
  std::optional<DesktopGpu> gpu;
  std::int64_t usableBytes = 0;
  std::int64_t capacity = 0;
};

namespace {

constexpr std::int64_t kCpuReserve = 536870912;
// The minimum of 2048 tokens is a multiple of this step, so rounding down never takes a context
// that reaches the minimum below it.
constexpr std::int64_t kContextStep = 256;

// Everything but the context cache, with a quarter of the model's size on top: a model of 1000
// bytes counts as 1250 plus the runtime's share. planMap adds up the same terms for its estimate,
// so the two sums must change together.
std::int64_t planFixedBytes(std::int64_t modelBytes, std::int64_t projectorBytes) {
  return modelBytes + projectorBytes + modelBytes / 4 + kDesktopRuntimeBytes;
}

// Picks the cache width by model: 8-bit for a custom model, 16-bit otherwise. A missing or
// non-text "desktop_model" counts as the built-in default named here.
double planBytesPerElement(const core::json::Value& settings) {
  const core::json::Value* model = settings.is_object() ? settings.find("desktop_model") : nullptr;
  const QString id = model != nullptr && model->is_string() ? QString::fromStdString(model->as_string())
                                                            : QStringLiteral("qwen3.5-4b");
  return isCustomDesktopModelId(id) ? GgufMetadata::kQ8CacheBytesPerElement : GgufMetadata::kF16CacheBytesPerElement;
}

// Only an explicit false turns the GPU off; a missing value or one of another type leaves it on.
bool planUsesGpu(const core::json::Value& settings) {
  const core::json::Value* useGpu = settings.is_object() ? settings.find("use_gpu") : nullptr;
  return useGpu == nullptr || !useGpu->is_bool() || useGpu->as_bool();
}

std::optional<std::int64_t> planReadingNumber(const core::json::Value& reading, std::string_view key) {
  const core::json::Value* value = reading.is_object() ? reading.find(key) : nullptr;
  return value != nullptr ? value->to_i64() : std::nullopt;
}

// The memory the CPU branch may take: the smaller memory figure less the
// larger of the low-memory threshold and 512 MiB.
std::int64_t cpuUsableBytes(const core::json::Value& resources) {
  const auto available = planReadingNumber(resources, "available_memory_bytes");
  const auto total = planReadingNumber(resources, "total_memory_bytes");
  if (!available || !total) throw FormatError("The device resources have no memory figures");
  const std::int64_t threshold = planReadingNumber(resources, "low_memory_threshold_bytes").value_or(0);
  // The outer max keeps the result from going negative when the reserve exceeds the memory; 0 then
  // leads to a capacity of 0 and a deferred plan.
  return std::max<std::int64_t>(0, std::min(*available, *total) - std::max(threshold, kCpuReserve));
}

// "metal" when the runtime has a "metal" variant and no "cpu" one, else
// "cpu"; every variant counts.
QString cpuBackend(const std::optional<QString>& root) {
  if (!root) return "cpu";
  // Held in a local because `runtime` and `variants` point into it. Reading it throws when the
  // root has no valid manifest, which can happen since a root from the settings is not searched
  // for one first.
  const core::json::Value manifest = DesktopAiInstaller::readManifest(*root);
  const core::json::Value* runtime = manifest.find("runtime");
  const core::json::Value* variants = runtime != nullptr && runtime->is_object() ? runtime->find("variants") : nullptr;
  std::set<std::string> backends;
  if (variants != nullptr && variants->is_array()) {
    for (const core::json::Value& variant : variants->as_array()) {
      const core::json::Value* backend = variant.is_object() ? variant.find("backend") : nullptr;
      if (backend != nullptr && backend->is_string()) backends.insert(backend->as_string());
    }
  }
  // "cpu" is also the answer for an empty list or one with only "cuda", so it does not prove that
  // the manifest has such a variant.
  return backends.count("metal") != 0 && backends.count("cpu") == 0 ? "metal" : "cpu";
}

// Wraps the reading the caller already has as a reader function, so the GPU snapshot rests on the
// same figures as the CPU branch. The closure owns a copy and hands out another on each call.
DesktopResourceReading givenReading(const core::json::Value& resources) {
  return [resources]() -> QCoro::Task<core::json::Value> { co_return core::json::Value(resources); };
}

PlanPlacement bestGpu(const DesktopGpuSnapshot& snapshot, const GgufMetadata& metadata, std::int64_t modelBytes,
                      std::int64_t projectorBytes, double bytesPerElement) {
  PlanPlacement best;
  for (const DesktopGpu& gpu : snapshot.devices()) {
    const std::int64_t usable = snapshot.usableBytes(gpu);
    const std::int64_t capacity = desktopContextCapacity(metadata, usable, modelBytes, projectorBytes, bytesPerElement);
    // The strict comparison keeps the earlier device on a tie. The first device is taken whatever
    // its capacity, so `best.gpu` is empty only when the snapshot has no devices.
    if (!best.gpu || capacity > best.capacity) best = {gpu, usable, capacity};
  }
  return best;
}

core::json::Value planMap(const PlanPlacement& placement, const QString& backend, const GgufMetadata& metadata,
                          std::int64_t modelBytes, std::int64_t projectorBytes, double bytesPerElement) {
  const std::int64_t capacity = placement.capacity;
  // Counts at least 2048 tokens even when fewer fit, so a deferred plan states what the job needs
  // to start: at a capacity of 1024 the cache is still costed for 2048.
  const auto cache = static_cast<std::int64_t>(
      metadata.kvCacheBytes(std::max(capacity, kDesktopMinContextTokens), bytesPerElement));
  core::json::Value plan = core::json::Value::object();
  plan.append("runtime_backend", backend.toStdString());
  plan.append("gpu_device", placement.gpu ? core::json::Value(placement.gpu->id.toStdString()) : core::json::Value());
  plan.append("gpu_layers", placement.gpu ? -1 : 0);
  plan.append("gpu_memory_usable_bytes", placement.gpu ? placement.usableBytes : 0);
  plan.append("context_tokens", capacity);
  plan.append("model_context_tokens",
              metadata.contextLength ? core::json::Value(*metadata.contextLength) : core::json::Value());
  // Half of what remains after 512: 2816 gives 1152. Below 512 the difference is negative, hence
  // the floor of 0.
  plan.append("note_chunk_bytes", std::max<std::int64_t>(0, (capacity - 512) / 2));
  plan.append("estimated_job_bytes", modelBytes + projectorBytes + modelBytes / 4 + cache + kDesktopRuntimeBytes);
  // Uses the same limit as the choice of a GPU, so a plan that names a GPU never carries a reason
  // to defer.
  plan.append("defer_reason",
              capacity >= kDesktopMinContextTokens ? core::json::Value() : core::json::Value("insufficient_memory"));
  return plan;
}

}  // namespace

std::int64_t desktopContextCapacity(const GgufMetadata& metadata, std::int64_t usableBytes, std::int64_t modelBytes,
                                    std::int64_t projectorBytes, double bytesPerElement) {
  // Checked before the search because the trained length is its upper bound.
  if (!metadata.contextLength || *metadata.contextLength < kDesktopMinContextTokens ||
      *metadata.contextLength > 2147483647) {
    throw FormatError("GGUF has no supported context length");
  }
  const auto fixed = static_cast<double>(planFixedBytes(modelBytes, projectorBytes));
  std::int64_t low = 0;
  std::int64_t high = *metadata.contextLength;
  while (low < high) {
    // Rounding up is what ends the loop: with low 4 and high 5 the middle is 5, whereas rounding
    // down would give 4 and set low to 4 for ever. The search relies on the cache growing with the
    // token count.
    const std::int64_t middle = (low + high + 1) / 2;
    if (metadata.kvCacheBytes(middle, bytesPerElement) + fixed > static_cast<double>(usableBytes)) {
      high = middle - 1;
    } else {
      low = middle;
    }
  }
  // A fit of 3000 tokens becomes 11 steps, 2816. When the fixed part alone is too large, low is
  // still 0 and so is the answer.
  return low / kContextStep * kContextStep;
}

QCoro::Task<core::json::Value> desktopGgufPlan(core::json::Value settings, std::int64_t modelBytes, QString modelPath,
                                               std::int64_t projectorBytes, core::json::Value resources,
                                               DesktopGpuProbe probe, const channel::Clock& clock) {
  // Comes first, so a file that is no GGUF model fails before any probe runs.
  const GgufMetadata metadata = co_await readInstalledGgufMetadata(modelPath);
  const std::optional<QString> root = co_await desktopAiRoot(settings);
  // One value for both capacity and estimate; a different width in either would make the plan
  // contradict itself.
  const double bytesPerElement = planBytesPerElement(settings);
  PlanPlacement placement;
  if (planUsesGpu(settings)) {
    const DesktopGpuSnapshot snapshot =
        co_await readDesktopGpuResources(root, std::move(probe), givenReading(resources), clock);
    placement = bestGpu(snapshot, metadata, modelBytes, projectorBytes, bytesPerElement);
  }
  QString backend;
  if (placement.gpu && placement.capacity >= kDesktopMinContextTokens) {
    backend = placement.gpu->backend;
  } else {
    // Drops the GPU's figures altogether, even if it held more than the CPU will: a GPU that
    // reaches 1792 tokens gives way to a CPU that reaches 1024.
    placement = {std::nullopt, 0,
                 desktopContextCapacity(metadata, cpuUsableBytes(resources), modelBytes, projectorBytes, bytesPerElement)};
    backend = cpuBackend(root);
  }
  co_return planMap(placement, backend, metadata, modelBytes, projectorBytes, bytesPerElement);
}

}  // namespace zelvan::ui
