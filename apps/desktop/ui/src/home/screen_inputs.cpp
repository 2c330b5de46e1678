/*
 * Fits one NotebookController to the hosts, sources and inputs that single screens take, so that a
 * screen sees just the reads and actions it is handed. Host objects and the callbacks of the
 * source structs read the controller when they are called, while plain fields of the input structs
 * are a snapshot from the moment they were built. Actions either hand their task back for the
 * screen to await or are started here through runDetached. Nothing here owns the controller: apart
 * from the desktop model selector's QPointer, hosts and callbacks keep a bare reference or
 * pointer, so it must outlive them. settingsSource, at the end, gathers several of the other
 * builders into one struct.
 */
#include "home/screen_inputs.h"

#include <QPointer>

#include <optional>
#include <utility>

#include "app/controller.h"
#include "devices/devices_screen.h"
#include "engine/engine_record.h"
#include "engine/waits.h"
#include "local_models/desktop_model_catalogue.h"
#include "notes/documents.h"
#include "speech/rudozazirer.h"
#include "speech/separation.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Awaits the controller's edit and drops any result, which gives the marker callback a plain
// Task<>. The marker and label are taken by value because a coroutine keeps such parameters in its
// frame while it is suspended; the controller is held by reference only and must outlast the edit.
QCoro::Task<> editRecordingMarkerOf(NotebookController& controller, Value marker, std::optional<QString> label,
                                    std::optional<bool> removed) {
  co_await controller.editRecordingMarker(std::move(marker), std::move(label), removed);
}

// Keeps no state of its own: each status is put together from the controller's services at the
// call. The void actions start their work and return without waiting, while chooseAudio returns
// the task so that its caller can wait for the end.
class ControllerAudioHost final : public AudioToolsHost {
 public:
  explicit ControllerAudioHost(NotebookController& controller) : controller_(controller) {}
  NotebookApi& backend() override { return controller_.backend(); }
  bool busy() const override { return controller_.busy(); }
  bool processingRunning() const override { return controller_.processingRunning(); }
  bool identifyingSpeakers() const override { return controller_.rudozazirer().running(); }
  DerivedAudioStatus noiseReduction() const override {
    DerivedAudioStatus status;
    const AudioEnhancementService& service = controller_.enhancement();
    status.running = service.running();
    status.recordingId = service.noteId();
    status.progress = service.progress();
    status.paused = service.paused();
    status.message = service.reason();
    status.completions = service.completedRuns();
    return status;
  }
  DerivedAudioStatus separation() const override {
    DerivedAudioStatus status;
    SpeakerWork& work = controller_.separation();
    status.running = work.running();
    status.message = work.reason();
    // The controller gives the work as the SpeakerWork interface, from which running and the
    // reason are read. The note, progress, status and completed runs are read from
    // VoiceSeparation, so with another implementation those fields keep the defaults of
    // DerivedAudioStatus.
    if (const auto* separation = dynamic_cast<const VoiceSeparation*>(&work)) {
      status.recordingId = separation->noteId();
      status.progress = separation->progress();
      status.status = separation->status();
      status.completions = separation->completedRuns();
    }
    return status;
  }
  bool separationAvailable() const override {
    // The cast gives null when the work is not a VoiceSeparation, and separation then counts as
    // not available.
    const auto* separation = dynamic_cast<const VoiceSeparation*>(&controller_.separation());
    return separation && separation->available();
  }
  void reduceNoise(QString recordingId) override {
    runDetached(controller_.enhancement().start(std::move(recordingId)));
  }
  void cancelNoiseReduction() override { runDetached(controller_.enhancement().cancel()); }
  void separateVoices(QString recordingId) override { runDetached(controller_.separateVoices(std::move(recordingId))); }
  void cancelSeparation() override { runDetached(controller_.separation().cancel()); }
  void preview(QString recordingId, std::optional<QString> trackId, std::function<bool()> stillWanted) override {
    runDetached(controller_.previewAudio(std::move(recordingId), std::move(trackId), std::move(stillWanted)));
  }
  void pausePreview() override { runDetached(controller_.pause()); }
  bool previewing(const QString& recordingId, const std::optional<QString>& trackId) const override {
    return controller_.audioPreviewPlaying(recordingId, trackId);
  }
  QCoro::Task<> chooseAudio(QString recordingId, std::optional<QString> trackId) override {
    return controller_.chooseAudio(std::move(recordingId), std::move(trackId));
  }
  // The controller is itself the signal, so the tools hear of changes from the object they read.
  // The pointer stays the controller's and must not be deleted.
  ChangeSignal* changes() override { return &controller_; }

