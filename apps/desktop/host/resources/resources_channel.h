// The host channel "zelvan/resources": one method, "snapshot", answering the
// device's memory, processors and thermal pressure. Memory and processors
// are read at the call; the thermal pressure is the last result of the
// process-wide ThermalMonitor, which samples the thermal zones on a thread
// of its own below normal priority about every two seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel/src/registry.h"
#include "host_window.h"

namespace host::resources {

inline constexpr const char* kResourcesChannel = "zelvan/resources";

enum class ThermalPressure : std::int32_t { unknown = 0, nominal = 1, elevated = 2, critical = 3 };
// "unknown", "nominal", "elevated" or "critical"; any other level is "unknown".
std::string_view thermalPressureName(ThermalPressure level);

struct PressureSample {
  ThermalPressure level = ThermalPressure::unknown;
  bool ok = true;  // false when the counters were there but unusable
};

// One reading of the two counters of every thermal zone, by zone name:
// the passive limit in percent (100 while no passive trip is reached) and
// the throttle reasons (non-zero while a bound cooling device is active).
struct CounterReadings {
  bool collected = true;  // false when the counters cannot be read at all
  std::optional<std::map<std::string, std::int64_t>> passiveLimit;     // absent: malformed
  std::optional<std::map<std::string, std::int64_t>> throttleReasons;  // absent: malformed
};

class ThermalCounters {
 public:
  virtual ~ThermalCounters() = default;
  virtual CounterReadings read() = 0;
};

// The counters of the thermal zones under a sysfs folder (normally
// /sys/class/thermal): per thermal_zone*, a passive limit of 99 once the
// zone's temperature has reached one of its "passive" trip points, else 100,
// and throttle reasons of 1 when a cooling device bound to it has a
// cur_state above 0, else 0. A zone whose value cannot be read is left out
// of that counter; more than 256 zones are malformed.
class SysfsThermalCounters final : public ThermalCounters {
 public:
  explicit SysfsThermalCounters(std::string folder = "/sys/class/thermal");
  CounterReadings read() override;

 private:
  std::string folder_;
};

// The pressure of one reading: unknown (ok) without zones or with zones
// that do not match; not ok for malformed counters or values out of range;
// elevated when a zone is limited or throttled, else nominal.
PressureSample readThermalPressure(ThermalCounters& counters);

// Times are milliseconds of core::platform::monotonic_ms().
class ThermalMonitor {
 public:
  // A monitor over `counters` whose samples are taken by sampleOnce() or,
  // after start(), by its sampler thread.
  explicit ThermalMonitor(std::unique_ptr<ThermalCounters> counters);
  // Closes the monitor; a sample in progress ends on its own.
  ~ThermalMonitor();
  ThermalMonitor(const ThermalMonitor&) = delete;
  ThermalMonitor& operator=(const ThermalMonitor&) = delete;

  // The process's monitor over the system's thermal zones, started on first use.
  static ThermalMonitor& instance();

  // Starts the sampler thread: a sample, then two seconds, until closed.
  // False when the thread cannot be made (readings stay unknown).
  bool start();
  // Takes one sample and keeps it by the monitor's rules.
  void sampleOnce();
  // The pressure to report at `nowMs`; none when the last kept sample was
  // not ok or the monitor is closed.
  std::optional<ThermalPressure> pressure(std::uint64_t nowMs) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct ResourceFiles {
  std::string meminfo = "/proc/meminfo";
  std::string memoryPressure = "/proc/pressure/memory";
};

struct ResourceSnapshot {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t processors = 0;
  bool lowMemory = false;
  ThermalPressure thermalPressure = ThermalPressure::unknown;
  bool ok = false;
};

// One reading: MemTotal and MemAvailable of the meminfo file; low memory
// when MemAvailable is below 5 % of MemTotal, is 0, or the pressure file's
// "full avg10" is 10.0 or more (a system without that file gives no signal).
ResourceSnapshot readResources(const ResourceFiles& files, const ThermalMonitor& monitor);

class ResourcesChannel final : public host::HostChannel {
 public:
  // Serves the channel on `channels`; both must outlive it.
  ResourcesChannel(channel::Registry& channels, const ThermalMonitor& monitor, ResourceFiles files = {});
  ~ResourcesChannel() override;

 private:
  channel::Registry& channels_;
};

}  // namespace host::resources
