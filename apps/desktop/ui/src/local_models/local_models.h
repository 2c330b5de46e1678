// The one object through which the user interface runs AI work on this
// device: one job at a time, yielding to recordings, model files used only
// once their digests match their pins, every job admitted by its own
// inference guard, and the note jobs resumed with smaller parts after a
// stop by memory or heat. It also tells paired devices which models this
// desktop can run now.
#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/cooperative_work.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "generation/device_resources.h"
#include "generation/generation_session.h"
#include "generation/inference_recovery.h"
#include "generation/processing_background_notice.h"
#include "generation/processing_selector_inputs.h"
#include "json/value.h"
#include "local_models/local_llama_job.h"
#include "records/note.h"
#include "speech/transcription_windows.h"
#include "speech/whisper_engine.h"

Q_DECLARE_LOGGING_CATEGORY(zelvanLocal)

namespace zelvan::ui {

class NotebookApi;

// The choices that run on this device for the settings: the installed
// desktop model while "notes_model" is "gguf", none otherwise.
std::vector<LocalModelChoice> localModelChoices(const core::json::Value& settings);

class LocalModels : public QObject {
  Q_OBJECT

 public:
  using Progress = std::function<void(const QString&)>;
  // The desktop model's plan for a reading: settings, model bytes, model
  // path, projector bytes, reading.
  using DesktopPlan = std::function<QCoro::Task<core::json::Value>(
      core::json::Value settings, std::int64_t modelBytes, QString modelPath, std::int64_t projectorBytes,
      core::json::Value reading)>;
  // Takes an offer map and answers {"done", "prepared"}.
  using OfferPrepare = std::function<QCoro::Task<core::json::Value>(core::json::Value offer)>;
  // Stores one finished part: the prepared answer, its index, its text, the offer id.
  using PartSave = std::function<QCoro::Task<>(core::json::Value prepared, std::int64_t part, QString text,
                                               QString offerId)>;
  // One try of a recovery loop with its settings, admitted plan and sizing.
  using Attempt = std::function<QCoro::Task<>(core::json::Value settings, core::json::Value plan,
                                              InferenceSizing& sizing)>;
  // Run once a recording's transcript is stored.
  using AfterTranscription = std::function<QCoro::Task<>()>;
  // Told why the processing lifetime stopped the work.
  using Stopped = std::function<void(const QString& reason)>;
  // A 16 kHz mono 16-bit WAV file and its sample count.
  struct Audio {
    QString path;
    std::int64_t samples = 0;
  };
  using PrepareAudio = std::function<QCoro::Task<Audio>()>;
  using CreateWhisper = std::function<std::unique_ptr<WhisperEngine>(WhisperModel model)>;

  static constexpr std::int64_t kWhisperChunkBytes = 32768;
  static constexpr std::int64_t kSampleRate = 16000;
  // The smallest window an admitted budget grants (30 s), or the rest.
  static constexpr std::int64_t kLeastWindowSamples = 480000;
  static constexpr std::int64_t kDefaultMinimumContext = 2048;

  // The backend, clock and resource reader must outlive the object. Without
  // a plan the desktop model is placed by `desktopGgufPlan`. A job still
  // running when the object goes is cancelled and ends at its next step
  // with the stop failure, touching nothing of the object.
  // Without `createWhisper` the recogniser is the speech library's.
  LocalModels(NotebookApi& backend, Progress onProgress, channel::Clock& clock, ResourceReader resources,
              DesktopPlan plan = {}, std::unique_ptr<ProcessingLifetime> lifetime = {},
              CreateWhisper createWhisper = {});
  ~LocalModels() override;
  LocalModels(const LocalModels&) = delete;
  LocalModels& operator=(const LocalModels&) = delete;

  // The notes of a document (or the overview of a notebook) as a resumable
  // engine generation job.
  QCoro::Task<> _generate(core::json::Value settings, std::optional<QString> documentId,
                          std::optional<QString> notebookId);
  // A scope's translation prepared by the caller, part by part.
  QCoro::Task<> generateAdaptivePrepared(core::json::Value settings, OfferPrepare prepare, PartSave savePart);
  // A paired device's job: once, within the smaller of the requested and
  // the admitted context.
  QCoro::Task<> generatePrepared(core::json::Value settings, core::json::Value input, std::int64_t requestedContext,
                                 GenerationSession::CheckpointFunction onCheckpoint);

  // Translates sentences of the live transcript while a recording runs,
  // for as long as `allowed` holds; each sentence is handed to
  // `onTranslated` once all of its parts are done.
  using LiveTranslated = std::function<void(const QString& source, const QString& translation)>;
  QCoro::Task<> translateLive(core::json::Value settings, std::vector<QString> sentences, QString language,
                              std::function<bool()> allowed, LiveTranslated onTranslated);

