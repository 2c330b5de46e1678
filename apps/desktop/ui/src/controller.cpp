/*
 * Owns the services of a notebook application, merges their changes into one changed() signal and
 * decides which of them may work at a given moment. Ordinary work passes through perform(), one
 * action at a time. A recording outranks it: startRecording() sets captureReserved_, pauses or
 * cancels the other services, and releaseCapture() lifts those pauses once the capture has ended.
 * Because the methods are coroutines, state can change at a suspension, so flags and generation
 * counters are read again before a result is applied. Shutdown stops the services, waits for them,
 * disposes of them and closes the backend last.
 */
#include "controller.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFutureInterface>
#include <QLocale>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <exception>
#include <utility>

#include "waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Backend requests are objects with the operation name under "op"; callers add the remaining
// members themselves.
Value controllerCommand(const char* op) {
  Value command = Value::object();
  command.set("op", op);
  return command;
}

// The speaker list request of one recording.
Value speakerListCommand(const QString& recordingId) {
  // The request is nested: "op" is "speakers" on the outside, while the action and the id sit in
  // an inner object under "command".
  Value inner = Value::object();
  inner.set("action", "list");
  inner.set("id", recordingId.toStdString());
  Value command = controllerCommand("speakers");
  command.set("command", std::move(inner));
  return command;
}

// Includes the null test, so the result of find() can be passed in directly.
bool isObject(const Value* value) { return value != nullptr && value->is_object(); }

// Waits for a step whose failure does not stop the caller.
QCoro::Task<> settled(QCoro::Task<> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

}  // namespace

// --- Construction ---

template <class Service, class Made>
void NotebookController::make(std::unique_ptr<Service>& field, std::unique_ptr<Made> made) {
  Q_ASSERT(!field);  // each service is set once
  field = std::move(made);
}

void NotebookController::listen(ChangeNotifier& service) {
  // Service changes reach the signal through notify(), which falls silent once closed_ is set.
  service.addListener([this]() { notify(); });
}

