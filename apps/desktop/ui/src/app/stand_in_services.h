// The inert stand-ins the controller puts in a service's place until the
// service is built: nothing runs, a stand-in shows no text of its own, and
// it writes every call it receives to an optional call record, so that the
// order of construction and of the controller's calls can be read back.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "assistants/assistants_interface.h"
#include "automations/automation_service.h"
#include "devices/desktop_jobs_interface.h"
#include "devices/legacy_recovery_interface.h"
#include "devices/pairing.h"
#include "engine/device_sync_service.h"
#include "engine/service_record.h"
#include "generation/device_resources.h"
#include "generation/provider_service.h"
#include "json/value.h"
#include "local_models/model_jobs.h"
#include "local_models/model_setup_service.h"
#include "local_models/remote_model_lookup.h"
#include "search/search_service.h"
#include "speech/audio_enhancement_service.h"
#include "speech/live_preview.h"
#include "speech/speaker_work.h"
#include "translation/translation_job.h"
#include "translation/translation_services.h"

namespace zelvan::ui {

// What every stand-in shares: its name and the record it writes to.
class StandIn {
 public:
  StandIn(ServiceRecordPtr record, QString name) : record_(std::move(record)), name_(std::move(name)) {
    note(QStringLiteral("created"));
  }
  void note(const QString& call, const QString& argument = {}) const {
    if (record_) record_->calls.push_back(name_ + "." + call + (argument.isEmpty() ? QString() : " " + argument));
  }
  // The failure that a failing stand-in's asynchronous step ends with.
  static StorageFailure standInFailure() { return {"unavailable", "Service unavailable."}; }

