// The user interface's central state object, one per open notebook. It owns
// the opened backend, builds every service of the user interface over it and
// wires them together, keeps what the screens show (note list, selection,
// settings, message, progress, player position), decides when background
// work may run (a recording always comes first), runs the user's operations
// one at a time and shuts everything down in a fixed order.
//
// Screens listen to `changed`; the state is plain fields read through
// getters, so tests drive the controller without a window.
#pragma once

#include <QFuture>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "assistants/assistants_interface.h"
#include "automations/automation_service.h"
#include "capture/capture.h"
#include "capture/capture_coordinator.h"
#include "capture/desktop_capture.h"
#include "channel/src/clock.h"
#include "channel/src/plugins.h"
#include "channel/src/registry.h"
#include "devices/desktop_jobs_interface.h"
#include "devices/legacy_recovery_interface.h"
#include "devices/pairing.h"
#include "engine/backend.h"
#include "engine/change_notifier.h"
#include "engine/change_signal.h"
#include "engine/cooperative_work.h"
#include "engine/device_sync_service.h"
#include "engine/service_record.h"
#include "generation/device_resources.h"
#include "generation/processing_decision.h"
#include "generation/provider_models.h"
#include "generation/provider_service.h"
#include "json/value.h"
#include "local_models/desktop_gpu.h"
#include "local_models/desktop_model_fit.h"
#include "local_models/model_jobs.h"
#include "local_models/model_setup_service.h"
#include "local_models/model_setup_state.h"
#include "local_models/remote_model_lookup.h"
#include "playback/playback.h"
#include "records/note.h"
#include "search/search_service.h"
#include "speech/audio_enhancement_service.h"
#include "speech/live_preview.h"
#include "speech/speaker_work.h"
#include "translation/translation_services.h"

namespace zelvan::ui {

class HostModels;
class SecureKeyStorage;

// What the controller takes from the platform.
struct ControllerPlatform {
  channel::Clock* clock = nullptr;
  // The host's channels, for the computer-audio client.
  channel::Registry* channels = nullptr;
  // The microphone's recorder.
  AudioRecorder* recorder = nullptr;
  // The audio playback plug-in; none makes every playback step fail.
  channel::AudioPlayback* playback = nullptr;
  // Recording sessions used in place of the microphone and computer-audio
  // sessions the controller would build (both or neither).
  RecordingSession* microphoneSession = nullptr;
  RecordingSession* desktopSession = nullptr;
  // Where the stand-in services write the calls they receive; may be none.
  ServiceRecordPtr record;
  // The secure key storage of provider keys; none keeps a stand-in.
  SecureKeyStorage* keyStorage = nullptr;
  // The device's language tag; empty means the system's first UI language.
  QString deviceLanguage;
  // The desktop GPU probe; none runs the runtime's probe programs.
  DesktopGpuProbe gpuProbe;
  // Makes the recovery of an old server; none makes a stand-in.
  LegacyRecoveryFactory legacyRecovery;
  // The model repository lookup; none keeps an inert stand-in.
  RemoteModelLookup* remoteModels = nullptr;
  // The device's memory reading of the desktop GPU snapshots; none keeps a
  // stand-in that reads nothing.
  DeviceResources resources;
  // Makes the speaker identification over the backend; none keeps a stand-in.
  std::function<std::unique_ptr<SpeakerWork>(NotebookApi& backend, channel::Clock& clock)> speakerIdentification;
  // Makes the noise reduction likewise; none keeps a stand-in.
  std::function<std::unique_ptr<AudioEnhancementService>(NotebookApi& backend, channel::Clock& clock)>
      audioEnhancement;
  // Makes the voice separation likewise; none keeps a stand-in.
  std::function<std::unique_ptr<SpeakerWork>(NotebookApi& backend, channel::Clock& clock)> voiceSeparation;