NotebookController::NotebookController(std::shared_ptr<NotebookBackend> backend, QString root,
                                       QString credentialScope, QString modelFolder, ControllerPlatform platform,
                                       QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      root_(std::move(root)),
      credentialScope_(std::move(credentialScope)),
      modelFolder_(std::move(modelFolder)),
      clock_(platform.clock),
      record_(platform.record),
      deviceLanguage_(platform.deviceLanguage),
      resources_(standInDeviceResources(platform.record)) {
  const ServiceRecordPtr& record = record_;
  make(cooperativeWork_, std::make_unique<CooperativeWork>());
  make(playback_, std::make_unique<NativePlayback>(platform.playback));
  make(enhancement_, std::make_unique<StandInEnhancement>(record));
  listen(*enhancement_);
  make(rudozazirer_, std::make_unique<StandInSpeakerWork>(record, "Rudozazirer"));
  listen(*rudozazirer_);
  make(separation_, std::make_unique<StandInSpeakerWork>(record, "VoiceSeparation"));
  listen(*separation_);
  make(modelSetup_, std::make_unique<StandInModelSetup>(record));
  listen(*modelSetup_);
  make(desktopModelSetup_, std::make_unique<StandInDesktopModelSetup>(record));
  listen(*desktopModelSetup_);
  buildCapture(platform);
  make(models_, std::make_unique<StandInLocalModels>(record));
  make(streamingPreview_, std::make_unique<StandInStreamingPreview>(record));
  make(liveTranscript_, std::make_unique<StandInLiveTranscription>(record));
  listen(*liveTranscript_);
  make(providerKeys_, std::make_unique<StandInProviderKeys>(record, credentialScope_));
  make(provider_, std::make_unique<StandInProviderModels>(record));
  make(devices_, std::make_unique<StandInDeviceSync>(record));
  listen(*devices_);
  make(pairing_, std::make_unique<StandInPairing>(record, "DevicePairing"));
  listen(*pairing_);
  make(fleetPairing_, std::make_unique<StandInPairing>(record, "DeviceFleetPairing"));
  listen(*fleetPairing_);
  make(embedding_, std::make_unique<StandInEmbeddingEngine>(record));
  make(localSearch_, std::make_unique<StandInLocalSearch>(record));
  make(automations_, std::make_unique<StandInAutomations>(record));
  make(assistants_, std::make_unique<StandInAssistants>(record, QDir(root_).filePath("assistant-profiles")));
  make(desktopJobs_, std::make_unique<StandInDesktopJobs>(record));
  listen(*desktopJobs_);
  make(translations_, std::make_unique<StandInTranslations>(record));
  listen(*translations_);
  // Services made earlier may already call notify(), which dereferences translations_ only when
  // this flag is set. It must therefore follow the make() call.
  translationsExist_ = true;
  make(liveTranslation_, std::make_unique<StandInLiveTranslation>(record));
  listen(*liveTranslation_);
  liveTranslationExists_ = true;
  // Opens the search part of notify(). searchHasPriority() dereferences many of the services, so
  // this has to come after the last make().
  constructed_ = true;

  // These run in addition to the plain notify() registered above, and need automations_ and
  // assistants_ to exist already.
  devices_->addListener([this]() { automations_->policyChanged(); });
  devices_->addListener([this]() { assistants_->policyChanged(); });
  capture_->addListener([this]() { onCaptureChanged(); });
  // Each player callback shares ownership of its flag, so testing it stays valid after the
  // controller is gone. The destructor and runShutdown() set both flags to false to silence the
  // player.
  auto position = std::make_shared<bool>(true);
  playback_->onPosition([this, position](std::int64_t ms) {
    if (*position) onPosition(ms);
  });
  auto state = std::make_shared<bool>(true);
  playback_->onState([this, state](bool playing, const QString& word) {
    if (*state) onState(playing, word);
  });
  playerSubscriptions_ = {position, state};
}

// The microphone and computer-audio sessions with the engine's chunk size
// and queue bound, and the coordinator over them.
void NotebookController::buildCapture(const ControllerPlatform& platform) {
  RecordingSession* microphone = platform.microphoneSession;
  RecordingSession* desktop = platform.desktopSession;
  CaptureCoordinator::Capabilities capabilities;
  // Supplied sessions are used only as a pair; if either one is null, the other is ignored and
  // both are built here.
  if (microphone == nullptr || desktop == nullptr) {
    // Each object is handed by reference to the next one, so the audio source comes first, then
    // its session, then the recording wrapper around that session.
    microphone_ = std::make_unique<NativeMicrophone>(*platform.recorder);
    microphoneSession_ = CaptureSession::fromOpenConfig(backend_->captureBackend(), backend_->openConfig(),
                                                        *microphone_, *clock_);
    desktopAudio_ = std::make_unique<NativeDesktopAudio>(*platform.channels, std::chrono::seconds(4));
    desktopSession_ = DesktopCaptureSession::fromOpenConfig(*desktopAudio_, backend_->captureBackend(),
                                                            backend_->openConfig(), *clock_);
    microphoneRecording_ = std::make_unique<MicrophoneRecording>(*microphoneSession_);
    desktopRecording_ = std::make_unique<DesktopRecording>(*desktopSession_);
    microphone = microphoneRecording_.get();
    desktop = desktopRecording_.get();
    capabilities = CaptureCoordinator::hostCapabilities(*desktopAudio_);
  } else {
    // Supplied sessions come without a host to ask, so the query fails. The coordinator catches
    // this and treats computer audio as unavailable. The co_return is never reached, but it is
    // what makes the lambda a coroutine.
    capabilities = []() -> QCoro::Task<channel::Map> {
      throw DesktopAudioError(std::nullopt, "No host channel.");
      co_return channel::Map{};
    };
  }
  make(capture_, std::make_unique<CaptureCoordinator>(*desktop, *microphone, std::move(capabilities), root_));
}

NotebookController::~NotebookController() {
  // The player callbacks and the clip timer both capture this, so they are silenced before the
  // members go away.
  for (auto& subscription : playerSubscriptions_) *subscription = false;
  if (clipTimer_) clock_->stop(*clipTimer_);
}

QString NotebookController::deviceLanguage() const {
  // The language given by the platform wins, then the first UI language of the system, then en-US
  // when that list is empty.
  if (!deviceLanguage_.isEmpty()) return deviceLanguage_;
  const QStringList languages = QLocale::system().uiLanguages();
  return languages.isEmpty() ? QStringLiteral("en-US") : languages.first();
}

// --- Wiring callbacks ---

void NotebookController::settingsChanged(Value settings) {
  settings_ = std::move(settings);
  runDetached(desktopJobs_->configure(settings_));
  notify();
}

QCoro::Task<Value> NotebookController::readSettings() {
  co_return co_await backend_->call(controllerCommand("settings"));
}

QCoro::Task<std::optional<Value>> NotebookController::customDesktopModel(QString id) {
  // Asks the backend instead of using settings_, which may be older. A missing section, an unknown
  // id or an entry that is not an object all give nullopt.
  const Value stored = co_await readSettings();
  const Value* custom = stored.is_object() ? stored.find("custom_desktop_models") : nullptr;
  const Value* entry = isObject(custom) ? custom->find(id.toStdString()) : nullptr;
  if (!isObject(entry)) co_return std::nullopt;
  co_return std::optional<Value>(*entry);
}

QCoro::Task<> NotebookController::saveDesktopModels(Value patch) {
  if (closed_) co_return;
  const Value stored = co_await readSettings();
  // The model map is merged by hand, one level deep: stored {a: 1, b: 2} with a patch of {b: 3}
  // sends {a: 1, b: 3}. Sending the patch alone would leave a out of the map. Other members of the
  // patch are sent as given.
  Value models = Value::object();
  const Value* storedModels = stored.is_object() ? stored.find("desktop_models") : nullptr;
  if (isObject(storedModels)) models = *storedModels;
  const Value* patchModels = patch.is_object() ? patch.find("desktop_models") : nullptr;
  if (isObject(patchModels)) {
    for (const auto& member : patchModels->as_object()) models.set(member.name, member.value);
  }
  Value merged = patch.is_object() ? patch : Value::object();
  merged.set("desktop_models", std::move(models));
  Value command = controllerCommand("patch_settings");
  command.set("patch", std::move(merged));
  // The backend's answer replaces settings_, not the locally merged copy.
  settings_ = co_await backend_->call(std::move(command));
  notify();
}

void NotebookController::reportProgress(const QString& text) {
  // Progress is dropped during a capture, so a late report from cancelled work cannot refill the
  // text startRecording() has just cleared.
  if (captureReserved_ || closed_) return;
  progress_ = text;
  notify();
}

bool NotebookController::providerAllowed() const {
  return !closed_ && !devices_->keepOnDevice() && devices_->foreground() && !captureReserved_ && !captureActive();
}

// Unlike providerAllowed(), this does not ask for the foreground, so assistants may go on while
// the application is in the background.
bool NotebookController::assistantsAllowed() const {
  return !closed_ && !devices_->keepOnDevice() && !captureReserved_ && !captureActive();
}

bool NotebookController::desktopIdle() const {
  return !(closed_ || working_ || captureReserved_ || captureActive() || rudozazirer_->running() ||
           separation_->running());
}

bool NotebookController::liveForeground() const { return !closed_ && devices_->foreground(); }

bool NotebookController::heavyWork() const {
  // A model run that serves live translation does not count as heavy work; any other model run
  // does.
  return (models_->running() && !models_->runningLiveTranslation()) || rudozazirer_->running() ||
         separation_->running() || enhancement_->running();
}

QCoro::Task<> NotebookController::makeRoomForDesktopJob() {
  if (liveTranslationExists_) co_await liveTranslation_->interrupt();
  if (translationsExist_) co_await translations_->interrupt();
}

QCoro::Task<> NotebookController::saveMatchMeaning(bool on) {
  Value patch = Value::object();
  patch.set("search_match_meaning", on);
  Value command = controllerCommand("patch_settings");
  command.set("patch", std::move(patch));
  settings_ = co_await backend_->call(std::move(command));
  notify();
}

void NotebookController::localPolicyChanged(bool keepOnDevice) {
  // Only switching to on-device operation has an effect here; switching back restarts nothing.
  if (!keepOnDevice) return;
  closeLegacyRecovery();
  provider_->cancel();
}

void NotebookController::synced() {
  revision_ += 1;
  if (!closed_) runDetached(refresh());
}

void NotebookController::closeLegacyRecovery() {
  if (legacyRecovery_) legacyRecovery_->close();
}

// --- initialize and refresh ---

QCoro::Task<> NotebookController::initialize(bool devicesInitialized) {
  // Not awaited, so a slow answer from the host does not hold up the settings and the note list.
  runDetached(capture_->initialize());
  settings_ = co_await readSettings();
  if (!devicesInitialized) {
    const Value* direct = settings_.is_object() ? settings_.find("direct") : nullptr;
    co_await devices_->initialize(isObject(direct) ? std::optional<Value>(*direct) : std::nullopt);
  }
  co_await refresh();
  localSearch_->start();
  // This call, startAssistants() and runModelSetup() are not awaited. They run side by side, and
  // each catches its own failures and turns them into a message, since no caller would receive the
  // exception.
  startTranslations();
  automations_->start();
  startAssistants();
  runDetached(desktopJobs_->configure(settings_));
  runModelSetup();
}

QCoro::Task<> NotebookController::startTranslations() {
  try {
    co_await translations_->initialize(deviceLanguage());
  } catch (...) {
    if (closed_) co_return;
    message_ = kTranslationStartFailed;
    notify();
  }
}

QCoro::Task<> NotebookController::startAssistants() {
  try {
    co_await assistants_->initialize();
  } catch (...) {
    if (closed_) co_return;
    message_ = kAssistantStartFailed;
    notify();
  }
}

QCoro::Task<> NotebookController::runModelSetup() {
  try {
    co_await modelSetup_->start(settings_);
    // closed_ is read again after start() and after refresh(), because shutdown can begin during
    // either wait.
    if (!closed_) co_await streamingPreview_->refresh();
    if (!closed_) {
      co_await retireMobileModelsOnDesktop();
      co_await desktopModelSetup_->ensureCurrentBundle(settings_);
    }
  } catch (...) {
    if (closed_) co_return;
    message_ = kModelSetupFailed;
    notify();
  }
}

// The mobile notes models have no place on the desktop; none is installed
// by this program, so there is nothing to retire.
QCoro::Task<> NotebookController::retireMobileModelsOnDesktop() { co_return; }

bool NotebookController::captureActive() const { return capture_->active(); }

QCoro::Task<> NotebookController::refresh() {
  if (closed_ || captureReserved_ || captureActive()) co_return;
  try {
    Value command = controllerCommand("list");
    command.set("query", query_.toStdString());
    Value records = co_await backend_->call(std::move(command));
    // A recording may have begun while the list was being read. The result is then discarded, so
    // the notes and the selection stay as the recording set them.
    if (closed_ || captureReserved_ || captureActive()) co_return;
    std::vector<Note> notes;
    if (records.is_array()) {
      notes.reserve(records.as_array().size());
      for (Value& record : records.as_array()) notes.emplace_back(std::move(record));
    }
    notes_ = std::move(notes);
    if (selected_) {
      // The id is copied because the selection can change during the request. The reply is applied
      // only if the same note is still selected; otherwise it would replace a newer selection.
      const QString id = selected_->id();
      Value get = controllerCommand("get");
      get.set("id", id.toStdString());
      Value reply = co_await backend_->call(std::move(get));
      if (!captureReserved_ && selected_ && selected_->id() == id) selected_ = Note(std::move(reply));
    }
    // Deals with its own failures, so missing speaker labels do not make the whole refresh fail.
    co_await refreshSpeakerLabels();
  } catch (const StorageFailure& failure) {
    message_ = failure.message();
    notify();
    co_return;
  }
  if (translationsExist_) runDetached(translations_->changed());
  notify();
}

// --- _notify and the idle test ---

void NotebookController::notify() {
  if (closed_) return;
  if (liveTranslationExists_) {
    // Whether live translation may run at this moment. Up to 32,000 pending capture bytes are
    // accepted, and 32,001 are not. A model run that belongs to live translation is exempt, since
    // otherwise the translation would forbid itself as soon as it started.
    const bool allowed = devices_->foreground() && !working_ && liveTranscript_->acceptsTranslation() &&
                         capture_->pendingBytes() <= 32'000 && !capture_->paused() && !rudozazirer_->running() &&
                         !separation_->running() && !enhancement_->running() && !provider_->running() &&
                         !desktopJobs_->serving() && !desktopJobs_->sending() &&
                         !(models_->running() && !models_->runningLiveTranslation()) &&
                         !(translationsExist_ && translations_->running());
    // Whether live translation is wanted at all, kept apart from whether it may run now. It stays
    // false until translations_ has been initialized.
    const bool enabled = liveTranscript_->enabled() && translationsExist_ && translations_->initialized() &&
                         translations_->automatic();
    liveTranslation_->observe(allowed, enabled, liveTranscript_->recordingId(), liveTranscript_->segments(),
                              translationsExist_ ? translations_->targetLanguage() : QString());
  }
  if (constructed_) {
    if (searchHasPriority()) {
      // Pausing and resuming use the same reason name, so the two calls match.
      localSearch_->resumeSemantic(QStringLiteral("other-work"));
    } else {
      localSearch_->pauseSemantic(QStringLiteral("other-work"));
    }
  }
  if (translationsExist_) translations_->wake();
  emit changed();
}

bool NotebookController::searchHasPriority() const {
  // Stricter than heavyWork(): any model run counts, including live translation. While only that
  // runs, heavyWork() is false and search still has no priority.
  return !closed_ && devices_->foreground() && !working_ && !captureReserved_ && !captureActive() &&
         !models_->running() && !provider_->running() && !desktopJobs_->serving() && !desktopJobs_->sending() &&
         !rudozazirer_->running() && !separation_->running() && !enhancement_->running() &&
         !liveTranscript_->occupied() && !modelSetup_->running() && !desktopModelSetup_->running() &&
         !(translationsExist_ && translations_->running());
}

// --- perform ---

bool NotebookController::busy() const { return working_ || captureReserved_ || captureActive(); }

void NotebookController::dismissMessage() {
  message_.reset();
  notify();
}

QCoro::Task<> NotebookController::makeRoomForOperation() {
  // Awaited one after another, so the action starts only after all four services have answered.
  co_await translations_->interrupt();
  co_await liveTranslation_->interrupt();
  co_await rudozazirer_->cancel();
  co_await separation_->cancel();
}

// Returns without running the action when busy(). A failure becomes message_, and the exception
// reaches the caller only if propagateFailure is set, after the cleanup and the refresh.
QCoro::Task<> NotebookController::perform(Action action, bool propagateFailure) {
  if (busy()) co_return;
  // Created before the first suspension, so a shutdown that arrives during the action has a latch
  // to wait on.
  operation_.emplace();
  working_ = true;
  enhancement_->pause(QStringLiteral("operation"));
  message_.reset();
  notify();
  // The exception is kept for later because co_await is not allowed inside a catch block, and the
  // steps after the try block must also run on failure.
  std::exception_ptr failure;
  try {
    co_await makeRoomForOperation();
    // A recording can start while room is being made; the action is then skipped and only the
    // cleanup runs.
    if (!captureReserved_ && !closed_) co_await action();
  } catch (const StorageFailure& storage) {
    // No message is set once a recording has taken over, so an action it cut short does not show
    // up as an error over it.
    if (!captureReserved_) message_ = storage.message();
    failure = std::current_exception();
  } catch (...) {
    if (!captureReserved_) message_ = kOperationFailed;
    failure = std::current_exception();
  }
  finishOperation();
  if (!closed_) co_await refresh();
  notify();
  if (failure && propagateFailure) std::rethrow_exception(failure);
}

void NotebookController::finishOperation() {
  working_ = false;
  enhancement_->resume(QStringLiteral("operation"));
  progress_.clear();
  // If a recording began during the action, the selection goes back to the note being recorded,
  // whatever the action selected.
  if (captureActive() && recordingNote_) selected_ = recordingNote_;
  // The member is emptied before the latch opens, so a waiter that resumes at once already finds
  // no operation in progress.
  if (auto operation = std::exchange(operation_, std::nullopt)) operation->open();
}

QCoro::Task<> NotebookController::cancelProcessing() {
  processingGeneration_ += 1;
  desktopJobs_->cancel();
  provider_->cancel();
  // All three cancellations are started before the first is awaited, so they proceed together and
  // not in turn.
  auto models = models_->cancel();
  auto separation = separation_->cancel();
  auto speakers = rudozazirer_->cancel();
  co_await models;
  co_await separation;
  co_await speakers;
}

QCoro::Task<> NotebookController::refreshSpeakerLabels() {
  const std::optional<QString> id = selected_ ? std::optional<QString>(selected_->id()) : std::nullopt;
  // The number goes up even when nothing is selected, which makes a request still in flight stale.
  // If note A took 1 and note B took 2, the reply for A finds 1 != 2 and is dropped.
  const std::int64_t generation = ++speakerGeneration_;
  if (!id) {
    transcriptSpeakers_ = Value::object();
    co_return;
  }
  try {
    const Value reply = co_await backend_->call(speakerListCommand(*id));
    if (generation != speakerGeneration_ || !selected_ || selected_->id() != *id) co_return;
    const Value* speakers = reply.is_object() ? reply.find("transcript_speakers") : nullptr;
    transcriptSpeakers_ = isObject(speakers) ? *speakers : Value::object();
    notify();
  } catch (...) {
    if (generation != speakerGeneration_) co_return;
    // A failed request empties the labels, but only if no newer request has taken over.
    transcriptSpeakers_ = Value::object();
    notify();
  }
}

// --- Capture ---

void NotebookController::onCaptureChanged() {
  liveTranscript_->observe();
  const bool active = captureActive();
  // True only on the change from active to inactive. The new value is stored before notify(), so a
  // nested call does not see the same ending twice.
  const bool ended = captureWasActive_ && !active;
  captureWasActive_ = active;
  if (const auto code = capture_->failureCode()) {
    message_ = "Recording interrupted (" + *code + "). Committed audio has been retained.";
  }
  notify();
  if (ended) {
    releaseCapture();
    if (!closed_) runDetached(refresh());
  }
}

void NotebookController::releaseCapture() {
  // Called when the capture ends, after a stop and after a start. It does its work only when the
  // reservation is set, the capture is inactive and no start is pending; the other calls return
  // here. What follows must mirror the pauses in startRecording(), or a service would stay paused
  // after the recording.
  if (!captureReserved_ || captureActive() || recordingStart_) return;
  captureReserved_ = false;
  backend_->reserveCapture(false);
  devices_->setCapturing(false);
  localSearch_->resume(QStringLiteral("capture"));
  models_->setPausedForCapture(false);
  enhancement_->resume(QStringLiteral("capture"));
  modelSetup_->resumeAfterCapture();
  desktopModelSetup_->resumeAfterCapture();
  cooperativeWork_->resume();
}

QCoro::Task<> NotebookController::stopRecording() {
  // Read by runStart() after it has stopped playback, so a start that has not yet opened the
  // capture gives up.
  stopRequested_ = true;
  if (capture_->starting() || captureActive()) co_await capture_->stop();
  if (recordingStart_) {
    // Copied because startRecording() empties recordingStart_ before it opens the latch.
    const Latch start = *recordingStart_;
    co_await start;
  }
  // Stops again, since the capture may have become active while this was waiting for the start to
  // finish.
  co_await capture_->stop();
  releaseCapture();
  co_await refresh();
}

void NotebookController::select(std::optional<Note> note) {
  selected_ = std::move(note);
  // Cleared at once, so the speakers of the previous note are not shown with the new one until the
  // reply arrives.
  transcriptSpeakers_ = Value::object();
  runDetached(refreshSpeakerLabels());
  notify();
}

bool NotebookController::canRecord() const {
  // working_ is deliberately absent from the test: a recording may begin in the middle of
  // perform(), which then gives way.
  return !closed_ && !captureReserved_ && !captureActive() && !capture_->starting();
}

QCoro::Task<> NotebookController::startRecording(std::optional<QString> documentId) {
  if (!canRecord()) co_return;
  liveTranscript_->stop();
  runDetached(liveTranslation_->interrupt());
  recordingStart_.emplace();
  stopRequested_ = false;
  // No co_await stands between canRecord() and this flag, so a second request finds it set and
  // returns.
  captureReserved_ = true;
  runDetached(translations_->interrupt());
  recordingNote_.reset();
  backend_->reserveCapture(true);
  localSearch_->pause(QStringLiteral("capture"));
  devices_->setCapturing(true);
  models_->setPausedForCapture(true);
  enhancement_->pause(QStringLiteral("capture"));
  modelSetup_->pauseForCapture();
  desktopModelSetup_->pauseForCapture();
  cooperativeWork_->pause();
  // Makes a clip timer armed for the earlier playback fail the generation test in clipEnded().
  playbackGeneration_ += 1;
  clearClip();
  closeLegacyRecovery();
  runDetached(cancelProcessing());
  runDetached(rudozazirer_->cancel(kSpeakerStopReason));
  message_.reset();
  progress_.clear();
  notify();
  co_await runStart(std::move(documentId));
  // Must come before releaseCapture(), which refuses while recordingStart_ is set. If the start
  // failed or was stopped, that call lifts the reservation; if the capture is active, the
  // reservation stays.
  if (auto start = std::exchange(recordingStart_, std::nullopt)) start->open();
  releaseCapture();
  notify();
}

QCoro::Task<> NotebookController::runStart(std::optional<QString> documentId) {
  // Failures end here as a message, so startRecording() still gets to open its latch and release
  // the reservation.
  try {
    co_await playback_->stop();
    discardAudioPreview();
    loadedRecordingId_.reset();
    // A stop or a shutdown may have arrived while playback was stopping; leaving here keeps the
    // capture from being opened.
    if (stopRequested_ || closed_) co_return;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_->wallMs());
    const QString title = "Audio note " + now.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    Note note = co_await capture_->start(title, std::move(documentId));
    recordingNote_ = note;
    selected_ = std::move(note);
  } catch (const StorageFailure& failure) {
    message_ = failure.message();
  } catch (...) {
    message_ = kRecordingStartFailed;
  }
}

