/*
 * Turns JSON requests into calls of the speaker library and the library's returned texts back into
 * JSON values. The short job calls share one QLibrary that the engine object opens when first
 * needed, while the long process call opens its own on a worker thread, so the two sides meet
 * through the job number alone. A caller begins a job, passes its number to the worker, may ask
 * for progress or cancel meanwhile, and ends the job afterwards. Lack of memory and a missing
 * streaming entry surface as StorageFailure; a malformed request or answer surfaces as a standard
 * exception.
 */
#include "speech/rudozazirer_engine.h"

#include <QCoreApplication>

#include <stdexcept>
#include <string>

#include "engine/worker_call.h"
#include "json/parse.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

using BeginFn = std::uint64_t (*)();
using ProgressFn = std::uint32_t (*)(std::uint64_t);
using JobFn = void (*)(std::uint64_t);
using ClusteringFn = char* (*)(std::uint64_t, const char*, const char*, const char*, std::int32_t, std::int32_t, float,
                            float);
using NemotronFn = char* (*)(std::uint64_t, const char*, const char*, std::int32_t);
using FreeFn = void (*)(char*);

}  // namespace

namespace speaker_library {

// An empty variable counts as unset. The fallback starts from the program's directory, not the
// working directory, so it does not matter where the app was started from.
QString libraryPath(const char* variable) {
  const QString configured = qEnvironmentVariable(variable);
  if (!configured.isEmpty()) return configured;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/libquadrel_rudozazirer.so");
}

QFunctionPointer requiredEntry(QLibrary& library, const char* name) {
  const QFunctionPointer address = library.resolve(name);
  if (address == nullptr) throw std::runtime_error(std::string("The speaker library lacks ") + name + ".");
  return address;
}

// The returned array owns the bytes, so a caller must keep it in a named variable for as long as
// the library uses the pointer from constData().
QByteArray utf8Member(const Value& request, std::string_view key) {
  const Value* value = request.is_object() ? request.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument("The speaker request lacks the text " + std::string(key) + ".");
  }
  return QByteArray::fromStdString(value->as_string());
}

std::int32_t int32Member(const Value& request, std::string_view key) {
  const Value* value = request.is_object() ? request.find(key) : nullptr;
  const auto number = value != nullptr && value->is_integer() ? value->to_i64() : std::nullopt;
  // The range is checked on the 64-bit number, because the cast below would silently turn
  // 4294967297 into 1.
  if (!number || *number < INT32_MIN || *number > INT32_MAX) {
    throw std::invalid_argument("The speaker request lacks the integer " + std::string(key) + ".");
  }
  return static_cast<std::int32_t>(*number);
}

float float32Member(const Value& request, std::string_view key) {
  const Value* value = request.is_object() ? request.find(key) : nullptr;
  const auto number = value != nullptr ? value->to_double() : std::nullopt;
  if (!number) throw std::invalid_argument("The speaker request lacks the number " + std::string(key) + ".");
  return static_cast<float>(*number);
}

Value decodedAnswer(char* text, void (*release)(char*), const StorageFailure& onNull) {
  // Thrown before the guard below exists, so `release` is not called with a null pointer.
  if (text == nullptr) throw onNull;
  struct Freed {
    char* text;
    void (*release)(char*);
    ~Freed() { release(text); }
  } freed{text, release};
  // The guard is already in place here, so the text is released when parsing fails, when the
  // answer is no object, and on success after the result has been moved out.
  auto parsed = core::json::parse(std::string_view(text));
  if (!parsed || !parsed->is_object()) throw std::runtime_error("The speaker library answered no JSON object.");
  return std::move(*parsed);
}

}  // namespace speaker_library

using namespace speaker_library;

QString rudozazirerLibraryPath() { return libraryPath("QUADREL_RUDOZAZIRER_LIBRARY"); }

std::unique_ptr<QLibrary> NativeRudozazirerEngine::open() {
  auto library = std::make_unique<QLibrary>(rudozazirerLibraryPath());
  if (!library->load()) throw std::runtime_error("The speaker library could not be opened.");
  return library;
}