  // Builds the device connection over the backend and the connectivity
  // library; otherwise an inert stand-in keeps its place.
  bool connectDevices = false;
  // Builds the setups of the included models and of the desktop notes
  // model (downloads with `modelDownloadTls` in place of the system's TLS
  // settings when given); otherwise inert stand-ins keep their places.
  bool setUpModels = false;
  std::optional<QSslConfiguration> modelDownloadTls;
  // Builds the service that translates saved notes in the background;
  // otherwise a stand-in keeps its place.
  bool translateScopes = false;
  // Builds the live translation of the recording's transcript on the local
  // model; otherwise a stand-in keeps its place.
  bool translateLive = false;
  // The program's data folder, whose assets hold the included models.
  QString dataFolder;

  // Makes the provider client; none makes the real one.
  std::function<std::unique_ptr<ProviderService>(ServiceRecordPtr record)> providerModels;

  // Makes the assistants' service over the profile folder; none makes the
  // real one.
  std::function<std::unique_ptr<Assistants>(ServiceRecordPtr record, const QString& profileFolder)> assistants;

  // Makes the local model jobs over the backend, whose progress lines go to
  // `progress`; none keeps a stand-in.
  std::function<std::unique_ptr<LocalModelJobs>(NotebookApi& backend, channel::Clock& clock,
                                                LocalModelJobs::Progress progress)>
      localModels;
  // Makes the search service over the backend with what the controller
  // hands it; none keeps a stand-in.
  std::function<std::unique_ptr<LocalSearchService>(NotebookBackend& backend, channel::Clock& clock,
                                                    LocalSearchInputs inputs)>
      localSearch;
  // Makes the automations' service over the backend with the controller's
  // automation policy; none keeps a stand-in.
  std::function<std::unique_ptr<WebhookAutomations>(NotebookApi& backend, channel::Clock& clock,
                                                    std::function<bool()> allowed)>
      automations;
  // Makes the registry of streaming preview models; none keeps a stand-in.
  std::function<std::unique_ptr<StreamingPreviewModels>()> streamingPreview;
  // Makes the live preview over the backend with what the controller hands
  // it; none keeps a stand-in.
  std::function<std::unique_ptr<LiveTranscription>(NotebookApi& backend, channel::Clock& clock,
                                                   LiveTranscriptionInputs inputs)>
      liveTranscription;
};

class NotebookController final : public ChangeSignal {
  Q_OBJECT

 public:
  using Action = std::function<QCoro::Task<>()>;

