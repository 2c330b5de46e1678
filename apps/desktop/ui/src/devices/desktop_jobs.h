// The desktop jobs service of the open notebook: this desktop tells the
// user's other devices which models it can run for them (notes,
// translation, transcription and attachment text), answers their job
// requests through the engine's job store, and runs one of their stored
// jobs at a time with its own models, stopping it at once when a recording
// starts, a host setting changes or the peer's channel is no longer allowed.
// As a client it sends this device's translations and note generation to
// the chosen paired desktop and reads the results back into the notebook.
//
// Everything runs on the main event loop without locks; every step that
// waits checks afterwards that the service is still open and that the job
// it serves is still the one that may run.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/desktop_jobs_interface.h"
#include "devices/device_sync.h"
#include "engine/backend.h"
#include "engine/change_notifier.h"
#include "engine/lifetime.h"
#include "engine/storage_scheduler.h"
#include "generation/generation_session.h"
#include "generation/provider_config.h"
#include "generation/provider_service.h"
#include "json/value.h"
#include "translation/translation_job.h"

namespace zelvan::ui {

class LocalModels;

// What a hosted job asks of this desktop's own models (`LocalModels`, or a
// fake in tests).
class HostModels {
 public:
  virtual ~HostModels() = default;
  // The offers of the models installed and usable now.
  virtual QCoro::Task<core::json::Value> noteOffers(core::json::Value settings) = 0;
  // A 16 kHz mono 16-bit WAV file's segments; afterwards `detectedLanguage`
  // holds the language it was in.
  virtual QCoro::Task<std::vector<core::json::Value>> transcribePrepared(core::json::Value settings, QString path,
                                                                         std::int64_t samples) = 0;
  virtual std::optional<QString> detectedLanguage() const = 0;
  virtual QCoro::Task<> generatePrepared(core::json::Value settings, core::json::Value prepared,
                                         std::int64_t contextTokens,
                                         GenerationSession::CheckpointFunction checkpoint) = 0;
  // Stops the running model job, which then fails "cancelled".
  virtual QCoro::Task<> cancel() = 0;
  virtual bool busy() const = 0;
};

// `HostModels` over the program's `LocalModels`.
class LocalHostModels final : public HostModels {
 public:
  explicit LocalHostModels(LocalModels& models) : models_(models) {}
  QCoro::Task<core::json::Value> noteOffers(core::json::Value settings) override;
  QCoro::Task<std::vector<core::json::Value>> transcribePrepared(core::json::Value settings, QString path,
                                                                 std::int64_t samples) override;
  std::optional<QString> detectedLanguage() const override;
  QCoro::Task<> generatePrepared(core::json::Value settings, core::json::Value prepared, std::int64_t contextTokens,
                                 GenerationSession::CheckpointFunction checkpoint) override;
  QCoro::Task<> cancel() override;
  bool busy() const override;

 private:
  LocalModels& models_;
};

// A desktop without models of its own: it offers none, and a job that
// reaches it fails "model_unavailable".
class NoHostModels final : public HostModels {
 public:
  QCoro::Task<core::json::Value> noteOffers(core::json::Value settings) override;
  QCoro::Task<std::vector<core::json::Value>> transcribePrepared(core::json::Value settings, QString path,
                                                                 std::int64_t samples) override;
  std::optional<QString> detectedLanguage() const override { return std::nullopt; }
  QCoro::Task<> generatePrepared(core::json::Value settings, core::json::Value prepared, std::int64_t contextTokens,
                                 GenerationSession::CheckpointFunction checkpoint) override;
  QCoro::Task<> cancel() override;
  bool busy() const override { return false; }
};

// One note-generation job that a paired desktop works on: the engine keeps
// it and hands out only its open parts (`GenerationSession`, or a fake in
// tests).
class DesktopNotesJob {
 public:
  virtual ~DesktopNotesJob() = default;
  virtual QString jobId() const = 0;
  // The job index of a view position.
  virtual std::size_t originalIndex(std::size_t position) = 0;
  // The desktop restarted the part: its next draft opens a new attempt.
  virtual void newAttempt(std::size_t position) = 0;
  virtual QCoro::Task<> run(GenerationSession::Stage stage) = 0;
};

class DesktopJobsService final : public DesktopJobs, public IncomingProcessing {
 public:
  using NotesJobOpener = std::function<QCoro::Task<std::unique_ptr<DesktopNotesJob>>(
      std::int64_t chunkBytes, std::int64_t contextTokens, std::optional<QString> documentId, QString modelReference,
      GenerationTarget target)>;
  using CanHost = std::function<bool()>;
  using Progress = std::function<void(const QString&)>;
  using InterruptTranslations = std::function<QCoro::Task<>()>;

