// The services that the notebook controller builds over its backend besides
// the capture, playback and cooperative work: speech and analysis, model
// setup, local and online models, device sync, search, automations,
// assistants, desktop jobs and translations. Each is an interface holding
// what the controller asks of it; until a service is built, an inert
// stand-in takes its place (app/stand_in_services.h).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "assistants/assistant_connections.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "generation/processing_background_notice.h"
#include "generation/processing_decision.h"
#include "generation/provider_config.h"
#include "json/value.h"
#include "local_models/gguf_remote.h"
#include "notes/note.h"

namespace zelvan::ui {

// The calls that stand-ins received, in order: "Service.call argument".
struct ServiceRecord {
  std::vector<QString> calls;
};
using ServiceRecordPtr = std::shared_ptr<ServiceRecord>;

// A service that tells its listeners of every change. A listener may add
// or remove listeners, itself included, or let the service go while it is
// told: a listener removed during a notification is not called, one added
// during it is called from the next, and nothing is read of a service that
// has gone.
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() { *alive_ = false; }
  // Answers the listener's token, for removeListener.
  std::uint64_t addListener(std::function<void()> listener) {
    listeners_.emplace_back(++lastListener_, std::move(listener));
    return lastListener_;
  }
  void removeListener(std::uint64_t token) {
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
  }
  void removeListeners() { listeners_.clear(); }
  std::size_t listenerCount() const { return listeners_.size(); }

 protected:
  void notifyListeners() {
    const auto alive = alive_;
    // Tokens rise, so the listeners there were at the start are those up to
    // the last one, in order.
    const std::uint64_t last = lastListener_;
    std::uint64_t told = 0;
    while (*alive) {
      const auto next = std::find_if(listeners_.begin(), listeners_.end(),
                                     [told, last](const auto& entry) { return entry.first > told && entry.first <= last; });
      if (next == listeners_.end()) return;
      told = next->first;
      // A copy: the call may remove the listener, and with it the original.
      const auto listener = next->second;
      listener();
    }
  }

 private:
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
  std::uint64_t lastListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  friend class ListenerGuard;
};

// Holds a listener of a service and removes it when the guard goes, unless
// the service has gone first: an owner that may go before the service, or
// after it, keeps its listener so, and the service's listeners do not pile
// up with every owner it outlives.
class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(ChangeNotifier& notifier, std::function<void()> listener)
      : notifier_(&notifier), alive_(notifier.alive_), token_(notifier.addListener(std::move(listener))) {}
  ListenerGuard(ListenerGuard&& other) noexcept
      : notifier_(std::exchange(other.notifier_, nullptr)), alive_(std::move(other.alive_)), token_(other.token_) {}
  ListenerGuard& operator=(ListenerGuard&& other) noexcept {
    if (this != &other) {
      reset();
      notifier_ = std::exchange(other.notifier_, nullptr);
      alive_ = std::move(other.alive_);
      token_ = other.token_;
    }
    return *this;
  }
  ~ListenerGuard() { reset(); }

  void reset() {
    if (notifier_ && *alive_) notifier_->removeListener(token_);
    notifier_ = nullptr;
    alive_.reset();
  }

 private:
  ChangeNotifier* notifier_ = nullptr;
  std::shared_ptr<const bool> alive_;
  std::uint64_t token_ = 0;
};

class AudioEnhancementService : public ChangeNotifier {
 public:
  // Starts noise reduction of the note unless a run is under way, whose
  // operation it then answers; the run never fails.
  virtual QCoro::Task<> start(QString noteId) = 0;
  virtual void pause(const QString& reason) = 0;
  virtual void resume(const QString& reason) = 0;
  virtual QCoro::Task<> cancel() = 0;
  virtual bool running() const = 0;
  virtual void dispose() = 0;
  // What the audio tools show of the current or last run: its note, the
  // engine's progress (0 to 1), whether its work is paused, the failure
  // text, and the number of runs the engine finished.
  virtual QString noteId() const = 0;
  virtual double progress() const = 0;
  virtual bool paused() const = 0;
  virtual std::optional<QString> reason() const = 0;
  virtual std::int64_t completedRuns() const = 0;
};

