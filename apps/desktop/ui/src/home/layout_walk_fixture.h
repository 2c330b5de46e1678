// The home as the program makes it, for the walks through its screens:
// over a vault of the real engine and the scripted connectivity library,
// signed out or signed in to an account with two other devices, with the
// ways to find a screen's faults and those of the dialogs it opens.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "accessible_names.h"
#include "app/controller.h"
#include "app/zelvan_app.h"
#include "channel/src/registry.h"
#include "engine/waits.h"
#include "event_pump.h"
#include "fake_connectivity/fake_connectivity_control.h"
#include "fake_file_dialogs.h"
#include "fake_notebook/memory_key_storage.h"
#include "fake_recorder.h"
#include "home/destination_pages.h"
#include "home/home_processing_selector.h"
#include "home/home_screen.h"
#include "home/recording_area.h"
#include "home/screen_inputs.h"
#include "home/recording_view.h"
#include "json/write.h"
#include "library/notebooks.h"
#include "notes/workspace_chrome.h"
#include "qt_test.h"
#include "scripted_desktop_audio.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/account_session.h"
#include "testing/layout_faults.h"
#include "testing/faint_controls.h"
#include "testing/light_panels.h"
#include "vault/vault_access.h"
#include "widget_lookup.h"
#include "widgets/theme.h"

namespace layout_walk_fixture {

using core::json::Value;
using desktop_testing::json;
using zelvan::testing::wait;
using zelvan::ui::Brightness;
using zelvan::ui::NotebookHome;

inline QCoro::Task<> finished(QFuture<void> future) { co_await future; }

enum class Account { signedOut, signedIn };

inline const std::string kAccountId = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
inline const std::string kOwnDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline std::string endpointOf(zelvan::ui::NotebookApi& backend) {
  const Value identity = wait(backend.call(json(R"({"op":"peers","command":{"op":"identity"}})")));
  return identity.find("endpoint_id")->as_string();
}

// Two other devices of the account, each with an endpoint of a notebook of
// its own: a laptop this notebook shares with and a phone not yet allowed.
// Made before the walk's own notebook opens: beside it, the engine refuses
// to open another ("vault is already open in another process").
struct OtherDevices {
  struct Device {
    std::string id;
    std::string name;
    std::string platform;
    std::string endpoint;
    bool approved;
  };
  std::vector<Device> devices;

  static const OtherDevices& shared() {
    static const OtherDevices made = [] {
      OtherDevices other;
      zelvan::ui::NativeBindings native{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()}};
      for (auto [id, name, platform, approved] :
           {std::tuple{"0b7e2f4c-5d1a-4c3b-9e8f-6a5b4c3d2e1f", "Work laptop", "macos", true},
            std::tuple{"3d2e1f0b-7e2f-4c5d-8a1b-9e8f6a5b4c3c", "Phone", "android", false}}) {
        QTemporaryDir root;
        std::shared_ptr<zelvan::ui::NotebookBackend> backend =
            wait(zelvan::ui::NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
        other.devices.push_back({id, name, platform, endpointOf(*backend), approved});
        wait(backend->close());
      }
      return other;
    }();
    return made;
  }
};

// Signs the notebook in as the connectivity library resumes it: a stored
// session of this device, the laptop approved, and the library's status of
// an active account that lists this device and the two others.
inline void signIn(zelvan::ui::NotebookApi& backend, zelvan::testing::FakeConnectivity& library) {
  const std::string endpoint = endpointOf(backend);
  desktop_testing::saveAccountSession(backend, desktop_testing::accountSession(kAccountId, kOwnDevice, endpoint));

  Value devices = Value::array();
  const auto listed = [&devices](const std::string& id, const std::string& name, const std::string& platform,
                                 const std::string& endpointId) {
    Value entry = json(R"({"online":true,"revoked":false,"revocation_generation":0})");
    entry.set("id", id);
    entry.set("name", name);
    entry.set("platform", platform);
    entry.set("endpoint_id", endpointId);
    devices.push(std::move(entry));
  };
  listed(kOwnDevice, "Desktop", "linux", endpoint);
  for (const OtherDevices::Device& other : OtherDevices::shared().devices) {
    listed(other.id, other.name, other.platform, other.endpoint);
    if (!other.approved) continue;
    Value decision = json(R"({"op":"peers","command":{"op":"decide","peer":{"approved":true}}})");
    Value* peer = decision.find("command")->find("peer");
    peer->set("account_id", kAccountId);
    peer->set("device_id", other.id);
    peer->set("endpoint_id", other.endpoint);
    peer->set("name", other.name);
    wait(backend.call(decision));
  }
  Value status = json(R"({"phase":"online","active":true,"trust_pending":false,)"
                      R"("account":{"email_masked":"r***@example.com"},)"
                      R"("connectivity":{"phase":"ready"}})");
  status.set("account_id", kAccountId);
  status.set("device_id", kOwnDevice);
  status.set("devices", devices);
  Value poll = json(R"({"requests":[]})");
  poll.set("status", status);
  // The library answers the walk's polls with it: its clock moves once.
  Value polls = Value::array();
  for (int answer = 0; answer < 32; ++answer) polls.push(*core::json::write(poll));
  Value script = Value::object();
  script.set("poll", std::move(polls));
  library.configure(script);
}

// The screens of other features that the home places, as the program
// places them (a saved recording's editor aside).
inline zelvan::ui::HomePages programPages() {
  zelvan::ui::HomePages pages;
  pages.recordingView = [](NotebookHome& home, QWidget* parent) {
    return zelvan::ui::homeRecordingView(home, parent);
  };
  pages.actions.processingSelector = zelvan::ui::homeProcessingSelector;
  pages.actions.providerSettings = [](zelvan::ui::NotebookController& controller, QWidget* parent) {
    return zelvan::ui::homeProviderSettings(controller, parent);
  };
  zelvan::ui::RecordingAreaViews views;
  views.savedEditor = [](zelvan::ui::SavedEditorInputs, QWidget* parent) -> QWidget* { return new QWidget(parent); };
  zelvan::ui::addRecordingArea(pages, std::move(views));
  zelvan::ui::addDestinationPages(pages);
  return pages;
}

// What the program's controllers and homes are given of the platform: a
// clock the walk moves, a recorder it feeds, the host's computer audio
// scripted, the scripted connectivity library beside the real engine, and
// file dialogs that ask no one.
struct ProgramDevices {
  ProgramDevices() { connectivity.configure(Value::object()); }

