// The program as a person meets it before the home and in the dialogs the
// other walks do not open: the opening screen, the screen of a keyring that
// failed, the first start, every step of the first-run flow, the unlock
// screen of a notebook without its key (and after a wrong key), and the
// task board's and the library's dialogs, at the window's sizes in both
// brightnesses; nothing may be drawn over, cut off or outside the window
// or the dialog.
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "devices/devices_screen.h"
#include "home/layout_walk_fixture.h"
#include "home/vault_gate.h"
#include "qt_test.h"
#include "settings/onboarding_journey.h"
#include "tasks/task_dialogs.h"

using namespace layout_walk_fixture;
using zelvan::ui::OnboardingJourney;
using zelvan::ui::VaultGate;

namespace {

// The window as the program's entry fills it: the gate over an
// application data folder of its own.
struct ProgramGate {
  ProgramGate(QSize size, Brightness brightness) {
    themed(window, size, brightness);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    window.show();
  }
  ~ProgramGate() { close(); }

  VaultGate& start(zelvan::ui::SecureKeyStorage& keys) {
    close();
    zelvan::ui::VaultGatePlatform platform;
    platform.keys = &keys;
    platform.bindings = &devices.bindings;
    platform.supportFolder = support.path();
    platform.dialogs = &devices.dialogs;
    platform.controller = devices.controller();
    platform.home = devices.home();
    platform.pages = programPages();
    platform.devicesPanel = [](zelvan::ui::NotebookController& controller) {
      return zelvan::ui::devicesPanel(controller.devices(), controller.pairing(), controller.clock(), false);
    };
    gate = new VaultGate(std::move(platform), &window);
    window.layout()->addWidget(gate);
    return *gate;
  }
  void close() {
    if (!gate) return;
    QFuture<void> done = gate->closeNotebook();
    delete gate.data();
    wait(finished(done));
  }

  QStringList faults(const QString& screen) {
    ProgramHome::settle();
    return ProgramHome::ledBy(screen, desktop_testing::layoutFaults(&window) + desktop_testing::coveredControls(&window));
  }
  // Presses the shown button `name` of the gate; false when none is shown
  // or it is off.
  bool press(const QString& name) {
    QAbstractButton* button = desktop_testing::named(gate.data(), name);
    if (!button || !button->isEnabled()) return false;
    button->click();
    return true;
  }

  QTemporaryDir support;
  ProgramDevices devices;
  zelvan::testing::MemoryKeyStorage keyring;
  QWidget window;
  QPointer<VaultGate> gate;
};

}  // namespace

class FirstRunLayoutWalkTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(prepareWalk()); }

  void screensBeforeTheHomeShowEveryControlWhole_data() { windowRows(); }
  void screensBeforeTheHomeShowEveryControlWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    zelvan::testing::SilentKeyStorage held;
    ProgramGate program(size, brightness);
    QStringList faults;

    // Opening, while the keyring has not answered; then its failure.
    VaultGate& opening = program.start(held);
    QVERIFY(desktop_testing::pumpUntil([&] { return held.asked; }));
    QVERIFY(opening.busy());
    faults << program.faults(QStringLiteral("Opening"));
    held.answer.fail(zelvan::ui::SecureStorageError("The keyring did not answer."));
    QVERIFY(desktop_testing::pumpUntil([&] { return !opening.busy(); }));
    QCOMPARE(opening.error(), std::optional<QString>(VaultGate::kStartFailed));
    faults << program.faults(QStringLiteral("Key storage failed"));

    // The first start, and each step of the first-run flow.
    VaultGate& gate = program.start(program.keyring);
    QVERIFY(desktop_testing::pumpUntil([&] { return !gate.busy(); }));
    faults << program.faults(QStringLiteral("First start"));
    QVERIFY(program.press(VaultGate::kCreate));
    QVERIFY(desktop_testing::pumpUntil([&] { return gate.journey() != nullptr; }));
    OnboardingJourney& journey = *gate.journey();
    faults << program.faults(QStringLiteral("Setup step 2 of 5"));
    QVERIFY(program.press(QStringLiteral("Show my recovery key")));
    QVERIFY(desktop_testing::pumpUntil([&] { return journey.shownKey().has_value(); }));
    faults << program.faults(QStringLiteral("Setup step 2 of 5, the key shown"));
    auto* saved =
        desktop_testing::named<QCheckBox>(&journey, QStringLiteral("I saved my recovery key somewhere private"));
    QVERIFY(saved && saved->isEnabled());
    saved->click();
    for (int step = 3; step <= 5; ++step) {
      QVERIFY2(program.press(QStringLiteral("Continue")), qPrintable(QString::number(step)));
      QVERIFY(desktop_testing::pumpUntil([&] { return journey.step() == step - 2; }));
      faults << program.faults(QStringLiteral("Setup step %1 of 5").arg(step));
    }

    // The next start of a notebook whose key is gone from the keyring.
    program.close();
    program.keyring.entries.erase(zelvan::ui::VaultAccess::kKeyEntry);
    VaultGate& locked = program.start(program.keyring);
    QVERIFY(desktop_testing::pumpUntil([&] { return !locked.busy(); }));
    QVERIFY(locked.notebookExists() && !locked.controller());
    faults << program.faults(QStringLiteral("Unlock"));
    auto* key = desktop_testing::named<QLineEdit>(locked.content(), VaultGate::kRecoveryKey);
    QVERIFY(key);
    key->setText(QStringLiteral("not a key"));
    QVERIFY(program.press(VaultGate::kRecover));
    QVERIFY(desktop_testing::pumpUntil([&] { return !locked.busy() && locked.error(); }));
    faults << program.faults(QStringLiteral("Unlock, a wrong key"));
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }

  // The task board's dialogs (a new task, a task, the filters, a new
  // column, the notebook) and the library's name dialog of a notebook.
  void taskAndNotebookDialogsShowEveryControlWhole_data() { windowRows(); }
  void taskAndNotebookDialogsShowEveryControlWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness);
    NotebookHome& home = *program.home;
    QStringList faults;

    home.navigate(2);
    QVERIFY(desktop_testing::pumpUntil([&program] { return !ProgramHome::loading(&program.window); }));
    program.settle();
    for (const char* name : {"Task filters", "Add column", "Notebook: All"}) {
      faults << program.dialogFaults(QString::fromLatin1(name), program.shownButton(QString::fromLatin1(name)));
    }
    faults << program.dialogFaults(QStringLiteral("New task"), program.shownButton(QStringLiteral("Task")));
    // A task saved, its editor.
    QPushButton* task = program.shownButton<QPushButton>(QStringLiteral("Task"));
    QVERIFY(task);
    task->click();
    QPointer<zelvan::ui::TaskEditor> editor;
    QVERIFY(desktop_testing::pumpUntil([&] { return (editor = program.window.findChild<zelvan::ui::TaskEditor*>()); }));
    auto* title = editor->findChild<QPlainTextEdit*>();
    QVERIFY(title);
    const QString taskTitle = QStringLiteral("Send the interview notes to the design team");
    title->setPlainText(taskTitle);
    zelvan::ui::runDetached(editor->save());
    QVERIFY(desktop_testing::pumpUntil([&] { return !editor || !editor->isVisible(); }));
    QToolButton* options = program.shownButton<QToolButton>(QStringLiteral("Task options: ") + taskTitle);
    QVERIFY(options);
    faults << program.dialogFaults(QStringLiteral("Edit task"), [options] {
      QMenu* menu = options->menu();
      emit menu->aboutToShow();
      for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Edit task")) action->trigger();
      }
    });

    home.navigate(0);
    program.settle();
    faults << program.dialogFaults(QStringLiteral("New notebook"), program.shownButton(QStringLiteral("New notebook")));
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }
};

ZELVAN_QT_TEST_MAIN(FirstRunLayoutWalkTest)
#include "layout_walk_first_run_test.moc"