// Speaker identification and voice separation.
class SpeakerWork : public ChangeNotifier {
 public:
  // Runs over one recording with the settings and ends when the work ends;
  // `speakers` is the number of speakers to tell apart (identification only).
  virtual QCoro::Task<> start(QString recordingId, core::json::Value settings, std::optional<int> speakers) = 0;
  virtual QCoro::Task<> cancel(std::optional<QString> reason = std::nullopt) = 0;
  virtual bool running() const = 0;
  // After a cancel or a stop, the message to show; none otherwise.
  virtual std::optional<QString> reason() const = 0;
  virtual void dispose() = 0;
};

class CooperativeWork;

// What a translating engine is handed: prepare(offer) answers the prepared
// job; save(job, part number, raw text, model id) stores one translated part.
using TranslationPrepare = std::function<QCoro::Task<core::json::Value>(core::json::Value offer)>;
using TranslationSave =
    std::function<QCoro::Task<>(core::json::Value job, std::int64_t part, QString raw, QString modelId)>;

// The setup of the included offline models. What its banner reads (running,
// the current step, the last failure, the running setup's token) has the
// banner's own names.
class ModelSetupService : public ChangeNotifier {
 public:
  // `restore` installs the included models again.
  virtual QCoro::Task<> start(core::json::Value settings, bool restore = false) = 0;
  virtual void pauseForCapture() = 0;
  virtual void resumeAfterCapture() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual bool running() const = 0;
  virtual QString status() const = 0;
  virtual std::optional<QString> error() const = 0;
  virtual const CooperativeWork* currentWork() const = 0;
  virtual void dispose() = 0;
};

// The setup of the desktop notes model (`DesktopModelSetup` in
// desktop_model_setup.h, or a stand-in).
class DesktopModelSetupService : public ChangeNotifier {
 public:
  // Sets up a desktop notes model and takes it into use.
  virtual QCoro::Task<> start(QString modelId, bool allowDownload) = 0;
  virtual QCoro::Task<> ensureCurrentBundle(core::json::Value settings) = 0;
  virtual void pauseForCapture() = 0;
  virtual void resumeAfterCapture() = 0;
  // Stops the running setup and ends when it has ended.
  virtual QCoro::Task<> cancel() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual bool running() const = 0;
  // The last progress or result line, the text of the last failure, the
  // id of the latest setup and whether a recording holds it.
  virtual QString status() const = 0;
  virtual std::optional<QString> error() const = 0;
  virtual std::optional<QString> modelId() const = 0;
  virtual bool paused() const = 0;
  virtual void dispose() = 0;
};