  zelvan::ui::ControllerPlatform controller() {
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.channels = &channels;
    platform.playback = &playback;
    platform.recorder = &recorder;
    platform.deviceLanguage = QStringLiteral("en-US");
    platform.connectDevices = true;
    return platform;
  }
  zelvan::ui::HomePlatform home() {
    zelvan::ui::HomePlatform platform;
    platform.fileDialogs = &dialogs;
    return platform;
  }

  channel::FakeClock clock;
  channel::LocalRegistry channels{clock};
  // The host's computer audio, so that every source can be chosen.
  desktop_testing::ScriptedDesktopAudio desktopAudio{channels, clock};
  zelvan::testing::FakeRecorder recorder;
  zelvan::testing::ScriptedPlayback playback;
  zelvan::testing::FakeConnectivity connectivity{QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)};
  zelvan::ui::NativeBindings bindings{
      zelvan::ui::NativeLibraries{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)}};
  desktop_testing::FakeFileDialogs dialogs;
};

// The window in the program's theme of `brightness`, its texts at
// `textScale` of their size, at `size`.
inline void themed(QWidget& window, QSize size, Brightness brightness, double textScale = 1.0) {
  zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false), textScale);
  window.resize(size);
}

inline const QStringList kTwoNotebooks = {QStringLiteral("Work"), QStringLiteral("Customer interviews")};

