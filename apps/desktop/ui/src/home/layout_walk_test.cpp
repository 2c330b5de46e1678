// The program as a person sees it: the home over the real engine with the
// screens the program places, in the program's typefaces, walked through
// every destination, the recording panel, a recording, its note and every
// settings section, at the window's sizes in both brightnesses; nothing
// may be drawn over, cut off or outside the window.
#include <QCoreApplication>
#include <QDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include <memory>

#include "channel/src/registry.h"
#include "engine/controller.h"
#include "engine/waits.h"
#include "engine/zelvan_app.h"
#include "event_pump.h"
#include "fake_file_dialogs.h"
#include "fake_notebook/memory_key_storage.h"
#include "fake_recorder.h"
#include "generation/processing_selector.h"
#include "home/destination_pages.h"
#include "home/home_screen.h"
#include "home/recording_area.h"
#include "home/recording_view.h"
#include "library/notebooks.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "settings/settings_screen.h"
#include "task_wait.h"
#include "testing/layout_faults.h"
#include "vault/vault_access.h"
#include "widget_lookup.h"
#include "widgets/theme.h"

using zelvan::testing::wait;
using zelvan::ui::Brightness;
using zelvan::ui::NotebookHome;
using zelvan::ui::SettingsScreen;

namespace layout_walk_fixture {

QCoro::Task<> finished(QFuture<void> future) { co_await future; }

// The home as the program makes it, over a vault of the real engine that
// holds two notebooks.
struct ProgramHome {
  ProgramHome(QSize size, Brightness brightness) {
    wait(vault.initialize());
    auto backend = wait(vault.unlock());
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.channels = &channels;
    platform.playback = &playback;
    platform.recorder = &recorder;
    platform.deviceLanguage = QStringLiteral("en-US");
    controller = std::make_unique<zelvan::ui::NotebookController>(backend, vault.root(), QStringLiteral("scope."),
                                                                   vault.modelRoot(), platform);
    wait(controller->initialize());
    zelvan::ui::Notebooks notebooks(*backend, clock);
    wait(notebooks.create(QStringLiteral("Work")));
    wait(notebooks.create(QStringLiteral("Customer interviews")));

    zelvan::ui::HomePages pages;
    pages.recordingView = [](NotebookHome& home, QWidget* parent) {
      return zelvan::ui::homeRecordingView(home, parent);
    };
    pages.actions.processingSelector = zelvan::ui::homeProcessingSelector;
    zelvan::ui::RecordingAreaViews views;
    views.savedEditor = [](zelvan::ui::SavedEditorInputs, QWidget* parent) -> QWidget* { return new QWidget(parent); };
    zelvan::ui::addRecordingArea(pages, std::move(views));
    zelvan::ui::addDestinationPages(pages);
    zelvan::ui::HomePlatform home;
    home.fileDialogs = &dialogs;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
    window.resize(size);
    this->home = new NotebookHome(*controller, &vault, home, std::move(pages), &window);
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

  // The faults of the window as it shows now, each line led by `screen`.
  QStringList faults(const QString& screen) {
    settle();
    QStringList found;
    for (const QString& fault : desktop_testing::layoutFaults(&window)) found << screen + ": " + fault;
    return found;
  }

  QTemporaryDir folder;
  channel::FakeClock clock;
  channel::LocalRegistry channels{clock};
  zelvan::testing::FakeRecorder recorder;
  zelvan::testing::ScriptedPlayback playback;
  zelvan::testing::MemoryKeyStorage keys;
  zelvan::ui::NativeBindings bindings{zelvan::ui::NativeLibraries{
      QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  zelvan::ui::VaultAccess vault{keys, bindings, folder.path()};
  std::unique_ptr<zelvan::ui::NotebookController> controller;
  desktop_testing::FakeFileDialogs dialogs;
  QWidget window;
  NotebookHome* home = nullptr;
};

}  // namespace layout_walk_fixture

using namespace layout_walk_fixture;

class LayoutWalkTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(!app::registerTypefaces(QStringLiteral(ZELVAN_APP_DATA_DIR)).isEmpty()); }

  void everyScreenShowsEveryControlWhole_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Brightness>("brightness");
    for (const QSize size : {QSize(1280, 720), QSize(1280, 800)}) {
      for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        QTest::addRow("%dx%d %s", size.width(), size.height(), brightness == Brightness::light ? "light" : "dark")
            << size << brightness;
      }
    }
  }
  void everyScreenShowsEveryControlWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness);
    NotebookHome& home = *program.home;
    QStringList faults;

    home.navigate(1);
    QVERIFY(home.capturePanelOpen());
    faults << program.faults(QStringLiteral("Recording panel"));
    QVERIFY(program.startRecording(3'000));
    faults << program.faults(QStringLiteral("Recording panel while recording"));
    QVERIFY(program.stopRecording());
    faults << program.faults(QStringLiteral("Recording panel, saved"));
    home.closeCapturePanel();
    home.navigate(0);
    faults << program.faults(QStringLiteral("Library"));
    // A notebook chosen, as after making one: its overview fills the detail.
    auto* work = desktop_testing::named<QToolButton>(&program.window, QStringLiteral("Work"));
    QVERIFY(work);
    work->click();
    QVERIFY(desktop_testing::pumpUntil(
        [&] { return desktop_testing::named<QPushButton>(&program.window, QStringLiteral("Add existing notes")); }));
    faults << program.faults(QStringLiteral("Library, a notebook chosen"));
    for (const auto& [index, name] : {std::pair{2, "Tasks"}, std::pair{3, "Search"}, std::pair{5, "Devices"}}) {
      home.navigate(index);
      faults << program.faults(QString::fromLatin1(name));
    }
    home.navigate(4);
    program.settle();
    auto* settings = home.findChild<SettingsScreen*>();
    QVERIFY(settings && settings->isVisible());
    for (const SettingsScreen::Section& section : SettingsScreen::sections()) {
      settings->showSection(section.key);
      faults << program.faults(QStringLiteral("Settings ") + section.label);
    }

    const std::optional<zelvan::ui::Note> recording = zelvan::ui::latestRecording(program.controller->notes());
    QVERIFY(recording);
    home.openRecordingView(*recording);
    QVERIFY(home.recordingViewOpen());
    faults << program.faults(QStringLiteral("Recording"));
    wait(home.openRecordingNote(*recording));
    QVERIFY(desktop_testing::pumpUntil([&] { return home.openDocumentId().has_value(); }));
    faults << program.faults(QStringLiteral("Note"));
    for (const QString& fault : faults) qInfo().noquote() << fault;
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 faults, listed above").arg(faults.size())));
  }
};

ZELVAN_QT_TEST_MAIN(LayoutWalkTest)
#include "layout_walk_test.moc"
