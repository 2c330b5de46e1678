// Meaning search: the notebook's search entries are embedded one at a time
// on the device and their vectors committed to the engine, and a search
// text is embedded to ask the engine for a meaning-aware page. Every
// embedding is admitted by an inference guard and runs only once both model
// files match their pins; after any failure the indexer rests 30 seconds.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_failure.h"
#include "generation/device_resources.h"
#include "json/value.h"
#include "search/text_embedding_engine.h"

namespace zelvan::ui {

// The built-in embedding model: its identifier, the digests its two files
// must have, and their sizes.
struct SearchEmbeddingSpec {
  QString modelId;
  QString modelSha256;
  QString tokenizerSha256;
  std::int64_t modelBytes = 23026053;
  std::int64_t tokenizerBytes = 466247;

  // The build's pins.
  static SearchEmbeddingSpec builtIn();
};

// Reads a file's SHA-256 in lowercase hexadecimal off the main worker,
// awaiting `step` between pieces; a failure of the step ends it.
using FileHasher = std::function<QCoro::Task<QString>(QString path, std::function<QCoro::Task<>()> step)>;

class SemanticSearch {
 public:
  using CurrencyTest = std::function<bool()>;
  // Sends a search command (the map under "command") while `current` holds.
  using CommandFunction =
      std::function<QCoro::Task<core::json::Value>(core::json::Value command, CurrencyTest current)>;
  using StatusFunction = std::function<void(const core::json::Value& status)>;
  using MessageFunction = std::function<void(std::optional<QString> message)>;
  using SettingsSource = std::function<core::json::Value()>;

  struct Services {
    ResourceReader readResources;
    FileHasher hashFile;
    channel::Clock& clock;
    SearchEmbeddingSpec spec = SearchEmbeddingSpec::builtIn();
  };

  static constexpr std::int64_t kDeferralMs = 30'000;
  static constexpr std::int64_t kGuardedBytes = 23'492'300;

  SemanticSearch(std::function<bool()> permitted, NotebookApi& backend, CommandFunction command,
                 NativeTextEmbeddingEngine& engine, MessageFunction message, SettingsSource settings,
                 StatusFunction status, Services services);
  SemanticSearch(const SemanticSearch&) = delete;
  SemanticSearch& operator=(const SemanticSearch&) = delete;

  // The model is pinned and installed and the platform has the library.
  bool ready() const;
  // Ready, permitted and not resting after a failure.
  bool canWork() const;
  // One entry embedded and committed, when the indexer may work.
  QCoro::Task<> indexOne();
  // A meaning-aware page, or none (exact words answer instead).
  QCoro::Task<std::optional<core::json::Value>> query(QString text, core::json::Value filter, std::int64_t limit,
                                                      std::int64_t offset, std::optional<QString> snapshot);
  void cancel();
  // Ends a rest after a failure.
  void retry();
  QCoro::Task<> yieldToForeground();
  QCoro::Task<> shutdown();
  bool running() const { return running_ != nullptr; }

 private:
  using Work = std::function<QCoro::Task<std::optional<core::json::Value>>(
      std::uint64_t job, int threads, core::json::Value settings, CurrencyTest current)>;
  struct Run;

  QString configuration() const;
  void defer();
  std::int64_t nowMs() const;
  CurrencyTest currencyTest();
  InferenceGuard::PressureCallback pressureCallback();
  Work indexWork(core::json::Value item);
  Work queryWork(QString text, core::json::Value filter, std::int64_t limit, std::int64_t offset,
                 std::optional<QString> snapshot);
  QCoro::Task<std::optional<core::json::Value>> run(Work work);
  QCoro::Task<> waitForRunning();
  QCoro::Task<> verify(QString path, QString digest, std::int64_t size, CurrencyTest current);
  QCoro::Task<TextEmbeddingResult> embed(std::uint64_t job, int threads, const core::json::Value& settings,
                                         QString text, bool query);
  QCoro::Task<std::optional<core::json::Value>> indexEntry(core::json::Value item, std::uint64_t job, int threads,
                                                           core::json::Value settings, CurrencyTest current);
  QCoro::Task<std::optional<core::json::Value>> queryEntry(QString text, core::json::Value filter, std::int64_t limit,
                                                           std::int64_t offset, std::optional<QString> snapshot,
                                                           std::uint64_t job, int threads, core::json::Value settings,
                                                           CurrencyTest current);
  void finishJob(std::uint64_t job);

  std::function<bool()> permitted_;
  NotebookApi& backend_;
  CommandFunction command_;
  NativeTextEmbeddingEngine& engine_;
  MessageFunction message_;
  SettingsSource settings_;
  StatusFunction status_;
  Services services_;
  std::int64_t startedNs_;
  std::shared_ptr<Run> running_;
  std::optional<std::uint64_t> openJob_;
  std::uint64_t generation_ = 0;
  bool shutDown_ = false;
  bool engineReleased_ = false;
  std::map<QString, QString> verified_;
  std::int64_t deferredUntilMs_ = 0;
  std::optional<QString> deferredConfiguration_;
};

}  // namespace zelvan::ui
