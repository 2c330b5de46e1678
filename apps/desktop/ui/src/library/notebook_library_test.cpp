// The library pane, the notebook dialogs and the open note's header and
// sheet over the scripted request interface, and once over the real engine.
#include "library/notebook_library.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetrics>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "accessible_names.h"
#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "exports/note_export_sheet.h"
#include "fake_notebook_api.h"
#include "notes/documents_workspace.h"
#include "notes/library_pane.h"
#include "notes/note_output_view.h"
#include "notes/notebook_overview_screen.h"
#include "notes/related_passages_dialog.h"
#include "qt_test.h"
#include "scripted_search.h"
#include "task_wait.h"
#include "test_json.h"
#include "translation/translation_widgets.h"
#include "testing/drawn_icons.h"
#include "text/base64.h"
#include "widget_lookup.h"
#include "widgets/input_policy.h"
#include "widgets/note_text_editor.h"
#include "widgets/reading_order.h"
#include "widgets/theme.h"
#include "widgets/theme_switch.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::AddNotesToNotebook;
using zelvan::ui::DocumentsWorkspace;
using zelvan::ui::DocumentsWorkspaceInputs;
using zelvan::ui::DocumentsWorkspaceState;
using zelvan::ui::MoveToNotebook;
using zelvan::ui::NotebookFolder;
using zelvan::ui::NotebookManager;
using zelvan::ui::NotebookPicker;
using zelvan::ui::NotebookSelection;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::StorageFailure;
using zelvan::ui::WorkspacePanels;
using zelvan::ui::WorkspaceShell;

namespace notebook_library_fixture {

constexpr std::int64_t kNow = 1'700'000'000'456;

using desktop_testing::json;
std::string now() { return std::to_string(kNow); }

using desktop_testing::settle;

Value folderJson(const std::string& id, const std::string& name, int count = 0, int version = 1) {
  return json(R"({"id":")" + id + R"(","name":")" + name + R"(","version":)" + std::to_string(version) +
              R"(,"count":)" + std::to_string(count) + R"(,"created_at_unix_ms":1,"updated_at_unix_ms":2})");
}
Value folderList(std::initializer_list<Value> folders) {
  Value list = Value::array();
  for (const Value& folder : folders) list.push(folder);
  return list;
}
std::vector<NotebookFolder> foldersOf(const Value& list) {
  std::vector<NotebookFolder> out;
  for (const Value& folder : list.as_array()) out.push_back(NotebookFolder::fromJson(folder));
  return out;
}

// A summary: its id, title and notebook (none: unfiled).
Value summary(const std::string& id, const std::string& title, const char* notebook = nullptr) {
  Value note = json(R"({"organization":{"pinned":false,"archived":false,"trashed":false,"tags":[]}})");
  note.set("id", id);
  note.set("title", title);
  note.find("organization")->set("notebook_id", notebook ? Value(notebook) : Value());
  return note;
}
Value summaryList(std::initializer_list<Value> notes) {
  Value list = Value::array();
  for (const Value& note : notes) list.push(note);
  return list;
}

// Forty notes, N0 to N39, titled by turns "Budget", "Bus trip", "Standup"
// and "Design" with their number.
Value fortyNotes() {
  Value notes = Value::array();
  const std::array<const char*, 4> words{"Budget ", "Bus trip ", "Standup ", "Design "};
  for (int n = 0; n < 40; ++n) notes.push(summary("N" + std::to_string(n), words[n % 4] + std::to_string(n)));
  return notes;
}

// The record of note N, filed in a notebook or not; "organization" left
// out with `organization` false.
Value record(const char* notebook, bool pinned = false, bool organization = true,
             const std::string& recordings = "{}", const std::string& blocks = "[]") {
  Value document = json(R"({"id":"N","title":"Plan"})");
  if (organization) {
    Value flags = json(R"({"archived":false,"trashed":false,"tags":[]})");
    flags.set("pinned", pinned);
    flags.set("notebook_id", notebook ? Value(notebook) : Value());
    document.set("organization", std::move(flags));
  }
  Value out = json(R"({"recording":null})");
  out.set("document", std::move(document));
  out.set("blocks", json(blocks));
  out.set("recordings", json(recordings));
  return out;
}

const char* kProjects = "F";

template <class T>
T* shownChild(QWidget* root, const QString& objectName = {}) {
  settle();
  for (T* child : root->findChildren<T*>(objectName)) {
    if (child->isVisible()) return child;
  }
  return nullptr;
}

QAction* actionOf(QMenu* menu, const QString& text) {
  if (!menu) return nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}
QStringList textsOf(QMenu* menu) {
  QStringList out;
  for (QAction* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return out;
}

// The picker's list of notebooks and the row of notebook `id` in it.
QListView* notebookList(QWidget* root) { return root->findChild<QListView*>("notebookList"); }
QModelIndex notebookRow(QListView* list, const QString& id) {
  for (int row = 0; list && row < list->model()->rowCount(); ++row) {
    const QModelIndex index = list->model()->index(row, 0);
    if (index.data(Qt::UserRole + 1).toString() == id) return index;
  }
  return {};
}
// What a screen reader hears of that row: its name and whether it is the
// selected one.
struct HeardRow {
  QString name;
  bool selected = false;
};
HeardRow heardRow(QListView* list, const QModelIndex& index) {
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
  QAccessibleInterface* cell = table && table->tableInterface() ? table->tableInterface()->cellAt(index.row(), 0) : nullptr;
  if (!cell) return {};
  return {cell->text(QAccessible::Name), bool(cell->state().selected)};
}

QStringList shownLabels(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

// Types into the open name dialog and saves.
void typeAndSave(NoteTextEditor* editor, const QString& text) {
  QVERIFY(editor);
  auto* line = editor->findChild<QLineEdit*>();
  QVERIFY(line);
  line->setText(text);
  QTest::mouseClick(named(editor, "Save"), Qt::LeftButton);
  settle();
}

// A chrome scope whose destination the test sets.
class DestinationPanels final : public WorkspacePanels {
 public:
  int section() const override { return section_; }
  bool collapsed() const override { return collapsed_; }
  void toggleSidebar() override {
    collapsed_ = !collapsed_;
    emit changed();
  }
  void reportMobileDetail(const void*, bool) override {}
  void setSection(int section) {
    section_ = section;
    emit changed();
  }

 private:
  int section_ = 0;
  bool collapsed_ = false;
};
class PanelsShell final : public WorkspaceShell {
 public:
  explicit PanelsShell(WorkspacePanels* panels) : panels_(panels) {}
  WorkspacePanels* panels(const QWidget&) const override { return panels_; }
  int motionMs(const QWidget&, int) const override { return 0; }

 private:
  WorkspacePanels* panels_;
};

std::string randomKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

QCoro::Task<> awaitRelease(zelvan::ui::OneShot<bool> release) { co_await release; }

// These notes, "Note 0" on, all in notebook F.
Value notesInProjects(int count) {
  Value list = Value::array();
  for (int i = 0; i < count; ++i) list.push(summary("N" + std::to_string(i), "Note " + std::to_string(i), kProjects));
  return list;
}

// Draws a list's rows as `rows` does, counting the sizes the list asks of
// each row.
class CountingDelegate final : public QStyledItemDelegate {
 public:
  CountingDelegate(QAbstractItemDelegate* rows, QObject* parent) : QStyledItemDelegate(parent), rows_(rows) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    ++asked[index.row()];
    return rows_->sizeHint(option, index);
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    rows_->paint(painter, option, index);
  }

  mutable std::map<int, int> asked;

 private:
  QAbstractItemDelegate* rows_;
};

// The thread long lists are freed on kept busy until `release` (or the
// end of the scope).
class BusyReleases {
 public:
  BusyReleases() {
    zelvan::ui::rowsReleasePool().start([this] { hold_.acquire(); });
  }
  ~BusyReleases() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    hold_.release();
    zelvan::ui::rowsReleasePool().waitForDone();
  }

 private:
  QSemaphore hold_;
  bool released_ = false;
};

}  // namespace notebook_library_fixture

using namespace notebook_library_fixture;