 private:
  NotebookController& controller_;
};

// Follows the pattern of the audio host for speaker identification. perform and identifySpeakers
// give their tasks back to be awaited; cancelling and playing are started and left to run.
class ControllerSpeakerHost final : public SpeakerToolsHost {
 public:
  explicit ControllerSpeakerHost(NotebookController& controller) : controller_(controller) {}
  NotebookApi& backend() override { return controller_.backend(); }
  channel::Clock& clock() override { return controller_.clock(); }
  bool busy() const override { return controller_.busy(); }
  bool processingRunning() const override { return controller_.processingRunning(); }
  std::optional<QString> speakerModelPath() const override {
    // Looked up at each call rather than kept, so a path changed in the settings is seen without
    // making a new host.
    return optionalRecordText(controller_.settings(), "rudozazirer_path");
  }
  SpeakerIdentificationStatus identification() const override {
    SpeakerIdentificationStatus status;
    SpeakerWork& work = controller_.rudozazirer();
    status.running = work.running();
    // The work's reason is carried as the failure here, where the audio host carries it as the
    // message.
    status.failure = work.reason();
    if (const auto* service = dynamic_cast<const Rudozazirer*>(&work)) {
      status.recordingId = service->noteId();
      status.progress = service->progress();
      status.status = service->status();
      status.completions = service->completedRuns();
    }
    return status;
  }
  // Takes a function that makes the task, not a task: a QCoro coroutine begins to run as soon as
  // it is called, so a ready-made task would have started before the controller got it.
  QCoro::Task<> perform(std::function<QCoro::Task<>()> change) override {
    return controller_.perform(std::move(change));
  }
  QCoro::Task<> identifySpeakers(QString recordingId, int speakers) override {
    return controller_.identifySpeakers(std::move(recordingId), speakers);
  }
  void cancelIdentification() override { runDetached(controller_.rudozazirer().cancel()); }
  void play(std::int64_t seekMs) override { runDetached(controller_.play(seekMs)); }
  ChangeSignal* changes() override { return &controller_; }

 private:
  NotebookController& controller_;
};

QCoro::Task<Records> listDocuments(NotebookApi& backend, channel::Clock& clock) {
  // The client lives in this coroutine's frame until the list has arrived. A plain function
  // returning the inner task would destroy it on return, with the listing still under way.
  Documents documents(backend, clock);
  co_return co_await documents.list(std::nullopt);
}

// The fields are a snapshot, so the caller builds the inputs again to see a new permission or
// error; settingsSource does so at each call of its captureSource.
CaptureSourceSelectorInputs captureSourceInputs(NotebookController& controller) {
  CaptureCoordinator& capture = controller.capture();
  CaptureSourceSelectorInputs inputs;
  inputs.source = capture.source();
  inputs.canRecord = controller.canRecord();
  inputs.computerAvailable = capture.computerAvailable();
  inputs.checking = capture.checking();
  inputs.permissions = capture.permissions();
  inputs.issue = capture.error();
  // Capturing a reference by reference binds the controller itself, not this function's parameter,
  // so the callback stays usable after the return for as long as the controller lives.
  inputs.onChanged = [&controller](CaptureSource source) { runDetached(controller.chooseCaptureSource(source)); };
  inputs.onCheckAgain = [&controller] { runDetached(controller.capture().initialize()); };
  return inputs;
}

}  // namespace