class LocalModelJobs {
 public:
  using Progress = std::function<void(const QString&)>;
  // Run once the transcript is stored.
  using AfterTranscription = std::function<QCoro::Task<>()>;
  // Told why the processing lifetime stopped the work ("cancelled" or another text).
  using Stopped = std::function<void(const QString& reason)>;
  virtual ~LocalModelJobs() = default;
  // Transcribes a recording on this device and stores its transcript.
  virtual QCoro::Task<> transcribe(Note note, core::json::Value settings, AfterTranscription after,
                                   Stopped stopped) = 0;
  // The notes of a document or the overview of a notebook, with the notes
  // model of the settings.
  virtual QCoro::Task<> generate(core::json::Value settings, std::optional<QString> documentId,
                                 std::optional<QString> notebookId) = 0;
  // Runs a prepared translation job part by part.
  virtual QCoro::Task<> generateAdaptivePrepared(core::json::Value settings, TranslationPrepare prepare,
                                                 TranslationSave save) = 0;
  virtual bool running() const = 0;
  virtual bool runningLiveTranslation() const = 0;
  // Set by a recording start, cleared when the capture reservation ends.
  virtual void setPausedForCapture(bool paused) = 0;
  virtual bool pausedForCapture() const = 0;
  virtual QCoro::Task<> cancel(bool resourcePressure = false) = 0;
  // Stops a running local notes job as resource pressure ("memory_pressure");
  // does nothing otherwise.
  virtual void memoryPressure() = 0;
  // A local notes generation runs.
  virtual bool runningNotesJob() const = 0;
  // The processing lifetime of the models' long jobs.
  virtual ProcessingLifetime& lifetime() = 0;
  // Translates sentences of the live transcript while `keepGoing` holds;
  // each translated sentence is handed to `onTranslated` with its source.
  using LiveTranslated = std::function<void(const QString& source, const QString& translation)>;
  virtual QCoro::Task<> translateLive(core::json::Value settings, std::vector<QString> sentences,
                                      QString targetLanguage, std::function<bool()> keepGoing,
                                      LiveTranslated onTranslated) = 0;
};

// A streaming recogniser fed a recording's samples as they arrive.
class PcmPreview {
 public:
  virtual ~PcmPreview() = default;
};

// The registry of the installed streaming preview models.
class StreamingPreviewModels {
 public:
  virtual ~StreamingPreviewModels() = default;
  // Forgets what the registry remembers of the installed models.
  virtual QCoro::Task<> refresh() = 0;
  // Opens the installed streaming preview model; fails with a
  // NativeStateError when none is installed.
  virtual QCoro::Task<std::unique_ptr<PcmPreview>> open() = 0;
};

// What a live preview reads of the capture, fresh at every use.
struct LiveCaptureSnapshot {
  // The selected session has a recording and is neither starting nor stopping.
  bool live = false;
  std::optional<QString> recordingId;
  bool pausedOrChanging = false;
  // Captured bytes not yet journalled.
  std::int64_t pendingBytes = 0;
};

// What the controller hands a live preview: the capture snapshot, its
// current settings, whether notebook work may run now, whether other
// local work runs, and the notebook's root folder.
struct LiveTranscriptionInputs {
  std::function<LiveCaptureSnapshot()> captureSnapshot;
  std::function<core::json::Value()> settings;
  std::function<bool()> workAvailable;
  std::function<bool()> otherWorkRunning;
  QString root;
};

class LiveTranscription : public ChangeNotifier {
 public:
  virtual void observe() = 0;
  // Drops the preview to give memory back.
  virtual void memoryPressure() = 0;
  virtual bool enabled() const = 0;
  // Turns the optional local preview on or off.
  virtual void setEnabled(bool enabled) = 0;
  // What the preview runs with, in a few words.
  virtual QString description() const = 0;
  virtual bool acceptsTranslation() const = 0;
  virtual std::optional<QString> recordingId() const = 0;
  virtual std::vector<core::json::Value> segments() const = 0;
  // A recogniser is open or work is pending.
  virtual bool occupied() const = 0;
  virtual void stop() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
};

// What the controller asks of the provider client (ProviderModels).
class ProviderService {
 public:
  // Told of each part: its number, its raw text and whether it is complete.
  using OnPart = std::function<QCoro::Task<>(std::int64_t part, QString raw, bool complete)>;
  virtual ~ProviderService() = default;
  virtual bool running() const = 0;
  virtual void cancel() = 0;
  // A document's notes through the provider of that configuration.
  virtual QCoro::Task<> generate(ProviderConfig config, QString documentId) = 0;
  // Sends the parts of a prepared request while `keepGoing` holds.
  virtual QCoro::Task<> generatePrepared(ProviderConfig config, core::json::Value prepared, OnPart onPart,
                                         std::function<bool()> keepGoing) = 0;
  // The checks of the provider settings: a synthetic request answers the
  // success text, the endpoint's model list its ids. Both send the typed
  // key, else the stored one when `readSaved`, and fail with the text the
  // screen shows; `cancel` ends a check that runs.
  virtual QCoro::Task<QString> testConnection(ProviderConfig config, std::optional<QString> apiKey,
                                              bool readSaved) = 0;
  virtual QCoro::Task<std::vector<QString>> discoverModels(ProviderConfig config, std::optional<QString> apiKey,
                                                           bool readSaved) = 0;
};