// --- Player and clip end ---

void NotebookController::onPosition(std::int64_t positionMs) {
  positionMs_ = positionMs;
  scheduleClipEnd();
  notify();
}

void NotebookController::onState(bool playing, const QString& state) {
  playing_ = playing;
  // Only these two states end the clip. In a pause the timer is removed but the end point stays,
  // so playing again arms a new timer.
  if (state == QLatin1String("stopped") || state == QLatin1String("completed")) {
    clearClip();
  } else {
    scheduleClipEnd();
  }
  notify();
}

void NotebookController::setClipEnd(std::optional<std::int64_t> endMs) {
  clipEndMs_ = endMs;
  scheduleClipEnd();
}

void NotebookController::clearClip() {
  // Turns away a stopClip() that is still waiting on the player for the earlier clip.
  clipGeneration_ += 1;
  if (auto timer = std::exchange(clipTimer_, std::nullopt)) clock_->stop(*timer);
  clipEndMs_.reset();
}

void NotebookController::scheduleClipEnd() {
  // Runs on each position report, so the old timer is replaced and the delay follows the real
  // position.
  if (auto timer = std::exchange(clipTimer_, std::nullopt)) clock_->stop(*timer);
  if (!clipEndMs_ || !playing_ || closed_) return;
  const std::int64_t generation = playbackGeneration_;
  const std::int64_t end = *clipEndMs_;
  // With the end at 12,000 ms and the position at 9,500 ms the delay is 2,500 ms. A position past
  // the end gives 0, not a negative delay.
  const std::int64_t delay = std::clamp<std::int64_t>(end - positionMs_, 0, kLongestClipDelayMs);
  clipTimer_ = clock_->oneShot(std::chrono::milliseconds(delay),
                               [this, generation, end]() { clipEnded(generation, end); });
}

