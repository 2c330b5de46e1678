/*
 * Ties the services of the notebook application together behind one object that holds the
 * settings, the note list, the open note and the state of recording and playback. Work comes in
 * three lanes that exclude or interrupt each other: operations run through perform(), recording
 * reserves the engine from startRecording() to releaseCapture(), and playback gives way to both.
 * Methods suspend at each co_await, so many test closed_, captureReserved_ or a generation counter
 * again afterwards. Service changes meet in notify(), which also steers live translation and
 * search. shutdown() ends the services before the backend.
 */
#include "app/controller.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureInterface>
#include <QLocale>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/stand_in_services.h"
#include "assistants/assistants.h"
#include "devices/desktop_jobs.h"
#include "devices/device_fleet_pairing.h"
#include "devices/device_pairing.h"
#include "devices/device_sync.h"
#include "engine/waits.h"
#include "local_models/bundled_models.h"
#include "local_models/desktop_model_catalogue.h"
#include "local_models/desktop_model_setup.h"
#include "local_models/local_model_jobs.h"
#include "translation/live_translation.h"
#include "translation/translations.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

Value controllerCommand(const char* op) {
  Value command = Value::object();
  command.set("op", op);
  return command;
}

// The speaker list request of one recording.
Value speakerListCommand(const QString& recordingId) {
  Value inner = Value::object();
  inner.set("action", "list");
  inner.set("id", recordingId.toStdString());
  Value command = controllerCommand("speakers");
  command.set("command", std::move(inner));
  return command;
}

bool isObject(const Value* value) { return value != nullptr && value->is_object(); }

namespace fs = std::filesystem;

// The mobile notes models, whose settings name "<model>_path" and "<model>_sha256".
constexpr const char* kMobileModels[] = {"gemma", "qwen"};

// The canonical form of a path, or none when it cannot be resolved.
std::optional<fs::path> canonicalPath(const fs::path& path) {
  // The error_code overload reports a missing file or a broken link as none instead of throwing.
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// Whether `inner` lies below `outer`, compared by components.
bool liesBelow(const fs::path& inner, const fs::path& outer) {
  auto innerPart = inner.begin();
  // Whole components are compared, so a shared text prefix is not enough: "/r/models/a.bin" lies
  // below "/r/models", while "/r/models-old/a.bin" differs at "models-old". Equal paths end
  // together and count as not below, which keeps the folder itself out.
  for (auto outerPart = outer.begin(); outerPart != outer.end(); ++outerPart, ++innerPart) {
    if (innerPart == inner.end() || *innerPart != *outerPart) return false;
  }
  return innerPart != inner.end();
}

// Deletes the model file that a setting names when it lies inside the
// mobile model folder; the resolved path holds no link, so nothing else is
// reached.
void removeMobileModelFile(const QString& setting, const std::optional<fs::path>& models) {
  if (!models) return;
  const std::optional<fs::path> file = canonicalPath(fs::path(setting.toStdString()));
  if (!file || !liesBelow(*file, *models)) return;
  std::error_code error;
  if (fs::symlink_status(*file, error).type() != fs::file_type::regular) return;
  fs::remove(*file, error);
}

// Removes every folder of the desktop model folder whose name is not a
// model of the catalogue. A link is removed as a link, never entered.
void removeUnknownDesktopModels(const fs::path& folder, const Value& settings) {
  std::error_code error;
  // symlink_status() does not follow links, so a model folder that is itself a link is left
  // untouched.
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return;
  std::vector<std::string> known;
  for (const DesktopModelSpec& spec : desktopModelSpecs(settings)) known.push_back(spec.id.toStdString());
  fs::directory_iterator entries(folder, error);
  if (error) return;
  // Paths are collected first and removed afterwards, because a directory iterator gives no
  // promise about entries that change while it walks.
  std::vector<fs::path> doomed;
  for (const fs::directory_entry& entry : entries) {
    const fs::file_type own = fs::symlink_status(entry.path(), error).type();
    // A link to a folder counts as a folder here; plain files and links to files are skipped and
    // so stay.
    const bool folderLike = own == fs::file_type::directory ||
                            (own == fs::file_type::symlink && fs::is_directory(entry.path(), error));
    if (!folderLike) continue;
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) doomed.push_back(entry.path());
  }
  for (const fs::path& path : doomed) {
    if (fs::symlink_status(path, error).type() == fs::file_type::symlink) {
      fs::remove(path, error);
    } else {
      fs::remove_all(path, error);
    }
  }
}

// The "edit_marker" request of a marker: what is not given is resent as it is.
Value markerEdit(const Value& marker, const std::optional<QString>& label, const std::optional<bool>& removed,
                 std::int64_t nowMs) {
  // Answers null for a missing key or a marker that is not an object, so each key of the request
  // is present.
  const auto field = [&marker](const char* key) {
    const Value* value = marker.is_object() ? marker.find(key) : nullptr;
    return value != nullptr ? *value : Value();
  };
  Value edit = Value::object();
  edit.set("action", "edit_marker");
  edit.set("id", field("recording_id"));
  edit.set("marker_id", field("id"));
  edit.set("expected_version", field("version"));
  // An empty label that was given replaces the old one; just std::nullopt resends the old one. The
  // same goes for removed, where false is a value to send and not the absence of one.
  edit.set("label", label ? Value(label->toStdString()) : field("label"));
  edit.set("removed", removed ? Value(*removed) : field("removed"));
  edit.set("now_ms", nowMs);
  return edit;
}

// An "audio" request: the action, the recording's "id" when given, and the fields.
Value audioCommand(const char* action, const std::optional<QString>& recordingId, Value fields = Value::object()) {
  fields.set("action", action);
  if (recordingId) fields.set("id", recordingId->toStdString());
  Value command = controllerCommand("audio");
  command.set("command", std::move(fields));
  return command;
}

// A missing key, another type or a reply that is not an object gives none, while an empty string
// is returned as a value.
std::optional<QString> textField(const Value& reply, const char* key) {
  const Value* value = reply.is_object() ? reply.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

bool isTrue(const Value& reply, const char* key) {
  const Value* value = reply.is_object() ? reply.find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Waits for a step and drops its result.
template <class T>
QCoro::Task<> discardResult(QCoro::Task<T> task) {
  // Lets a step with a result, such as addMarker(), go where a QCoro::Task<> is expected. A
  // failure of the step still passes through.
  co_await std::move(task);
}

QCoro::Task<> nothingToDo() { co_return; }

// Stops the local model job when it is a live translation.
QCoro::Task<> cancelLiveTranslationJob(LocalModelJobs& models) {
  if (models.runningLiveTranslation()) co_await models.cancel();
}

// The segments of a transcript as the user corrects them: only their times
// and texts, with the text at `index` replaced.
Value correctedSegments(const Records& segments, std::size_t index, const QString& text) {
  // With three segments and index 1, the first and last keep their text and the second gets the
  // new one. Other members of a segment are left out, and a missing time or text is sent as null.
  Value corrected = Value::array();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    Value entry = Value::object();
    for (const char* key : {"start_ms", "end_ms", "text"}) {
      const Value* field = segments[i].find(key);
      entry.set(key, field ? *field : Value());
    }
    if (i == index) entry.set("text", text.toStdString());
    corrected.push(std::move(entry));
  }
  return corrected;
}

// Whether two note lists hold the same records in the same order.
bool sameNotes(const std::vector<Note>& a, const std::vector<Note>& b) {
  // The form of std::equal with both ends also compares the lengths, so a longer list never equals
  // its own beginning.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Note& x, const Note& y) { return x.record() == y.record(); });
}

// A transport of the connectivity library, its handle from the engine.
QCoro::Task<std::unique_ptr<DeviceTransport>> openDeviceTransport(NotebookBackend& backend) {
  std::unique_ptr<NativeDeviceTransport> opened = co_await NativeDeviceTransport::open(backend);
  co_return std::unique_ptr<DeviceTransport>(std::move(opened));
}

}  // namespace

// --- Construction ---

template <class Service, class Made>
void NotebookController::make(std::unique_ptr<Service>& field, std::unique_ptr<Made> made) {
  Q_ASSERT(!field);  // each service is set once
  field = std::move(made);
}