  static inline const QString kTranslationStartFailed =
      QStringLiteral("Translation could not start. Retry from Language & translation in Settings.");
  static inline const QString kAssistantStartFailed =
      QStringLiteral("Assistant access could not start. Local notes remain available.");
  static inline const QString kModelSetupFailed =
      QStringLiteral("Offline model setup could not finish. Restore bundled models in Settings to retry.");
  static inline const QString kOperationFailed =
      QStringLiteral("This operation failed. Existing recordings and revisions were not replaced.");
  static inline const QString kClipStopFailed =
      QStringLiteral("Could not stop source playback. Use Pause to stop audio.");
  static inline const QString kRecordingStartFailed =
      QStringLiteral("Could not start recording. Previously saved audio is retained.");
  static inline const QString kSpeakerStopReason =
      QStringLiteral("Speaker identification stopped for recording. Previous labels are retained.");
  static inline const QString kRecordingPauseFailed =
      QStringLiteral("Could not pause recording. Previously saved audio is retained.");
  static inline const QString kRecordingResumeFailed =
      QStringLiteral("Could not resume recording. Previously saved audio is retained.");
  static inline const QString kMarkerFailed = QStringLiteral("Could not add the marker. Recording continues.");
  static inline const QString kSourceNotSaved =
      QStringLiteral("The recording source is selected, but could not be saved for next time.");
  static inline const QString kNoAudioRange = QStringLiteral("This source has no valid audio range.");
  static inline const QString kPlaybackFailed =
      QStringLiteral("Playback failed. The encrypted original is retained.");
  static inline const QString kNotesEngineFailed =
      QStringLiteral("Could not change the notes engine. Check provider settings.");
  // The example of the custom model link message.
  static inline const QString kModelLinkExample = QStringLiteral("https://huggingface.co/owner/repo/...");
  static inline const QString kModelUnreadable = QStringLiteral("This file is not a readable GGUF model: ");
  static inline const QString kModelHubUnreachable =
      QStringLiteral("Hugging Face could not be reached. Check the link and your connection.");
  static inline const QString kModelMismatch = QStringLiteral(
      "Choose Qwen3.5-0.8B-Q4_K_M.gguf from the quadrel offline model kit. This file does not match the "
      "supported Qwen model.");
  static inline const QString kImportProgress = QStringLiteral("Importing and checksumming model");
  static inline const QString kRecoveryDisconnected =
      QStringLiteral("Old recovery connection removed. Your device sync preference is unchanged.");
  static inline const QString kRecoveryLocalOnly =
      QStringLiteral("Turn off Keep notes on this device before downloading old server copies.");
  static inline const QString kIdentifyingSpeakers = QStringLiteral("Identifying speakers on this device");
  static inline const QString kBackgroundSpeakerStop = QStringLiteral(
      "Android stopped background speaker processing. Your transcript and previous labels are retained.");
  static inline const QString kNoteSavedOverview = QStringLiteral("Note saved. Notebook overview: ");
  static inline const QString kNotebookLocalOnly =
      QStringLiteral("Choose This device or an installed model on your desktop for notebook overviews.");
  static inline const QString kTranslationPaused = QStringLiteral("Translation paused for foreground work.");
  static inline const QString kDesktopTranslationLocalOnly =
      QStringLiteral("Keep-on-device mode prevents Desktop AI translation.");
  static inline const QString kOnlineTranslationLocalOnly =
      QStringLiteral("Keep-on-device mode prevents online translation.");
  static inline const QString kTranslationNeedsRetry =
      QStringLiteral("Translation needs a retry. Saved translations and originals are retained.");
  static constexpr std::int64_t kLeastTranslationContext = 1024;
  static constexpr std::int64_t kMostTranslationContext = 32768;
  // The desktop notes model that replaces a removed chosen custom one.
  static inline const QString kDefaultDesktopModel = QStringLiteral("qwen3.5-4b");
  // The block of a model import between two checkpoints.
  static constexpr qint64 kImportBlockBytes = 1 << 20;
  static constexpr std::int64_t kLongestClipDelayMs = 2'147'483'647;
  // The longest API key that is stored.
  static constexpr qsizetype kLongestApiKey = 8192;

  // Creates and wires the services; sends no engine command and touches no file.
  NotebookController(std::shared_ptr<NotebookBackend> backend, QString root, QString credentialScope,
                     QString modelFolder, ControllerPlatform platform, QObject* parent = nullptr);
  ~NotebookController() override;

  // Loads the settings and the note list and starts the background services.
  QCoro::Task<> initialize(bool devicesInitialized = false);
  // Reloads the note list and the selected note.
  QCoro::Task<> refresh();
  // The one shutdown run; every call returns it.
  QFuture<void> shutdown();

  // Runs one user operation; refused silently while busy.
  QCoro::Task<> perform(Action action, bool propagateFailure = false);
  bool busy() const;
  // Stops all processing and waits until it has stopped.
  QCoro::Task<> cancelProcessing();
  // Reloads the speaker labels of the selected recording.
  QCoro::Task<> refreshSpeakerLabels();
  // Stops the recording, also one that is still starting.
  QCoro::Task<> stopRecording();

  // Where notes are made: this device, a paired desktop or the online provider.
  bool usesProvider() const;
  bool usesDesktop() const;
  // Whether processing of recordings or notes runs.
  bool processingRunning() const;
  // Removes the mobile notes model files and unknown desktop model folders.
  QCoro::Task<> retireMobileModelsOnDesktop();
  // A "model:mode" choice of the local notes model, as an operation.
  QCoro::Task<> selectLocalNotesModel(QString choice);
  QCoro::Task<> selectNotesEngine(bool useProvider);
  // Saves the notes engine choice and the provider's key; fails with a
  // StorageFailure that the caller shows.
  QCoro::Task<> saveProvider(std::optional<ProviderConfig> config, bool useProvider,
                             std::optional<QString> apiKey = std::nullopt, bool removeKey = false);

