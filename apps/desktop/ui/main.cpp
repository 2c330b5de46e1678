// The user interface's entry, called by the host with its window.
#include <QCloseEvent>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <dlfcn.h>

#include <memory>

#include "app/platform_services.h"
#include "app/zelvan_app.h"
#include "audio/pulse_backend.h"
#include "capture/pulse_microphone.h"
#include "capture/saved_recording_editor.h"
#include "channel/src/host_contract.h"
#include "channel/src/plugins.h"
#include "devices/devices_screen.h"
#include "devices/fleet_pairing_prompt.h"
#include "engine/backend.h"
#include "engine/waits.h"
#include "generation/device_resources.h"
#include "home/destination_pages.h"
#include "home/home_processing_selector.h"
#include "home/recording_actions.h"
#include "home/recording_area.h"
#include "home/recording_view.h"
#include "home/screen_inputs.h"
#include "home/vault_gate.h"
#include "local_models/model_hub.h"
#include "settings/notices.h"
#include "widgets/accessible_roles.h"
#include "widgets/input_policy.h"
#include "widgets/scroll_area_accessible.h"

namespace {

// The data folder: where this library lies.
QString dataFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&zelvan_app_entry), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

// The longest wait for the open notebook to close when the window closes.
constexpr int kClosingMs = 15'000;

// What the program's screens share for the whole run: the clock, the sound
// server and the microphone on it. It closes the window only once the open
// notebook has shut down, so that nothing the notebook holds is cut off.
class Program final : public QObject {
 public:
  explicit Program(QMainWindow& window) : QObject(&window), window_(window) {
    microphone_ = std::make_unique<zelvan::ui::PulseMicrophone>(*sound_);
    window.installEventFilter(this);
    // Once the event loop has ended, while the window is still whole: the
    // pages over it go, then the screens, and every wait on a turn (a
    // page's answer among them) ends with them.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { zelvan::ui::endScreens(window_, root_.data()); });
  }
  ~Program() override {
    // The screens go before the microphone they record with.
    delete root_.data();
    if (microphone_) microphone_->dispose();
    // A worker still in an engine call (an open the close cut short) ends
    // here, before the process's exit tears the engine's bindings down.
    zelvan::ui::StorageWorker::stopAll();
    // The clock goes after what runs on it, and the waits on its timers
    // end on the turns left, so that no coroutine stays suspended on a
    // timer that went with it.
    microphone_.reset();
    sound_.reset();
    clock_.reset();
    zelvan::ui::runLeftTurns();
  }

  channel::Clock& clock() { return *clock_; }
  zelvan::ui::AudioRecorder& microphone() { return *microphone_; }
  void setScreens(QWidget* root, zelvan::ui::VaultGate* gate) {
    root_ = root;
    gate_ = gate;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_ || event->type() != QEvent::Close || closing_ == Closing::done || !gate_)
      return QObject::eventFilter(watched, event);
    event->ignore();
    if (closing_ == Closing::open) {
      closing_ = Closing::running;
      auto* watcher = new QFutureWatcher<void>(this);
      connect(watcher, &QFutureWatcher<void>::finished, this, &Program::closeNow);
      watcher->setFuture(gate_->closeNotebook());
      QTimer::singleShot(kClosingMs, this, &Program::closeNow);
    }
    return true;
  }

 private:
  enum class Closing { open, running, done };
  void closeNow() {
    if (closing_ == Closing::done) return;
    closing_ = Closing::done;
    window_.close();
  }

  QMainWindow& window_;
  std::unique_ptr<channel::SystemClock> clock_ = std::make_unique<channel::SystemClock>();
  std::shared_ptr<host::audio::PulseBackend> sound_ = std::make_shared<host::audio::PulseBackend>(*clock_);
  std::unique_ptr<zelvan::ui::PulseMicrophone> microphone_;
  QPointer<QWidget> root_;
  QPointer<zelvan::ui::VaultGate> gate_;
  Closing closing_ = Closing::open;
};

