/*
 * Turns calls on inert services into entries in a call record and into answers fixed beforehand.
 * As a rule the entry comes first, so it is there even when the call then fails; after it the
 * method completes, throws or hands its arguments to a script held in a public field. A QCoro task
 * runs as soon as it is called, so such an entry is written before the caller awaits the task,
 * while a throw stays in the task until it is awaited. Flags, gates and results are read when a
 * call reaches them and must be set before that.
 */
#include "app/stand_in_services.h"

#include "automations/automation_destinations.h"
#include "engine/format_error.h"
#include "engine/native_bindings.h"
#include "engine/waits.h"
#include "json/write.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// A free coroutine that takes the record by value, so its frame holds its own copy. Were the
// lambda below a coroutine itself, its body would reach the record through the closure, which may
// be gone by the time it runs on.
QCoro::Task<Value> standInReading(ServiceRecordPtr record) {
  if (record) record->calls.push_back(QStringLiteral("readDeviceResources"));
  co_return Value::object();
}

}  // namespace

DeviceResources standInDeviceResources(ServiceRecordPtr record) {
  return [record]() { return standInReading(record); };
}

QCoro::Task<> StandInEnhancement::start(QString noteId) {
  note("start", noteId);
  co_return;
}

QCoro::Task<> StandInEnhancement::cancel() {
  note("cancel");
  co_return;
}

QCoro::Task<> StandInSpeakerWork::start(QString recordingId, Value, std::optional<int> speakers) {
  // The speaker count is added only when one is given: recording "r1" with 2 speakers is noted as
  // "start r1 2", without a count as "start r1".
  note("start", recordingId + (speakers ? " " + QString::number(*speakers) : QString()));
  busy = true;
  if (gate) {
    const Latch open = *gate;
    co_await open;
  }
  // Cleared before the failure is thrown, so whoever handles the error already finds `running()`
  // false.
  busy = false;
  if (fail) throw standInFailure();
}

QCoro::Task<> StandInSpeakerWork::cancel(std::optional<QString> reason) {
  // Neither opens `gate` nor clears `busy`: a start that is waiting goes on until its latch opens.
  note("cancel", reason.value_or(QString()));
  co_return;
}

QCoro::Task<> StandInModelSetup::start(Value, bool restore) {
  note("start", restore ? QStringLiteral("restore") : QString());
  // The wait comes before the check of `fail`, so the outcome can still be chosen while a start is
  // held here.
  if (gate) {
    const Latch open = *gate;
    co_await open;
  }
  if (fail) throw standInFailure();
  co_return;
}

QCoro::Task<> StandInModelSetup::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<> StandInDesktopModelSetup::start(QString modelId, bool allowDownload) {
  // Model "m" is noted as "start m download" when a download is allowed and as "start m" when it
  // is not.
  note("start", modelId + (allowDownload ? " download" : ""));
  if (fail) throw standInFailure();
  co_return;
}

QCoro::Task<> StandInDesktopModelSetup::ensureCurrentBundle(Value) {
  note("ensureCurrentBundle");
  co_return;
}

QCoro::Task<> StandInDesktopModelSetup::cancel() {
  note("cancel");
  co_return;
}

QCoro::Task<> StandInDesktopModelSetup::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<> StandInLocalModels::cancel(bool resourcePressure) {
  note("cancel", resourcePressure ? "pressure" : "");
  co_return;
}

QCoro::Task<> StandInLocalModels::translateLive(Value, std::vector<QString>, QString, std::function<bool()>,
                                                LiveTranslated) {
  note("translateLive");
  throw standInFailure();
  // Never reached, but it makes the function a coroutine. Without it the throw would leave the
  // call directly instead of being kept in the returned task. The same holds for the other methods
  // here that end in a throw and a `co_return`.
  co_return;
}

QCoro::Task<> StandInLocalModels::transcribe(Note note, Value, AfterTranscription after, Stopped stopped) {
  // The parameter `note` hides the inherited method of that name, hence `this->`.
  this->note("transcribe", note.id());
  if (!transcription) throw standInFailure();
  co_await transcription(std::move(after), std::move(stopped));
}

