// Two voice tracks from a saved recording, on this device: the engine opens
// a voice group of two tracks and renders the recording's audio to a
// temporary WAV file, the speaker library writes one WAV file per voice on
// a worker thread, and both files, checked strictly, are streamed back into
// the group's tracks in parts. An unfinished group is cancelled and every
// temporary file removed, so the original and earlier tracks stay as they
// were.
#pragma once

#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/storage_scheduler.h"
#include "generation/device_resources.h"
#include "json/value.h"
#include "speech/separation_engine.h"
#include "speech/separation_model.h"
#include "speech/speaker_work.h"

namespace zelvan::ui {

struct VoiceSeparationOptions {
  // A binding of the service's own when none is given.
  NativeSeparationEngine* engine = nullptr;
  SeparationModelSpec model = SeparationModelSpec::builtIn();
  ResourceReader resources;
  // Hashes a model file; cooperativeFileHash when none is given.
  VerifiedModelFiles::Hasher hasher;
};

class VoiceSeparation final : public SpeakerWork {
 public:
  // Audio bytes of one "voice_part".
  static constexpr std::int64_t kPartBytes = 32768;
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  // The backend and the clock outlive the service.
  VoiceSeparation(NotebookApi& backend, channel::Clock& clock, VoiceSeparationOptions options);
  ~VoiceSeparation() override;

  bool available() const;
  // Starts a run over the note unless one runs (the speaker count is not
  // used); completes when the run ends, which never fails.
  QCoro::Task<> start(QString noteId, core::json::Value settings, std::optional<int> speakers = std::nullopt) override;
  QCoro::Task<> cancel(std::optional<QString> reason = std::nullopt) override;
  bool running() const override { return running_; }
  std::optional<QString> reason() const override { return reason_; }
  void dispose() override;

  const QString& noteId() const { return noteId_; }
  double progress() const { return progress_; }
  const QString& status() const { return status_; }
  std::int64_t completedRuns() const { return completedRuns_; }
  std::int64_t uncertainTransitions() const { return uncertainTransitions_; }
  std::int64_t clippedSamples() const { return clippedSamples_; }

  // Checks an output file of `samples` samples: its length and its 44-byte
  // header (FormatError otherwise).
  static void validateWav(QFile& file, std::int64_t samples);

 private:
  struct Run;
  QCoro::Task<> run(QString noteId, core::json::Value settings, std::shared_ptr<CooperativeWork> work, Latch finished);
  QCoro::Task<> runSteps(std::shared_ptr<Run> state, QString noteId, core::json::Value settings);
  QCoro::Task<> upload(std::shared_ptr<Run> state, QString path, QString trackId, int index, std::int64_t samples);
  QCoro::Task<> cleanUp(std::shared_ptr<Run> state);
  QCoro::Task<core::json::Value> audio(core::json::Value command);
  InferenceGuard::PressureCallback pressureCallback();
  std::function<void()> progressTick(std::shared_ptr<Run> state, std::uint64_t job);
  static Checkpoint checkpointOf(std::shared_ptr<CooperativeWork> work);
  void setStatus(const QString& status);

  NotebookApi& backend_;
  channel::Clock& clock_;
  std::unique_ptr<NativeSeparationEngine> ownEngine_;
  NativeSeparationEngine& engine_;
  SeparationModelSpec model_;
  ResourceReader resources_;
  VerifiedModelFiles::Hasher hasher_;

  bool running_ = false;
  QString noteId_;
  double progress_ = 0;
  QString status_;
  std::optional<QString> reason_;
  std::int64_t completedRuns_ = 0;
  std::int64_t uncertainTransitions_ = 0;
  std::int64_t clippedSamples_ = 0;
  std::shared_ptr<CooperativeWork> work_;
  std::optional<Latch> finished_;
  std::shared_ptr<Run> run_;
};

}  // namespace zelvan::ui