// A change of the service leads to a notify(), also one that arrives while later services are not
// built yet; the flags that the constructor sets one after another cover that case.
void NotebookController::listen(ChangeNotifier& service) {
  service.addListener([this]() { notify(); });
}

NotebookController::NotebookController(std::shared_ptr<NotebookBackend> backend, QString root,
                                       QString credentialScope, QString modelFolder, ControllerPlatform platform,
                                       QObject* parent)
    : ChangeSignal(parent),
      backend_(std::move(backend)),
      root_(std::move(root)),
      credentialScope_(std::move(credentialScope)),
      modelFolder_(std::move(modelFolder)),
      clock_(platform.clock),
      record_(platform.record),
      deviceLanguage_(platform.deviceLanguage),
      resources_(platform.resources ? std::move(platform.resources) : standInDeviceResources(platform.record)),
      makeLegacyRecovery_(std::move(platform.legacyRecovery)),
      gpuProbe_(platform.gpuProbe ? std::move(platform.gpuProbe) : desktopGpuProbe(*platform.clock)) {
  if (platform.remoteModels != nullptr) {
    remoteModels_ = platform.remoteModels;
  } else {
    ownRemoteModels_ = std::make_unique<StandInRemoteModelLookup>(nullptr);
    remoteModels_ = ownRemoteModels_.get();
  }
  if (!makeLegacyRecovery_) {
    // The record is copied into the factory because platform is a parameter that ends with the
    // constructor.
    makeLegacyRecovery_ = [record = platform.record](Value lan) -> std::unique_ptr<LegacyRecovery> {
      return std::make_unique<StandInLegacyRecovery>(record, std::move(lan));
    };
  }
  const ServiceRecordPtr& record = record_;
  make(cooperativeWork_, std::make_unique<CooperativeWork>());
  make(playback_, std::make_unique<NativePlayback>(platform.playback));
  if (platform.audioEnhancement) {
    make(enhancement_, platform.audioEnhancement(*backend_, *platform.clock));
  } else {
    make(enhancement_, std::make_unique<StandInEnhancement>(record));
  }
  listen(*enhancement_);
  if (platform.speakerIdentification) {
    make(rudozazirer_, platform.speakerIdentification(*backend_, *platform.clock));
  } else {
    make(rudozazirer_, std::make_unique<StandInSpeakerWork>(record, "Rudozazirer"));
  }
  listen(*rudozazirer_);
  if (platform.voiceSeparation) {
    make(separation_, platform.voiceSeparation(*backend_, *platform.clock));
  } else {
    make(separation_, std::make_unique<StandInSpeakerWork>(record, "VoiceSeparation"));
  }
  listen(*separation_);
  if (platform.setUpModels) {
    ModelSetup::OnSettings adopt = [this](const Value& settings) {
      settings_ = settings;
      runDetached(desktopJobs_->configure(settings_));
      notify();
    };
    make(modelSetup_, std::make_unique<ModelSetup>(*backend_, std::move(adopt), modelFolder_,
                                                   std::make_unique<FolderAssetBundle>(platform.dataFolder)));
  } else {
    make(modelSetup_, std::make_unique<StandInModelSetup>(record));
  }
  listen(*modelSetup_);
  if (platform.setUpModels) {
    DesktopModelSetup::LookupCustom lookup =
        std::bind(&NotebookController::lookupCustomDesktopModel, this, std::placeholders::_1);
    DesktopModelSetup::ApplySettings apply =
        std::bind(&NotebookController::applyDesktopSettings, this, std::placeholders::_1);
    make(desktopModelSetup_,
         std::make_unique<DesktopModelSetup>(std::move(lookup), std::move(apply), modelFolder_,
                                             DesktopAiInstaller(*clock_, platform.modelDownloadTls)));
  } else {
    make(desktopModelSetup_, std::make_unique<StandInDesktopModelSetup>(record));
  }
  listen(*desktopModelSetup_);
  buildCapture(platform);
  if (platform.localModels) {
    LocalModelJobs::Progress progress = [this](const QString& text) { reportProgress(text); };
    make(models_, platform.localModels(*backend_, *platform.clock, std::move(progress)));
  } else {
    make(models_, std::make_unique<StandInLocalModels>(record));
  }
  if (platform.streamingPreview) {
    make(streamingPreview_, platform.streamingPreview());
  } else {
    make(streamingPreview_, std::make_unique<StandInStreamingPreview>(record));
  }
  if (platform.liveTranscription) {
    make(liveTranscript_, platform.liveTranscription(*backend_, *platform.clock, liveTranscriptionInputs()));
  } else {
    make(liveTranscript_, std::make_unique<StandInLiveTranscription>(record));
  }
  listen(*liveTranscript_);
  if (platform.keyStorage != nullptr) {
    make(providerKeys_, std::make_unique<SecureProviderKeys>(credentialScope_, *platform.keyStorage));
  } else {
    make(providerKeys_, std::make_unique<StandInProviderKeys>(record, credentialScope_));
  }
  if (platform.providerModels) {
    make(provider_, platform.providerModels(record));
  } else {
    make(provider_, std::make_unique<ProviderModels>(
                        *backend_, backend_->openConfig(), [this]() { return providerAllowed(); }, *providerKeys_,
                        [this](const QString& text) { reportProgress(text); }, *clock_));
  }
  if (platform.connectDevices) {
    DeviceSync::Callbacks callbacks;
    callbacks.saved = [this](const Value& settings) {
      settings_ = settings;
      runDetached(desktopJobs_->configure(settings_));
      notify();
    };
    callbacks.localPolicyChanged = [this](bool keepOnDevice) { localPolicyChanged(keepOnDevice); };
    callbacks.synced = [this]() { synced(); };
    NotebookBackend& backend = *backend_;
    DeviceSync::TransportOpener open = [&backend]() { return openDeviceTransport(backend); };
    make(devices_, std::make_unique<DeviceSync>(backend, std::move(open), std::move(callbacks), *clock_));
  } else {
    make(devices_, std::make_unique<StandInDeviceSync>(record));
  }
  listen(*devices_);
  if (auto* sync = dynamic_cast<DeviceSync*>(devices_.get())) {
    auto pairing = std::make_unique<DevicePairing>(*backend_, *sync, *clock_);
    // The reference is taken before the move. Moving a unique_ptr leaves the object where it is,
    // so fleetPairing_ can use it after pairing_ owns it.
    DevicePairing& invitations = *pairing;
    make(pairing_, std::move(pairing));
    listen(*pairing_);
    make(fleetPairing_, std::make_unique<DeviceFleetPairing>(*backend_, *sync, invitations, *clock_));
  } else {
    make(pairing_, std::make_unique<StandInPairing>(record, "DevicePairing"));
    listen(*pairing_);
    make(fleetPairing_, std::make_unique<StandInFleetPairing>(record));
  }
  listen(*fleetPairing_);
  make(embedding_, std::make_unique<StandInEmbeddingEngine>(record));
  if (platform.localSearch) {
    LocalSearchInputs inputs;
    inputs.savePreference = std::bind(&NotebookController::saveMatchMeaning, this, std::placeholders::_1);
    inputs.hasPriority = [this]() { return searchHasPriority(); };
    inputs.settings = [this]() { return settings_; };
    make(localSearch_, platform.localSearch(*backend_, *platform.clock, std::move(inputs)));
  } else {
    make(localSearch_, std::make_unique<StandInLocalSearch>(record));
  }
  if (platform.automations) {
    // The policy of online models: foreground, not recording, not kept on
    // this device.
    make(automations_, platform.automations(*backend_, *clock_, [this]() { return providerAllowed(); }));
  } else {
    make(automations_, std::make_unique<StandInAutomations>(record));
  }
  const QString profiles = QDir(root_).filePath("assistant-profiles");
  if (platform.assistants) {
    make(assistants_, platform.assistants(record, profiles));
  } else {
    make(assistants_, std::make_unique<AssistantService>(
                          *backend_, [this]() { return assistantsAllowed(); }, profiles, *clock_));
  }
  if (auto* sync = dynamic_cast<DeviceSync*>(devices_.get())) {
    // This desktop hosts its paired devices' jobs with its own models.
    if (auto* local = dynamic_cast<LocalModelsJobs*>(models_.get())) {
      hostModels_ = std::make_unique<LocalHostModels>(local->models());
    } else {
      hostModels_ = std::make_unique<NoHostModels>();
    }
    DesktopJobsService::CanHost canHost = [this]() {
      return !closed_ && !working_ && !captureReserved_ && !captureActive() && !rudozazirer_->running() &&
             !separation_->running();
    };
    make(desktopJobs_, std::make_unique<DesktopJobsService>(
                           *backend_, backend_->openConfig(), std::move(canHost), *sync, *hostModels_,
                           [this](const QString& text) { reportProgress(text); }, *provider_,
                           [this]() { return makeRoomForDesktopJob(); }));
  } else {
    make(desktopJobs_, std::make_unique<StandInDesktopJobs>(record));
  }
  listen(*desktopJobs_);
  if (platform.translateScopes) {
    // Scope translations are given the same idle test as search, so a recording, an operation or
    // speaker work holds both back.
    TranslationsService::IdleTest idle = [this]() { return searchHasPriority(); };
    TranslationsService::CancelOperation cancel = [this]() { return cancelProcessing(); };
    TranslationsService::TranslateOperation translate =
        std::bind(&NotebookController::translateScope, this, std::placeholders::_1, std::placeholders::_2);
    make(translations_, std::make_unique<TranslationsService>(std::move(idle), *backend_, std::move(cancel),
                                                              std::move(translate), *clock_));
  } else {
    make(translations_, std::make_unique<StandInTranslations>(record));
  }
  listen(*translations_);
  // From here on notify(), refresh() and makeRoomForDesktopJob() may use translations_; before
  // this line the flag keeps them from a null pointer.
  translationsExist_ = true;
  if (platform.translateLive) {
    LiveTranslationService::Cancel cancel = [this]() { return cancelLiveTranslationJob(*models_); };
    LiveTranslationService::Translate translate = [this](std::vector<QString> sentences, QString language,
                                                         LiveTranslationService::Allowed allowed,
                                                         LiveTranslationService::OnTranslated onTranslated) {
      return models_->translateLive(settings_, std::move(sentences), std::move(language), std::move(allowed),
                                    std::move(onTranslated));
    };
    make(liveTranslation_, std::make_unique<LiveTranslationService>(std::move(cancel), std::move(translate), *clock_));
  } else {
    make(liveTranslation_, std::make_unique<StandInLiveTranslation>(record));
  }
  listen(*liveTranslation_);
  liveTranslationExists_ = true;
  // searchHasPriority() reads nearly all the services, so notify() leaves search alone until this
  // is set.
  constructed_ = true;

  // A change of devices_ can change keepOnDevice(), which both providerAllowed() and
  // assistantsAllowed() read, so the two services are told of it in addition to notify().
  devices_->addListener([this]() { automations_->policyChanged(); });
  devices_->addListener([this]() { assistants_->policyChanged(); });
  // Capture does not go through listen(): onCaptureChanged() calls notify() itself, after it has
  // updated the live transcript.
  capture_->addListener([this]() { onCaptureChanged(); });
  // A late call from the player can still read the flag, because the callback shares ownership of
  // it. Once the flag is false the callback leaves the controller alone, even when that has
  // already ended.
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
LiveTranscriptionInputs NotebookController::liveTranscriptionInputs() {
  LiveTranscriptionInputs inputs;
  inputs.captureSnapshot = [this] {
    LiveCaptureSnapshot snapshot;
    snapshot.recordingId = capture_->recordingId();
    snapshot.live = capture_->active() && !capture_->starting() && !capture_->stopping();
    snapshot.pausedOrChanging = capture_->paused() || capture_->changingState();
    snapshot.pendingBytes = capture_->pendingBytes();
    return snapshot;
  };
  inputs.settings = [this] { return settings_; };
  inputs.workAvailable = [this] { return !closed_ && devices_->foreground(); };
  inputs.otherWorkRunning = [this] {
    // A running live translation does not count as other work: it feeds on the segments of the
    // live transcript, so counting it could make the transcript wait for its own follow-up.
    return (models_->running() && !models_->runningLiveTranslation()) || rudozazirer_->running() ||
           separation_->running() || enhancement_->running();
  };
  inputs.root = root_;
  return inputs;
}

void NotebookController::buildCapture(const ControllerPlatform& platform) {
  RecordingSession* microphone = platform.microphoneSession;
  RecordingSession* desktop = platform.desktopSession;
  CaptureCoordinator::Capabilities capabilities;
  // The platform's sessions are taken as a pair: when either is missing, both are built natively
  // and a single given one is not used.
  if (microphone == nullptr || desktop == nullptr) {
    microphone_ = std::make_unique<NativeMicrophone>(*platform.recorder);
    microphoneSession_ = CaptureSession::fromOpenConfig(backend_->captureBackend(), backend_->openConfig(),
                                                        *microphone_, *clock_);
    desktopAudio_ = std::make_unique<NativeDesktopAudio>(*platform.channels, std::chrono::seconds(4));
    desktopSession_ = DesktopCaptureSession::fromOpenConfig(*desktopAudio_, backend_->captureBackend(),
                                                            backend_->openConfig(), *clock_);
    // Each wrapper refers to a session, and each session to its recorder or channel object, so all
    // of them are kept in members while capture_ uses them.
    microphoneRecording_ = std::make_unique<MicrophoneRecording>(*microphoneSession_);
    desktopRecording_ = std::make_unique<DesktopRecording>(*desktopSession_);
    microphone = microphoneRecording_.get();
    desktop = desktopRecording_.get();
    capabilities = CaptureCoordinator::hostCapabilities(*desktopAudio_);
  } else {
    capabilities = []() -> QCoro::Task<channel::Map> {
      // The co_return below is never reached, but it makes the lambda a coroutine, so the failure
      // is raised where the task is awaited and not where it is made.
      throw DesktopAudioError(std::nullopt, "No host channel.");
      co_return channel::Map{};
    };
  }
  make(capture_, std::make_unique<CaptureCoordinator>(*desktop, *microphone, std::move(capabilities), root_));
}

NotebookController::~NotebookController() {
  // Switches the player callbacks off and stops the clip timer, because both captured this.
  for (auto& subscription : playerSubscriptions_) *subscription = false;
  if (clipTimer_) clock_->stop(*clipTimer_);
}

QString NotebookController::deviceLanguage() const {
  // The platform's value wins; otherwise the first interface language of the system is taken, and
  // "en-US" when the system names none.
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
  // Read from the engine and not from settings_, which may be older than what is stored. A missing
  // entry and one that is not an object both give none.
  const Value stored = co_await readSettings();
  const Value* custom = stored.is_object() ? stored.find("custom_desktop_models") : nullptr;
  const Value* entry = isObject(custom) ? custom->find(id.toStdString()) : nullptr;
  if (!isObject(entry)) co_return std::nullopt;
  co_return std::optional<Value>(*entry);
}

QCoro::Task<> NotebookController::saveDesktopModels(Value patch) {
  if (closed_) co_return;
  const Value stored = co_await readSettings();
  // The stored models are joined with those of the patch and sent whole: stored {a: 1, b: 2} with
  // a patch of {b: 3} sends {a: 1, b: 3}. This way a patch that names one model does not depend on
  // how the engine joins nested maps.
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
  settings_ = co_await backend_->call(std::move(command));
  notify();
}

void NotebookController::reportProgress(const QString& text) {
  // Progress that arrives during a recording or after shutdown has begun is dropped, so it cannot
  // bring back the text that startRecording() cleared.
  if (captureReserved_ || closed_) return;
  progress_ = text;
  notify();
}

// Stricter than assistantsAllowed() by one condition: devices_->foreground() must hold too.
// Neither looks at working_, so an operation does not withdraw the permission.
bool NotebookController::providerAllowed() const {
  return !closed_ && !devices_->keepOnDevice() && devices_->foreground() && !captureReserved_ && !captureActive();
}

bool NotebookController::assistantsAllowed() const {
  return !closed_ && !devices_->keepOnDevice() && !captureReserved_ && !captureActive();
}

// Holds the same conditions as canHost in the constructor, so a new kind of excluding work has to
// be added to both.
bool NotebookController::desktopIdle() const {
  return !(closed_ || working_ || captureReserved_ || captureActive() || rudozazirer_->running() ||
           separation_->running());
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

// Just a stricter policy acts: it closes the recovery and cancels the provider. Loosening it needs
// no step here, as providerAllowed() reads the policy anew each time.
void NotebookController::localPolicyChanged(bool keepOnDevice) {
  if (!keepOnDevice) return;
  closeLegacyRecovery();
  provider_->cancel();
}

void NotebookController::synced() {
  // Rises even when the list turns out equal, unlike notesRevision_, which rises with a changed
  // list alone. A reader of revision_ so learns of a sync that the list does not show.
  revision_ += 1;
  if (!closed_) runDetached(refresh());
}

void NotebookController::closeLegacyRecovery() {
  if (legacyRecovery_) legacyRecovery_->close();
}

// --- initialize and refresh ---

QCoro::Task<> NotebookController::initialize(bool devicesInitialized) {
  // Capture is set up on its own, so a slow recorder does not hold back the settings and the list.
  runDetached(capture_->initialize());
  settings_ = co_await readSettings();
  if (!devicesInitialized) {
    const Value* direct = settings_.is_object() ? settings_.find("direct") : nullptr;
    // A named value: GCC 12 destroys a conditional temporary in an awaited
    // call twice.
    std::optional<Value> given;
    if (isObject(direct)) given = *direct;
    co_await devices_->initialize(std::move(given));
  }
  co_await refresh();
  // Background work begins after the first refresh(), so the list is there before search,
  // translation and model setup take up the engine.
  localSearch_->start();
  runDetached(startTranslations());
  automations_->start();
  runDetached(startAssistants());
  runDetached(desktopJobs_->configure(settings_));
  runDetached(runModelSetup());
}

QCoro::Task<> NotebookController::startTranslations() {
  // initialize() starts this detached and does not await it, so a failure has to become a message
  // here.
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

// Runs one step after another: the model files are set up, the preview is refreshed, retired
// models go, and then the desktop bundle is ensured. closed_ is asked between steps because
// shutdown can begin during a wait. One failure skips the rest and leaves a single message.
QCoro::Task<> NotebookController::runModelSetup() {
  try {
    co_await modelSetup_->start(settings_);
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


bool NotebookController::captureActive() const { return capture_->active(); }

// --- Processing choices and provider settings ---

bool NotebookController::usesProvider() const {
  // Anything but the text "provider" means local notes, including a missing setting.
  const Value* choice = settings_.is_object() ? settings_.find("notes_processing") : nullptr;
  return choice != nullptr && choice->is_string() && choice->as_string() == "provider";
}

bool NotebookController::usesDesktop() const {
  const Value target = devices_->processingTarget();
  const Value* kind = target.is_object() ? target.find("kind") : nullptr;
  return kind != nullptr && kind->is_string() && kind->as_string() == "desktop";
}

// Speaker work counts first, even while translations run. After that, running translations answer
// false, so identifySpeakers() and separateVoices() are not refused because of them and can
// interrupt them. A live translation in models_ is left out for the same reason.
bool NotebookController::processingRunning() const {
  if (separation_->running() || rudozazirer_->running()) return true;
  // While translations run, the model, provider and desktop work is theirs.
  if (translations_->running()) return false;
  return (models_->running() && !models_->runningLiveTranslation()) || provider_->running() ||
         desktopJobs_->serving() || desktopJobs_->sending();
}

// The engine's answer replaces settings_ before desktopJobs_ is configured from it. This calls no
// notify(), so the caller has to do that.
QCoro::Task<> NotebookController::patchSettings(Value patch) {
  Value command = controllerCommand("patch_settings");
  command.set("patch", std::move(patch));
  settings_ = co_await backend_->call(std::move(command));
  co_await desktopJobs_->configure(settings_);
}

QCoro::Task<> NotebookController::retireMobileModelsOnDesktop() {
  if (closed_) co_return;
  const fs::path root(root_.toStdString());
  // Without a resolvable "models" folder no file is deleted, yet the settings below are still
  // cleared.
  const std::optional<fs::path> models = canonicalPath(root / "models");
  Value patch = Value::object();
  for (const char* model : kMobileModels) {
    const std::string pathKey = std::string(model) + "_path";
    const std::string digestKey = std::string(model) + "_sha256";
    const Value* path = settings_.is_object() ? settings_.find(pathKey) : nullptr;
    const Value* digest = settings_.is_object() ? settings_.find(digestKey) : nullptr;
    if (path != nullptr && path->is_string()) removeMobileModelFile(QString::fromStdString(path->as_string()), models);
    // Either key is enough to clear both: with just "gemma_sha256" set, the patch holds null for
    // "gemma_path" and "gemma_sha256". Keys that are null already add nothing, so once they are
    // cleared a later run sends no patch.
    if ((path != nullptr && !path->is_null()) || (digest != nullptr && !digest->is_null())) {
      patch.set(pathKey, nullptr);
      patch.set(digestKey, nullptr);
    }
  }
  if (models) removeUnknownDesktopModels(*models / "desktop", settings_);
  if (patch.as_object().empty() || closed_) co_return;
  co_await patchSettings(std::move(patch));
  notify();
}

QCoro::Task<> NotebookController::selectLocalNotesModel(QString choice) {
  return perform([this, choice]() { return applyLocalNotesModel(choice); });
}

QCoro::Task<> NotebookController::applyLocalNotesModel(QString choice) {
  // "gemma:gpu" splits into model and mode, and sets notes_model to "gemma" and use_gpu to true.
  // "gemma" alone or "gemma:gpu:1" gives one or three parts and changes nothing.
  const QStringList parts = choice.split(QLatin1Char(':'));
  if (parts.size() != 2) co_return;
  const QString& model = parts[0];
  const QString& mode = parts[1];
  if ((model != QLatin1String("gemma") && model != QLatin1String("qwen")) ||
      (mode != QLatin1String("cpu") && mode != QLatin1String("gpu"))) {
    co_return;
  }
  const Value* path = settings_.is_object() ? settings_.find(model.toStdString() + "_path") : nullptr;
  if (path == nullptr || !path->is_string() || !QFileInfo(QString::fromStdString(path->as_string())).isFile()) {
    // Reaches the user as message_, because perform() takes over the text of a StorageFailure.
    throw StorageFailure("model_unavailable", "Restore this model in Settings before selecting it.");
  }
  Value patch = Value::object();
  patch.set("notes_model", model.toStdString());
  patch.set("use_gpu", mode == QLatin1String("gpu"));
  co_await patchSettings(std::move(patch));
}

// Does not use perform(): that sets working_, and saveProvider() refuses while busy() is true.
// Failures become messages here instead.
QCoro::Task<> NotebookController::selectNotesEngine(bool useProvider) {
  try {
    std::optional<ProviderConfig> config;
    if (useProvider) {
      const Value* provider = settings_.is_object() ? settings_.find("provider") : nullptr;
      if (!isObject(provider)) throw std::invalid_argument("the provider settings are not an object");
      config = ProviderConfig::fromJson(*provider);
    }
    co_await saveProvider(std::move(config), useProvider);
  } catch (const StorageFailure& failure) {
    message_ = failure.message();
  } catch (...) {
    message_ = kNotesEngineFailed;
  }
  notify();
}

// Saves in three steps: the API key, the processing device, then the settings. The settings come
// last, so a failure before them leaves "notes_processing" as it was. The stored key is touched
// just when a config comes with apiKey or removeKey; removal is a write of std::nullopt and wins
// over a key given with it.
QCoro::Task<> NotebookController::saveProvider(std::optional<ProviderConfig> config, bool useProvider,
                                               std::optional<QString> apiKey, bool removeKey) {
  if (busy()) throw StorageFailure("provider_busy", "Provider settings cannot be changed right now.");
  if (useProvider && !config) throw StorageFailure("provider_config", "Enter the provider address and model ID.");
  desktopJobs_->cancel();
  provider_->cancel();
  if (config && (apiKey || removeKey)) {
    // The length counts code points, as toUcs4() joins surrogate pairs; size() would count an
    // emoji twice. A key that ends in a pasted line break is refused, not trimmed.
    if (apiKey && (apiKey->toUcs4().size() > kLongestApiKey || apiKey->contains(QLatin1Char('\r')) ||
                   apiKey->contains(QLatin1Char('\n')))) {
      throw StorageFailure("provider_key", "Enter a valid API key.");
    }
    // A named value: GCC 12 destroys a conditional temporary in an awaited
    // call twice, which freed the key's text while it was still shared.
    std::optional<QString> stored;
    if (!removeKey) stored = apiKey;
    co_await providerKeys_->write(*config, std::move(stored));
  }
  // Writing the key suspends, and a recording or an operation may have begun meanwhile, so the
  // test from the top is repeated.
  if (closed_ || busy()) {
    throw StorageFailure("provider_busy", "Settings were not applied. Try again after the current operation.");
  }
  if (!co_await devices_->selectProcessingDevice(std::nullopt)) {
    throw StorageFailure("provider_target", "Could not save the processing choice. Try again.");
  }
  Value patch = Value::object();
  patch.set("notes_processing", useProvider ? "provider" : "local");
  if (config) patch.set("provider", config->toJson());
  co_await patchSettings(std::move(patch));
  notify();
}

// Reads the list for query_, then brings the open note up to date, then the speaker labels.
// Nothing is read while a recording is reserved or active; onCaptureChanged() and stopRecording()
// call again at its end. A StorageFailure becomes a message, and notes already taken over stay in
// place.
QCoro::Task<> NotebookController::refresh() {
  if (closed_ || captureReserved_ || captureActive()) co_return;
  try {
    Value command = controllerCommand("list");
    command.set("query", query_.toStdString());
    Value records = co_await backend_->call(std::move(command));
    // A recording may have begun while the list was read, and the open note is then left to it.
    if (closed_ || captureReserved_ || captureActive()) co_return;
    std::vector<Note> notes;
    if (records.is_array()) {
      notes.reserve(records.as_array().size());
      for (Value& record : records.as_array()) notes.emplace_back(std::move(record));
    }
    // The same list is kept as it was: the views that read it by identity
    // read nothing again.
    if (!sameNotes(notes_, notes)) {
      notes_ = std::move(notes);
      ++notesRevision_;
    }
    if (selected_) {
      const QString id = selected_->id();
      // The list answers each note as "get" does: the open note is asked
      // for only when the list does not hold it.
      const auto listed =
          std::find_if(notes_.begin(), notes_.end(), [&id](const Note& note) { return note.id() == id; });
      if (listed != notes_.end()) {
        if (!(listed->record() == selected_->record())) selected_ = *listed;
      } else {
        Value get = controllerCommand("get");
        get.set("id", id.toStdString());
        Value reply = co_await backend_->call(std::move(get));
        // The reply belongs to id, so it is dropped when another note was opened or a recording
        // reserved while it was read.
        if (!captureReserved_ && selected_ && selected_->id() == id) selected_ = Note(std::move(reply));
      }
    }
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
  // Once shutdown has begun changed() is no longer emitted from here, so a late callback may call
  // this without testing closed_ first.
  if (closed_) return;
  if (liveTranslationExists_) {
    // Live translation gives way to nearly everything else. The bound on pendingBytes() holds it
    // back when audio piles up: with 32000 bytes waiting it may run, with 32001 it may not. Its
    // own job in models_ is left out of the test, or it would forbid itself as soon as it ran.
    const bool allowed = devices_->foreground() && !working_ && liveTranscript_->acceptsTranslation() &&
                         capture_->pendingBytes() <= 32'000 && !capture_->paused() && !rudozazirer_->running() &&
                         !separation_->running() && !enhancement_->running() && !provider_->running() &&
                         !desktopJobs_->serving() && !desktopJobs_->sending() &&
                         !(models_->running() && !models_->runningLiveTranslation()) &&
                         !(translationsExist_ && translations_->running());
    const bool enabled = liveTranscript_->enabled() && translationsExist_ && translations_->initialized() &&
                         translations_->automatic();
    liveTranslation_->observe(allowed, enabled, liveTranscript_->recordingId(), liveTranscript_->segments(),
                              translationsExist_ ? translations_->targetLanguage() : QString());
  }
  if (constructed_) {
    // The reason "other-work" is separate from the "capture" one that startRecording() and
    // releaseCapture() use, so each pause is lifted by the side that set it.
    if (searchHasPriority()) {
      localSearch_->resumeSemantic(QStringLiteral("other-work"));
    } else {
      localSearch_->pauseSemantic(QStringLiteral("other-work"));
    }
  }
  if (translationsExist_) translations_->wake();
  emit changed();
}

// True when no other work wants the machine. It also answers as the idle test of the scope
// translations, and is false while one of them runs. A new kind of work has to be added here, or
// search will run beside it.
bool NotebookController::searchHasPriority() const {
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

void NotebookController::showMessage(QString message) {
  message_ = std::move(message);
  notify();
}

// Runs inside perform() with working_ already set, so the idle test stays false and translations
// have no idle moment to start again in between.
QCoro::Task<> NotebookController::makeRoomForOperation() {
  co_await interruptTranslations();
  co_await rudozazirer_->cancel();
  co_await separation_->cancel();
}

// Runs one operation at a time; a call while busy() returns without running the action or setting
// a message. Translations and speaker work are cancelled first, then the action runs, then the
// list is read again. The failure text goes to message_, and with propagateFailure the exception
// reaches the caller too. action is held in this coroutine's frame, so what its lambda captured
// lives until the end.
QCoro::Task<> NotebookController::perform(Action action, bool propagateFailure) {
  if (busy()) co_return;
  // Created before the first wait, so shutdown() can find the latch and wait for this operation.
  operation_.emplace();
  working_ = true;
  enhancement_->pause(QStringLiteral("operation"));
  message_.reset();
  notify();
  std::exception_ptr failure;
  try {
    co_await makeRoomForOperation();
    // canRecord() does not look at working_, so a recording can begin during the wait above; the
    // action is then skipped.
    if (!captureReserved_ && !closed_) co_await action();
  } catch (const StorageFailure& storage) {
    if (!captureReserved_) message_ = storage.message();
    // Kept in a variable because a catch block cannot contain co_await, and finishOperation() and
    // refresh() have to run before the failure is passed on.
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
  // An action may have set selected_, as runImport() does, after a recording began; the note being
  // recorded is opened again.
  if (captureActive() && recordingNote_) selected_ = recordingNote_;
  // The member is emptied before the latch opens, so whoever wakes up finds no operation left.
  if (auto operation = std::exchange(operation_, std::nullopt)) operation->open();
}

// The three cancels are started before the first is awaited, since a QCoro task runs as soon as it
// is made. They stop side by side, and the wait is as long as the slowest of them.
QCoro::Task<> NotebookController::cancelProcessing() {
  processingGeneration_ += 1;
  desktopJobs_->cancel();
  provider_->cancel();
  auto models = models_->cancel();
  auto separation = separation_->cancel();
  auto speakers = rudozazirer_->cancel();
  co_await models;
  co_await separation;
  co_await speakers;
}

// Each call takes a new speakerGeneration_, and a reply counts just when no later call was made.
// With note A asked first and note B second, the reply for A finds generation 1 against 2 and is
// dropped, whichever comes first. A failure of the latest call empties the map, so labels of
// another note are not shown.
QCoro::Task<> NotebookController::refreshSpeakerLabels() {
  const std::optional<QString> id = selected_ ? std::optional<QString>(selected_->id()) : std::nullopt;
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
    transcriptSpeakers_ = Value::object();
    notify();
  }
}

// --- Capture ---

void NotebookController::onCaptureChanged() {
  liveTranscript_->observe();
  const bool active = captureActive();
  // The end is a step from active to inactive; a change reported while nothing was being recorded
  // does not count.
  const bool ended = captureWasActive_ && !active;
  captureWasActive_ = active;
  if (const auto code = capture_->failureCode()) {
    message_ = "Recording interrupted (" + *code + "). Committed audio has been retained.";
  }
  notify();
  if (ended) {
    // The reservation is lifted first, since refresh() returns at once while captureReserved_ is
    // set.
    releaseCapture();
    if (!closed_) runDetached(refresh());
  }
}

// Undoes what startRecording() paused. It is called from several ends of a recording: the first
// call that finds capture inactive and no start under way does the work, and the rest return.
// Whatever startRecording() pauses for capture needs its counterpart here, or it stays paused.
void NotebookController::releaseCapture() {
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

// Also stops a recording that is still starting. stopRequested_ keeps runStart() from beginning
// one, and the wait on the start latch lets a start already under way finish. The second stop()
// then ends what that start may have opened.
QCoro::Task<> NotebookController::stopRecording() {
  stopRequested_ = true;
  if (capture_->starting() || captureActive()) co_await capture_->stop();
  if (recordingStart_) {
    // A copy is awaited, because startRecording() empties recordingStart_ before it opens the
    // latch.
    const Latch start = *recordingStart_;
    co_await start;
  }
  co_await capture_->stop();
  releaseCapture();
  co_await refresh();
}

void NotebookController::select(std::optional<Note> note) {
  selected_ = std::move(note);
  // Emptied at once, so the labels of the previous note do not stand beside the new one until the
  // reply comes.
  transcriptSpeakers_ = Value::object();
  runDetached(refreshSpeakerLabels());
  notify();
}

bool NotebookController::canRecord() const {
  return !closed_ && !captureReserved_ && !captureActive() && !capture_->starting();
}

// Has no co_await before runStart(), so a second call finds captureReserved_ set and returns. The
// reservation is marked before the services are paused, so a callback from them already finds
// busy(). The latch in recordingStart_ keeps releaseCapture() from undoing the reservation until
// the start has ended.
QCoro::Task<> NotebookController::startRecording(std::optional<QString> documentId) {
  if (!canRecord()) co_return;
  liveTranscript_->stop();
  runDetached(liveTranslation_->interrupt());
  recordingStart_.emplace();
  stopRequested_ = false;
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
  // Makes a play or preview that is still waiting give up, as its generation no longer fits.
  playbackGeneration_ += 1;
  clearClip();
  closeLegacyRecovery();
  runDetached(cancelProcessing());
  runDetached(rudozazirer_->cancel(kSpeakerStopReason));
  message_.reset();
  progress_.clear();
  notify();
  co_await runStart(std::move(documentId));
  // Emptied first, since releaseCapture() returns while recordingStart_ is set. After a successful
  // start the call below returns too, because capture is active; after a failed or cancelled one
  // it lifts the reservation.
  if (auto start = std::exchange(recordingStart_, std::nullopt)) start->open();
  releaseCapture();
  notify();
}

QCoro::Task<> NotebookController::runStart(std::optional<QString> documentId) {
  // Failures end here as messages, so startRecording() gets to open its latch; stopRecording(),
  // and shutdown through it, would otherwise wait on that latch for good.
  try {
    co_await releasePlayer();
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

QCoro::Task<> NotebookController::captureStep(QCoro::Task<> step, const QString& otherFailure) {
  // The step was started when the caller made it, and awaiting it here collects its failure. A
  // StorageFailure brings its own text; other failures get the text that the caller chose.
  try {
    co_await std::move(step);
  } catch (const StorageFailure& failure) {
    message_ = failure.message();
  } catch (...) {
    message_ = otherFailure;
  }
  notify();
}

QCoro::Task<> NotebookController::pauseRecording() {
  return captureStep(capture_->pause(), kRecordingPauseFailed);
}

QCoro::Task<> NotebookController::resumeRecording() {
  return captureStep(capture_->resume(), kRecordingResumeFailed);
}

QCoro::Task<> NotebookController::addRecordingMarker() {
  return captureStep(discardResult(capture_->addMarker()), kMarkerFailed);
}

QCoro::Task<> NotebookController::chooseCaptureSource(CaptureSource source) {
  if (!canRecord()) co_return;
  co_await captureStep(capture_->choose(source), kSourceNotSaved);
}

QCoro::Task<std::vector<Value>> NotebookController::recordingMarkers(QString recordingId) {
  Value inner = Value::object();
  inner.set("action", "markers");
  inner.set("id", recordingId.toStdString());
  Value command = controllerCommand("capture_control");
  command.set("command", std::move(inner));
  const Value reply = co_await backend_->call(std::move(command));
  std::vector<Value> markers;
  const Value* list = reply.is_object() ? reply.find("markers") : nullptr;
  // Entries that are not objects are skipped, and a reply without a list gives an empty vector. A
  // failed call throws to the caller instead.
  if (list != nullptr && list->is_array()) {
    for (const Value& marker : list->as_array()) {
      if (marker.is_object()) markers.push_back(marker);
    }
  }
  co_return markers;
}

QCoro::Task<Value> NotebookController::editRecordingMarker(Value marker, std::optional<QString> label,
                                                           std::optional<bool> removed) {
  Value inner = markerEdit(marker, label, removed, clock_->wallMs());
  Value command = controllerCommand("capture_control");
  command.set("command", std::move(inner));
  co_return co_await backend_->call(std::move(command));
}

QCoro::Task<> NotebookController::importAudio(QString path, QString title) {
  // path and title are captured by value, because the action runs after makeRoomForOperation() has
  // waited.
  return perform([this, path, title]() { return runImport(path, title); });
}

QCoro::Task<> NotebookController::runImport(QString path, QString title) {
  co_await releasePlayer();
  Value command = controllerCommand("import_wav");
  command.set("path", path.toStdString());
  command.set("title", title.toStdString());
  command.set("now_ms", clock_->wallMs());
  selected_ = Note(co_await backend_->call(std::move(command)));
}

// --- Edits, corrections, search and speaker operations ---

void NotebookController::selectReply(const QString& id, Value reply) {
  // The reply is taken just while the same note is still open and no recording has taken over
  // selected_.
  if (!captureReserved_ && selected_ && selected_->id() == id) selected_ = Note(std::move(reply));
}

QCoro::Task<> NotebookController::correctSegment(qsizetype index, QString text) {
  return perform([this, index, text]() { return runCorrection(index, text); });
}

QCoro::Task<> NotebookController::runCorrection(qsizetype index, QString text) {
  if (!selected_) throw std::logic_error("no recording is selected");
  const Records segments = selected_->segments();
  // The index is checked against the note as it is now, since it may have changed after the user
  // chose the segment. perform() shows its general message for this failure, as it is no
  // StorageFailure.
  if (index < 0 || static_cast<std::size_t>(index) >= segments.size()) {
    throw std::out_of_range("the transcript has no such segment");
  }
  // Kept before the wait, since selected_ may name another note when the reply comes.
  const QString id = selected_->id();
  Value command = controllerCommand("set_transcript");
  command.set("id", id.toStdString());
  command.set("segments", correctedSegments(segments, static_cast<std::size_t>(index), text));
  command.set("model_id", "user");
  command.set("user_edit", true);
  command.set("now_ms", clock_->wallMs());
  selectReply(id, co_await backend_->call(std::move(command)));
}

QCoro::Task<> NotebookController::edit(QString title, QString body, std::int64_t expectedVersion) {
  return perform([this, title, body, expectedVersion]() { return runEdit(title, body, expectedVersion); });
}

QCoro::Task<> NotebookController::runEdit(QString title, QString body, std::int64_t expectedVersion) {
  if (!selected_) throw std::logic_error("no recording is selected");
  const QString id = selected_->id();
  Value command = controllerCommand("edit");
  command.set("id", id.toStdString());
  // Comes from the caller and not from selected_, which refresh() may have renewed in the
  // meantime.
  command.set("expected_version", expectedVersion);
  command.set("title", title.toStdString());
  command.set("body", body.toStdString());
  command.set("now_ms", clock_->wallMs());
  selectReply(id, co_await backend_->call(std::move(command)));
}

QCoro::Task<> NotebookController::remove() {
  // Without an open note perform() is not entered, so no running work is cancelled for nothing.
  if (!selected_) return nothingToDo();
  return perform([this]() { return runDelete(); });
}

QCoro::Task<> NotebookController::runDelete() {
  // Asked again, as the open note may have changed while perform() made room.
  if (!selected_) co_return;
  const QString id = selected_->id();
  co_await releasePlayer();
  Value command = controllerCommand("delete");
  command.set("id", id.toStdString());
  co_await backend_->call(std::move(command));
  // Another note that was opened during the wait stays open.
  if (selected_ && selected_->id() == id) selected_.reset();
  co_await backend_->call(controllerCommand("cleanup_scratch"));
}

QCoro::Task<> NotebookController::search(QString query) {
  // A search during other work is dropped and query_ keeps its old text, so the next refresh()
  // still reads the list that is shown.
  if (busy()) co_return;
  query_ = std::move(query);
  co_await refresh();
}

QCoro::Task<> NotebookController::interruptTranslations() {
  co_await translations_->interrupt();
  co_await liveTranslation_->interrupt();
}

// Does not run as an operation, because makeRoomForOperation() cancels this very kind of work. It
// pauses enhancement under a reason of its own instead, and passes a failure on after enhancement
// has resumed and the labels have been read again.
QCoro::Task<> NotebookController::identifySpeakers(QString recordingId, std::optional<int> speakers) {
  if (closed_ || busy() || processingRunning() || rudozazirer_->running()) co_return;
  const QString reason = QStringLiteral("rudozazirer");
  enhancement_->pause(reason);
  std::exception_ptr failure;
  try {
    co_await interruptTranslations();
    // The tests from the top are repeated in part, because a recording or an operation may have
    // begun while the translations stopped.
    if (!busy() && !closed_) co_await rudozazirer_->start(recordingId, settings_, speakers);
  } catch (...) {
    failure = std::current_exception();
  }
  enhancement_->resume(reason);
  co_await refreshSpeakerLabels();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> NotebookController::separateVoices(QString recordingId) {
  if (closed_ || busy() || processingRunning() || rudozazirer_->running()) co_return;
  const QString reason = QStringLiteral("separation");
  enhancement_->pause(reason);
  std::exception_ptr failure;
  try {
    co_await interruptTranslations();
    co_await releasePlayer();
    if (!busy() && !closed_) co_await separation_->start(recordingId, settings_, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  enhancement_->resume(reason);
  notify();
  if (failure) std::rethrow_exception(failure);
}

// --- Playback ---

QCoro::Task<> NotebookController::play(std::optional<std::int64_t> seekMs, std::optional<std::int64_t> endMs) {
  if (busy() || !selected_) co_return;
  // An end needs a start before it: seek 2000 with end 5000 passes, while end 5000 alone, a
  // negative seek, or seek 5000 with end 5000 gives the message.
  if (endMs && !(seekMs && *seekMs >= 0 && *seekMs < *endMs)) {
    message_ = kNoAudioRange;
    notify();
    co_return;
  }
  // Overtakes earlier calls: each of them finds a higher number at its next test and gives up
  // without starting the player.
  const std::int64_t generation = ++playbackGeneration_;
  clearClip();
  const QString recordingId = selected_->id();
  auto speakers = settled(rudozazirer_->cancel());
  auto separation = settled(separation_->cancel());
  co_await speakers;
  co_await separation;
  if (!playStillValid(generation, recordingId)) co_return;
  try {
    co_await loadAndPlay(generation, recordingId, seekMs, endMs);
  } catch (...) {
    if (playStillValid(generation, recordingId)) {
      message_ = kPlaybackFailed;
      notify();
    }
  }
}

bool NotebookController::playStillValid(std::int64_t generation, const QString& recordingId) const {
  return generation == playbackGeneration_ && !busy() && !closed_ && selected_ && selected_->id() == recordingId;
}

QCoro::Task<> NotebookController::loadAndPlay(std::int64_t generation, QString recordingId,
                                              std::optional<std::int64_t> seekMs, std::optional<std::int64_t> endMs) {
  // A clip that has just ended may still be pausing and seeking the player; without this wait its
  // late pause could stop the new playback. The local copy keeps the step alive while it is
  // awaited.
  if (SharedStepPtr clipStop = clipStop_) co_await clipStop->done;
  if (!playStillValid(generation, recordingId)) co_return;
  // A preview also sets loadedRecordingId_, so the id alone does not show that the recording's
  // chosen audio is loaded. Playing the loaded recording again skips the stop and the rendering.
  if (loadedRecordingId_ != recordingId || previewLoaded_) {
    co_await playback_->stop();
    discardAudioPreview();
    if (!playStillValid(generation, recordingId)) co_return;
    const Value reply = co_await backend_->call(audioCommand("render", recordingId));
    if (!playStillValid(generation, recordingId)) co_return;
    const std::optional<QString> path = textField(reply, "path");
    if (!path) throw std::runtime_error("the rendered audio has no path");
    co_await playback_->setSource(*path);
    if (!playStillValid(generation, recordingId)) co_return;
    loadedRecordingId_ = recordingId;
  }
  // A place at the end leaves nothing to play: the player stops there and
  // shows the end. The player takes a play from its end for a play pressed
  // there, which starts over.
  const std::int64_t lengthMs = selected_->durationMs();
  // With a length of 60000 ms, a seek to 60000 or 61000 counts as the end and positionMs_ becomes
  // 60000. With a length of 0 no place counts as the end, so the seek goes on as usual.
  const bool atEnd = seekMs && lengthMs > 0 && *seekMs >= lengthMs;
  if (atEnd) {
    co_await playback_->pause();
    if (!playStillValid(generation, recordingId)) co_return;
  }
  if (seekMs) {
    co_await playback_->seek(std::chrono::milliseconds(*seekMs));
    if (playStillValid(generation, recordingId)) positionMs_ = atEnd ? lengthMs : *seekMs;
  }
  if (!playStillValid(generation, recordingId)) co_return;
  if (atEnd) {
    notify();
    co_return;
  }
  // Set before resume(), so position and state reports that arrive during it can already arm the
  // clip timer.
  clipEndMs_ = endMs;
  co_await playback_->resume();
  if (playStillValid(generation, recordingId)) scheduleClipEnd();
}

QCoro::Task<> NotebookController::pause() {
  // A play or a preview still on its way (waiting for the speaker work to
  // stop, for its audio) gives up: it would start the player after the
  // pause.
  playbackGeneration_ += 1;
  // The timer goes but clipEndMs_ stays, unlike in clearClip(); a report that the player runs
  // again arms it anew.
  if (auto timer = std::exchange(clipTimer_, std::nullopt)) clock_->stop(*timer);
  co_await playback_->pause();
}

QCoro::Task<> NotebookController::chooseAudio(QString recordingId, std::optional<QString> trackId) {
  return perform([this, recordingId, trackId]() { return runChooseAudio(recordingId, trackId); });
}

QCoro::Task<> NotebookController::runChooseAudio(QString recordingId, std::optional<QString> trackId) {
  co_await releasePlayer();
  Value inner = Value::object();
  inner.set("track_id", trackId ? Value(trackId->toStdString()) : Value());
  co_await backend_->call(audioCommand("select", recordingId, std::move(inner)));
}

QCoro::Task<> NotebookController::previewAudio(QString recordingId, std::optional<QString> trackId,
                                               std::function<bool()> stillWanted) {
  return perform([this, recordingId, trackId, stillWanted]() { return runPreview(recordingId, trackId, stillWanted); });
}

bool NotebookController::audioPreviewPlaying(const QString& recordingId,
                                             const std::optional<QString>& trackId) const {
  return playing_ && previewLoaded_ && loadedRecordingId_ == recordingId && previewTrackId_ == trackId;
}

bool NotebookController::previewStillValid(std::int64_t generation, const QString& recordingId,
                                           const std::function<bool()>& stillWanted) const {
  // Differs from playStillValid() in leaving out working_: a preview runs inside perform(), so
  // busy() would be true all along. It also asks for the foreground and for the caller's
  // stillWanted().
  return generation == playbackGeneration_ && !closed_ && !captureReserved_ && !captureActive() && selected_ &&
         selected_->id() == recordingId && devices_->foreground() && stillWanted();
}

QCoro::Task<> NotebookController::cancelExport(QString jobId) {
  Value inner = Value::object();
  inner.set("job_id", jobId.toStdString());
  co_await backend_->call(audioCommand("export_cancel", std::nullopt, std::move(inner)));
}

QCoro::Task<> NotebookController::runPreview(QString recordingId, std::optional<QString> trackId,
                                             std::function<bool()> stillWanted) {
  const std::int64_t generation = ++playbackGeneration_;
  clearClip();
  if (SharedStepPtr clipStop = clipStop_) co_await clipStop->done;
  if (!previewStillValid(generation, recordingId, stillWanted)) co_return;
  co_await releasePlayer();
  if (!previewStillValid(generation, recordingId, stillWanted)) co_return;
  progress_ = QStringLiteral("Preparing audio preview");
  notify();
  // Cleanup depends on how far the preview got, and these two record it. Until the job is done it
  // is cancelled through the engine; after that the finished file is deleted here; and once
  // previewPath_ names the file, discardAudioPreview() takes over the deletion.
  std::optional<QString> job;
  std::optional<QString> file;
  std::exception_ptr failure;
  try {
    // The original audio is asked for without a track.
    Value start = Value::object();
    if (trackId) start.set("track_id", trackId->toStdString());
    Value reply = co_await backend_->call(audioCommand("preview_start", recordingId, std::move(start)));
    job = textField(reply, "job_id");
    if (!job) throw std::runtime_error("the preview has no job");
    // The file is prepared in steps, and each "export_step" reply replaces the last one. Validity
    // is tested between steps, so a new recording or a stillWanted() that turns false ends the job
    // early.
    while (!isTrue(reply, "done")) {
      if (!previewStillValid(generation, recordingId, stillWanted)) {
        co_await settled(cancelExport(*job));
        co_return;
      }
      Value step = Value::object();
      step.set("job_id", job->toStdString());
      reply = co_await backend_->call(audioCommand("export_step", std::nullopt, std::move(step)));
    }
    file = textField(reply, "path");
    if (!file) throw std::runtime_error("the preview has no file");
    if (!previewStillValid(generation, recordingId, stillWanted)) {
      QFile::remove(*file);
      co_return;
    }
    co_await playback_->setSource(*file);
    if (previewStillValid(generation, recordingId, stillWanted)) co_await playback_->seek(std::chrono::milliseconds(0));
    if (!previewStillValid(generation, recordingId, stillWanted)) {
      QFile::remove(*file);
      co_return;
    }
    // Recorded before resume(), so that a failure or a release from here on finds the file through
    // previewPath_.
    previewPath_ = file;
    previewLoaded_ = true;
    previewTrackId_ = trackId;
    loadedRecordingId_ = recordingId;
    positionMs_ = 0;
    co_await playback_->resume();
    if (!previewStillValid(generation, recordingId, stillWanted)) {
      co_await releasePlayer();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (job) co_await settled(cancelExport(*job));
  // When the preview was already loaded, the members that describe it are reset along with the
  // file; otherwise just the file goes. The failure then reaches perform(), which sets the
  // message.
  if (file && previewPath_ == file) {
    discardAudioPreview();
    loadedRecordingId_.reset();
  } else if (file) {
    QFile::remove(*file);
  }
  std::rethrow_exception(failure);
}

// --- Player and clip end ---

void NotebookController::onPosition(std::int64_t positionMs) {
  positionMs_ = positionMs;
  // Each position report arms the timer anew, so a stall or a seek shifts the moment at which the
  // clip ends.
  scheduleClipEnd();
  notify();
}

void NotebookController::onState(bool playing, const QString& state) {
  playing_ = playing;
  // Other states keep the clip end: a pause leaves the timer off, since scheduleClipEnd() returns
  // while playing_ is false, and playing again arms it.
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
  // The counter tells a stopClip() still under way that its clip is over.
  clipGeneration_ += 1;
  if (auto timer = std::exchange(clipTimer_, std::nullopt)) clock_->stop(*timer);
  clipEndMs_.reset();
}

void NotebookController::scheduleClipEnd() {
  if (auto timer = std::exchange(clipTimer_, std::nullopt)) clock_->stop(*timer);
  if (!clipEndMs_ || !playing_ || closed_) return;
  const std::int64_t generation = playbackGeneration_;
  const std::int64_t end = *clipEndMs_;
  // With the end at 5000 and the position at 4200 the timer runs 800 ms; at 5100 the difference is
  // -100 and becomes 0.
  const std::int64_t delay = std::clamp<std::int64_t>(end - positionMs_, 0, kLongestClipDelayMs);
  clipTimer_ = clock_->oneShot(std::chrono::milliseconds(delay),
                               [this, generation, end]() { clipEnded(generation, end); });
}

void NotebookController::clipEnded(std::int64_t generation, std::int64_t endMs) {
  clipTimer_.reset();
  // A timer of an earlier playback or of another clip end does nothing.
  if (generation != playbackGeneration_ || clipEndMs_ != endMs || closed_) return;
  clearClip();
  auto step = std::make_shared<SharedStep>();
  clipStop_ = step;
  // The lambda captures nothing and gets what it needs as parameters: those are copied into the
  // coroutine frame, while captures would end with the temporary lambda at the first wait.
  // clipGeneration_ is read after clearClip() raised it, so stopClip() starts with the current
  // number.
  [](NotebookController* self, SharedStepPtr step, std::int64_t playback, std::int64_t clip,
     std::int64_t end) -> QCoro::Task<> {
    co_await self->stopClip(playback, clip, end);
    step->done.open();
  }(this, step, playbackGeneration_, clipGeneration_, endMs);
}

// Pauses before it seeks, so the position shown is the clip's exact end even when the timer fired
// a little late. After each wait both counters are compared, and a newer play or clip keeps the
// player to itself. Failures turn into a message, so clipEnded() gets to open its step and the
// methods waiting on it go on.
QCoro::Task<> NotebookController::stopClip(std::int64_t playbackGeneration, std::int64_t clipGeneration,
                                           std::int64_t endMs) {
  try {
    co_await playback_->pause();
    if (playbackGeneration != playbackGeneration_ || clipGeneration != clipGeneration_ || closed_) co_return;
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
  // The path is taken out of the member first, so a second call deletes nothing.
  if (auto path = std::exchange(previewPath_, std::nullopt)) QFile::remove(*path);
}

// --- shutdown ---

QFuture<void> NotebookController::shutdown() {
  // Later calls get the same future, so the shutdown runs once however often it is asked for.
  if (!shutdownFuture_) {
    auto done = std::make_shared<QFutureInterface<void>>();
    done->reportStarted();
    shutdownFuture_ = done->future();
    runDetached(runShutdown(done));
  }
  return *shutdownFuture_;
}

QCoro::Task<> NotebookController::runShutdown(std::shared_ptr<QFutureInterface<void>> done) {
  // Set before the first wait, so callbacks from services that are ending already find it:
  // notify() falls silent, refresh() returns and a recording cannot start.
  closed_ = true;
  // Each task runs from the moment it is made, so the services end side by side; the list keeps
  // the tasks until they are awaited below.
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
  co_await settled(stopRecording());
  for (auto& task : started) co_await task;
  // An operation under way may still use the services, so the disposals below wait for its latch.
  // The copy is needed because finishOperation() empties operation_ before it opens the latch.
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
  // Switched off before the player is disposed, so a state report from its end does not reach the
  // controller.
  for (auto& subscription : playerSubscriptions_) *subscription = false;
  playback_->dispose();
  discardAudioPreview();
  devices_->dispose();
  automations_->dispose();
  desktopJobs_->dispose();
  localSearch_->dispose();
  // Comes after the services have ended, since they may still call the engine while they shut
  // down.
  co_await settled(backend_->close());
  done->reportFinished();
}

QCoro::Task<> NotebookController::releasePlayer() {
  // The player stops before a preview file is deleted, and the id is forgotten last, so the next
  // play() loads its audio anew.
  co_await playback_->stop();
  discardAudioPreview();
  loadedRecordingId_.reset();
}

QCoro::Task<> NotebookController::versionsChanged() {
  revision_ += 1;
  co_await refresh();
}

}  // namespace zelvan::ui