// A finished browser sign-in taken out of a device sync, on the transport
// handle that holds it.
class AccountWorkspaceLogin {
 public:
  virtual ~AccountWorkspaceLogin() = default;
  // Releases the held transport once; later calls do nothing.
  virtual void close() = 0;
};

// What the controller and the screens ask of the device connection
// (`DeviceSync` in device_sync.h, or a stand-in).
class DeviceSyncService : public ChangeNotifier {
 public:
  // The vault gate's hooks: the selector that opens the workspace of the
  // account a finished browser sign-in selected, and the test whether this
  // workspace may be claimed by an account.
  using WorkspaceSelector = std::function<QCoro::Task<>(DeviceSyncService* asking, core::json::Value selection)>;
  using ClaimTest = std::function<QCoro::Task<bool>()>;
  void setWorkspaceSelector(WorkspaceSelector selector) { workspaceSelector_ = std::move(selector); }
  void setClaimTest(ClaimTest test) { claimTest_ = std::move(test); }
  const WorkspaceSelector& workspaceSelector() const { return workspaceSelector_; }
  const ClaimTest& claimTest() const { return claimTest_; }

  // `resumeSession` false leaves a stored account session unresumed.
  virtual QCoro::Task<> initialize(std::optional<core::json::Value> direct, bool resumeSession = true) = 0;
  // The sign-in of `source` that awaits `selection` moves to this device
  // sync's transport; a sign-in that changed meanwhile fails with
  // "Sign-in changed".
  virtual QCoro::Task<> adoptBrowserLogin(DeviceSyncService* source, core::json::Value selection) = 0;
  virtual QCoro::Task<std::unique_ptr<AccountWorkspaceLogin>> detachBrowserLogin(core::json::Value selection) = 0;
  virtual QCoro::Task<> adoptWorkspaceLogin(AccountWorkspaceLogin& login) = 0;
  virtual QCoro::Task<> signOut() = 0;
  // The account controls of the devices screen: a sign-in (or a new
  // account) in the system browser, its resume and cancel, and the account
  // website's pages. None of them fails; they report through `message`.
  virtual QCoro::Task<> signInWithBrowser(bool createAccount = false) = 0;
  virtual QCoro::Task<> resumeAccountSignIn() = 0;
  virtual QCoro::Task<> cancelAccountSignIn() = 0;
  virtual QCoro::Task<> manageAccount() = 0;
  virtual QCoro::Task<> openAccountDeletion() = 0;
  // A browser sign-in is under way.
  virtual bool authenticating() const = 0;
  // The signed-in account's masked address, or none.
  virtual std::optional<QString> accountEmail() const = 0;
  // The sentence the last account operation left for the user, or none.
  virtual const std::optional<QString>& message() const = 0;
  virtual void setCapturing(bool capturing) = 0;
  virtual bool capturing() const = 0;
  virtual void setForeground(bool foreground) = 0;
  virtual bool foreground() const = 0;
  virtual bool keepOnDevice() const = 0;
  virtual bool signedIn() const = 0;
  // The account is active and its phase is "online".
  virtual bool active() const = 0;
  // The preference "sync_enabled" is not false.
  virtual bool syncEnabled() const = 0;
  // The last account status; "account_id" and "device_id" are absent
  // without an account.
  virtual core::json::Value status() const = 0;
  virtual core::json::Value processingTarget() const = 0;
  virtual QCoro::Task<bool> selectProcessingDevice(std::optional<core::json::Value> device) = 0;
  // The account's device list.
  virtual core::json::Value devices() const = 0;
  // An approval record approves this device entry.
  virtual bool approved(const core::json::Value& device) const = 0;
  // A processing target is being stored.
  virtual bool savingProcessingTarget() const = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;

