// The controller's local jobs on this device's `LocalModels`: the
// controller runs notes, overviews and scope translations on the installed
// desktop model, and transcriptions with the local Whisper model, through
// them in place of its stand-in (the program sets them up).
#pragma once

#include <memory>

#include "local_models/local_models.h"
#include "local_models/model_jobs.h"
#include "translation/translation_job.h"

namespace zelvan::ui {

// `LocalModelJobs` over one `LocalModels`, which it owns.
class LocalModelsJobs final : public LocalModelJobs {
 public:
  explicit LocalModelsJobs(std::unique_ptr<LocalModels> models);

  LocalModels& models() const { return *models_; }

  QCoro::Task<> transcribe(Note note, core::json::Value settings, AfterTranscription after, Stopped stopped) override;
  // `LocalModels._generate`; while it runs, a notes job runs.
  QCoro::Task<> generate(core::json::Value settings, std::optional<QString> documentId,
                         std::optional<QString> notebookId) override;
  QCoro::Task<> generateAdaptivePrepared(core::json::Value settings, TranslationPrepare prepare,
                                         TranslationSave save) override;
  bool running() const override { return models_->busy(); }
  // A live translation is the job that holds a keep-running test.
  bool runningLiveTranslation() const override { return models_->busy() && bool(models_->keepRunning); }
  void setPausedForCapture(bool paused) override { models_->setCapturePriority(paused); }
  bool pausedForCapture() const override { return models_->capturePriority(); }
  QCoro::Task<> cancel(bool resourcePressure = false) override { return models_->cancel(resourcePressure); }
  // Starts the models' own memory release; what it stops ends in its job.
  void memoryPressure() override;
  bool runningNotesJob() const override { return notesJob_; }
  ProcessingLifetime& lifetime() override { return models_->lifetime(); }
  QCoro::Task<> translateLive(core::json::Value settings, std::vector<QString> sentences, QString targetLanguage,
                              std::function<bool()> keepGoing, LiveTranslated onTranslated) override {
    return models_->translateLive(std::move(settings), std::move(sentences), std::move(targetLanguage),
                                  std::move(keepGoing), std::move(onTranslated));
  }

 private:
  std::unique_ptr<LocalModels> models_;
  bool notesJob_ = false;
};

}  // namespace zelvan::ui
