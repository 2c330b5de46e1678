// The actions on a recording from the home screen over the real engine:
// rename, the user's notes, delete and export after asking, the sharing
// button, the provider setup page and the processing selector's inputs.
#include "home/recording_actions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "accessible_names.h"
#include "app/stand_in_services.h"
#include "home/recording_home_rig.h"
#include "home/recording_view.h"
#include "json/parse.h"
#include "library/notebooks.h"
#include "notes/documents.h"
#include "notes/documents_workspace.h"
#include "qt_test.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::RecordingActions;
using namespace recording_home_fixture;

namespace actions_fixture {

// The index in the log of the first command matching `op` (and the inner
// "action" when given); -1 when none.
int positionOf(const QString& log, const std::string& op, const std::string& action = {}) {
  // Counts commands in the log, not log entries: an entry that isn't a "call" is skipped before
  // the increment. With a log of [other, call A, call B], A is at 0 and B at 1, so two results can
  // be compared to tell which command came first.
  int index = 0;
  for (const Value& entry : desktop_testing::loggedEntries(log)) {
    // The lookups are dereferenced unchecked, so an entry must have "fn", and a "call" entry must
    // have a "text" that parses as JSON with an "op".
    if (entry.find("fn")->as_string() != "call") continue;
    const Value command = *core::json::parse(entry.find("text")->as_string());
    if (command.find("op")->as_string() == op) {
      const Value* inner = command.find("command");
      // A command with the right op but another inner action, or with none, falls through and is
      // counted like the rest, so asking for "export" with "authorize" passes over other exports.
      if (action.empty() || (inner && inner->find("action") && inner->find("action")->as_string() == action))
        return index;
    }
    ++index;
  }
  // As -1 is below every real index, a test that one command comes after another also fails when
  // the later one is absent. The earlier one must be known to be there, or its own -1 would let
  // the comparison pass.
  return -1;
}

// The folder names begin with a dot, which Unix treats as hidden, so without QDir::Hidden the list
// would be empty there whatever was left behind.
QStringList exportFolders(const QString& folder) {
  return QDir(folder).entryList({".quadrel-export-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The names of the plain files in the working folder, without their path; folders are left out,
// and a folder that doesn't exist gives an empty list.
QStringList scratchFiles(const HomeRig& rig) {
  return QDir(QDir(rig.notebook.root.path()).filePath("scratch")).entryList(QDir::Files);
}

// Holds the controller busy until released.
struct BusyController {
  // The operation waits on a copy of this latch and the destructor opens this one, so the two must
  // share their state.
  zelvan::ui::Latch release;
  // Takes the latch by value so that the coroutine's frame owns its copy: the wait may still be
  // finishing after the BusyController has gone.
  static QCoro::Task<> hold(zelvan::ui::Latch latch) { co_await latch; }
  explicit BusyController(zelvan::ui::NotebookController& controller) {
    // The lambda captures a local copy and not `this`, so that the operation holds no pointer into
    // an object that ends before it.
    zelvan::ui::Latch latch = release;
    zelvan::ui::runDetached(controller.perform([latch] { return hold(latch); }));
  }
  // Opening the latch lets the operation finish but doesn't wait for it. A test that needs the
  // controller idle has to spin on busy() after the scope.
  ~BusyController() { release.open(); }
};

// A failed QVERIFY in here records the failure and returns from this helper, not from the calling
// test, which goes on with its next line. The click runs directly connected handlers before it
// returns, but what the action does after its dialog may take further turns of the event loop.
void answer(QDialog* dialog, const QString& button) {
  QVERIFY(dialog);
  QAbstractButton* chosen = named(dialog, button);
  QVERIFY(chosen);
  chosen->click();
}

}  // namespace actions_fixture

using namespace actions_fixture;

// Each test builds its own HomeRig, so recordings, log and dialogs don't carry over. An action
// that opens a dialog is started with runDetached, since waiting for it would block before the
// test could answer; the test then finds the dialog, clicks, and spins until the effect shows.
// Actions expected to open no dialog are waited for directly.
class RecordingActionsTest : public QObject {
  Q_OBJECT

 private slots:
  // Notes and audio leave as plain files only after asking, through the
  // export copy, under the proposed names; a cancelled save dialog copies
  // nothing and leaves the notes file in the working folder.
  void exportsAfterAsking_data() {
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("saved");
    QTest::newRow("notes") << false << true;
    // The one row where the save dialog gives no path. The export has been confirmed and rendered
    // by then, so the checks on the log and the working folder apply to it as well.
    QTest::newRow("notes, save cancelled") << false << false;
    QTest::newRow("audio") << true << true;
  }
  void exportsAfterAsking() {
    QFETCH(bool, audio);
    QFETCH(bool, saved);
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    const QString recordingId = rig.controller().selected()->id();
    QTemporaryDir out;
    const QString target = out.filePath(audio ? "copy.wav" : "copy.md");
    // The answer has to be queued before the export starts, because the save dialog is asked for
    // in the middle of it. An empty optional stands for a cancelled dialog.
    rig.dialogs.queue(saved ? std::optional<QString>(target) : std::nullopt);
    // Between two milliseconds: the notes file is named to the microsecond.
    rig.notebook.clock.advance(std::chrono::microseconds(250));
    RecordingActions actions(*rig.home, {});
    zelvan::ui::runDetached(actions.exportRecording(audio));
    QDialog* ask = rig.dialog(audio ? "Export unencrypted audio?" : "Export unencrypted notes?");
    QVERIFY(ask);
    QVERIFY(desktop_testing::unnamedControls(ask).isEmpty());
    // The dialog has other labels too, so the warning is searched for among them all and may stand
    // in any of them.
    bool said = false;
    for (QLabel* label : ask->findChildren<QLabel*>())
      said |= label->text() ==
              "The destination app or file will receive plaintext content. quadrel cannot control copies after export.";
    QVERIFY(said);
    answer(ask, "Export");
    // Waiting for the save request first makes sure that the export has got that far. An idle
    // controller alone could be one on which the work hadn't begun.
    QVERIFY(spinUntil([&] { return !rig.dialogs.requests().empty(); }));
    QVERIFY(spinUntil([&] { return !rig.controller().busy(); }));
    // A saved copy says where it went; a cancelled one says nothing.
    const QString where = (audio ? "Audio saved to " : "Notes saved to ") + QDir::toNativeSeparators(target) + ".";
    QCOMPARE(rig.controller().message(), saved ? std::optional<QString>(where) : std::nullopt);
    QCOMPARE(rig.dialogs.requests().back().kind, QStringLiteral("save"));
    QCOMPARE(rig.dialogs.requests().back().detail, QString(audio ? "quadrel.wav" : "quadrel.md"));

    const int authorized = positionOf(rig.log(), "export", "authorize");
    // Needed before the order checks below: if the authorization were missing, its -1 would let
    // any later command count as coming after it.
    QVERIFY(authorized >= 0);
    if (audio) {
      QVERIFY(positionOf(rig.log(), "audio", "render") > authorized);
    } else {
      const std::vector<Value> markdown = rig.logged("export_markdown");
      QCOMPARE(markdown.size(), std::size_t(1));
      // The whole command is compared, so an additional field sent to the engine fails the test as
      // much as a wrong id does.
      Value expected = Value::object();
      expected.set("op", "export_markdown");
      expected.set("id", recordingId.toStdString());
      QCOMPARE(markdown[0], expected);
      QVERIFY(positionOf(rig.log(), "export_markdown") > authorized);
      const std::int64_t nowUs = rig.notebook.clock.wallUs();
      QCOMPARE(nowUs / 1000, rig.notebook.clock.wallMs());
      // Proves that the clock really stands between two milliseconds. At 7 ms plus the 250 µs, for
      // example, the name must be notes-7250.md; a name made from milliseconds would differ, and
      // without the advance notes-7000.md could come from a rounded time.
      QVERIFY(nowUs % 1000 != 0);
      const QString name = QStringLiteral("notes-%1.md").arg(nowUs);
      // Checked for the cancelled save as well: there must be exactly one notes file, whether or
      // not it was copied out. This also makes front() valid further down.
      QCOMPARE(scratchFiles(rig), QStringList({name}));
    }
    QCOMPARE(QFile::exists(target), saved);
    // The copy's hidden folder next to the target must be gone on either outcome, so that no plain
    // content stays there under another name.
    QVERIFY(exportFolders(out.path()).isEmpty());
    if (!saved) return;
    QFile copy(target);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    const QByteArray bytes = copy.readAll();
    if (audio) {
      // A WAV file is a RIFF container, whose first four bytes are these letters.
      QVERIFY(bytes.startsWith("RIFF"));
    } else {
      QFile notes(QDir(QDir(rig.notebook.root.path()).filePath("scratch")).filePath(scratchFiles(rig).front()));
      QVERIFY(notes.open(QIODevice::ReadOnly));
      QCOMPARE(bytes, notes.readAll());
      // Two empty files would pass the comparison above, so the content is also required to be
      // there.
      QVERIFY(!bytes.isEmpty());
    }
  }

  // Nothing is asked while the controller is busy; with keep-on-device on
  // the export stops before anything is rendered, with the reason.
  void refusedExports() {
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    RecordingActions actions(*rig.home, {});
    {
      // Declared in an inner scope so that the controller is released at its end, while the rig
      // and the actions go on to the second half of the test.
      BusyController busy(rig.controller());
      QVERIFY(rig.controller().busy());
      zelvan::ui::runDetached(actions.exportRecording(false));
      QVERIFY(!rig.anyDialog());
    }
    // Leaving the scope opened the latch, but the held operation still has to finish. An export
    // started before that would be refused as busy and not for the reason tested next.
    QVERIFY(spinUntil([&] { return !rig.controller().busy(); }));

    // A cast to a reference throws std::bad_cast if the rig holds another kind of device service,
    // so a changed rig ends the test here and can't leave the setting unset.
    dynamic_cast<zelvan::ui::StandInDeviceSync&>(rig.controller().devices()).keepsOnDevice = true;
    zelvan::ui::runDetached(actions.exportRecording(false));
    // The question still appears with keep-on-device on; the refusal comes after the user has
    // agreed and reaches them as the controller's message.
    answer(rig.dialog("Export unencrypted notes?"), "Export");
    QVERIFY(spinUntil([&] { return rig.controller().message().has_value(); }));
    QCOMPARE(*rig.controller().message(), QStringLiteral("Export is paused by your current privacy or recording choice."));
    // Three stages are ruled out in turn: no markdown is asked of the engine, no notes file is
    // written, and no save dialog is requested.
    QVERIFY(rig.logged("export_markdown").empty());
    QVERIFY(scratchFiles(rig).isEmpty());
    QVERIFY(rig.dialogs.requests().empty());
  }

  // A blank title keeps the editor open with the reason; a real one shows
  // at once and is the document's title.
  void renamesTheRecordingsNote() {
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    const zelvan::ui::Note recording = *rig.controller().selected();
    RecordingActions actions(*rig.home, {});
    zelvan::ui::runDetached(actions.renameRecording(recording));
    QDialog* found = rig.dialog("Note title");
    auto* editor = qobject_cast<NoteTextEditor*>(found);
    // qobject_cast gives null both for a null pointer and for a dialog of another class, so this
    // one check covers a missing editor and a wrong one.
    QVERIFY(editor);
    QVERIFY(desktop_testing::unnamedControls(editor).isEmpty());
    editor->findChild<QLineEdit*>()->setText("   ");
    HomeRig::wait(editor->save());
    QVERIFY(editor->isVisible());
    QCOMPARE(editor->error(), std::optional<QString>("Enter a note title."));

    // Read after the refused blank title, so that the increase of exactly one belongs to the save
    // that succeeds.
    const int revision = rig.home->workspaceRevision();
    editor->findChild<QLineEdit*>()->setText("Team sync");
    HomeRig::wait(editor->save());
    QVERIFY(spinUntil([&] { return !editor->isVisible(); }));
    QCOMPARE(rig.home->titleOverrides().at(recording.id()), QStringLiteral("Team sync"));
    QCOMPARE(rig.home->workspaceRevision(), revision + 1);
    // Read back through the documents, which shows that the title was stored and not merely put
    // over the old one on the screen.
    const Value document = HomeRig::wait(rig.home->documents()->forRecording(recording.id()));
    QCOMPARE(*document.find("document")->find("title"), Value("Team sync"));

    // A recording whose note cannot be found opens no editor and says why.
    const zelvan::ui::Note missing(*core::json::parse(R"({"title":"Gone","capture":{"recording_id":"missing"}})"));
    // Can be waited for directly because no editor opens; if one did, this wait would have nobody
    // to answer it.
    HomeRig::wait(actions.renameRecording(missing));
    QVERIFY(!rig.anyDialog());
    auto* brief = rig.window.findChild<QLabel*>("brief-message");
    QVERIFY(brief && brief->isVisible());
    QVERIFY(!brief->text().isEmpty());
    QVERIFY(!rig.home->titleOverrides().count("missing"));
  }

  // A rename shows at once wherever the recording's title is: the
  // recording view's heading and list, and the note's recordings that the
  // transcript pane and the player show, whether it is made in the
  // recording view or in the note (its header, its row in the note list).
  // The list's selected row is drawn in the theme's selection colour.
  void aRenameShowsWhereverTheTitleIs_data() {
    QTest::addColumn<QStringList>("places");
    QTest::newRow("in the recording view") << QStringList{"recording view"};
    QTest::newRow("in the note") << QStringList{"note"};
    QTest::newRow("in the recording view, then in the note") << QStringList{"recording view", "note"};
  }
  void aRenameShowsWhereverTheTitleIs() {
    QFETCH(QStringList, places);
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    const zelvan::ui::Note recording = *rig.controller().selected();
    const QString former = zelvan::ui::RecordingListModel::title(recording);
    auto* view = static_cast<zelvan::ui::RecordingView*>(zelvan::ui::homeRecordingView(*rig.home, &rig.window));
    view->resize(900, 600);
    view->show();
    settle();
    zelvan::ui::RecordingListModel& rows = view->library()->model();
    QCOMPARE(rows.index(0).data().toString(), former);
    // The expected colour is taken from the light theme's inks, so the rig has to draw in the
    // light theme for the comparison below to hold.
    const zelvan::ui::Ink selected =
        zelvan::ui::stateInks(zelvan::ui::themeColors(zelvan::ui::Brightness::light)).selected;
    QListView* list = view->library()->list();
    const QRect row = list->visualRect(rows.index(0));
    // One pixel is sampled, 8 pixels in from the row's left edge and at half its height. It must
    // fall on plain background, as a letter there would give the text colour.
    QCOMPARE(list->viewport()->grab().toImage().pixelColor(row.left() + 8, row.center().y()), selected.background);

    RecordingActions actions(*rig.home, {});
    // One title for each place in turn. They differ, so the second rename can't pass on what the
    // first one left in the list and the heading.
    const QStringList titles{"Team sync", "Budget call"};
    for (qsizetype at = 0; at < places.size(); ++at) {
      const QString title = titles[at];
      if (places[at] == "recording view") {
        zelvan::ui::runDetached(actions.renameRecording(recording));
      } else {
        HomeRig::wait(rig.home->openRecordingNote(recording));
        zelvan::ui::DocumentsWorkspaceState& workspace = rig.home->documentsWorkspace()->state();
        // The editor works on the open note, so the workspace must have one before edit is called.
        QVERIFY(spinUntil([&] { return workspace.openNoteId().has_value(); }));
        zelvan::ui::runDetached(workspace.edit(&rig.window, std::nullopt, std::nullopt, true));
      }
      auto* editor = qobject_cast<NoteTextEditor*>(rig.dialog("Note title"));
      QVERIFY(editor);
      editor->findChild<QLineEdit*>()->setText(title);
      HomeRig::wait(editor->save());
      QVERIFY(spinUntil([&] { return !editor->isVisible(); }));
      // Read without spinning once the editor has gone: the list, its accessible text and the
      // heading must have taken the title by the time the dialog is hidden, not after a later
      // reload.
      QCOMPARE(rows.index(0).data().toString(), title);
      QVERIFY(rows.index(0).data(Qt::AccessibleTextRole).toString().startsWith(title + ", "));
      QCOMPARE(view->detail()->heading()->text(), title);
    }

    HomeRig::wait(rig.home->openRecordingNote(recording));
    zelvan::ui::DocumentsWorkspaceState& workspace = rig.home->documentsWorkspace()->state();
    QVERIFY(spinUntil([&] { return !workspace.recordings().empty(); }));
    // The last rename wins: with one place the title is "Team sync" (index 0), with two it is
    // "Budget call" (index 1).
    QCOMPARE(workspace.recordings().front().title(), titles[places.size() - 1]);
    // Deleted while the rig's home and controller, which the view shows, are still there. A
    // deleted child leaves its parent's list, so the window doesn't delete it a second time.
    delete view;
  }

  // After a restart, a recording whose note was renamed shows the note's
  // title in the recordings list, its heading and the note's recordings,
  // though the recording keeps its own; also while the note is archived or
  // in the trash, which the library's list leaves out.
  void aRenamedNoteKeepsItsTitleAfterARestart_data() {
    QTest::addColumn<QString>("place");
    QTest::newRow("in the library") << QString();
    QTest::newRow("archived") << "archived";
    QTest::newRow("in the trash") << "trashed";
  }
  void aRenamedNoteKeepsItsTitleAfterARestart() {
    QFETCH(QString, place);
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    const QString recordingId = rig.controller().selected()->id();
    const Value note = HomeRig::wait(rig.home->documents()->forRecording(recordingId));
    // Renames through the documents and not through the actions, so the title shown after the
    // restart has to come from the stored note.
    HomeRig::wait(rig.home->documents()->rename(*note.find("document"), "Team sync"));
    if (!place.isEmpty()) {
      const QString noteId = QString::fromStdString(note.find("document")->find("id")->as_string());
      // For "archived" the pieces join to {"archived":{"before":false,"value":true}}, which gives
      // the flag's present value along with the new one. The row with an empty place sends no
      // patch.
      const Value patch = *core::json::parse(R"({")" + place.toStdString() + R"(":{"before":false,"value":true}})");
      HomeRig::wait(rig.home->documents()->organize(noteId, patch));
    }

    rig.reopen();
    QVERIFY(spinUntil([&] { return !rig.controller().notes().empty(); }));
    const zelvan::ui::Note recording = rig.controller().notes().front();
    QCOMPARE(recording.id(), recordingId);
    // The recording's own title must still differ; otherwise the checks below would pass without
    // the note's title being looked up at all.
    QVERIFY(recording.title() != "Team sync");
    auto* view = static_cast<zelvan::ui::RecordingView*>(zelvan::ui::homeRecordingView(*rig.home, &rig.window));
    view->resize(900, 600);
    view->show();
    rig.controller().select(recording);
    zelvan::ui::RecordingListModel& rows = view->library()->model();
    // The row count is tested first because the list may still be empty, and the title may arrive
    // some turns after the row does.
    QVERIFY(spinUntil([&] { return rows.rowCount() == 1 && rows.index(0).data().toString() == "Team sync"; }));
    QVERIFY(rows.index(0).data(Qt::AccessibleTextRole).toString().startsWith("Team sync, "));
    // The heading may not exist until the selected recording has been drawn, so the pointer is
    // tested on each turn before its text is read.
    QVERIFY(spinUntil([&] { return view->detail()->heading() && view->detail()->heading()->text() == "Team sync"; }));

    HomeRig::wait(rig.home->openRecordingNote(recording));
    zelvan::ui::DocumentsWorkspaceState& workspace = rig.home->documentsWorkspace()->state();
    QVERIFY(spinUntil([&] { return !workspace.recordings().empty(); }));
    QCOMPARE(workspace.recordings().front().title(), QString("Team sync"));

    // A title the note list gives later (a rename on another device) shows
    // in the list already drawn.
    rig.home->takeListedTitles({{recordingId, QStringLiteral("Budget call")}});
    QVERIFY(spinUntil([&] { return rows.index(0).data().toString() == "Budget call"; }));
    delete view;
  }

  // "Keep" deletes nothing; "Delete" deletes, then empties the working folder.
  void deletesOnlyAfterAsking() {
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    const QString recordingId = rig.controller().selected()->id();
    RecordingActions actions(*rig.home, {});
    zelvan::ui::runDetached(actions.deleteRecording());
    QDialog* ask = rig.dialog("Delete this recording?");
    QVERIFY(ask);
    QVERIFY(desktop_testing::unnamedControls(ask).isEmpty());
    answer(ask, "Keep");
    // Gives a deletion started by mistake time to reach the log; checking straight after the click
    // could miss it.
    settle();
    QVERIFY(rig.logged("delete").empty());

    zelvan::ui::runDetached(actions.deleteRecording());
    answer(rig.dialog("Delete this recording?"), "Delete");
    // The cleanup follows the deletion, so once it is in the log the delete command must be there
    // too and can be counted without another wait.
    QVERIFY(spinUntil([&] { return !rig.logged("cleanup_scratch").empty(); }));
    const std::vector<Value> deleted = rig.logged("delete");
    QCOMPARE(deleted.size(), std::size_t(1));
    Value expected = Value::object();
    expected.set("op", "delete");
    expected.set("id", recordingId.toStdString());
    QCOMPARE(deleted[0], expected);
    QVERIFY(positionOf(rig.log(), "cleanup_scratch") > positionOf(rig.log(), "delete"));
    // The selection is dropped as the controller catches up with the deletion, so it is waited for
    // separately from the commands.
    QVERIFY(spinUntil([&] { return !rig.controller().selected(); }));
  }

  // The user's own title and notes are saved as a revision; a cancelled
  // dialog saves nothing.
  void savesTheUsersNotes() {
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    RecordingActions actions(*rig.home, {});
    const std::int64_t version = rig.controller().selected()->version();
    zelvan::ui::runDetached(actions.editNotes());
    QDialog* dialog = rig.dialog("Your notes");
    QVERIFY(dialog);
    QVERIFY(desktop_testing::unnamedControls(dialog).isEmpty());
    answer(dialog, "Cancel");
    settle();
    QCOMPARE(rig.controller().selected()->version(), version);

    zelvan::ui::runDetached(actions.editNotes());
    dialog = rig.dialog("Your notes");
    QVERIFY(dialog);
    named<QLineEdit>(dialog, "Title")->setText("Planning");
    named<QPlainTextEdit>(dialog, "Personal notes")->setPlainText("Bring the figures.");
    answer(dialog, "Save revision");
    // Title and notes go into one revision, so once the body has arrived the title can be compared
    // without a wait of its own.
    QVERIFY(spinUntil([&] { return rig.controller().selected()->body() == "Bring the figures."; }));
    QCOMPARE(rig.controller().selected()->title(), QStringLiteral("Planning"));
  }

  // A segment's correction is saved as the user's transcript revision; a
  // cancelled dialog or a segment that is not there saves nothing.
  void correctsATranscriptSegment() {
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    RecordingActions actions(*rig.home, {});
    // The recording has no transcript yet, so even index 0 is out of range and the action ends
    // without a dialog.
    HomeRig::wait(actions.correct(0));
    QVERIFY(!rig.anyDialog());

    const QString recordingId = rig.controller().selected()->id();
    // The transcript is given to the engine directly, marked as not the user's edit, which sets it
    // apart from the correction sent later.
    Value transcript = *core::json::parse(
        R"({"op":"set_transcript","model_id":"asr","now_ms":5,"user_edit":false,)"
        R"("segments":[{"start_ms":0,"end_ms":400,"text":"Hello there."},{"start_ms":500,"end_ms":900,"text":"Bye."}]})");
    transcript.set("id", recordingId.toStdString());
    HomeRig::wait(rig.notebook.backend->call(std::move(transcript)));
    // The call above went past the controller, which has to reload before its selected recording
    // shows the two segments.
    HomeRig::wait(rig.controller().refresh());
    QCOMPARE(rig.controller().selected()->segments().size(), std::size_t(2));

    // With two segments the valid indexes are 0 and 1, so 2 is the first one past the end.
    HomeRig::wait(actions.correct(2));
    QVERIFY(!rig.anyDialog());
    zelvan::ui::runDetached(actions.correct(0));
    QDialog* dialog = rig.dialog("Correct transcript");
    QVERIFY(dialog);
    QVERIFY(desktop_testing::unnamedControls(dialog).isEmpty());
    auto* field = dialog->findChild<QPlainTextEdit*>();
    QCOMPARE(field->toPlainText(), QStringLiteral("Hello there."));
    answer(dialog, "Cancel");
    settle();
    // The one command logged is the test's own from above, so the cancelled correction added none.
    QCOMPARE(rig.logged("set_transcript").size(), std::size_t(1));

    zelvan::ui::runDetached(actions.correct(0));
    dialog = rig.dialog("Correct transcript");
    QVERIFY(dialog);
    dialog->findChild<QPlainTextEdit*>()->setPlainText("Hello, there.");
    answer(dialog, "Save new revision");
    QVERIFY(spinUntil([&] { return rig.logged("set_transcript").size() == 2 && !rig.controller().busy(); }));
    const Value sent = rig.logged("set_transcript").back();
    // A correction sends the full list of segments, not just the changed one: the first carries
    // the new text, the second must go along unaltered or it would be lost from the new revision.
    QCOMPARE(*sent.find("user_edit"), Value(true));
    QCOMPARE(*sent.find("segments")->as_array()[0].find("text"), Value("Hello, there."));
    QCOMPARE(*sent.find("segments")->as_array()[1].find("text"), Value("Bye."));
  }

  // The program ends with a page or a question open: the event loop has
  // ended when the window's screens go. Every wait on the page's answer
  // still ends, answered no, and frees all the actions share (the views
  // here hold the token); nothing is asked of the engine.
  void aPageOpenAtTheProgramsEndLeavesNothing_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("Shared with me") << "shared library";
    QTest::newRow("the sharing page") << "sharing";
    QTest::newRow("the provider setup page") << "provider setup";
    QTest::newRow("the question before deleting") << "delete";
  }
  void aPageOpenAtTheProgramsEndLeavesNothing() {
    QFETCH(QString, action);
    HomeRig rig;
    QVERIFY(rig.record(1'000));
    const std::size_t deletes = rig.logged("delete").size();
    auto token = std::make_shared<int>(0);
    // Watches the token without keeping it alive. When it has expired, every copy of the views,
    // and so the state that holds them, has been freed.
    const std::weak_ptr<int> shared = token;
    {
      zelvan::ui::RecordingActionViews views;
      views.sharedLibrary = [token](zelvan::ui::SharedLibraryInputs, QWidget* parent) -> QWidget* {
        return new QLabel("Shared with me", parent);
      };
      views.sharingScreen = [token](zelvan::ui::SharingPageInputs, QWidget* parent) -> QWidget* {
        return new QLabel("Sharing", parent);
      };
      views.refreshSharing = [token] { return zelvan::ui::afterOneTurn(); };
      // Drops the test's own share, leaving the lambdas as the token's owners.
      token.reset();
      RecordingActions actions(*rig.home, std::move(views));
      if (action == "shared library") zelvan::ui::runDetached(actions.openSharedLibrary());
      if (action == "sharing") zelvan::ui::runDetached(actions.openSharing("note", "n1", std::nullopt));
      if (action == "provider setup") zelvan::ui::runDetached(actions.openProviderSetup());
      if (action == "delete") zelvan::ui::runDetached(actions.deleteRecording());
      // The action must be waiting on its dialog before the scope ends, so that the
      // RecordingActions object goes away in the middle of the action.
      QVERIFY(spinUntil([&] { return rig.anyDialog(); }));
    }
    // The actions object and the local views are gone, yet the token lives: the suspended action
    // holds the shared state by itself.
    QVERIFY(!shared.expired());

    zelvan::ui::endScreens(rig.window, rig.home);
    rig.home = nullptr;
    // Checked without spinning, because at the program's end there is no event loop left to finish
    // the cleanup on a later turn.
    QVERIFY(shared.expired());
    QVERIFY(rig.window.findChildren<QDialog*>().isEmpty());
    QCOMPARE(rig.logged("delete").size(), deletes);
  }

  void theCurrentLocalModel_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("current");
    // With no settings the model falls back to "gemma" and the processor choice to the GPU; the
    // two are joined by a colon.
    QTest::newRow("defaults") << "{}" << "gemma:gpu";
    QTest::newRow("on the processor") << R"({"use_gpu":false})" << "gemma:cpu";
    QTest::newRow("another model") << R"({"notes_model":"qwen","use_gpu":true})" << "qwen:gpu";
    // "gguf" stands alone without a suffix, even though the row also sets use_gpu to false.
    QTest::newRow("an installed desktop model") << R"({"notes_model":"gguf","use_gpu":false})" << "gguf";
    // A value that isn't a boolean counts as not set, so the text "no" doesn't turn the GPU off.
    QTest::newRow("not a flag") << R"({"use_gpu":"no"})" << "gemma:gpu";
  }
  void theCurrentLocalModel() {
    QFETCH(QString, settings);
    QFETCH(QString, current);
    QCOMPARE(RecordingActions::currentLocalModel(*core::json::parse(settings.toStdString())), current);
  }

  // The selector's inputs from the controller, and the pages it opens.
  void theProcessingSelectorAndItsPages() {
    HomeRig rig;
    zelvan::ui::RecordingActionViews views;
    // Declared before the actions, and filled through a reference held by the maker, so it has to
    // outlive every page opened in this test.
    std::vector<zelvan::ui::SharingPageInputs> sharing;
    views.sharingScreen = [&sharing](zelvan::ui::SharingPageInputs inputs, QWidget* parent) -> QWidget* {
      sharing.push_back(inputs);
      return new QLabel("Sharing", parent);
    };
    RecordingActions actions(*rig.home, views);
    const zelvan::ui::ProcessingSelectorInputs inputs = actions.processingSelectorInputs(true);
    QCOMPARE(inputs.currentLocalModel, RecordingActions::currentLocalModel(rig.controller().settings()));
    // The literal default applies just when the rig's settings hold neither key; with either one
    // present the expected value could be different.
    if (!rig.controller().settings().find("notes_model") && !rig.controller().settings().find("use_gpu"))
      QCOMPARE(inputs.currentLocalModel, QStringLiteral("gemma:gpu"));
    QVERIFY(!inputs.providersOffered);
    QVERIFY(inputs.enabled);
    QVERIFY(inputs.localModelChoices.empty());
    QVERIFY(actions.processingSelectorInputs().providersOffered);

    zelvan::ui::runDetached(actions.openProviderSetup());
    QDialog* setup = rig.dialog("OpenAI-compatible API");
    QVERIFY(setup);
    QVERIFY(desktop_testing::unnamedControls(setup).isEmpty());
    // Closing the page ends the action that waits on it, so it isn't left suspended beneath the
    // sharing page opened next.
    setup->reject();

    QPushButton* status = actions.sharingStatus("note", "n1", std::nullopt, &rig.window);
    // No sharingLabel maker was given, so the button falls back to the fixed label.
    QCOMPARE(status->text(), RecordingActions::kSharingLabel);
    status->click();
    QVERIFY(spinUntil([&] { return !sharing.empty(); }));
    QCOMPARE(sharing[0].kind, QStringLiteral("note"));
    QCOMPARE(sharing[0].id, QStringLiteral("n1"));
    QVERIFY(sharing[0].invitationsAllowed);

    // The documents workspace reaches the home's own actions.
    const zelvan::ui::DocumentsWorkspaceInputs& workspace = rig.home->documentsWorkspace()->state().inputs();
    QVERIFY(workspace.generateAction && workspace.sharingAction && workspace.sharedWithMeAction);
    auto* made = qobject_cast<QPushButton*>(workspace.sharingStatusMaker("note", "n2", std::nullopt, &rig.window));
    QVERIFY(made);
    QCOMPARE(made->text(), RecordingActions::kSharingLabel);
    workspace.sharedWithMeAction();
    QVERIFY(rig.anyDialog());
  }

  // The open note shows the home's processing selector above its generate
  // control (in a narrow window, in the "Generate notes…" sheet), the same
  // one after each change of the home and after a visit to the library; a
  // notebook's overview shows the one limited to this device, and asks the
  // workspace where processing runs.
  void theWorkspaceShowsTheHomesProcessingSelectors_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide") << kDesktop;
    QTest::newRow("narrow") << kNarrow;
  }
  void theWorkspaceShowsTheHomesProcessingSelectors() {
    QFETCH(QSize, size);
    HomeRig rig(size);
    zelvan::ui::DocumentsWorkspace* view = rig.home->documentsWorkspace();
    zelvan::ui::DocumentsWorkspaceState& workspace = view->state();
    // Finds a visible label by its object name. Hidden ones with the same name may exist beside
    // it, which is why the first match isn't simply taken.
    const auto shown = [&rig](const char* name) -> QLabel* {
      for (QLabel* label : rig.window.findChildren<QLabel*>(name)) {
        if (label->isVisible()) return label;
      }
      return nullptr;
    };
    // In the narrow window this has a side effect: it clicks the options button and so opens the
    // sheet that holds the selector. The sheet must be closed before the button is used again.
    const auto selectorOfTheNote = [&]() -> QLabel* {
      if (size == kNarrow) {
        auto* options = view->findChild<QAbstractButton*>("mobile-processing-options");
        if (!options || !options->isVisible()) return nullptr;
        options->click();
      }
      QLabel* selector = nullptr;
      // The result of the spin is ignored on purpose: on a timeout `selector` is still null, and
      // that is what the caller checks.
      spinUntil([&] { return (selector = shown("processing-selector")) != nullptr; });
      // In the narrow window the selector must sit in the sheet; window() gives its top-level
      // widget, which has to be a dialog.
      if (selector && size == kNarrow && !qobject_cast<QDialog*>(selector->window())) return nullptr;
      return selector;
    };
    HomeRig::wait(workspace.create());
    QVERIFY(spinUntil([&] { return workspace.openNoteId().has_value(); }));
    settle();
    // A QPointer becomes null when its object is deleted, so the later checks can tell a selector
    // that was kept from one that was destroyed and made again.
    const QPointer<QLabel> selector = selectorOfTheNote();
    QVERIFY(selector);
    QCOMPARE(selector->text(),
             "Local model " + RecordingActions::currentLocalModel(rig.controller().settings()));
    QCOMPARE(workspace.inputs().processingDescription, rig.controller().processingDescription());

    for (QDialog* dialog : rig.window.findChildren<QDialog*>()) dialog->reject();
    // Announces a change without making one, so the home updates its selector and has to answer
    // with the existing widget.
    emit rig.controller().changed();
    const QString note = *workspace.openNoteId();
    workspace.backToLibrary();
    settle();
    HomeRig::wait(workspace.select(note));
    settle();
    // Compares pointers, not texts: a new selector with the same wording would fail.
    QCOMPARE(selectorOfTheNote(), selector.data());
    for (QDialog* dialog : rig.window.findChildren<QDialog*>()) dialog->reject();

    zelvan::ui::Notebooks notebooks(rig.controller().backend(), rig.controller().clock());
    const zelvan::ui::NotebookFolder folder = HomeRig::wait(notebooks.create(QStringLiteral("Work")));
    HomeRig::wait(workspace.selectNotebook(zelvan::ui::NotebookSelection::of(folder.id())));
    QVERIFY(spinUntil([&] { return shown("local-processing-selector") != nullptr; }));
    QVERIFY(!shown("processing-selector"));
    // The note's selector is out of sight while the notebook's overview is shown, but it must not
    // have been deleted.
    QVERIFY(selector);
  }
};

ZELVAN_QT_TEST_MAIN(RecordingActionsTest)
#include "recording_actions_test.moc"