  // Where processing runs: a paired desktop chosen as the processing
  // target, else the provider when chosen, else this device; the
  // provider's model name; one line saying so.
  ProcessingEngine selectedEngine() const;
  std::optional<QString> providerLabel() const;
  QString processingDescription() const;
  // Operations: the selected recording's transcript with its speakers, the
  // notes of its document or of a given one (then the overview of a
  // notebook that follows the document, unless made by the provider), and
  // a notebook's overview, whose failure also reaches the caller.
  QCoro::Task<> transcribe();
  QCoro::Task<> generate();
  QCoro::Task<> generateDocument(QString documentId);
  QCoro::Task<> generateNotebook(QString notebookId);
  // How a document's processing goes ahead (the selected recording's
  // document without an id); a document that is gone fails.
  QCoro::Task<ProcessingDecision> processingDecision(std::optional<QString> documentId = std::nullopt);

  // Translates one scope ("scope", "scope_id" and what else it holds) into
  // the language, chunk by chunk, while translation is permitted; fails
  // with a StorageFailure, "cancelled" once it is not.
  QCoro::Task<> translateScope(core::json::Value scope, QString targetLanguage);
  // Not closed, no operation, no capture, in the foreground, and the
  // translations service runs a translation not interrupted since it began.
  bool translationPermitted() const;

  // The model and recovery settings. The GPU re-reading, the model check
  // (which never fails: its text is `remoteGgufError`), the custom model
  // install and removal, the desktop model choice and the restore each
  // have their own guard and pass failures on; the others are operations.
  QCoro::Task<> refreshDesktopGpu();
  QCoro::Task<> checkCustomDesktopModel(QString link, std::optional<RemoteGgufFile> file = std::nullopt);
  QCoro::Task<> installCustomDesktopModel();
  QCoro::Task<> removeCustomDesktopModel(QString id);
  QCoro::Task<> setDesktopModel(QString id);
  QCoro::Task<> saveModelPreferences(QString language, bool useGpu, bool useVad);
  // A speech model (`whisper`, of size `whisperModel`) or a notes model.
  QCoro::Task<> importModel(QString path, bool whisper, QString whisperModel = {});
  QCoro::Task<> restoreBundledModels();
  QCoro::Task<> disconnectRecovery();
  QCoro::Task<> recoverServerCopies();

  // The selection and the recording start that reserves the capture.
  void select(std::optional<Note> note);
  bool canRecord() const;
  QCoro::Task<> startRecording(std::optional<QString> documentId = std::nullopt);
  // Act on the running capture; a failure becomes the message.
  QCoro::Task<> pauseRecording();
  QCoro::Task<> resumeRecording();
  QCoro::Task<> addRecordingMarker();
  // Chooses the capture source; does nothing while a recording runs or starts.
  QCoro::Task<> chooseCaptureSource(CaptureSource source);
  // The markers of a recording and the edit of one; failures reach the caller.
  QCoro::Task<std::vector<core::json::Value>> recordingMarkers(QString recordingId);
  QCoro::Task<core::json::Value> editRecordingMarker(core::json::Value marker,
                                                     std::optional<QString> label = std::nullopt,
                                                     std::optional<bool> removed = std::nullopt);
  // Imports a WAV file as a new recording and selects it, as an operation.
  QCoro::Task<> importAudio(QString path, QString title);
  // Plays the selected recording from `seekMs` up to `endMs`; a later call
  // supersedes an earlier one, which then ends silently.
  QCoro::Task<> play(std::optional<std::int64_t> seekMs = std::nullopt,
                     std::optional<std::int64_t> endMs = std::nullopt);
  // Cancels the clip end and pauses the player; a play or a preview still
  // on its way then ends silently.
  QCoro::Task<> pause();
  // Makes a track the recording's audio, as an operation.
  QCoro::Task<> chooseAudio(QString recordingId, std::optional<QString> trackId);
  // Exports and plays a preview of one track while `stillWanted` holds, as
  // an operation; no export job or temporary file is left behind.
  // Plays a variant of the recording from its start: the track, or the
  // original audio without one.
  QCoro::Task<> previewAudio(QString recordingId, std::optional<QString> trackId, std::function<bool()> stillWanted);
  bool audioPreviewPlaying(const QString& recordingId, const std::optional<QString>& trackId) const;
  // Plays the current clip up to `endMs`: the step a playback start takes.
  void setClipEnd(std::optional<std::int64_t> endMs);
  // The user dismissed the message.
  void dismissMessage();
  // A message of another screen, shown in the workspace message area.
  void showMessage(QString message);
  // Stops the player and forgets the recording it had loaded.
  QCoro::Task<> releasePlayer();
  // Another screen changed stored versions: raises the revision and reloads.
  QCoro::Task<> versionsChanged();

