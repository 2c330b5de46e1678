// Whether a local AI job may run now: the device's resource reading from the
// host, and the admission guard that asks the engine for a budget with it
// before the model loads, watches it while the job runs and re-checks at
// every part or window boundary.
#pragma once

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/src/clock.h"
#include "channel/src/registry.h"
#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

inline constexpr const char* kResourcesChannelName = "zelvan/resources";

// A resource reading: the host's map with every key it sent, checked for
// "total_memory_bytes", "available_memory_bytes",
// "low_memory_threshold_bytes", "processor_count" (integers), "low_memory"
// (truth value) and "thermal_pressure" (one of the five states).
using ResourceReader = std::function<QCoro::Task<core::json::Value>()>;

// The device's memory and thermal readings.
using DeviceResources = std::function<QCoro::Task<core::json::Value>()>;

// "resources_unavailable": the reading or the admission request failed.
StorageFailure resourcesUnavailable();
// The failure of a deferral at a boundary or in the watch: the device is hot
// ("thermal_pressure") or, for every other reason, low on memory.
StorageFailure pressureFailure(const QString& reason);

// The reading in a channel's answer, or "resources_unavailable" when the
// call failed or the answer breaks a rule. Int32 and int64 values are
// integers; a double never is.
core::json::Value resourceReadingFrom(const channel::CallResult& answer);
// Invokes "snapshot" on the host channel "zelvan/resources".
QCoro::Task<core::json::Value> readPlatformDeviceResources(channel::Registry& channels);
// The reader that local AI services pass around.
QCoro::Task<core::json::Value> readDeviceResources(channel::Registry& channels);
ResourceReader deviceResourceReader(channel::Registry& channels);

// A source of resource change events; a guard given one checks on every
// `reading` instead of on its timer.
class ResourceChanges : public QObject {
  Q_OBJECT

 signals:
  void reading();
};

// The model's own placement plan for a reading, laid over the budget.
using InferenceAdmissionPlan = std::function<QCoro::Task<core::json::Value>(const core::json::Value& reading)>;

struct InferenceGuardOptions {
  InferenceAdmissionPlan admissionPlan;
  std::int64_t audioSamples = 0;
  std::optional<std::string> budgetKind;
  ResourceChanges* resourceChanges = nullptr;  // must outlive the guard's watch
  bool streamingRudozazirer = false;
};

struct InferenceBoundaryOptions {
  std::function<void()> checkStopped;  // throws when the job was stopped
  bool engineLoaded = true;
  std::optional<std::int64_t> remainingAudioSamples;
};

// The admission guard of one run of one local AI job. The model name
// ("gguf", "whisper", "search_embedding", "rudozazirer", "separation")
// chooses the engine's budget command and the wording of its failures.
class InferenceGuard {
 public:
  using PressureCallback = std::function<void(const StorageFailure&)>;
  using AdmissionPlan = InferenceAdmissionPlan;

  using Options = InferenceGuardOptions;
  using BoundaryOptions = InferenceBoundaryOptions;

  static constexpr std::chrono::seconds kWatchInterval{2};

  // The backend and the clock must outlive the guard.
  InferenceGuard(NotebookApi& backend, std::string modelName, std::int64_t modelBytes, PressureCallback onPressure,
                 ResourceReader readResources, channel::Clock& clock, Options options = {});
  // Closes the guard.
  ~InferenceGuard();
  InferenceGuard(const InferenceGuard&) = delete;
  InferenceGuard& operator=(const InferenceGuard&) = delete;

  // Admits the job and starts the watch, or fails "resources_unavailable",
  // "insufficient_memory" (with the memory the job needs) or with the
  // pressure failure of the engine's reason. The answer is the budget.
  QCoro::Task<core::json::Value> start();
  // A re-check of the running job; errors pass on unchanged. Works also on
  // a closed guard.
  QCoro::Task<core::json::Value> boundary(BoundaryOptions options = {});
  // Stops the watch, for good; any number of times, at any moment.
  void close();
  bool closed() const;

 private:
  struct State;
  static QCoro::Task<core::json::Value> plan(std::shared_ptr<State> state, core::json::Value reading, bool running,
                                             std::optional<std::int64_t> remainingAudioSamples);
  static QCoro::Task<> check(std::shared_ptr<State> state);
  static QCoro::Task<> checkOnce(std::shared_ptr<State> state);
  static void startWatch(const std::shared_ptr<State>& state);
  static void closeState(State& state);
  StorageFailure insufficientMemory(const core::json::Value& answer, const core::json::Value& reading) const;

  std::shared_ptr<State> state_;
};

}  // namespace zelvan::ui
