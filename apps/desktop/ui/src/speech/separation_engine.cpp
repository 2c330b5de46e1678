/*
 * Loads the separation library found by separationLibraryPath and calls its C functions by name.
 * The short job calls go through resolve, which opens the library on first use and keeps it in
 * library_. process hands the job number and the request to a worker thread, where processOnWorker
 * opens a QLibrary of its own, so library_ is not used across threads. A caller takes a job from
 * begin, passes it to process, may read progress or cancel meanwhile, and closes it with end.
 */
#include "speech/separation_engine.h"

#include <QSysInfo>

#include <stdexcept>

#include "engine/worker_call.h"
#include "speech/rudozazirer_engine.h"
#include "speech/separation_model.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

using SeparationBeginFn = std::uint64_t (*)();
using SeparationProgressFn = std::uint32_t (*)(std::uint64_t);
using SeparationJobFn = void (*)(std::uint64_t);
using SeparationProcessFn = char* (*)(std::uint64_t, const char*, const char*, const char*, const char*, const char*,
                                      std::int32_t);
using SeparationFreeFn = void (*)(char*);

// The callable owns the request, so what it reads on the worker does not belong to the coroutine's
// parameters.
std::function<Value()> separationCall(std::uint64_t job, Value request) {
  return [job, request = std::move(request)] { return NativeSeparationEngine::processOnWorker(job, request); };
}

}  // namespace

QString separationLibraryPath() { return speaker_library::libraryPath("QUADREL_SEPARATION_LIBRARY"); }

bool NativeSeparationEngine::supported() {
  // On Linux productType names the distribution, such as "ubuntu", which separationSupportsAbi
  // would refuse. A product other than the four named here falls back to kernelType, which gives
  // "linux" there.
  const QString product = QSysInfo::productType();
  const bool named = product == "windows" || product == "macos" || product == "ios" || product == "android";
  return separationSupportsAbi(named ? product : QSysInfo::kernelType(), QSysInfo::currentCpuArchitecture());
}

std::unique_ptr<QLibrary> NativeSeparationEngine::open() {
  if (!supported()) throw unsupported();
  auto library = std::make_unique<QLibrary>(separationLibraryPath());
  if (!library->load()) throw std::runtime_error("The separation library could not be opened.");
  return library;
}

// When open throws, library_ stays empty and the next call tries again.
void* NativeSeparationEngine::resolve(const char* name) {
  if (!library_) library_ = open();
  return reinterpret_cast<void*>(speaker_library::requiredEntry(*library_, name));
}

std::uint64_t NativeSeparationEngine::begin() {
  return reinterpret_cast<SeparationBeginFn>(resolve("quadrel_separation_begin"))();
}

double NativeSeparationEngine::progress(std::uint64_t job) {
  // The library counts in thousandths: 250 becomes 0.25.
  return reinterpret_cast<SeparationProgressFn>(resolve("quadrel_separation_progress"))(job) / 1000.0;
}

void NativeSeparationEngine::cancel(std::uint64_t job) {
  reinterpret_cast<SeparationJobFn>(resolve("quadrel_separation_cancel"))(job);
}

void NativeSeparationEngine::end(std::uint64_t job) {
  reinterpret_cast<SeparationJobFn>(resolve("quadrel_separation_end"))(job);
}

QCoro::Task<Value> NativeSeparationEngine::process(std::uint64_t job, Value request) {
  std::function<Value()> work = separationCall(job, std::move(request));
  Value answer = co_await onShortLivedWorker<Value>(std::move(work));
  co_return answer;
}

Value NativeSeparationEngine::processOnWorker(std::uint64_t job, const Value& request) {
  using speaker_library::utf8Member;
  const std::unique_ptr<QLibrary> library = open();
  const QByteArray input = utf8Member(request, "input");
  const QByteArray model = utf8Member(request, "model");
  const QByteArray embedding = utf8Member(request, "embedding");
  const QByteArray first = utf8Member(request, "output1");
  const QByteArray second = utf8Member(request, "output2");
  const std::int32_t threads = speaker_library::int32Member(request, "threads");
  const auto run =
      reinterpret_cast<SeparationProcessFn>(speaker_library::requiredEntry(*library, "quadrel_separation_process_v2"));
  // Looked up before run is called, so the function that frees the answer is in hand once the
  // answer exists.
  const auto release = reinterpret_cast<SeparationFreeFn>(speaker_library::requiredEntry(*library, "quadrel_separation_free"));
  // The byte arrays are locals, so the pointers passed here stay valid until run has returned.
  return speaker_library::decodedAnswer(
      run(job, input.constData(), model.constData(), embedding.constData(), first.constData(), second.constData(),
          threads),
      release, outOfMemory());
}

}  // namespace zelvan::ui
