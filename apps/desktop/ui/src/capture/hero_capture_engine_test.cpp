// The recording panel driven through the notebook controller, over the
// real engine (through the logging engine, whose log gives the commands
// back) and the real microphone session with a recorder of the test's own.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "accessible_names.h"
#include "app/controller.h"
#include "capture/recording_panel.h"
#include "channel/src/registry.h"
#include "engine/waits.h"
#include "fake_recorder.h"
#include "home/home_screen.h"
#include "json/parse.h"
#include "qt_test.h"
#include "recording_notebook.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "widget_lookup.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::wait;
using zelvan::ui::HeroCaptureInputs;
using zelvan::ui::HeroCapturePanel;
using zelvan::ui::NotebookController;

namespace panel_engine_fixture {

// True as soon as one command of this kind is in the log; how many there are, their order and
// their arguments are not looked at.
bool logged(const QString& path, const std::string& op) {
  return !desktop_testing::loggedCommands(path, op).empty();
}

// Lets the storage worker answer until `done` holds, for five seconds at most.
template <class Done>
bool spinUntil(Done done) {
  // Events have to be processed while waiting: a plain sleep would leave queued answers and
  // signals of this thread undelivered, and `done` could not come true.
  QDeadlineTimer deadline(5'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more because the loop also ends at the deadline; a condition met in the last round
  // still counts, and a timeout gives false.
  return done();
}

// The home screen's part: the panel's inputs from the controller and its
// capture, rebuilt on every change.
HeroCaptureInputs inputsOf(NotebookController& controller) {
  const zelvan::ui::CaptureCoordinator& capture = controller.capture();
  HeroCaptureInputs inputs;
  // Assigns only the CaptureSnapshot part; the fields that HeroCaptureInputs adds keep their
  // defaults until they are set below.
  static_cast<zelvan::ui::CaptureSnapshot&>(inputs) = zelvan::ui::captureSnapshot(controller);
  inputs.desktop = true;
  inputs.markers = capture.markers();
  inputs.liveTranslation = &controller.liveTranslation();
  // Reads `active` from the snapshot assigned above, so it must come after it. With nothing
  // selected the field stays empty, which gives the pre-record view at the start of the test.
  if (!inputs.active) inputs.lastCapture = controller.selected();
  inputs.failureCode = capture.failureCode();
  inputs.sourceLabel = capture.sourceLabel();
  // The actions return at once and leave the task running, so a caller has to wait for its effect.
  // They hold the controller by reference and the panel keeps them: the controller must outlive
  // the panel.
  inputs.onStart = [&controller] { zelvan::ui::runDetached(controller.startRecording()); };
  inputs.onStop = [&controller] { zelvan::ui::runDetached(controller.stopRecording()); };
  inputs.onMarker = [&controller] { zelvan::ui::runDetached(controller.addRecordingMarker()); };
  inputs.onPause = [&controller] { zelvan::ui::runDetached(controller.pauseRecording()); };
  inputs.onResume = [&controller] { zelvan::ui::runDetached(controller.resumeRecording()); };
  return inputs;
}

QStringList labels(QWidget* root) {
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root)) texts << label->text();
  }
  return texts;
}

}  // namespace panel_engine_fixture

using namespace panel_engine_fixture;

class HeroCaptureEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void aRecordingFromStartToSaved() {
    // Declared outside the inner block, so that the window and its panel are gone before the
    // notebook whose controller their actions refer to.
    desktop_testing::RecordingNotebook notebook;
    const QString& log = notebook.log;
    zelvan::testing::FakeRecorder& recorder = notebook.recorder;
    {
      NotebookController& controller = *notebook.controller;
      QWidget window;
      zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
      window.resize(1000, 760);
      auto* panel = new HeroCapturePanel(inputsOf(controller), &window);
      // With the panel as the context object the connection ends with the panel, and a later
      // change cannot call setInputs() on a deleted one.
      QObject::connect(&controller, &NotebookController::changed, panel,
                       [&] { panel->setInputs(inputsOf(controller)); });
      window.show();
      QCOMPARE(panel->view(), HeroCapturePanel::View::preRecord);

      QAbstractButton* start = named(panel, "Start recording");
      QVERIFY(start && start->isEnabled());
      start->click();
      // Waits for the end of the start as well as for an active capture. If that takes too long,
      // the controller's own message is printed as the reason.
      QVERIFY2(spinUntil([&] { return controller.capture().active() && !controller.capture().starting(); }),
               qPrintable(controller.message().value_or("no message")));
      QVERIFY(logged(log, "create"));
      QCOMPARE(panel->view(), HeroCapturePanel::View::recording);
      QVERIFY(labels(panel).contains("Recording"));
      auto* elapsed = panel->findChild<QLabel*>("elapsed");
      QVERIFY(elapsed && elapsed->isVisibleTo(panel));

      // A second of audio, saved, then a marker at its end.
      recorder.deliver(QByteArray(32'000, '\x01'));
      // The 32,000 bytes have to be counted as at least 1,000 ms before the label is read, as it
      // shows 00:01 only from then on.
      QVERIFY(spinUntil([&] { return controller.capture().savedDurationMs() >= 1'000; }));
      QCOMPARE(elapsed->text(), QStringLiteral("00:01"));
      QCOMPARE(desktop_testing::accessibleName(elapsed), QStringLiteral("Elapsed recording time 00:01"));
      named(panel, "Marker")->click();
      QVERIFY(spinUntil([&] { return !controller.capture().markers().empty(); }));
      zelvan::ui::CaptureTranscriptModel& rows = panel->transcript()->rows();
      // Without live segments the rows are the header, the placeholder and the one marker, which
      // puts the marker at index 2.
      QCOMPARE(rows.rowCount(), 3);
      QCOMPARE(rows.data(rows.index(2), Qt::DisplayRole).toString(), QStringLiteral("Marker \u00b7 00:01"));
      QVERIFY(logged(log, "capture_control"));
      QVERIFY(desktop_testing::unnamedControls(panel).isEmpty());

      named(panel, "Stop")->click();
      // The end of the capture alone is not enough: the saved view is built from the selected
      // note, which must exist and have left its recording state.
      QVERIFY(spinUntil([&] {
        return !controller.capture().active() && controller.selected() && !controller.selected()->recording();
      }));
      QVERIFY(logged(log, "finish"));
      QCOMPARE(panel->view(), HeroCapturePanel::View::saved);
      const QString title = controller.selected()->title();
      QVERIFY(title.startsWith("Audio note "));
      const QStringList shown = labels(panel);
      QVERIFY2(shown.contains("Saved"), qPrintable(shown.join(" | ")));
      QVERIFY(shown.contains(title));
      QVERIFY(desktop_testing::unnamedControls(panel).isEmpty());
      // The shutdown needs the event loop to finish, so it is waited for here, while the window
      // and the controller both still exist.
      QFuture<void> done = controller.shutdown();
      QVERIFY(spinUntil([&] { return done.isFinished(); }));
    }
  }
};

ZELVAN_QT_TEST_MAIN(HeroCaptureEngineTest)
#include "hero_capture_engine_test.moc"