 private:
  WorkspaceSelector workspaceSelector_;
  ClaimTest claimTest_;
};

// Device pairing and fleet pairing.
class Pairing : public ChangeNotifier {
 public:
  virtual void dispose() = 0;
};

// The request of a newly paired device to join the user's fleet.
class FleetPairing : public Pairing {
 public:
  // Not busy, the account active, in the foreground and not capturing.
  virtual bool allowed() const = 0;
  // {"id", "peer", "devices"}, or none.
  virtual std::optional<core::json::Value> pendingOffer() const = 0;
};

class TextEmbeddingEngine {
 public:
  virtual ~TextEmbeddingEngine() = default;
};

// What the controller and the screens that search use of the search
// service; `LocalSearch` (local_search.h) has the same calls, and
// `LocalSearchAdapter` puts it in this place. Its listeners are told of
// every change of the service.
class LocalSearchService : public ChangeNotifier {
 public:
  using LexicalSink = std::function<void(const core::json::Value& page)>;

  virtual ~LocalSearchService() = default;
  virtual void start() = 0;
  virtual void pause(const QString& reason) = 0;
  virtual void resume(const QString& reason) = 0;
  virtual void pauseSemantic(const QString& reason) = 0;
  virtual void resumeSemantic(const QString& reason) = 0;
  // Holds meaning search back for a while to give memory back.
  virtual void memoryPressure() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
  // Lets a running meaning-search step yield before foreground work.
  virtual QCoro::Task<> yieldToForeground() = 0;

  // One result page of a query, which first cancels the running one:
  // {"hits", "next_offset", "snapshot" (meaning pages), "reset"}. Without
  // a snapshot, `onLexical` sees the exact-word page first. Fails with
  // "search_paused" while search is held back or when overtaken.
  virtual QCoro::Task<core::json::Value> query(QString text, core::json::Value filter, std::int64_t offset,
                                               std::optional<QString> snapshot, std::int64_t limit,
                                               LexicalSink onLexical) = 0;
  // The running query is no longer current.
  virtual void cancelQuery() = 0;
  // The status line shown under search controls.
  virtual QString meaningStatus() const = 0;

  // What the search screen reads besides; a service without devices,
  // meaning search or index status answers as one that has none.
  // The devices the notebook's sources came from: {"devices", "next_offset"}.
  virtual QCoro::Task<core::json::Value> sourceDevices(core::json::Value filter, std::int64_t offset);
  // Search neither paused nor shut down.
  virtual bool allowed() const { return true; }
  virtual bool semanticReady() const { return false; }
  virtual bool searchMatchMeaning() const { return false; }
  virtual QCoro::Task<> setMatchMeaning(bool value);
  // The index status, with "index_revision".
  virtual core::json::Value status() const { return core::json::Value::object(); }
};

// What the controller hands its search service: how the meaning-search
// preference is saved, whether search now comes first, and the current
// settings.
struct LocalSearchInputs {
  std::function<QCoro::Task<>(bool matchMeaning)> savePreference;
  std::function<bool()> hasPriority;
  std::function<core::json::Value()> settings;
};

class AutomationDestination;
struct AutomationFolder;