QCoro::Task<> StandInLocalModels::generate(Value, std::optional<QString> documentId,
                                           std::optional<QString> notebookId) {
  // The document wins in the entry when both ids are given, though the script receives both. The
  // text is built before the ids are moved away below.
  note("generate", documentId ? "document " + *documentId : "notebook " + notebookId.value_or(QString()));
  if (!generation) throw standInFailure();
  co_await generation(std::move(documentId), std::move(notebookId));
}

QCoro::Task<> StandInLocalModels::generateAdaptivePrepared(Value, TranslationPrepare prepare,
                                                           TranslationSave save) {
  note("generateAdaptivePrepared");
  if (!adaptive) throw standInFailure();
  co_await adaptive(std::move(prepare), std::move(save));
}

QCoro::Task<> StandInProviderModels::generate(ProviderConfig, QString documentId) {
  note("generate", "document " + documentId);
  if (!generation) throw standInFailure();
  co_await generation(std::move(documentId));
}

QCoro::Task<> StandInProviderModels::generatePrepared(ProviderConfig, Value prepared, OnPart onPart,
                                                      std::function<bool()> keepGoing) {
  note("generatePrepared");
  if (!parts) throw standInFailure();
  // The script drives the whole exchange: it decides when to call `onPart` and whether to ask
  // `keepGoing`; nothing is called on its behalf here.
  co_await parts(std::move(prepared), std::move(onPart), std::move(keepGoing));
}

QCoro::Task<QString> StandInProviderModels::testConnection(ProviderConfig, std::optional<QString> apiKey,
                                                           bool readSaved) {
  // "typed" means that a key was passed at all, so an empty string counts as typed too. A passed
  // key without the saved one reads "key typed, saved no".
  note("testConnection", QStringLiteral("key %1, saved %2").arg(apiKey ? "typed" : "none", readSaved ? "yes" : "no"));
  // Throws a copy, so the stored failure stays set and later checks fail with it as well.
  if (checkFailure) throw *checkFailure;
  co_return connectionResult;
}

QCoro::Task<std::vector<QString>> StandInProviderModels::discoverModels(ProviderConfig, std::optional<QString> apiKey,
                                                                        bool readSaved) {
  note("discoverModels", QStringLiteral("key %1, saved %2").arg(apiKey ? "typed" : "none", readSaved ? "yes" : "no"));
  if (checkFailure) throw *checkFailure;
  co_return models;
}

QCoro::Task<> StandInStreamingPreview::refresh() {
  note("refresh");
  co_return;
}

QCoro::Task<std::unique_ptr<PcmPreview>> StandInStreamingPreview::open() {
  note("open");
  // Awaited before the throw, so the failure comes after a wait and not straight from the call.
  // The `co_await` also makes this a coroutine, which is why no `co_return` follows.
  co_await afterOneTurn();
  throw NativeStateError("Streaming preview model is not installed");
}

QCoro::Task<> StandInLiveTranscription::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<std::optional<QString>> StandInProviderKeys::read(const ProviderConfig&) {
  note("read");
  co_return std::optional<QString>();
}

QCoro::Task<> StandInProviderKeys::write(const ProviderConfig&, std::optional<QString> key) {
  // A missing key is noted as "none" and an empty one as "0", so the two can be told apart in the
  // record.
  note("write", key ? QString::number(key->size()) : QStringLiteral("none"));
  co_return;
}

QCoro::Task<> StandInDeviceSync::initialize(std::optional<Value> direct, bool resumeSession) {
  // The first word tells whether a direct value was given, and " fresh" is added when the session
  // is not to be resumed: no value and no resuming gives "none fresh".
  note("initialize", QString(direct ? QStringLiteral("direct") : QStringLiteral("none")) +
                         (resumeSession ? QString() : QStringLiteral(" fresh")));
  co_return;
}

