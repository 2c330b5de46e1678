// The home screen over the real engine (through the logging engine, whose
// log gives the calls back) and the real microphone session with a
// recorder of the test's own: the recording shortcut, the capture
// surface's state, and the end of the home.
#include <QApplication>
#include <QStackedWidget>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include "channel/src/registry.h"
#include "controller.h"
#include "fake_recorder.h"
#include "home/home_screen.h"
#include "json/parse.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "theme.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::NotebookController;
using zelvan::ui::NotebookHome;

namespace home_engine_fixture {

// The log's entries: the "fn" of each, with the command's "op" for a call.
std::vector<Value> logEntries(const QString& path) {
  std::vector<Value> entries;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return entries;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.isEmpty()) entries.push_back(*core::json::parse(line.toStdString()));
  }
  return entries;
}

std::vector<Value> commands(const QString& path, const std::string& op) {
  std::vector<Value> found;
  for (const Value& entry : logEntries(path)) {
    if (entry.find("fn")->as_string() != "call") continue;
    Value command = *core::json::parse(entry.find("text")->as_string());
    if (command.find("op")->as_string() == op) found.push_back(std::move(command));
  }
  return found;
}

QCoro::Task<> finished(QFuture<void> future) { co_await future; }

template <class Done>
bool spinUntil(Done done) {
  QDeadlineTimer deadline(5'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

}  // namespace home_engine_fixture

using namespace home_engine_fixture;

class HomeScreenEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void theShortcutRecordsAndTheHomeShutsTheNotebookDown() {
    QTemporaryDir root;
    QTemporaryDir logFolder;
    const QString log = logFolder.filePath("engine.log");
    qputenv("ZELVAN_NOTEBOOK_LOG", QFile::encodeName(log));
    zelvan::ui::NativeBindings bindings(zelvan::ui::NativeLibraries{
        QStringLiteral(ZELVAN_LOGGED_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    auto backend = wait(zelvan::ui::NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), bindings));
    channel::FakeClock clock;
    channel::LocalRegistry channels(clock);
    zelvan::testing::FakeRecorder recorder;
    zelvan::testing::ScriptedPlayback playback;
    zelvan::ui::ControllerPlatform platform;
    platform.playback = &playback;
    platform.clock = &clock;
    platform.channels = &channels;
    platform.recorder = &recorder;
    platform.deviceLanguage = QStringLiteral("en-US");
    NotebookController controller(backend, root.path(), QStringLiteral("scope."), root.filePath("models"), platform);
    wait(controller.initialize());

    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(1100, 760);
    auto* home = new NotebookHome(controller, nullptr, {}, {}, &window);
    (new QVBoxLayout(&window))->addWidget(home);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    home->pages()->setFocus();
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused && home->isAncestorOf(focused));

    QTest::keyClick(focused, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY2(spinUntil([&] { return controller.capture().active() && !controller.capture().starting(); }),
             qPrintable(controller.message().value_or("no message")));
    const std::vector<Value> created = commands(log, "create");
    QCOMPARE(created.size(), std::size_t(1));
    QVERIFY(QString::fromStdString(created[0].find("title")->as_string()).startsWith("Audio note "));
    QCOMPARE(created[0].find("now_ms")->to_i64(), std::optional<std::int64_t>(clock.wallMs()));
    QVERIFY(home->capturePanelOpen());

    // A second press during the recording starts nothing.
    QTest::keyClick(focused, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCOMPARE(commands(log, "create").size(), std::size_t(1));

    const Value state = home->surfaceState().toJson();
    QCOMPARE(*state.find("active"), Value(true));
    QVERIFY(controller.capture().recordingId());
    QCOMPARE(*state.find("session_id"), Value(controller.capture().recordingId()->toStdString()));

    wait(controller.stopRecording());
    QVERIFY(spinUntil([&] { return !controller.capture().active(); }));

    // Closing the home shuts the controller down: the notebook closes last.
    delete home;
    QVERIFY(spinUntil([&] { return controller.closed() && !logEntries(log).empty() &&
                                   logEntries(log).back().find("fn")->as_string() == "close"; }));
    wait(finished(controller.shutdown()));
    qunsetenv("ZELVAN_NOTEBOOK_LOG");
  }
};

ZELVAN_QT_TEST_MAIN(HomeScreenEngineTest)
#include "home_screen_engine_test.moc"