// Tells its listeners when its rules or deliveries may have changed.
class WebhookAutomations : public ChangeNotifier {
 public:
  virtual ~WebhookAutomations() = default;
  virtual void start() = 0;
  virtual void policyChanged() = 0;
  // Lets the user choose an automation folder; none when cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseFolder() = 0;
  // The same choice as the folder record a rule keeps.
  virtual QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() = 0;
  // {"rules" (each told its "destination_kind", "destination_name" and
  // "destination_available"), "unreadable"}.
  virtual QCoro::Task<core::json::Value> rules() = 0;
  // {"deliveries" (newest first), "next", "unreadable"}: the page before
  // the cursor, the newest without one.
  virtual QCoro::Task<core::json::Value> history(std::optional<std::int64_t> before) = 0;
  virtual QCoro::Task<> enable(QString id, bool enabled, std::int64_t revision) = 0;
  virtual QCoro::Task<> remove(QString id, std::int64_t revision) = 0;
  // Each saves the rule paused and answers the saved rule map.
  virtual QCoro::Task<core::json::Value> configure(core::json::Value config,
                                                   std::shared_ptr<const AutomationDestination> destination,
                                                   std::optional<std::int64_t> expectedRevision) = 0;
  virtual QCoro::Task<core::json::Value> configureFolder(core::json::Value config, AutomationFolder folder,
                                                         std::optional<std::int64_t> expectedRevision) = 0;
  virtual QCoro::Task<core::json::Value> updateConfiguredRule(core::json::Value config, std::int64_t revision) = 0;
  virtual QCoro::Task<> retry(QString id) = 0;
  virtual QCoro::Task<> cancelDelivery(QString id) = 0;
  // {"more": older completed history remains}.
  virtual QCoro::Task<core::json::Value> cleanup(std::int64_t beforeMs) = 0;
  // What the automation screen shows about deliveries; none when well.
  virtual std::optional<QString> deliveryNotice() const = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
};

class Assistants {
 public:
  virtual ~Assistants() = default;
  virtual QCoro::Task<> initialize() = 0;
  virtual void policyChanged() = 0;
  virtual QCoro::Task<> shutdown() = 0;

  // The engine's list of grants ({"grants": [...], ...}).
  virtual QCoro::Task<core::json::Value> list() = 0;
  // A new grant, always disabled; the grant object.
  virtual QCoro::Task<core::json::Value> grant(QString name, core::json::Value permissions,
                                               core::json::Value scope) = 0;
  // Replaces a grant's settings; the engine's answer.
  virtual QCoro::Task<core::json::Value> update(QString id, bool enabled, core::json::Value permissions,
                                                core::json::Value scope) = 0;
  // Removes a grant and its entries in every client.
  virtual QCoro::Task<> revoke(QString id) = 0;
  virtual QCoro::Task<AssistantConnectionResult> connectClient(AssistantClient client, QString id,
                                                               bool refreshExisting = false) = 0;
  // Removes the grant and this client's entry.
  virtual QCoro::Task<AssistantConnectionResult> disconnectClient(AssistantClient client, QString id) = 0;
  virtual QCoro::Task<AssistantConnectionStatus> connectionStatus(AssistantClient client,
                                                                  std::optional<QString> grantId = std::nullopt) = 0;
};

class DesktopJobs : public ChangeNotifier {
 public:
  virtual QCoro::Task<> configure(core::json::Value settings) = 0;
  // A document's notes or a notebook's overview on the paired desktop.
  virtual QCoro::Task<> generate(std::optional<QString> documentId, std::optional<QString> notebookId) = 0;
  // A translation job on the paired desktop.
  virtual QCoro::Task<> translate(TranslationPrepare prepare, TranslationSave save) = 0;
  virtual void cancel() = 0;
  virtual bool serving() const = 0;
  virtual bool sending() const = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
};