 private:
  ServiceRecordPtr record_;
  QString name_;
};

// The stand-in reader: an empty object, recorded.
DeviceResources standInDeviceResources(ServiceRecordPtr record);

// --- Stand-ins ---

class StandInEnhancement final : public AudioEnhancementService, public StandIn {
 public:
  // The name given to the base is the prefix of the entries, so code that compares a record
  // depends on its exact spelling.
  explicit StandInEnhancement(ServiceRecordPtr record) : StandIn(std::move(record), "AudioEnhancement") {}
  // Noted; the run ends at once.
  QCoro::Task<> start(QString noteId) override;
  // The reason goes into the record and nowhere else: `paused()` stays false and `reason()` stays
  // empty afterwards.
  void pause(const QString& reason) override { note("pause", reason); }
  void resume(const QString& reason) override { note("resume", reason); }
  QCoro::Task<> cancel() override;
  bool running() const override { return false; }
  void dispose() override { note("dispose"); }
  QString noteId() const override { return {}; }
  double progress() const override { return 0; }
  bool paused() const override { return false; }
  std::optional<QString> reason() const override { return std::nullopt; }
  std::int64_t completedRuns() const override { return 0; }
};

// Runs while `busy`; a start waits for `gate` (when set) and then fails
// when `fail` is set.
class StandInSpeakerWork final : public SpeakerWork, public StandIn {
 public:
  // The name comes from the creator, so two instances of this class can be told apart in one
  // record.
  StandInSpeakerWork(ServiceRecordPtr record, QString name) : StandIn(std::move(record), std::move(name)) {}
  QCoro::Task<> start(QString recordingId, core::json::Value settings, std::optional<int> speakers) override;
  QCoro::Task<> cancel(std::optional<QString> reason) override;
  bool running() const override { return busy; }
  std::optional<QString> reason() const override { return stopReason; }
  void dispose() override { note("dispose"); }
  // Raised by `start` and lowered before it ends. It can also be set by hand to show a run that no
  // call began; a `start` that completes lowers it again.
  bool busy = false;
  bool fail = false;
  // Read once when a start reaches it: a latch set after that holds back later starts, not the one
  // under way.
  std::optional<Latch> gate;
  // What `reason()` answers. `cancel` notes the reason it is given but does not store it here, so
  // set it by hand where it should be seen.
  std::optional<QString> stopReason;
};

// Completes at once; `fail` makes its start fail, once `gate` (when set)
// has opened.
class StandInModelSetup final : public ModelSetupService, public StandIn {
 public:
  explicit StandInModelSetup(ServiceRecordPtr record) : StandIn(std::move(record), "ModelSetup") {}
  QCoro::Task<> start(core::json::Value settings, bool restore) override;
  void pauseForCapture() override { note("pauseForCapture"); }
  void resumeAfterCapture() override { note("resumeAfterCapture"); }
  QCoro::Task<> shutdown() override;
  // Stays false even while a start waits at `gate`; the wait can be seen from the task, not from
  // this answer.
  bool running() const override { return false; }
  QString status() const override { return {}; }
  std::optional<QString> error() const override { return std::nullopt; }
  const CooperativeWork* currentWork() const override { return nullptr; }
  void dispose() override { note("dispose"); }
  // Read after the gate has opened, or at once when there is no gate.
  bool fail = false;
  std::optional<Latch> gate;
};

// Runs while `busy`; a start fails when `fail` is set.
class StandInDesktopModelSetup final : public DesktopModelSetupService, public StandIn {
 public:
  explicit StandInDesktopModelSetup(ServiceRecordPtr record) : StandIn(std::move(record), "DesktopModelSetup") {}
  QCoro::Task<> start(QString modelId, bool allowDownload) override;
  QCoro::Task<> ensureCurrentBundle(core::json::Value settings) override;
  // Changes no state, so a pause and its resume can be checked for order and pairing through the
  // record alone.
  void pauseForCapture() override { note("pauseForCapture"); }
  void resumeAfterCapture() override { note("resumeAfterCapture"); }
  QCoro::Task<> cancel() override;
  QCoro::Task<> shutdown() override;
  bool running() const override { return busy; }
  QString status() const override { return {}; }
  std::optional<QString> error() const override { return std::nullopt; }
  std::optional<QString> modelId() const override { return std::nullopt; }
  bool paused() const override { return false; }
  void dispose() override { note("dispose"); }
  // Set by hand: `start` does not raise it and `cancel` does not lower it.
  bool busy = false;
  bool fail = false;
};

// Each job runs its script when one is set and fails otherwise.
class StandInLocalModels final : public LocalModelJobs, public StandIn {
 public:
  explicit StandInLocalModels(ServiceRecordPtr record) : StandIn(std::move(record), "LocalModels") {}
  QCoro::Task<> transcribe(Note note, core::json::Value settings, AfterTranscription after,
                           Stopped stopped) override;
  QCoro::Task<> generate(core::json::Value settings, std::optional<QString> documentId,
                         std::optional<QString> notebookId) override;
  QCoro::Task<> generateAdaptivePrepared(core::json::Value settings, TranslationPrepare prepare,
                                         TranslationSave save) override;
  // The scripts are called in place and awaited. If one is a coroutine lambda with captures, its
  // body uses the captures stored in this field, so the field must not be replaced before the job
  // has finished. The settings are not passed on to any of the three.
  std::function<QCoro::Task<>(AfterTranscription after, Stopped stopped)> transcription;
  std::function<QCoro::Task<>(std::optional<QString> documentId, std::optional<QString> notebookId)> generation;
  std::function<QCoro::Task<>(TranslationPrepare prepare, TranslationSave save)> adaptive;
  bool running() const override { return isRunning; }
  bool runningLiveTranslation() const override { return false; }
  // Independent of the jobs: running a script does not set it, so a script that should look busy
  // has to set and clear it itself.
  bool isRunning = false;
  void setPausedForCapture(bool paused) override {
    note("setPausedForCapture", paused ? "true" : "false");
    // Stored so that `pausedForCapture()` agrees with the last call. A script under way is not
    // held back by it, and no listener is told.
    pausedForCapture_ = paused;
  }
  bool pausedForCapture() const override { return pausedForCapture_; }
  QCoro::Task<> cancel(bool resourcePressure) override;
  void memoryPressure() override { note("memoryPressure"); }
  bool runningNotesJob() const override { return runsNotesJob; }
  // Separate from `isRunning`; setting one does not change the other, so a running notes job needs
  // both to be set.
  bool runsNotesJob = false;
  ProcessingLifetime& lifetime() override { return lifetime_; }
  // A job start fails as a plain failure.
  QCoro::Task<> translateLive(core::json::Value, std::vector<QString>, QString, std::function<bool()>,
                              LiveTranslated) override;

