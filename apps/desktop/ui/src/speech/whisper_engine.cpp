/*
 * Runs speech-to-text requests through a native library that is loaded at run time. A request goes
 * out as JSON text on a short-lived worker, and the JSON answer is checked member by member before
 * it becomes a `WhisperResponse`. One engine at a time holds the library: `transcribe` claims the
 * slot `activeEngine` and keeps it after the answer or a failure, until `dispose` or the
 * destructor clears it. `abort` and `dispose` do nothing for an engine that does not hold the
 * slot.
 */
#include "speech/whisper_engine.h"

#include <QCoreApplication>
#include <QLibrary>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/worker_call.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelvan::ui {

namespace whisper_engine_native {

using core::json::Value;
using RequestFn = char* (*)(const char*);
using FreeFn = void (*)(char*);
using ActionFn = void (*)();

// The engine that holds the library; read and written on the main worker.
const WhisperEngine* activeEngine = nullptr;

// The library, opened on the calling thread; a missing file or function is
// a failure of the call.
class SttLibrary {
 public:
  // Destroying a `QLibrary` does not unload the library, so separate calls, each with its own
  // `SttLibrary`, reach the same loaded code and its state.
  SttLibrary() : library_(whisperLibraryPath()) {
    if (!library_.load()) throw std::runtime_error(library_.errorString().toStdString());
  }
  template <class Fn>
  Fn function(const char* name) {
    const auto found = reinterpret_cast<Fn>(library_.resolve(name));
    if (found == nullptr) throw std::runtime_error(std::string("The speech-to-text library lacks ") + name + ".");
    return found;
  }

 private:
  QLibrary library_;
};

// A text the library returned, released once whatever happens.
struct ReturnedText {
  char* text;
  FreeFn release;
  ~ReturnedText() {
    if (text != nullptr) release(text);
  }
};

Value requestOnWorker(const std::string& text, NativeBufferAllocator* buffers) {
  SttLibrary library;
  const auto request = library.function<RequestFn>("zelvan_stt_request");
  // Looked up before the request is made, so that a library without it fails while there is no
  // returned text to release.
  const auto release = library.function<FreeFn>("zelvan_stt_free");
  const RequestBuffer buffer(*buffers, text);
  // Declared after `buffer` and so destroyed first: the answer is released while the request text
  // still exists.
  const ReturnedText answer{request(buffer.get()), release};
  if (answer.text == nullptr) throw NativeStateError("Native ASR returned no response");
  auto parsed = core::json::parse(answer.text);
  if (!parsed) throw std::runtime_error("The speech-to-text answer is not JSON.");
  if (!parsed->is_object()) throw std::runtime_error("The speech-to-text answer is not an object.");
  return std::move(*parsed);
}

bool actionOnWorker(const char* name) {
  SttLibrary library;
  library.function<ActionFn>(name)();
  return true;
}

QCoro::Task<bool> libraryAction(const char* name) {
  // The bound call keeps the pointer, not the characters, so `name` must outlive the worker; the
  // callers pass string literals.
  return onShortLivedWorker<bool>(std::bind(actionOnWorker, name));
}

[[noreturn]] void wrongKind(const char* member) {
  throw std::runtime_error(std::string("The speech-to-text answer's \"") + member + "\" has the wrong kind.");
}

QString textMember(const Value& answer, const char* member) {
  const Value* value = answer.find(member);
  // A missing member and one of another type end in the same failure.
  if (value == nullptr || !value->is_string()) wrongKind(member);
  return QString::fromStdString(value->as_string());
}

// A time in units of 10 ms, truncated, as milliseconds.
std::chrono::milliseconds centiseconds(const Value& segment, const char* member) {
  const Value* value = segment.find(member);
  const auto number = value != nullptr ? value->to_double() : std::nullopt;
  // The limit keeps the conversion and the multiplication in range: 1e15 times 10 is 1e16, well
  // within 64 bits. Without the finite test a NaN would pass, as it compares false with the limit.
  if (!number || !std::isfinite(*number) || std::fabs(*number) > 1e15) wrongKind(member);
  // The fraction goes before the multiplication: 123.9 becomes 123 and then 1230 ms, not 1239.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(*number)) * 10);
}

WhisperResponse readResponse(const Value& answer) {
  WhisperResponse response;
  response.type = textMember(answer, "@type");
  response.text = textMember(answer, "text");
  const Value* segments = answer.find("segments");
  // No "segments" member leaves the optional empty, while an empty array gives an empty list, so
  // callers can tell the two apart. A null member is refused as the wrong kind.
  if (segments == nullptr) return response;
  if (!segments->is_array()) wrongKind("segments");
  response.segments.emplace();
  for (const Value& segment : segments->as_array()) {
    // One malformed segment fails the whole answer; no partial list is returned.
    if (!segment.is_object()) wrongKind("segments");
    response.segments->push_back({centiseconds(segment, "from_ts"), centiseconds(segment, "to_ts"),
                                  textMember(segment, "text")});
  }
  return response;
}

const char* vadModeText(WhisperVadMode mode) {
  switch (mode) {
    case WhisperVadMode::automatic:
      return "auto";
    case WhisperVadMode::enabled:
      return "enabled";
    case WhisperVadMode::disabled:
      break;
  }
  // Also reached by a value outside the three modes.
  return "disabled";
}

}  // namespace whisper_engine_native

using namespace whisper_engine_native;

