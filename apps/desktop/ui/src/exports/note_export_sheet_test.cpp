// The export sheet: its form's choices and their checks over the scripted
// request interface, the export run with a fake save dialog, and one
// export through the real engine.
#include "exports/note_export_sheet.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "accessible_names.h"
#include "export_fixture.h"
#include "exports/note_export_history.h"
#include "fake_file_dialogs.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "watched_api.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::folderEntries;
using desktop_testing::FakeFileDialogs;
using desktop_testing::named;
using desktop_testing::settle;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::testing::WatchedApi;
using zelvan::ui::NoteExportDialog;
using zelvan::ui::NoteExportInputs;
using zelvan::ui::NoteExportSheet;
using zelvan::ui::NoteExportSheetState;
using zelvan::ui::StorageFailure;

namespace {

using desktop_testing::json;
using desktop_testing::text;

// Searches at any depth and skips empty texts. The result is a snapshot of strings, so tests call
// it again after each change instead of keeping label pointers.
QStringList labels(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // isVisibleTo(root) asks whether the label would show if root did, so labels in a hidden part
    // of the sheet are left out even though they still exist as children.
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}


// The size of a copy's content file being written, 0 when none.
qint64 contentSize(const QString& folder) {
  for (const QString& name : folderEntries(folder)) {
    // A prefix match is used because the rest of the temporary folder's name varies. QFileInfo
    // gives size 0 for a file that does not exist, so a folder without its content file yet also
    // counts as 0.
    if (name.startsWith(".quadrel-export-")) return QFileInfo(folder + "/" + name + "/content").size();
  }
  return 0;
}

// 187000 ms is 187 s, drawn as 3:07. With 42 timed segments it can be used for subtitles, and its
// audio can go into an ENEX file.
const char* kRecordingOne =
    R"({"kind":"recording","id":"r1","title":"Standup","state":"ready","duration_ms":187000,"timed_segments":42,"audio_available":true,"tracks":[]})";
// Has timed segments but no title and no available audio, so it is valid for subtitles and
// unresolved as an audio resource.
const char* kRecordingTwo =
    R"({"kind":"recording","id":"r2","state":"ready","duration_ms":59999,"timed_segments":3,"audio_available":false,"tracks":[]})";
// With zero timed segments this recording cannot be chosen for subtitles, although it is loaded
// and listed.
const char* kUntimed =
    R"({"kind":"recording","id":"r3","title":"Live","state":"recording","duration_ms":1000,"timed_segments":0,"audio_available":false,"tracks":[]})";
// The pair f1 and f2 differs in pdf_image: f1 can be shown in a PDF, while f2 below is available
// but can only go into formats that take files as they are, such as ENEX.
const char* kImage =
    R"({"kind":"attachment","id":"f1","file_name":"board.png","media_type":"image/png","bytes":1536,"available":true,"state":"ready","pdf_image":true})";
const char* kDocument =
    R"({"kind":"attachment","id":"f2","file_name":"plan.docx","bytes":10,"available":true,"state":"ready","pdf_image":false})";

}  // namespace