// The screens of other features that the home places; `clock` outlives them.
zelvan::ui::HomePages programPages(channel::Clock& clock) {
  zelvan::ui::HomePages pages;
  pages.recordingView = [](zelvan::ui::NotebookHome& home, QWidget* parent) {
    return zelvan::ui::homeRecordingView(home, parent);
  };
  zelvan::ui::RecordingAreaViews views;
  views.savedEditor = [&clock](zelvan::ui::SavedEditorInputs in, QWidget* parent) -> QWidget* {
    zelvan::ui::SavedRecordingEditor::Inputs editor;
    editor.backend = in.backend->shared_from_this();
    editor.clock = &clock;
    editor.recordingId = in.recordingId;
    editor.onOpen = std::move(in.onOpenDocument);
    editor.onRenamed = std::move(in.onRenamed);
    editor.onFiled = std::move(in.onFiled);
    editor.onDone = std::move(in.onDone);
    return new zelvan::ui::SavedRecordingEditor(std::move(editor), parent);
  };
  pages.actions.processingSelector = zelvan::ui::homeProcessingSelector;
  pages.actions.providerSettings = [](zelvan::ui::NotebookController& controller, QWidget* parent) {
    return zelvan::ui::homeProviderSettings(controller, parent);
  };
  zelvan::ui::addRecordingArea(pages, std::move(views));
  zelvan::ui::addDestinationPages(pages);
  pages.fleetPrompt = [](zelvan::ui::FleetPairing& fleet, QDialog* dialog) -> QWidget* {
    auto* service = dynamic_cast<zelvan::ui::DeviceFleetPairing*>(&fleet);
    if (service == nullptr) return new QWidget(dialog);
    return new zelvan::ui::FleetPairingPrompt(*service, dialog, dialog);
  };
  return pages;
}

// The model hub lookup of the program's controllers, kept for its whole run.
zelvan::ui::RemoteModelLookup* hubModels(channel::Clock& clock) {
  static zelvan::ui::HuggingFaceGguf lookup(clock);
  return &lookup;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zelvan_app_entry(ZelvanHost* host) {
  if (!host || !host->window) return 1;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  const QString data = dataFolder();
  // The window shows as soon as it can: the other typefaces come once it
  // has painted its first screen.
  app::registerFirstScreenTypefaces(data);
  app::registerStartNotices(app::Notices::shared());
  auto* program = new Program(*host->window);
  new zelvan::ui::InputPolicy(program);
  zelvan::ui::installScrollAreaAccessibility();
  zelvan::ui::installControlAccessibility();
  auto* root = new app::ZelvanApp;
  // The screens are built where they show, themed once.
  host->window->setCentralWidget(root);
  host->window->setWindowTitle(root->windowTitle());
  if (host->firstPaint) {
    host->firstPaint->whenDone([data, root = QPointer<app::ZelvanApp>(root)] {
      if (root) app::registerOtherTypefacesInTurns(data, root, [root] { root->relayOutText(); });
    });
  }
  zelvan::ui::VaultGatePlatform platform;
  platform.controller.clock = &program->clock();
  platform.controller.channels = host->channels;
  platform.controller.recorder = &program->microphone();
  if (host->plugins) platform.controller.playback = host->plugins->get<channel::AudioPlayback>();
  if (host->channels) {
    zelvan::ui::setDeviceAudioServices(platform.controller, zelvan::ui::deviceResourceReader(*host->channels));
    zelvan::ui::setLocalModelJobs(platform.controller, zelvan::ui::deviceResourceReader(*host->channels));
    zelvan::ui::setLocalSearch(platform.controller, zelvan::ui::deviceResourceReader(*host->channels));
    zelvan::ui::setLiveTranscription(platform.controller, zelvan::ui::deviceResourceReader(*host->channels));
    platform.controller.resources = zelvan::ui::deviceResourceReader(*host->channels);
  }
  zelvan::ui::setWebhookAutomations(platform.controller);
  zelvan::ui::setLegacyRecovery(platform.controller, program->clock());
  platform.controller.remoteModels = hubModels(program->clock());
  platform.controller.connectDevices = true;
  platform.controller.setUpModels = true;
  platform.controller.translateScopes = true;
  platform.controller.translateLive = true;
  platform.controller.dataFolder = data;
  platform.pages = programPages(program->clock());
  platform.devicesPanel = [](zelvan::ui::NotebookController& controller) {
    return zelvan::ui::devicesPanel(controller.devices(), controller.pairing(), controller.clock(), false);
  };
  auto* gate = new zelvan::ui::VaultGate(std::move(platform), root);
  program->setScreens(root, gate);
  root->setBaseScreen(gate);
  return 0;
}