  // The user's own changes to the selected recording, as operations: the
  // text of one segment of the transcript in force (stored as a new
  // transcript revision of the user's), a personal edit of the note's title
  // and body as of `expectedVersion`, and the deletion of the recording
  // (nothing happens with nothing selected). A refusal keeps the selection.
  QCoro::Task<> correctSegment(qsizetype index, QString text);
  QCoro::Task<> edit(QString title, QString body, std::int64_t expectedVersion);
  QCoro::Task<> remove();
  // Sets the note-list search text and reloads the list; ignored while busy.
  QCoro::Task<> search(QString query);
  // Speaker identification and voice separation of a recording: nothing
  // happens while the controller is busy or closed or either already runs.
  // Audio enhancement is paused meanwhile and the speaker labels are
  // refreshed on every path; a failure reaches the caller.
  QCoro::Task<> identifySpeakers(QString recordingId, std::optional<int> speakers);
  QCoro::Task<> separateVoices(QString recordingId);

  // The callbacks that the services are handed (see the wiring of the
  // constructor).
  void settingsChanged(core::json::Value settings);
  QCoro::Task<std::optional<core::json::Value>> customDesktopModel(QString id);
  QCoro::Task<> saveDesktopModels(core::json::Value patch);
  void reportProgress(const QString& text);
  bool providerAllowed() const;
  bool assistantsAllowed() const;
  bool desktopIdle() const;
  QCoro::Task<> makeRoomForDesktopJob();
  QCoro::Task<> saveMatchMeaning(bool on);
  void localPolicyChanged(bool keepOnDevice);
  void synced();

  // State.
  NotebookBackend& backend() const { return *backend_; }
  channel::Clock& clock() const { return *clock_; }
  // The device's resources, read for the work that needs room.
  const DeviceResources& deviceResources() const { return resources_; }
  const QString& root() const { return root_; }
  const std::vector<Note>& notes() const { return notes_; }
  // Rises each time the list of notes is replaced by a different one.
  std::uint64_t notesRevision() const { return notesRevision_; }
  const std::optional<Note>& selected() const { return selected_; }
  const core::json::Value& settings() const { return settings_; }
  const QString& query() const { return query_; }
  void setQuery(QString query) { query_ = std::move(query); }
  const QString& progress() const { return progress_; }
  const std::optional<QString>& message() const { return message_; }
  const core::json::Value& transcriptSpeakers() const { return transcriptSpeakers_; }
  std::int64_t revision() const { return revision_; }
  bool playing() const { return playing_; }
  std::int64_t positionMs() const { return positionMs_; }
  std::optional<std::int64_t> clipEndMs() const { return clipEndMs_; }
  const std::optional<QString>& loadedRecordingId() const { return loadedRecordingId_; }
  bool previewLoaded() const { return previewLoaded_; }
  const std::optional<QString>& previewTrackId() const { return previewTrackId_; }
  bool working() const { return working_; }
  bool captureReserved() const { return captureReserved_; }
  bool closed() const { return closed_; }
  std::int64_t playbackGeneration() const { return playbackGeneration_; }
  std::int64_t gpuGeneration() const { return gpuGeneration_; }
  const std::optional<DesktopGpuSnapshot>& desktopGpu() const { return desktopGpu_; }
  bool refreshingGpu() const { return refreshingGpu_; }
  // The last looked-up repository, the chosen file of it and its fit.
  const std::optional<RemoteGgufCandidates>& remoteGguf() const { return remoteGguf_; }
  const std::optional<RemoteGgufFile>& remoteGgufFile() const { return remoteGgufFile_; }
  const std::optional<DesktopModelFit>& remoteGgufFit() const { return remoteGgufFit_; }
  bool checkingRemoteGguf() const { return checkingRemoteGguf_; }
  const std::optional<QString>& remoteGgufError() const { return remoteGgufError_; }
  // Whether a recovery from an old server runs.
  bool recoveringServerCopies() const { return legacyRecovery_ != nullptr; }
  // Whether the idle test holds: background search and translation may run.
  bool searchHasPriority() const;