// The home as the program makes it, over a vault of the real engine that
// holds the notebooks named, two unless told.
struct ProgramHome {
  ProgramHome(QSize size, Brightness brightness, Account account = Account::signedOut,
              const QStringList& notebookNames = kTwoNotebooks, double textScale = 1.0)
      : brightness(brightness) {
    wait(vault.initialize());
    auto backend = wait(vault.unlock());
    if (account == Account::signedIn) signIn(*backend, connectivity);
    controller = std::make_unique<zelvan::ui::NotebookController>(backend, vault.root(), QStringLiteral("scope."),
                                                                   vault.modelRoot(), devices.controller());
    wait(controller->initialize());
    if (account == Account::signedIn) {
      // The first poll of the resumed connection brings the account; the
      // clock stays short of the pairing's first pass.
      clock.advance(std::chrono::seconds(1));
      desktop_testing::pumpUntil([this] { return controller->devices().signedIn(); });
    }
    zelvan::ui::Notebooks notebooks(*backend, clock);
    for (const QString& name : notebookNames) wait(notebooks.create(name));

    themed(window, size, brightness, textScale);
    this->home = new NotebookHome(*controller, &vault, devices.home(), programPages(), &window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(this->home);
    window.show();
    settle();
  }
  ~ProgramHome() {
    for (QDialog* dialog : window.findChildren<QDialog*>()) dialog->reject();
    delete home;
    wait(finished(controller->shutdown()));
  }

  // Starts a recording and saves `ms` of its audio.
  bool startRecording(std::int64_t ms) {
    zelvan::ui::runDetached(controller->startRecording());
    const auto started = [this] { return controller->capture().active() && !controller->capture().starting(); };
    if (!desktop_testing::pumpUntil(started)) return false;
    recorder.deliver(QByteArray(static_cast<int>(ms * 32), '\x01'));
    return desktop_testing::pumpUntil([this, ms] { return controller->capture().savedDurationMs() >= ms; });
  }
  // Stops it, selected once it is finished.
  bool stopRecording() {
    wait(controller->stopRecording());
    return desktop_testing::pumpUntil([this] {
      return !controller->capture().active() && controller->selected() && !controller->selected()->recording();
    });
  }

  static void settle() {
    for (int turn = 0; turn < 8; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    desktop_testing::settle();
  }

  // The faults of the window as it shows now, each line led by `screen`,
  // with its combo boxes that no label names, its main actions (those named
  // too) out of view, its controls under others, its pages' controls nearer
  // their sides than their margin and its icon buttons that show another's
  // icon; in the dark theme, its light panels and its faint controls too.
  // The parts of a screen read the notebook in their own time (on a loaded
  // machine after the settling, while a recording holds the engine's
  // background work): faults are those that looks in a row agree on, a
  // part laid out anew between two looks looked at again.
  QStringList faults(const QString& screen, const QStringList& mainActions = {}) {
    const auto look = [&] {
      settle();
      QStringList found = desktop_testing::layoutFaults(&window) + desktop_testing::unlabelledComboBoxes(&window) +
                          desktop_testing::mainActionFaults(&window, mainActions) +
                          desktop_testing::coveredControls(&window, openPanels()) + pageMarginFaults() +
                          desktop_testing::sameIconFaults(&window);
      if (brightness == Brightness::dark) {
        found << desktop_testing::lightPanels(&window) << desktop_testing::faintControls(&window);
      }
      return found;
    };
    QStringList found = look();
    for (int again = 0; again < 8 && !found.isEmpty(); ++again) {
      QStringList next = look();
      if (next == found) break;
      found = std::move(next);
    }
    return ledBy(screen, found);
  }

  // The faults of the dialog or page that pressing `press` opens over the
  // window, its own filled buttons out of view among them, which is closed
  // after.
  QStringList dialogFaults(const QString& screen, QAbstractButton* press) {
    if (press == nullptr) return {screen + ": its button is not shown"};
    // Pressed once it takes presses, as a person presses it: a button that
    // waits for a refresh, or for a recording's end, is off meanwhile, and a
    // click on it does nothing.
    const QPointer<QAbstractButton> button(press);
    if (!desktop_testing::pumpUntil([&button] { return !button || button->isEnabled(); })) {
      return {screen + ": its button never takes presses"};
    }
    if (!button) return {screen + ": its button went before it took presses"};
    return dialogFaults(screen, [button] { button->click(); });
  }
  // The same for the dialog or page that `open` opens.
  QStringList dialogFaults(const QString& screen, const std::function<void()>& open) {
    open();
    QPointer<QDialog> dialog;
    desktop_testing::pumpUntil([&dialog] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* shown = qobject_cast<QDialog*>(top); shown && shown->isVisible()) dialog = shown;
      }
      return !dialog.isNull();
    });
    if (!dialog) return {screen + ": does not open"};
    // A dialog that loads what it shows is looked at once it has loaded:
    // the widgets its answer builds are shown and laid out in the turns
    // after the answer, which may come in the last turn of a settling.
    desktop_testing::pumpUntil([&dialog] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return !dialog || !loading(dialog);
    });
    if (!dialog) return {screen + ": closed while it loaded"};
    settle();
    QStringList found = ledBy(screen, desktop_testing::layoutFaults(dialog) +
                                          desktop_testing::coveredControls(dialog) +
                                          desktop_testing::unlabelledComboBoxes(dialog) +
                                          desktop_testing::mainActionFaults(dialog, {}, true));
    if (brightness == Brightness::dark) found << ledBy(screen, desktop_testing::faintControls(dialog));
    if (const QString place = desktop_testing::dialogPlaceFault(dialog, &window); !place.isEmpty()) {
      found << screen + ": " + place;
    }
    dialog->reject();
    if (!desktop_testing::pumpUntil([&dialog] { return !dialog || !dialog->isVisible(); })) {
      found << screen + ": does not close";
    }
    settle();
    return found;
  }

  // The controls of the window's pages nearer its sides than their margin.
  QStringList pageMarginFaults() const {
    auto* chrome = home->findChild<zelvan::ui::WorkspaceChrome*>();
    if (!chrome || !chrome->body() || !chrome->body()->isVisible()) return {};
    return desktop_testing::pageMarginFaults(chrome->body());
  }

  // The recording panel while it is opened over the screen: it stands for
  // the screen as a dialog would. Its pill does not: the pages make room
  // for it.
  QList<QWidget*> openPanels() const {
    auto* panel = home->overlaySlot()->findChild<zelvan::ui::HeroCapturePanel*>();
    if (panel && panel->isVisible()) return {home->overlaySlot()};
    return {};
  }

  // Whether `widget` shows a busy bar (a progress bar without a range).
  static bool loading(QWidget* widget) {
    for (const QProgressBar* bar : widget->findChildren<QProgressBar*>()) {
      if (bar->isVisible() && bar->minimum() == 0 && bar->maximum() == 0) return true;
    }
    return false;
  }

  // The button named `name` in the window.
  template <typename Button = QAbstractButton>
  Button* button(const QString& name) {
    return desktop_testing::named<Button>(&window, name);
  }
  // The same once it shows, for a button to press: a screen whose answer
  // comes in its own time, however busy the machine, makes its controls
  // again then, and they show a turn later. Null if it never shows.
  template <typename Button = QAbstractButton>
  Button* shownButton(const QString& name) {
    Button* found = nullptr;
    desktop_testing::pumpUntil([&] { return (found = button<Button>(name)) != nullptr; });
    return found;
  }

  static QStringList ledBy(const QString& screen, const QStringList& faults) {
    QStringList found;
    for (const QString& fault : faults) found << screen + ": " + fault;
    return found;
  }

  Brightness brightness;
  QTemporaryDir folder;
  ProgramDevices devices;
  channel::FakeClock& clock = devices.clock;
  zelvan::testing::FakeRecorder& recorder = devices.recorder;
  zelvan::testing::FakeConnectivity& connectivity = devices.connectivity;
  zelvan::testing::MemoryKeyStorage keys;
  zelvan::ui::VaultAccess vault{keys, devices.bindings, folder.path()};
  std::unique_ptr<zelvan::ui::NotebookController> controller;
  QWidget window;
  NotebookHome* home = nullptr;
};

