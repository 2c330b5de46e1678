// The markers section over the notebook controller and the real engine
// (through the logging engine, whose log gives the commands back): the
// markers of a recording made with the microphone session, renamed and
// removed through the engine's marker edits.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QMenu>

#include "accessible_names.h"
#include "app/controller.h"
#include "capture/recording_markers.h"
#include "engine/waits.h"
#include "home/screen_inputs.h"
#include "qt_test.h"
#include "recording_notebook.h"
#include "task_wait.h"
#include "widgets/note_text_editor.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::NotebookController;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::RecordingMarkers;

namespace markers_engine_fixture {

template <class Done>
bool spinUntil(Done done) {
  QDeadlineTimer deadline(5'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// The "edit_marker" commands that reached the engine, in order.
std::vector<Value> markerEdits(const QString& log) {
  std::vector<Value> edits;
  for (const Value& command : desktop_testing::loggedCommands(log, "capture_control")) {
    const Value* inner = command.find("command");
    if (inner && inner->find("action")->as_string() == "edit_marker") edits.push_back(*inner);
  }
  return edits;
}

QString labelOf(const Value& marker) { return QString::fromStdString(marker.find("label")->as_string()); }

// Records a second of audio with two markers and stops.
bool recordWithTwoMarkers(desktop_testing::RecordingNotebook& notebook) {
  NotebookController& controller = *notebook.controller;
  zelvan::ui::runDetached(controller.startRecording());
  if (!spinUntil([&] { return controller.capture().active() && !controller.capture().starting(); })) return false;
  notebook.recorder.deliver(QByteArray(32'000, '\x01'));
  if (!spinUntil([&] { return controller.capture().savedDurationMs() >= 1'000; })) return false;
  wait(controller.addRecordingMarker());
  wait(controller.addRecordingMarker());
  wait(controller.stopRecording());
  return spinUntil([&] {
    return !controller.capture().active() && controller.selected() && !controller.selected()->recording();
  });
}

// Opens the rename dialog from a marker's menu and types `label`.
NoteTextEditor* renameFromMenu(RecordingMarkers& view, const QString& markerId, const QString& label) {
  QMenu* menu = view.menuOf(markerId);
  if (!menu) return nullptr;
  menu->actions().front()->trigger();
  NoteTextEditor* editor = nullptr;
  spinUntil([&] { return (editor = view.findChild<NoteTextEditor*>()) != nullptr && editor->isVisible(); });
  if (!editor) return nullptr;
  editor->findChild<QLineEdit*>()->setText(label);
  return editor;
}

}  // namespace markers_engine_fixture

using namespace markers_engine_fixture;

class RecordingMarkersEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void renamesAndRemovesThroughTheEngine() {
    desktop_testing::RecordingNotebook notebook;
    NotebookController& controller = *notebook.controller;
    wait(controller.initialize());
    QVERIFY2(recordWithTwoMarkers(notebook), qPrintable(controller.message().value_or("no message")));
    const QString recordingId = controller.selected()->id();

    std::vector<std::int64_t> plays;
    QWidget window;
    auto* view = new RecordingMarkers(
        zelvan::ui::recordingMarkersInputs(controller, recordingId, [&](std::int64_t ms) { plays.push_back(ms); }),
        &window);
    window.show();
    QVERIFY(spinUntil([&] { return view->markers().size() == 2; }));
    QCOMPARE(view->title(), QStringLiteral("Markers · 2"));
    QVERIFY(desktop_testing::unnamedControls(view).isEmpty());
    const Value first = view->markers()[0];
    const Value second = view->markers()[1];
    const QString firstId = QString::fromStdString(first.find("id")->as_string());
    const QString secondId = QString::fromStdString(second.find("id")->as_string());

    // Renamed to "Intro": the edit carries what the view had loaded.
    NoteTextEditor* editor = renameFromMenu(*view, firstId, "Intro");
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QStringLiteral("Rename marker"));
    QVERIFY(desktop_testing::unnamedControls(editor).isEmpty());
    wait(editor->save());
    QVERIFY(spinUntil([&] { return !view->markers().empty() && labelOf(view->markers()[0]) == "Intro"; }));
    std::vector<Value> edits = markerEdits(notebook.log);
    QCOMPARE(edits.size(), std::size_t(1));
    Value expected = Value::object();
    expected.set("action", "edit_marker");
    expected.set("id", recordingId.toStdString());
    expected.set("marker_id", firstId.toStdString());
    expected.set("expected_version", *first.find("version"));
    expected.set("label", "Intro");
    expected.set("removed", false);
    expected.set("now_ms", notebook.clock.wallMs());
    QCOMPARE(edits[0], expected);

    // Another screen changes the second marker meanwhile: the view's copy is
    // stale, the dialog stays open with the engine's refusal and the list
    // stays as it was.
    wait(controller.editRecordingMarker(second, QStringLiteral("Elsewhere")));
    const std::vector<Value> before = view->markers();
    editor = renameFromMenu(*view, secondId, "Late");
    QVERIFY(editor);
    wait(editor->save());
    QVERIFY(editor->isVisible());
    QVERIFY(editor->error());
    QVERIFY(*editor->error() != QStringLiteral("Could not save. Your text is still here."));
    QCOMPARE(view->markers(), before);
    editor->reject();

    // Removing sends "removed" true with the label as stored.
    view->menuOf(firstId)->actions().at(1)->trigger();
    QVERIFY(spinUntil([&] { return view->title() == QStringLiteral("Markers · 1"); }));
    edits = markerEdits(notebook.log);
    QCOMPARE(*edits.back().find("removed"), Value(true));
    QCOMPARE(*edits.back().find("label"), Value("Intro"));

    QFuture<void> done = controller.shutdown();
    QVERIFY(spinUntil([&] { return done.isFinished(); }));
  }
};

ZELVAN_QT_TEST_MAIN(RecordingMarkersEngineTest)
#include "recording_markers_engine_test.moc"
