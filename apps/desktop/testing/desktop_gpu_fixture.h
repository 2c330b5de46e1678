// A GPU reading for the views that recommend a desktop model: one GPU,
// "Test GPU", of 24 GiB shared memory on a machine of 32 GiB.
#pragma once

#include <cstdint>

#include "channel/src/clock.h"
#include "local_models/desktop_gpu.h"

namespace desktop_testing {

// The clock measures the reading's age and must outlive it.
inline zelvan::ui::DesktopGpuSnapshot sharedMemoryGpu(const channel::Clock& clock) {
  zelvan::ui::DesktopGpu gpu;
  gpu.id = "gpu0";
  gpu.label = "Test GPU";
  gpu.backend = "vulkan";
  gpu.memoryKind = zelvan::ui::GpuMemoryKind::unified;
  gpu.availableBytes = std::int64_t(24) << 30;
  return zelvan::ui::DesktopGpuSnapshot(std::int64_t(24) << 30, std::int64_t(32) << 30, clock, {gpu});
}

}  // namespace desktop_testing