class Translations : public ChangeNotifier {
 public:
  virtual QCoro::Task<> initialize(QString deviceLanguage) = 0;
  virtual QCoro::Task<> changed() = 0;
  virtual void wake() = 0;
  virtual QCoro::Task<> interrupt() = 0;
  // Stores the given preferences (the target language, automatic
  // translation) through the engine and takes its answer as the new values;
  // an engine failure reaches the caller.
  virtual QCoro::Task<> preferences(std::optional<QString> language, std::optional<bool> enabled) = 0;
  // How far a scope's translation has come: "completed" and "total".
  virtual QCoro::Task<core::json::Value> view(QString scope, QString scopeId) = 0;
  // A translated part was stored: the translation views reload.
  virtual void checkpointSaved() = 0;
  // The running scope needs work (its translation is not complete): the
  // views learn that it runs. A run that finds its scope complete ends
  // unseen.
  virtual void workStarted() {}
  virtual QCoro::Task<> shutdown() = 0;
  virtual bool shutDown() const = 0;
  // Whether the running translation was interrupted since it began.
  virtual bool interruptedSinceRun() const = 0;
  virtual bool initialized() const = 0;
  virtual bool automatic() const = 0;
  virtual bool running() const = 0;
  virtual QString targetLanguage() const = 0;

  // --- what the translation views read and ask for ---
  // The scope key ("scope/id") being translated now, or none.
  virtual std::optional<QString> currentKey() const = 0;
  // Rises when a translation checkpoint, a correction or the preferences
  // were saved.
  virtual std::uint64_t revision() const = 0;
  // The failure text held per scope key.
  virtual const std::map<QString, QString>& failures() const = 0;
  // Puts the scope first in the queue and wakes.
  virtual void request(const QString& scope, const QString& scopeId) = 0;
  // Stores the correction of a translated segment ({"id", "text"}).
  virtual QCoro::Task<> correct(QString scope, core::json::Value segment, QString text) = 0;
  // Makes a failed scope translatable again and requests it.
  virtual QCoro::Task<> retry(QString scope, QString scopeId) = 0;
};

class LiveTranslation : public ChangeNotifier {
 public:
  virtual void observe(bool allowed, bool enabled, std::optional<QString> recordingId,
                       std::vector<core::json::Value> segments, QString targetLanguage) = 0;
  virtual QCoro::Task<> interrupt() = 0;
  virtual QCoro::Task<> shutdown() = 0;
  // What the recording panel shows: whether live translation is on (as of
  // the last observation), whether the user chose the untranslated view,
  // and the translation held for a segment's exact text.
  virtual bool on() const = 0;
  virtual bool showsOriginal() const = 0;
  virtual void selectOriginal(bool original) = 0;
  virtual std::optional<QString> translationOf(const QString& text) const = 0;
  // What the controls under the live transcript show: the target language,
  // whether a batch runs, the message of the last failed batch; `retry`
  // schedules the failed sentences again.
  virtual QString targetLanguage() const = 0;
  virtual bool translating() const = 0;
  virtual std::optional<QString> error() const = 0;
  virtual void retry() = 0;
};

class NotebookBackend;

// The recovery of recordings from an old server, made for the settings'
// "lan" object.
class LegacyRecovery {
 public:
  using Progress = std::function<void(const QString&)>;
  virtual ~LegacyRecovery() = default;
  // Restores what the old server holds and answers the summary text.
  virtual QCoro::Task<QString> recover(NotebookBackend& backend, Progress progress) = 0;
  virtual void close() = 0;
};
using LegacyRecoveryFactory = std::function<std::unique_ptr<LegacyRecovery>(core::json::Value lan)>;

// The lookup of GGUF models in the public model repository.
class RemoteModelLookup {
 public:
  virtual ~RemoteModelLookup() = default;
  // The single-file models of the linked repository at a pinned revision;
  // fails with "model_lookup", "model_gated" or "model_unsupported".
  virtual QCoro::Task<RemoteGgufCandidates> candidates(HuggingFaceLink link) = 0;
  // The header of one of them; a malformed file fails with a FormatError.
  virtual QCoro::Task<GgufMetadata> metadata(QString repository, QString revision, RemoteGgufFile file) = 0;
};

// The device's memory and thermal readings.
using DeviceResources = std::function<QCoro::Task<core::json::Value>()>;

}  // namespace zelvan::ui
