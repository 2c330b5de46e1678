// The sources dialog of a task over a scripted loader and once over the real
// engine, and opened from a card of the task board.
#include "tasks/task_sources_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "tasks/tasks.h"
#include "tasks/tasks_board.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::NoteTask;
using zelvan::ui::StorageFailure;
using zelvan::ui::TaskSourcesDialog;

namespace {

using desktop_testing::json;

using desktop_testing::settle;

using desktop_testing::shownTexts;

// The labels of the buttons under `root`, in the order findChildren() gives them. isVisibleTo()
// asks whether a button shows whenever its root does. "Close" is dropped here, so the expected
// lists leave it out as well.
QStringList shownButtons(QWidget* root) {
  QStringList out;
  for (QPushButton* button : root->findChildren<QPushButton*>()) {
    if (button->isVisibleTo(root) && button->text() != "Close") out << button->text();
  }
  return out;
}

// `document` is spliced in as raw JSON: the caller passes the quotes for a text, and a bare null
// for a task without a note.
NoteTask generatedTask(std::string_view document) {
  return NoteTask(json(std::string(R"({"id":"T","title":"Send the notes","status":"todo","document_id":)") +
                       std::string(document) + "}"));
}

using desktop_testing::text;

// A dialog whose loader is the scripted engine's "sources" request.
struct Sources {
  // Declared before the dialog, which is therefore destroyed first: its actions write into the two
  // lists below. The loader holds its own share of the fake engine.
  std::shared_ptr<FakeNotebookApi> api = std::make_shared<FakeNotebookApi>();
  QStringList opened;
  QStringList played;
  std::unique_ptr<TaskSourcesDialog> dialog;

  // Returns with the dialog shown and its request still unanswered, so that a test chooses the
  // answer with release() or fail(). Both actions capture `this`, so the object has to stay where
  // it was built.
  Sources(std::string_view document = R"("N")", bool canPlay = true) {
    auto loader = [api = api]() -> QCoro::Task<Value> {
      Value request = json(R"({"op":"tasks","command":{"action":"sources","id":"T"}})");
      return api->call(std::move(request));
    };
    // Left empty when `canPlay` is false; an empty function is how the dialog learns that no
    // segment can be played.
    TaskSourcesDialog::SourceAction play;
    if (canPlay) play = [this](Value reference) { played << text(reference); };
    dialog = std::make_unique<TaskSourcesDialog>(
        generatedTask(document), loader, [this](Value reference) { opened << text(reference); }, play);
    dialog->show();
    settle();
  }
};

}  // namespace