void* NativeRudozazirerEngine::resolve(const char* name) {
  // When open() throws, library_ stays empty and the next call tries again.
  if (!library_) library_ = open();
  return reinterpret_cast<void*>(requiredEntry(*library_, name));
}

std::uint64_t NativeRudozazirerEngine::begin() {
  return reinterpret_cast<BeginFn>(resolve("quadrel_rudozazirer_begin"))();
}

double NativeRudozazirerEngine::progress(std::uint64_t job) {
  // The library counts in thousandths: 250 becomes 0.25.
  return reinterpret_cast<ProgressFn>(resolve("quadrel_rudozazirer_progress"))(job) / 1000.0;
}

void NativeRudozazirerEngine::cancel(std::uint64_t job) {
  reinterpret_cast<JobFn>(resolve("quadrel_rudozazirer_cancel"))(job);
}

void NativeRudozazirerEngine::end(std::uint64_t job) {
  reinterpret_cast<JobFn>(resolve("quadrel_rudozazirer_end"))(job);
}

namespace {

std::function<Value()> processCall(std::uint64_t job, Value request) {
  // The job number and the request are held by value and `process` is static, so the callable
  // refers neither to the engine nor to the coroutine that made it.
  return [job, request = std::move(request)] { return NativeRudozazirerEngine::process(job, request); };
}

}  // namespace

QCoro::Task<Value> NativeRudozazirerEngine::runWorker(std::uint64_t job, Value request) {
  std::function<Value()> work = processCall(job, std::move(request));
  Value answer = co_await onShortLivedWorker<Value>(std::move(work));
  co_return answer;
}

Value NativeRudozazirerEngine::process(std::uint64_t job, const Value& request) {
  // Separate from library_, which the job calls may open or use on the main thread while this
  // runs.
  const std::unique_ptr<QLibrary> library = open();
  const Value* streaming = request.is_object() ? request.find("rudozazirer") : nullptr;
  // A text here wins even when the clustering members are present; a null or a number falls
  // through to clustering.
  if (streaming != nullptr && streaming->is_string()) return processNemotron(*library, job, request);
  const QByteArray segmentation = utf8Member(request, "segmentation");
  const QByteArray embedding = utf8Member(request, "embedding");
  const QByteArray wav = utf8Member(request, "wav");
  const std::int32_t threads = int32Member(request, "threads");
  const std::int32_t speakers = int32Member(request, "speakers");
  const float shift = float32Member(request, "window_shift_ratio");
  const auto run = reinterpret_cast<ClusteringFn>(requiredEntry(*library, "quadrel_rudozazirer_process"));
  // Looked up before the run, so a library without it fails while there is no text to free yet.
  const auto release = reinterpret_cast<FreeFn>(requiredEntry(*library, "quadrel_rudozazirer_free"));
  return decodedAnswer(run(job, segmentation.constData(), embedding.constData(), wav.constData(), threads, speakers,
                           kClusterThreshold, shift),
                       release, outOfMemory());
}

Value NativeRudozazirerEngine::processNemotron(QLibrary& library, std::uint64_t job, const Value& request) {
  // Resolved without requiredEntry so that a library lacking this entry gives
  // "runtime_unavailable" instead of a plain runtime error. The clustering path does not look for
  // it.
  const auto run = reinterpret_cast<NemotronFn>(library.resolve("quadrel_rudozazirer_process_nemotron"));
  if (run == nullptr) throw runtimeUnavailable();
  const auto release = reinterpret_cast<FreeFn>(requiredEntry(library, "quadrel_rudozazirer_free"));
  const QByteArray model = utf8Member(request, "rudozazirer");
  const QByteArray wav = utf8Member(request, "wav");
  const std::int32_t threads = int32Member(request, "threads");
  return decodedAnswer(run(job, model.constData(), wav.constData(), threads), release, outOfMemory());
}

}  // namespace zelvan::ui