  // Transcribes a saved recording window by window into its resumable
  // engine job, marks it failed when that fails, and removes the rendered
  // audio at the end.
  QCoro::Task<> transcribe(Note note, core::json::Value settings, AfterTranscription afterTranscription,
                           Stopped onStopped);
  // A paired device's audio file, from its start and without a job record.
  QCoro::Task<std::vector<core::json::Value>> transcribePrepared(core::json::Value settings, QString path,
                                                                 std::int64_t samples);
  QCoro::Task<std::vector<core::json::Value>> _whisperJob(core::json::Value settings, PrepareAudio prepareAudio,
                                                          AfterTranscription afterTranscription, Stopped onStopped,
                                                          std::optional<QString> recordingId);
  // The language most of the last finished transcription was in.
  const std::optional<QString>& detectedLanguage() const { return detectedLanguage_; }
  const WhisperEngine* whisperEngine() const { return whisperEngine_.get(); }

  // Stops the running job; with `resourcePressure` the note jobs may resume.
  QCoro::Task<> cancel(bool resourcePressure = false);
  // The operating system wants memory back.
  QCoro::Task<> memoryPressure();

  // This desktop's offers for the settings: the notes offer, then Whisper.
  QCoro::Task<core::json::Value> noteOffers(core::json::Value settings);
  static QString notesOfferId(const core::json::Value& settings, const QString& kind);
  static QString whisperOfferId(const core::json::Value& settings, bool vad);

  static QString budgetKind(const QString& kind, const QString& digest, bool useGpu);
  static bool _ggufHasProjector(const core::json::Value& settings);

  bool busy() const { return busy_; }
  bool capturePriority() const { return capturePriority_; }
  void setCapturePriority(bool priority);
  // Set by the live translation for the length of its job.
  std::function<bool()> keepRunning;
  bool cancelled() const { return cancelled_; }
  bool stopRequested() const { return stopRequested_; }
  const std::optional<StorageFailure>& failure() const { return failure_; }
  const InferenceGuard* guard() const { return guard_.get(); }
  const LocalLlamaJob* llamaJob() const { return llamaJob_.get(); }
  ProcessingLifetime& lifetime() { return *lifetime_; }

  static StorageFailure busyFailure() { return {"busy", "Another model job is active."}; }
  static StorageFailure stoppedFailure() {
    return {"cancelled", "Local processing cancelled. Your recording is safe."};
  }
  static StorageFailure savedProgressCancelled() {
    return {"cancelled", "Local processing cancelled. Saved progress is retained."};
  }
  static StorageFailure memoryPressureFailure() {
    return {"memory_pressure", "The operating system requested memory back. Saving progress and releasing the model."};
  }
  static StorageFailure kindFailure() {
    return {"model_unavailable", "Desktop notes run on the installed desktop model. Set one up in Settings."};
  }
  static StorageFailure completedPartsCancelled() {
    return {"cancelled", "Local processing cancelled. Completed parts are saved."};
  }
  static StorageFailure transcriptionFailed() {
    return {"transcription_failed", "Local transcription stopped. Completed parts are saved for retry."};
  }
  static StorageFailure whisperUnavailable() {
    return {"model_unavailable", "Installed Whisper model is unavailable."};
  }
  static StorageFailure audioChanged() { return {"audio_invalid", "Saved audio duration changed."}; }
  static StorageFailure noTimestamps() { return {"transcription_failed", "Whisper did not return timestamps."}; }
  static StorageFailure invalidTimestamps() {
    return {"transcription_failed", "Whisper returned invalid timestamps."};
  }
  static StorageFailure generationFailed() {
    return {"generation_failed",
            "Local generation stopped. Saved drafts remain available. Retry to continue from the saved progress. "
            "Your transcript and personal edits are unchanged."};
  }

 signals:
  void changed();

 private:
  struct ModelFiles;
  struct RecoveryLoop;
  struct GenerateRun;
  struct WhisperRun;
  // Throws `stoppedFailure` once the object is gone: every job's frame holds
  // a tie of `life_`.
  static void _checkAlive(const Lifetime& life) {
    if (!life) throw stoppedFailure();
  }
  // `onProgress` for as long as the object lives.
  Progress progressLine() const;