  // Services.
  CooperativeWork& cooperativeWork() const { return *cooperativeWork_; }
  NativePlayback& playback() const { return *playback_; }
  AudioEnhancementService& enhancement() const { return *enhancement_; }
  SpeakerWork& rudozazirer() const { return *rudozazirer_; }
  SpeakerWork& separation() const { return *separation_; }
  ModelSetupService& modelSetup() const { return *modelSetup_; }
  DesktopModelSetupService& desktopModelSetup() const { return *desktopModelSetup_; }
  CaptureCoordinator& capture() const { return *capture_; }
  LocalModelJobs& models() const { return *models_; }
  StreamingPreviewModels& streamingPreview() const { return *streamingPreview_; }
  LiveTranscription& liveTranscript() const { return *liveTranscript_; }
  ProviderService& provider() const { return *provider_; }
  DeviceSyncService& devices() const { return *devices_; }
  Pairing& pairing() const { return *pairing_; }
  FleetPairing& fleetPairing() const { return *fleetPairing_; }
  LocalSearchService& localSearch() const { return *localSearch_; }
  WebhookAutomations& automations() const { return *automations_; }
  Assistants& assistants() const { return *assistants_; }
  DesktopJobs& desktopJobs() const { return *desktopJobs_; }
  Translations& translations() const { return *translations_; }
  LiveTranslation& liveTranslation() const { return *liveTranslation_; }
  RemoteModelLookup& remoteModels() const { return *remoteModels_; }

 private:
  template <class Service, class Made>
  void make(std::unique_ptr<Service>& field, std::unique_ptr<Made> made);
  void listen(ChangeNotifier& service);
  void buildCapture(const ControllerPlatform& platform);
  LiveTranscriptionInputs liveTranscriptionInputs();

  void notify();
  bool captureActive() const;
  void closeLegacyRecovery();
  QString deviceLanguage() const;

  QCoro::Task<> startTranslations();
  QCoro::Task<> startAssistants();
  QCoro::Task<> runModelSetup();
  QCoro::Task<core::json::Value> readSettings();
  // The one settings writer: patches, keeps the reply and configures the
  // desktop jobs; does not notify.
  QCoro::Task<> patchSettings(core::json::Value patch);
  QCoro::Task<> applyLocalNotesModel(QString choice);

  // How far one scoped translation has come.
  struct TranslationRun {
    core::json::Value scope = core::json::Value::object();
    QString targetLanguage;
    std::optional<core::json::Value> job;
    std::optional<std::int64_t> chunkLimit;
  };
  QCoro::Task<> quietForProcessing();
  QCoro::Task<> runTranscription();
  bool speakerStepAllowed(std::int64_t generation) const;
  QCoro::Task<> identifyAfterTranscript(std::int64_t generation, QString recordingId);
  void transcriptionStopped(const QString& reason);
  QCoro::Task<> runGeneration();
  QCoro::Task<> runDocumentGeneration(QString documentId);
  QCoro::Task<> generateDocumentWithEngine(QString documentId);
  QCoro::Task<> runNotebookGeneration(QString notebookId);
  QCoro::Task<> generateNotebookWithEngine(QString notebookId, std::optional<ProcessingEngine> engine);
  void requireTranslationPermitted() const;
  QCoro::Task<> translateScopeOnce(std::shared_ptr<TranslationRun> run);
  bool providerTranslationGoesOn() const;
  QCoro::Task<core::json::Value> prepareTranslation(std::shared_ptr<TranslationRun> run, core::json::Value offer);
  QCoro::Task<> saveTranslation(core::json::Value job, std::int64_t part, QString raw, QString modelId);
  QCoro::Task<> saveProviderPart(core::json::Value job, QString modelId, std::int64_t part, QString raw,
                                 bool complete);