RecordingMarkersInputs recordingMarkersInputs(NotebookController& controller, QString recordingId,
                                              std::function<void(std::int64_t ms)> onPlay) {
  RecordingMarkersInputs in;
  in.recordingId = recordingId;
  // A marker added to the running capture changes this even while the data revision stands still:
  // revision 7 with two markers gives 9, and a third marker gives 10.
  in.revision = controller.revision() + static_cast<std::int64_t>(controller.capture().markers().size());
  in.enabled = !controller.busy();
  NotebookController* owner = &controller;
  // The id is copied into the callback, since the parameter ends with this function. The markers
  // are read when the callback runs, unlike the revision and enabled above, which are fixed here.
  in.readMarkers = [owner, recordingId] { return owner->recordingMarkers(recordingId); };
  in.edit = [owner](Value marker, std::optional<QString> label, std::optional<bool> removed) {
    return editRecordingMarkerOf(*owner, std::move(marker), std::move(label), removed);
  };
  in.onPlay = std::move(onPlay);
  return in;
}

std::unique_ptr<AudioToolsHost> controllerAudioHost(NotebookController& controller) {
  return std::make_unique<ControllerAudioHost>(controller);
}

std::unique_ptr<SpeakerToolsHost> controllerSpeakerHost(NotebookController& controller) {
  return std::make_unique<ControllerSpeakerHost>(controller);
}

namespace {

// Deletes `object` once `owner` has gone.
template <class T>
void ownedBy(QObject* owner, std::unique_ptr<T> object) {
  // The shared_ptr makes the lambda copyable, which one holding a unique_ptr would not be. QObject
  // emits destroyed from its own destructor, after those of the derived classes, so the owner can
  // still use the object while it is torn down.
  QObject::connect(owner, &QObject::destroyed, [held = std::shared_ptr<T>(std::move(object))]() mutable {
    held.reset();
  });
}

}  // namespace

QWidget* audioToolsPanel(NotebookController& controller, const Note& note, bool hasAudio) {
  std::unique_ptr<AudioToolsHost> host = controllerAudioHost(controller);
  // The panel takes a reference to the host, and moving the unique_ptr afterwards moves only the
  // ownership, so that reference stays good. The panel is made without a parent, so the caller has
  // to place it or delete it.
  auto* tools = new AudioTools(*host, note.id(), hasAudio);
  ownedBy(tools, std::move(host));
  return tools;
}

QWidget* speakerToolsPanel(NotebookController& controller, const Note& note, bool hasAudio) {
  std::unique_ptr<SpeakerToolsHost> host = controllerSpeakerHost(controller);
  // Must come before the move below: once moved from, the host pointer is null and could not be
  // dereferenced for the panel.
  auto* tools = new SpeakerTools(*host, note.id(), hasAudio);
  ownedBy(tools, std::move(host));
  return tools;
}

QWidget* homeProviderSettings(NotebookController& controller, QWidget* parent) {
  return new ProviderSettings(providerSettingsSource(controller), parent);
}

ProviderSettingsSource providerSettingsSource(NotebookController& controller) {
  // Each callback copies this pointer, so the returned struct refers to no local of this function.
  // The devices and provider are taken once as addresses, while the settings and flags are asked
  // for at each call.
  NotebookController* c = &controller;
  ProviderSettingsSource source;
  source.changes = c;
  source.devices = &c->devices();
  source.provider = &c->provider();
  // The return type is written out because a deduced one drops the reference and would copy the
  // whole settings value at each call.
  source.settings = [c]() -> const Value& { return c->settings(); };
  source.usesProvider = [c] { return c->usesProvider(); };
  source.busy = [c] { return c->busy(); };
  source.saveProvider = [c](std::optional<ProviderConfig> config, bool useProvider, std::optional<QString> apiKey,
                            bool removeKey) {
    return c->saveProvider(std::move(config), useProvider, std::move(apiKey), removeKey);
  };
  return source;
}