 private:
  bool pausedForCapture_ = false;
  DesktopProcessingLifetime lifetime_;
};

// Behaves as a device without a preview model: a refresh succeeds, but opening fails, so callers
// have to take their path without a streaming preview.
class StandInStreamingPreview final : public StreamingPreviewModels, public StandIn {
 public:
  explicit StandInStreamingPreview(ServiceRecordPtr record) : StandIn(std::move(record), "StreamingPreviewModels") {}
  QCoro::Task<> refresh() override;
  QCoro::Task<std::unique_ptr<PcmPreview>> open() override;
};

// Live transcription stays off.
class StandInLiveTranscription final : public LiveTranscription, public StandIn {
 public:
  explicit StandInLiveTranscription(ServiceRecordPtr record) : StandIn(std::move(record), "LiveTranscription") {}
  void observe() override { note("observe"); }
  void memoryPressure() override { note("memoryPressure"); }
  bool enabled() const override { return false; }
  // The switch is noted as "on" or "off" but not kept, so `enabled()` still answers false after it
  // was turned on.
  void setEnabled(bool enabled) override { note("setEnabled", enabled ? QStringLiteral("on") : QStringLiteral("off")); }
  QString description() const override { return {}; }
  bool acceptsTranslation() const override { return false; }
  std::optional<QString> recordingId() const override { return std::nullopt; }
  std::vector<core::json::Value> segments() const override { return {}; }
  bool occupied() const override { return false; }
  QCoro::Task<> stop() override;
  QCoro::Task<> shutdown() override;
  void dispose() override { note("dispose"); }
};

// Stands for a key store that holds nothing: a write succeeds and is noted, yet a later read still
// finds no key.
class StandInProviderKeys final : public ProviderKeys, public StandIn {
 public:
  StandInProviderKeys(ServiceRecordPtr record, const QString& credentialScope)
      : StandIn(std::move(record), "SecureProviderKeys"), credentialScope(credentialScope) {
    // Follows the "created" entry of the base, so the record shows which scope each key store was
    // made for. An empty scope leaves the bare entry "SecureProviderKeys.scope".
    note("scope", credentialScope);
  }
  // Answers none.
  QCoro::Task<std::optional<QString>> read(const ProviderConfig& config) override;
  // Records the key's length, never the key.
  QCoro::Task<> write(const ProviderConfig& config, std::optional<QString> key) override;
  // Fixed at construction, so it stays equal to the scope in the record.
  const QString credentialScope;
};

// Each request runs its script when one is set and fails otherwise.
class StandInProviderModels final : public ProviderService, public StandIn {
 public:
  explicit StandInProviderModels(ServiceRecordPtr record) : StandIn(std::move(record), "ProviderModels") {}
  bool running() const override { return isRunning; }
  // Set by hand; neither a script nor `cancel` changes it.
  bool isRunning = false;
  void cancel() override { note("cancel"); }
  QCoro::Task<> generate(ProviderConfig config, QString documentId) override;
  QCoro::Task<> generatePrepared(ProviderConfig config, core::json::Value prepared, OnPart onPart,
                                 std::function<bool()> keepGoing) override;
  // Receives the document id alone. The provider configuration is neither passed on nor recorded,
  // so a script cannot check which provider was chosen.
  std::function<QCoro::Task<>(QString documentId)> generation;
  std::function<QCoro::Task<>(core::json::Value prepared, OnPart onPart, std::function<bool()> keepGoing)> parts;
  // The checks answer `connectionResult` and `models`, or fail with
  // `checkFailure` when it is set; they note the key's presence, never the key.
  QCoro::Task<QString> testConnection(ProviderConfig config, std::optional<QString> apiKey, bool readSaved) override;
  QCoro::Task<std::vector<QString>> discoverModels(ProviderConfig config, std::optional<QString> apiKey,
                                                   bool readSaved) override;
  QString connectionResult = QStringLiteral("Connection works.");
  // Empty until set, and an empty list is still a successful answer; a failing discovery needs
  // `checkFailure`.
  std::vector<QString> models;
  // Shared by both checks, and it stays in force until it is reset.
  std::optional<StorageFailure> checkFailure;
};
// Signed out, keep-on-device off unless set; follows setForeground (and
// tells its listeners); answers the local processing target and stores a
// target successfully, a device entry as the desktop of its id.
class StandInDeviceSync final : public DeviceSyncService, public StandIn {
 public:
  explicit StandInDeviceSync(ServiceRecordPtr record) : StandIn(std::move(record), "DeviceSync") {}
  QCoro::Task<> initialize(std::optional<core::json::Value> direct, bool resumeSession = true) override;
  // The sign-in moves succeed unless `signInChanged` is set; the held
  // logins are counted while open.
  QCoro::Task<> adoptBrowserLogin(DeviceSyncService* source, core::json::Value selection) override;
  QCoro::Task<std::unique_ptr<AccountWorkspaceLogin>> detachBrowserLogin(core::json::Value selection) override;
  QCoro::Task<> adoptWorkspaceLogin(AccountWorkspaceLogin& login) override;
  QCoro::Task<> signOut() override;
  // The account controls note their calls; `signingIn`, `email` and
  // `shownMessage` are what the screen reads.
  QCoro::Task<> signInWithBrowser(bool createAccount = false) override;
  QCoro::Task<> resumeAccountSignIn() override;
  QCoro::Task<> cancelAccountSignIn() override;
  QCoro::Task<> manageAccount() override;
  QCoro::Task<> openAccountDeletion() override;
  bool authenticating() const override { return signingIn; }
  std::optional<QString> accountEmail() const override { return email; }
  // Answers a reference to the field, so a caller that keeps it sees later changes of
  // `shownMessage`.
  const std::optional<QString>& message() const override { return shownMessage; }
  // The account controls do not touch this field: after `signInWithBrowser` it is still false
  // until it is set by hand, followed by `announce` if listeners should notice.
  bool signingIn = false;
  std::optional<QString> email;
  std::optional<QString> shownMessage;
  // Refuses the two browser login moves. Adopting a held workspace login is refused by a capture
  // alone.
  bool signInChanged = false;
  // Goes up when a login is detached and down when that login is closed or destroyed. A value
  // above 0 at the end means that a login is still held open. Logins share the counter, so it must
  // not be replaced while some are open, or their closing would count in the old one.
  std::shared_ptr<int> openLogins = std::make_shared<int>(0);
  // What the poll does when a finished sign-in awaits its workspace: asks
  // the selector, or cancels the sign-in without one.
  QCoro::Task<> selectWorkspace(core::json::Value selection);
  void setCapturing(bool capturing) override {
    note("setCapturing", capturing ? "true" : "false");
    // Read by the sign-in moves and by `selectWorkspace`, which refuse or cancel while it is set.
    // Unlike the foreground, a change here is not announced to the listeners.
    capturing_ = capturing;
  }
  bool capturing() const override { return capturing_; }
  void setForeground(bool foreground) override {
    note("setForeground", foreground ? "true" : "false");
    foreground_ = foreground;
    // Sent after the field is stored, so listeners read the new value, and sent even when the
    // value did not change.
    notifyListeners();
  }
  bool foreground() const override { return foreground_; }
  bool keepOnDevice() const override { return keepsOnDevice; }
  bool keepsOnDevice = false;
  bool signedIn() const override { return isSignedIn; }
  bool active() const override { return isActive; }
  bool syncEnabled() const override { return syncOn; }
  // Three independent answers: `signOut` leaves `isSignedIn` and `isActive` as they are, and one
  // may be set without the other. Assigning them tells no listener; call `announce` once the whole
  // state is in place, so that listeners do not see half of it.
  bool isSignedIn = false;
  bool isActive = false;
  bool syncOn = true;
  // Tells the listeners, as a change of the account status does.
  void announce() { notifyListeners(); }
  core::json::Value status() const override { return accountStatus; }
  // An object from the start, so code that looks up fields in `status()` finds an empty object and
  // not a null value.
  core::json::Value accountStatus = core::json::Value::object();
  core::json::Value processingTarget() const override { return target_; }
  QCoro::Task<bool> selectProcessingDevice(std::optional<core::json::Value> device) override;
  // The listed devices, every one approved; never saving.
  core::json::Value devices() const override { return deviceList; }
  bool approved(const core::json::Value& device) const override {
    (void)device;
    return true;
  }
  bool savingProcessingTarget() const override { return false; }
  // Listing a device here is enough to have it approved. `selectProcessingDevice` does not consult
  // the list, so it also accepts an entry that is not in it.
  core::json::Value deviceList = core::json::Value::array();
  QCoro::Task<> shutdown() override;
  void dispose() override { note("dispose"); }