  std::optional<QString> desktopAiRoot() const;
  // What the desktop model setup asks of the controller: a settings patch
  // stored with the installed models of both merged, and the settings
  // entry of a custom model.
  QCoro::Task<> applyDesktopSettings(core::json::Value patch);
  QCoro::Task<std::optional<core::json::Value>> lookupCustomDesktopModel(QString id);
  QCoro::Task<> runModelCheck(QString link, std::optional<RemoteGgufFile> file);
  QCoro::Task<> applyModelPreferences(QString language, bool useGpu, bool useVad);
  QCoro::Task<> runModelImport(QString path, bool whisper, QString whisperModel);
  QCoro::Task<> copyForImport(QString source, QString copy);
  QCoro::Task<QString> importDestination(QString kind, QString extension, QString digest);
  QCoro::Task<> forgetRecoveryServer();
  QCoro::Task<> runServerRecovery();

  QCoro::Task<> makeRoomForOperation();
  void finishOperation();
  void onCaptureChanged();
  void releaseCapture();
  QCoro::Task<> runStart(std::optional<QString> documentId);
  // Runs a capture step; a failure becomes the message, then notifies.
  QCoro::Task<> captureStep(QCoro::Task<> step, const QString& otherFailure);
  QCoro::Task<> runImport(QString path, QString title);
  QCoro::Task<> runCorrection(qsizetype index, QString text);
  QCoro::Task<> runEdit(QString title, QString body, std::int64_t expectedVersion);
  QCoro::Task<> runDelete();
  QCoro::Task<> interruptTranslations();
  // The selection becomes the note of a reply when it is still `id`'s.
  void selectReply(const QString& id, core::json::Value reply);
  // Whether a play call of that generation for that recording still holds.
  bool playStillValid(std::int64_t generation, const QString& recordingId) const;
  QCoro::Task<> runChooseAudio(QString recordingId, std::optional<QString> trackId);
  bool previewStillValid(std::int64_t generation, const QString& recordingId,
                         const std::function<bool()>& stillWanted) const;
  QCoro::Task<> runPreview(QString recordingId, std::optional<QString> trackId, std::function<bool()> stillWanted);
  QCoro::Task<> cancelExport(QString jobId);
  QCoro::Task<> loadAndPlay(std::int64_t generation, QString recordingId, std::optional<std::int64_t> seekMs,
                            std::optional<std::int64_t> endMs);

  void onPosition(std::int64_t positionMs);
  void onState(bool playing, const QString& state);
  void scheduleClipEnd();
  void clearClip();
  void clipEnded(std::int64_t generation, std::int64_t endMs);
  QCoro::Task<> stopClip(std::int64_t playbackGeneration, std::int64_t clipGeneration, std::int64_t endMs);
  void discardAudioPreview();

  QCoro::Task<> runShutdown(std::shared_ptr<QFutureInterface<void>> done);

  std::shared_ptr<NotebookBackend> backend_;
  QString root_;
  QString credentialScope_;
  QString modelFolder_;
  channel::Clock* clock_;
  ServiceRecordPtr record_;
  QString deviceLanguage_;
  DeviceResources resources_;

