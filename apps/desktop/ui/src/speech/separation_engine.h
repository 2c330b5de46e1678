// The app's binding to the two-voice separation job functions of the
// speaker library, with the job pattern of the diarization binding: begin,
// progress, cancel and end on the main worker, the long process call on a
// short-lived thread of its own that opens the library again.
#pragma once

#include <QCoro/QCoroTask>
#include <QLibrary>
#include <QString>

#include <cstdint>
#include <memory>

#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

// The library: QUADREL_SEPARATION_LIBRARY when set, else
// libquadrel_rudozazirer.so beside the running program.
QString separationLibraryPath();

class NativeSeparationEngine {
 public:
  NativeSeparationEngine() = default;
  virtual ~NativeSeparationEngine() = default;
  NativeSeparationEngine(const NativeSeparationEngine&) = delete;
  NativeSeparationEngine& operator=(const NativeSeparationEngine&) = delete;

  // Whether this platform and processor have the library.
  static bool supported();
  // A new job; 0 while the library has one open.
  std::uint64_t begin();
  // The job's progress, 0..1.
  double progress(std::uint64_t job);
  void cancel(std::uint64_t job);
  void end(std::uint64_t job);

  // Runs `processOnWorker` on a new thread; its answer or its failure.
  virtual QCoro::Task<core::json::Value> process(std::uint64_t job, core::json::Value request);

  // The request: "input", "model", "embedding", "output1", "output2"
  // (texts, paths) and "threads" (integer). The answer is the library's
  // JSON object; a null text is "memory_pressure".
  static core::json::Value processOnWorker(std::uint64_t job, const core::json::Value& request);
  // Fails "runtime_unavailable" on a platform without the library.
  static std::unique_ptr<QLibrary> open();

  static StorageFailure outOfMemory() {
    return {"memory_pressure", "Voice separation stopped because memory is low. The original audio is retained."};
  }
  static StorageFailure unsupported() {
    return {"runtime_unavailable", "Voice separation is not available on this device yet. The original audio is available."};
  }

 private:
  void* resolve(const char* name);

  std::unique_ptr<QLibrary> library_;
};

}  // namespace zelvan::ui
