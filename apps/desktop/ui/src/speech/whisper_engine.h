// Speech recognition with the installed whisper-family model, through the
// speech-to-text library (libzelvan_stt.so beside the program): one JSON
// request in, one JSON answer out, each call on a short-lived thread. Only
// one engine at a time holds the library, from its first transcription to
// its dispose.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include "engine/native_bindings.h"
#include "json/value.h"

namespace zelvan::ui {

enum class WhisperModel { tiny, base, small, medium, large, largeV3Turbo, tinyEn, baseEn, smallEn, mediumEn };

// The model size named by a "whisper_model" setting, when it names one.
std::optional<WhisperModel> whisperModelNamed(const std::optional<QString>& name);

enum class WhisperVadMode { automatic, disabled, enabled };

struct WhisperRequest {
  QString audio;  // a 16 kHz mono 16-bit WAV file
  bool translate = false;
  int threads = 1;
  bool verbose = false;
  QString language = QStringLiteral("auto");
  bool specialTokens = false;
  bool noTimestamps = false;
  int processors = 1;
  bool splitOnWord = false;
  bool noFallback = false;
  bool realtime = false;
  bool diarize = false;
  bool speedUp = false;
  WhisperVadMode vadMode = WhisperVadMode::disabled;
  QString vadModelPath;
};

struct WhisperSegment {
  std::chrono::milliseconds start{0};
  std::chrono::milliseconds end{0};
  QString text;
};

struct WhisperResponse {
  QString type;
  QString text;
  std::optional<QString> language;
  std::optional<std::vector<WhisperSegment>> segments;  // when the answer has them
};

// ZELVAN_STT_LIBRARY when set, else libzelvan_stt.so beside the program.
QString whisperLibraryPath();

// The request text of `request` for the model file `modelPath`.
core::json::Value whisperRequestObject(const QString& modelPath, const WhisperRequest& request);

// Sends one request to the library on a short-lived thread: a fresh
// NUL-terminated copy of its text, wiped and freed on every path, and the
// returned text released. Fails NativeStateError "Native ASR returned no
// response" on a null answer; an answer that is not an object fails too.
QCoro::Task<core::json::Value> whisperNativeRequest(core::json::Value request, NativeBufferAllocator& buffers);

class WhisperEngine {
 public:
  explicit WhisperEngine(WhisperModel model, NativeBufferAllocator& buffers = NativeBufferAllocator::heap());
  ~WhisperEngine();
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  // Claims the library (NativeStateError "Whisper is already in use" while
  // another engine holds it) and recognises the request's audio. Fails
  // NativeStateError "Native transcription failed" on an answer without
  // "text", and std::runtime_error on a member of the wrong kind.
  QCoro::Task<WhisperResponse> transcribe(QString modelPath, WhisperRequest request);
  // Asks the library to stop the running request; only the holder's abort
  // reaches it.
  QCoro::Task<> abort();
  // Asks the library to release its models and frees the slot, also when
  // the release fails; only the holder's dispose does anything.
  QCoro::Task<> dispose();

  const std::optional<QString>& detectedLanguage() const { return detectedLanguage_; }
  bool holdsLibrary() const;
  // Whether any engine holds the library.
  static bool libraryHeld();

 private:
  NativeBufferAllocator& buffers_;
  std::optional<QString> detectedLanguage_;
};

}  // namespace zelvan::ui
