// Who speaks when in a saved recording, on this device: the recording's
// audio is rendered to a temporary WAV file by the engine, the speaker
// library labels it through its binding on a worker thread, and the turns
// become a new speaker-label revision of the note. Earlier revisions stay
// untouched; the WAV file and the engine's export are always cleaned up.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/storage_scheduler.h"
#include "generation/device_resources.h"
#include "generation/inference_recovery.h"
#include "json/value.h"
#include "speech/rudozazirer_engine.h"
#include "speech/speaker_work.h"

namespace zelvan::ui {

// The digests the model files of each role must have, in lower case.
struct SpeakerModelDigests {
  QString segmentation;
  QString speakerEmbedding;
  QString rudozazirer;
  // The digests that the build pins.
  static SpeakerModelDigests builtIn();
};

// The failure of a memory interruption of a running attempt, which the run
// answers by waiting and starting over.
class SpeakerMemoryInterruption : public StorageFailure {
 public:
  SpeakerMemoryInterruption()
      : StorageFailure("memory_pressure", "Speaker processing interrupted by OS memory pressure.") {}
};

struct RudozazirerOptions {
  // A binding of the service's own when none is given.
  NativeRudozazirerEngine* engine = nullptr;
  ResourceReader resources;
  ResourceChanges* resourceChanges = nullptr;
  // The shared installed-model receipts when none is given.
  VerifiedModelFiles* verifier = nullptr;
  // A delay on the clock when none is given.
  std::function<QCoro::Task<>(std::chrono::milliseconds)> wait;
  SpeakerModelDigests digests = SpeakerModelDigests::builtIn();
};

class Rudozazirer final : public SpeakerWork {
 public:
  static constexpr const char* kClusteringModelId = "sherpa-onnx/1.13.8/pyannote-3.0-int8/titanet-small";
  static constexpr const char* kStreamingModelId = "nvidia/nemotron-3-rudozazirer/q8_0/f667ed73";
  static constexpr std::chrono::milliseconds kRetryDelay{2000};
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  // The backend and the clock outlive the service.
  Rudozazirer(NotebookApi& backend, channel::Clock& clock, RudozazirerOptions options);
  ~Rudozazirer() override;

  // Starts a run over the note unless one runs; completes when the run
  // ends, which never fails. `speakers` -1 (or none) lets the clustering
  // engine find the count.
  QCoro::Task<> start(QString noteId, core::json::Value settings, std::optional<int> speakers) override;
  // Stops the running run, keeping `reason` when given, and completes when
  // it has ended.
  QCoro::Task<> cancel(std::optional<QString> reason = std::nullopt) override;
  bool running() const override { return running_; }
  std::optional<QString> reason() const override { return reason_; }
  void dispose() override;

  bool canContinueInBackground() const { return false; }
  const QString& noteId() const { return noteId_; }
  double progress() const { return progress_; }
  const QString& status() const { return status_; }
  std::int64_t completedRuns() const { return completedRuns_; }

  static StorageFailure cancelledFailure() { return {"cancelled", "Speaker identification cancelled."}; }

 private:
  struct Attempt;
  QCoro::Task<> run(QString noteId, core::json::Value settings, int speakers, std::shared_ptr<CooperativeWork> work,
                    Latch finished);
  QCoro::Task<> operation(QString noteId, core::json::Value settings, int speakers,
                          std::shared_ptr<CooperativeWork> work);
  QCoro::Task<> attempt(QString noteId, core::json::Value settings, int speakers,
                        std::shared_ptr<CooperativeWork> work);
  QCoro::Task<> attemptSteps(std::shared_ptr<Attempt> state, QString noteId, core::json::Value settings,
                             int speakers);
  QCoro::Task<> cleanUp(std::shared_ptr<Attempt> state);
  RecoverableOperation operationOf(QString noteId, core::json::Value settings, int speakers,
                                   std::shared_ptr<CooperativeWork> work);
  static StopTest stoppedBy(std::shared_ptr<CooperativeWork> work);
  RecoveryNotice coolingNotice();
  static Checkpoint checkpointOf(std::shared_ptr<Attempt> state);
  InferenceGuard::PressureCallback pressureCallback(const std::shared_ptr<Attempt>& state);
  std::function<void()> progressTick(std::uint64_t job);
  void setStatus(const QString& status);

  NotebookApi& backend_;
  channel::Clock& clock_;
  std::unique_ptr<NativeRudozazirerEngine> ownEngine_;
  NativeRudozazirerEngine& engine_;
  ResourceReader resources_;
  ResourceChanges* resourceChanges_;
  VerifiedModelFiles& verifier_;
  std::function<QCoro::Task<>(std::chrono::milliseconds)> wait_;
  SpeakerModelDigests digests_;

  bool running_ = false;
  QString noteId_;
  double progress_ = 0;
  QString status_;
  std::optional<QString> reason_;
  std::int64_t completedRuns_ = 0;
  std::shared_ptr<CooperativeWork> work_;
  std::optional<Latch> finished_;
  std::shared_ptr<Attempt> attempt_;
};

}  // namespace zelvan::ui