// Most slots build a Sources of their own and script one answer at a time; the last two run the
// dialog over a real backend and from a whole board instead.
class TaskSourcesDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // One item each: what its block shows and which controls it offers.
  void items_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("buttons");
    // The range is written as minutes and seconds: 754000 ms are 754 s, so 12:34, and 760500 ms
    // are 760.5 s, shown as 12:40 with the half second dropped.
    QTest::newRow("playable recording")
        << R"({"source":{"recording_id":"R","start_ms":754000,"end_ms":760500},"recording_title":"Kickoff",)"
           R"("text":"Ana sends the notes.","available":true,"playable":true})"
        << QStringList({"Kickoff", "12:34–12:40", "Ana sends the notes."})
        << QStringList({"Show transcript", "Play this segment"});
    QTest::newRow("text block") << R"({"source":{"block_id":"B"},"text":"Notes","available":true,"playable":false,)"
                                   R"("reason":"source_has_no_audio"})"
                                << QStringList({"Notes", "Text or attachment source · no audio"})
                                << QStringList({"Open source"});
    // Minutes run on past the hour: 3725000 ms are 3725 s, 62 minutes and 5 seconds, shown as
    // 62:05. Without a title or a text in the item, neither has a line.
    QTest::newRow("audio gone")
        << R"({"source":{"recording_id":"R","start_ms":3725000,"end_ms":3726000},"available":true,)"
           R"("playable":false,"reason":"audio_unavailable"})"
        << QStringList({"62:05–62:06", "Transcript available; source audio is unavailable on this device."})
        << QStringList({"Show transcript"});
    // An available source that names neither a recording nor a block still gets its line of text,
    // but no control.
    QTest::newRow("nowhere to open") << R"({"source":{},"available":true,"playable":false})"
                                     << QStringList({"Source available"}) << QStringList();
    // "available" outweighs "playable": no control is offered although the flag is set. The start
    // is a text here, and no time range shows.
    QTest::newRow("unavailable")
        << R"({"source":{"recording_id":"R","start_ms":"1","end_ms":2},"available":false,"playable":true})"
        << QStringList({"The saved source is unavailable."}) << QStringList();
  }
  void items() {
    QFETCH(QString, item);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, buttons);
    Sources sources;
    QCOMPARE(sources.dialog->windowTitle(), QString("Send the notes"));
    QVERIFY(sources.dialog->loading());
    // The row's item becomes the only element of "items". Until this release the dialog has to
    // report that it is loading, as checked above.
    sources.api->release("tasks", "sources", json((R"({"items":[)" + item + "]}").toStdString()));
    settle();
    QStringList shown = shownTexts(sources.dialog.get());
    // The dialog shows the task's title in each row of the table; it is taken out so that the rows
    // list only what their item adds.
    shown.removeAll("Send the notes");
    QCOMPARE(shown, texts);
    QCOMPARE(shownButtons(sources.dialog.get()), buttons);
  }

  // Playing keeps the dialog open; opening closes it first. Both get the
  // source with the task's note, replacing one the source had.
  void references_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("expected");
    // The references are compared as written text, so the order of the keys counts: "document_id"
    // is expected where the source had "other", between "end_ms" and "lane".
    QTest::newRow("note") << R"("N")"
                          << R"({"recording_id":"R","start_ms":1000,"end_ms":2000,"document_id":"N","lane":2})";
    QTest::newRow("no note") << "null"
                             << R"({"recording_id":"R","start_ms":1000,"end_ms":2000,"document_id":null,"lane":2})";
  }
  void references() {
    QFETCH(QString, document);
    QFETCH(QString, expected);
    Sources sources(document.toStdString());
    sources.api->release("tasks", "sources",
                         json(R"({"items":[{"source":{"recording_id":"R","start_ms":1000,"end_ms":2000,)"
                              R"("document_id":"other","lane":2},"available":true,"playable":true}]})"));
    settle();
    // Playing is tried first because the click on "Show transcript" hides the dialog, and with it
    // the button to play.
    QTest::mouseClick(named<QPushButton>(sources.dialog.get(), "Play this segment"), Qt::LeftButton);
    QCOMPARE(sources.played, QStringList({expected}));
    QVERIFY(sources.dialog->isVisible());
    QTest::mouseClick(named<QPushButton>(sources.dialog.get(), "Show transcript"), Qt::LeftButton);
    QCOMPARE(sources.opened, QStringList({expected}));
    QVERIFY(!sources.dialog->isVisible());
  }

  // Without a play action (a capture runs) only opening is offered.
  void noPlaying() {
    // The item itself says it is playable, so the absent button can only come from the absent
    // action.
    Sources sources(R"("N")", false);
    sources.api->release("tasks", "sources",
                         json(R"({"items":[{"source":{"recording_id":"R","start_ms":1,"end_ms":2},)"
                              R"("available":true,"playable":true}]})"));
    settle();
    QCOMPARE(shownButtons(sources.dialog.get()), QStringList({"Show transcript"}));
  }

  // A failed or malformed answer offers "Retry"; an answer without items
  // says so.
  void failureAndRetry() {
    Sources sources;
    sources.api->fail("tasks", "sources", StorageFailure::closed());
    settle();
    QVERIFY(sources.dialog->failed());
    QVERIFY(shownTexts(sources.dialog.get()).contains("Could not load source passages. Your task is unchanged."));
    QTest::mouseClick(named<QPushButton>(sources.dialog.get(), "Retry"), Qt::LeftButton);
    // Checked before the loop runs again: the click alone must put the dialog back into its
    // loading state.
    QVERIFY(sources.dialog->loading());
    // "items" is there but is a number, which has to count as a failure and not as an empty list.
    sources.api->release("tasks", "sources", json(R"({"items":7})"));
    settle();
    QVERIFY(sources.dialog->failed());
    QTest::mouseClick(named<QPushButton>(sources.dialog.get(), "Retry"), Qt::LeftButton);
    // Here "items" is absent altogether, which is an ordinary answer without passages, unlike the
    // number above.
    sources.api->release("tasks", "sources", json(R"({"attribution":{"status":"none"}})"));
    settle();
    QVERIFY(shownTexts(sources.dialog.get()).contains("No matching saved passage is available."));
    // Three requests: the first load and one for each of the two clicks on "Retry".
    QCOMPARE(sources.api->names(), QStringList({"tasks/sources", "tasks/sources", "tasks/sources"}));
  }

  // Over the real engine: a task of a note that no generated notes made has
  // no passages, and the dialog says so.
  void overTheRealEngine() {
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    zelvan::ui::Tasks tasks(*notebook.backend, clock);
    const QString note = QString::fromStdString(notebook.id);
    // Without an existing task save() creates one. It returns nothing, so the task is read back
    // through list() to get its id.
    zelvan::testing::wait(tasks.save(note, std::nullopt, std::nullopt, std::nullopt, "Send the notes"));
    const Value listed = zelvan::testing::wait(tasks.list(note));
    const NoteTask task(listed.find("tasks")->as_array().at(0));
    // The id is copied while the client is captured by reference: `tasks` is declared before the
    // dialog and so outlives it.
    auto loader = [&tasks, id = task.id()]() -> QCoro::Task<Value> {
      Value command = Value::object();
      command.set("action", "sources");
      command.set("id", id.toStdString());
      return tasks.call(std::move(command));
    };
    TaskSourcesDialog dialog(task, loader, {}, {});
    dialog.show();
    QTRY_VERIFY(!dialog.loading());
    QVERIFY(!dialog.failed());
    // A label laid into a shown dialog shows on the next turn of the loop.
    QTRY_VERIFY(shownTexts(&dialog).contains("No matching saved passage is available."));
  }

  // A card's "Source passages" asks the engine for that task's sources.
  void fromBoard() {
    auto api = std::make_shared<FakeNotebookApi>();
    channel::FakeClock clock(1'800'000'000'000);
    api->answer("task_columns", "list",
                json(R"({"columns":[{"id":"todo","title":"To do","archived":false,"builtin":true}]})"));
    // The "source" that is not null makes the task a generated one, and only the card of such a
    // task has the "Source passages" button.
    api->answer("tasks", "query",
                json(R"({"tasks":[{"id":"T","title":"Send the notes","status":"todo","document_id":"N",)"
                     R"("effective_column_id":"todo","source":{"recording_id":"R"}}],)"
                     R"("next":null,"total":1,"column_counts":{},"unreadable":0,"pending":0})"));
    // Answering false ends the loop in which the board's refresh works off pending imports; the
    // loop goes on for as long as the answer is true.
    api->answer("tasks", "process_next", json(R"({"processed":false})"));
    api->answer("tasks", "sources", json(R"({"items":[]})"));
    zelvan::ui::TasksBoardInputs in;
    in.backend = api;
    in.clock = &clock;
    in.documentId = "N";
    zelvan::ui::TasksBoard board(in);
    board.resize(900, 700);
    board.show();
    settle();
    QPushButton* open = nullptr;
    // The cards are drawn on a later turn of the event loop than the answers arrive, so the button
    // is looked for repeatedly.
    QTRY_VERIFY((open = named<QPushButton>(&board, "Source passages")) != nullptr);
    QTest::mouseClick(open, Qt::LeftButton);
    settle();
    // The board is the parent of the dialog it opens, which is why a search among its children
    // finds it.
    auto* dialog = board.findChild<TaskSourcesDialog*>();
    QVERIFY(dialog);
    QCOMPARE(FakeNotebookApi::same(api->requests().back(), R"({"op":"tasks","command":{"action":"sources","id":"T"}})"),
             true);
    QVERIFY(shownTexts(dialog).contains("No matching saved passage is available."));
  }
};

ZELVAN_QT_TEST_MAIN(TaskSourcesDialogTest)
#include "task_sources_dialog_test.moc"