  // The host settings whose change stops a hosted job and withdraws the
  // offers, in the order of their key text.
  static const std::vector<std::string>& hostSettingKeys();
  static constexpr std::int64_t kDefaultNoteChunkBytes = 8192;
  static constexpr std::int64_t kLargestLocalChunk = 12000;
  static inline const QString kExtractionOfferId = QStringLiteral("extraction/poppler-tesseract-v1");

  // `openConfiguration` is the engine's open configuration (its
  // "note_chunk_bytes" sizes the provider offer). The service installs
  // itself as the device sync's answerer of processing requests and
  // follows its changes; every collaborator must outlive it.
  DesktopJobsService(NotebookApi& backend, core::json::Value openConfiguration, CanHost canHost, DeviceSync& devices,
                     HostModels& localModels, Progress onProgress, ProviderService& providerModels,
                     InterruptTranslations interruptTranslations);
  ~DesktopJobsService() override;
  DesktopJobsService(const DesktopJobsService&) = delete;
  DesktopJobsService& operator=(const DesktopJobsService&) = delete;

  // Rebuilds the offers from the engine settings; never fails. With
  // `refreshIdleOnly` a host that is not idle keeps its published offers.
  QCoro::Task<> configure(core::json::Value settings) override { return configure(std::move(settings), false); }
  QCoro::Task<> configure(core::json::Value settings, bool refreshIdleOnly);
  // A document's notes or a notebook's overview on the chosen desktop;
  // short connection losses are bridged by reconnecting to the same model.
  QCoro::Task<> generate(std::optional<QString> documentId, std::optional<QString> notebookId) override;
  // Translates the scope that `prepare` sets up on the chosen desktop, chunk
  // by chunk, storing each finished chunk through `save`.
  QCoro::Task<> translate(TranslationPrepare prepare, TranslationSave save) override;
  // What the user reads when the desktop paused a job for `reason`.
  static StorageFailure desktopNotesFailure(const std::optional<QString>& reason);
  // Stops the hosted job and closes the client channel; returns at once.
  void cancel() override;
  bool serving() const override { return hosting_; }
  bool hosting() const { return hosting_; }
  bool sending() const override { return sending_; }
  // Closes the service for good; ends after a hosted job's clean-up.
  QCoro::Task<> shutdown() override;
  void dispose() override {}

  // The reply to a peer's processing request.
  QCoro::Task<core::json::Value> answer(core::json::Value request, std::function<bool()> allowed) override;

  // What this desktop advertises, as last published.
  const core::json::Value& offers() const { return offers_; }
  std::int64_t generation() const { return generation_; }
  const std::optional<ProviderConfig>& provider() const { return provider_; }
  bool closed() const { return closed_; }

  // Opens the note-generation job that a desktop run drives; by default a
  // `GenerationSession` of the notebook.
  NotesJobOpener openNotesJob;

 private:
  struct HostJob;
  struct ChunkRule;

  // The client role: jobs sent to the chosen desktop.

  // Opens a `GenerationSession` of the notebook, the default of `openNotesJob`.
  static NotesJobOpener sessionNotesJobs(NotebookApi& backend, channel::Clock& clock);
  // The chosen desktop's peer map.
  core::json::Value selectedPeer() const;
  std::function<void()> translationCheck(core::json::Value peer) const;
  QCoro::Task<> translateOn(core::json::Value peer, TranslationPrepare prepare, TranslationSave save);
  // Reads one submitted chunk's result to its end; answers its text.
  QCoro::Task<std::string> readChunk(std::int64_t channel, core::json::Value key, core::json::Value reply,
                                     const ChunkRule& rule);
  // Releases a chunk's job on the desktop, ignoring any failure.
  QCoro::Task<> releaseChunk(std::int64_t channel, core::json::Value key);
  void closeClientChannel();
  void progress(const QString& text) const;

