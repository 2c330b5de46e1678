// Noise reduction of a saved recording on this device: the engine makes a
// cleaned track and fills it step by step while this service asks for one
// step after another. Any part of the app holds it paused under a named
// reason; it goes on only while no reason is held.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/cooperative_work.h"
#include "engine/storage_scheduler.h"
#include "speech/audio_enhancement_service.h"

namespace zelvan::ui {

class AudioEnhancement final : public AudioEnhancementService {
 public:
  // The backend and the clock outlive the service.
  AudioEnhancement(NotebookApi& backend, channel::Clock& clock);
  ~AudioEnhancement() override;

  // Starts a run over the note unless one runs (paused while a reason is
  // held); completes when the run ends, which never fails.
  QCoro::Task<> start(QString noteId) override;
  void pause(const QString& reason = QStringLiteral("operation")) override;
  void resume(const QString& reason = QStringLiteral("operation")) override;
  QCoro::Task<> cancel() override;
  bool running() const override { return running_; }
  void dispose() override;

  bool paused() const override { return work_ && work_->paused(); }
  const std::set<QString>& pauseReasons() const { return reasons_; }
  QString noteId() const override { return noteId_; }
  double progress() const override { return progress_; }
  std::optional<QString> reason() const override { return reason_; }
  std::int64_t completedRuns() const override { return completedRuns_; }

 private:
  QCoro::Task<> run(QString noteId, std::shared_ptr<CooperativeWork> work, Latch finished);

  NotebookApi& backend_;
  channel::Clock& clock_;
  std::set<QString> reasons_;
  std::shared_ptr<CooperativeWork> work_;
  bool running_ = false;
  QString noteId_;
  double progress_ = 0;
  std::optional<QString> reason_;
  std::int64_t completedRuns_ = 0;
  std::optional<Latch> finished_;
};

}  // namespace zelvan::ui
