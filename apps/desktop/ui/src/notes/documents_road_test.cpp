// A recording's note from end to end over the real engine, the real
// backend and the notebook controller: the editor shown after saving opens
// the note, the note takes a text and its edit, a speaker gets a name that
// the note's transcript shows, a mind map topic is added and dragged, a
// task is dragged to "Done" and a search for a word of the note lists it;
// then the engine's own replies hold each change.
#include <QAbstractButton>
#include <QGraphicsView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/saved_recording_editor.h"
#include "event_pump.h"
#include "home/screen_inputs.h"
#include "json/write.h"
#include "library/notebooks.h"
#include "mind_maps/mind_map.h"
#include "mind_maps/mind_map_view.h"
#include "notes/documents_workspace.h"
#include "qt_test.h"
#include "recording_notebook.h"
#include "search/local_search.h"
#include "search/search_screen.h"
#include "search/text_embedding_engine.h"
#include "speech/speaker_tools.h"
#include "task_wait.h"
#include "tasks/task_dialogs.h"
#include "tasks/tasks.h"
#include "tasks/tasks_board.h"
#include "test_json.h"
#include "text/base64.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"

using core::json::Value;
using desktop_testing::named;

namespace {

// The shown labels under a widget, as a screen reader reads them.
QStringList roadLabels(QWidget* root) {
  QStringList out;
  // The search covers the whole tree under the root, so the list mixes the labels of every shown
  // part. Callers look in it for one text, either as a whole entry or, once joined, as a
  // substring.
  for (QLabel* label : root->findChildren<QLabel*>()) {
    const QString name = label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
    // isVisibleTo(root) is true for a label that would show if the root were shown, so labels on a
    // hidden page drop out, whatever the root's own visibility is.
    if (label->isVisibleTo(root) && !name.isEmpty()) out << name;
  }
  return out;
}

// The one shown top-level widget of this type.
template <class T>
T* shownWindow() {
  // The type sought may be a window of its own or sit inside one, so each top-level widget is
  // tried before its children. Null means that none is shown, which lets callers poll both for a
  // window to come and for it to go.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* found = qobject_cast<T*>(widget); found && found->isVisible()) return found;
    for (T* child : widget->findChildren<T*>()) {
      if (child->isVisible()) return child;
    }
  }
  return nullptr;
}

// A workspace shell without motion at the normal text size.
class RoadShell final : public zelvan::ui::WorkspaceShell {
 public:
  int motionMs(const QWidget&, int) const override { return 0; }
  qreal textScale(const QWidget&) const override { return 1; }
};

// The engine's reply to a command of one family.
Value engineCall(zelvan::ui::NotebookBackend& backend, const std::string& family, Value command) {
  // The caller tags the command as its family expects: "op" for "documents", "action" for
  // "speakers".
  Value request = Value::object();
  request.set("op", family);
  request.set("command", std::move(command));
  return zelvan::testing::wait(backend.call(std::move(request)));
}

}  // namespace

class DocumentsRoadTest : public QObject {
  Q_OBJECT

  // Runs the event loop and the test clock until `done`, or gives up.
  bool runUntil(channel::FakeClock& clock, const std::function<bool()>& done) {
    // False means that the condition did not come to hold. Tests pass the result to QVERIFY;
    // typeInEditor hands it on as its own.
    return desktop_testing::advanceUntil(clock, done, std::chrono::milliseconds(10));
  }

