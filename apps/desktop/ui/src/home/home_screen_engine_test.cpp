// The home screen over the real engine (through the logging engine, whose
// log gives the calls back) and the real microphone session with a
// recorder of the test's own: the recording shortcut, the capture
// surface's state, and the end of the home.
#include <QApplication>
#include <QDeadlineTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include "app/controller.h"
#include "home/home_screen.h"
#include "qt_test.h"
#include "recording_notebook.h"
#include "task_wait.h"
#include "widgets/page_stack.h"
#include "widgets/theme.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::NotebookController;
using zelvan::ui::NotebookHome;

namespace home_engine_fixture {

// Lets `wait`, used here on coroutine tasks, take a plain QFuture. The future comes by value, so
// the coroutine keeps its own copy while suspended.
QCoro::Task<> finished(QFuture<void> future) { co_await future; }

// Runs the event loop in turns of up to 20 ms until `done` holds or five seconds pass, so queued
// work can go on while the test waits.
template <class Done>
bool spinUntil(Done done) {
  QDeadlineTimer deadline(5'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more after the loop, so a condition met in the last turn before the deadline still
  // counts.
  return done();
}

}  // namespace home_engine_fixture

using namespace home_engine_fixture;

class HomeScreenEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void theShortcutRecordsAndTheHomeShutsTheNotebookDown() {
    desktop_testing::RecordingNotebook notebook;
    const QString& log = notebook.log;
    NotebookController& controller = *notebook.controller;
    wait(controller.initialize());

    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(1100, 760);
    auto* home = new NotebookHome(controller, nullptr, {}, {}, &window);
    (new QVBoxLayout(&window))->addWidget(home);
    window.show();
    window.activateWindow();
    // Without an active window `QApplication::focusWidget()` is null, and the key press below
    // would have no target.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    home->pages()->setFocus();
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused && home->isAncestorOf(focused));

    QTest::keyClick(focused, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // An active capture may still be starting, so both are checked; on failure the controller's
    // own message is printed.
    QVERIFY2(spinUntil([&] { return controller.capture().active() && !controller.capture().starting(); }),
             qPrintable(controller.message().value_or("no message")));
    const std::vector<Value> created = desktop_testing::loggedCommands(log, "create");
    QCOMPARE(created.size(), std::size_t(1));
    QVERIFY(QString::fromStdString(created[0].find("title")->as_string()).startsWith("Audio note "));
    QCOMPARE(created[0].find("now_ms")->to_i64(), std::optional<std::int64_t>(notebook.clock.wallMs()));
    QVERIFY(home->capturePanelOpen());

    // A second press during the recording starts nothing.
    QTest::keyClick(focused, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // There is no event to wait for when nothing should happen, so ten turns of up to 10 ms each
    // give a wrongly started second "create" time to reach the log.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCOMPARE(desktop_testing::loggedCommands(log, "create").size(), std::size_t(1));

    const Value state = home->surfaceState().toJson();
    QCOMPARE(*state.find("active"), Value(true));
    // Must stay ahead of the next line, which dereferences the optional id.
    QVERIFY(controller.capture().recordingId());
    QCOMPARE(*state.find("session_id"), Value(controller.capture().recordingId()->toStdString()));

    wait(controller.stopRecording());
    QVERIFY(spinUntil([&] { return !controller.capture().active(); }));

    // Closing the home shuts the controller down: the notebook closes last.
    delete home;
    // The log is read anew on each turn. `back()` needs the check for empty first, and a call
    // logged after "close" would keep this false until the deadline.
    QVERIFY(spinUntil([&] {
      const std::vector<Value> entries = desktop_testing::loggedEntries(log);
      return controller.closed() && !entries.empty() && entries.back().find("fn")->as_string() == "close";
    }));
    wait(finished(controller.shutdown()));
  }
};

ZELVAN_QT_TEST_MAIN(HomeScreenEngineTest)
#include "home_screen_engine_test.moc"
