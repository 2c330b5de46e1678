// The provisional transcript shown while a recording runs: the journalled
// audio read back from the engine chunk by chunk, gathered into windows of
// at most 8 seconds and recognised on this device with the installed
// Whisper and voice-activity models. It always yields to the recording and
// to other local work, and every recognition is admitted by the engine's
// live budget.
#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/lifetime.h"
#include "engine/storage_scheduler.h"
#include "generation/device_resources.h"
#include "json/value.h"
#include "speech/live_preview.h"
#include "speech/whisper_engine.h"

namespace zelvan::ui {

class NotebookApi;

// The recogniser of the preview's windows over one `WhisperEngine`.
class WhisperLiveAsr {
 public:
  // The segments of a window file: "start_ms", "end_ms", "text" and
  // "source_language" (the window's language, or null).
  QCoro::Task<std::vector<core::json::Value>> transcribe(QString wavPath, core::json::Value settings);
  QCoro::Task<> cancel();
  QCoro::Task<> close();

 private:
  std::shared_ptr<WhisperEngine> engine_;
};

// 44 bytes of a 16 kHz mono 16-bit WAV header, then the bytes.
QByteArray _wav(const QByteArray& pcm);

class LiveTranscriptionPreview final : public LiveTranscription {
 public:
  using Snapshot = std::function<LiveCaptureSnapshot()>;
  using Settings = std::function<core::json::Value()>;
  using Test = std::function<bool()>;

  static constexpr std::chrono::milliseconds kPollInterval{250};
  static constexpr std::chrono::milliseconds kBudgetWatch{500};
  static constexpr int kReadsPerStep = 8;
  static constexpr qsizetype kLargestChunk = 65536;
  static constexpr qsizetype kWindowBytes = 256000;
  static constexpr std::int64_t kWindowAgeNs = 4'000'000'000;
  static constexpr std::int64_t kMostPendingBytes = 32000;
  static constexpr std::size_t kSegmentsPerWindow = 128;
  static constexpr std::int64_t kEndToleranceMs = 100;
  static constexpr qsizetype kLongestText = 4096;
  static constexpr std::size_t kMostSegments = 64;
  static constexpr qsizetype kMostCharacters = 16000;

  // The backend, clock and functions must outlive the preview; the
  // recogniser's windows go to "scratch" under `root`.
  LiveTranscriptionPreview(NotebookApi& backend, channel::Clock& clock, Snapshot captureSnapshot, Settings settings,
                           Test workAvailable, Test otherWorkRunning, QString root, ResourceReader resources);
  ~LiveTranscriptionPreview() override;

  void observe() override;
  void memoryPressure() override;
  bool enabled() const override { return enabled_; }
  void setEnabled(bool enabled) override;
  QString description() const override;
  bool acceptsTranslation() const override;
  std::optional<QString> recordingId() const override { return recordingId_; }
  std::vector<core::json::Value> segments() const override { return segments_; }
  bool occupied() const override { return asr_ != nullptr || running_.has_value() || releasing_.has_value(); }
  QCoro::Task<> stop() override;
  QCoro::Task<> shutdown() override;
  void dispose() override { removeListeners(); }

  // One step when allowed; the poll timer's tick.
  QCoro::Task<> poll();
  const QString& state() const { return state_; }
  static constexpr bool supported = true;

 private:
  struct Window;

  bool _allowed(std::uint64_t gen) const;
  std::function<bool()> allowance(std::uint64_t gen) const;
  void _cancel(const QString& state, bool force = false);
  void _clearWindow(bool rewind);
  QCoro::Task<> _releaseAsr();
  QCoro::Task<> releaseLater(std::shared_ptr<WhisperLiveAsr> asr, Latch done);
  QCoro::Task<core::json::Value> _call(core::json::Value command, std::uint64_t gen);
  QCoro::Task<core::json::Value> _check(std::uint64_t gen, std::int64_t bytes, bool running);
  QCoro::Task<> _step(std::uint64_t gen);
  QCoro::Task<> stepBody(std::uint64_t gen, std::shared_ptr<Window> window);
  QCoro::Task<> recognise(std::uint64_t gen, std::shared_ptr<Window> window, core::json::Value settings,
                          QString key);
  QCoro::Task<> runStep(std::uint64_t gen, Latch done);
  QCoro::Task<> watchTick(std::uint64_t gen, std::int64_t bytes);
  // Moves a "ready" chunk into the window; whether the window is due. A
  // chunk that does not continue the window is left for the next one.
  bool takeChunk(const core::json::Value& answer, bool& gap);
  bool windowOld() const;
  Checkpoint cancelStep(std::uint64_t gen) const;
  void startWatch(std::uint64_t gen, std::int64_t bytes);
  void stopWatch();
  void commitSegments(const std::vector<core::json::Value>& results, qsizetype windowBytes, std::int64_t startNs);
  void setState(const QString& state);
  std::int64_t elapsedNs() const { return clock_.monotonicNs() - startedNs_; }

  NotebookApi& backend_;
  channel::Clock& clock_;
  Snapshot snapshot_;
  Settings settings_;
  Test workAvailable_;
  Test otherWorkRunning_;
  QString root_;
  ResourceReader resources_;
  std::int64_t startedNs_ = 0;
  // Ended first on destruction, for the preview's waits and timers.
  LifetimeAnchor life_;

  bool enabled_ = false;
  bool disposed_ = false;
  bool stopped_ = false;
  bool captureEnded_ = false;
  bool finished_ = false;
  std::uint64_t generation_ = 0;
  std::optional<QString> recordingId_;
  std::int64_t readSequence_ = 0;
  qsizetype readOffset_ = 0;
  std::int64_t windowStartNs_ = 0;
  std::int64_t windowEndNs_ = 0;
  std::int64_t windowStartSequence_ = 0;
  qsizetype windowStartOffset_ = 0;
  std::optional<std::int64_t> windowStartedAt_;
  QByteArray pcm_;
  std::vector<core::json::Value> segments_;
  QString state_ = QStringLiteral("off");
  std::optional<channel::Clock::TimerId> pollTimer_;
  std::optional<channel::Clock::TimerId> watchTimer_;
  bool watchChecking_ = false;
  std::optional<Latch> running_;
  std::optional<Latch> releasing_;
  std::shared_ptr<WhisperLiveAsr> asr_;
  QString asrKey_;
  std::int64_t modelBytes_ = 0;
};

// The streaming preview models of this platform, where none is ever
// installed: the preview always takes the windowed path.
class DesktopStreamingPreviewModels final : public StreamingPreviewModels {
 public:
  QCoro::Task<> refresh() override;
  // Fails on a later turn with "Streaming preview model is not installed".
  QCoro::Task<std::unique_ptr<PcmPreview>> open() override;
  // Whether a streaming preview model is installed, remembered until the
  // next refresh.
  bool installed();

 private:
  std::optional<bool> installed_;
};

}  // namespace zelvan::ui