// Tests reach the sheet in two ways. Some answer a single waiting request by hand with release(),
// which fixes the moment a page arrives; others call standingEngine() first, so that every request
// of a whole export run is answered without further steps.
class NoteExportSheetTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init() before each test function and before each data row, so every row starts
  // with an empty request log, no queued dialog answers and permission granted. The sheets are
  // locals of the tests and are gone before the fakes they point to are replaced here.
  void init() {
    api_ = std::make_unique<FakeNotebookApi>();
    dialogs_ = std::make_unique<FakeFileDialogs>();
    allowed_ = true;
  }

  // The selection the engine renders, key for key.
  void selections_data() {
    QTest::addColumn<bool>("overview");
    QTest::addColumn<QString>("choices");
    QTest::addColumn<QString>("selection");
    // The expected values are compared as text, so the order of the keys counts as well as their
    // values. An empty choices column leaves the sheet in its initial state.
    QTest::newRow("note defaults")
        << false << QString()
        << R"({"document_id":"n1","format":"markdown","sections":["text","summary","actions","decisions","questions"],"timestamps":false,"speakers":false,"source_links":false,"attachment_ids":[],"audio_resources":[]})";
    // In overview mode the one id is written twice, as document_id and as notebook_id. The
    // defaults differ from a note's too: source links are on, and the mind map takes the place of
    // the text section.
    QTest::newRow("overview defaults")
        << true << QString()
        << R"({"document_id":"n1","notebook_id":"n1","note_appendices":false,"format":"markdown","sections":["summary","actions","decisions","questions","mind_map"],"timestamps":false,"speakers":false,"source_links":true,"attachment_ids":[],"audio_resources":[]})";
    // A subtitle format overrides the form: the chosen summary becomes the transcript section and
    // source_links goes from true to false, while speakers stays as chosen.
    QTest::newRow("subtitles")
        << false << R"({"format":"vtt","sections":["summary"],"recording_id":"r1","source_links":true,"speakers":true})"
        << R"({"document_id":"n1","format":"vtt","sections":["transcript"],"recording_id":"r1","timestamps":false,"speakers":true,"source_links":false,"attachment_ids":[],"audio_resources":[]})";
    // A PDF keeps the image and the map style but drops the audio that the same choices named.
    QTest::newRow("pdf mind map")
        << false << R"({"format":"pdf","sections":["mind_map","summary"],"map_style":"diagram","attachment_ids":["f1"],"audio_resources":[{"recording_id":"r1","track_id":null}]})"
        << R"({"document_id":"n1","format":"pdf","sections":["mind_map","summary"],"timestamps":false,"speakers":false,"source_links":false,"map_style":"diagram","attachment_ids":["f1"],"audio_resources":[]})";
    // The second audio entry has a number where the recording id should be a string. It is dropped
    // by itself, and the valid entry before it is kept.
    QTest::newRow("enex with audio and a scope")
        << false << R"({"format":"enex","sections":[],"recording_id":"r1","attachment_ids":["f1"],"audio_resources":[{"recording_id":"r1","track_id":null},{"recording_id":7}]})"
        << R"({"document_id":"n1","format":"enex","sections":[],"recording_id":"r1","timestamps":false,"speakers":false,"source_links":false,"attachment_ids":["f1"],"audio_resources":[{"recording_id":"r1","track_id":null}]})";
    QTest::newRow("json drops earlier resources")
        << false << R"({"format":"json","sections":["text"],"attachment_ids":["f1"],"audio_resources":[{"recording_id":"r1","track_id":null}]})"
        << R"({"document_id":"n1","format":"json","sections":["text"],"timestamps":false,"speakers":false,"source_links":false,"attachment_ids":[],"audio_resources":[]})";
  }
  void selections() {
    QFETCH(bool, overview);
    QFETCH(QString, choices);
    QFETCH(QString, selection);
    auto sheet = make(overview);
    // The options request is still unanswered here, so these rows also show that the selection is
    // built from the choices alone and does not wait for loaded items.
    if (!choices.isEmpty()) sheet->state().useChoices(json(choices.toStdString()));
    QCOMPARE(text(sheet->state().selection()), selection);
  }

  // Why a choice cannot be exported, the first rule that applies.
  void problems_data() {
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("choices");
    QTest::addColumn<QString>("problem");
    const QStringList two{kRecordingOne, kRecordingTwo, kImage, kDocument};
    QString many;
    // Builds the quoted ids f0 to f32, which is 33 and so one over the limit. Most of them are not
    // among the loaded items, yet the row expects the message about the limit: the count is
    // checked before availability.
    for (int i = 0; i < 33; ++i) many += QString(i ? "," : "") + QChar('"') + "f" + QString::number(i) + QChar('"');
    QTest::newRow("SRT with two timed recordings") << two << true << R"({"format":"srt"})"
                                                   << "Choose a recording with a timed transcript.";
    // This row and the next differ only in whether all pages are loaded. While pages remain, r9
    // may still turn up, so the user is asked to load more; once the list is complete, r9 counts
    // as unavailable.
    QTest::newRow("SRT chosen on an unloaded page")
        << two << false << R"({"format":"srt","recording_id":"r9"})"
        << "Load the remaining recordings to review your previous choice.";
    QTest::newRow("SRT chosen, gone") << two << true << R"({"format":"srt","recording_id":"r9"})"
                                      << "The previously chosen recording is unavailable. Choose a recording.";
    QTest::newRow("SRT untimed") << QStringList{kUntimed} << true << R"({"format":"srt","recording_id":"r3"})"
                                 << "The previously chosen recording is unavailable. Choose a recording.";
    // r2 has no available audio and is still accepted, since subtitles need timed segments and not
    // the sound.
    QTest::newRow("SRT valid") << two << true << R"({"format":"srt","recording_id":"r2"})" << QString();
    QTest::newRow("33 PDF images") << two << true << R"({"format":"pdf","sections":["summary"],"attachment_ids":[)" + many + "]}"
                                   << "Choose up to 32 images per PDF.";
    // Markdown needs at least one section. The next two rows show the looser rule for PDF and
    // ENEX, where a resource can stand in for the sections: ENEX with no section and one audio
    // track passes.
    QTest::newRow("Markdown without sections")
        << two << true << R"({"format":"markdown","sections":[]})" << "Choose at least one content section.";
    QTest::newRow("PDF without content") << two << true << R"({"format":"pdf","sections":[]})"
                                         << "Choose content or at least one resource.";
    QTest::newRow("ENEX with one audio, no sections")
        << two << true << R"({"format":"enex","sections":[],"audio_resources":[{"recording_id":"r1","track_id":null}]})"
        << QString();
    QTest::newRow("scope not loaded yet") << two << false << R"({"format":"markdown","sections":["text"],"recording_id":"r9"})"
                                          << "Load the remaining recordings to review the recording scope.";
    QTest::newRow("scope gone") << two << true << R"({"format":"markdown","sections":["text"],"recording_id":"r9"})"
                                << "The previously chosen recording is unavailable. Review the recording scope.";
    // f2 is loaded and available, but its pdf_image is false, so for a PDF it counts as
    // unavailable. The same id passes in the ENEX row that follows.
    QTest::newRow("PDF with a file that is no image")
        << two << true << R"({"format":"pdf","sections":["text"],"attachment_ids":["f2"]})"
        << "Some previously chosen resources are unavailable. Remove them or choose available resources.";
    QTest::newRow("ENEX takes that file") << two << true
                                          << R"({"format":"enex","sections":["text"],"attachment_ids":["f2"]})" << QString();
    // r2 itself is on the loaded page, but without available audio. While more pages remain, the
    // unresolved choice asks for loading and is not yet called unavailable.
    QTest::newRow("ENEX audio not loaded yet")
        << two << false << R"({"format":"enex","sections":["text"],"audio_resources":[{"recording_id":"r2","track_id":null}]})"
        << "Load the remaining resources to review your previous choices.";
    QTest::newRow("JSON ignores resources")
        << two << true << R"({"format":"json","sections":["text"],"attachment_ids":["gone"]})" << QString();
  }
  void problems() {
    QFETCH(QStringList, items);
    QFETCH(bool, complete);
    QFETCH(QString, choices);
    QFETCH(QString, problem);
    auto sheet = make(false);
    // A next of 3 means that more pages follow, and null that the list is complete. The page has
    // to be taken in before the choices are applied, because the expected problem depends on both.
    api_->release("export", "options", page(items, complete ? "null" : "3"));
    QTRY_VERIFY(!sheet->state().loading());
    sheet->state().useChoices(json(choices.toStdString()));
    // An empty string in the problem column stands for no problem, here and in the two comparisons
    // below: the button is enabled exactly then, and a missing label reads as empty.
    QCOMPARE(sheet->state().selectionProblem().value_or(QString()), problem);
    auto* deliver = sheet->findChild<QPushButton*>("export-deliver");
    QCOMPARE(deliver->isEnabled(), problem.isEmpty());
    auto* shown = sheet->findChild<QLabel*>("export-selection-problem");
    QCOMPARE(shown ? shown->text() : QString(), problem);
    // Run for every row, so the check for unnamed controls covers the form in each format and in
    // each problem state of the table.
    QVERIFY2(desktop_testing::unnamedControls(sheet.get()).isEmpty(),
             qPrintable(desktop_testing::unnamedControls(sheet.get()).join(',')));
  }

  // A file a PDF cannot show reads the same line whether it is chosen or
  // not; left out, its box is disabled; chosen, it stays enabled so that it
  // can be removed.
  void aFileAPdfCannotShowReadsOneLine() {
    auto sheet = make(false);
    api_->release("export", "options", page({kRecordingOne, kImage, kDocument}, "null"));
    QTRY_VERIFY(!sheet->state().loading());
    const QString line = QStringLiteral("Not supported in PDF. Deselect this file or choose ENEX.");
    for (const bool chosen : {false, true}) {
      sheet->state().useChoices(json(chosen ? R"({"format":"pdf","sections":["text"],"attachment_ids":["f2"]})"
                                            : R"({"format":"pdf","sections":["text"]})"));
      // Looked up again in each pass, because the form is drawn anew when the choices change and a
      // box from the pass before may be gone.
      auto* box = sheet->findChild<QCheckBox*>("export-attachment-f2");
      QVERIFY(box);
      QCOMPARE(box->isChecked(), chosen);
      QCOMPARE(box->isEnabled(), chosen);
      // Counts the line instead of asking whether it is there, so that a second copy of it would
      // be noticed.
      QCOMPARE(labels(sheet.get()).count(line), 1);
    }
    // In ENEX the file can be included, and the line goes.
    sheet->state().useChoices(json(R"({"format":"enex","sections":["text"]})"));
    QVERIFY(!labels(sheet.get()).contains(line));
  }

  // Pages of choices: a repeated id moves to the end; the only recording
  // with a timed transcript is chosen for subtitles once all are loaded.
  void loadingChoices() {
    auto sheet = make(false);
    NoteExportSheetState& s = sheet->state();
    api_->release("export", "options", page({kRecordingOne, kImage}, "5", 2));
    QTRY_VERIFY(!s.loading());
    // r1 is the only timed recording so far, but a next of 5 says that another page exists.
    // Choosing now could be wrong if that page held a second one, so nothing is chosen.
    QCOMPARE(s.subtitleRecording(), std::optional<QString>());
    // Markdown shows no footer; ENEX lists the resources above it.
    QVERIFY(!named<QPushButton>(sheet.get(), "Load more recordings and files"));
    s.setFormat("enex");
    named<QPushButton>(sheet.get(), "Load more recordings and files")->click();
    // The second page repeats r1 after r3. The first copy of r1 gives way to the later one, which
    // turns r1, f1 into f1, r3, r1.
    api_->release("export", "options", page({kUntimed, kRecordingOne}, "null", 1));
    QTRY_VERIFY(!s.loading());
    QStringList ids;
    for (const Value& item : s.items()) ids << QString::fromStdString(item.find("id")->as_string());
    QCOMPARE(ids, (QStringList{"f1", "r3", "r1"}));
    // Unreadable entries add up over the pages: 2 from the first and 1 from the second.
    QCOMPARE(s.unreadable(), 3);
    // Now that the list is complete, r1 is the single candidate, because r3 has no timed segments.
    QCOMPARE(s.subtitleRecording(), std::optional<QString>("r1"));
    QCOMPARE(api_->texts(),
             (QStringList{R"({"op":"export","command":{"action":"options","document_id":"n1","after":null,"limit":50}})",
                          R"({"op":"export","command":{"action":"options","document_id":"n1","after":5,"limit":50}})"}));
    // The rows with duration and segment count belong to the recording choice of a subtitle
    // format, so the format is switched before the labels are read.
    s.setFormat("srt");
    QVERIFY(labels(sheet.get()).contains(QString::fromUtf8("3:07 \u00B7 42 timed segments")));
    QVERIFY(labels(sheet.get()).contains("Recording in progress"));
    QVERIFY(labels(sheet.get()).contains("Some saved choices could not be read. Available choices are shown."));
    QCOMPARE(s.selectionProblem(), std::optional<QString>());

    // Two timed recordings: none is chosen.
    auto two = make(false);
    // The earlier sheet shares this fake but has no request waiting, so this page goes to the new
    // sheet.
    api_->release("export", "options", page({kRecordingOne, kRecordingTwo}, "null"));
    QTRY_VERIFY(!two->state().loading());
    QCOMPARE(two->state().subtitleRecording(), std::optional<QString>());
  }

  void durations_data() {
    QTest::addColumn<std::optional<double>>("ms");
    QTest::addColumn<QString>("shown");
    QTest::newRow("3:07") << std::optional<double>(187000) << "3:07";
    // 59999 ms is cut to 59 whole seconds; rounding would give 1:00.
    QTest::newRow("0:59") << std::optional<double>(59999) << "0:59";
    // Minutes run on past 59, since the form has no hours: 3600000 ms is 3600 s, or 60 minutes.
    QTest::newRow("60:00") << std::optional<double>(3600000) << "60:00";
    QTest::newRow("none") << std::optional<double>() << "0:00";
  }
  void durations() {
    QFETCH(std::optional<double>, ms);
    QFETCH(QString, shown);
    QCOMPARE(NoteExportSheetState::duration(ms), shown);
  }

  // The overview offers Markdown and PDF and its five sections, and loads
  // no choices.
  void overviewMode() {
    auto sheet = make(true);
    // Read straight after construction. In overview mode the form is complete without the engine,
    // which is also why Save can be enabled below with no page loaded.
    QCOMPARE(api_->texts(), QStringList());
    auto* format = sheet->findChild<QComboBox*>("export-format-markdown");
    QVERIFY(format);
    QStringList offered;
    for (int i = 0; i < format->count(); ++i) offered << format->itemText(i);
    QCOMPARE(offered, (QStringList{"Markdown", "PDF"}));
    QStringList sections;
    for (QCheckBox* box : sheet->findChildren<QCheckBox*>()) {
      // The prefix keeps out the other check boxes of the form, such as the one for appendices, so
      // only the sections are compared.
      if (box->objectName().startsWith("export-section-")) sections << box->text();
    }
    QCOMPARE(sections, (QStringList{"Summary", "Action items", "Decisions", "Open questions", "Mind map"}));
    QVERIFY(named<QCheckBox>(sheet.get(), "Include per-note appendices"));
    QVERIFY(named(sheet.get(), "Save file")->isEnabled());
    QVERIFY(labels(sheet.get()).contains("Export overview"));
  }

  // The export runs that end without a file: a cancelled dialog, a refusal
  // of the engine, a copy that cannot start.
  void runsWithoutAFile_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("shown");
    // The file has been rendered by the time the dialog is cancelled, so the run still records its
    // outcome and releases the rendered copy. The second authorize is absent because no copy
    // starts.
    QTest::newRow("dialog cancelled")
        << "cancel" << QStringList{"export/authorize", "export/render", "export/finish", "export/release"}
        << "Export cancelled. No file was delivered by this export.";
    // The refusal comes on the first request. Nothing has been rendered, so there is nothing to
    // finish or release, and no save dialog opens.
    QTest::newRow("keep on device") << "keep" << QStringList{"export/authorize"}
                                    << "Export is disabled by Keep notes on this device.";
    // Here a path was chosen, so permission is asked again before the copy. The copy then fails
    // because its parent folder does not exist, and the run is recorded as failed instead of
    // cancelled.
    QTest::newRow("no temporary folder")
        << "folder"
        << QStringList{"export/authorize", "export/render", "export/authorize", "export/finish", "export/release"}
        << "Export could not finish. Your note is retained. Try again when the destination is available.";
  }
  void runsWithoutAFile() {
    QFETCH(QString, ending);
    QFETCH(QStringList, requests);
    QFETCH(QString, shown);
    QTemporaryDir folder;
    standingEngine(folder, false);
    // Set after the standing answers, so that it replaces the permission that standingEngine()
    // grants.
    if (ending == "keep") {
      api_->refuse("export", "authorize", StorageFailure("local_only", "Export is disabled by Keep notes on this device."));
    }
    dialogs_->queue(ending == "folder" ? std::optional<QString>(folder.filePath("missing/out.pdf")) : std::nullopt);
    auto sheet = make(false);
    QTRY_VERIFY(!sheet->state().loading());
    sheet->state().setFormat("pdf");
    // Drops the options request sent while loading, so that the log holds the export run alone.
    api_->clearLog();
    named(sheet.get(), "Save file")->click();
    QTRY_VERIFY(!sheet->state().busy());
    QCOMPARE(api_->names(), requests);
    QVERIFY2(labels(sheet.get()).contains(shown), qPrintable(labels(sheet.get()).join('|')));
    // The refused run opened no dialog and sent no finish, so both lookups below would be out of
    // range for it.
    if (ending != "keep") {
      QCOMPARE(dialogs_->requests().at(0).title, QString("Save exported note"));
      // The rendered answer carries no suggested name, so the sheet falls back to a default one
      // with the chosen format's ending, although the rendered file itself ends in .md.
      QCOMPARE(dialogs_->requests().at(0).detail, QString("quadrel.pdf"));
      // names() and texts() run in parallel, one entry per request. The order was compared above,
      // so the position of finish in the expected list also finds its text.
      const QString finish = api_->texts().at(requests.indexOf("export/finish"));
      QVERIFY2(finish.contains(ending == "cancel" ? R"("outcome":"cancelled","destination":"Export cancelled")"
                                                  : R"("outcome":"failed","destination":"Chosen folder")"),
               qPrintable(finish));
    }
    QCOMPARE(folderEntries(folder.path()), QStringList{"rendered.md"});
    // The key rises by one for each of these endings, including the run that was refused before
    // rendering.
    QCOMPARE(sheet->state().historyKey(), 1);
  }

  // Permission withdrawn mid-copy stops it at the next slice: no target,
  // no temporary folder, the paused message.
  void withdrawnMidCopy() {
    QTemporaryDir folder;
    standingEngine(folder, true);
    // Withdrawn once the first slice is on disk.
    auto sheet = make(false, [&] { return contentSize(folder.path()) < 65536; });
    QTRY_VERIFY(!sheet->state().loading());
    dialogs_->queue(folder.filePath("out.md"));
    named(sheet.get(), "Save file")->click();
    QTRY_VERIFY(!sheet->state().busy());
    QCOMPARE(sheet->state().error(),
             std::optional<QString>("Export is paused by your current privacy or recording choice."));
    QCOMPARE(folderEntries(folder.path()), QStringList{"rendered.md"});
    // Stopping inside the copy must record one outcome, neither none nor a second one from the
    // clean-up.
    QCOMPARE(api_->names().count("export/finish"), 1);
    QCOMPARE(api_->texts().filter(R"("outcome":"failed")").size(), 1);
  }

  // While an export runs nothing closes the dialog or changes the tab.
  void busyHoldsTheDialog() {
    QTemporaryDir folder;
    standingEngine(folder, false);
    NoteExportDialog dialog(inputs(false), nullptr);
    dialog.show();
    NoteExportSheet* sheet = dialog.sheet();
    QTRY_VERIFY(!sheet->state().loading());
    named(sheet, "Save file")->click();
    // No answer was queued, so the fake dialog stays open and holds the run in its busy state
    // until answer() is called below.
    QTRY_VERIFY(dialogs_->open());
    QVERIFY(sheet->state().busy());
    auto* close = named<QToolButton>(sheet, "Close export");
    QVERIFY(close && !close->isEnabled());
    QVERIFY(!named(sheet, "History")->isEnabled());
    QVERIFY(named(sheet, "Preparing\u2026"));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    // Escape reaches a QDialog through reject(). The direct call covers code that asks the dialog
    // to close without a key press.
    dialog.reject();
    QVERIFY(dialog.isVisible());
    // The tab button is disabled, but the state has to refuse the change itself, since it can be
    // called without the button.
    sheet->state().setTab(1);
    QCOMPARE(sheet->state().tab(), 0);
    // Cancelling only marks the run, which is still waiting for the file dialog. When that returns
    // a path, the run sees the mark and ends without writing there, so a valid answer is given on
    // purpose.
    named(sheet, "Cancel export")->click();
    QVERIFY(named(sheet, "Cancelling\u2026"));
    dialogs_->answer(folder.filePath("out.md"));
    QTRY_VERIFY(!sheet->state().busy());
    QVERIFY(labels(sheet).contains("Export cancelled. No file was delivered by this export."));
    QVERIFY(!QFile::exists(folder.filePath("out.md")));
    // The same key now closes the dialog, which shows that the hold ends with the run.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
  }

  // By the keyboard: Space on "Save file", and Enter on a content box (the
  // sheet's default button answers it, as in a dialog), open the file
  // dialog; shut with no file, it gives the focus back to the control that
  // had it.
  void theKeysAroundTheFileDialog_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    QTest::newRow("Space on Save file") << "Save file" << int(Qt::Key_Space);
    // This control is given by object name and the one above by accessible name; the find function
    // below tries the object name first.
    QTest::newRow("Return on a content box") << "export-section-transcript" << int(Qt::Key_Return);
  }
  void theKeysAroundTheFileDialog() {
    QFETCH(QString, control);
    QFETCH(int, key);
    QTemporaryDir folder;
    standingEngine(folder, false);
    NoteExportDialog dialog(inputs(false), nullptr);
    dialog.show();
    // Keyboard focus follows the active window, so without an active dialog focusWidget() could
    // not be relied on in the checks below.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    NoteExportSheet* sheet = dialog.sheet();
    QTRY_VERIFY(!sheet->state().loading());
    // The content's boxes are made anew as the sheet redraws: each look
    // finds the one shown.
    const auto find = [sheet, control]() -> QWidget* {
      if (auto* box = sheet->findChild<QCheckBox*>(control)) return box;
      return named(sheet, control);
    };
    QWidget* pressed = find();
    QVERIFY2(pressed, qPrintable(control));
    // Tab comes to the content through the tabs, buttons of their own that
    // take the default while they have the focus.
    named(sheet, "Export")->setFocus(Qt::TabFocusReason);
    pressed->setFocus(Qt::TabFocusReason);
    // Counted before the key press so that the check below can require exactly one more dialog. A
    // key handled by both the box and the default button would otherwise go unnoticed.
    const qsizetype asked = dialogs_->requests().size();
    QTest::keyClick(pressed, Qt::Key(key));
    QTRY_VERIFY(dialogs_->open());
    QCOMPARE(dialogs_->requests().size(), asked + 1);
    dialogs_->answer(std::nullopt);
    QTRY_VERIFY(!sheet->state().busy());
    settle();
    QVERIFY(dialog.isVisible());
    QVERIFY(labels(sheet).contains("Export cancelled. No file was delivered by this export."));
    // Checked first because the comparison below would also pass if there were no focus and find()
    // returned null.
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget(), find());
  }

  // A sheet that goes away while its save dialog is open records the
  // export as cancelled and releases it, and writes nothing.
  void theSheetGoesAwayMidRun() {
    QTemporaryDir folder;
    standingEngine(folder, false);
    auto sheet = make(false);
    QTRY_VERIFY(!sheet->state().loading());
    named(sheet.get(), "Save file")->click();
    QTRY_VERIFY(dialogs_->open());
    // Destroys the sheet while its export is suspended in the file dialog. The log is cleared
    // afterwards, so it holds what the run sends once the dialog is answered.
    sheet.reset();
    api_->clearLog();
    dialogs_->answer(folder.filePath("out.md"));
    // The answer names a usable path, but the run finds its sheet gone and treats it as a
    // cancellation. It must still send both requests, or the rendered copy would stay with the
    // engine.
    QTRY_COMPARE(api_->names(), (QStringList{"export/finish", "export/release"}));
    QVERIFY(api_->texts().at(0).contains(R"("outcome":"cancelled")"));
    QCOMPARE(folderEntries(folder.path()), QStringList{"rendered.md"});
  }

  // Not allowed: the paused notice, no Save, the history still opens.
  void notAllowed() {
    QTemporaryDir folder;
    standingEngine(folder, false);
    // Set before the sheet is made. The permission function reads this field at each call, but
    // views already drawn change only after allowedChanged() or another update.
    allowed_ = false;
    auto sheet = make(false);
    QTRY_VERIFY(!sheet->state().loading());
    QVERIFY(labels(sheet.get()).contains(
        "Export is paused by your privacy or recording choice. Your note stays on this device."));
    QVERIFY(!named(sheet.get(), "Save file")->isEnabled());
    named(sheet.get(), "History")->click();
    // The history is built when its tab is first opened; until then history() is null.
    QVERIFY(sheet->history());
    QTRY_VERIFY(!sheet->history()->state().loading());
    QVERIFY(desktop_testing::unnamedControls(sheet.get()).isEmpty());
    // One of the two shows at a time: a screen reader hears which.
    QVERIFY(named(sheet.get(), "History")->isChecked());
    QCOMPARE(desktop_testing::notAnnouncedAsChoices({named(sheet.get(), "Export"), named(sheet.get(), "History")}),
             QStringList());
  }

  // By the keyboard: Space on a content box ticks it and the focus stays on
  // it (the form is drawn anew); Tab walks the sheet in reading order, with
  // "Save file" after the form, through named controls only, the same on
  // every pass.
  void keyboardKeepsTheChoice() {
    NoteExportDialog dialog(inputs(false), nullptr);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    NoteExportSheet* sheet = dialog.sheet();
    api_->release("export", "options", page({kRecordingOne}, "null"));
    QTRY_VERIFY(!sheet->state().loading());
    named(sheet, "Close export")->setFocus(Qt::TabFocusReason);
    // The widget's own accessible name comes first, then the one Qt derives, for instance from a
    // button's text. No focus gives a marker instead of an empty string, because an empty string
    // here means a control without a name.
    const auto nameOf = [](QWidget* widget) {
      if (!widget) return QStringLiteral("(nothing)");
      if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      return accessible ? accessible->text(QAccessible::Name) : QString();
    };
    const auto pass = [&] {
      QStringList names;
      // The limit of 40 steps ends the walk even if Tab never returns to its start. Normally it
      // stops when the next control is the close button, so the list holds one full round without
      // repeating the first name.
      for (int step = 0; step < 40; ++step) {
        QWidget* focused = QApplication::focusWidget();
        names << nameOf(focused);
        QTest::keyClick(focused, Qt::Key_Tab);
        if (nameOf(QApplication::focusWidget()) == "Close export") break;
      }
      return names;
    };
    const QStringList first = pass();
    QCOMPARE(first.mid(0, 4), (QStringList{"Close export", "Export", "History", "File format"}));
    QCOMPARE(first.last(), QStringLiteral("Save file"));
    QVERIFY2(!first.contains(QString()), qPrintable(first.join('|')));
    QVERIFY(first.indexOf("Transcript") > first.indexOf("File format"));
    QVERIFY(first.indexOf("Include source links") < first.indexOf("Save file"));

    auto* transcript = sheet->findChild<QCheckBox*>("export-section-transcript");
    QVERIFY(transcript && !transcript->isChecked());
    transcript->setFocus(Qt::TabFocusReason);
    QTest::keyClick(transcript, Qt::Key_Space);
    settle();
    QVERIFY(sheet->state().chosenSections().contains("transcript"));
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused);
    // Compared by object name, because the redraw may have destroyed the box that the transcript
    // pointer refers to.
    QCOMPARE(focused->objectName(), QStringLiteral("export-section-transcript"));
    QVERIFY(static_cast<QCheckBox*>(focused)->isChecked());
    // The box made anew is where the focus is; Space unticks it again.
    QTest::keyClick(focused, Qt::Key_Space);
    settle();
    QVERIFY(!sheet->state().chosenSections().contains("transcript"));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("export-section-transcript"));
    QVERIFY(dialog.isVisible());

    // After the redraws the order is the same.
    named(sheet, "Close export")->setFocus(Qt::TabFocusReason);
    QCOMPARE(pass(), first);
  }

  void dialogSizes_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("dialog");
    // 720 lies within 320 to 820, so the height is 720 - 64 = 656.
    QTest::newRow("desktop") << QSize(1280, 720) << QSize(700, 656);
    // 1400 is clamped to 820 before the subtraction, which gives 756. In the next row 300 is
    // raised to 320, which gives 256.
    QTest::newRow("tall") << QSize(1280, 1400) << QSize(700, 756);
    QTest::newRow("short") << QSize(800, 300) << QSize(700, 256);
    // One pixel below the 600 limit, so neither the fixed width nor the height rule applies and
    // the dialog fills the window.
    QTest::newRow("narrow") << QSize(599, 900) << QSize(599, 900);
  }
  void dialogSizes() {
    QFETCH(QSize, window);
    QFETCH(QSize, dialog);
    QCOMPARE(NoteExportDialog::sizeFor(window), dialog);
  }

  // Through the real engine: the note's choices load, "Save file" renders
  // the default selection, the dialog suggests the engine's name, the copy
  // is checked slice by slice, recorded and released, and History shows it.
  void overTheRealEngine() {
    desktop_testing::EngineNote note;
    QTemporaryDir chosen;
    zelvan::ui::NotebookBackend* backend = note.backend.get();
    const std::string& id = note.id;

    WatchedApi watched(*backend);
    QStringList leftBehind;
    // Lists the target folder at every authorize request, the points at which the run asks whether
    // it may go on. The names are collected here and checked after the run. The function refers to
    // the list and the folder, so both are declared before the dialog and outlive it.
    watched.onRequest = [&](const Value& request) {
      if (zelvan::ui::workClassNames(request).second != "authorize") return;
      for (const QString& name : folderEntries(chosen.path())) leftBehind << name;
    };
    // Only the engine and the note's id are replaced; the file dialogs, the clock and the
    // permission are still the test's own.
    NoteExportInputs in = inputs(false);
    in.backend = &watched;
    in.documentId = QString::fromStdString(id);
    NoteExportDialog dialog(in, nullptr);
    dialog.show();
    NoteExportSheet* sheet = dialog.sheet();
    QTRY_VERIFY(!sheet->state().loading());
    const QString target = chosen.filePath("budget.md");
    dialogs_->queue(target);
    named(sheet, "Save file")->click();
    QTRY_VERIFY(!sheet->state().busy());
    QVERIFY2(!sheet->state().error(), qPrintable(sheet->state().error().value_or(QString())));
    // The first authorize comes before rendering and the other three after it, around the copy. No
    // request follows release.
    QCOMPARE(watched.names(),
             (QStringList{"export/options", "export/authorize", "export/render", "export/authorize", "export/authorize",
                          "export/authorize", "export/finish", "export/release"}));
    QCOMPARE(watched.commands("options").at(0),
             QString(R"({"action":"options","document_id":")" + in.documentId + R"(","after":null,"limit":50})"));
    // Compared only up to now_ms, so that the expected text does not depend on the time value.
    const QString render = watched.commands("render").at(0);
    QVERIFY2(render.startsWith(R"({"action":"render","selection":{"document_id":")" + in.documentId +
                               R"(","format":"markdown","sections":["text","summary","actions","decisions","questions"],"timestamps":false,"speakers":false,"source_links":false,"attachment_ids":[],"audio_resources":[]},"now_ms":)"),
             qPrintable(render));
    QVERIFY2(watched.commands("finish").at(0).contains(R"("outcome":"saved","destination":"Chosen folder")"),
             qPrintable(watched.commands("finish").at(0)));
    QVERIFY(dialogs_->requests().at(0).detail.endsWith(".md"));
    // The format's key is markdown but the file ending is md, so a name built from the key would
    // be wrong; this also rules out the default name.
    QVERIFY(dialogs_->requests().at(0).detail != "quadrel.markdown");
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().contains("Ship in May"));
    // The exact list shows both that the target is there and that the temporary folder is gone.
    QCOMPARE(folderEntries(chosen.path()), QStringList{"budget.md"});
    // Before the rename only the temporary folder was there.
    for (const QString& name : leftBehind) QVERIFY2(name.startsWith(".quadrel-export-"), qPrintable(name));
    QVERIFY(labels(sheet).contains("File saved to your chosen folder."));

    named(sheet, "History")->click();
    QTRY_VERIFY(sheet->history() && !sheet->history()->state().loading());
    QVERIFY2(labels(sheet->history()).contains("Markdown") && labels(sheet->history()).contains("Saved to folder"),
             qPrintable(labels(sheet->history()).join('|')));
    QVERIFY(desktop_testing::unnamedControls(sheet).isEmpty());
    dialog.close();
  }

 private:
  // The inputs hold plain pointers into this object, so a sheet made from them must not outlive
  // the test function that made it. Without a permission function of its own, a test gets one that
  // reads allowed_ at each call.
  NoteExportInputs inputs(bool overview, std::function<bool()> allowed = {}) {
    NoteExportInputs in;
    in.backend = api_.get();
    in.clock = &clock_;
    in.dialogs = dialogs_.get();
    in.documentId = "n1";
    in.overview = overview;
    in.allowed = allowed ? std::move(allowed) : std::function<bool()>([this] { return allowed_; });
    return in;
  }
  // Returns without answering the options request. A note's sheet is therefore still loading
  // unless standing answers were set before, and tests wait for loading() to turn false.
  std::unique_ptr<NoteExportSheet> make(bool overview, std::function<bool()> allowed = {}) {
    auto sheet = std::make_unique<NoteExportSheet>(inputs(overview, std::move(allowed)));
    sheet->resize(700, 900);
    sheet->show();
    return sheet;
  }
  // The items and next are pasted in as JSON text, which lets next be either null or a number.
  static Value page(const QStringList& items, const char* next, int unreadable = 0) {
    return json((R"({"items":[)" + items.join(',') + R"(],"unreadable":)" + QString::number(unreadable) +
                 R"(,"next":)" + next + "}")
                    .toStdString());
  }
  // Standing answers of the whole family, rendering to a file of the
  // folder (of 300 KB when large).
  void standingEngine(QTemporaryDir& folder, bool large) {
    // QVERIFY leaves only the function it stands in, so this helper returns void and a failure
    // here does not stop the calling test by itself.
    QFile rendered(folder.filePath("rendered.md"));
    QVERIFY(rendered.open(QIODevice::WriteOnly));
    rendered.write(QByteArray(large ? 300'000 : 10, 'x'));
    rendered.close();
    Value prepared = json(R"({"id":"e1","bytes":10,"skipped_subtitle_segments":0})");
    // Set on the value instead of written into the literal, so that the path needs no escaping.
    // The copy reads from this file, which lies in the same folder the tests inspect; that is why
    // rendered.md is in their expected lists.
    prepared.set("path", rendered.fileName().toStdString());
    api_->answer("export", "options", json(R"({"items":[],"unreadable":0,"next":null})"));
    api_->answer("export", "history", json(R"({"events":[],"unreadable":0,"next":null})"));
    api_->answer("export", "authorize", json(R"({"allowed":true})"));
    api_->answer("export", "render", prepared);
    api_->answer("export", "finish", json("{}"));
    api_->answer("export", "release", json(R"({"released":true})"));
  }

  std::unique_ptr<FakeNotebookApi> api_;
  std::unique_ptr<FakeFileDialogs> dialogs_;
  // A fixed start time keeps the runs independent of the real date. It is not renewed by init().
  channel::FakeClock clock_{1'700'000'000'000};
  bool allowed_ = true;
};

// Supplies the program's entry point for this class. The moc include after it is needed because a
// class with Q_OBJECT is defined in a source file and not in a header.
ZELVAN_QT_TEST_MAIN(NoteExportSheetTest)
#include "note_export_sheet_test.moc"
