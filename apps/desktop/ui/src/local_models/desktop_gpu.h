// The desktop's GPUs and how much of their memory a local model may take:
// the GPU probe of each runtime variant, its devices joined with a device
// resource reading into a snapshot, and the built-in model it recommends.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "channel/src/clock.h"
#include "json/value.h"
#include "local_models/desktop_model_catalogue.h"

namespace zelvan::ui {

enum class GpuMemoryKind { dedicated, unified, unknown };

struct DesktopGpu {
  QString id;
  QString label;
  QString backend;  // the backend of the variant whose probe reported it
  GpuMemoryKind memoryKind = GpuMemoryKind::unknown;
  std::optional<std::int64_t> availableBytes;

  // One element of a probe's "devices", or nothing when it is not
  // acceptable.
  static std::optional<DesktopGpu> parse(const core::json::Value& device, const QString& backend);
};

class DesktopGpuSnapshot {
 public:
  static constexpr std::chrono::seconds kFreshFor{15};

  // The clock measures the snapshot's age and must outlive it.
  DesktopGpuSnapshot(std::optional<std::int64_t> availableMemoryBytes, std::optional<std::int64_t> totalMemoryBytes,
                     const channel::Clock& clock, std::vector<DesktopGpu> devices = {}, bool memoryPressure = false);

  const std::vector<DesktopGpu>& devices() const { return devices_; }
  std::optional<std::int64_t> availableMemoryBytes() const { return availableMemoryBytes_; }
  std::optional<std::int64_t> totalMemoryBytes() const { return totalMemoryBytes_; }
  bool memoryPressure() const { return memoryPressure_; }
  // Younger than 15 seconds.
  bool fresh() const;
  // The bytes of that GPU a model may take, after the reserves; 0 for a
  // stale snapshot, under memory pressure and for a GPU of unknown memory.
  std::int64_t usableBytes(const DesktopGpu& gpu) const;

 private:
  std::optional<std::int64_t> availableMemoryBytes_;
  std::optional<std::int64_t> totalMemoryBytes_;
  const channel::Clock* clock_;
  std::int64_t createdNs_;
  std::vector<DesktopGpu> devices_;
  bool memoryPressure_;
};

struct DesktopModelRecommendation {
  DesktopModelSpec spec;
  std::optional<DesktopGpu> gpu;
  std::int64_t usableBytes = 0;
  QString reason;
};

// A probe run that failed: "GPU probe unavailable", "Invalid GPU probe" or
// "GPU probe timed out".
class GpuProbeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kGpuProbeMaxOutputBytes = 65536;
inline constexpr std::chrono::seconds kGpuProbeTimeLimit{3};
inline constexpr std::size_t kGpuProbeMaxDevices = 32;
inline constexpr std::size_t kGpuProbeMaxVariants = 4;

// Runs one probe program with the folder as its only argument and working
// directory, at most 3 seconds of `clock` and 65536 bytes over both
// streams; answers its JSON object. The process is gone when it ends.
QCoro::Task<core::json::Value> runDesktopGpuProbe(QString probePath, QString folder, channel::Clock& clock);

using DesktopGpuProbe = std::function<QCoro::Task<core::json::Value>(QString probePath, QString folder)>;
using DesktopResourceReading = std::function<QCoro::Task<core::json::Value>()>;
DesktopGpuProbe desktopGpuProbe(channel::Clock& clock);

// The snapshot of the runtime folder (the bundled one when absent): the
// GPUs of the probes of its first four usable variants, and the memory of
// the resource reading. Probe and reading failures only leave things out.
QCoro::Task<DesktopGpuSnapshot> readDesktopGpuResources(std::optional<QString> root, DesktopGpuProbe probe,
                                                        DesktopResourceReading resources, const channel::Clock& clock);

DesktopModelRecommendation recommendDesktopModel(const DesktopGpuSnapshot& snapshot);

}  // namespace zelvan::ui