std::optional<WhisperModel> whisperModelNamed(const std::optional<QString>& name) {
  static const std::pair<const char*, WhisperModel> kSizes[] = {
      {"tiny", WhisperModel::tiny},       {"base", WhisperModel::base},
      {"small", WhisperModel::small},     {"medium", WhisperModel::medium},
      {"large", WhisperModel::large},     {"largeV3Turbo", WhisperModel::largeV3Turbo},
      {"tinyEn", WhisperModel::tinyEn},   {"baseEn", WhisperModel::baseEn},
      {"smallEn", WhisperModel::smallEn}, {"mediumEn", WhisperModel::mediumEn}};
  if (!name) return std::nullopt;
  for (const auto& [text, model] : kSizes) {
    // The match is exact and case-sensitive: "largeV3Turbo" is found, "largev3turbo" is not. An
    // unknown name gives the same empty result as no name.
    if (*name == QLatin1String(text)) return model;
  }
  return std::nullopt;
}

QString whisperLibraryPath() {
  const QString configured = qEnvironmentVariable("ZELVAN_STT_LIBRARY");
  // A variable set to an empty string counts as not set. It is read again each time the library is
  // opened.
  if (!configured.isEmpty()) return configured;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/libzelvan_stt.so");
}

Value whisperRequestObject(const QString& modelPath, const WhisperRequest& r) {
  // Several keys differ from their field names, such as `translate` and "is_translate" or
  // `processors` and "n_processors", so renaming a field must leave its key alone. Strings go out
  // as UTF-8.
  Value request = Value::object();
  request.append("@type", "getTextFromWavFile");
  request.append("audio", r.audio.toStdString());
  request.append("model", modelPath.toStdString());
  request.append("is_translate", r.translate);
  request.append("threads", r.threads);
  request.append("is_verbose", r.verbose);
  request.append("language", r.language.toStdString());
  request.append("is_special_tokens", r.specialTokens);
  request.append("is_no_timestamps", r.noTimestamps);
  request.append("n_processors", r.processors);
  request.append("split_on_word", r.splitOnWord);
  request.append("no_fallback", r.noFallback);
  request.append("is_realtime", r.realtime);
  request.append("diarize", r.diarize);
  request.append("speed_up", r.speedUp);
  request.append("vad_mode", vadModeText(r.vadMode));
  request.append("vad_model_path", r.vadModelPath.toStdString());
  return request;
}

QCoro::Task<Value> whisperNativeRequest(Value request, NativeBufferAllocator& buffers) {
  auto text = core::json::write(request);
  // This is no coroutine, so the failure is thrown by the call itself, before a task exists.
  if (!text) throw std::runtime_error("The speech-to-text request cannot be written.");
  // The text moves into the bound call, but `buffers` goes as a bare pointer and must live until
  // the worker has finished.
  return onShortLivedWorker<Value>(std::bind(requestOnWorker, std::move(*text), &buffers));
}

// Construction does not claim the library; the first `transcribe` does.
WhisperEngine::WhisperEngine(WhisperModel, NativeBufferAllocator& buffers) : buffers_(buffers) {}

WhisperEngine::~WhisperEngine() {
  // A holder that goes without disposing leaves no slot naming it.
  if (activeEngine == this) activeEngine = nullptr;
}

bool WhisperEngine::holdsLibrary() const { return activeEngine == this; }

bool WhisperEngine::libraryHeld() { return activeEngine != nullptr; }

QCoro::Task<WhisperResponse> WhisperEngine::transcribe(QString modelPath, WhisperRequest request) {
  // No wait lies between this test and the claim below, so another engine on the same thread
  // cannot slip in between them.
  if (activeEngine != nullptr && activeEngine != this) throw NativeStateError("Whisper is already in use");
  activeEngine = this;
  const Value answer = co_await whisperNativeRequest(whisperRequestObject(modelPath, request), buffers_);
  const Value* language = answer.find("language");
  if (language != nullptr && !language->is_null() && !language->is_string()) wrongKind("language");
  // Set before the text is tested, so an answer without text still updates it; an answer with no
  // language clears the earlier one.
  detectedLanguage_ = language != nullptr && language->is_string()
                          ? std::optional<QString>(QString::fromStdString(language->as_string()))
                          : std::nullopt;
  const Value* text = answer.find("text");
  // Tested ahead of `readResponse`, which would report a missing text as a member of the wrong
  // kind rather than as a failed transcription.
  if (text == nullptr || text->is_null()) throw NativeStateError("Native transcription failed");
  co_return readResponse(answer);
}

QCoro::Task<> WhisperEngine::abort() {
  if (activeEngine != this) co_return;
  // Runs on a worker of its own, so it need not wait for a request in progress. The slot stays
  // taken.
  co_await libraryAction("zelvan_stt_abort");
}

QCoro::Task<> WhisperEngine::dispose() {
  if (activeEngine != this) co_return;
  try {
    // The slot is cleared after the release has ended, so until then another engine is still
    // refused.
    co_await libraryAction("zelvan_stt_release");
  } catch (...) {
    // The slot is compared again because it may have changed during the wait: a second `dispose`
    // can have cleared it and another engine claimed it, and that claim must stand.
    if (activeEngine == this) activeEngine = nullptr;
    throw;
  }
  if (activeEngine == this) activeEngine = nullptr;
}

}  // namespace zelvan::ui
