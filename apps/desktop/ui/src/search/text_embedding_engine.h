// Sentence embeddings on the device: the engine's tokenizer cuts a text into
// windows of token ids and the speaker library's embedding model turns them
// into vectors of 384 numbers. Each embedding runs on a thread of its own,
// which reads and checks the model file, tokenizes and embeds; the
// library's job carries the cancellation into both. The engine owns those
// threads: a job's end reaches it only while it exists, and its awaiter
// hears the worker's answer on a later turn, whatever became of the engine.
#pragma once

#include <QCoro/QCoroTask>
#include <QLibrary>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/native_bindings.h"
#include "engine/storage_failure.h"

namespace zelvan::ui {

struct TextEmbeddingChunk {
  std::int64_t startByte = 0;  // UTF-8 bytes of the embedded text
  std::int64_t endByte = 0;
  std::vector<float> vector;  // 384 finite values
};

struct TextEmbeddingResult {
  std::vector<TextEmbeddingChunk> chunks;  // in the library's order
};

// Whether the embedding library exists for a platform ("windows", "linux",
// "android", "macos", "ios") and processor ("x86_64", "arm64").
bool textEmbeddingSupportsAbi(const QString& platform, const QString& processor);
// The library: QUADREL_TEXT_EMBEDDING_LIBRARY when set, else
// libquadrel_rudozazirer.so beside the running program.
QString textEmbeddingLibraryPath();
// The failure of a code, with the message the screens show for it.
StorageFailure textEmbeddingFailure(const QString& code);

class NativeTextEmbeddingEngine {
 public:
  static constexpr std::int64_t kModelBytes = 23026053;
  static constexpr int kDimensions = 384;
  static constexpr int kWindowSlots = 256;

  // `modelSha256` is the digest the model file must have.
  NativeTextEmbeddingEngine(NativeBindings& bindings, QString modelSha256);
  ~NativeTextEmbeddingEngine();
  NativeTextEmbeddingEngine(const NativeTextEmbeddingEngine&) = delete;
  NativeTextEmbeddingEngine& operator=(const NativeTextEmbeddingEngine&) = delete;

  bool supported() const;
  // A new job; "busy" while the library has one open.
  std::uint64_t begin();
  // Embeds `text` (a query: at most 512 bytes, answered as one vector)
  // with the model file, on a thread of its own. An engine destroyed
  // meanwhile cancels the job and waits for its worker to stop; the
  // answer is still the worker's.
  QCoro::Task<TextEmbeddingResult> process(std::uint64_t job, QString modelPath, bool query, QString text, int threads,
                                           QString tokenizerPath);
  void cancel(std::uint64_t job);
  void finish(std::uint64_t job);
  // Cancels and finishes every open job; final. A running worker ends
  // at its next check of the cancellation.
  void dispose();

 private:
  struct Worker;

  QLibrary& library();
  void* resolve(const char* name);
  void clearTokenizer();
  // The end of a job's worker: the thread is reaped, the library's job
  // told, and the awaiter answered on the next turn.
  void ended(std::uint64_t job);

  NativeBindings& bindings_;
  QString modelSha256_;
  std::unique_ptr<QLibrary> library_;
  std::set<std::uint64_t> open_;
  std::map<std::uint64_t, std::unique_ptr<Worker>> running_;
  bool disposed_ = false;
  // Receives the workers' ends; one not yet received goes with it.
  QObject context_;
};

}  // namespace zelvan::ui