 private:
  bool capturing_ = false;
  bool foreground_ = false;
  // The initializer calls a static function, so it depends on no other member being ready. It is
  // the same value that a selection without a device goes back to.
  core::json::Value target_ = localTarget();
  static core::json::Value localTarget();
};

// Records its creation and its disposal and has no other behaviour of its own. The creator chooses
// the name, as several pairings may write to one record.
class StandInPairing final : public Pairing, public StandIn {
 public:
  StandInPairing(ServiceRecordPtr record, QString name) : StandIn(std::move(record), std::move(name)) {}
  void dispose() override { note("dispose"); }
};

// Never allowed and without an offer unless set.
class StandInFleetPairing final : public FleetPairing, public StandIn {
 public:
  explicit StandInFleetPairing(ServiceRecordPtr record) : StandIn(std::move(record), "DeviceFleetPairing") {}
  void dispose() override { note("dispose"); }
  bool allowed() const override { return allows; }
  std::optional<core::json::Value> pendingOffer() const override { return offer; }
  // Does not depend on `offer`: an offer can be pending while pairing is not allowed. Set both
  // before calling `announce`, because listeners read them when they are told.
  bool allows = false;
  std::optional<core::json::Value> offer;
  // Tells the listeners, as a new offer does.
  void announce() { notifyListeners(); }
};

// Overrides nothing of the engine, so its creation is the one entry it writes by itself. It serves
// to show when, among the other services, the engine was made.
class StandInEmbeddingEngine final : public TextEmbeddingEngine, public StandIn {
 public:
  explicit StandInEmbeddingEngine(ServiceRecordPtr record)
      : StandIn(std::move(record), "NativeTextEmbeddingEngine") {}
};

// Keeps no state: starts, pauses and resumes are noted with their reasons, but they do not
// influence one another or how a query ends.
class StandInLocalSearch final : public LocalSearchService, public StandIn {
 public:
  explicit StandInLocalSearch(ServiceRecordPtr record) : StandIn(std::move(record), "LocalSearch") {}
  void start() override { note("start"); }
  void pause(const QString& reason) override { note("pause", reason); }
  void resume(const QString& reason) override { note("resume", reason); }
  // Noted under its own name, so pausing the semantic part can be told from pausing the whole
  // search.
  void pauseSemantic(const QString& reason) override { note("pauseSemantic", reason); }
  void resumeSemantic(const QString& reason) override { note("resumeSemantic", reason); }
  void memoryPressure() override { note("memoryPressure"); }
  QCoro::Task<> shutdown() override;
  void dispose() override { note("dispose"); }
  QCoro::Task<> yieldToForeground() override;
  // Every query fails: the screens fall back to exact words on the device.
  QCoro::Task<core::json::Value> query(QString text, core::json::Value filter, std::int64_t offset,
                                       std::optional<QString> snapshot, std::int64_t limit,
                                       LexicalSink onLexical) override;
  void cancelQuery() override { note("cancelQuery"); }
  QString meaningStatus() const override { return {}; }
};

// Reading succeeds with empty lists while changes fail, so a screen can load and show an empty
// state, and the error path of each edit can be reached as well.
class StandInAutomations final : public WebhookAutomations, public StandIn {
 public:
  explicit StandInAutomations(ServiceRecordPtr record) : StandIn(std::move(record), "WebhookAutomations") {}
  void start() override { note("start"); }
  void policyChanged() override { note("policyChanged"); }
  // Answers no folder without opening a picker, so callers meet the case in which nothing was
  // chosen.
  QCoro::Task<std::optional<QString>> chooseFolder() override;
  // No rules and no deliveries; every edit fails.
  QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() override;
  QCoro::Task<core::json::Value> rules() override;
  QCoro::Task<core::json::Value> history(std::optional<std::int64_t> before) override;
  QCoro::Task<> enable(QString id, bool enabled, std::int64_t revision) override;
  QCoro::Task<> remove(QString id, std::int64_t revision) override;
  QCoro::Task<core::json::Value> configure(core::json::Value config,
                                           std::shared_ptr<const AutomationDestination> destination,
                                           std::optional<std::int64_t> expectedRevision) override;
  QCoro::Task<core::json::Value> configureFolder(core::json::Value config, AutomationFolder folder,
                                                 std::optional<std::int64_t> expectedRevision) override;
  QCoro::Task<core::json::Value> updateConfiguredRule(core::json::Value config, std::int64_t revision) override;
  QCoro::Task<> retry(QString id) override;
  QCoro::Task<> cancelDelivery(QString id) override;
  QCoro::Task<core::json::Value> cleanup(std::int64_t beforeMs) override;
  // Stays empty even after a failed edit; such a failure reaches the caller through the task
  // alone.
  std::optional<QString> deliveryNotice() const override { return std::nullopt; }
  QCoro::Task<> shutdown() override;
  void dispose() override { note("dispose"); }
};

class StandInAssistants final : public Assistants, public StandIn {
 public:
  // The folder is kept but not noted, so it has to be read from `profileFolder` and will not be
  // found in the record.
  StandInAssistants(ServiceRecordPtr record, const QString& profileFolder)
      : StandIn(std::move(record), "Assistants"), profileFolder(profileFolder) {}
  QCoro::Task<> initialize() override;
  void policyChanged() override { note("policyChanged"); }
  QCoro::Task<> shutdown() override;
  // No grants and no client that can be connected; every change fails.
  QCoro::Task<core::json::Value> list() override;
  QCoro::Task<core::json::Value> grant(QString name, core::json::Value permissions, core::json::Value scope) override;
  QCoro::Task<core::json::Value> update(QString id, bool enabled, core::json::Value permissions,
                                        core::json::Value scope) override;
  QCoro::Task<> revoke(QString id) override;
  // Fails after noting the client's name and the id. `refreshExisting` does not appear in the
  // entry.
  QCoro::Task<AssistantConnectionResult> connectClient(AssistantClient client, QString id,
                                                       bool refreshExisting = false) override;
  QCoro::Task<AssistantConnectionResult> disconnectClient(AssistantClient client, QString id) override;
  // The one request about a client that succeeds: it answers a default status and notes the
  // client, not the grant id.
  QCoro::Task<AssistantConnectionStatus> connectionStatus(AssistantClient client,
                                                          std::optional<QString> grantId = std::nullopt) override;
  const QString profileFolder;
  // Affects `initialize` alone; the changes to grants fail whether it is set or not.
  bool fail = false;
};

// Each job runs its script when one is set and fails otherwise.
class StandInDesktopJobs final : public DesktopJobs, public StandIn {
 public:
  explicit StandInDesktopJobs(ServiceRecordPtr record) : StandIn(std::move(record), "DesktopJobs") {}
  QCoro::Task<> configure(core::json::Value settings) override;
  QCoro::Task<> generate(std::optional<QString> documentId, std::optional<QString> notebookId) override;
  QCoro::Task<> translate(TranslationPrepare prepare, TranslationSave save) override;
  // Called with both ids as they were passed, either of which may be empty. As with the other
  // scripts, a coroutine lambda with captures must stay in this field until its task has finished.
  std::function<QCoro::Task<>(std::optional<QString> documentId, std::optional<QString> notebookId)> generation;
  std::function<QCoro::Task<>(TranslationPrepare prepare, TranslationSave save)> translation;
  // Does not stop a script or clear `isSending`; a script that should end on a cancel has to be
  // ended by whoever set it.
  void cancel() override { note("cancel"); }
  bool serving() const override { return isServing; }
  bool sending() const override { return isSending; }
  // Serving and sending are set by hand and apart from each other, so all four combinations can be
  // shown.
  bool isServing = false;
  bool isSending = false;
  QCoro::Task<> shutdown() override;
  void dispose() override { note("dispose"); }
};

// Target "en", automatic off, until preferences are stored; a view answers
// `progress`; an interrupt of a running translation marks it interrupted.
// Nothing is in work and no failure is held; requests are noted.
class StandInTranslations final : public Translations, public StandIn {
 public:
  explicit StandInTranslations(ServiceRecordPtr record) : StandIn(std::move(record), "Translations") {}
  QCoro::Task<> initialize(QString deviceLanguage) override;
  QCoro::Task<> changed() override;
  // Counted, not recorded: the controller wakes translations on every change.
  void wake() override { ++wakes; }
  // Compare the count before and after a step to see whether that step woke the translations;
  // nothing here sets it back to 0.
  int wakes = 0;
  QCoro::Task<> interrupt() override;
  QCoro::Task<> preferences(std::optional<QString> language, std::optional<bool> enabled) override;
  QCoro::Task<core::json::Value> view(QString scope, QString scopeId) override;
  void checkpointSaved() override {
    note("checkpointSaved");
    // Counts as a change of the shown translations, like a correction or new preferences: the
    // revision moves first, so that listeners who compare it find a new number.
    ++revision_;
    notifyListeners();
  }
  void workStarted() override { note("workStarted"); }
  QCoro::Task<> shutdown() override;
  // Reports that `shutdown` was called. Later calls are still noted and answered as before.
  bool shutDown() const override { return shutDown_; }
  bool interruptedSinceRun() const override { return interrupted; }
  // Stays set once an interrupt met a running translation. Starting anew does not clear it here,
  // so reset it by hand between runs.
  bool interrupted = false;
  core::json::Value progress = core::json::Value::object();
  bool initialized() const override { return initialized_; }
  bool automatic() const override { return automatic_; }
  bool running() const override { return isRunning; }
  bool isRunning = false;
  QString targetLanguage() const override { return language_; }
  std::optional<QString> currentKey() const override { return std::nullopt; }
  std::uint64_t revision() const override { return revision_; }
  // Answers a reference to a map that nothing in this class fills, so it stays valid and empty for
  // the life of the object.
  const std::map<QString, QString>& failures() const override { return failures_; }
  // Notes scope and id separated by a space. The request leaves the revision and `isRunning` alone
  // and tells no listener.
  void request(const QString& scope, const QString& scopeId) override { note("request", scope + " " + scopeId); }
  QCoro::Task<> correct(QString scope, core::json::Value segment, QString text) override;
  QCoro::Task<> retry(QString scope, QString scopeId) override;
  // Makes `initialize` fail, which leaves `initialized()` false. The other calls do not look at
  // it.
  bool fail = false;