CustomDesktopModelSource customDesktopModelSource(NotebookController& controller) {
  NotebookController* c = &controller;
  CustomDesktopModelSource source;
  source.changes = c;
  source.read = [c] {
    CustomDesktopModelCheck now;
    now.checking = c->checkingRemoteGguf();
    // Wider than checking: a busy controller or a running model setup also locks the panel, so
    // locked can be true while checking is false, but never the other way round.
    now.locked = c->busy() || now.checking || c->desktopModelSetup().running();
    now.candidates = c->remoteGguf();
    now.file = c->remoteGgufFile();
    now.fit = c->remoteGgufFit();
    now.error = c->remoteGgufError();
    return now;
  };
  source.check = [c](QString link, std::optional<RemoteGgufFile> file) {
    return c->checkCustomDesktopModel(std::move(link), std::move(file));
  };
  // Passes nothing on, so what is installed rests on the controller's state at that moment and not
  // on the values last read by the panel.
  source.install = [c] { return c->installCustomDesktopModel(); };
  return source;
}

// The selection, GPU and setup fields are as they stand at this call and do not follow a running
// setup; controllerDesktopModelSelector calls this again on each change to keep its panel current.
DesktopModelSelectorInputs desktopModelSelectorInputs(NotebookController& controller) {
  DesktopModelSelectorInputs inputs;
  const Value& settings = controller.settings();
  inputs.desktopModel = optionalRecordText(settings, "desktop_model");
  const Value* installed = recordMember(settings, "desktop_models");
  // A missing member or one that is not an object leaves desktopModels at its default.
  if (installed != nullptr && installed->is_object()) inputs.desktopModels = *installed;
  inputs.specs = desktopModelSpecs(settings);
  inputs.gpuSnapshot = controller.desktopGpu();
  inputs.busy = controller.busy();
  inputs.checkingGpu = controller.refreshingGpu();
  DesktopModelSetupService& setup = controller.desktopModelSetup();
  inputs.setupModelId = setup.modelId();
  inputs.setupRunning = setup.running();
  inputs.setupPaused = setup.paused();
  inputs.setupStatus = setup.status();
  inputs.setupError = setup.error();
  // Turns null when the controller is destroyed, so a callback that comes later does nothing.
  QPointer<NotebookController> owner(&controller);
  inputs.onSelect = [owner](const QString& id) {
    if (owner) runDetached(owner->setDesktopModel(id));
  };
  inputs.onRemove = [owner](const QString& id) {
    if (owner) runDetached(owner->removeCustomDesktopModel(id));
  };
  inputs.onRefreshGpu = [owner]() {
    if (owner) runDetached(owner->refreshDesktopGpu());
  };
  inputs.onCancel = [owner]() {
    // The setup service is fetched again through the guarded pointer; capturing the local
    // reference above would go round the null test.
    if (owner) runDetached(owner->desktopModelSetup().cancel());
  };
  return inputs;
}

DesktopModelSelector* controllerDesktopModelSelector(NotebookController& controller, QWidget* parent) {
  auto* panel = new DesktopModelSelector(desktopModelSelectorInputs(controller), parent);
  QPointer<NotebookController> owner(&controller);
  // The panel is the connection's context, so Qt drops the connection when the panel goes and the
  // captured pointer is not used after that. Each change replaces the callbacks along with the
  // values.
  QObject::connect(&controller, &NotebookController::changed, panel, [panel, owner]() {
    if (owner) panel->setInputs(desktopModelSelectorInputs(*owner));
  });
  return panel;
}

IntegrationsSource integrationsSource(NotebookController& controller) {
  IntegrationsSource source;
  DeviceSyncService& devices = controller.devices();
  source.keepOnDevice = [&devices] { return devices.keepOnDevice(); };
  source.canRecord = [&controller] { return controller.canRecord(); };
  source.deviceStatus = [&devices] { return devices.status(); };
  source.assistants = &controller.assistants();
  source.automations = &controller.automations();
  source.listDocuments = [&controller] { return listDocuments(controller.backend(), controller.clock()); };
  WebhookAutomations& automations = controller.automations();
  source.chooseFolder = [&automations] { return automations.chooseFolder(); };
  // Listens to two senders, the controller and device sync, so a change that both announce calls
  // onChange twice. Both registrations end with the context.
  source.listen = [&controller, &devices](QObject* context, std::function<void()> onChange) {
    QObject::connect(&controller, &NotebookController::changed, context, onChange);
    // Removed as the context goes: the connection holding it goes then.
    auto listener = std::make_shared<ListenerGuard>(devices, [guard = QPointer<QObject>(context), onChange] {
      // Qt clears a QPointer before it emits destroyed, so a device change told between that and
      // the reset below is ignored.
      if (guard) onChange();
    });
    // Once listen returns, this lambda is what keeps the guard alive; without the capture the
    // guard would be destroyed at the end of the call.
    QObject::connect(context, &QObject::destroyed, [listener] { listener->reset(); });
  };
  return source;
}

