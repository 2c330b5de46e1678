// The app's binding to the diarization job functions of the speaker
// library: begin, progress, cancel and end on the main worker, and the
// long process call on a short-lived thread of its own, which opens the
// library again. Every text crossing the boundary is freed on every path.
#pragma once

#include <QCoro/QCoroTask>
#include <QLibrary>
#include <QString>

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

// What the bindings to the speaker library's job families share.
namespace speaker_library {

// The library's file: the path in the environment variable when it is set,
// else libquadrel_rudozazirer.so beside the running program.
QString libraryPath(const char* variable);
// An entry point (std::runtime_error when the library lacks it).
QFunctionPointer requiredEntry(QLibrary& library, const char* name);
// A request member as a NUL-terminated UTF-8 copy or a 32-bit integer
// (std::invalid_argument when it is not one).
QByteArray utf8Member(const core::json::Value& request, std::string_view key);
std::int32_t int32Member(const core::json::Value& request, std::string_view key);
// The JSON object of a returned text, which is freed on every path; a null
// text is `onNull`.
core::json::Value decodedAnswer(char* text, void (*release)(char*), const StorageFailure& onNull);

}  // namespace speaker_library

// The library: QUADREL_RUDOZAZIRER_LIBRARY when set, else
// libquadrel_rudozazirer.so beside the running program.
QString rudozazirerLibraryPath();

class NativeRudozazirerEngine {
 public:
  // The cluster threshold that every clustering run uses.
  static constexpr float kClusterThreshold = 0.5F;

  NativeRudozazirerEngine() = default;
  virtual ~NativeRudozazirerEngine() = default;
  NativeRudozazirerEngine(const NativeRudozazirerEngine&) = delete;
  NativeRudozazirerEngine& operator=(const NativeRudozazirerEngine&) = delete;

  // A new job; 0 while the library has one open. The library is opened at
  // the first call that needs it (std::runtime_error when it cannot be).
  std::uint64_t begin();
  // The job's progress, 0..1.
  double progress(std::uint64_t job);
  void cancel(std::uint64_t job);
  void end(std::uint64_t job);

  // Runs `process` on a new thread; its answer or its failure.
  virtual QCoro::Task<core::json::Value> runWorker(std::uint64_t job, core::json::Value request);

  // The request: "rudozazirer" (the streaming model's path, which selects
  // the streaming entry), "segmentation", "embedding", "wav" (texts),
  // "threads", "speakers" (integers), "window_shift_ratio" (number). The
  // answer is the library's JSON object; a null text is "memory_pressure".
  static core::json::Value process(std::uint64_t job, const core::json::Value& request);
  static core::json::Value processNemotron(QLibrary& library, std::uint64_t job, const core::json::Value& request);
  static std::unique_ptr<QLibrary> open();

  static StorageFailure outOfMemory() { return {"memory_pressure", "Speaker identification ran out of memory."}; }
  static StorageFailure runtimeUnavailable() {
    return {"runtime_unavailable",
            "The installed speaker runtime needs an app update. Previous speaker labels are retained."};
  }

 private:
  void* resolve(const char* name);

  std::unique_ptr<QLibrary> library_;
};

}  // namespace zelvan::ui
