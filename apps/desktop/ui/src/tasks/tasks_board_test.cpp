// The task board over the scripted request interface and a fake clock, and
// once over the real engine.
#include "tasks/tasks_board.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "testing/drawn_icons.h"
#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/icons.h"
#include "widgets/input_policy.h"
#include "widgets/note_text_editor.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::NoteTask;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::StorageFailure;
using zelvan::ui::Tasks;
using zelvan::ui::TasksBoard;
using zelvan::ui::TasksBoardInputs;

namespace {

constexpr std::int64_t kNowMs = 1'800'000'000'000;

using desktop_testing::json;

using desktop_testing::settle;

const char* const kColumns =
    R"({"columns":[{"id":"todo","title":"To do","archived":false,"builtin":true},)"
    R"({"id":"in_progress","title":"In progress","archived":false,"builtin":true},)"
    R"({"id":"done","title":"Done","archived":false,"builtin":true},)"
    R"({"id":"review","title":"Review","archived":false,"builtin":false},)"
    R"({"id":"old","title":"Old","archived":true,"builtin":false}]})";

// A task record in a column, with the status of the column.
Value task(const std::string& id, const std::string& column, bool archived = false) {
  const std::string status = column == "done" || column == "in_progress" ? column : "todo";
  Value record = json(R"({"owner":null,"due_date":null,"document_id":"N","position":7,"source":null})");
  record.set("id", id);
  record.set("title", "Task " + id);
  record.set("status", status);
  record.set("column_id", column == "review" ? Value(column) : Value());
  record.set("effective_column_id", column);
  record.set("archived", archived);
  return record;
}

Value page(std::vector<Value> tasks, Value next = Value(), std::int64_t total = -1,
           std::string_view counts = R"({})") {
  Value reply = Value::object();
  const std::int64_t size = std::int64_t(tasks.size());
  Value list = Value::array();
  for (Value& task : tasks) list.push(std::move(task));
  reply.set("tasks", std::move(list));
  reply.set("next", std::move(next));
  reply.set("total", total < 0 ? size : total);
  reply.set("column_counts", json(counts));
  reply.set("unreadable", 0);
  reply.set("pending", 0);
  return reply;
}

QStringList commands(const FakeNotebookApi& api, std::size_t from = 0) {
  QStringList out;
  for (std::size_t i = from; i < api.requests().size(); ++i) {
    out << QString::fromStdString(*core::json::write(*api.requests()[i].find("command")));
  }
  return out;
}

using desktop_testing::shownTexts;

// The shown widget of this object name.
template <class T = QWidget>
T* shown(QWidget* root, const QString& name) {
  for (T* widget : root->findChildren<T*>(name)) {
    if (widget->isVisibleTo(root)) return widget;
  }
  return nullptr;
}

QAction* menuItem(QWidget* root, const QString& menuName, const QString& text) {
  QToolButton* button = named<QToolButton>(root, menuName);
  if (!button || !button->menu()) return nullptr;
  emit button->menu()->aboutToShow();
  for (QAction* action : button->menu()->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

QStringList menuTexts(QWidget* root, const QString& menuName) {
  QStringList out;
  QToolButton* button = named<QToolButton>(root, menuName);
  if (!button) return out;
  emit button->menu()->aboutToShow();
  for (QAction* action : button->menu()->actions()) out << action->text();
  return out;
}

// Drags the task `id` over `target` and drops it there; whether the
// target took it.
bool dropOn(QWidget* target, const QString& id) {
  QMimeData data;
  data.setData("application/x-zelvan-task-id", id.toUtf8());
  QDragEnterEvent enter(QPoint(4, 4), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(4, 4), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// A board over the scripted engine that answers the columns, a page and
// the import step at once.
struct Board {
  std::shared_ptr<FakeNotebookApi> api = std::make_shared<FakeNotebookApi>();
  channel::FakeClock clock{kNowMs};
  std::unique_ptr<TasksBoard> view;

  explicit Board(Value first = page({}), std::optional<QString> documentId = QString("N"), int width = 900,
                 bool paused = false) {
    api->answer("task_columns", "list", json(kColumns));
    api->answer("tasks", "query", std::move(first));
    api->answer("tasks", "process_next", json(R"({"processed":false})"));
    view = std::make_unique<TasksBoard>(inputs(documentId, paused));
    view->resize(width, 700);
    view->show();
    settle();
  }
  TasksBoardInputs inputs(std::optional<QString> documentId, bool paused = false) {
    TasksBoardInputs in;
    in.backend = api;
    in.clock = &clock;
    in.documentId = std::move(documentId);
    in.paused = paused;
    in.onOpenNote = [](QString) {};
    return in;
  }
  std::size_t mark() const { return api->requests().size(); }
};

QString today() { return Tasks::localDate(QDateTime::fromMSecsSinceEpoch(kNowMs)); }

QString query(const QString& document, const QString& rest = QString()) {
  return R"({"action":"query","document_id":)" + document + rest + R"(,"text":"","status":null,"archived":false,)" +
         R"("owner":null,"unassigned":false,"due":"any","today":")" + today() + R"(","after":null,"limit":50})";
}

const QString kListColumns = R"({"action":"list"})";
const QString kStep = R"({"action":"process_next"})";

// Counts the widgets named `prefix…` moved to another parent once made.
class ParentChanges final : public QObject {
 public:
  explicit ParentChanges(QStringList prefixes) : prefixes_(std::move(prefixes)) { qApp->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ParentChange) {
      for (const QString& prefix : prefixes_) {
        if (watched->objectName().startsWith(prefix)) moved << watched->objectName();
      }
    }
    return false;
  }
  QStringList moved;

 private:
  QStringList prefixes_;
};

// The application's style, counting the scroll bars it draws.
class BarCountingStyle final : public QProxyStyle {
 public:
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    if (control == CC_ScrollBar) ++bars;
    QProxyStyle::drawComplexControl(control, option, painter, widget);
  }
  mutable int bars = 0;
};

QCoro::Task<std::optional<QString>> chosen(QString value) { co_return std::optional<QString>(value); }

// Passes every request to the engine, noting "family/command".
class LoggingApi final : public zelvan::ui::NotebookApi {
 public:
  explicit LoggingApi(std::shared_ptr<zelvan::ui::NotebookApi> engine) : engine_(std::move(engine)) {}
  QCoro::Task<Value> call(Value request) override {
    const auto [family, name] = zelvan::ui::workClassNames(request);
    names << QString::fromStdString(family + "/" + name);
    return engine_->call(std::move(request));
  }
  QStringList names;

 private:
  std::shared_ptr<zelvan::ui::NotebookApi> engine_;
};

}  // namespace

class TasksBoardTest : public QObject {
  Q_OBJECT

 private slots:
  // Each host's first load: columns, the first page, then the imports.
  void firstLoad_data() {
    QTest::addColumn<bool>("note");
    QTest::addColumn<QString>("notebook");
    QTest::addColumn<QString>("expectedQuery");
    QTest::addColumn<QString>("title");
    QTest::newRow("note") << true << QString() << query(R"("N")") << "Action items";
    QTest::newRow("home") << false << QString() << query("null") << "Tasks";
    QTest::newRow("notebook") << false << "B" << query("null", R"(,"notebook_id":"B")") << "Notebook: Work";
  }
  void firstLoad() {
    QFETCH(bool, note);
    QFETCH(QString, notebook);
    QFETCH(QString, expectedQuery);
    QFETCH(QString, title);
    auto api = std::make_shared<FakeNotebookApi>();
    channel::FakeClock clock(kNowMs);
    api->answer("task_columns", "list", json(kColumns));
    api->answer("tasks", "query", page({}));
    api->answer("tasks", "process_next", json(R"({"processed":false})"));
    TasksBoardInputs in;
    in.backend = api;
    in.clock = &clock;
    if (note) in.documentId = "N";
    if (!notebook.isEmpty()) {
      in.notebookId = notebook;
      in.notebookName = "Work";
    }
    TasksBoard view(in);
    view.show();
    settle();
    QCOMPARE(commands(*api), QStringList({kListColumns, expectedQuery, kStep}));
    QVERIFY(shownTexts(&view).contains(title));
    // The notebook chip belongs to the home and the notebook, fixed there.
    QPushButton* chip = named<QPushButton>(&view, note ? "Notebook: All" : notebook.isEmpty() ? "Notebook: All"
                                                                                                 : "Notebook: Work");
    QCOMPARE(chip != nullptr, !note);
    if (chip) QCOMPARE(chip->isEnabled(), notebook.isEmpty());
    QAbstractButton* import = named(&view, "Add saved summary actions");
    QCOMPARE(import != nullptr, note);
    // It shows the sparkle that marks the tasks it adds.
    if (import) {
      const QColor ink = import->palette().color(QPalette::ButtonText);
      QCOMPARE(import->icon().pixmap(16).toImage(),
               zelvan::ui::makeIcon(zelvan::ui::Icon::sparkle, ink).pixmap(16).toImage());
    }
  }

  // Typing waits 250 ms after the last key; blank text does not filter;
  // a chip reloads at once, the chosen one too.
  void filtersReload() {
    Board board;
    const std::size_t start = board.mark();
    auto* search = named<QLineEdit>(board.view.get(), "Find tasks, owners or dates");
    QVERIFY(search);
    QTest::keyClicks(search, "ab");
    board.clock.advance(std::chrono::milliseconds(200));
    QTest::keyClicks(search, "c");
    board.clock.advance(std::chrono::milliseconds(249));
    settle();
    QCOMPARE(commands(*board.api, start), QStringList());
    board.clock.advance(std::chrono::milliseconds(1));
    settle();
    QStringList sent = commands(*board.api, start);
    QCOMPARE(sent.size(), 2);
    QVERIFY2(sent[1].contains(R"("text":"abc")"), qPrintable(sent[1]));
    QVERIFY(board.view->state().filtered());

    search->clear();
    QTest::keyClicks(search, "  ");
    board.clock.advance(std::chrono::milliseconds(250));
    settle();
    QVERIFY(commands(*board.api).last().contains(R"("text":"  ")"));
    QVERIFY(!board.view->state().filtered());

    for (int i = 0; i < 2; ++i) {
      const std::size_t before = board.mark();
      named<QPushButton>(board.view.get(), "Done")->click();
      settle();
      const QStringList again = commands(*board.api, before);
      QCOMPARE(again.size(), 2);
      QVERIFY(again[1].contains(R"("status":"done")"));
      QVERIFY(!again.contains(kStep));
    }
    // One status is chosen at a time: a screen reader hears which.
    QList<QAbstractButton*> statuses;
    for (const char* status : {"All", "To do", "In progress", "Done"})
      statuses << named<QPushButton>(board.view.get(), status);
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(statuses), QStringList());
  }

  // A chip or a card's menu redraws the board: the focus goes back to the
  // control made anew in its place.
  void theFocusStaysWhereItWas() {
    Board board(page({task("T", "todo")}));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    // What takes the focus once the window is active again.
    const auto focused = [&board] {
      QWidget* now = board.view->focusWidget();
      return now && now->isVisible() ? desktop_testing::accessibleName(now) : QString();
    };
    auto* done = named<QPushButton>(board.view.get(), "Done");
    done->setFocus(Qt::TabFocusReason);
    QTest::keyClick(done, Qt::Key_Space);
    settle();
    QCOMPARE(focused(), QString("Done"));

    board.api->answer("tasks", "move", Value::object());
    board.api->answer("tasks", "move_to_column", json(R"({"task":{}})"));
    const std::size_t start = board.mark();
    named<QToolButton>(board.view.get(), "Task options: Task T")->setFocus(Qt::TabFocusReason);
    menuItem(board.view.get(), "Task options: Task T", "Move to In progress")->trigger();
    settle();
    QVERIFY(!commands(*board.api, start).isEmpty());
    QCOMPARE(focused(), QString("Task options: Task T"));
  }

  // Each column is a list of its cards, in their order, each a list item
  // named by its task that holds the card's controls as they are named; the
  // card holding the keys is the selected one, and one chosen through the
  // list takes the keys at its box.
  void aColumnIsAListOfItsCards() {
    Board board(page({task("T", "todo"), task("U", "todo"), task("D", "done")}, Value(), -1,
                     R"({"todo":2,"done":1})"));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    const struct {
      const char* column;
      QStringList rows;
    } columns[] = {{"To do", {"Task T", "Task U"}}, {"In progress", {}}, {"Done", {"Task D"}}};
    for (const auto& column : columns) {
      auto* area = named<QScrollArea>(board.view.get(), column.column);
      QVERIFY2(area, column.column);
      QAccessibleInterface* list = QAccessible::queryAccessibleInterface(area);
      QStringList faults;
      QCOMPARE(desktop_testing::oneColumnRows(list, faults), column.rows);
      QCOMPARE(faults, QStringList());
      QCOMPARE(list->text(QAccessible::Name), QString(column.column));
    }
    QAccessibleInterface* todo = QAccessible::queryAccessibleInterface(named<QScrollArea>(board.view.get(), "To do"));
    QAccessibleInterface* second = todo->child(1);
    const QStringList controls = desktop_testing::namedDescendants(second);
    QVERIFY2(controls.contains(QString::number(QAccessible::CheckBox) + " Complete Task U"), qPrintable(controls.join(", ")));
    QVERIFY2(controls.contains(QString::number(QAccessible::ButtonMenu) + " Task options: Task U") ||
                 controls.contains(QString::number(QAccessible::Button) + " Task options: Task U"),
             qPrintable(controls.join(", ")));
    named<QToolButton>(board.view.get(), "Task options: Task T")->setFocus(Qt::TabFocusReason);
    QCOMPARE(todo->tableInterface()->selectedRows(), QList<int>{0});
    QVERIFY(todo->child(0)->state().selected);
    QVERIFY(todo->tableInterface()->selectRow(1));
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QString("Complete Task U"));
    QCOMPARE(todo->tableInterface()->selectedRows(), QList<int>{1});
  }