RecoverySource recoverySource(NotebookController& controller) {
  NotebookController* c = &controller;
  RecoverySource source;
  source.changes = c;
  source.backend = &c->backend();
  source.busy = [c] { return c->busy(); };
  source.settings = [c]() -> const Value& { return c->settings(); };
  source.keepOnDevice = [c] { return c->devices().keepOnDevice(); };
  source.perform = [c](std::function<QCoro::Task<>()> operation) { return c->perform(std::move(operation)); };
  source.releasePlayer = [c] { return c->releasePlayer(); };
  // Has no return, so anything the controller gives back is dropped; the other callbacks here pass
  // their result on.
  source.showMessage = [c](QString message) { c->showMessage(std::move(message)); };
  source.versionsChanged = [c] { return c->versionsChanged(); };
  source.refresh = [c] { return c->refresh(); };
  source.recoverServerCopies = [c] { return c->recoverServerCopies(); };
  source.disconnectRecovery = [c] { return c->disconnectRecovery(); };
  return source;
}

SettingsSource settingsSource(NotebookController& controller) {
  NotebookController* c = &controller;
  SettingsSource source;
  source.changes = c;
  source.clock = &c->clock();
  source.busy = [c] { return c->busy(); };
  source.settings = [c]() -> const Value& { return c->settings(); };
  source.progress = [c] { return c->progress(); };
  // Gives a reference to the controller's own selection, so a caller that needs the note beyond a
  // change of selection must copy it.
  source.selected = [c]() -> const std::optional<Note>& { return c->selected(); };
  source.modelSetupRunning = [c] { return c->modelSetup().running(); };
  source.modelSetup = [c](QObject* parent) -> ModelSetupState* { return new ControllerModelSetup(*c, parent); };
  source.captureSource = [c] { return captureSourceInputs(*c); };
  source.translations = &c->translations();
  // Built once, here, unlike the capture source above; the state it reports is still current
  // because its callbacks read it when called.
  source.integrations = integrationsSource(*c);
  source.recovery = recoverySource(*c);
  source.models.saveModelPreferences = [c](QString language, bool gpu, bool vad) {
    return c->saveModelPreferences(std::move(language), gpu, vad);
  };
  source.models.importModel = [c](QString path, bool whisper, QString architecture) {
    return c->importModel(std::move(path), whisper, std::move(architecture));
  };
  source.models.restoreBundledModels = [c] { return c->restoreBundledModels(); };
  source.models.refreshDesktopGpu = [c] { return c->refreshDesktopGpu(); };
  // Each call makes a new panel with no parent, so the screen that asks for it must take it over.
  source.panels.desktopModelSelector = [c]() -> QWidget* { return controllerDesktopModelSelector(*c); };
  source.panels.customDesktopModel = [c]() -> QWidget* {
    return new CustomDesktopModelPanel(customDesktopModelSource(*c));
  };
  source.panels.devices = [c] { return devicesPanel(c->devices(), c->pairing(), c->clock(), true); };
  source.panels.providerSettings = [c] { return homeProviderSettings(*c); };
  // Only the note's id and the flag reach the panel, so it does not follow later changes to the
  // note object passed in.
  source.panels.audioTools = [c](const Note& note, bool hasAudio) { return audioToolsPanel(*c, note, hasAudio); };
  source.panels.speakerTools = [c](const Note& note, bool hasAudio) { return speakerToolsPanel(*c, note, hasAudio); };
  return source;
}

}  // namespace zelvan::ui