 private slots:
  // The stages build on each other: the note id comes from the editor, and the topic and column
  // ids found on the way are compared with the engine's replies at the end. A failed QVERIFY
  // leaves the function, so no later stage runs on a missing result.
  void aRecordingsNote() {
    desktop_testing::RecordingNotebook notebook;
    zelvan::ui::NotebookBackend& backend = *notebook.backend;
    // Waits for each reply, so every set-up command is answered before the next one, which may
    // depend on it, is sent.
    const auto call = [&backend](const std::string& text) {
      return zelvan::testing::wait(backend.call(desktop_testing::json(text)));
    };
    // The recording: a second of silence, its transcript and a saved
    // speaker revision; and a notebook to file it in.
    const std::string recording =
        call(R"({"op":"create","title":"Weekly sync","now_ms":1000})").find("capture")->find("recording_id")->as_string();
    // These 32,000 zero bytes are the second of silence. The transcript's segment (0 to 900 ms)
    // and the speaker's turn (0 to 1000 ms) both lie within it.
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(32000, 0));
    call(R"({"op":"append","id":")" + recording + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence + R"("})");
    call(R"({"op":"finish","id":")" + recording + R"("})");
    call(R"({"op":"set_transcript","id":")" + recording +
         R"(","model_id":"asr","now_ms":5,"user_edit":false,"segments":[)"
         R"({"start_ms":0,"end_ms":900,"text":"We agreed on the budget"}]})");
    // The turn of speaker 0 covers the whole transcript segment, so a name given to that speaker
    // can later show beside the segment's text.
    call(R"({"op":"speakers","command":{"action":"save","id":")" + recording +
         R"(","model_id":"diar","now_ms":6,"turns":[{"start_ms":0,"end_ms":1000,"speaker":0}]}})");
    // The temporary client lives until the end of the full expression, so it is still there while
    // wait runs its task.
    zelvan::testing::wait(zelvan::ui::Notebooks(backend, notebook.clock).create("Planning"));
    const QString recordingId = QString::fromStdString(recording);

    // The editor opens the recording's note.
    std::optional<QString> opened;
    // The callback writes to `opened` by reference; that variable is declared before the editor
    // and so outlives it.
    zelvan::ui::SavedRecordingEditor editor(
        {notebook.backend, &notebook.clock, recordingId, [&opened](QString id) { opened = id; }, [] {}, {}, {}});
    editor.show();
    QVERIFY(runUntil(notebook.clock, [&editor] { return editor.document().has_value(); }));
    // Marks where the log stands before the click, so that the check for renames below looks only
    // at commands sent from here on.
    const std::size_t documentsBefore = desktop_testing::loggedCommands(notebook.log, "documents").size();
    // The notebooks load after the note.
    QAbstractButton* open = nullptr;
    // The button is looked up afresh on each pass and must be enabled, because click() on a
    // disabled button does nothing and the wait for `opened` would then fail.
    QVERIFY(runUntil(notebook.clock, [&editor, &open] {
      open = named(&editor, "Open note");
      return open && open->isEnabled();
    }));
    open->click();
    QVERIFY(runUntil(notebook.clock, [&opened] { return opened.has_value(); }));
    std::vector<Value> documents = desktop_testing::loggedCommands(notebook.log, "documents");
    // front() needs at least one entry, so the size is checked first.
    QVERIFY(documents.size() >= 1);
    // The first documents command is the lookup by recording, which shows that the editor found
    // the note through the recording and not by an id it already had.
    QCOMPARE(QString::fromStdString(documents.front().find("command")->find("op")->as_string()), QString("for_recording"));
    QCOMPARE(documents.front().find("command")->find("recording_id")->as_string(), recording);
    // Opening sends no rename: the title is unchanged.
    for (std::size_t i = documentsBefore; i < documents.size(); ++i) {
      QVERIFY(documents[i].find("command")->find("op")->as_string() != "rename");
    }
    const QString noteId = *opened;

    zelvan::ui::DocumentsWorkspaceInputs in;
    in.backend = notebook.backend;
    in.clock = &notebook.clock;
    RoadShell shell;
    zelvan::ui::DocumentsWorkspace view(in, shell);
    view.resize(1280, 720);
    view.show();
    zelvan::ui::DocumentsWorkspaceState& state = view.state();
    zelvan::testing::wait(state.refresh());
    zelvan::testing::wait(state.select(noteId));
    desktop_testing::settle();
    // The note is read by its id once the editor found it.
    documents = desktop_testing::loggedCommands(notebook.log, "documents");
    bool read = false;
    // Entry 0 was checked above to be the lookup by recording. Other commands may lack an "id", as
    // that one does, hence the test for null and for a string before the comparison.
    for (std::size_t i = 1; i < documents.size(); ++i) {
      const Value& command = *documents[i].find("command");
      const Value* id = command.find("id");
      read = read || (command.find("op")->as_string() == "get" && id && id->is_string() &&
                      QString::fromStdString(id->as_string()) == noteId);
    }
    QVERIFY(read);
    // The detail is drawn afresh on changes: the shown tab bar each time.
    const auto showTab = [&view](int index) {
      // Several tab bars can carry this name while an earlier drawing of the detail still exists,
      // so only the shown one is switched. Settling afterwards lets the new page be built before a
      // caller looks for its widgets.
      for (QTabBar* tabs : view.findChildren<QTabBar*>("noteTabs")) {
        if (tabs->isVisibleTo(&view)) tabs->setCurrentIndex(index);
      }
      desktop_testing::settle();
    };

    // "Text" adds a text block, "Edit text" changes it.
    const auto typeInEditor = [this, &notebook](const QString& text) {
      // Reports failure by its result, because QVERIFY leaves with a plain return, which a lambda
      // that returns a bool can't use. Null pointers are tested here for the same reason.
      zelvan::ui::NoteTextEditor* textEditor = nullptr;
      if (!runUntil(notebook.clock, [&textEditor] { return (textEditor = shownWindow<zelvan::ui::NoteTextEditor>()); }))
        return false;
      // Fills whichever field the editor has, the multi-line one, the single-line one or both, so
      // the same helper serves adding and editing.
      if (auto* lines = textEditor->findChild<QPlainTextEdit*>()) lines->setPlainText(text);
      if (auto* line = textEditor->findChild<QLineEdit*>()) line->setText(text);
      QAbstractButton* save = named(textEditor, "Save");
      if (!save) return false;
      save->click();
      // Waits for the editor to go away; otherwise the next call could find this one still shown
      // and type into it.
      return runUntil(notebook.clock, [] { return !shownWindow<zelvan::ui::NoteTextEditor>(); });
    };
    showTab(5);
    QAbstractButton* addText = named(&view, "Text");
    QVERIFY(addText);
    addText->click();
    QVERIFY(typeInEditor("Budget notes"));
    // The block has to be drawn before its "Edit text" button can be found. The labels are joined,
    // so a label that merely contains the text is enough.
    QVERIFY(runUntil(notebook.clock, [&view] { return roadLabels(&view).join('|').contains("Budget notes"); }));
    QAbstractButton* editText = named(&view, "Edit text");
    QVERIFY(editText);
    editText->click();
    // The new text is not looked for on the page. The note record read at the end must hold
    // "Budget notes v2" alone.
    QVERIFY(typeInEditor("Budget notes v2"));

    // "Name speaker" names the recording's speaker "Ana".
    std::unique_ptr<zelvan::ui::SpeakerToolsHost> host = zelvan::ui::controllerSpeakerHost(*notebook.controller);
    zelvan::ui::SpeakerTools speakers(*host, recordingId, true);
    speakers.show();
    QVERIFY(runUntil(notebook.clock, [&speakers] { return speakers.reply().has_value(); }));
    QToolButton* chip = nullptr;
    // Matched by tooltip and not by the button's text, which shows the speaker's name once it is
    // set. Were there several matches the last would win, but the recording has a single speaker.
    for (QToolButton* button : speakers.findChildren<QToolButton*>()) {
      if (button->toolTip() == QLatin1String("Name speaker")) chip = button;
    }
    QVERIFY(chip);
    chip->click();
    zelvan::ui::SpeakerNameDialog* naming = nullptr;
    QVERIFY(runUntil(notebook.clock, [&naming] { return (naming = shownWindow<zelvan::ui::SpeakerNameDialog>()); }));
    // The spaces around the name are deliberate input: the button waited for below and the
    // engine's list at the end must both show "Ana" without them.
    naming->field()->setText("  Ana  ");
    naming->accept();
    QVERIFY(runUntil(notebook.clock, [&speakers] { return named(&speakers, "Ana") != nullptr; }));

    // The note's transcript, opened again after the home told of the
    // change, shows her name.
    ++in.changeCounter;
    view.setInputs(in);
    zelvan::testing::wait(state.select(noteId));
    desktop_testing::settle();
    // Fetched only after the note was selected again, because the detail is drawn afresh and a
    // pointer taken earlier could belong to a deleted widget.
    QWidget* transcript = view.keyedWidget("transcript-" + noteId);
    QVERIFY(transcript);
    // QStringList::contains wants a whole label equal to "Ana", not a part of one. On failure the
    // message prints every label that was shown.
    QVERIFY2(runUntil(notebook.clock, [transcript] { return roadLabels(transcript).contains("Ana"); }),
             qPrintable(roadLabels(transcript).join('|')));
    QVERIFY(roadLabels(transcript).contains("We agreed on the budget"));

    // A "Topic" "Budget" on the mind map, dragged.
    showTab(4);
    auto* map = view.findChild<zelvan::ui::MindMapView*>();
    QVERIFY(map);
    QVERIFY(runUntil(notebook.clock, [map] { return named(map, "Topic") && named(map, "Topic")->isEnabled(); }));
    named(map, "Topic")->click();
    zelvan::ui::MapTextEditor* topicEditor = nullptr;
    // This editor is a child of the map and not a window, so it is found by object name under the
    // map. It may exist before it is shown, hence the visibility test.
    QVERIFY(runUntil(notebook.clock, [map, &topicEditor] {
      topicEditor = map->findChild<zelvan::ui::MapTextEditor*>("map-text-editor");
      return topicEditor && topicEditor->isVisible();
    }));
    topicEditor->findChild<QPlainTextEdit*>()->setPlainText("Budget");
    named(topicEditor, "Save")->click();
    QString topicId;
    // The saved topic is the selected one.
    QVERIFY(runUntil(notebook.clock, [map, &topicId] {
      // An id alone is not enough: points().at() below throws for a topic that has no place yet,
      // so the wait also asks for its point and its pill.
      topicId = map->selectedId().value_or(QString());
      return !topicId.isEmpty() && map->points().count(topicId) && map->pill(topicId);
    }));
    const QPointF before = map->points().at(topicId);
    // The drag is told in global screen positions, and what counts is the distance from this
    // start. The pointer moves by (100, 40), so a topic at (60, 80) is expected at (160, 120);
    // this takes one pixel as one map unit.
    const QPoint start = map->canvas()->viewport()->mapToGlobal(QPoint(30, 30));
    map->beginDrag(topicId, start);
    map->updateDrag(topicId, start + QPoint(100, 40));
    // Waiting for the end of the drag lets the new position be stored before the test moves on to
    // another tab.
    zelvan::testing::wait(map->endDrag(topicId));
    const QPointF dropped = before + QPointF(100, 40);

    // A task "Email budget" on "Action items", dragged to "Done": wide
    // enough for the board of columns beside the docked transcript.
    view.resize(2200, 900);
    showTab(1);
    // The shown board, loaded and laid out in columns at the new width.
    zelvan::ui::TasksBoard* board = nullptr;
    QAbstractButton* newTask = nullptr;
    QVERIFY(runUntil(notebook.clock, [&view, &board, &newTask] {
      // Cleared on each pass so that no pointer to a board that was replaced meanwhile survives.
      // The "Task" button is taken only from a shown board that is neither loading nor refreshing.
      board = nullptr;
      for (auto* shown : view.findChildren<zelvan::ui::TasksBoard*>()) {
        if (shown->isVisibleTo(&view)) board = shown;
      }
      const bool loaded = board && !board->state().loading() && !board->state().refreshing();
      newTask = loaded ? named(board, "Task") : nullptr;
      return newTask != nullptr;
    }));
    newTask->click();
    zelvan::ui::TaskEditor* taskEditor = nullptr;
    QVERIFY(runUntil(notebook.clock, [&taskEditor] { return (taskEditor = shownWindow<zelvan::ui::TaskEditor>()); }));
    named<QPlainTextEdit>(taskEditor, "Task")->setPlainText("Email budget");
    named(taskEditor, "Save")->click();
    // The notebook is new, so exactly one task is expected. front() below relies on the list not
    // being empty.
    QVERIFY(runUntil(notebook.clock, [board] {
      return board->state().tasks().size() == 1 && !board->state().refreshing();
    }));
    const zelvan::ui::NoteTask task = board->state().tasks().front();
    QString doneId;
    // The column's id is looked up by title, as it is needed to find the panel, to follow the move
    // and to check the engine's reply.
    for (const zelvan::ui::TaskColumn& column : board->state().columns()) {
      if (column.title() == "Done") doneId = column.id();
    }
    QVERIFY(!doneId.isEmpty());
    QWidget* donePanel = nullptr;
    QVERIFY(runUntil(notebook.clock, [board, &donePanel, &doneId] {
      donePanel = board->findChild<QWidget*>("column-" + doneId);
      return donePanel && donePanel->isVisibleTo(board);
    }));
    QMimeData data;
    data.setData("application/x-zelvan-task-id", task.id().toUtf8());
    // The events are sent straight to the panel, with no real pointer involved. The enter event
    // comes first and must be accepted, as Qt gives a drop only to a widget that accepted the
    // drag. The events only point to `data`, which therefore has to outlive them.
    QDragEnterEvent enter(QPoint(4, 4), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(donePanel, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(4, 4), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(donePanel, &drop);
    // The task is read again by id, since `task` is a copy from before the drop. It can be absent
    // for a moment, so the optional is tested before use.
    QVERIFY(runUntil(notebook.clock, [board, &task, &doneId] {
      const std::optional<zelvan::ui::NoteTask> now = board->state().task(task.id());
      return !board->state().refreshing() && now && now->effectiveColumnId() == doneId;
    }));

    // Searching "budget" lists the note, once the search service has read
    // the notebook.
    {
      // The block ends the search objects before the engine's replies are read. They go in reverse
      // order: the screen before the adapter it uses, the adapter before the search, the search
      // before the embedder.
      zelvan::ui::NativeTextEmbeddingEngine embedder(notebook.bindings, QString());
      auto reader = []() -> QCoro::Task<Value> { co_return Value(); };
      auto saver = [](bool) -> QCoro::Task<> { co_return; };
      zelvan::ui::LocalSearch search(backend, embedder, saver, [] { return false; }, [] { return Value::object(); },
                                     zelvan::ui::LocalSearch::Services{reader, {}, notebook.clock});
      zelvan::ui::LocalSearchAdapter adapter(search);
      search.start();
      // A status without a boolean "building" counts as not ready. A search sent before the index
      // is built could miss the note.
      QVERIFY(runUntil(notebook.clock, [&search] {
        const Value* building = search.status().find("building");
        return building && building->is_bool() && !building->as_bool();
      }));
      zelvan::ui::SearchScreenInputs searchInputs;
      searchInputs.search = &adapter;
      searchInputs.clock = &notebook.clock;
      zelvan::ui::SearchScreen screen(searchInputs);
      screen.resize(900, 700);
      screen.show();
      auto* field = named<QLineEdit>(&screen, "Search your notes");
      QVERIFY(field);
      field->setText("budget");
      QTest::keyClick(field, Qt::Key_Return);
      // Not being busy is not enough, since that also holds before the search has begun. Results
      // must have arrived too.
      QVERIFY(runUntil(notebook.clock, [&screen] { return !screen.busy() && !screen.results().empty(); }));
      QStringList found;
      for (const Value& hit : screen.results()) found << QString::fromStdString(hit.find("document_id")->as_string());
      QVERIFY2(found.contains(noteId), qPrintable(found.join(',')));
      // The search is shut down and waited for while the backend and the clock it uses are still
      // there.
      zelvan::testing::wait(search.shutdown());
    }

    // The engine's own replies.
    Value get = Value::object();
    get.set("op", "get");
    get.set("id", noteId.toStdString());
    const Value record = engineCall(backend, "documents", get);
    QStringList texts;
    for (const Value& block : record.find("blocks")->as_array()) {
      const Value* removed = block.find("removed");
      // A block without "removed" counts as present; only a true value leaves it out. The exact
      // comparison below then shows that the edit replaced the first text and added no second
      // block.
      if (block.find("kind")->as_string() == "text" && !(removed && *removed == Value(true))) {
        texts << QString::fromStdString(block.find("data")->find("text")->as_string());
      }
    }
    QCOMPARE(texts, QStringList{"Budget notes v2"});

    Value list = Value::object();
    list.set("action", "list");
    list.set("id", recording);
    const std::string listed = *core::json::write(engineCall(backend, "speakers", list));
    // The quotation marks are part of the text sought, so a name stored with its spaces, "  Ana
    // ", would not match.
    QVERIFY2(listed.find(R"("Ana")") != std::string::npos, listed.c_str());

    zelvan::ui::MapLayoutOptions layout;
    layout.layoutMode = QStringLiteral("horizontal_scroll");
    // A new client reads the map from the engine, so the position compared is the stored one and
    // not what the view remembers.
    const Value stored = zelvan::testing::wait(zelvan::ui::MindMap(backend).get(noteId, 44, layout));
    const Value* node = nullptr;
    for (const Value& entry : stored.find("nodes")->as_array()) {
      if (QString::fromStdString(entry.find("id")->as_string()) == topicId) node = &entry;
    }
    QVERIFY(node);
    // QCOMPARE compares doubles with a small relative tolerance, so rounding on the way through
    // JSON does not fail the check.
    QCOMPARE(*node->find("position")->find("x")->to_double(), dropped.x());
    QCOMPARE(*node->find("position")->find("y")->to_double(), dropped.y());

    zelvan::ui::TaskQuery query;
    // Limited to this note, so the single task expected is the one made on its board.
    query.documentId = noteId;
    const Value page = zelvan::testing::wait(zelvan::ui::Tasks(backend, notebook.clock).query(query));
    QCOMPARE(page.find("tasks")->as_array().size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(page.find("tasks")->as_array()[0].find("effective_column_id")->as_string()), doneId);
  }
};

ZELVAN_QT_TEST_MAIN(DocumentsRoadTest)
#include "documents_road_test.moc"