  // Tab enters a column once, at its current card, and leaves it after
  // that card's controls; Up and Down move to the same control of the card
  // before or after, which becomes the current one.
  void tabEntersAColumnOnce() {
    const zelvan::ui::InputPolicy keys;
    Board board(page({task("T", "todo"), task("U", "todo"), task("V", "todo")}, Value(), -1, R"({"todo":3})"));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    QWidget* view = board.view.get();
    const auto focused = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QString();
    };
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
      QApplication::processEvents();
    };
    // From the column's options: its first card, through that card only.
    named<QToolButton>(view, "To do column options")->setFocus(Qt::TabFocusReason);
    QStringList passed;
    for (int stop = 0; stop < 8 && focused() != "In progress column options"; ++stop) {
      press(Qt::Key_Tab);
      passed << focused();
    }
    QCOMPARE(passed.front(), QString("Complete Task T"));
    QCOMPARE(passed.back(), QString("In progress column options"));
    for (const QString& name : passed) QVERIFY2(!name.contains("Task U") && !name.contains("Task V"), qPrintable(name));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY2(passed.size() >= 2, qPrintable(passed.join(", ")));
    QCOMPARE(focused(), passed[passed.size() - 2]);

    // Down and Up move along the cards, at the same control.
    named<QToolButton>(view, "Task options: Task T")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Down);
    QCOMPARE(focused(), QString("Task options: Task U"));
    press(Qt::Key_Down);
    QCOMPARE(focused(), QString("Task options: Task V"));
    press(Qt::Key_Down);
    QCOMPARE(focused(), QString("Task options: Task V"));
    press(Qt::Key_Up);
    QCOMPARE(focused(), QString("Task options: Task U"));
    // Left and back, Tab comes in at the card it left.
    named<QToolButton>(view, "To do column options")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("Complete Task U"));
  }

  // The list view is one list of every task, a list item each named by its
  // task at its place, made or not; Tab enters it once, at its current
  // card, and leaves it after that card's controls; Up and Down move to the
  // same control of the card before or after, made and brought into view
  // first.
  void tabEntersTheTaskListOnce() {
    const zelvan::ui::InputPolicy keys;
    constexpr int kMany = 60;
    std::vector<Value> tasks;
    for (int at = 0; at < kMany; ++at) tasks.push_back(task("T" + std::to_string(at), "todo"));
    Board board(page(std::move(tasks)), QString("N"), 700);
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    QWidget* view = board.view.get();
    auto* area = named<QScrollArea>(view, "Task list");
    QVERIFY(area);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(area);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->childCount(), kMany);
    QCOMPARE(list->child(1)->role(), QAccessible::ListItem);
    QCOMPARE(list->child(1)->text(QAccessible::Name), QString("Task T1"));
    QCOMPARE(list->indexOfChild(list->child(1)), 1);
    const auto focused = [] {
      QWidget* now = QApplication::focusWidget();
      return now ? desktop_testing::accessibleName(now) : QString();
    };
    const auto inCard = [view](const char* id) {
      auto* card = view->findChild<QWidget*>(QStringLiteral("task-") + id);
      return card && card->isAncestorOf(QApplication::focusWidget());
    };
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
      settle();
    };
    named<QCheckBox>(view, "Complete Task T0")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("Task options: Task T0"));
    press(Qt::Key_Tab);
    QVERIFY2(inCard("T0"), qPrintable(focused()));
    press(Qt::Key_Tab);
    QVERIFY2(!area->isAncestorOf(QApplication::focusWidget()), qPrintable(focused()));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY2(inCard("T0"), qPrintable(focused()));

    // Down to a card not made when the list was drawn, in view.
    named<QToolButton>(view, "Task options: Task T0")->setFocus(Qt::TabFocusReason);
    for (int step = 1; step < kMany - 5; ++step) press(Qt::Key_Down);
    QCOMPARE(focused(), QString("Task options: Task T54"));
    QWidget* reached = QApplication::focusWidget();
    const QRect shown(reached->mapTo(area->viewport(), QPoint()), reached->size());
    QVERIFY2(area->viewport()->rect().contains(shown), qPrintable(QString::number(shown.y())));
    QCOMPARE(list->tableInterface()->selectedRows(), QList<int>{54});
    press(Qt::Key_Up);
    QCOMPARE(focused(), QString("Task options: Task T53"));
    // Left and back, Tab comes in at the card it left.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    press(Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY2(!area->isAncestorOf(QApplication::focusWidget()), qPrintable(focused()));
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("Complete Task T53"));
  }

  // Space on a card's box moves the card to the column of its new status:
  // the focus goes with it, to the box named anew, and back.
  void theBoxKeepsTheFocusAsItsCardMoves() {
    Board board(page({task("T", "todo"), task("U", "todo")}, Value(), -1, R"({"todo":2})"));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    QWidget* view = board.view.get();
    board.api->answer("tasks", "move", Value::object());
    const struct {
      const char* pressed;
      const char* status;
      const char* counts;
      const char* focused;
    } steps[] = {{"Complete Task T", "done", R"({"todo":1,"done":1})", "Reopen Task T"},
                 {"Reopen Task T", "todo", R"({"todo":2})", "Complete Task T"}};
    for (const auto& step : steps) {
      board.api->forget("tasks", "query");
      board.api->answer("tasks", "query", page({task("T", step.status), task("U", "todo")}, Value(), -1, step.counts));
      QCheckBox* box = named<QCheckBox>(view, step.pressed);
      QVERIFY2(box, step.pressed);
      box->setFocus(Qt::TabFocusReason);
      QTest::keyClick(box, Qt::Key_Space);
      settle();
      QWidget* now = QApplication::focusWidget();
      QVERIFY2(named<QCheckBox>(view, step.focused), step.focused);
      QCOMPARE(now ? desktop_testing::accessibleName(now) : QString(), QString(step.focused));
      QVERIFY(now->isVisible());
    }
  }

  // A move draws anew only what changed: the rows around the board keep
  // their controls, which wait while the refresh runs (its bar shown above
  // the notices, the board below it staying in its place as the bar shows
  // and goes), and the focus stays on the moved task's options.
  void aMoveKeepsTheRowsAroundTheBoard() {
    const Value cursor = json(R"({"after":"U"})");
    Board board(page({task("T", "todo"), task("U", "todo")}, cursor, 9, R"({"todo":9})"), std::nullopt);
    QWidget* view = board.view.get();
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view));
    const QStringList controls{"All", "Done", "Archived", "Notebook: All", "Task filters", "Refresh tasks", "Load more"};
    const auto drawn = [&] {
      QList<QPointer<QWidget>> found;
      for (const QString& name : controls) {
        QWidget* control = named<QAbstractButton>(view, name);
        found << control << (control ? control->parentWidget() : nullptr);
      }
      return found;
    };
    const auto refreshingShown = [view] {
      const QList<QProgressBar*> bars = view->findChildren<QProgressBar*>();
      return std::any_of(bars.begin(), bars.end(), [view](QProgressBar* bar) {
        return bar->isVisibleTo(view) && bar->accessibleName() == "Refreshing tasks";
      });
    };
    const QList<QPointer<QWidget>> before = drawn();
    QVERIFY(!before.contains(nullptr));
    QVERIFY(shownTexts(view).contains("2 of 9 tasks"));
    const auto boardAt = [view] {
      QScrollArea* shown = named<QScrollArea>(view, "Task board");
      return shown ? std::optional(shown->mapTo(view, QPoint())) : std::nullopt;
    };
    const std::optional<QPoint> placed = boardAt();
    QVERIFY(placed);

    Value moved = Value::object();
    moved.set("task", task("T", "done"));
    board.api->answer("tasks", "move_to_column", std::move(moved));
    board.api->answer("tasks", "query",
                      page({task("U", "todo"), task("T", "done")}, cursor, 9, R"({"todo":8,"done":1})"));
    board.api->forget("tasks", "process_next");
    named<QToolButton>(view, "Task options: Task T")->setFocus(Qt::TabFocusReason);
    menuItem(view, "Task options: Task T", "Move to Done")->trigger();
    settle();
    QVERIFY(refreshingShown());
    QCOMPARE(boardAt().value_or(QPoint(-1, -1)), *placed);
    for (const char* waiting : {"Refresh tasks", "Load more", "Notebook: All"})
      QVERIFY2(!named<QAbstractButton>(view, waiting)->isEnabled(), waiting);
    board.api->release("tasks", "process_next", json(R"({"processed":false})"));
    settle();
    QVERIFY(!refreshingShown());
    QCOMPARE(boardAt().value_or(QPoint(-1, -1)), *placed);
    for (const char* ready : {"Refresh tasks", "Load more", "Notebook: All"})
      QVERIFY2(named<QAbstractButton>(view, ready)->isEnabled(), ready);
    QCOMPARE(drawn(), before);
    QVERIFY(named<QCheckBox>(view, "Reopen Task T"));
    QVERIFY(shownTexts(view).contains("Done · 1"));
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QString("Task options: Task T"));

    // A chip chosen, or chosen again, shows the filter in the kept row.
    for (int i = 0; i < 2; ++i) {
      named<QPushButton>(view, "To do")->click();
      settle();
      QVERIFY(named<QPushButton>(view, "To do")->isChecked());
      QVERIFY(!named<QPushButton>(view, "All")->isChecked());
    }
    QCOMPARE(drawn(), before);
  }

  // A moved card leaves its column once the engine has moved it, before
  // the reload: it shows at the end of its new column when all of that
  // column is loaded, else beyond the loaded cards; the counts follow.
  // While a filter narrows the tasks it waits for the reload.
  void aMovedCardGoesBeforeTheReload_data() {
    QTest::addColumn<bool>("more");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("inDone");
    QTest::addColumn<bool>("inToDo");
    QTest::newRow("all of Done loaded") << false << "all" << true << false;
    QTest::newRow("Done beyond the page") << true << "all" << false << false;
    QTest::newRow("a status chosen") << false << "todo" << false << true;
  }
  void aMovedCardGoesBeforeTheReload() {
    QFETCH(bool, more);
    QFETCH(QString, status);
    QFETCH(bool, inDone);
    QFETCH(bool, inToDo);
    const Value cursor = more ? json(R"({"after":"D"})") : Value();
    const char* counts = more ? R"({"todo":2,"done":5})" : R"({"todo":2,"done":1})";
    Board board(page({task("T", "todo"), task("U", "todo"), task("D", "done")}, cursor, more ? 8 : 3, counts));
    QWidget* view = board.view.get();
    board.view->state().changeFilters([&status](zelvan::ui::TaskFilters& f) { f.status = status; });
    settle();
    Value moved = Value::object();
    moved.set("task", task("T", "done"));
    board.api->answer("tasks", "move_to_column", std::move(moved));
    board.api->forget("tasks", "query");
    menuItem(view, "Task options: Task T", "Move to Done")->trigger();
    settle();
    QVERIFY_THROWS_NO_EXCEPTION(board.api->heldIndex("tasks", "query"));
    QCOMPARE(named<QCheckBox>(view, "Reopen Task T") != nullptr, inDone);
    QCOMPARE(named<QCheckBox>(view, "Complete Task T") != nullptr, inToDo);
    QVERIFY(named<QCheckBox>(view, "Complete Task U"));
    const QStringList texts = shownTexts(view);
    QVERIFY2(texts.contains(inToDo ? "To do · 2" : "To do · 1"), qPrintable(texts.join(" | ")));
    QVERIFY2(texts.contains(inToDo ? (more ? "Done · 5" : "Done · 1") : more ? "Done · 6" : "Done · 2"),
             qPrintable(texts.join(" | ")));
    if (inDone) {
      // After the task already there.
      QWidget* before = named<QCheckBox>(view, "Reopen Task D")->parentWidget();
      QWidget* after = named<QCheckBox>(view, "Reopen Task T")->parentWidget();
      QVERIFY(before->mapTo(view, QPoint()).y() < after->mapTo(view, QPoint()).y());
    }
    board.api->release("tasks", "query",
                       page({task("U", "todo"), task("D", "done"), task("T", "done")}, Value(), 3,
                            R"({"todo":1,"done":2})"));
    settle();
    QVERIFY(named<QCheckBox>(view, "Reopen Task T"));
    QVERIFY(!named<QCheckBox>(view, "Complete Task T"));
  }

  // "Edit task" saved: the focus goes back to the task's options, which its
  // new title names after the board is drawn again; cancelled, too.
  void anEditGivesTheFocusBackToTheTask() {
    Board board(page({task("T", "todo"), task("U", "todo")}));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    const auto focused = [] {
      QWidget* now = QApplication::focusWidget();
      return now && now->isVisible() ? desktop_testing::accessibleName(now) : QStringLiteral("(nothing)");
    };
    const auto editor = [&board]() -> QDialog* {
      for (auto* dialog : board.view->findChildren<QDialog*>()) {
        if (dialog->isVisible() && dialog->windowTitle() == "Edit task") return dialog;
      }
      return nullptr;
    };
    for (const bool save : {false, true}) {
      named<QToolButton>(board.view.get(), "Task options: Task U")->setFocus(Qt::TabFocusReason);
      menuItem(board.view.get(), "Task options: Task U", "Edit task")->trigger();
      settle();
      QDialog* dialog = editor();
      QVERIFY(dialog);
      QApplication::setActiveWindow(dialog);
      if (!save) {
        named<QPushButton>(dialog, "Cancel")->click();
        settle();
        QApplication::setActiveWindow(board.view.get());
        settle();
        QCOMPARE(focused(), QStringLiteral("Task options: Task U"));
        continue;
      }
      Value renamed = task("U", "todo");
      renamed.set("title", "Book the room");
      board.api->answer("tasks", "edit", json(R"({"task":{}})"));
      board.api->answer("tasks", "query", page({task("T", "todo"), renamed}));
      dialog->findChild<QPlainTextEdit*>()->setPlainText("Book the room");
      named<QPushButton>(dialog, "Save")->click();
      settle();
      QVERIFY(!editor());
      QApplication::setActiveWindow(board.view.get());
      settle();
      QCOMPARE(focused(), QStringLiteral("Task options: Book the room"));
    }
  }

  // The home's notebook choice narrows the query; "All notebooks" clears
  // it; a failed notebook list says so.
  void notebookChoice() {
    Board board(page({}), std::nullopt);
    board.api->answer("notebooks", "list", json(R"([{"id":"B","name":"Work","version":1,"count":2,)"
                                                R"("created_at_unix_ms":1,"updated_at_unix_ms":2}])"));
    const auto choosing = [](QString value) {
      return [value](std::vector<zelvan::ui::NotebookFolder>) -> QCoro::Task<std::optional<QString>> {
        return chosen(value);
      };
    };
    zelvan::testing::wait(board.view->state().chooseNotebook(choosing("B")));
    settle();
    QVERIFY(commands(*board.api).last().contains(R"("document_id":null,"notebook_id":"B")"));
    QVERIFY(named(board.view.get(), "Notebook: Work"));
    QVERIFY(named(board.view.get(), "Clear notebook"));
    zelvan::testing::wait(board.view->state().chooseNotebook(choosing("")));
    settle();
    QVERIFY(!commands(*board.api).last().contains("notebook_id"));
    QVERIFY(named(board.view.get(), "Notebook: All"));
    QVERIFY(!named(board.view.get(), "Clear notebook"));

    board.api->forget("notebooks", "list");
    board.api->refuse("notebooks", "list", StorageFailure("io", "Storage is busy."));
    zelvan::testing::wait(board.view->state().chooseNotebook(choosing("B")));
    settle();
    QVERIFY(shownTexts(board.view.get()).contains("Storage is busy."));
    board.api->forget("notebooks", "list");
    board.api->answer("notebooks", "list", json("[{}]"));
    zelvan::testing::wait(board.view->state().chooseNotebook(choosing("B")));
    settle();
    QVERIFY(shownTexts(board.view.get()).contains("Could not load notebooks."));
    QVERIFY(named(board.view.get(), "Notebook: All"));
  }

  // While a capture runs: the notice, no spinner, nothing sent; the end of
  // the capture loads.
  void pausedBoard() {
    Board board(page({task("T", "todo")}), QString("N"), 900, true);
    QVERIFY(board.api->requests().empty());
    QVERIFY(shownTexts(board.view.get()).contains("Task updates resume after recording. Saved tasks are retained."));
    QVERIFY(!named<QWidget>(board.view.get(), "Loading tasks"));
    board.view->setInputs(board.inputs(QString("N"), false));
    settle();
    QCOMPARE(commands(*board.api), QStringList({kListColumns, query(R"("N")"), kStep}));
    QVERIFY(named<QCheckBox>(board.view.get(), "Complete Task T"));
  }

  // Imports go on while processed, 16 ms apart, then the board loads again.
  void importSteps() {
    auto api = std::make_shared<FakeNotebookApi>();
    channel::FakeClock clock(kNowMs);
    api->answer("task_columns", "list", json(kColumns));
    api->answer("tasks", "query", page({}));
    TasksBoardInputs in;
    in.backend = api;
    in.clock = &clock;
    in.documentId = "N";
    TasksBoard view(in);
    settle();
    for (int step = 0; step < 3; ++step) {
      api->release("tasks", "process_next", json(R"({"processed":true})"));
      settle();
      QVERIFY_THROWS_EXCEPTION(std::logic_error, api->heldIndex("tasks", "process_next"));
      clock.advance(std::chrono::milliseconds(16));
      settle();
    }
    api->release("tasks", "process_next", json(R"({"processed":false})"));
    settle();
    QCOMPARE(commands(*api), QStringList({kListColumns, query(R"("N")"), kStep, kStep, kStep, kStep, kListColumns,
                                          query(R"("N")")}));
    QVERIFY(!view.state().refreshing());
  }

  // Pages merge by id in place; a page overtaken by a filter change is
  // dropped; the footer counts; a column without a count reads 0.
  void paging() {
    std::vector<Value> first;
    for (int i = 0; i < 50; ++i) first.push_back(task("t" + std::to_string(i), "todo"));
    Board board(page(first, json(R"({"after":"t49"})"), 112, R"({"todo":112})"));
    QVERIFY(shownTexts(board.view.get()).contains("50 of 112 tasks"));
    QVERIFY(shownTexts(board.view.get()).contains("To do · 112"));
    QVERIFY(shownTexts(board.view.get()).contains("In progress · 0"));
    board.api->forget("tasks", "query");
    named<QPushButton>(board.view.get(), "Load more")->click();
    QVERIFY(commands(*board.api).last().contains(R"("after":{"after":"t49"})"));
    Value renamed = task("t3", "todo");
    renamed.set("title", "Renamed");
    board.api->release("tasks", "query", page({renamed, task("t50", "todo")}, Value(), 112, R"({"todo":112})"));
    settle();
    const auto& tasks = board.view->state().tasks();
    QCOMPARE(tasks.size(), std::size_t(51));
    QCOMPARE(tasks[3].title(), QString("Renamed"));
    QCOMPARE(tasks[50].id(), QString("t50"));
    QVERIFY(!named(board.view.get(), "Load more"));

    // A late page after a filter change.
    board.api->answer("tasks", "query", page(first, json(R"({"after":"t49"})"), 112));
    named<QPushButton>(board.view.get(), "To do")->click();
    settle();
    board.api->forget("tasks", "query");
    named<QPushButton>(board.view.get(), "Load more")->click();
    settle();
    const std::size_t late = board.api->heldIndex("tasks", "query");
    named<QPushButton>(board.view.get(), "Archived")->click();
    board.api->release(board.api->heldIndex("tasks", "query"), page({}));
    settle();
    board.api->release(late, page({task("late", "todo")}));
    settle();
    QVERIFY(board.view->state().tasks().empty());
    QVERIFY(shownTexts(board.view.get()).contains("No tasks here"));
  }

  // The board needs 780; below, the list shows without a view control.
  void widths() {
    Board board(page({task("T", "todo")}), QString("N"), 779);
    QVERIFY(!board.view->showingBoard());
    QVERIFY(!named(board.view.get(), "List view") && !named(board.view.get(), "Board view"));
    QVERIFY(named(board.view.get(), "Manage columns"));
    board.view->resize(780, 700);
    settle();
    QVERIFY(board.view->showingBoard());
    QVERIFY(!named(board.view.get(), "Manage columns"));
    // Each icon says what its control does.
    QVERIFY(desktop_testing::showsIcon(named(board.view.get(), "List view"), zelvan::ui::Icon::list));
    QVERIFY(desktop_testing::showsIcon(named(board.view.get(), "Refresh tasks"), zelvan::ui::Icon::refresh));
    named(board.view.get(), "List view")->click();
    settle();
    QVERIFY(!board.view->showingBoard());
    QVERIFY(named(board.view.get(), "Board view"));
    QVERIFY(named<QCheckBox>(board.view.get(), "Complete Task T"));
  }

  // A board's columns and cards are made where they show, in the list and
  // the view they show in, never moved there once made (a widget moved
  // takes its style again, and all of its own with it); a card made for a
  // change of its task is too.
  void cardsAndColumnsAreMadeWhereTheyShow() {
    ParentChanges changes({"task-", "column-"});
    std::vector<Value> many;
    for (int i = 0; i < 6; ++i) many.push_back(task("T" + std::to_string(i), i % 2 == 0 ? "todo" : "done"));
    Board board(page(std::move(many), Value(), -1, R"({"todo":3,"done":3})"));
    QVERIFY(shown(board.view.get(), "task-T0") && shown(board.view.get(), "column-done"));
    QCOMPARE(changes.moved, QStringList());
    Value renamed = task("T0", "todo");
    renamed.set("title", "Renamed");
    board.api->forget("tasks", "query");
    board.api->answer("tasks", "query", page({renamed, task("T1", "done")}, Value(), -1, R"({"todo":1,"done":1})"));
    named<QToolButton>(board.view.get(), "Refresh tasks")->click();
    settle();
    QVERIFY(named<QCheckBox>(board.view.get(), "Complete Renamed"));
    QCOMPARE(changes.moved, QStringList());
    named<QToolButton>(board.view.get(), "List view")->click();
    settle();
    QVERIFY(named<QCheckBox>(board.view.get(), "Complete Renamed"));
    QCOMPARE(changes.moved, QStringList());
  }

  // Shown again as it was (a page chosen again), the board copies its
  // columns' scroll bars rather than drawing them anew; a column scrolled
  // draws its bar again.
  void aBoardShownAgainDrawsNoBarAnew() {
    BarCountingStyle style;
    std::vector<Value> many;
    for (int i = 0; i < 30; ++i) many.push_back(task("T" + std::to_string(i), "todo"));
    Board board(page(std::move(many), Value(), -1, R"({"todo":30})"));
    // A style is a widget's own, not its children's.
    for (QScrollBar* bar : board.view->findChildren<QScrollBar*>()) bar->setStyle(&style);
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    settle();
    board.view->grab();
    const int drawn = style.bars;
    QVERIFY(drawn > 0);
    // Hidden in its window and shown again, as a page of the home is.
    QWidget* body = named<QWidget>(board.view.get(), "Task board");
    body->hide();
    body->show();
    settle();
    board.view->grab();
    QCOMPARE(style.bars, drawn);
    QWidget* panel = shown(board.view.get(), "column-todo");
    QScrollArea* todo = panel != nullptr ? panel->findChild<QScrollArea*>() : nullptr;
    QVERIFY(todo && todo->verticalScrollBar()->isVisible());
    todo->verticalScrollBar()->setValue(todo->verticalScrollBar()->maximum());
    board.view->grab();
    QCOMPARE(style.bars, drawn + 1);
  }

  // A long column makes the cards its view shows and a view's height below
  // them, then more as it scrolls: Tab walks every card of the column in
  // its order. A card moved with the focus on it is made where it goes,
  // however far down, and keeps the focus.
  void aColumnMakesTheCardsItShows() {
    constexpr int kMany = 40;
    std::vector<Value> many;
    for (int i = 0; i < kMany; ++i) many.push_back(task("T" + std::to_string(i), "todo"));
    many.push_back(task("D", "done"));
    Board board(page(many, Value(), -1, R"({"todo":40,"done":1})"));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    settle();
    QWidget* view = board.view.get();
    QWidget* panel = shown(view, "column-todo");
    QVERIFY(panel);
    auto* area = panel->findChild<QScrollArea*>();
    const auto made = [panel] {
      QStringList ids;
      for (QWidget* card : panel->findChildren<QWidget*>()) {
        const QString name = card->objectName();
        if (name.startsWith("task-") && !name.startsWith("task-options-") && card->isVisibleTo(panel))
          ids << name.mid(5);
      }
      return ids.size();
    };
    const int first = made();
    QVERIFY2(first < kMany, qPrintable(QString::number(first)));
    QVERIFY(area->widget()->height() >= 2 * area->viewport()->height());
    // A taller window shows more of the column.
    board.view->resize(board.view->width(), 1400);
    settle();
    QVERIFY2(made() > first && made() < kMany, qPrintable(QString::number(made())));
    QVERIFY(area->widget()->height() >= 2 * area->viewport()->height());

    // Down from the first card to the column's end, the event loop turning
    // between the keys as it does between a person's.
    named<QCheckBox>(view, "Complete Task T0")->setFocus(Qt::TabFocusReason);
    QStringList walked;
    for (int step = 0; step < 4 * kMany && panel->isAncestorOf(QApplication::focusWidget()); ++step) {
      const QString name = desktop_testing::accessibleName(QApplication::focusWidget());
      if (!walked.isEmpty() && walked.back() == name.mid(9)) break;
      if (name.startsWith("Complete ")) walked << name.mid(9);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
      settle(1);
    }
    QStringList all;
    for (int i = 0; i < kMany; ++i) all << "Task T" + QString::number(i);
    QCOMPARE(walked, all);
    QCOMPARE(made(), kMany);

    // A fresh board; the first card's task goes to the end of "Done" with
    // its options focused.
    Board again(page(many, Value(), -1, R"({"todo":40,"done":1})"));
    again.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(again.view.get()));
    settle();
    std::vector<Value> moved(many.begin() + 1, many.end());
    for (int i = 0; i < kMany; ++i) moved.push_back(task("E" + std::to_string(i), "done"));
    moved.push_back(task("T0", "done"));
    again.api->forget("tasks", "query");
    again.api->answer("tasks", "query", page(moved, Value(), -1, R"({"todo":39,"done":42})"));
    again.api->answer("tasks", "move_to_column", json(R"({"task":{}})"));
    named<QToolButton>(again.view.get(), "Task options: Task T0")->setFocus(Qt::TabFocusReason);
    menuItem(again.view.get(), "Task options: Task T0", "Move to Done")->trigger();
    settle();
    QVERIFY(named<QCheckBox>(again.view.get(), "Reopen Task T0"));
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QString("Task options: Task T0"));
  }

  // The list view makes its cards as the columns do: as many as fill its
  // view and a view's height below, in a tall window too, then the rest as
  // it scrolls.
  void theListFillsATallWindow() {
    constexpr int kMany = 120;
    std::vector<Value> many;
    for (int i = 0; i < kMany; ++i) many.push_back(task("T" + std::to_string(i), "todo"));
    Board board(page(many, Value(), -1, R"({"todo":120})"));
    board.view->resize(900, 3000);
    settle();
    named<QToolButton>(board.view.get(), "List view")->click();
    settle();
    auto* area = named<QScrollArea>(board.view.get(), "Task list");
    QVERIFY(area);
    const auto made = [area] { return int(area->widget()->findChildren<QCheckBox*>().size()); };
    QVERIFY2(area->widget()->height() >= 2 * area->viewport()->height(), qPrintable(QString::number(made())));
    QVERIFY2(made() < kMany, qPrintable(QString::number(made())));
    for (int turn = 0; turn < kMany && made() < kMany; ++turn) {
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      settle(1);
    }
    QCOMPARE(made(), kMany);
  }

  // Completing and reopening send "done" and "todo", never the old status.
  void completion() {
    Board board(page({task("P", "in_progress"), task("D", "done")}));
    board.api->answer("tasks", "move", Value::object());
    const std::size_t start = board.mark();
    named<QCheckBox>(board.view.get(), "Complete Task P")->click();
    settle();
    named<QCheckBox>(board.view.get(), "Reopen Task D")->click();
    settle();
    const QStringList sent = commands(*board.api, start);
    const QString now = QString::number(kNowMs);
    QCOMPARE(sent.filter("move"),
             QStringList({R"({"action":"move","id":"P","status":"done","before_id":null,"now_ms":)" + now + "}",
                          R"({"action":"move","id":"D","status":"todo","before_id":null,"now_ms":)" + now + "}"}));
    QCOMPARE(sent.count(kListColumns), 2);
  }

  void reordering_data() {
    QTest::addColumn<QStringList>("column");  // loaded ids of one column
    QTest::addColumn<bool>("nextPage");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("up");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("beforeId");
    QTest::newRow("second up") << QStringList{"a", "b", "c"} << false << 1 << true << true << R"("a")";
    QTest::newRow("first up") << QStringList{"a", "b"} << false << 0 << true << false << "";
    QTest::newRow("first of three down") << QStringList{"a", "b", "c"} << false << 0 << false << true << R"("c")";
    QTest::newRow("first of two down") << QStringList{"a", "b"} << false << 0 << false << true << "null";
    QTest::newRow("last but one, next page") << QStringList{"a", "b", "c"} << true << 1 << false << false << "";
    QTest::newRow("two before the end, next page") << QStringList{"a", "b", "c"} << true << 0 << false << true
                                                    << R"("c")";
    QTest::newRow("last down") << QStringList{"a", "b"} << false << 1 << false << false << "";
  }
  void reordering() {
    QFETCH(QStringList, column);
    QFETCH(bool, nextPage);
    QFETCH(int, index);
    QFETCH(bool, up);
    QFETCH(bool, allowed);
    QFETCH(QString, beforeId);
    std::vector<Value> tasks{task("other", "done")};
    for (const QString& id : column) tasks.push_back(task(id.toStdString(), "todo"));
    Board board(page(tasks, nextPage ? json(R"({"after":"x"})") : Value(), 99));
    board.api->answer("tasks", "move_to_column", json(R"({"task":{}})"));
    const QString name = "Task options: Task " + column[index];
    QAction* item = menuItem(board.view.get(), name, up ? "Move up" : "Move down");
    QVERIFY(item);
    QCOMPARE(item->isEnabled(), allowed);
    if (!allowed) return;
    const std::size_t start = board.mark();
    item->trigger();
    settle();
    const QStringList sent = commands(*board.api, start);
    QVERIFY(!sent.isEmpty());
    QCOMPARE(sent[0], R"({"action":"move_to_column","id":")" + column[index] +
                          R"(","column_id":"todo","expected":{"status":"todo","column_id":null,"position":7},)" +
                          R"("before_id":)" + beforeId + R"(,"now_ms":)" + QString::number(kNowMs) + "}");
  }

  // Narrowing filters refuse reordering; status and archived do not.
  void reorderUnderFilters_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("text") << "text" << false;
    QTest::newRow("owner") << "owner" << false;
    QTest::newRow("unassigned") << "unassigned" << false;
    QTest::newRow("due") << "due" << false;
    QTest::newRow("status") << "status" << true;
    QTest::newRow("archived") << "archived" << true;
  }
  void reorderUnderFilters() {
    QFETCH(QString, filter);
    QFETCH(bool, allowed);
    Board board(page({task("a", "todo"), task("b", "todo")}));
    board.view->state().changeFilters([&filter](zelvan::ui::TaskFilters& f) {
      if (filter == "text") f.text = "a";
      if (filter == "owner") f.owner = "Ana";
      if (filter == "unassigned") f.unassigned = true;
      if (filter == "due") f.due = "overdue";
      if (filter == "status") f.status = "todo";
      if (filter == "archived") f.archived = true;
    });
    settle();
    const std::optional<NoteTask> second = board.view->state().task("b");
    QVERIFY(second);
    QCOMPARE(board.view->state().canReorder(*second, true), allowed);
  }

  // Drops: on a card, before it in its column; on a panel, last; none
  // while archived tasks show; an archived card neither drags nor moves.
  void dragAndDrop() {
    Board board(page({task("T", "todo"), task("U", "done"), task("V", "done")}));
    board.api->answer("tasks", "move_to_column", json(R"({"task":{}})"));
    const QString now = QString::number(kNowMs);
    const QString expected = R"({"action":"move_to_column","id":"T","column_id":"done",)"
                             R"("expected":{"status":"todo","column_id":null,"position":7},"before_id":)";
    // Hovering marks the card under the pointer, or the panel for its own card.
    QWidget* card = shown(board.view.get(), "task-U");
    QWidget* panel = shown(board.view.get(), "column-done");
    QMimeData dragged;
    dragged.setData("application/x-zelvan-task-id", "V");
    QDragEnterEvent overCard(QPoint(4, 4), Qt::MoveAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(card, &overCard);
    QVERIFY(overCard.isAccepted());
    QVERIFY(card->property("dropBar").toBool());
    QVERIFY(!panel->property("dropHover").toBool());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(card, &leave);
    QVERIFY(!card->property("dropBar").toBool());
    QDragEnterEvent overItself(QPoint(4, 4), Qt::MoveAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(shown(board.view.get(), "task-V"), &overItself);
    QVERIFY(overItself.isAccepted());
    QVERIFY(panel->property("dropHover").toBool());

    std::size_t start = board.mark();
    QVERIFY(dropOn(card, "T"));
    settle();
    QCOMPARE(commands(*board.api, start).value(0), expected + R"("U","now_ms":)" + now + "}");
    QCOMPARE(commands(*board.api, start).mid(1), QStringList({kListColumns, query(R"("N")"), kStep}));

    start = board.mark();
    QVERIFY(dropOn(shown(board.view.get(), "column-done"), "T"));
    settle();
    QCOMPARE(commands(*board.api, start).value(0), expected + R"(null,"now_ms":)" + now + "}");
    // A card passes its own task to its panel: to the end of the column.
    start = board.mark();
    QVERIFY(dropOn(shown(board.view.get(), "task-T"), "T"));
    settle();
    QVERIFY(commands(*board.api, start).value(0).contains(R"("before_id":null)"));

    board.api->answer("tasks", "query", page({task("A", "todo", true)}));
    named<QPushButton>(board.view.get(), "Archived")->click();
    settle();
    start = board.mark();
    QVERIFY(!dropOn(shown(board.view.get(), "column-todo"), "T"));
    QWidget* archived = shown(board.view.get(), "task-A");
    QVERIFY(archived);
    QVERIFY(!archived->acceptDrops());
    QVERIFY(!named<QCheckBox>(board.view.get(), "Complete Task A"));
    QCOMPARE(menuTexts(board.view.get(), "Task options: Task A"), QStringList({"Edit task", "Restore task"}));
    QCOMPARE(commands(*board.api, start), QStringList());
  }

  // A move changes the drawn board in place: the moved card leaves its
  // column for its place in the new one, with the focus it had; the other
  // cards, the panels and the board stay; a reload that changes nothing
  // keeps every card. While a refresh runs a card takes no drop before
  // itself: its panel does.
  void aMoveChangesTheBoardInPlace() {
    Board board(page({task("T", "todo"), task("U", "todo"), task("V", "done"), task("W", "done")}, Value(), -1,
                     R"({"todo":2,"done":2})"));
    board.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(board.view.get()));
    QWidget* view = board.view.get();
    // Held as guarded pointers: a widget made anew never equals a gone one.
    const auto drawn = [view] {
      std::map<QString, QPointer<QWidget>> out{{"board", named<QWidget>(view, "Task board")}};
      for (const char* name : {"column-todo", "column-done", "task-T", "task-U", "task-V", "task-W"})
        out[name] = shown(view, name);
      return out;
    };
    // The ids of the cards of a column, in their shown order.
    const auto cardsOf = [view](const QString& column) {
      QWidget* panel = shown(view, "column-" + column);
      QList<QPair<int, QString>> placed;
      for (QWidget* card : panel->findChildren<QWidget*>()) {
        const QString name = card->objectName();
        if (name.startsWith("task-") && !name.startsWith("task-options-") && card->isVisibleTo(panel))
          placed << qMakePair(card->parentWidget()->layout()->indexOf(card), name.mid(5));
      }
      std::sort(placed.begin(), placed.end());
      QStringList ids;
      for (const auto& [index, id] : placed) ids << id;
      return ids;
    };
    const std::map<QString, QPointer<QWidget>> before = drawn();
    for (const auto& [name, widget] : before) QVERIFY2(widget, qPrintable(name));

    named<QToolButton>(view, "Refresh tasks")->click();
    settle();
    QVERIFY(drawn() == before);

    Value moved = task("T", "done");
    moved.set("position", 8);
    board.api->answer("tasks", "move_to_column", json(R"({"task":{}})"));
    board.api->forget("tasks", "query");
    board.api->answer("tasks", "query", page({task("U", "todo"), task("V", "done"), moved, task("W", "done")},
                                             Value(), -1, R"({"todo":1,"done":3})"));
    named<QToolButton>(view, "Task options: Task T")->setFocus(Qt::TabFocusReason);
    menuItem(view, "Task options: Task T", "Move to Done")->trigger();
    settle();
    std::map<QString, QPointer<QWidget>> after = drawn();
    QVERIFY(after["task-T"] && after["task-T"] != before.at("task-T"));
    after.erase("task-T");
    std::map<QString, QPointer<QWidget>> kept = before;
    kept.erase("task-T");
    QVERIFY(after == kept);
    QCOMPARE(cardsOf("todo"), QStringList({"U"}));
    QCOMPARE(cardsOf("done"), QStringList({"V", "T", "W"}));
    const QStringList texts = shownTexts(view);
    QVERIFY2(texts.contains("To do · 1") && texts.contains("Done · 3"), qPrintable(texts.join(" | ")));
    QCOMPARE(desktop_testing::accessibleName(QApplication::focusWidget()), QString("Task options: Task T"));

    // Held, the reload keeps the board refreshing.
    board.api->forget("tasks", "query");
    named<QToolButton>(view, "Refresh tasks")->click();
    settle();
    QVERIFY(board.view->state().refreshing());
    QWidget* card = shown(view, "task-U");
    QMimeData dragged;
    dragged.setData("application/x-zelvan-task-id", "V");
    QDragEnterEvent over(QPoint(4, 4), Qt::MoveAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(card, &over);
    QVERIFY(over.isAccepted());
    QVERIFY(!card->property("dropBar").toBool());
    QVERIFY(shown(view, "column-todo")->property("dropHover").toBool());
  }

  // A live task's menu: its columns (its own disabled), up, down, archive;
  // a task in an archived column shows its status.
  void cardMenuAndLabels() {
    Value lost = task("L", "old");
    Board board(page({task("T", "review"), lost}));
    QCOMPARE(menuTexts(board.view.get(), "Task options: Task T"),
             QStringList({"Edit task", "Move to To do", "Move to In progress", "Move to Done", "Move to Review",
                          "Move up", "Move down", "Archive task"}));
    QVERIFY(!menuItem(board.view.get(), "Task options: Task T", "Move to Review")->isEnabled());
    const std::optional<NoteTask> shownLost = board.view->state().task("L");
    QCOMPARE(board.view->state().columnLabel(*shownLost), QString("To do"));
    QCOMPARE(board.view->state().columnLabel(*board.view->state().task("T")), QString("Review"));
  }

  // Columns: create, rename, archive; built-in ones only rename; the
  // archived one is restored from the title row.
  void columns() {
    Board board;
    board.api->answer("task_columns", "create", json(R"({"id":"c","title":"Review"})"));
    board.api->answer("task_columns", "archive", json(R"({"id":"c","title":"Review"})"));
    QCOMPARE(menuTexts(board.view.get(), "To do column options"), QStringList({"Rename"}));
    QCOMPARE(menuTexts(board.view.get(), "Review column options"), QStringList({"Rename", "Archive column"}));
    QCOMPARE(menuTexts(board.view.get(), "Restore archived column"), QStringList({"Restore Old"}));
    QVERIFY(!shown(board.view.get(), "column-old"));

    std::size_t start = board.mark();
    named(board.view.get(), "Add column")->click();
    settle();
    NoteTextEditor* editor = board.view->findChild<NoteTextEditor*>();
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("New column"));
    editor->findChild<QLineEdit*>()->setText("Review");
    zelvan::testing::wait(editor->save());
    settle();
    QStringList sent = commands(*board.api, start);
    QCOMPARE(sent.value(0), R"({"action":"create","title":"Review","status":"in_progress","before_id":null,"now_ms":)" +
                                QString::number(kNowMs) + "}");
    QCOMPARE(sent.mid(1, 1), QStringList({kListColumns}));

    start = board.mark();
    menuItem(board.view.get(), "Restore archived column", "Restore Old")->trigger();
    settle();
    QCOMPARE(commands(*board.api, start).value(0),
             R"({"action":"archive","id":"old","before":true,"archived":false,"now_ms":)" + QString::number(kNowMs) +
                 "}");

    // The list's "Manage columns".
    board.view->resize(700, 700);
    settle();
    QCOMPARE(menuTexts(board.view.get(), "Manage columns"),
             QStringList({"Rename To do", "Rename In progress", "Rename Done", "Rename Review", "Archive Review",
                          "Restore Old"}));
  }

  // A refused change shows its message, or the board's own, and reloads
  // nothing.
  void failedChange_data() {
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("message");
    QTest::newRow("storage failure") << true << "The task changed meanwhile.";
    QTest::newRow("other failure") << false << "Could not save this change. Your saved tasks are retained.";
  }
  void failedChange() {
    QFETCH(bool, storage);
    QFETCH(QString, message);
    Board board(page({task("T", "todo")}));
    board.api->forget("tasks", "move");
    const std::size_t start = board.mark();
    named<QCheckBox>(board.view.get(), "Complete Task T")->click();
    if (storage) {
      board.api->fail("tasks", "move", StorageFailure("conflict", message));
    } else {
      board.api->fail("tasks", "move", std::runtime_error("broken"));
    }
    settle();
    QCOMPARE(commands(*board.api, start).size(), 1);
    QVERIFY2(shownTexts(board.view.get()).contains(message), qPrintable(shownTexts(board.view.get()).join('|')));
    QVERIFY(!named<QCheckBox>(board.view.get(), "Complete Task T")->isChecked());
    QVERIFY(named(board.view.get(), "Retry"));
  }

  // Every control carries a name, in both views.
  void accessibleNames() {
    Value generated = task("G", "todo");
    generated.set("source", json(R"({"segment_ids":["s"]})"));
    generated.set("document_title", "Budget");
    Board board(page({task("T", "todo"), generated}, json(R"({"after":"G"})"), 9));
    QCOMPARE(desktop_testing::unnamedControls(board.view.get()), QStringList());
    QVERIFY(named(board.view.get(), "Source passages"));
    QVERIFY(named(board.view.get(), "From Budget"));
    // A task added from a saved summary is marked with the sparkle.
    auto* mark = named<QLabel>(board.view.get(), "Added from a saved summary");
    QVERIFY(mark);
    QCOMPARE(mark->pixmap().toImage(),
             zelvan::ui::makeIcon(zelvan::ui::Icon::sparkle, board.view->palette().color(QPalette::WindowText), 16)
                 .pixmap(16)
                 .toImage());
    board.view->resize(600, 700);
    settle();
    QCOMPARE(desktop_testing::unnamedControls(board.view.get()), QStringList());
    QVERIFY(named<QCheckBox>(board.view.get(), "Complete Task T"));
  }

  // Each card's controls tell their task: the "Source passages" and
  // "From …" of two tasks of one note are described by the tasks' titles,
  // and no two controls of the board read alike.
  void cardsTellTheirTask() {
    std::vector<Value> tasks;
    for (const char* id : {"G", "H"}) {
      Value generated = task(id, "todo");
      generated.set("source", json(R"({"segment_ids":["s"]})"));
      generated.set("document_title", "Budget");
      tasks.push_back(std::move(generated));
    }
    Board board(page(std::move(tasks)));
    QCOMPARE(desktop_testing::alikeControls(board.view.get()), QStringList());
    QStringList told;
    for (QPushButton* button : board.view->findChildren<QPushButton*>()) {
      const QString name = desktop_testing::accessibleName(button);
      if (button->isVisibleTo(board.view.get()) && (name == "Source passages" || name == "From Budget"))
        told << name + " | " + QAccessible::queryAccessibleInterface(button)->text(QAccessible::Description);
    }
    told.sort();
    QCOMPARE(told, QStringList({"From Budget | Task G", "From Budget | Task H", "Source passages | Task G",
                                "Source passages | Task H"}));
  }

  void savedChangesAreTold_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("notice");
    QTest::newRow("completed") << "complete" << "Completed “Task A”, in Done";
    QTest::newRow("reopened") << "reopen" << "Reopened “Task D”, in To do";
    QTest::newRow("moved") << "Move to Review" << "Moved “Task A” to Review";
    QTest::newRow("moved up") << "Move up" << "Moved “Task B” up in To do";
    QTest::newRow("moved down") << "Move down" << "Moved “Task A” down in To do";
    QTest::newRow("archived") << "Archive task" << "";
    QTest::newRow("refused") << "refused" << "";
  }
  // A task completed, reopened or moved is told in words once saved, as a
  // notice a screen reader reads: the task and the column it is in now. The
  // notice goes after its four seconds, and the board lives on.
  void savedChangesAreTold() {
    QFETCH(QString, change);
    QFETCH(QString, notice);
    Board board(page({task("A", "todo"), task("B", "todo"), task("D", "done")}));
    if (change == "refused") {
      board.api->refuse("tasks", "move", StorageFailure("conflict", "The task changed meanwhile."));
    } else {
      board.api->answer("tasks", "move", Value::object());
      board.api->answer("tasks", "move_to_column", json(R"({"task":{}})"));
      board.api->answer("tasks", "archive", Value::object());
    }
    if (change == "complete" || change == "refused") {
      named<QCheckBox>(board.view.get(), "Complete Task A")->click();
    } else if (change == "reopen") {
      named<QCheckBox>(board.view.get(), "Reopen Task D")->click();
    } else {
      const QString task = change == "Move up" ? "Task B" : "Task A";
      QAction* item = menuItem(board.view.get(), "Task options: " + task, change);
      QVERIFY(item && item->isEnabled());
      item->trigger();
    }
    settle();
    QCOMPARE(desktop_testing::shownNotices(board.view.get()), notice.isEmpty() ? QStringList() : QStringList{notice});
    board.clock.advance(std::chrono::seconds(4));
    settle();
    QCOMPARE(desktop_testing::shownNotices(board.view.get()), QStringList());
    QVERIFY(named<QCheckBox>(board.view.get(), "Complete Task B"));
  }

  // Over the real engine: a card dragged onto "Done" lands there.
  void overTheRealEngine() {
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    Tasks tasks(*notebook.backend, clock);
    const QString note = QString::fromStdString(notebook.id);
    for (const char* title : {"First", "Second", "Third"}) {
      zelvan::testing::wait(tasks.save(note, std::nullopt, std::nullopt, std::nullopt, title));
    }
    TasksBoardInputs in;
    auto logged = std::make_shared<LoggingApi>(notebook.backend);
    in.backend = logged;
    in.clock = &clock;
    in.documentId = note;
    TasksBoard view(in);
    view.resize(1000, 700);
    view.show();
    QTRY_VERIFY(!view.state().loading() && !view.state().refreshing());
    QCOMPARE(view.state().tasks().size(), std::size_t(3));
    const NoteTask first = view.state().tasks()[0];
    QString doneId;
    QString todoId;
    for (const zelvan::ui::TaskColumn& column : view.state().columns()) {
      if (column.title() == "Done") doneId = column.id();
      if (column.title() == "To do") todoId = column.id();
    }
    QCOMPARE(first.effectiveColumnId(), std::optional<QString>(todoId));
    const std::size_t start = logged->names.size();
    // The board draws once per turn of the event loop: wait for the panel.
    QWidget* donePanel = nullptr;
    QTRY_VERIFY((donePanel = shown(&view, "column-" + doneId)) != nullptr);
    QVERIFY(dropOn(donePanel, first.id()));
    QTRY_VERIFY(!view.state().refreshing() && view.state().task(first.id()) &&
                view.state().task(first.id())->effectiveColumnId() == doneId);
    const QStringList sent = logged->names.mid(int(start));
    QCOMPARE(sent.mid(0, 3), QStringList({"tasks/move_to_column", "task_columns/list", "tasks/query"}));
    QCOMPARE(sent.count("tasks/move_to_column"), 1);
    settle();
    QVERIFY(!view.grab().isNull());
    QWidget* done = shown(&view, "column-" + doneId);
    QVERIFY(done);
    QVERIFY(shown(done, "task-" + first.id()));
    QVERIFY(shownTexts(&view).contains("Done · 1"));
    QVERIFY(shownTexts(&view).contains("To do · 2"));
  }

  // Over the real engine, filtered by a notebook: the tasks of the notes
  // filed in it, and no others.
  void overTheRealEngineInANotebook() {
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    Tasks tasks(*notebook.backend, clock);
    const auto call = [&](const std::string& request) { return zelvan::testing::wait(notebook.backend->call(json(request))); };
    const std::string folder =
        call(R"({"op":"notebooks","command":{"action":"create","name":"Work","now_ms":1700000000002}})")
            .find("id")
            ->as_string();
    call(R"({"op":"notebooks","command":{"action":"assign","notebook_id":")" + folder +
         R"(","changes":[{"document_id":")" + notebook.id + R"(","before":null}],"now_ms":1700000000003}})");
    const QString other = QString::fromStdString(
        call(R"({"op":"documents","command":{"op":"create","title":"Groceries","now_ms":1700000000004,"notebook_id":null}})")
            .find("id")
            ->as_string());
    zelvan::testing::wait(tasks.save(QString::fromStdString(notebook.id), std::nullopt, std::nullopt, std::nullopt,
                                     "Send the deck"));
    zelvan::testing::wait(tasks.save(other, std::nullopt, std::nullopt, std::nullopt, "Buy milk"));
    zelvan::testing::wait(tasks.save(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Call the venue"));

    TasksBoardInputs in;
    in.backend = notebook.backend;
    in.clock = &clock;
    in.notebookId = QString::fromStdString(folder);
    in.notebookName = "Work";
    TasksBoard view(in);
    view.resize(1000, 700);
    view.show();
    QTRY_VERIFY(!view.state().loading() && !view.state().refreshing());
    QCOMPARE(view.state().tasks().size(), std::size_t(1));
    QCOMPARE(view.state().tasks()[0].title(), QString("Send the deck"));
    settle();
    QTRY_VERIFY(shownTexts(&view).contains("Send the deck"));
    QVERIFY(!shownTexts(&view).contains("Buy milk"));
    QVERIFY(!shownTexts(&view).contains("unsupported data version; upgrade required"));
  }

  // The board's first read and a refresh change nothing its title row
  // shows: the row keeps its controls, so a press on "Task" made while the
  // read ends reaches the button a person sees; its refresh comes back.
  void aReadKeepsTheTitleRowsControls() {
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    TasksBoardInputs in;
    in.backend = notebook.backend;
    in.clock = &clock;
    TasksBoard view(in);
    view.resize(1000, 700);
    view.show();
    const QPointer<QPushButton> task = named<QPushButton>(&view, "Task");
    const QPointer<QToolButton> refresh = named<QToolButton>(&view, "Refresh tasks");
    QVERIFY(task && refresh);
    QTRY_VERIFY(!view.state().loading() && !view.state().refreshing());
    settle();
    QVERIFY(task && refresh);
    QCOMPARE(named<QPushButton>(&view, "Task"), task.data());
    QVERIFY(refresh->isEnabled());
    refresh->click();
    QTRY_VERIFY(!view.state().refreshing());
    settle();
    QCOMPARE(named<QToolButton>(&view, "Refresh tasks"), refresh.data());
    QVERIFY(refresh->isEnabled());
    // A change of what the row shows makes it again.
    named<QToolButton>(&view, "List view")->click();
    settle();
    QVERIFY(named<QToolButton>(&view, "Board view"));
  }
};

ZELVAN_QT_TEST_MAIN(TasksBoardTest)
#include "tasks_board_test.moc"