namespace {

// Counts itself in a shared counter for as long as it is open. It shares ownership of the counter,
// so a login may outlive the service that handed it out.
class StandInWorkspaceLogin final : public AccountWorkspaceLogin {
 public:
  explicit StandInWorkspaceLogin(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
  ~StandInWorkspaceLogin() override { close(); }
  void close() override {
    // Only the first close counts down. After a detach the counter is 1, an explicit `close`
    // brings it to 0, and the close in the destructor then leaves it at 0.
    if (std::exchange(closed_, true)) return;
    --*open_;
  }

 private:
  std::shared_ptr<int> open_;
  bool closed_ = false;
};

StorageFailure signInChangedFailure() { return {QStringLiteral("state"), QStringLiteral("Sign-in changed")}; }

}  // namespace

QCoro::Task<> StandInDeviceSync::adoptBrowserLogin(DeviceSyncService*, Value) {
  note("adoptBrowserLogin");
  if (signInChanged || capturing_) throw signInChangedFailure();
  co_return;
}

QCoro::Task<std::unique_ptr<AccountWorkspaceLogin>> StandInDeviceSync::detachBrowserLogin(Value) {
  note("detachBrowserLogin");
  // Checked before the login is made, so a refused detach leaves `openLogins` unchanged.
  if (signInChanged || capturing_) throw signInChangedFailure();
  co_return std::unique_ptr<AccountWorkspaceLogin>(new StandInWorkspaceLogin(openLogins));
}

QCoro::Task<> StandInDeviceSync::adoptWorkspaceLogin(AccountWorkspaceLogin& login) {
  note("adoptWorkspaceLogin");
  // `signInChanged` plays no part here, unlike in the two moves above. On refusal the login stays
  // open, and it remains the caller's to close or try again.
  if (capturing_) throw signInChangedFailure();
  login.close();
  co_return;
}

QCoro::Task<> StandInDeviceSync::signOut() {
  note("signOut");
  co_return;
}

QCoro::Task<> StandInDeviceSync::signInWithBrowser(bool createAccount) {
  note("signInWithBrowser", createAccount ? "true" : "false");
  co_return;
}

QCoro::Task<> StandInDeviceSync::resumeAccountSignIn() {
  note("resumeAccountSignIn");
  co_return;
}

QCoro::Task<> StandInDeviceSync::cancelAccountSignIn() {
  note("cancelAccountSignIn");
  co_return;
}

QCoro::Task<> StandInDeviceSync::manageAccount() {
  note("manageAccount");
  co_return;
}

QCoro::Task<> StandInDeviceSync::openAccountDeletion() {
  note("openAccountDeletion");
  co_return;
}

QCoro::Task<> StandInDeviceSync::selectWorkspace(Value selection) {
  // Without a selector, or during a capture, the selection is dropped and the task still succeeds;
  // the "cancelSignIn" entry is the trace of it.
  if (!workspaceSelector() || capturing_) {
    note("cancelSignIn");
    co_return;
  }
  // Carries the selector's error out of the handler, so that "signOut" is noted first and the
  // caller then receives the original exception.
  std::exception_ptr failure;
  try {
    co_await workspaceSelector()(this, std::move(selection));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    note("signOut");
    std::rethrow_exception(failure);
  }
}

QCoro::Task<bool> StandInDeviceSync::selectProcessingDevice(std::optional<Value> device) {
  note("selectProcessingDevice");
  // Starts from the local target each time, so a call without a device returns to local processing
  // and no peer of an earlier choice is left over.
  target_ = localTarget();
  if (device) {
    // The desktop target of a device entry, as the account connection
    // records it.
    Value peer = Value::object();
    // The entry {"id": "d1"} becomes {"kind": "desktop", "peer": {"device_id": "d1"}}. An entry
    // that is no object or has no id still selects a desktop, with an empty peer.
    const Value* id = device->is_object() ? device->find("id") : nullptr;
    if (id != nullptr) peer.set("device_id", *id);
    target_.set("kind", "desktop");
    target_.set("peer", std::move(peer));
  }
  // Comes after the target is complete, so a listener that reads `processingTarget()` sees the new
  // one.
  notifyListeners();
  co_return true;
}

QCoro::Task<> StandInDeviceSync::shutdown() {
  note("shutdown");
  co_return;
}

Value StandInDeviceSync::localTarget() {
  Value target = Value::object();
  target.set("kind", "local");
  return target;
}


QCoro::Task<> StandInLocalSearch::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<> StandInLocalSearch::yieldToForeground() {
  note("yieldToForeground");
  co_return;
}

QCoro::Task<Value> StandInLocalSearch::query(QString text, Value, std::int64_t, std::optional<QString>, std::int64_t,
                                             LexicalSink) {
  note("query", text);
  // The sink for early results is never called, so a caller gets nothing before the failure.
  throw standInFailure();
  co_return Value();
}

QCoro::Task<std::optional<QString>> StandInAutomations::chooseFolder() {
  note("chooseFolder");
  co_return std::nullopt;
}

QCoro::Task<std::optional<AutomationFolder>> StandInAutomations::chooseAutomationFolder() {
  note("chooseAutomationFolder");
  co_return std::nullopt;
}

QCoro::Task<core::json::Value> StandInAutomations::rules() {
  // Answers a well-formed empty result instead of failing, so a reader of the list finds both of
  // its fields.
  note("rules");
  core::json::Value listed = core::json::Value::object();
  listed.append("rules", core::json::Value::array());
  listed.append("unreadable", 0);
  co_return listed;
}

QCoro::Task<core::json::Value> StandInAutomations::history(std::optional<std::int64_t>) {
  note("history");
  core::json::Value page = core::json::Value::object();
  page.append("deliveries", core::json::Value::array());
  page.append("next", nullptr);
  page.append("unreadable", 0);
  co_return page;
}

QCoro::Task<> StandInAutomations::enable(QString id, bool, std::int64_t) {
  // Notes the id alone; the wanted state and the revision do not appear in the record.
  note("enable", id);
  throw standInFailure();
  co_return;
}

QCoro::Task<> StandInAutomations::remove(QString id, std::int64_t) {
  note("remove", id);
  throw standInFailure();
  co_return;
}

QCoro::Task<core::json::Value> StandInAutomations::configure(core::json::Value,
                                                             std::shared_ptr<const AutomationDestination>,
                                                             std::optional<std::int64_t>) {
  note("configure");
  throw standInFailure();
  co_return core::json::Value();
}

QCoro::Task<core::json::Value> StandInAutomations::configureFolder(core::json::Value, AutomationFolder,
                                                                   std::optional<std::int64_t>) {
  note("configureFolder");
  throw standInFailure();
  co_return core::json::Value();
}

QCoro::Task<core::json::Value> StandInAutomations::updateConfiguredRule(core::json::Value, std::int64_t) {
  note("updateConfiguredRule");
  throw standInFailure();
  co_return core::json::Value();
}

QCoro::Task<> StandInAutomations::retry(QString id) {
  note("retry", id);
  throw standInFailure();
  co_return;
}

QCoro::Task<> StandInAutomations::cancelDelivery(QString id) {
  note("cancelDelivery", id);
  throw standInFailure();
  co_return;
}

QCoro::Task<core::json::Value> StandInAutomations::cleanup(std::int64_t) {
  note("cleanup");
  throw standInFailure();
  co_return core::json::Value();
}

QCoro::Task<> StandInAutomations::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<> StandInAssistants::initialize() {
  note("initialize");
  // Checked after the note, so a failed attempt shows in the record too.
  if (fail) throw standInFailure();
  co_return;
}

QCoro::Task<> StandInAssistants::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<core::json::Value> StandInAssistants::list() {
  note("list");
  core::json::Value listed = core::json::Value::object();
  listed.append("grants", core::json::Value::array());
  co_return listed;
}

QCoro::Task<core::json::Value> StandInAssistants::grant(QString name, core::json::Value, core::json::Value) {
  note("grant", name);
  throw standInFailure();
  co_return core::json::Value();
}

QCoro::Task<core::json::Value> StandInAssistants::update(QString id, bool, core::json::Value, core::json::Value) {
  note("update", id);
  throw standInFailure();
  co_return core::json::Value();
}

QCoro::Task<> StandInAssistants::revoke(QString id) {
  note("revoke", id);
  throw standInFailure();
  co_return;
}

QCoro::Task<AssistantConnectionResult> StandInAssistants::connectClient(AssistantClient client, QString id, bool) {
  note("connectClient", assistantClientName(client) + " " + id);
  throw standInFailure();
  co_return AssistantConnectionResult();
}

QCoro::Task<AssistantConnectionResult> StandInAssistants::disconnectClient(AssistantClient client, QString id) {
  note("disconnectClient", assistantClientName(client) + " " + id);
  throw standInFailure();
  co_return AssistantConnectionResult();
}

QCoro::Task<AssistantConnectionStatus> StandInAssistants::connectionStatus(AssistantClient client,
                                                                           std::optional<QString>) {
  note("connectionStatus", assistantClientName(client));
  co_return AssistantConnectionStatus();
}

QCoro::Task<> StandInDesktopJobs::configure(Value settings) {
  // The settings are noted as JSON text, so the record shows what was passed. If they cannot be
  // written, the text is empty and the entry is the bare call name.
  note("configure", QString::fromStdString(core::json::write(settings).value_or(std::string())));
  co_return;
}

QCoro::Task<> StandInDesktopJobs::generate(std::optional<QString> documentId, std::optional<QString> notebookId) {
  note("generate", documentId ? "document " + *documentId : "notebook " + notebookId.value_or(QString()));
  if (!generation) throw standInFailure();
  co_await generation(std::move(documentId), std::move(notebookId));
}

QCoro::Task<> StandInDesktopJobs::translate(TranslationPrepare prepare, TranslationSave save) {
  note("translate");
  if (!translation) throw standInFailure();
  co_await translation(std::move(prepare), std::move(save));
}

QCoro::Task<> StandInDesktopJobs::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<> StandInTranslations::initialize(QString deviceLanguage) {
  note("initialize", deviceLanguage);
  if (fail) throw standInFailure();
  // Set before the listeners are told, so they find the service initialized. A failing start gets
  // to neither step. The device language is recorded but does not replace the target language.
  initialized_ = true;
  notifyListeners();
  co_return;
}

// Leaves no entry and changes nothing, so the record cannot show that it was called.
QCoro::Task<> StandInTranslations::changed() { co_return; }

QCoro::Task<> StandInTranslations::interrupt() {
  note("interrupt");
  // Marks the interruption only while `isRunning` is set, and leaves `isRunning` as it is.
  if (isRunning) interrupted = true;
  co_return;
}

QCoro::Task<Value> StandInTranslations::view(QString scope, QString scopeId) {
  note("view", scope + " " + scopeId);
  // Answers a copy, so what the caller does with it does not reach `progress`.
  co_return Value(progress);
}

QCoro::Task<> StandInTranslations::preferences(std::optional<QString> language, std::optional<bool> enabled) {
  // Each value is noted and stored only if given, the language first. Passing "de" and true at
  // revision 0 gives two entries but one step to revision 1 and one notification; passing neither
  // still steps and notifies.
  if (language) {
    note("preferences", "language=" + *language);
    language_ = *language;
  }
  if (enabled) {
    note("preferences", *enabled ? QStringLiteral("enabled=true") : QStringLiteral("enabled=false"));
    automatic_ = *enabled;
  }
  ++revision_;
  notifyListeners();
  co_return;
}

QCoro::Task<> StandInTranslations::correct(QString scope, Value, QString) {
  note("correct", scope);
  // The corrected text is not stored; the new revision and the notification are the whole effect.
  ++revision_;
  notifyListeners();
  co_return;
}

QCoro::Task<> StandInTranslations::retry(QString scope, QString scopeId) {
  note("retry", scope + " " + scopeId);
  co_return;
}

QCoro::Task<> StandInTranslations::shutdown() {
  note("shutdown");
  shutDown_ = true;
  co_return;
}

QCoro::Task<> StandInLiveTranslation::interrupt() {
  note("interrupt");
  co_return;
}

QCoro::Task<> StandInLiveTranslation::shutdown() {
  note("shutdown");
  co_return;
}

QCoro::Task<QString> StandInLegacyRecovery::recover(NotebookBackend&, Progress progress) {
  note("recover");
  // The steps are reported before the failure is checked, so a failing recovery shows its progress
  // first. `progress` must be callable whenever `steps` is not empty.
  for (const QString& step : steps) progress(step);
  if (failure) throw *failure;
  co_return QString(summary);
}

QCoro::Task<RemoteGgufCandidates> StandInRemoteModelLookup::candidates(HuggingFaceLink link) {
  note("candidates", link.repository());
  // Held as an exception pointer, so the lookup can fail with an exception of any type, and again
  // on the next call.
  if (lookupFailure) std::rethrow_exception(lookupFailure);
  co_return RemoteGgufCandidates(listing);
}

QCoro::Task<GgufMetadata> StandInRemoteModelLookup::metadata(QString repository, QString revision,
                                                             RemoteGgufFile file) {
  note("metadata", repository + " " + revision + " " + file.path);
  // Independent of `lookupFailure`: a lookup can succeed and the header reading after it still
  // fail.
  if (malformed) throw FormatError(malformed->toStdString());
  co_return GgufMetadata(header);
}

}  // namespace zelvan::ui