  // Services, in the order of construction.
  std::unique_ptr<CooperativeWork> cooperativeWork_;
  std::unique_ptr<NativePlayback> playback_;
  std::unique_ptr<AudioEnhancementService> enhancement_;
  std::unique_ptr<SpeakerWork> rudozazirer_;
  std::unique_ptr<SpeakerWork> separation_;
  std::unique_ptr<ModelSetupService> modelSetup_;
  std::unique_ptr<DesktopModelSetupService> desktopModelSetup_;
  std::unique_ptr<NativeMicrophone> microphone_;
  std::unique_ptr<CaptureSession> microphoneSession_;
  std::unique_ptr<NativeDesktopAudio> desktopAudio_;
  std::unique_ptr<DesktopCaptureSession> desktopSession_;
  std::unique_ptr<RecordingSession> microphoneRecording_;
  std::unique_ptr<RecordingSession> desktopRecording_;
  std::unique_ptr<CaptureCoordinator> capture_;
  std::unique_ptr<LocalModelJobs> models_;
  std::unique_ptr<StreamingPreviewModels> streamingPreview_;
  std::unique_ptr<LiveTranscription> liveTranscript_;
  std::unique_ptr<ProviderKeys> providerKeys_;
  std::unique_ptr<ProviderService> provider_;
  std::unique_ptr<DeviceSyncService> devices_;
  std::unique_ptr<Pairing> pairing_;
  std::unique_ptr<FleetPairing> fleetPairing_;
  std::unique_ptr<TextEmbeddingEngine> embedding_;
  std::unique_ptr<LocalSearchService> localSearch_;
  std::unique_ptr<WebhookAutomations> automations_;
  std::unique_ptr<Assistants> assistants_;
  // The models the desktop jobs host with; before them, so it outlives them.
  std::unique_ptr<HostModels> hostModels_;
  std::unique_ptr<DesktopJobs> desktopJobs_;
  std::unique_ptr<Translations> translations_;
  std::unique_ptr<LiveTranslation> liveTranslation_;
  std::unique_ptr<RemoteModelLookup> ownRemoteModels_;
  RemoteModelLookup* remoteModels_ = nullptr;
  LegacyRecoveryFactory makeLegacyRecovery_;
  DesktopGpuProbe gpuProbe_;
  std::unique_ptr<LegacyRecovery> legacyRecovery_;

  // How far construction has come: _notify may run while it goes on.
  bool translationsExist_ = false;
  bool liveTranslationExists_ = false;
  bool constructed_ = false;

  std::vector<Note> notes_;
  std::uint64_t notesRevision_ = 0;
  std::optional<Note> selected_;
  core::json::Value settings_ = core::json::Value::object();
  QString query_;
  QString progress_;
  std::optional<QString> message_;
  core::json::Value transcriptSpeakers_ = core::json::Value::object();
  std::int64_t revision_ = 0;
  std::optional<Note> recordingNote_;
  bool playing_ = false;
  std::int64_t positionMs_ = 0;
  std::optional<std::int64_t> clipEndMs_;
  std::optional<QString> loadedRecordingId_;
  bool previewLoaded_ = false;
  std::optional<QString> previewTrackId_;
  std::optional<QString> previewPath_;
  bool working_ = false;
  std::optional<Latch> operation_;
  bool captureReserved_ = false;
  std::optional<Latch> recordingStart_;
  bool stopRequested_ = false;
  bool captureWasActive_ = false;
  bool closed_ = false;
  std::optional<QFuture<void>> shutdownFuture_;
  std::int64_t playbackGeneration_ = 0;
  std::int64_t clipGeneration_ = 0;
  std::optional<channel::Clock::TimerId> clipTimer_;
  SharedStepPtr clipStop_;
  std::int64_t processingGeneration_ = 0;
  std::int64_t speakerGeneration_ = 0;
  // One flag per player subscription; cleared when it is cancelled.
  std::vector<std::shared_ptr<bool>> playerSubscriptions_;
  std::optional<DesktopGpuSnapshot> desktopGpu_;
  bool refreshingGpu_ = false;
  std::int64_t gpuGeneration_ = 0;
  std::optional<RemoteGgufCandidates> remoteGguf_;
  std::optional<RemoteGgufFile> remoteGgufFile_;
  std::optional<DesktopModelFit> remoteGgufFit_;
  bool checkingRemoteGguf_ = false;
  std::optional<QString> remoteGgufError_;
};

// The controller's setup of the included models as the banners read it;
// it tells of every change of the controller.
class ControllerModelSetup final : public ModelSetupState {
 public:
  ControllerModelSetup(NotebookController& controller, QObject* parent = nullptr)
      : ModelSetupState(parent), setup_(controller.modelSetup()) {
    connect(&controller, &NotebookController::changed, this, &ModelSetupState::changed);
  }
  bool running() const override { return setup_.running(); }
  QString status() const override { return setup_.status(); }
  std::optional<QString> error() const override { return setup_.error(); }
  const CooperativeWork* currentWork() const override { return setup_.currentWork(); }

 private:
  ModelSetupService& setup_;
};

}  // namespace zelvan::ui