class NotebookLibraryTest : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<FakeNotebookApi> api_;
  std::unique_ptr<channel::FakeClock> clock_;
  std::string folderName_;

  DocumentsWorkspaceInputs inputs() {
    DocumentsWorkspaceInputs in;
    in.backend = api_;
    in.clock = clock_.get();
    in.exportAllowed = true;
    return in;
  }
  // The lists answered with these notes and notebook "F" (named "Projects"
  // unless a test names it otherwise).
  void answerLists(Value notes = summaryList({summary("N", "Plan", kProjects)})) {
    api_->answer("documents", "list", std::move(notes));
    api_->answer("notebooks", "list", folderList({folderJson(kProjects, folderName_, 1)}));
  }
  std::unique_ptr<DocumentsWorkspace> shown(QSize size = {1280, 720}, DocumentsWorkspaceInputs in = {},
                                            const WorkspaceShell& shell = WorkspaceShell::plain()) {
    if (!in.backend) in = inputs();
    auto view = std::make_unique<DocumentsWorkspace>(std::move(in), shell);
    view->resize(size);
    view->show();
    settle();
    return view;
  }
  // Notebook "F" selected, its overview shown; note N in it has one
  // recording of one segment.
  std::unique_ptr<DocumentsWorkspace> atTheNotebookOverview(DocumentsWorkspaceInputs in) {
    const std::string recordings =
        R"({"R1":{"title":"Standup","capture":{"recording_id":"R1","state":"ready"},"transcripts":[{"revision":{"id":"V1","source":"model"},"segments":[{"id":"s1","start_ms":100,"end_ms":900,"text":"Hi"}]}]}})";
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    answerLists();
    api_->answer("documents", "get", record(kProjects, false, true, recordings));
    api_->answer("output", "get", json("{}"));
    auto view = shown({1280, 720}, std::move(in));
    zelvan::testing::wait(view->state().selectNotebook(NotebookSelection::of("F")));
    settle();
    return view;
  }
  // Note N open, its reloads answered with `open`.
  std::unique_ptr<DocumentsWorkspace> withNote(QSize size = {1280, 720}, Value open = record(kProjects),
                                               const char* output = nullptr, DocumentsWorkspaceInputs in = {},
                                               const WorkspaceShell& shell = WorkspaceShell::plain()) {
    answerLists();
    api_->answer("documents", "get", std::move(open));
    api_->answer("output", "get",
                 output ? json(std::string(R"({"automatic":false,"output":)") + output + "}") : json("{}"));
    auto view = shown(size, std::move(in), shell);
    zelvan::testing::wait(view->state().select("N"));
    settle();
    api_->clearLog();
    return view;
  }
  // Note N with recording R1 (segment s1, "Hi") and blocks B1 and a removed B2.
  static Value passagesNote() {
    const std::string recordings =
        R"({"R1":{"title":"Standup","capture":{"recording_id":"R1","state":"ready"},"transcripts":[{"revision":{"id":"V1","source":"model"},"segments":[{"id":"s1","start_ms":0,"end_ms":900,"text":"Hi"}]}]}})";
    const std::string blocks =
        R"([{"id":"B1","kind":"text","version":1,"removed":false,"data":{"text":"a"}},{"id":"B2","kind":"text","version":1,"removed":true,"data":{"text":"b"}}])";
    return record(kProjects, false, true, recordings, blocks);
  }
  // The last list request's filter.
  Value lastFilter() const {
    for (auto it = api_->requests().rbegin(); it != api_->requests().rend(); ++it) {
      const Value* command = it->find("command");
      if (*it->find("op") == Value("documents") && *command->find("op") == Value("list")) {
        return *command->find("filter");
      }
    }
    return Value();
  }
  static QMenu* noteMenu(QWidget* view) {
    auto* options = named<QToolButton>(view, "Note options");
    return options ? options->menu() : nullptr;
  }

 private slots:
  void init() {
    api_ = std::make_shared<FakeNotebookApi>();
    clock_ = std::make_unique<channel::FakeClock>(kNow);
    folderName_ = "Projects";
  }
  void cleanup() {
    settle();
    api_.reset();
  }

  // Every chip reloads, the chosen one too; "Starred" is the library with
  // "pinned" true, the other scopes never combine with the star.
  void chipsAndSortSendTheirFilter_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("filter");
    QTest::newRow("Starred") << "Starred" << R"({"scope":"library","pinned":true,"sort":"updated"})";
    QTest::newRow("Trash") << "Trash" << R"({"scope":"trash","pinned":null,"sort":"updated"})";
    QTest::newRow("Archived") << "Archived" << R"({"scope":"archived","pinned":null,"sort":"updated"})";
    QTest::newRow("All, already chosen") << "All" << R"({"scope":"library","pinned":null,"sort":"updated"})";
    QTest::newRow("sort by title") << "Title" << R"({"scope":"library","pinned":null,"sort":"title"})";
    QTest::newRow("newest created") << "Newest created" << R"({"scope":"library","pinned":null,"sort":"created"})";
  }
  void chipsAndSortSendTheirFilter() {
    QFETCH(QString, control);
    QFETCH(QString, filter);
    answerLists();
    auto view = shown();
    api_->clearLog();
    if (QAbstractButton* chip = named(view.get(), control)) {
      chip->click();
    } else {
      QMenu* sort = named<QToolButton>(view.get(), "Sort")->menu();
      QCOMPARE(named<QToolButton>(view.get(), "Sort")->toolTip(), QString("Sort notes"));
      // The menu is named as its button is: a screen reader tells it.
      QCOMPARE(QAccessible::queryAccessibleInterface(sort)->text(QAccessible::Name), QString("Sort"));
      QVERIFY(actionOf(sort, control));
      actionOf(sort, control)->trigger();
    }
    settle();
    QCOMPARE(api_->names(), (QStringList{"documents/list", "notebooks/list"}));
    QVERIFY(FakeNotebookApi::same(lastFilter(), filter.toStdString()));
    QVERIFY(named(view.get(), control == "Title" || control == "Newest created" ? "All" : control)->isChecked());
    // One chip is chosen at a time: a screen reader hears which.
    QList<QAbstractButton*> chips;
    for (const char* chip : {"All", "Starred", "Archived", "Trash"}) chips << named(view.get(), chip);
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(chips), QStringList());
  }

  // The title filter narrows the rows already loaded and sends nothing;
  // the count counts what shows; the empty texts tell a filter from an
  // empty scope.
  void theTitleFilterNarrowsWithoutARequest() {
    answerLists(summaryList({summary("N", "Budget plan"), summary("M", "Standup")}));
    auto view = shown();
    api_->clearLog();
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList());
    const auto count = [&view] { return view->findChild<QLabel*>("noteCount")->text(); };
    QCOMPARE(count(), QString("2 notes"));
    auto* field = named<QLineEdit>(view.get(), "Search note titles");
    QVERIFY(field);
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    field->setFocus();
    // Each keystroke redraws the pane; the typing goes on in the new field.
    for (const char* key : {"B", "U", "D"}) {
      auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
      QVERIFY(focused);
      QCOMPARE(focused->objectName(), QString("titleFilter"));
      QTest::keyClicks(focused, key);
      settle();
    }
    QCOMPARE(count(), QString("1 note"));
    QCOMPARE(view->state().titleFilter(), QString("BUD"));
    QTest::keyClicks(named<QLineEdit>(view.get(), "Search note titles"), "x");
    settle();
    QCOMPARE(count(), QString("0 notes"));
    QVERIFY(shownLabels(view.get()).contains("No matching notes."));
    QVERIFY(named(view.get(), "New note"));
    QVERIFY(api_->requests().empty());

    view->state().setTitleFilter({});
    api_->answer("documents", "list", summaryList({}));
    named(view.get(), "Trash")->click();
    settle();
    QVERIFY(shownLabels(view.get()).contains("A place for every thought."));
    QVERIFY(shownLabels(view.get()).contains("Write a note, record, or add an image."));
  }

  // Typing in the title filter keeps the field, its focus and cursor, and
  // the list with its place: only the rows change. A letter that leaves no
  // row shows the empty texts, and the field still takes the typing.
  void typingKeepsTheFieldAndTheList() {
    answerLists(fortyNotes());
    auto view = shown({1280, 720});
    api_->clearLog();
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    const QPointer<QLineEdit> field = named<QLineEdit>(view.get(), "Search note titles");
    QVERIFY(field);
    const QPointer<QListView> list = view->findChild<zelvan::ui::LibraryPane*>()->list();
    QVERIFY(list);
    QScrollBar* bar = list->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    settle();
    const int kept = bar->value();
    QVERIFY(kept > 0);
    const auto titles = [&list] {
      QStringList shown;
      for (int row = 0; row < list->model()->rowCount(); ++row) shown << list->model()->index(row, 0).data().toString();
      return shown;
    };
    const auto count = [&view] { return view->findChild<QLabel*>("noteCount")->text(); };

    field->setFocus();
    struct Step {
      const char* key;
      int rows;
      const char* count;
    };
    for (const Step& step : {Step{"b", 20, "20 notes"}, Step{"U", 20, "20 notes"}, Step{"d", 10, "10 notes"},
                             Step{"g", 10, "10 notes"}, Step{"e", 10, "10 notes"}}) {
      QTest::keyClicks(QApplication::focusWidget(), step.key);
      settle();
      QVERIFY2(field, step.key);
      QVERIFY2(list, step.key);
      QCOMPARE(QApplication::focusWidget(), field.data());
      QCOMPARE(field->cursorPosition(), int(field->text().size()));
      QCOMPARE(list->model()->rowCount(), step.rows);
      QCOMPARE(count(), QString(step.count));
      for (const QString& title : titles()) QVERIFY2(title.contains(field->text(), Qt::CaseInsensitive), qPrintable(title));
      // The rows' menus follow the rows.
      QStringList menus;
      for (QToolButton* menu : list->viewport()->findChildren<QToolButton*>()) {
        if (menu->isVisible()) menus << menu->accessibleName();
      }
      QVERIFY(!menus.isEmpty());
      for (const QString& menu : menus) {
        QVERIFY2(menu.startsWith("Organize ") && menu.contains(field->text(), Qt::CaseInsensitive), qPrintable(menu));
      }
    }
    QCOMPARE(view->state().titleFilter(), QString("bUdge"));
    // The cursor inside the text stays where it is.
    QTest::keyClick(field, Qt::Key_Left);
    QTest::keyClicks(field, "1");
    settle();
    auto* typing = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(typing);
    QCOMPARE(typing->text(), QString("bUdg1e"));
    QCOMPARE(typing->cursorPosition(), 5);
    QCOMPARE(count(), QString("0 notes"));
    QVERIFY(shownLabels(view.get()).contains("No matching notes."));
    QTest::keyClick(typing, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(typing, Qt::Key_Backspace);
    settle();
    QCOMPARE(view->state().titleFilter(), QString());
    const QListView* again = view->findChild<zelvan::ui::LibraryPane*>()->list();
    QCOMPARE(again->model()->rowCount(), 40);
    QCOMPARE(again->verticalScrollBar()->value(), kept);
    QCOMPARE(qobject_cast<QLineEdit*>(QApplication::focusWidget())->objectName(), QString("titleFilter"));
    QVERIFY(api_->requests().empty());
  }

  // A list that comes back for the same notebooks changes the rows alone:
  // the pane made on a choice of notebook stays when its notes come, and a
  // refresh keeps the focused row where its note stays listed.
  void aListForTheSameNotebooksChangesTheRowsAlone() {
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("M", "Standup")}));
    auto view = shown();
    const auto pane = [&view]() -> zelvan::ui::LibraryPane* {
      for (auto* shownPane : view->findChildren<zelvan::ui::LibraryPane*>()) {
        if (shownPane->isVisible()) return shownPane;
      }
      return nullptr;
    };
    QCOMPARE(pane()->list()->model()->rowCount(), 2);
    answerLists(summaryList({summary("N", "Plan", kProjects)}));
    view->findChild<NotebookPicker*>()->choose("F");
    const QPointer<zelvan::ui::LibraryPane> chosen = pane();
    QVERIFY(chosen);
    settle();
    QCOMPARE(pane(), chosen.data());
    QCOMPARE(chosen->list()->model()->rowCount(), 1);
    QVERIFY(named(view.get(), "Add existing notes"));
    QVERIFY(FakeNotebookApi::same(lastFilter(), R"({"scope":"library","pinned":null,"sort":"updated","notebook_id":"F"})"));

    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QListView* list = chosen->list();
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    answerLists(summaryList({summary("X", "Agenda", kProjects), summary("N", "Plan", kProjects)}));
    named(view.get(), "Refresh library")->click();
    settle();
    QCOMPARE(pane(), chosen.data());
    QCOMPARE(list->model()->rowCount(), 2);
    QCOMPARE(view->findChild<QLabel*>("noteCount")->text(), QString("2 notes"));
    QCOMPARE(QApplication::focusWidget(), list);
    QCOMPARE(list->currentIndex().row(), 1);
    QCOMPARE(list->currentIndex().data().toString(), QString("Plan"));
    // Its row went: the pane is made anew, the focus in it.
    answerLists(summaryList({summary("X", "Agenda", kProjects)}));
    named(view.get(), "Refresh library")->click();
    settle();
    QVERIFY(pane() != chosen.data());
    QVERIFY(pane()->isAncestorOf(QApplication::focusWidget()));
  }

  // The list the notebook's rows replace, the last hold of thousands of
  // records, is freed on a worker thread: the interface does not wait for
  // it.
  void theReplacedListIsFreedOnAWorker() {
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("M", "Standup")}));
    auto view = shown();
    const std::weak_ptr<const zelvan::ui::Records> former = view->state().visibleSummaries().all;
    QVERIFY(!former.expired());
    BusyReleases releases;
    answerLists(summaryList({summary("N", "Plan", kProjects)}));
    view->findChild<NotebookPicker*>()->choose("F");
    settle();
    QCOMPARE(view->findChild<zelvan::ui::LibraryPane*>()->list()->model()->rowCount(), 1);
    QVERIFY2(!former.expired(), "the former list was freed on the interface thread");
    releases.release();
    QVERIFY(former.expired());
  }

  // A row is as high as its lines at the list's width: the rows are not
  // laid out again where the list only gets lower (the chosen notebook's
  // controls above it, a lower window).
  void aLowerListLaysNoRowsOutAgain() {
    answerLists(notesInProjects(30));
    auto view = shown();
    QListView* list = view->findChild<zelvan::ui::LibraryPane*>()->list();
    auto* counting = new CountingDelegate(list->itemDelegate(), list);
    list->setItemDelegate(counting);
    list->doItemsLayout();
    settle();
    const int height = list->height();
    QVERIFY(!list->visualRect(list->model()->index(29, 0)).intersects(list->viewport()->rect()));
    const QSize firstRow = list->visualRect(list->model()->index(0, 0)).size();
    counting->asked.clear();
    // The same rows answer the choice: they stay, the list gets lower.
    view->findChild<NotebookPicker*>()->choose("F");
    settle();
    QVERIFY(named(view.get(), "Add existing notes"));
    QCOMPARE(view->findChild<zelvan::ui::LibraryPane*>()->list(), list);
    QVERIFY(list->height() < height);
    view->resize(view->width(), view->height() - 80);
    settle();
    // The rows drawn are measured where they lie; the last, far out of
    // view, is not.
    QVERIFY(!counting->asked.empty());
    QVERIFY(!counting->asked.count(29));
    // The rows lie as before, one under the other.
    const QRect first = list->visualRect(list->model()->index(0, 0));
    QCOMPARE(first.size(), firstRow);
    QCOMPARE(list->visualRect(list->model()->index(1, 0)).top(), first.bottom() + 1);
    QCOMPARE(list->model()->index(0, 0).data(Qt::AccessibleDescriptionRole).toString(),
             QString("Saved on this device, Projects, Note"));
  }

  // The notebook's overview is made in its place in the window, not moved
  // into it: moved in, its whole tree is styled again.
  void theNotebooksOverviewIsMadeInItsPlace() {
    answerLists();
    api_->answer("output", "get", json("{}"));
    auto view = shown();
    struct Moves final : QObject {
      int overviews = 0;
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ParentChange && qobject_cast<zelvan::ui::NotebookOverviewScreen*>(watched))
          ++overviews;
        return false;
      }
    } moves;
    qApp->installEventFilter(&moves);
    view->findChild<NotebookPicker*>()->choose("F");
    settle();
    qApp->removeEventFilter(&moves);
    QVERIFY(view->findChild<zelvan::ui::NotebookOverviewScreen*>());
    QCOMPARE(moves.overviews, 0);
  }

  // The open overview is the same screen through the library's loads, and
  // reads the notebook again after each one (notes added or filed
  // elsewhere), its translation surface given each load's revision; a
  // redraw that loads nothing reads nothing.
  void theOpenOverviewFollowsEachLibraryLoad() {
    answerLists();
    api_->answer("output", "get", json("{}"));
    auto view = shown();
    view->findChild<NotebookPicker*>()->choose("F");
    settle();
    const QPointer<zelvan::ui::NotebookOverviewScreen> overview =
        view->findChild<zelvan::ui::NotebookOverviewScreen*>();
    QVERIFY(overview);
    const auto overviewReads = [this] {
      return api_->names().filter(QRegularExpression("^notebook_overview/")).size();
    };
    api_->clearLog();
    view->state().dismissNotice();
    settle();
    QCOMPARE(overviewReads(), 0);
    const QPointer<zelvan::ui::TranslationSurface> surface = translationSurfaceOf(overview);
    QVERIFY(surface);
    for (int load = 1; load <= 2; ++load) {
      const Value revision = surface->inputs().revision;
      api_->clearLog();
      zelvan::testing::wait(view->state().refresh());
      settle();
      QCOMPARE(view->findChild<zelvan::ui::NotebookOverviewScreen*>(), overview.data());
      QVERIFY2(overviewReads() >= 1, qPrintable(api_->names().join(", ")));
      QCOMPARE(translationSurfaceOf(overview), surface.data());
      QVERIFY(surface->inputs().revision != revision);
      QCOMPARE(surface->inputs().revision, Value(overview->inputs().refreshTick));
    }
  }

  // The translation surface that holds `overview`.
  static zelvan::ui::TranslationSurface* translationSurfaceOf(QWidget* overview) {
    for (QWidget* up = overview ? overview->parentWidget() : nullptr; up; up = up->parentWidget()) {
      if (auto* surface = qobject_cast<zelvan::ui::TranslationSurface*>(up)) return surface;
    }
    return nullptr;
  }

  // Another section of the chrome hides the library as it is: coming back
  // shows the same pane; the folded sidebar is drawn anew.
  void anotherSectionKeepsTheLibrary() {
    DestinationPanels panels;
    PanelsShell shell(&panels);
    answerLists();
    auto view = shown({1280, 720}, inputs(), shell);
    const QPointer<zelvan::ui::LibraryPane> pane = view->findChild<zelvan::ui::LibraryPane*>();
    QVERIFY(pane);
    panels.setSection(2);
    settle();
    QVERIFY(!view->inFront());
    QVERIFY(pane);
    panels.setSection(0);
    settle();
    QVERIFY(pane && pane->isVisible());
    panels.toggleSidebar();
    settle();
    QVERIFY(!pane || !pane->isVisible());
  }

  // With nine notebooks the top part scrolls (the workspace's part of a
  // 1280 x 720 window): a chip chosen, "All" after "Trash" too, stays in
  // view where the pane is made anew.
  void theChosenChipStaysInView() {
    Value folders = Value::array();
    for (int n = 0; n < 9; ++n) folders.push(folderJson("F" + std::to_string(n), "Notebook " + std::to_string(n)));
    api_->answer("documents", "list", summaryList({summary("N", "Plan"), summary("M", "Other")}));
    api_->answer("notebooks", "list", folders);
    auto view = shown({1280, 600});
    zelvan::ui::applyTheme(view.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    settle();
    const auto inView = [&view](const char* chip) {
      auto* top = view->findChild<QScrollArea*>("libraryTop");
      QAbstractButton* button = named(view.get(), chip);
      return top && button && top->viewport()->rect().contains(QRect(button->mapTo(top->viewport(), QPoint()), button->size()));
    };
    QVERIFY(view->findChild<QScrollArea*>("libraryTop")->verticalScrollBar()->maximum() > 0);
    QVERIFY(!inView("All"));
    // Each chip keeps the theme's spacing round its label: 8 round the chip
    // and 8 round the label, at each side, inside its outline.
    for (const char* chip : {"All", "Starred", "Archived", "Trash"}) {
      QAbstractButton* button = named(view.get(), chip);
      const int label = button->fontMetrics().horizontalAdvance(button->text());
      QVERIFY2(button->width() >= label + 2 * (8 + 8), qPrintable(QStringLiteral("%1: %2 px round a label of %3")
                                                                     .arg(chip).arg(button->width()).arg(label)));
    }
    for (const char* chip : {"Trash", "All", "Archived", "All"}) {
      named(view.get(), chip)->click();
      settle();
      QVERIFY(named(view.get(), chip)->isChecked());
      QVERIFY2(inView(chip), chip);
    }
  }

  // A list of thirty notes keeps where it was scrolled across a move to a
  // notebook; a note opened from elsewhere has its row brought into view.
  void theListKeepsItsPlaceAndShowsTheOpenNote() {
    Value notes = Value::array();
    for (int n = 0; n < 30; ++n) notes.push(summary("N" + std::to_string(n), "Note " + std::to_string(n)));
    api_->answer("documents", "list", notes);
    api_->answer("notebooks", "list", folderList({folderJson(kProjects, folderName_, 0)}));
    auto view = shown({1280, 720});
    const auto list = [&view] { return view->findChild<zelvan::ui::LibraryPane*>()->list(); };
    QScrollBar* bar = list()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    settle();
    const int kept = list()->verticalScrollBar()->value();
    QVERIFY(kept > 0);
    const QModelIndex first = list()->indexAt(QPoint(10, 10));
    QVERIFY(first.isValid());
    QMenu* menu = view->findChild<zelvan::ui::LibraryPane*>()->organizeMenu(first.row());
    actionOf(menu, "Move to notebook")->trigger();
    settle();
    auto* move = shownChild<MoveToNotebook>(view.get());
    QVERIFY(move);
    api_->answer("notebooks", "assign", json("null"));
    named(move, folderName_.c_str())->click();
    settle();
    settle();
    QCOMPARE(list()->verticalScrollBar()->value(), kept);

    // Opened as a task's "From <note>" opens it: far down the list.
    api_->answer("documents", "get", json(R"({"document":{"id":"N29","title":"Note 29"},"blocks":[],"recordings":{}})"));
    api_->answer("output", "get", json("{}"));
    zelvan::testing::wait(view->state().select("N29"));
    settle();
    QListView* shownList = list();
    const QRect row = shownList->visualRect(shownList->model()->index(29, 0));
    QVERIFY2(shownList->viewport()->rect().contains(row), qPrintable(QStringLiteral("row at %1").arg(row.y())));
  }

  // The narrow library: the pane alone, with the theme switch in its header.
  void theNarrowLibrary() {
    answerLists();
    auto view = shown({600, 800});
    QVERIFY(view->findChild<zelvan::ui::ThemeSwitch*>());
    QVERIFY(named<QListView>(view.get(), "Notes"));
    QVERIFY(!view->findChild<QWidget*>("notebookList"));
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList());
    auto* top = view->findChild<QWidget*>("libraryTop");
    QVERIFY(top->maximumHeight() <= 800 * zelvan::ui::LibraryPane::kTopShare);
  }

  // The library's top part takes the height its rows need, up to its share
  // of the pane, and scrolls only beyond that; the note list has the rest.
  void theTopPartTakesTheRoomItNeeds_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("notebooks");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("1280 x 800, three notebooks") << QSize(1280, 800) << 3 << false;
    QTest::newRow("1440 x 900, three notebooks") << QSize(1440, 900) << 3 << false;
    QTest::newRow("1920 x 1080, three notebooks") << QSize(1920, 1080) << 3 << false;
    QTest::newRow("1000 x 600, forty notebooks") << QSize(1000, 600) << 40 << true;
  }
  void theTopPartTakesTheRoomItNeeds() {
    QFETCH(QSize, size);
    QFETCH(int, notebooks);
    QFETCH(bool, scrolls);
    Value folders = Value::array();
    for (int n = 0; n < notebooks; ++n) {
      folders.push(folderJson("F" + std::to_string(n), "Notebook " + std::to_string(n)));
    }
    api_->answer("documents", "list", summaryList({summary("N", "Plan"), summary("M", "Other")}));
    api_->answer("notebooks", "list", folders);
    auto view = shown(size);
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    auto* top = view->findChild<QScrollArea*>("libraryTop");
    QVERIFY(pane && top && pane->list());
    QCOMPARE(top->verticalScrollBar()->isVisible(), scrolls);
    QVERIFY(top->height() <= pane->height() * zelvan::ui::LibraryPane::kTopShare);
    QVERIFY(pane->list()->height() >= pane->height() - top->height() - 1);
    const QRect seen = top->viewport()->rect();
    if (scrolls) {
      // It ends on a whole line: what it shows of its rows, it shows whole.
      for (QAbstractButton* row : top->widget()->findChildren<QAbstractButton*>()) {
        const QRect at(row->mapTo(top->viewport(), QPoint()), row->size());
        // A row of a list that scrolls inside it is that list's to show.
        QWidget* up = row->parentWidget();
        while (up && !qobject_cast<QAbstractScrollArea*>(up)) up = up->parentWidget();
        if (!row->isVisible() || !at.intersects(seen) || up != top) continue;
        QVERIFY2(seen.contains(at), qPrintable(desktop_testing::accessibleName(row) + " is cut at the top part's end"));
      }
      return;
    }
    // Its last rows show whole: the count and "Sort".
    for (QWidget* row : {static_cast<QWidget*>(view->findChild<QLabel*>("noteCount")),
                         static_cast<QWidget*>(named<QToolButton>(view.get(), "Sort"))}) {
      QVERIFY(row && row->isVisible());
      QVERIFY2(seen.contains(QRect(row->mapTo(top->viewport(), QPoint()), row->size())),
               qPrintable(desktop_testing::accessibleName(row)));
    }
  }

  // A screen reader finds the note list's rows as its children, and each
  // shown row's menu button (and star) among that row's children, and
  // presses the menu there.
  // Tab enters the note list once: from the list to its current row's
  // "Organize", and from that on out of the list; Up and Down on a row's
  // "Organize" move the list's current row, and the keyboard to that row's.
  void tabEntersTheNoteListOnce() {
    const zelvan::ui::InputPolicy keys;
    answerLists(fortyNotes());
    auto view = shown({1280, 720});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QListView* list = view->findChild<zelvan::ui::LibraryPane*>()->list();
    const auto organize = [list](int row) { return "Organize " + list->model()->index(row, 0).data().toString(); };
    const auto focused = [] { return desktop_testing::accessibleName(QApplication::focusWidget()); };
    const auto tab = [&view](bool next) {
      QVERIFY(zelvan::ui::focusInReadingOrder(view.get(), next));
      settle();
    };
    list->setFocus(Qt::TabFocusReason);
    list->setCurrentIndex(list->model()->index(2, 0));
    settle();
    tab(true);
    QCOMPARE(focused(), organize(2));
    tab(true);
    QWidget* after = QApplication::focusWidget();
    QVERIFY2(after != list && !list->isAncestorOf(after), qPrintable(focused()));
    tab(false);
    QCOMPARE(focused(), organize(2));
    tab(false);
    QCOMPARE(QApplication::focusWidget(), list);

    tab(true);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    settle();
    QCOMPARE(focused(), organize(3));
    QCOMPARE(list->currentIndex().row(), 3);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    settle();
    QCOMPARE(focused(), organize(1));
    QCOMPARE(list->currentIndex().row(), 1);
    tab(true);
    QCOMPARE(QApplication::focusWidget(), after);
  }

  void theRowMenusInTheAccessibilityTree() {
    Value starred = summary("K", "Kickoff");
    starred.find("organization")->set("pinned", true);
    answerLists(summaryList({summary("N", "Plan", kProjects), starred, summary("M", "Other")}));
    auto view = shown({1280, 800});
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(pane->list());
    QVERIFY(list);
    QCOMPARE(list->text(QAccessible::Name), QString("Notes"));
    QStringList rows;
    QStringList controls;
    QAccessibleInterface* kickoff = nullptr;
    for (int i = 0; i < list->childCount(); ++i) {
      QAccessibleInterface* row = list->child(i);
      QVERIFY(row);
      QCOMPARE(row->role(), QAccessible::ListItem);
      QCOMPARE(row->parent(), list);
      QCOMPARE(list->indexOfChild(row), i);
      const QString name = row->text(QAccessible::Name);
      rows << name;
      for (int j = 0; j < row->childCount(); ++j) {
        QAccessibleInterface* control = row->child(j);
        QVERIFY(control);
        QCOMPARE(control->parent(), row);
        QCOMPARE(row->indexOfChild(control), j);
        QVERIFY2(row->rect().contains(control->rect()), qPrintable(control->text(QAccessible::Name)));
        // A hit on the control finds the row, and in the row the control.
        const QPoint centre = control->rect().center();
        QCOMPARE(list->childAt(centre.x(), centre.y()), row);
        QCOMPARE(row->childAt(centre.x(), centre.y()), control);
        controls << name + ": " + control->text(QAccessible::Name) +
                        (control->role() == QAccessible::Button ? " (button)" : "") +
                        (control->state().checked && control->state().readOnly ? " (checked)" : "");
        if (control->text(QAccessible::Name) == "Organize Kickoff") kickoff = control;
      }
    }
    QCOMPARE(rows, (QStringList{"Plan", "Kickoff", "Other"}));
    QCOMPARE(controls, (QStringList{"Plan: Organize Plan (button)", "Kickoff: Organize Kickoff (button)",
                                    "Kickoff: Starred (checked)", "Other: Organize Other (button)"}));
    QVERIFY(kickoff && kickoff->actionInterface());
    api_->clearLog();
    kickoff->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QMenu* popup = shownChild<QMenu>(pane);
    QVERIFY(popup);
    QCOMPARE(popup->title(), QString("Organize Kickoff"));
    QVERIFY(api_->requests().empty());
    popup->close();
  }

  // A screen reader hears the note list as a list of so many rows in one
  // column and which one is selected: the open note's, then the one the
  // arrows went to; a row chosen through the list is selected alone, and
  // choosing opens no note.
  void theNoteListTellsItsRowsAndTheSelectedOne() {
    auto view = withNote();
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("K", "Kickoff"), summary("M", "Other")}));
    zelvan::testing::wait(view->state().refresh());
    settle();
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QListView* notes = view->findChild<zelvan::ui::LibraryPane*>()->list();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(notes);
    QStringList faults;
    QCOMPARE(desktop_testing::oneColumnRows(list, faults), (QStringList{"Plan", "Kickoff", "Other"}));
    QCOMPARE(faults, QStringList());
    QAccessibleTableInterface* table = list->tableInterface();
    const auto selected = [table] {
      QStringList names;
      for (QAccessibleInterface* cell : table->selectedCells()) names << cell->text(QAccessible::Name);
      return names;
    };
    const auto selectedRows = [table] {
      QList<int> rows;
      for (int row = 0; row < table->rowCount(); ++row) {
        // The row and its cell tell the same.
        const bool cell = table->cellAt(row, 0)->tableCellInterface()->isSelected();
        if (table->isRowSelected(row) || cell) rows << (table->isRowSelected(row) == cell ? row : -1 - row);
      }
      return rows;
    };
    QCOMPARE(selectedRows(), QList<int>{0});
    QCOMPARE(table->selectedRows(), QList<int>{0});
    QCOMPARE(selected(), QStringList{"Plan"});

    notes->setFocus(Qt::TabFocusReason);
    notes->selectionModel()->setCurrentIndex(notes->model()->index(0, 0), QItemSelectionModel::NoUpdate);
    QTest::keyClick(notes, Qt::Key_Down);
    QCOMPARE(selectedRows(), QList<int>{1});
    QCOMPARE(table->selectedRowCount(), 1);
    QCOMPARE(table->selectedCellCount(), 1);
    QCOMPARE(selected(), QStringList{"Kickoff"});
    QVERIFY(list->focusChild() && list->focusChild() == table->cellAt(1, 0));
    QVERIFY(!table->isColumnSelected(0) && table->selectedColumns().isEmpty());

    api_->clearLog();
    QVERIFY(table->selectRow(2));
    QCOMPARE(selectedRows(), QList<int>{2});
    QCOMPARE(selected(), QStringList{"Other"});
    QVERIFY(!table->selectRow(3));
    QCOMPARE(selectedRows(), QList<int>{2});
    QVERIFY(table->unselectRow(2));
    QCOMPARE(selectedRows(), QList<int>());
    QVERIFY(!table->unselectRow(2));
    QVERIFY(api_->requests().empty());
  }

  // The context-menu key and Shift+F10 on the list open the menu of its
  // current row.
  void theMenuKeyOpensTheRowsMenu() {
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("K", "Kickoff"), summary("M", "Other")}));
    auto view = shown({1280, 800});
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    QListView* list = pane->list();
    list->setFocus(Qt::TabFocusReason);
    list->setCurrentIndex(list->model()->index(1, 0));
    // The current row is the focused one while the list has the keyboard,
    // and no longer once another control has it.
    QAccessibleInterface* rows = QAccessible::queryAccessibleInterface(list);
    const auto rowFocused = [rows] {
      for (int i = 0; i < rows->childCount(); ++i) {
        QAccessibleInterface* row = rows->child(i);
        if (row->role() == QAccessible::ListItem && row->state().focused) return row->text(QAccessible::Name);
      }
      return QString();
    };
    QCOMPARE(rowFocused(), QStringLiteral("Kickoff"));
    view->findChild<QLineEdit*>()->setFocus(Qt::TabFocusReason);
    QCOMPARE(rowFocused(), QString());
    list->setFocus(Qt::TabFocusReason);
    api_->clearLog();
    for (const bool menuKey : {true, false}) {
      if (menuKey) {
        // As the window delivers the key: a context menu event from the keyboard.
        const QPoint centre = list->visualRect(list->currentIndex()).center();
        QContextMenuEvent event(QContextMenuEvent::Keyboard, centre, list->mapToGlobal(centre));
        QApplication::sendEvent(list, &event);
      } else {
        QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
      }
      settle();
      QMenu* popup = shownChild<QMenu>(pane);
      QVERIFY2(popup, menuKey ? "menu key" : "Shift+F10");
      QCOMPARE(popup->title(), QString("Organize Kickoff"));
      popup->close();
      settle();
    }
    QVERIFY(api_->requests().empty());
  }

  // The row the keys are on is ringed, apart from the open note's fill, in
  // both themes: the ring stands out from the row at 3:1 or more.
  void theCurrentRowIsRinged_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void theCurrentRowIsRinged() {
    QFETCH(bool, dark);
    auto view = withNote();
    zelvan::ui::applyTheme(view.get(), zelvan::ui::quadrelTheme(dark ? zelvan::ui::Brightness::dark
                                                                     : zelvan::ui::Brightness::light, false));
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("M", "Other")}));
    api_->answer("notebooks", "list", folderList({folderJson(kProjects, "Projects", 1), folderJson("G", "Garden", 1)}));
    zelvan::testing::wait(view->state().refresh());
    settle();
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    // The notes and the picker's notebooks, each with its first row
    // selected (the open note, the chosen notebook).
    QListView* notebooks = notebookList(view.get());
    QVERIFY(notebooks && notebooks->isVisible() && notebooks->model()->rowCount() == 2);
    for (QListView* list : {view->findChild<zelvan::ui::LibraryPane*>()->list(), notebooks}) {
      list->setFocus(Qt::TabFocusReason);
      for (int row = 0; row < 2; ++row) {
        list->setCurrentIndex(list->model()->index(row, 0));
        list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
        settle();
        const QRect rect = list->visualRect(list->currentIndex());
        // As the window shows it, over what lies under the list.
        QWidget* window = list->window();
        const QImage image =
            window->grab(QRect(list->viewport()->mapTo(window, rect.topLeft()), rect.size())).toImage();
        // The fill beside the ring at the row's end, past its texts.
        const QColor fill = image.pixelColor(image.width() - 7, image.height() / 2);
        const QColor ring = image.pixelColor(image.width() - 3, image.height() / 2);
        QVERIFY2(zelvan::ui::contrastRatio(ring, fill) >= 3.0,
                 qPrintable(QStringLiteral("%1, row %2: %3 on %4")
                                .arg(list->accessibleName())
                                .arg(row)
                                .arg(ring.name(), fill.name())));
      }
    }
  }

  // The lines of a row as the list describes them.
  void theRowLines_data() {
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("description");
    const QString day =
        QDateTime::fromMSecsSinceEpoch(1'700'000'000'000).toLocalTime().toString("yyyy-MM-dd") + " · On this device";
    QTest::newRow("dated, in a loaded notebook")
        << R"({"id":"a","title":"A","updated_at_unix_ms":1700000000000,"organization":{"notebook_id":"F"}})"
        << day + ", Projects, Note";
    QTest::newRow("undated") << R"({"id":"a","title":"A","organization":{}})" << "Saved on this device, Note";
    QTest::newRow("notebook not loaded")
        << R"({"id":"a","title":"A","organization":{"notebook_id":"gone"}})" << "Saved on this device, Note";
    QTest::newRow("tags and a star")
        << R"({"id":"a","title":"A","organization":{"pinned":true,"tags":["work","q3"]}})"
        << "Starred, Saved on this device, work · q3";
    QTest::newRow("from an earlier recording")
        << R"({"id":"a","title":"A","legacy_recording_id":"r","organization":{"tags":[]}})"
        << "Saved on this device, Audio and notes";
  }
  void theRowLines() {
    QFETCH(QString, note);
    QFETCH(QString, description);
    Value list = Value::array();
    list.push(json(note.toStdString()));
    answerLists(list);
    auto view = shown();
    auto* rows = named<QListView>(view.get(), "Notes");
    QVERIFY(rows);
    QCOMPARE(rows->model()->index(0, 0).data(Qt::AccessibleDescriptionRole).toString(), description);
    QCOMPARE(rows->model()->index(0, 0).data().toString(), QString("A"));
    // The kind line leads with the sound wave of a recording's note, else
    // with the note and pencil, drawn in the row's text colour.
    const QModelIndex index = rows->model()->index(0, 0);
    QStyleOptionViewItem option;
    option.initFrom(rows);
    option.widget = rows;
    option.font = rows->font();
    option.rect = QRect(QPoint(0, 0), rows->visualRect(index).size());
    QImage drawn(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    rows->itemDelegate()->paint(&painter, option, index);
    painter.end();
    const int side = QFontMetrics(option.font).height();
    const zelvan::ui::Icon kind =
        description.endsWith("Audio and notes") ? zelvan::ui::Icon::soundWave : zelvan::ui::Icon::noteEdit;
    const QImage icon = zelvan::ui::makeIcon(kind, option.palette.color(QPalette::Text), side)
                            .pixmap(side, side)
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    bool found = false;
    for (int y = 0; !found && y + side <= drawn.height(); ++y) {
      for (int x = 0; !found && x + side <= drawn.width(); ++x) found = drawn.copy(x, y, side, side) == icon;
    }
    QVERIFY(found);
  }

  // A row's menu renames or moves that note, also while another is open.
  void aRowsOrganizeMenu() {
    auto view = withNote();
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("M", "Other")}));
    zelvan::testing::wait(view->state().refresh());
    settle();
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    // A tap on the row's menu glyph opens its menu and nothing else; a tap
    // beside it opens the note.
    QListView* list = pane->list();
    const QRect second = list->visualRect(list->model()->index(1, 0));
    api_->clearLog();
    const QPoint glyph(second.right() - 20, second.top() + 12);
    QWidget* tapped = list->viewport()->childAt(glyph);
    QVERIFY(tapped);
    QTest::mouseClick(tapped, Qt::LeftButton, {}, tapped->mapFrom(list->viewport(), glyph));
    settle();
    QVERIFY(api_->requests().empty());
    QMenu* popup = shownChild<QMenu>(pane);
    QVERIFY(popup);
    QCOMPARE(popup->title(), QString("Organize Other"));
    popup->close();
    api_->answer("documents", "get", json(R"({"document":{"id":"M","title":"Other"},"blocks":[],"recordings":{}})"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center() - QPoint(40, 0));
    settle();
    QCOMPARE(view->state().openNoteId(), std::optional<QString>("M"));
    answerLists(summaryList({summary("N", "Plan", kProjects), summary("M", "Other")}));
    zelvan::testing::wait(view->state().refresh());
    settle();
    pane = view->findChild<zelvan::ui::LibraryPane*>();
    QMenu* menu = pane->organizeMenu(1);
    QCOMPARE(menu->title(), QString("Organize Other"));
    QCOMPARE(textsOf(menu), (QStringList{"Rename note", "Move to notebook"}));
    api_->clearLog();
    actionOf(menu, "Move to notebook")->trigger();
    settle();
    auto* move = shownChild<MoveToNotebook>(view.get());
    QVERIFY(move);
    api_->answer("notebooks", "assign", json("null"));
    named(move, "Projects")->click();
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests()[1],
                                  R"({"op":"notebooks","command":{"action":"assign","notebook_id":"F","changes":[{"document_id":"M","before":null}],"now_ms":)" +
                                      now() + "}}"));
  }

  // The rows a letter brings into view take the menu buttons of the rows
  // it took away: each shown button lies on its row, is named for it and
  // opens that row's menu.
  void theMenusOfTheRowsALetterBrings() {
    answerLists(fortyNotes());
    auto view = shown({1280, 720});
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    auto* field = named<QLineEdit>(view.get(), "Search note titles");
    QVERIFY(field);
    for (const char* typed : {"d", "e", "s"}) {
      // The last letter takes the place of the text typed before it.
      if (*typed == 's') QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(field, typed);
      settle();
      QListView* list = pane->list();
      QList<QToolButton*> menus;
      for (QToolButton* menu : list->viewport()->findChildren<QToolButton*>()) {
        if (menu->isVisible()) menus << menu;
      }
      QVERIFY2(menus.size() > 2, typed);
      for (QToolButton* menu : menus) {
        const QModelIndex row = list->indexAt(menu->geometry().center());
        QVERIFY2(row.isValid(), qPrintable(menu->accessibleName()));
        QCOMPARE(menu->accessibleName(), "Organize " + row.data().toString());
        QCOMPARE(menu->toolTip(), menu->accessibleName());
      }
      for (QToolButton* menu : {menus.front(), menus.back()}) {
        menu->click();
        QMenu* popup = shownChild<QMenu>(pane);
        QVERIFY(popup);
        QCOMPARE(popup->title(), menu->accessibleName());
        popup->close();
        settle();
      }
    }
  }

  // Each row's menu is a button of its own, "Organize <title>", that the
  // keyboard presses; a starred row shows its star after the menu as a
  // control a screen reader names, drawn in the row's ink.
  void aRowsMenuButtonAndStar() {
    Value starred = summary("M", "Other");
    starred.find("organization")->set("pinned", true);
    answerLists(summaryList({summary("N", "Plan", kProjects), starred}));
    auto view = shown();
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    QListView* list = pane->list();
    auto* plan = named<QToolButton>(list, "Organize Plan");
    auto* other = named<QToolButton>(list, "Organize Other");
    QVERIFY(plan && other);
    QCOMPARE(other->toolTip(), QString("Organize Other"));
    // Tab reaches it while its row is current.
    list->setCurrentIndex(list->model()->index(1, 0));
    QVERIFY(other->isVisible() && (other->focusPolicy() & Qt::TabFocus));
    QVERIFY(!(plan->focusPolicy() & Qt::TabFocus) && plan->focusPolicy() != Qt::NoFocus);
    const QRect second = list->visualRect(list->model()->index(1, 0));
    QVERIFY(second.contains(other->geometry()));
    QList<QLabel*> stars;
    for (QLabel* label : list->findChildren<QLabel*>()) {
      if (label->isVisible() && label->accessibleName() == "Starred") stars << label;
    }
    QCOMPARE(stars.size(), qsizetype(1));
    QVERIFY(second.contains(stars[0]->geometry()));
    QVERIFY(stars[0]->geometry().left() >= other->geometry().right());
    QCOMPARE(stars[0]->toolTip(), QString("Starred"));
    QCOMPARE(stars[0]->palette().color(QPalette::WindowText), list->palette().color(QPalette::Text));
    // A screen reader hears it as a state, checked, that is not changed there.
    QAccessibleInterface* star = QAccessible::queryAccessibleInterface(stars[0]);
    QCOMPARE(star->text(QAccessible::Name), QString("Starred"));
    QCOMPARE(star->role(), QAccessible::CheckBox);
    QVERIFY(star->state().checked && star->state().readOnly);

    api_->clearLog();
    other->setFocus(Qt::TabFocusReason);
    QTest::keyClick(other, Qt::Key_Space);
    settle();
    QMenu* popup = shownChild<QMenu>(pane);
    QVERIFY(popup);
    QCOMPARE(popup->title(), QString("Organize Other"));
    QCOMPARE(textsOf(popup), (QStringList{"Rename note", "Move to notebook"}));
    QVERIFY(api_->requests().empty());
    popup->close();
  }

  // A menu's entry or a chip redraws the pane: the focus goes back to the
  // control that had it, made anew, and after a row's menu to that row's
  // menu button, whatever its note is now called.
  void theFocusStaysWhereItWas_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("focused");
    QTest::newRow("the sort menu") << "Sort" << "Title" << "Sort";
    QTest::newRow("a chip") << "Starred" << "" << "Starred";
    QTest::newRow("a row's menu, renaming its note") << "Organize Plan" << "Rename note" << "Organize Budget";
  }
  void theFocusStaysWhereItWas() {
    QFETCH(QString, control);
    QFETCH(QString, entry);
    QFETCH(QString, focused);
    auto view = withNote();
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QAbstractButton* button = named(view.get(), control);
    QVERIFY(button);
    button->setFocus(Qt::TabFocusReason);
    api_->answer("documents", "rename", json("{}"));
    auto* pane = view->findChild<zelvan::ui::LibraryPane*>();
    if (entry.isEmpty()) {
      QTest::keyClick(button, Qt::Key_Space);
    } else {
      auto* tool = qobject_cast<QToolButton*>(button);
      QMenu* menu = tool && tool->menu() ? tool->menu() : pane->organizeMenu(0);
      QVERIFY(actionOf(menu, entry));
      actionOf(menu, entry)->trigger();
    }
    settle();
    if (entry == "Rename note") {
      answerLists(summaryList({summary("N", "Budget", kProjects)}));
      typeAndSave(shownChild<NoteTextEditor>(view.get()), "Budget");
    }
    settle();
    // What takes the focus once the window is active again.
    QWidget* now = view->focusWidget();
    QVERIFY(now && now->isVisible());
    QCOMPARE(desktop_testing::accessibleName(now), focused);
  }

  // The rows' menu buttons are made as their rows come into view, and sit
  // on their rows after a scroll.
  void rowMenusComeWithTheirRows() {
    Value many = Value::array();
    for (int n = 0; n < 80; ++n) many.push(summary("N" + std::to_string(n), "Note " + std::to_string(n)));
    answerLists(many);
    auto view = shown();
    QListView* list = view->findChild<zelvan::ui::LibraryPane*>()->list();
    const auto menus = [list] { return list->viewport()->findChildren<QToolButton*>().size(); };
    QVERIFY(named<QToolButton>(list, "Organize Note 0"));
    QVERIFY(menus() < 80);
    QVERIFY(!named<QToolButton>(list, "Organize Note 79"));
    list->scrollToBottom();
    settle();
    auto* last = named<QToolButton>(list, "Organize Note 79");
    QVERIFY(last && last->isVisible());
    QVERIFY(list->visualRect(list->model()->index(79, 0)).contains(last->geometry()));
  }

  // A name goes out as typed; the refusal of a blank one stays in the
  // editor. The new notebook is selected in the library scope without its
  // overview, and a new note is made in it.
  void aNewNotebookThenANoteInIt() {
    answerLists();
    auto view = shown();
    DocumentsWorkspaceState& state = view->state();
    named(view.get(), "Starred")->click();
    settle();
    api_->clearLog();
    api_->refuse("notebooks", "create", StorageFailure("invalid_request", "Enter a notebook name."));
    QAbstractButton* create = view->findChild<QAbstractButton*>("create-notebook");
    QVERIFY(create);
    create->click();
    NoteTextEditor* editor = shownChild<NoteTextEditor>(view.get());
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("New notebook"));
    typeAndSave(editor, "   ");
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"notebooks","command":{"action":"create","name":"   ","now_ms":)" + now() + "}}"));
    QVERIFY(editor->isVisible());
    QCOMPARE(editor->error(), std::optional<QString>("Enter a notebook name."));

    api_->forget("notebooks", "create");
    api_->answer("notebooks", "create", folderJson(kProjects, "Projects"));
    api_->clearLog();
    typeAndSave(editor, "Projects");
    settle();
    QCOMPARE(state.notebookSelection(), NotebookSelection::of("F"));
    QVERIFY(!state.notebookOverview());
    QVERIFY(!state.starredFilter());
    QCOMPARE(state.libraryScope(), QString("library"));
    QVERIFY(FakeNotebookApi::same(lastFilter(), R"({"scope":"library","pinned":null,"sort":"updated","notebook_id":"F"})"));

    api_->answer("documents", "create", json(R"({"id":"X"})"));
    api_->answer("documents", "get", record(kProjects));
    api_->answer("output", "get", json("{}"));
    api_->clearLog();
    named(view.get(), "New note")->click();
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"documents","command":{"op":"create","title":"Untitled note","now_ms":)" +
                                      now() + R"(,"notebook_id":"F"}})"));
    QCOMPARE(api_->names(), (QStringList{"documents/create", "documents/list", "notebooks/list", "documents/get",
                                         "output/get", "mind_map/get"}));
    QCOMPARE(*api_->requests()[3].find("command")->find("id"), Value("X"));
  }

  // Choosing a notebook closes the note and shows the notebook's overview;
  // its buttons show while it is chosen.
  void choosingANotebook() {
    auto view = withNote();
    DocumentsWorkspaceState& state = view->state();
    auto* picker = view->findChild<NotebookPicker*>();
    QVERIFY(picker);
    picker->choose("F");
    settle();
    QVERIFY(!state.openNoteId());
    QVERIFY(state.notebookOverview());
    QVERIFY(FakeNotebookApi::same(lastFilter(), R"({"scope":"library","pinned":null,"sort":"updated","notebook_id":"F"})"));
    QVERIFY(named(view.get(), "Notebook overview"));
    QVERIFY(named(view.get(), "Add existing notes"));
    view->findChild<NotebookPicker*>()->choose("@unfiled");
    settle();
    QVERIFY(!state.notebookOverview());
    QVERIFY(FakeNotebookApi::same(lastFilter(), R"({"scope":"library","pinned":null,"sort":"updated","unfiled":true})"));
    QVERIFY(!named(view.get(), "Add existing notes"));
  }

  // Choosing a notebook in the wide layout, and the list that answers it,
  // change the Library in place: the Library's lists are asked for first;
  // the pane, the picker, its rows and the
  // note list stay the same widgets; the chosen row shows chosen and keeps
  // the focus, the rows and count follow the reply, the overview of that
  // notebook takes the detail and the chosen notebook's controls stand in
  // their place in the Tab order.
  void choosingANotebookKeepsTheLibrary() {
    api_->answer("documents", "list",
                 summaryList({summary("N", "Plan", "F"), summary("M", "Memo", "G"), summary("U", "Loose")}));
    api_->answer("notebooks", "list", folderList({folderJson("F", "Projects", 1), folderJson("G", "Garden", 1)}));
    auto view = shown();
    const QPointer<zelvan::ui::LibraryPane> pane = view->findChild<zelvan::ui::LibraryPane*>();
    const QPointer<NotebookPicker> picker = view->findChild<NotebookPicker*>();
    QVERIFY(pane && picker && pane->list());
    const QPointer<QListView> list = pane->list();
    const QPointer<QListView> notebooks = notebookList(view.get());
    QVERIFY(notebooks);
    const auto isChosen = [&notebooks](const char* id) {
      const QModelIndex row = notebookRow(notebooks, id);
      const bool selected = notebooks->selectionModel()->isSelected(row);
      // The list and a screen reader tell the same.
      return selected == heardRow(notebooks, row).selected ? selected : !selected;
    };
    const auto countText = [&view] { return view->findChild<QLabel*>("noteCount")->text(); };

    struct Choice {
      const char* id;
      const char* other;
      Value reply;
      QStringList titles;
      QString count;
    };
    const std::vector<Choice> choices{
        {"F", "G", summaryList({summary("N", "Plan", "F")}), {"Plan"}, "1 note"},
        {"G", "F", summaryList({summary("M", "Memo", "G"), summary("K", "Kale", "G")}), {"Memo", "Kale"},
         "2 notes"},
    };
    for (const Choice& choice : choices) {
      const std::string at = std::string("choosing ") + choice.id;
      api_->forget("documents", "list");
      const int before = list->model()->rowCount();
      notebooks->setFocus();
      // The arrows move the keys and choose nothing.
      notebooks->setCurrentIndex(notebookRow(notebooks, choice.other));
      QTest::keyClick(notebooks, choice.id == std::string("F") ? Qt::Key_Up : Qt::Key_Down);
      QCOMPARE(notebooks->currentIndex(), notebookRow(notebooks, choice.id));
      QVERIFY(!isChosen(choice.id));
      api_->clearLog();
      QTest::keyClick(notebooks, Qt::Key_Space);
      settle();
      // The Library's lists are asked for ahead of what the overview asks.
      QCOMPARE(api_->names().mid(0, 2), (QStringList{"documents/list", "notebooks/list"}));
      QVERIFY(api_->names().size() > 2);
      // The choice, before its list answers: the rows listed stay.
      for (int step = 0; step < 2; ++step) {
        const std::string where = at + (step ? ", its list answered" : ", its list held");
        QVERIFY2(pane && picker && list && notebooks, where.c_str());
        QCOMPARE(view->findChild<zelvan::ui::LibraryPane*>(), pane.data());
        QCOMPARE(notebookList(view.get()), notebooks.data());
        QVERIFY2(isChosen(choice.id), where.c_str());
        QVERIFY2(!isChosen(choice.other), where.c_str());
        QCOMPARE(view->window()->focusWidget(), notebooks.data());
        QCOMPARE(notebooks->currentIndex(), notebookRow(notebooks, choice.id));
        QCOMPARE(view->state().notebookSelection(), NotebookSelection::of(choice.id));
        QWidget* overview = view->keyedWidget(QString("notebook-overview-") + choice.id);
        QVERIFY2(overview && overview->isVisibleTo(view.get()), where.c_str());
        QVERIFY2(!view->keyedWidget(QString("notebook-overview-") + choice.other), where.c_str());
        if (step == 0) {
          QCOMPARE(list->model()->rowCount(), before);
          api_->release("documents", "list", choice.reply);
          settle();
          continue;
        }
        QStringList titles;
        for (int row = 0; row < list->model()->rowCount(); ++row) titles << list->model()->index(row, 0).data().toString();
        QCOMPARE(titles, choice.titles);
        QCOMPARE(countText(), choice.count);
      }
      // One "Notebook overview" and one "Add existing notes", each in its
      // place in the Tab order.
      for (const QString& name : {QStringLiteral("Notebook overview"), QStringLiteral("Add existing notes")}) {
        const QList<QAbstractButton*> buttons = view->findChildren<QAbstractButton*>();
        QCOMPARE(std::count_if(buttons.begin(), buttons.end(),
                               [&name](QAbstractButton* button) { return desktop_testing::accessibleName(button) == name; }),
                 1);
      }
      QAbstractButton* overviewButton = named(view.get(), "Notebook overview");
      overviewButton->setFocus();
      QTest::keyClick(overviewButton, Qt::Key_Tab);
      QCOMPARE(view->window()->focusWidget(), named(view.get(), "Shared with me"));
      QWidget* sort = named(view.get(), "Sort");
      sort->setFocus();
      QTest::keyClick(sort, Qt::Key_Tab);
      QCOMPARE(view->window()->focusWidget(), named(view.get(), "Add existing notes"));
      api_->answer("documents", "list", choice.reply);
    }
    // All notebooks again: no row chosen, the notebook's controls gone.
    picker->choose("@all");
    settle();
    QVERIFY(pane && list);
    QVERIFY(!isChosen("F") && !isChosen("G"));
    QVERIFY(!named(view.get(), "Notebook overview"));
    QVERIFY(!named(view.get(), "Add existing notes"));
    QVERIFY(!view->keyedWidget("notebook-overview-G"));
  }

  // The overview of the chosen notebook takes the detail area until the way
  // back; a passage it opens plays only its stretch.
  void theNotebookOverview() {
    DocumentsWorkspaceInputs in = inputs();
    QStringList played;
    in.playSegmentAction = [&played](const zelvan::ui::Note& note, std::int64_t start, std::int64_t end) {
      played << QStringLiteral("%1@%2-%3").arg(note.id()).arg(start).arg(end);
    };
    auto view = atTheNotebookOverview(std::move(in));
    DocumentsWorkspaceState& state = view->state();
    QVERIFY(view->keyedWidget("notebook-overview-F"));
    QVERIFY(view->keyedWidget("notebook-overview-F")->isVisibleTo(view.get()));
    named(view.get(), "Back to library")->click();
    settle();
    QVERIFY(!state.notebookOverview());
    QVERIFY(!view->keyedWidget("notebook-overview-F"));

    zelvan::testing::wait(state.openFromNotebook(
        "N", json(R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":100,"end_ms":900})")));
    settle();
    QCOMPARE(state.openNoteId(), std::optional<QString>("N"));
    QCOMPARE(played, QStringList{"R1@100-900"});
  }

  // A hit of the notebook's own search page opens its note and shows the
  // passage there, though it never was the workspace's search hit; it plays
  // nothing.
  void aHitOfTheNotebooksSearchOpensItsPassage() {
    desktop_testing::ScriptedSearch search;
    DocumentsWorkspaceInputs in = inputs();
    in.search = &search;
    QStringList played;
    in.playSegmentAction = [&played](const zelvan::ui::Note& note, std::int64_t start, std::int64_t) {
      played << QStringLiteral("%1@%2").arg(note.id()).arg(start);
    };
    in.playAction = [&played](const zelvan::ui::Note& note, std::int64_t start) {
      played << QStringLiteral("%1@%2").arg(note.id()).arg(start);
    };
    api_->answer("notebook_overview", "get",
                 json(R"({"notebook":{"name":"Projects"},"notes":[{"document_id":"N","title":"Plan"}],"omissions":[]})"));
    auto view = atTheNotebookOverview(std::move(in));
    DocumentsWorkspaceState& state = view->state();
    QWidget* overview = view->keyedWidget("notebook-overview-F");
    QVERIFY(overview);
    QAbstractButton* searchButton = named(overview, "Search this notebook");
    QVERIFY(searchButton);
    searchButton->click();
    settle();
    auto* field = overview->findChild<QLineEdit*>();
    QVERIFY(field);
    QTest::keyClicks(field, "Hi");
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    QVERIFY(!search.queries.empty());
    QCOMPARE(search.queries.back().filter.find("notebook_id")->as_string(), std::string("F"));
    search.queries.back().reply.complete(json(
        R"({"hits":[{"document_id":"N","source_kind":"recording","source_id":"R1","kind":"transcript","anchor":"s1",)"
        R"("title":"Plan","snippet":"Hi"}],"next_offset":null,"reset":false})"));
    settle();
    auto* hit = overview->findChild<QAbstractButton*>("searchHit");
    QVERIFY(hit);
    QVERIFY(!state.inputs().searchHit);
    hit->click();
    settle();
    QVERIFY(state.selectedSource());
    QCOMPARE(state.openNoteId(), std::optional<QString>("N"));
    QVERIFY(FakeNotebookApi::same(*state.selectedSource(),
                                  R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":100,"end_ms":900})"));
    QVERIFY(played.isEmpty());
    search.closeAll();
  }

  // The overview's controls card shows the workspace's selector limited to
  // this device and, while it generates, where the workspace says the
  // processing runs; without them, the lines of this device.
  void theNotebookOverviewsProcessingChoiceAndDescription_data() {
    QTest::addColumn<bool>("chooser");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("idle");
    QTest::addColumn<QString>("generating");
    QTest::newRow("the workspace's") << true << "Local transcription · Notes with Writer" << "Only this device"
                                     << "Reading 1 notes on Local transcription · Notes with Writer";
    QTest::newRow("none given") << false << "" << "Process on: This device · installed model"
                                << "Reading 1 notes on this device";
  }
  void theNotebookOverviewsProcessingChoiceAndDescription() {
    QFETCH(bool, chooser);
    QFETCH(QString, description);
    QFETCH(QString, idle);
    QFETCH(QString, generating);
    DocumentsWorkspaceInputs in = inputs();
    if (chooser) {
      in.localProcessingSelector = [](QWidget* parent, QWidget* current) -> QWidget* {
        return current ? current : new QLabel("Only this device", parent);
      };
    }
    in.processingDescription = description;
    zelvan::ui::OneShot<bool> release;
    QStringList generated;
    in.generateNotebookAction = [&generated, release](QString id) {
      generated << id;
      return awaitRelease(release);
    };
    api_->answer("notebook_overview", "get",
                 json(R"({"notebook":{"name":"Projects"},"notes":[{"document_id":"N","title":"Plan"}],"omissions":[]})"));
    auto view = atTheNotebookOverview(std::move(in));
    QWidget* overview = view->keyedWidget("notebook-overview-F");
    QVERIFY(overview);
    QVERIFY2(shownLabels(overview).contains(idle), qPrintable(shownLabels(overview).join(" | ")));
    QVERIFY(!shownLabels(overview).contains(generating));
    QAbstractButton* create = named(overview, "Create notebook overview");
    QVERIFY(create && create->isEnabled());
    create->click();
    settle();
    QCOMPARE(generated, QStringList{"F"});
    QVERIFY2(shownLabels(overview).contains(generating), qPrintable(shownLabels(overview).join(" | ")));
    release.complete(true);
    settle();
  }

  // The picker's label, value, hint and menu.
  void thePicker_data() {
    QTest::addColumn<bool>("withFolders");
    QTest::addColumn<QString>("selection");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("menu");
    const QStringList none{"All notebooks", "Unfiled", "-", "New notebook", "Manage notebooks"};
    const QStringList one{"All notebooks", "Unfiled", "-", "Projects  1", "-", "New notebook", "Manage notebooks"};
    QTest::newRow("no notebooks") << false << "@all" << "All notebooks" << none;
    QTest::newRow("unfiled") << true << "@unfiled" << "Unfiled" << one;
    QTest::newRow("a notebook") << true << "F" << "Projects" << one;
    QTest::newRow("a notebook no longer listed") << true << "gone" << "All notebooks" << one;
  }
  void thePicker() {
    QFETCH(bool, withFolders);
    QFETCH(QString, selection);
    QFETCH(QString, label);
    QFETCH(QStringList, menu);
    NotebookPicker::Inputs in;
    if (withFolders) in.folders = foldersOf(folderList({folderJson(kProjects, "Projects", 1)}));
    in.selection = selection == "@all"        ? NotebookSelection{}
                   : selection == "@unfiled" ? NotebookSelection{NotebookSelection::Kind::unfiled, {}}
                                              : NotebookSelection::of(selection);
    in.showList = true;
    QStringList sharing;
    in.sharingStatus = [&sharing](const QString& id, QWidget* parent) {
      sharing << id;
      return new QLabel("Not shared", parent);
    };
    std::vector<NotebookSelection> chosen;
    in.onSelect = [&chosen](NotebookSelection value) { chosen.push_back(value); };
    NotebookPicker picker(std::move(in));
    picker.show();
    auto* button = picker.findChild<QToolButton*>("notebook-picker");
    QCOMPARE(button->text(), label);
    QCOMPARE(button->toolTip(), QString("Filter by notebook"));
    QVERIFY(button->minimumHeight() >= 44);
    // A drop-down arrow at its end.
    auto* arrow = button->findChild<QLabel*>("notebook-picker-arrow");
    QVERIFY(arrow && arrow->isVisible() && desktop_testing::showsIcon(arrow, zelvan::ui::Icon::expandMore, 20));
    QVERIFY(arrow->geometry().right() < button->width() && arrow->geometry().left() > button->width() / 2);
    QCOMPARE(textsOf(picker.menu()), menu);
    QCOMPARE(shownLabels(&picker).contains("Group notes and conversations by topic."), !withFolders);
    QCOMPARE(sharing, selection.startsWith('@') ? QStringList() : QStringList{selection});
    if (withFolders) {
      QListView* list = notebookList(&picker);
      QVERIFY(list);
      const QModelIndex row = notebookRow(list, "F");
      QVERIFY(row.isValid());
      QVERIFY(list->maximumHeight() <= 144);
      QVERIFY(list->height() >= list->visualRect(row).height());
      // The chosen notebook's row is the selected one, to a screen reader too.
      const HeardRow heard = heardRow(list, row);
      QCOMPARE(heard.name, QString("Projects"));
      QCOMPARE(heard.selected, selection == "F");
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
      QCOMPARE(chosen.back(), NotebookSelection::of("F"));
      list->setFocus();
      list->setCurrentIndex(row);
      for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        chosen.clear();
        QTest::keyClick(list, key);
        QCOMPARE(chosen, std::vector<NotebookSelection>{NotebookSelection::of("F")});
      }
    }
    QCOMPARE(desktop_testing::unnamedControls(&picker), QStringList());
  }

  // A long name takes two lines in the picker's menu, which stays 220 wide,
  // the second cut with an ellipsis, the count beside it; a screen reader
  // hears the whole name and count as a menu item. The entry is drawn in the
  // menu's inks in both themes, and the keys and the mouse choose it.
  void theMenuShowsALongNameOnTwoLines_data() {
    QTest::addColumn<zelvan::ui::Brightness>("brightness");
    QTest::newRow("light") << zelvan::ui::Brightness::light;
    QTest::newRow("dark") << zelvan::ui::Brightness::dark;
  }
  void theMenuShowsALongNameOnTwoLines() {
    QFETCH(zelvan::ui::Brightness, brightness);
    const QString longName = QString("A notebook for the long planning sessions ").repeated(4).left(139);
    std::vector<NotebookSelection> chosen;
    NotebookPicker::Inputs in;
    in.folders = foldersOf(folderList({folderJson(kProjects, longName.toStdString(), 12), folderJson("G", "Ideas", 3)}));
    in.selection = NotebookSelection::of(kProjects);
    in.onSelect = [&chosen](const NotebookSelection& selection) { chosen.push_back(selection); };
    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(brightness, false));
    auto* picker = new NotebookPicker(std::move(in), &window);
    window.resize(400, 400);
    window.show();
    settle();
    QMenu* menu = picker->menu();
    const auto open = [&] {
      menu->popup(window.mapToGlobal(QPoint(0, 0)));
      settle();
      QVERIFY(menu->isVisible());
    };
    const auto entryOf = [&](const QString& id) {
      return dynamic_cast<zelvan::ui::NotebookMenuEntry*>(menu->findChild<QWidget*>("notebook-menu-entry-" + id));
    };
    open();
    QCOMPARE(menu->width(), 220);
    auto* entry = entryOf(kProjects);
    auto* ideas = entryOf("G");
    QVERIFY(entry && ideas && entry->isVisible());
    QVERIFY(menu->rect().contains(entry->geometry()));
    const QStringList lines = entry->shownText().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(longName.startsWith(lines[0]) && lines[1].endsWith(QString::fromUtf8("…")), qPrintable(lines.join('|')));
    QVERIFY(entry->height() >= 2 * entry->fontMetrics().lineSpacing());
    QCOMPARE(ideas->shownText(), QString("Ideas"));
    QCOMPARE(entry->toolTip(), longName);
    // Told whole, as a menu item.
    QAccessibleInterface* told = QAccessible::queryAccessibleInterface(menu)->child(3);
    QCOMPARE(told->role(), QAccessible::MenuItem);
    QCOMPARE(told->text(QAccessible::Name), longName + "  12");
    QVERIFY(told->state().checked);
    // Highlighted in the menu's inks.
    const zelvan::ui::StateInks inks = zelvan::ui::stateInks(zelvan::ui::themeColors(brightness));
    menu->setActiveAction(menu->actions()[3]);
    settle();
    QCOMPARE(entry->grab().toImage().pixelColor(2, 2), inks.selected.background);
    QVERIFY(ideas->grab().toImage().pixelColor(2, 2) != inks.selected.background);
    // Down from the highlighted notebook highlights the next one; Return takes it.
    QTest::keyClick(menu, Qt::Key_Down);
    QCOMPARE(menu->activeAction(), menu->actions()[4]);
    QTest::keyClick(menu, Qt::Key_Up);
    QTest::keyClick(menu, Qt::Key_Up);
    QCOMPARE(menu->activeAction(), menu->actions()[1]);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    settle();
    QVERIFY(!menu->isVisible());
    QCOMPARE(chosen, std::vector<NotebookSelection>{NotebookSelection::of("G")});
    // The mouse: a move highlights an entry, a click takes it; the release
    // of the click that opened the menu over an entry takes nothing.
    open();
    QTest::mouseRelease(entryOf("G"), Qt::LeftButton, {}, QPoint(30, 10));
    settle();
    QVERIFY(menu->isVisible());
    QCOMPARE(chosen.size(), std::size_t{1});
    QTest::mouseMove(entryOf("G"), QPoint(30, 10));
    QTest::mouseMove(entryOf(kProjects), QPoint(30, 10));
    QCOMPARE(menu->activeAction(), menu->actions()[3]);
    QTest::mouseClick(entryOf("G"), Qt::LeftButton, {}, QPoint(30, 10));
    settle();
    QVERIFY(!menu->isVisible());
    QCOMPARE(chosen, (std::vector<NotebookSelection>{NotebookSelection::of("G"), NotebookSelection::of("G")}));
  }

  // While the picker's menu shows, opened with the keys, a screen reader
  // walking from the program finds it among the program's windows, named
  // as the picker's tooltip, and in it each entry as a menu item named by
  // its whole text, a notebook's by its whole name and its count, the
  // chosen one alone checked. Shut, it is gone from there.
  void aScreenReaderWalksToThePickersMenu() {
    const QString longName = QString("A notebook for the long planning sessions ").repeated(4).left(139);
    NotebookPicker::Inputs in;
    in.folders = foldersOf(folderList({folderJson(kProjects, longName.toStdString(), 12), folderJson("G", "Ideas", 3)}));
    in.selection = NotebookSelection::of("G");
    QWidget window;
    auto* picker = new NotebookPicker(std::move(in), &window);
    window.resize(400, 400);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* button = picker->findChild<QToolButton*>("notebook-picker");
    button->setFocus(Qt::TabFocusReason);
    const QString name = QStringLiteral("Filter by notebook");
    // Looked at once the menu shows, then shut: a button's menu holds its
    // own loop while it shows.
    QStringList entries;
    QTimer look;
    connect(&look, &QTimer::timeout, this, [&] {
      QMenu* menu = picker->menu();
      if (!menu->isVisible() || !entries.isEmpty()) return;
      settle();
      QAccessibleInterface* shown = desktop_testing::programWindow(name);
      if (!shown || shown->role() != QAccessible::PopupMenu) entries << "not among the program's windows";
      for (int index = 0; shown && index < shown->childCount(); ++index) {
        QAccessibleInterface* entry = shown->child(index);
        if (!entry || entry->role() != QAccessible::MenuItem) continue;
        entries << entry->text(QAccessible::Name) + (entry->state().checked ? " (checked)" : "");
      }
      menu->close();
    });
    look.start(20);
    QTest::keyClick(button, Qt::Key_Space);
    settle();
    QCOMPARE(entries, QStringList({"All notebooks", "Unfiled", longName + "  12", "Ideas  3 (checked)", "New notebook",
                                   "Manage notebooks"}));
    QVERIFY(!desktop_testing::programWindow(name));
  }

  // However many notebooks there are, the picker lists them in one list of
  // as many rows, which tells a screen reader its rows and the chosen one,
  // and shows the chosen one where it lies far down.
  void manyNotebooksAreOneList() {
    const auto picked = [](int count) {
      Value folders = Value::array();
      for (int n = 0; n < count; ++n) folders.push(folderJson("F" + std::to_string(n), "Notebook " + std::to_string(n)));
      NotebookPicker::Inputs in;
      in.folders = foldersOf(folders);
      in.selection = NotebookSelection::of(QString("F%1").arg(count - 3));
      in.showList = true;
      auto picker = std::make_unique<NotebookPicker>(std::move(in));
      picker->resize(300, 400);
      picker->show();
      desktop_testing::settle();
      return picker;
    };
    const auto few = picked(3);
    const auto many = picked(100);
    QCOMPARE(many->findChildren<QWidget*>().size(), few->findChildren<QWidget*>().size());
    QListView* list = notebookList(many.get());
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(list);
    QCOMPARE(heard->role(), QAccessible::List);
    QCOMPARE(heard->text(QAccessible::Name), QString("Notebooks"));
    QAccessibleTableInterface* table = heard->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 100);
    QCOMPARE(table->selectedRows(), QList<int>{97});
    QCOMPARE(table->cellAt(97, 0)->text(QAccessible::Name), QString("Notebook 97"));
    QVERIFY(list->viewport()->rect().contains(list->visualRect(notebookRow(list, "F97"))));

    // A row is told focused only while the list has the keyboard: the
    // chosen row stays selected, and the keys come back to it.
    auto* other = new QPushButton(QStringLiteral("Elsewhere"), many.get());
    other->show();
    many->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(many.get()));
    const auto focusedRows = [table] {
      QList<int> rows;
      for (int row = 0; row < table->rowCount(); ++row) {
        if (table->cellAt(row, 0)->state().focused) rows << row;
      }
      return rows;
    };
    other->setFocus(Qt::TabFocusReason);
    QCOMPARE(focusedRows(), QList<int>());
    QCOMPARE(table->selectedRows(), QList<int>{97});
    list->setFocus(Qt::TabFocusReason);
    QCOMPARE(focusedRows(), QList<int>{97});
    QTest::keyClick(list, Qt::Key_Up);
    other->setFocus(Qt::TabFocusReason);
    QCOMPARE(focusedRows(), QList<int>());
    list->setFocus(Qt::BacktabFocusReason);
    QCOMPARE(focusedRows(), QList<int>{96});
  }

  // The list's rows in the library's column, in the faces the theme draws
  // them in: a long name is cut with an ellipsis to the room its row has
  // (not to a fixed width), the count stays whole at its end, and a cut
  // name shows whole as the tooltip.
  void aLongNotebookNameKeepsItsCount_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width");
    const QString longName = QStringLiteral("Quarterly planning of the northern region's sales and marketing team");
    QTest::newRow("short") << QStringLiteral("Work") << 300;
    QTest::newRow("long") << longName << 300;
    QTest::newRow("long, wide column") << longName << 480;
    QTest::newRow("one word") << QStringLiteral("Kundenzufriedenheitsumfrageergebnisse") << 300;
    QTest::newRow("wide letters") << QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW") << 300;
  }
  void aLongNotebookNameKeepsItsCount() {
    QFETCH(QString, name);
    QFETCH(int, width);
    QWidget column;
    zelvan::ui::applyTheme(&column, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    auto* layout = new QVBoxLayout(&column);
    NotebookPicker::Inputs in;
    in.folders = foldersOf(folderList({folderJson(kProjects, name.toStdString(), 12)}));
    in.showList = true;
    auto* picker = new NotebookPicker(std::move(in), &column);
    layout->addWidget(picker);
    column.resize(width, 500);
    column.show();
    desktop_testing::settle();
    QListView* list = notebookList(picker);
    QVERIFY(list);
    const QModelIndex row = notebookRow(list, "F");
    const QString text = row.data().toString();
    QVERIFY2(text.endsWith(QStringLiteral("  12")), qPrintable(text));
    const QString shown = text.chopped(4);
    const QRect room = list->visualRect(row);
    const int icon = list->iconSize().isValid() ? list->iconSize().width()
                                                : list->style()->pixelMetric(QStyle::PM_ListViewIconSize, nullptr, list);
    const int drawn = icon + 4 + list->fontMetrics().horizontalAdvance(text);
    QVERIFY2(drawn <= room.width(), qPrintable(QStringLiteral("%1 needs %2 in %3").arg(text).arg(drawn).arg(room.width())));
    QVERIFY(!list->horizontalScrollBar()->isVisible());
    const bool whole = shown == name;
    QVERIFY(whole || shown.endsWith(QChar(0x2026)));
    // A cut name takes the room the row has: a few letters more would not fit.
    if (!whole) QVERIFY2(drawn + 3 * list->fontMetrics().averageCharWidth() > room.width() - 40, qPrintable(shown));
    QCOMPARE(heardRow(list, row).name, name);
    QCOMPARE(row.data(Qt::ToolTipRole).toString(), whole ? QString() : name);
    // A wider column shows more of a cut name.
    if (!whole) {
      column.resize(width + 200, 500);
      desktop_testing::settle();
      const QString wider = notebookRow(list, "F").data().toString().chopped(4);
      QVERIFY2(wider.size() > shown.size(), qPrintable(wider));
    }
  }

  // The folder button moves the note; a move to the notebook it is in is
  // sent all the same; a refused move keeps the dialog open with the
  // engine's message. The rows read as radio buttons.
  void theFolderButtonMovesTheNote() {
    auto view = withNote();
    auto* folder = view->findChild<QToolButton*>("noteFolder");
    QVERIFY(folder);
    QCOMPARE(desktop_testing::accessibleName(folder), QString("Projects"));
    folder->click();
    settle();
    QCOMPARE(api_->names(), QStringList{"notebooks/list"});
    QPointer<MoveToNotebook> dialog = shownChild<MoveToNotebook>(view.get());
    QVERIFY(dialog);
    QCOMPARE(desktop_testing::unnamedControls(dialog), QStringList());
    QVERIFY(!dialog->findChild<QToolButton*>("move-target-F")->accessibleDescription().isEmpty());
    // The rows are one choice, the current notebook chosen: a screen reader
    // hears which.
    QVERIFY(named(dialog, "Projects")->isChecked());
    // Each row shows its folder, the current one a check mark besides.
    const auto picture = [](QAbstractButton* row) { return row->icon().pixmap(row->iconSize()).toImage(); };
    QCOMPARE(picture(named(dialog, "Projects")), picture(named(dialog, "Unfiled")));
    auto* mark = named(dialog, "Projects")->findChild<QLabel*>("current-notebook-mark");
    QVERIFY(mark && mark->isVisible() && desktop_testing::showsIcon(mark, zelvan::ui::Icon::tick, 20));
    QVERIFY(!named(dialog, "Unfiled")->findChild<QLabel*>("current-notebook-mark"));
    QCOMPARE(desktop_testing::notAnnouncedAsChoices({named(dialog, "Unfiled"), named(dialog, "Projects")}),
             QStringList());
    api_->clearLog();
    named(dialog, "Unfiled")->click();
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"notebooks","command":{"action":"assign","notebook_id":null,"changes":[{"document_id":"N","before":"F"}],"now_ms":)" +
                                      now() + "}}"));
    QVERIFY(dialog->moving());
    dialog->reject();
    QVERIFY(dialog->isVisible());
    api_->fail(0, StorageFailure("conflict", "This note changed on another device."));
    settle();
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->error(), std::optional<QString>("This note changed on another device."));
    QVERIFY(shownLabels(dialog).contains("This note changed on another device."));

    api_->clearLog();
    named(dialog, "Projects")->click();
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"notebooks","command":{"action":"assign","notebook_id":"F","changes":[{"document_id":"N","before":"F"}],"now_ms":)" +
                                      now() + "}}"));
    api_->release(0, json("null"));
    settle();
    QVERIFY(!dialog || !dialog->isVisible());
    QCOMPARE(api_->names(1), (QStringList{"documents/list", "notebooks/list", "documents/get", "output/get"}));
  }

  // The picker's label takes two lines at most: a long name wraps and is
  // cut with an ellipsis; it is read whole.
  void aLongNameOnThePickerTakesTwoLines() {
    const std::string name = "Quarterly planning of the northern region's sales and marketing team for the year "
                             "ahead, with every market, every product line and every partner";
    NotebookPicker::Inputs in;
    in.folders = foldersOf(folderList({folderJson(kProjects, name, 1)}));
    in.selection = NotebookSelection::of(kProjects);
    NotebookPicker picker(std::move(in));
    picker.resize(300, 400);
    picker.show();
    settle();
    auto* button = picker.findChild<QToolButton*>("notebook-picker");
    const QStringList shown = button->text().split(u'\n');
    QCOMPARE(shown.size(), 2);
    QVERIFY2(shown.back().endsWith(QChar(0x2026)), qPrintable(button->text()));
    QVERIFY(button->width() <= picker.width());
    QCOMPARE(desktop_testing::accessibleName(button), QString::fromStdString(name));
  }

  // Notebooks show as folders, the chosen one open; the move dialog's
  // failure reads in the dark theme's error colour.
  void notebooksShowAsFolders() {
    using zelvan::ui::Icon;
    NotebookPicker::Inputs in;
    in.folders = foldersOf(folderList({folderJson(kProjects, "Projects", 1), folderJson("G", "Ideas")}));
    in.selection = NotebookSelection::of(kProjects);
    in.showList = true;
    NotebookPicker picker(std::move(in));
    picker.show();
    settle();
    QVERIFY(desktop_testing::showsIcon(picker.findChild<QToolButton*>("notebook-picker"), Icon::folder));
    QListView* list = notebookList(&picker);
    const int size = list->iconSize().isValid() ? list->iconSize().width()
                                                : list->style()->pixelMetric(QStyle::PM_SmallIconSize);
    const auto rowShows = [&](const QString& id, Icon icon) {
      const QIcon shown = qvariant_cast<QIcon>(notebookRow(list, id).data(Qt::DecorationRole));
      return shown.pixmap(size).toImage() ==
             zelvan::ui::makeIcon(icon, list->palette().color(QPalette::Text), size).pixmap(size).toImage();
    };
    QVERIFY(rowShows(kProjects, Icon::folderOpen));
    QVERIFY(rowShows("G", Icon::folder));

    auto view = withNote();
    view->findChild<QToolButton*>("noteFolder")->click();
    settle();
    QPointer<MoveToNotebook> dialog = shownChild<MoveToNotebook>(view.get());
    QVERIFY(dialog);
    QVERIFY(desktop_testing::showsIcon(named(dialog, "Unfiled"), Icon::folder));
    QAbstractButton* create = named(dialog, "New notebook");
    const QColor ink = create->palette().color(QPalette::ButtonText);
    QCOMPARE(create->icon().pixmap(18).toImage(), zelvan::ui::makeIcon(Icon::newFolder, ink, 18).pixmap(18).toImage());
    zelvan::ui::applyTheme(view.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::dark, false));
    const auto cleared = qScopeGuard([&view] { zelvan::ui::clearTheme(view.get()); });
    api_->clearLog();
    named(dialog, "Unfiled")->click();
    api_->fail(0, StorageFailure("conflict", "This note changed on another device."));
    settle();
    auto* error = dialog->findChild<QLabel*>("dialogError");
    QVERIFY(error && error->isVisible());
    error->ensurePolished();
    QCOMPARE(error->palette().color(error->foregroundRole()),
             zelvan::ui::themeColors(zelvan::ui::Brightness::dark).error);
    dialog->reject();
  }

  // A notebook's name labels the picker, its menu and rows, the note's
  // folder button and the move dialog's rows as typed: an ampersand in it is
  // shown and marks no shortcut letter.
  void anAmpersandInANotebooksName() {
    folderName_ = "R&D";
    NotebookPicker::Inputs in;
    in.folders = foldersOf(folderList({folderJson(kProjects, folderName_, 1)}));
    in.selection = NotebookSelection::of(kProjects);
    in.showList = true;
    in.sharingStatus = [](const QString&, QWidget* parent) { return new QLabel("Not shared", parent); };
    NotebookPicker picker(std::move(in));
    picker.show();
    auto view = withNote();
    auto* folder = view->findChild<QToolButton*>("noteFolder");
    QVERIFY(folder);
    folder->click();
    settle();
    MoveToNotebook* dialog = shownChild<MoveToNotebook>(view.get());
    QVERIFY(dialog);
    const QModelIndex row = notebookRow(notebookList(&picker), "F");
    QCOMPARE(row.data().toString(), QString("R&D  1"));
    QCOMPARE(heardRow(notebookList(&picker), row).name, QString("R&D"));
    const std::vector<QAbstractButton*> buttons{picker.findChild<QToolButton*>("notebook-picker"), folder,
                                                dialog->findChild<QToolButton*>("move-target-F")};
    for (QAbstractButton* button : buttons) {
      QVERIFY(button);
      QVERIFY2(QKeySequence::mnemonic(button->text()).isEmpty(), qPrintable(button->text()));
      QCOMPARE(desktop_testing::accessibleName(button), QString("R&D"));
    }
    QAction* entry = nullptr;
    for (QAction* action : picker.menu()->actions()) {
      if (action->data() == QString(kProjects)) entry = action;
    }
    QVERIFY(entry);
    QVERIFY2(QKeySequence::mnemonic(entry->text()).isEmpty(), qPrintable(entry->text()));
    dialog->reject();
  }

  // "New notebook" in the move dialog: cancelled, nothing; saved, the note
  // moves into it at once.
  void aMoveIntoANewNotebook() {
    auto view = withNote();
    zelvan::ui::runDetached(view->state().moveToNotebook(view.get(), *view->state().openRecord()->find("document")));
    auto* dialog = shownChild<MoveToNotebook>(view.get());
    QVERIFY(dialog);
    named(dialog, "New notebook")->click();
    NoteTextEditor* editor = shownChild<NoteTextEditor>(view.get());
    QVERIFY(editor);
    named(editor, "Cancel")->click();
    settle();
    QVERIFY(dialog->isVisible());
    QCOMPARE(api_->names(), QStringList{"notebooks/list"});
    named(dialog, "New notebook")->click();
    api_->answer("notebooks", "create", folderJson("G", "Ideas"));
    typeAndSave(shownChild<NoteTextEditor>(view.get()), "Ideas");
    QCOMPARE(api_->names(1), (QStringList{"notebooks/create", "notebooks/assign"}));
    QCOMPARE(*api_->requests()[2].find("command")->find("notebook_id"), Value("G"));
    QVERIFY(named(dialog, "Ideas"));
    api_->release("notebooks", "assign", json("null"));
    settle();
    QVERIFY(!shownChild<MoveToNotebook>(view.get()));
  }

  // The manager asks before deleting, counts library notes, and cannot be
  // closed while it deletes.
  void theManagerDeletesAfterAsking() {
    answerLists();
    api_->answer("notebooks", "list",
                 folderList({folderJson(kProjects, "Projects", 1), folderJson("G", "Ideas", 0, 3)}));
    auto view = shown();
    // The icons say what their controls do: the notebooks' settings and a
    // refresh, not the appearance's sun nor the versions' clock.
    QVERIFY(desktop_testing::showsIcon(named(view.get(), "Manage notebooks"), zelvan::ui::Icon::folderSettings));
    QVERIFY(desktop_testing::showsIcon(named(view.get(), "Refresh library"), zelvan::ui::Icon::refresh));
    named(view.get(), "Manage notebooks")->click();
    auto* manager = shownChild<NotebookManager>(view.get());
    QVERIFY(manager);
    settle();
    QCOMPARE(manager->width(), 480);
    QVERIFY(manager->height() <= 420);
    QVERIFY(shownLabels(manager).contains("1 library note"));
    QVERIFY(shownLabels(manager).contains("0 library notes"));
    QVERIFY(named<QToolButton>(manager, "Manage Projects"));
    QCOMPARE(textsOf(manager->menuOf("F")), (QStringList{"Sharing", "Rename", "Delete notebook"}));
    QCOMPARE(desktop_testing::unnamedControls(manager), QStringList());

    api_->clearLog();
    actionOf(manager->menuOf("F"), "Delete notebook")->trigger();
    auto* confirm = shownChild<QDialog>(manager, "confirmDeletion");
    QVERIFY(confirm);
    QCOMPARE(confirm->windowTitle(), QString("Delete Projects?"));
    QVERIFY(shownLabels(confirm).contains(
        "Notes in this notebook will become Unfiled. No notes, recordings or attachments are deleted."));
    named(confirm, "Cancel")->click();
    settle();
    QVERIFY(api_->requests().empty());

    actionOf(manager->menuOf("F"), "Delete notebook")->trigger();
    named(shownChild<QDialog>(manager, "confirmDeletion"), "Delete notebook")->click();
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"notebooks","command":{"action":"delete","id":"F","expected_version":1,"now_ms":)" +
                                      now() + "}}"));
    QVERIFY(manager->busy());
    QTest::keyClick(manager, Qt::Key_Escape);
    manager->close();
    QVERIFY(manager->isVisible());
    QVERIFY(!named(manager, "Close")->isEnabled());
    api_->release(0, json("null"));
    settle();
    QCOMPARE(api_->names(1), QStringList{"notebooks/list"});
    QVERIFY(!manager->busy());
    api_->clearLog();
    named(manager, "Close")->click();
    settle();
    QCOMPARE(api_->names(), (QStringList{"documents/list", "notebooks/list"}));
  }

  // A long name is cut in the manager's row: its "Manage ..." button stays
  // in view, with no sideways scroll bar.
  void theManagerCutsALongName() {
    const QString longName = QString("A notebook for the long planning sessions ").repeated(4).left(139);
    answerLists();
    api_->answer("notebooks", "list", folderList({folderJson(kProjects, longName.toStdString(), 1)}));
    auto view = shown();
    named(view.get(), "Manage notebooks")->click();
    auto* manager = shownChild<NotebookManager>(view.get());
    QVERIFY(manager);
    settle();
    QCOMPARE(manager->width(), 480);
    auto* more = named<QToolButton>(manager, "Manage " + longName);
    QVERIFY(more && more->isVisible());
    const QRect place(more->mapTo(manager, QPoint(0, 0)), more->size());
    QVERIFY2(manager->rect().contains(place), qPrintable(QString("%1 %2").arg(place.right()).arg(manager->width())));
    for (auto* area : manager->findChildren<QScrollArea*>()) QVERIFY(!area->horizontalScrollBar()->isVisible());
  }

  // A failed deletion leaves the notebook listed, with the message.
  void aFailedDeletionKeepsTheNotebook() {
    answerLists();
    auto view = shown();
    zelvan::ui::runDetached(view->state().manageNotebooks(view.get()));
    auto* manager = shownChild<NotebookManager>(view.get());
    settle();
    api_->refuse("notebooks", "delete", StorageFailure("conflict", "This notebook changed on another device."));
    actionOf(manager->menuOf("F"), "Delete notebook")->trigger();
    named(shownChild<QDialog>(manager, "confirmDeletion"), "Delete notebook")->click();
    settle();
    QCOMPARE(manager->error(), std::optional<QString>("This notebook changed on another device."));
    QCOMPARE(manager->folders().size(), std::size_t{1});
    QVERIFY(!manager->busy());
    manager->close();
  }

  // Adding notes: notes already there are left out, 256 at most, hidden
  // ticks still go, nothing chosen disables the button.
  void addingNotesToANotebook() {
    Value notes = Value::array();
    notes.push(summary("in", "Already there", kProjects));
    notes.push(summary("other", "Elsewhere", "G"));
    for (int i = 0; i < 300; ++i) notes.push(summary("n" + std::to_string(i), "Note " + std::to_string(i)));
    answerLists();
    api_->answer("notebooks", "list", folderList({folderJson(kProjects, "Projects", 1), folderJson("G", "Ideas")}));
    auto view = shown();
    zelvan::testing::wait(view->state().selectNotebook(NotebookSelection::of("F")));
    api_->forget("documents", "list");
    api_->clearLog();
    named(view.get(), "Add existing notes")->click();
    auto* dialog = shownChild<AddNotesToNotebook>(view.get());
    QVERIFY(dialog);
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"library","sort":"title"}}})"));
    api_->release(0, notes);
    settle();
    QCOMPARE(dialog->candidates().size(), std::size_t{301});
    QVERIFY(!dialog->findChild<QCheckBox*>("add-note-in"));
    QCOMPARE(dialog->findChild<QCheckBox*>("add-note-other")->accessibleDescription(), QString("Ideas"));
    QCOMPARE(dialog->findChild<QCheckBox*>("add-note-n1")->accessibleDescription(), QString("Unfiled"));
    QCOMPARE(desktop_testing::unnamedControls(dialog), QStringList());
    QAbstractButton* add = named(dialog, "Add 0 notes");
    QVERIFY(add);
    QVERIFY(!add->isEnabled());

    for (int i = 0; i < 256; ++i) dialog->findChild<QCheckBox*>("add-note-n" + QString::number(i))->click();
    QVERIFY(shownLabels(dialog).contains("You can move up to 256 notes at a time."));
    QVERIFY(!dialog->findChild<QCheckBox*>("add-note-n299")->isEnabled());
    QVERIFY(dialog->findChild<QCheckBox*>("add-note-n0")->isEnabled());
    dialog->findChild<QCheckBox*>("add-note-n0")->click();
    QVERIFY(dialog->findChild<QCheckBox*>("add-note-n299")->isEnabled());
    QVERIFY(!shownLabels(dialog).contains("You can move up to 256 notes at a time."));
    for (int i = 1; i < 256; ++i) dialog->findChild<QCheckBox*>("add-note-n" + QString::number(i))->click();
    dialog->findChild<QCheckBox*>("add-note-other")->click();

    // Two chosen; one of them hidden by the find text.
    auto* find = named<QLineEdit>(dialog, "Find notes");
    dialog->findChild<QCheckBox*>("add-note-n7")->click();
    QTest::keyClicks(find, "else");
    settle();
    QVERIFY(!dialog->findChild<QCheckBox*>("add-note-n7"));
    api_->clearLog();
    named(dialog, "Add 2 notes")->click();
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"notebooks","command":{"action":"assign","notebook_id":"F","changes":[{"document_id":"other","before":"G"},{"document_id":"n7","before":null}],"now_ms":)" +
                                      now() + "}}"));
    QVERIFY(named(dialog, "Moving…"));
    dialog->reject();
    QVERIFY(dialog->isVisible());
    api_->answer("documents", "list", summaryList({}));
    api_->release(0, json("null"));
    settle();
    // The library and the notebook's open overview read again.
    QCOMPARE(api_->names(1), (QStringList{"documents/list", "notebooks/list", "notebook_overview/get"}));
  }

  // The header menus and their labels from the note's organisation.
  void theHeaderMenus_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("organization");
    QTest::addColumn<bool>("withOutput");
    QTest::addColumn<QStringList>("entries");
    const QStringList wide{"Move to notebook", "Rename note", "Star note", "Archive note", "Move to trash"};
    QTest::newRow("wide, no organization") << QSize(1280, 720) << false << true << wide;
    QTest::newRow("narrow, with an output")
        << QSize(600, 800) << true << true
        << QStringList{"Sharing", "Note details", "Generate notes…", "Saved versions", "Export", "Move to notebook",
                       "Rename note", "Star note", "Archive note", "Move to trash"};
    QTest::newRow("narrow, no output")
        << QSize(600, 800) << true << false
        << QStringList{"Sharing", "Note details", "Generate notes…", "Export", "Move to notebook", "Rename note",
                       "Star note", "Archive note", "Move to trash"};
  }
  void theHeaderMenus() {
    QFETCH(QSize, size);
    QFETCH(bool, organization);
    QFETCH(bool, withOutput);
    QFETCH(QStringList, entries);
    auto view = withNote(size, record(nullptr, false, organization), withOutput ? R"({"id":"R1"})" : nullptr);
    QCOMPARE(textsOf(noteMenu(view.get())), entries);
    QCOMPARE(desktop_testing::unnamedControls(view.get()), QStringList());
    if (size.width() < 900) {
      QCOMPARE(view->findChild<QWidget*>("noteBar")->height(), 56);
      QVERIFY(named(view.get(), "Back to library")->width() >= 48);
    } else {
      QVERIFY(named(view.get(), "Unfiled"));
      QVERIFY(shownLabels(view.get()).contains("Saved on this device"));
    }
    // A note without "organization" reads every flag as false.
    api_->answer("documents", "organize", json("{}"));
    for (const char* entry : {"Star note", "Archive note", "Move to trash"}) {
      api_->clearLog();
      actionOf(noteMenu(view.get()), entry)->trigger();
      settle();
      const Value* patch = api_->requests()[0].find("command")->find("patch");
      QVERIFY(FakeNotebookApi::same(patch->as_object().front().value, R"({"before":false,"value":true})"));
      QCOMPARE(api_->names(1), (QStringList{"documents/list", "notebooks/list", "documents/get", "output/get"}));
    }
  }

  // The narrow menu's saved versions: a dialog closed without a choice
  // reloads nothing.
  void savedVersionsWithoutAChoice() {
    auto view = withNote({600, 800}, record(kProjects), R"({"id":"R1"})");
    api_->answer("generation_job", "outputs", json(R"({"outputs":[]})"));
    actionOf(noteMenu(view.get()), "Saved versions")->trigger();
    auto* history = shownChild<zelvan::ui::OutputHistory>(view.get());
    QVERIFY(history);
    QCOMPARE(api_->names(), QStringList{"generation_job/outputs"});
    history->reject();
    settle();
    QCOMPARE(api_->names(), QStringList{"generation_job/outputs"});
  }

  // The wide header's panel buttons: the chrome's sidebar and the note list.
  void thePanelButtons() {
    DestinationPanels panels;
    PanelsShell shell(&panels);
    auto view = withNote({1280, 720}, record(kProjects), nullptr, inputs(), shell);
    named(view.get(), "Sidebar")->click();
    settle();
    QVERIFY(panels.collapsed());
    QVERIFY(named(view.get(), "Show sidebar"));
    QVERIFY(view->findChild<zelvan::ui::LibraryPane*>());
    named(view.get(), "Hide note list")->click();
    settle();
    QVERIFY(view->state().noteListHidden());
    QVERIFY(!view->findChild<zelvan::ui::LibraryPane*>());
    named(view.get(), "Show note list")->click();
    settle();
    QVERIFY(view->findChild<zelvan::ui::LibraryPane*>());
    QVERIFY(api_->requests().empty());
  }

  // Starring twice: the second request carries what the reload showed.
  void starringTwice() {
    auto view = withNote();
    api_->answer("documents", "organize", json("{}"));
    api_->answer("documents", "get", record(kProjects, true));
    actionOf(noteMenu(view.get()), "Star note")->trigger();
    settle();
    QVERIFY(FakeNotebookApi::same(api_->requests()[0],
                                  R"({"op":"documents","command":{"op":"organize","id":"N","patch":{"pinned":{"before":false,"value":true}},"now_ms":)" +
                                      now() + "}}"));
    api_->clearLog();
    QVERIFY(actionOf(noteMenu(view.get()), "Remove star"));
    actionOf(noteMenu(view.get()), "Remove star")->trigger();
    settle();
    QVERIFY(FakeNotebookApi::same(*api_->requests()[0].find("command")->find("patch"),
                                  R"({"pinned":{"before":true,"value":false}})"));
    // A refusal is the notice; the label stays.
    api_->refuse("documents", "organize", StorageFailure("conflict", "This note changed on another device."));
    actionOf(noteMenu(view.get()), "Remove star")->trigger();
    settle();
    QCOMPARE(view->state().notice(), std::optional<QString>("This note changed on another device."));
    QVERIFY(actionOf(noteMenu(view.get()), "Remove star"));
  }

  // The header's transcript button follows the docked flag from a detail
  // width of 730 and the sliding flag below, leaving the other alone.
  void theTranscriptButton_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("docked");
    QTest::newRow("detail 979 wide") << 1280 << true;
    QTest::newRow("detail 659 wide") << 960 << false;
  }
  void theTranscriptButton() {
    QFETCH(int, width);
    QFETCH(bool, docked);
    auto view = withNote({width, 720});
    DocumentsWorkspaceState& state = view->state();
    const QString first = docked ? "Hide transcript" : "Show transcript";
    QVERIFY(named(view.get(), first));
    named(view.get(), first)->click();
    settle();
    QCOMPARE(state.dockedTranscript(), !docked);
    QCOMPARE(state.slidingTranscript(), !docked);
    QVERIFY(named(view.get(), docked ? "Show transcript" : "Hide transcript"));
  }

  // Export opens the export sheet with the note and a permission check read
  // at each check; it is disabled while recording or kept on this device.
  void exportFromTheHeader_data() {
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("reason");
    QTest::newRow("allowed") << true << false << "";
    QTest::newRow("recording") << true << true << "Finish recording before exporting.";
    QTest::newRow("kept on this device") << false << false << "Export is paused by Keep on this device.";
  }
  void exportFromTheHeader() {
    QFETCH(bool, allowed);
    QFETCH(bool, recording);
    QFETCH(QString, reason);
    DocumentsWorkspaceInputs in = inputs();
    in.exportAllowed = allowed;
    in.recordingActive = recording;
    {
      auto view = withNote({1280, 720}, record(kProjects), nullptr, in);
      QAbstractButton* button = named(view.get(), "Export");
      QCOMPARE(button->isEnabled(), reason.isEmpty());
      if (reason.isEmpty()) {
        button->click();
        auto* dialog = shownChild<zelvan::ui::NoteExportDialog>(view.get());
        QVERIFY(dialog);
        const zelvan::ui::NoteExportInputs& opened = dialog->sheet()->state().inputs();
        QCOMPARE(opened.documentId, QString("N"));
        QVERIFY(opened.allowed());
        in.recordingActive = true;
        view->setInputs(in);
        QVERIFY(!opened.allowed());
        dialog->done(0);
      }
    }
    // The narrow menu entry and the sheet's button follow the same rule.
    in.recordingActive = recording;
    auto narrow = withNote({600, 800}, record(kProjects), nullptr, in);
    QCOMPARE(actionOf(noteMenu(narrow.get()), "Export")->isEnabled(), reason.isEmpty());
    narrow->showNoteSheet();
    settle();
    QDialog* sheet = narrow->state().noteSheet();
    QVERIFY(sheet);
    QCOMPARE(named(sheet, "Export")->isEnabled(), reason.isEmpty());
    if (!reason.isEmpty()) QVERIFY(shownLabels(sheet).contains(reason));
    sheet->close();
  }

  // One sheet at a time, redrawn once per frame, turned stale by another
  // note, closed after the frame when the workspace leaves the front.
  void theNoteSheet() {
    DestinationPanels panels;
    PanelsShell shell(&panels);
    auto view = withNote({600, 800}, record(kProjects, false, true, R"({"R1":{"title":"Standup","capture":{"recording_id":"R1"}}})"),
                         nullptr, inputs(), shell);
    DocumentsWorkspaceState& state = view->state();
    named(view.get(), "Plan")->click();
    settle();
    QDialog* sheet = state.noteSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->objectName(), QString("noteSheet"));
    QVERIFY(sheet->height() <= 800 * 0.8);
    QVERIFY(shownLabels(sheet).contains("1 voice recording · Saved here"));
    // The move row shows its notebook as a folder.
    QVERIFY(desktop_testing::showsIcon(named(sheet, "Projects"), zelvan::ui::Icon::folder));
    QVERIFY(!named(sheet, "Saved versions"));
    QCOMPARE(desktop_testing::unnamedControls(sheet), QStringList());
    view->showNoteSheet(true);
    settle();
    QCOMPARE(view->findChildren<QDialog*>("noteSheet").size(), qsizetype{1});

    const int revision = state.sheetRevision();
    for (int i = 0; i < 5; ++i) state.setTitleFilter(QString::number(i));
    settle();
    QCOMPARE(state.sheetRevision(), revision + 1);

    api_->answer("documents", "get", json(R"({"document":{"id":"M","title":"Other"},"blocks":[],"recordings":{}})"));
    zelvan::testing::wait(state.select("M"));
    settle();
    QVERIFY(shownLabels(sheet).contains("This note is no longer open."));
    QVERIFY(!named(sheet, "Export"));

    panels.setSection(2);
    QVERIFY(sheet->isVisible());
    QVERIFY(!state.noteSheet());
    settle();
    QVERIFY(view->findChildren<QDialog*>("noteSheet").isEmpty() || !sheet->isVisible());
  }

  // An action of the sheet closes it first, then runs for the same note.
  void theSheetsActionsCloseItFirst() {
    auto view = withNote({600, 800}, record(kProjects), R"({"id":"R1"})");
    view->showNoteSheet();
    QDialog* sheet = view->state().noteSheet();
    QVERIFY(sheet);
    named(sheet, "Projects")->click();
    settle();
    QVERIFY(!view->state().noteSheet());
    QCOMPARE(api_->names(), QStringList{"notebooks/list"});
    QVERIFY(shownChild<MoveToNotebook>(view.get()));
  }

  // The processing sheet generates; a failure of the generate action is
  // the output message.
  void generatingFromTheSheet() {
    DocumentsWorkspaceInputs in = inputs();
    QStringList generated;
    in.generateAction = [&generated](QString id) -> QCoro::Task<> {
      generated << id;
      throw StorageFailure("busy", "Processing could not start.");
      co_return;
    };
    auto view = withNote({600, 800}, record(kProjects), R"({"id":"R1"})", in);
    view->showNoteSheet(true);
    QDialog* sheet = view->state().noteSheet();
    QVERIFY(sheet);
    QVERIFY(named(sheet, "Generate new draft"));
    named(sheet, "Generate new draft")->click();
    settle();
    QCOMPARE(generated, QStringList{"N"});
    QCOMPARE(view->state().outputMessage(), std::optional<QString>("Processing could not start."));
  }

  // The processing sheet's button and message.
  void theProcessingSheet_data() {
    QTest::addColumn<bool>("withOutput");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("message");
    QTest::newRow("no output") << false << false << false << "Generate notes" << "";
    QTest::newRow("an output") << true << false << false << "Generate new draft" << "";
    QTest::newRow("busy") << true << false << true << "Processing…" << "Processing is already in progress.";
    QTest::newRow("recording and busy")
        << false << true << true << "Processing…" << "Finish recording before generating notes.";
  }
  void theProcessingSheet() {
    QFETCH(bool, withOutput);
    QFETCH(bool, recording);
    QFETCH(bool, busy);
    QFETCH(QString, button);
    QFETCH(QString, message);
    DocumentsWorkspaceInputs in = inputs();
    in.recordingActive = recording;
    in.processingBusy = busy;
    auto view = withNote({600, 800}, record(kProjects), withOutput ? R"({"id":"R1"})" : nullptr, in);
    view->showNoteSheet(true);
    QDialog* sheet = view->state().noteSheet();
    QVERIFY(sheet);
    QVERIFY(shownLabels(sheet).contains("Generate notes"));
    QAbstractButton* generate = named(sheet, button);
    QVERIFY(generate);
    QCOMPARE(generate->isEnabled(), !recording && !busy);
    QStringList messages = shownLabels(sheet);
    messages.removeAll("Generate notes");
    QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
    sheet->close();
  }

  // The sharing controls hand the kind and the id to the sharing action.
  void sharing_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("narrow note menu") << "note menu" << QStringList{"note N"};
    QTest::newRow("manager") << "manager" << QStringList{"notebook F"};
    QTest::newRow("shared with me") << "Shared with me" << QStringList{"shared with me"};
  }
  void sharing() {
    QFETCH(QString, control);
    QFETCH(QStringList, calls);
    QStringList seen;
    DocumentsWorkspaceInputs in = inputs();
    in.sharingAction = [&seen](QString kind, QString id) -> QCoro::Task<> {
      seen << kind + " " + id;
      co_return;
    };
    in.sharedWithMeAction = [&seen] { seen << "shared with me"; };
    auto view = withNote({600, 800}, record(kProjects), nullptr, in);
    if (control == "note menu") {
      actionOf(noteMenu(view.get()), "Sharing")->trigger();
    } else {
      named(view.get(), "Back to library")->click();
      settle();
      if (control == "manager") {
        named(view.get(), "Manage notebooks")->click();
        auto* manager = shownChild<NotebookManager>(view.get());
        QVERIFY(manager);
        settle();
        actionOf(manager->menuOf("F"), "Sharing")->trigger();
        manager->close();
      } else {
        named(view.get(), control)->click();
      }
    }
    settle();
    QCOMPARE(seen, calls);
  }

  // Related passages: a passage gone from the note says so; one of another
  // note does nothing; one still there opens in the note.
  void relatedPassages_data() {
    QTest::addColumn<QString>("hit");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("opens");
    const QString changed = "This passage has changed. Search again to find the current text.";
    QTest::newRow("removed block")
        << R"({"document_id":"N","kind":"text","source_id":"B2"})" << changed << false;
    QTest::newRow("segment gone")
        << R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s9"})" << changed << false;
    QTest::newRow("another note") << R"({"document_id":"M","kind":"text","source_id":"B1"})" << "" << false;
    QTest::newRow("unknown kind") << R"({"document_id":"N","kind":"image","source_id":"B1"})" << changed << false;
    QTest::newRow("segment") << R"({"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s1"})" << ""
                             << true;
  }
  void relatedPassages() {
    QFETCH(QString, hit);
    QFETCH(QString, notice);
    QFETCH(bool, opens);
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    auto view = withNote({1280, 720}, passagesNote());
    zelvan::testing::wait(view->state().findRelatedPassages("text", "N", json(hit.toStdString())));
    settle();
    QCOMPARE(view->state().notice().value_or(QString()), notice);
    QCOMPARE(view->state().selectedSource() != nullptr, opens);
    if (opens) {
      QVERIFY(FakeNotebookApi::same(*view->state().selectedSource(),
                                    R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":0,"end_ms":900})"));
    }
  }

  // Without an owner's own, related passages are asked in the dialog over
  // the workspace, within the note, and the passage tapped opens there.
  void relatedPassagesInTheDialog() {
    desktop_testing::ScriptedSearch search;
    api_->answer("speakers", "list", json(R"({"transcript_speakers":{}})"));
    DocumentsWorkspaceInputs in = inputs();
    in.search = &search;
    auto view = withNote({1280, 720}, passagesNote(), nullptr, in);
    QCoro::Task<> finding = view->state().findRelatedPassages("Hi", "N", std::nullopt);
    auto* dialog = shownChild<zelvan::ui::RelatedPassagesDialog>(view.get());
    QVERIFY(dialog);
    QCOMPARE(search.queries.size(), std::size_t{1});
    QCOMPARE(search.queries[0].text, QStringLiteral("Hi"));
    QCOMPARE(search.queries[0].filter.find("document_id")->as_string(), std::string("N"));
    search.queries[0].reply.complete(json(
        R"({"hits":[{"document_id":"N","kind":"transcript","source_id":"R1","anchor":"s1","snippet":"Hi"}],"next_offset":null,"reset":false})"));
    settle();
    named(dialog, "Hi, Transcript")->click();
    zelvan::testing::wait(std::move(finding));
    settle();
    QVERIFY(view->state().selectedSource());
    QVERIFY(FakeNotebookApi::same(*view->state().selectedSource(),
                                  R"({"recording_id":"R1","transcript_revision_id":"V1","segment_id":"s1","start_ms":0,"end_ms":900})"));
    search.closeAll();
  }

  // Over the real engine: "Projects" made, a note made in it, starred, then
  // moved to Unfiled; the engine's lists hold the result.
  void overTheRealEngine() {
    QTemporaryDir root;
    zelvan::ui::NativeBindings engine(
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")});
    std::shared_ptr<zelvan::ui::NotebookBackend> backend =
        zelvan::testing::wait(zelvan::ui::NotebookBackend::open(root.path(), randomKey(), engine));
    DocumentsWorkspaceInputs in = inputs();
    in.backend = backend;
    channel::SystemClock clock;
    in.clock = &clock;
    auto view = shown({1280, 720}, in);
    DocumentsWorkspaceState& state = view->state();
    zelvan::testing::wait(state.refresh());

    QCoro::Task<> naming = state.newNotebook(view.get());
    typeAndSave(shownChild<NoteTextEditor>(view.get()), "Projects");
    zelvan::testing::wait(std::move(naming));
    QVERIFY(!state.notice());
    QCOMPARE(state.notebookSelection().kind, NotebookSelection::Kind::notebook);
    zelvan::testing::wait(state.create());
    QVERIFY(state.openNoteId());
    const QString id = *state.openNoteId();
    QVERIFY(named(view.get(), "Projects"));
    zelvan::testing::wait(state.organize("pinned", true));
    QVERIFY(!state.notice());

    QCoro::Task<> moving = state.moveToNotebook(view.get(), *state.openRecord()->find("document"));
    // The dialog shows once the engine's thread has listed the notebooks.
    MoveToNotebook* dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = shownChild<MoveToNotebook>(view.get())), 10000);
    named(dialog, "Unfiled")->click();
    zelvan::testing::wait(std::move(moving));
    QVERIFY(!state.notice());

    const Value list = zelvan::testing::wait(backend->call(json(
        R"({"op":"documents","command":{"op":"list","query":"","filter":{"scope":"library","pinned":true,"sort":"updated"}}})")));
    QCOMPARE(list.as_array().size(), std::size_t{1});
    const Value& note = list.as_array()[0];
    QCOMPARE(QString::fromStdString(note.find("id")->as_string()), id);
    const Value* notebook = note.find("organization")->find("notebook_id");
    QVERIFY(!notebook || notebook->is_null());
    const Value notebooks = zelvan::testing::wait(backend->call(json(R"({"op":"notebooks","command":{"action":"list"}})")));
    QCOMPARE(notebooks.as_array().size(), std::size_t{1});
    QCOMPARE(*notebooks.as_array()[0].find("name"), Value("Projects"));
    QCOMPARE(NotebookFolder::fromJson(notebooks.as_array()[0]).count(), std::int64_t{0});
    view.reset();
    zelvan::testing::wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(NotebookLibraryTest)
#include "notebook_library_test.moc"