void NotebookController::clipEnded(std::int64_t generation, std::int64_t endMs) {
  // The timer has fired, so its handle is dropped before clearClip() could try to stop it.
  clipTimer_.reset();
  if (generation != playbackGeneration_ || clipEndMs_ != endMs || closed_) return;
  clearClip();
  auto step = std::make_shared<SharedStep>();
  clipStop_ = step;
  // Everything is passed as a parameter, not captured, because the lambda object is destroyed at
  // the end of this statement while coroutine parameters live on in the frame. clipGeneration_ is
  // read after clearClip() raised it, so stopClip() starts with the current number.
  [](NotebookController* self, SharedStepPtr step, std::int64_t playback, std::int64_t clip,
     std::int64_t end) -> QCoro::Task<> {
    co_await self->stopClip(playback, clip, end);
    step->done.open();
  }(this, step, playbackGeneration_, clipGeneration_, endMs);
}

QCoro::Task<> NotebookController::stopClip(std::int64_t playbackGeneration, std::int64_t clipGeneration,
                                           std::int64_t endMs) {
  try {
    co_await playback_->pause();
    // Tested after both waits, because a new playback or clip may have begun meanwhile, and
    // seeking or changing its position would disturb it.
    if (playbackGeneration != playbackGeneration_ || clipGeneration != clipGeneration_ || closed_) co_return;
    // Playback may have run a little past the end before the pause took effect, so the position is
    // set to the exact end.
    co_await playback_->seek(std::chrono::milliseconds(endMs));
    if (playbackGeneration != playbackGeneration_ || clipGeneration != clipGeneration_ || closed_) co_return;
    positionMs_ = endMs;
    playing_ = false;
    notify();
  } catch (...) {
    if (playbackGeneration != playbackGeneration_ || clipGeneration != clipGeneration_ || closed_) co_return;
    message_ = kClipStopFailed;
    notify();
  }
}