  // Admission: capture priority, busy, then the flags of a new job.
  void admit(const QString& captureMessage);
  // The clean-up that ends every job.
  void finish();
  void closeGuard();
  void _checkCancelled() const;
  Checkpoint stopStep() const;
  std::function<void()> stopTest() const;
  static void _requireDesktopKind(const QString& kind);
  void _beginLifetime();
  QCoro::Task<core::json::Value> _prepareModel(core::json::Value settings, QString kind, std::int64_t audioSamples = 0);
  InferenceGuard::Options guardOptions(const core::json::Value& settings, const QString& kind,
                                       const ModelFiles& files, std::int64_t audioSamples);
  InferenceGuard::PressureCallback pressureCallback();
  void onPressure(const StorageFailure& failure);
  QCoro::Task<> notesBoundary();
  LocalLlamaJob::NotesBoundary _notesBoundary();
  QCoro::Task<> _notesWorker(QString kind, core::json::Value settings, core::json::Value plan,
                             core::json::Value input, GenerationSession::CheckpointFunction onCheckpoint,
                             LocalLlamaJob::Hydrate hydrate = {}, LocalLlamaJob::ReleaseImages releaseImages = {});
  struct LiveBatch;
  QCoro::Task<> liveCheckpoint(std::shared_ptr<LiveBatch> batch, std::size_t part, QString text, bool complete);
  QCoro::Task<> _recoverNotes(core::json::Value settings, QString kind, Attempt attempt,
                              std::optional<std::int64_t> minimumContext = std::nullopt);
  QCoro::Task<> _recoverNotesAttempt(core::json::Value settings, QString kind, Attempt attempt,
                                     std::int64_t minimumContext);
  QCoro::Task<> recoveryTry(std::shared_ptr<RecoveryLoop> loop);
  RecoverableOperation recoveryLoop(const std::shared_ptr<RecoveryLoop>& loop);
  Attempt generateAttemptFor(const std::shared_ptr<GenerateRun>& run);
  Attempt adaptiveAttemptFor(OfferPrepare prepare, PartSave savePart);
  QCoro::Task<> generateAttempt(std::shared_ptr<GenerateRun> run, core::json::Value settings, core::json::Value plan,
                                InferenceSizing& sizing);
  GenerationSession::Stage generateStage(const std::shared_ptr<GenerateRun>& run, const core::json::Value& settings,
                                         const core::json::Value& plan);
  QCoro::Task<> adaptiveAttempt(OfferPrepare prepare, PartSave savePart, core::json::Value settings,
                                core::json::Value plan);
  [[noreturn]] void rethrowStored(std::exception_ptr error) const;
  [[noreturn]] void rethrowGenerate(std::exception_ptr error) const;
  QCoro::Task<Audio> renderAudio(QString recordingId);
  PrepareAudio renderedAudio(const QString& recordingId);
  QCoro::Task<> whisperAttempt(std::shared_ptr<WhisperRun> run);
  QCoro::Task<> transcribeWindow(std::shared_ptr<WhisperRun> run, std::shared_ptr<WhisperEngine> engine,
                                 TranscriptionWindow window);
  QCoro::Task<std::int64_t> windowBudget(std::shared_ptr<WhisperRun> run, std::int64_t remaining);
  RecoverableOperation whisperAttemptFor(const std::shared_ptr<WhisperRun>& run);
  StopTest whisperStopTest();
  RecoveryNotice whisperCoolingNotice(const std::shared_ptr<WhisperRun>& run);
  TranscriptionWindowBudget windowBudgetFor(const std::shared_ptr<WhisperRun>& run);
  [[noreturn]] void rethrowTranscription(std::exception_ptr error) const;
  QCoro::Task<std::optional<core::json::Value>> notesOffer(core::json::Value settings, core::json::Value reading);
  QCoro::Task<std::optional<core::json::Value>> whisperOffer(core::json::Value settings, core::json::Value reading);

  NotebookApi& backend_;
  Progress onProgress_;
  channel::Clock& clock_;
  ResourceReader resources_;
  DesktopPlan plan_;
  std::unique_ptr<ProcessingLifetime> lifetime_;
  // Shared with the frame that waits on them, which may outlive the object.
  std::shared_ptr<InferenceGuard> guard_;
  std::shared_ptr<LocalLlamaJob> llamaJob_;
  CreateWhisper createWhisper_;
  std::shared_ptr<WhisperEngine> whisperEngine_;
  std::optional<QString> detectedLanguage_;
  std::optional<StorageFailure> failure_;
  bool cancelled_ = false;
  bool stopRequested_ = false;
  bool busy_ = false;
  bool capturePriority_ = false;
  // Ended first on destruction.
  LifetimeAnchor life_;
};

}  // namespace zelvan::ui