 private:
  bool initialized_ = false;
  bool shutDown_ = false;
  QString language_ = QStringLiteral("en");
  bool automatic_ = false;
  // Grows by one with each correction, saved checkpoint and call of `preferences`, and not with
  // `initialize`, `retry` or `request`.
  std::uint64_t revision_ = 0;
  std::map<QString, QString> failures_;
};

// Takes in what it observes but never shows a translation, so callers display the original text.
class StandInLiveTranslation final : public LiveTranslation, public StandIn {
 public:
  explicit StandInLiveTranslation(ServiceRecordPtr record) : StandIn(std::move(record), "LiveTranslation") {}
  void observe(bool allowed, bool enabled, std::optional<QString>, std::vector<core::json::Value>,
               QString) override {
    // Keeps the two switches of the latest call and writes no entry, so earlier observations are
    // lost and the record does not tell how often it was called. The recording, the segments and
    // the language are ignored.
    lastAllowed = allowed;
    lastEnabled = enabled;
  }
  QCoro::Task<> interrupt() override;
  QCoro::Task<> shutdown() override;
  // Never on: nothing is translated.
  bool on() const override { return false; }
  bool showsOriginal() const override { return false; }
  // The choice is noted but not kept: `showsOriginal()` answers false even after the original was
  // selected.
  void selectOriginal(bool original) override { note(QStringLiteral("selectOriginal"), original ? QStringLiteral("true") : QStringLiteral("false")); }
  std::optional<QString> translationOf(const QString&) const override { return std::nullopt; }
  QString targetLanguage() const override { return QStringLiteral("en"); }
  bool translating() const override { return false; }
  std::optional<QString> error() const override { return std::nullopt; }
  void retry() override { note(QStringLiteral("retry")); }
  bool lastAllowed = false;
  bool lastEnabled = false;
};

// Answers what it is given: `summary` after reporting `steps`, or fails
// with `failure`; records its calls.
class StandInLegacyRecovery final : public LegacyRecovery, public StandIn {
 public:
  // In the initializer the inner `lan` is the parameter and the outer one the const field, which
  // therefore holds the value for the whole life of the object. It is not written to the record.
  StandInLegacyRecovery(ServiceRecordPtr record, core::json::Value lan)
      : StandIn(std::move(record), "LegacyRecovery"), lan(std::move(lan)) {}
  QCoro::Task<QString> recover(NotebookBackend& backend, Progress progress) override;
  void close() override {
    note("close");
    // Set for good by the first close, though repeated closes are each noted. `recover` does not
    // check it and still answers afterwards.
    closed = true;
  }
  const core::json::Value lan;
  std::vector<QString> steps;
  QString summary;
  std::optional<StorageFailure> failure = standInFailure();
  bool closed = false;
};

// Answers `listing` and `header`, or fails the lookup with `lookupFailure`
// and the header with a FormatError of `malformed`; records its calls.
class StandInRemoteModelLookup final : public RemoteModelLookup, public StandIn {
 public:
  explicit StandInRemoteModelLookup(ServiceRecordPtr record) : StandIn(std::move(record), "RemoteModelLookup") {}
  QCoro::Task<RemoteGgufCandidates> candidates(HuggingFaceLink link) override;
  QCoro::Task<GgufMetadata> metadata(QString repository, QString revision, RemoteGgufFile file) override;
  // Answered as a copy for whatever link is asked, so the same listing serves repeated lookups and
  // different repositories. The link shows in the record only.
  RemoteGgufCandidates listing;
  // Null means that the lookup succeeds, with `listing` as it stands, even if that is still empty.
  std::exception_ptr lookupFailure;
  GgufMetadata header;
  // Holds the message of the error and not a header. Any value fails the reading, an empty text
  // included, since only its presence is checked.
  std::optional<QString> malformed;
};

}  // namespace zelvan::ui