  struct GenerateRun;
  QCoro::Task<> generateRun(std::optional<QString> documentId, std::optional<QString> notebookId,
                            std::shared_ptr<GenerateRun> run);
  QCoro::Task<> generateAttempt(std::optional<QString> documentId, std::optional<QString> notebookId,
                                std::shared_ptr<GenerateRun> run);
  QCoro::Task<> generateOn(std::optional<QString> documentId, std::optional<QString> notebookId,
                           std::shared_ptr<GenerateRun> run, core::json::Value peer);
  std::function<void()> notesCheck(core::json::Value peer, std::shared_ptr<GenerateRun> run) const;
  GenerationSession::Stage notesStage(std::int64_t channel, core::json::Value offer, DesktopNotesJob* job,
                                      std::function<void()> check);
  QCoro::Task<> sendAttachment(std::int64_t channel, std::string assetId, core::json::Value status,
                               std::function<void()> check);
  QCoro::Task<> readAttachmentResult(std::int64_t channel, std::string assetId, core::json::Value key,
                                     core::json::Value input, core::json::Value cache, core::json::Value reply,
                                     std::function<void()> check);
  QCoro::Task<> runNotesStage(std::int64_t channel, core::json::Value offer, DesktopNotesJob* job,
                              std::function<void()> check, core::json::Value prepared,
                              GenerationSession::CheckpointFunction checkpoint);
  bool mayReconnect(const GenerateRun& run) const;
  bool readyToReconnect() const;
  bool transientAccountCheck() const;
  std::int64_t sinceFirstFailureMs(const GenerateRun& run) const;
  // Sends a document's unread PDF and image attachments to the desktop
  // and imports the pages it reads from them.
  QCoro::Task<> prepareAttachments(QString documentId, std::int64_t channel, core::json::Value capabilities,
                                   std::function<void()> check);

  // The host role: other devices' jobs run here.

  bool workerBusy() const;
  void policyChanged();
  void cancelHost();
  // The engine-call routine of both roles: refused unless `allowed`, and
  // dropped from the queue once it answers false.
  QCoro::Task<core::json::Value> storage(core::json::Value command, std::function<bool()> allowed,
                                         std::string op = "desktop_job");
  QCoro::Task<core::json::Value> incoming(core::json::Value request, std::function<bool()> allowed);
  QCoro::Task<core::json::Value> capabilities(std::function<bool()> allowed);
  QCoro::Task<> refreshOffers(std::shared_ptr<Latch> done);
  std::function<bool()> hostAllowed(std::function<bool()> allowed, std::int64_t generation) const;
  void startHosting(const core::json::Value& request, const core::json::Value& reply, std::function<bool()> allowed);
  QCoro::Task<> runIncoming(core::json::Value request, core::json::Value reply, std::function<bool()> allowed,
                            std::shared_ptr<Latch> done);
  QCoro::Task<> runHostedJob(std::shared_ptr<HostJob> job);
  QCoro::Task<> extract(std::shared_ptr<HostJob> job);
  QCoro::Task<> transcribe(std::shared_ptr<HostJob> job, core::json::Value settings);
  QCoro::Task<> generateNotes(std::shared_ptr<HostJob> job, core::json::Value model, core::json::Value settings,
                              std::optional<QString> contract);
  // The result callback of a note or translation job.
  QCoro::Task<> checkpoint(std::shared_ptr<HostJob> job, QString raw, bool last);
  ProviderService::OnPart providerCheckpoint(std::shared_ptr<HostJob> job);
  GenerationSession::CheckpointFunction localCheckpoint(std::shared_ptr<HostJob> job);
  QCoro::Task<> endHostedJob(std::shared_ptr<HostJob> job, QString reason);
  void notifyOpen();

  NotebookApi& backend_;
  core::json::Value openConfiguration_;
  CanHost canHost_;
  DeviceSync& devices_;
  HostModels& localModels_;
  Progress onProgress_;
  ProviderService& providerModels_;
  InterruptTranslations interruptTranslations_;

  core::json::Value settings_ = core::json::Value::object();
  std::optional<std::string> settingsKey_;
  std::int64_t generation_ = 0;
  std::int64_t configureRun_ = 0;
  core::json::Value offers_ = core::json::Value::array();
  std::optional<ProviderConfig> provider_;
  std::shared_ptr<Latch> capabilityRefresh_;
  bool sending_ = false;
  bool clientCancelled_ = false;
  std::optional<std::int64_t> clientChannel_;
  bool hosting_ = false;
  bool hostCancelled_ = false;
  bool providerHosting_ = false;
  std::optional<std::int64_t> hostChannel_;
  std::optional<core::json::Value> hostedJob_;
  std::shared_ptr<Latch> hostRun_;
  bool closed_ = false;
  // Expires with the service: steps that resumed after it went stop there.
  LifetimeAnchor life_;
  ListenerGuard devicesListener_;
};

}  // namespace zelvan::ui