void NotebookController::discardAudioPreview() {
  previewLoaded_ = false;
  previewTrackId_.reset();
  // The preview file belongs to the controller and is deleted together with the reference to it.
  if (auto path = std::exchange(previewPath_, std::nullopt)) QFile::remove(*path);
}

// --- shutdown ---

QFuture<void> NotebookController::shutdown() {
  // The closing sequence runs once, and later calls get the same future. It is stored before
  // runShutdown() begins, so a call made during that sequence finds it.
  if (!shutdownFuture_) {
    auto done = std::make_shared<QFutureInterface<void>>();
    done->reportStarted();
    shutdownFuture_ = done->future();
    runShutdown(done);
  }
  return *shutdownFuture_;
}

QCoro::Task<> NotebookController::runShutdown(std::shared_ptr<QFutureInterface<void>> done) {
  // Set before any service is touched, so notify(), refresh() and new recordings are turned away
  // from here on.
  closed_ = true;
  // QCoro tasks begin to run when they are called, so these shutdowns proceed together and are
  // only collected further down. settled() wraps each one so a failure does not prevent waiting
  // for the rest.
  std::vector<QCoro::Task<>> started;
  started.push_back(settled(translations_->shutdown()));
  started.push_back(settled(liveTranscript_->shutdown()));
  started.push_back(settled(liveTranslation_->shutdown()));
  started.push_back(settled(localSearch_->shutdown()));
  started.push_back(settled(automations_->shutdown()));
  started.push_back(settled(assistants_->shutdown()));
  started.push_back(settled(desktopJobs_->shutdown()));
  fleetPairing_->dispose();
  pairing_->dispose();
  started.push_back(settled(devices_->shutdown()));
  playbackGeneration_ += 1;
  clearClip();
  cooperativeWork_->cancel();
  closeLegacyRecovery();
  started.push_back(settled(cancelProcessing()));
  started.push_back(settled(rudozazirer_->cancel()));
  started.push_back(settled(enhancement_->cancel()));
  started.push_back(settled(modelSetup_->shutdown()));
  started.push_back(settled(desktopModelSetup_->shutdown()));
  gpuGeneration_ += 1;
  // Finishes the recording before the collected tasks are awaited. Its closing refresh() returns
  // at once because closed_ is set.
  co_await settled(stopRecording());
  for (auto& task : started) co_await task;
  // An action begun before closing may still be using the services disposed of below. The latch is
  // copied because finishOperation() empties operation_ before opening it.
  if (operation_) {
    const Latch operation = *operation_;
    co_await operation;
  }
  liveTranscript_->dispose();
  separation_->dispose();
  rudozazirer_->dispose();
  enhancement_->dispose();
  modelSetup_->dispose();
  desktopModelSetup_->dispose();
  co_await settled(capture_->shutdown());
  // Cleared before the player is disposed of, so a state or position report sent during disposal
  // does not reach the controller.
  for (auto& subscription : playerSubscriptions_) *subscription = false;
  playback_->dispose();
  discardAudioPreview();
  devices_->dispose();
  automations_->dispose();
  desktopJobs_->dispose();
  localSearch_->dispose();
  // Comes last because the capture sessions built here write through this backend, and capture_
  // has to be shut down first. The future is completed even if closing fails.
  co_await settled(backend_->close());
  done->reportFinished();
}

}  // namespace zelvan::ui