// The window's sizes, the smallest wide one the program lays out first, in
// both brightnesses; in a run of one shard of a walk (zelvan_qt_test's SHARDS),
// the rows of that shard: each shard's rows are every so many, counting
// from its index.
inline void windowRows() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<Brightness>("brightness");
  const int shards = std::max(1, qEnvironmentVariableIntValue("ZELVAN_QT_TEST_SHARDS"));
  const int shard = qEnvironmentVariableIntValue("ZELVAN_QT_TEST_SHARD_INDEX");
  int row = 0;
  for (const QSize size : {QSize(900, 600), QSize(1021, 650), QSize(1280, 720), QSize(1280, 800)}) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      if (row++ % shards != shard) continue;
      QTest::addRow("%dx%d %s", size.width(), size.height(), brightness == Brightness::light ? "light" : "dark")
          << size << brightness;
    }
  }
}

// Lists the faults, one line each, and says how many there are.
inline QString reported(const QStringList& faults) {
  for (const QString& fault : faults) qInfo().noquote() << fault;
  return QStringLiteral("%1 faults, listed above").arg(faults.size());
}

// Ready for a walk: the program's typefaces registered, and the device
// connection speaking to the scripted connectivity library, as the
// notebook's bindings load it, where the program loads its own.
inline bool prepareWalk() {
  qputenv("QUADREL_CONNECTIVITY_LIBRARY", ZELVAN_FAKE_CONNECTIVITY);
  return !app::registerTypefaces(QStringLiteral(ZELVAN_APP_DATA_DIR)).isEmpty();
}

}  // namespace layout_walk_fixture

