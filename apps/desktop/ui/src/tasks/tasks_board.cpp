/*
 * Shows tasks as columns of cards or as a list, and carries out what the user does to them.
 * TasksBoardState holds the inputs, filters, columns and loaded pages, sends commands through
 * short-lived Tasks clients and emits changed(). TasksBoard answers that signal with one redraw
 * per turn of the event loop, which compares keys and remakes only the rows or body that differ.
 * Refreshes and filter changes raise a generation number, which outdates the answers still on
 * their way. Cards and panels refer to the state, so they must be destroyed before it.
 */
#include "tasks/tasks_board.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "engine/engine_record.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "tasks/task_dialogs.h"
#include "tasks/task_sources_dialog.h"
#include "translation/translation_widgets.h"
#include "widgets/accessible_roles.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/kept_scroll_bar.h"
#include "widgets/note_text_editor.h"
#include "widgets/reading_order.h"
#include "widgets/row_keys.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// The data under this type is the task's id in UTF-8. Drags without it, such as plain text, read
// as no task in draggedId().
const char* const kTaskMime = "application/x-zelvan-task-id";
const QString kChangeFailed = QStringLiteral("Could not save this change. Your saved tasks are retained.");
// The cards the list view adds per step: of 45 tasks it makes 20, then 40, then all 45.
constexpr int kListBatch = 20;
// The cards a column makes at a time as it scrolls.
constexpr std::size_t kColumnBatch = 8;
// The sparkle that marks a task added from a saved summary.
constexpr int kMarkSize = 16;

// The property of a row's button that may not be pressed while the board
// refreshes ("refresh"), or while it refreshes or a capture runs ("busy").
const char* const kWaitsFor = "waitsFor";
// The property of a filter chip: the status it chooses, or "archived".
const char* const kFilterChip = "filterChip";
// The object name of the footer's count of the loaded tasks.
const QString kFooterCount = QStringLiteral("taskCount");
// How long the notice of a saved change shows.
constexpr channel::Clock::Duration kNoticeShown = std::chrono::seconds(4);

// Only marks the control; followState() reads the mark on each redraw and enables or disables the
// button. A value other than "refresh" is treated as "busy".
void waitFor(QWidget* control, const char* what) { control->setProperty(kWaitsFor, QString::fromLatin1(what)); }

// Whether the owner, unassigned or due filter narrows the tasks.
bool narrowing(const TaskFilters& filters) {
  // These are the three filters of the filters dialog. Search text, status, archive and notebook
  // have controls of their own and do not count here.
  return !filters.owner.isEmpty() || filters.unassigned || filters.due != QLatin1String("any");
}

// The separator is a null character, which keeps parts from running together: {"ab", ""} and {"a",
// "b"} give different keys. Parts that do not apply are passed as empty texts, so the others keep
// their place.
QString joinedKey(const QStringList& parts) { return parts.join(QChar(0)); }

Value boardCommand(const char* action) {
  Value command = Value::object();
  command.set("action", action);
  return command;
}

// A count of a page reply: 0 when absent or not an integer.
qint64 pageCount(const Value* value) { return value ? value->to_i64().value_or(0) : 0; }

QToolButton* boardMenuButton(Icon icon, const QString& name, QWidget* parent) {
  QToolButton* button = iconButton(icon, name, parent);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setMenu(new QMenu(button));
  button->menu()->setAccessibleName(name);
  return button;
}

QPushButton* boardButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(text);
  return button;
}

QLabel* boardSmallText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("textStyle", "bodySmall");
  return label;
}

QProgressBar* boardBusyBar(const QString& name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // An empty range makes Qt show a busy indicator without a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setAccessibleName(name);
  return bar;
}

// The row of widgets side by side, with no margins of its own.
QWidget* boardRow(QWidget* parent, QHBoxLayout** layout) {
  auto* widget = new QWidget(parent);
  *layout = new QHBoxLayout(widget);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  return widget;
}

// The "Notebook" dialog: "All notebooks" (the empty text), then one
// choice per notebook (its id); the answer lands in `choice`.
QDialog* notebookDialog(QWidget* parent, const std::vector<NotebookFolder>& notebooks,
                        std::shared_ptr<std::optional<QString>> choice) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(QStringLiteral("Notebook"));
  dialog->setAccessibleName(QStringLiteral("Notebook"));
  auto* layout = new QVBoxLayout(dialog);
  const auto offer = [&](const QString& text, const QString& value) {
    QPushButton* button = boardButton(text, dialog);
    // The choice is written before accept(), which finishes the dialog and so lets the waiting
    // coroutine go on to read it. Closing the dialog without a button leaves `choice` at none,
    // which is distinct from the empty text of "All notebooks".
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, choice, value] {
      *choice = value;
      dialog->accept();
    });
    layout->addWidget(button);
  };
  offer(QStringLiteral("All notebooks"), QString());
  for (const NotebookFolder& notebook : notebooks) offer(notebook.name(), notebook.id());
  return dialog;
}

// The answer lives in a shared cell outside the dialog, because the dialog deletes itself on
// closing and must not be read after the wait.
QCoro::Task<std::optional<QString>> askNotebook(QPointer<QWidget> parent, std::vector<NotebookFolder> notebooks) {
  auto choice = std::make_shared<std::optional<QString>>();
  QPointer<QDialog> dialog = notebookDialog(parent, notebooks, choice);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Taken before open(), so that the end of the dialog cannot come before someone waits for it.
  const Latch closed = whenFinished(dialog);
  dialog->open();
  co_await closed;
  co_return std::optional<QString>(*choice);
}

}  // namespace

// ---- State ----

TasksBoardState::TasksBoardState(TasksBoardInputs inputs, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {
  // Gives the filters a day before the first load, which then sets it again.
  today_ = QDateTime::fromMSecsSinceEpoch(inputs_.clock->wallMs());
  // Put off by a turn because refresh() emits changed() straight away, while the owner can connect
  // to that signal only after this constructor returns.
  nextTurn(this, [this] { runDetached(refresh()); });
}

// Raising the generation outdates whatever still waits, and stopping the timer keeps a delayed
// search from starting.
TasksBoardState::~TasksBoardState() {
  ++generation_;
  cancelDebounce();
}

Tasks TasksBoardState::api() const { return Tasks(*inputs_.backend, *inputs_.clock); }

// Holds while the state exists, no later refresh or filter change has begun and the board is not
// paused. refresh() and more() test it before they store a failure or clear their flags.
Lifetime TasksBoardState::current(int generation) const {
  return Lifetime(this, [this, generation] { return generation_ == generation && !inputs_.paused; });
}

void TasksBoardState::cancelDebounce() {
  if (debounce_) inputs_.clock->stop(*debounce_);
  debounce_.reset();
}

// Clears what the filters select but not the columns, which do not depend on them; setInputs()
// clears those itself when the source changes.
void TasksBoardState::empty() {
  tasks_.clear();
  next_.reset();
  total_ = 0;
  unreadable_ = 0;
  columnCounts_.clear();
}

// The inputs are exchanged first and compared afterwards, so that everything called from here on
// already sees the new ones.
void TasksBoardState::setInputs(TasksBoardInputs inputs) {
  const TasksBoardInputs old = std::exchange(inputs_, std::move(inputs));
  const bool sameSource =
      old.backend == inputs_.backend && old.notebookId == inputs_.notebookId && old.documentId == inputs_.documentId;
  // Another backend, notebook or note: nothing loaded so far belongs to it. The board shows as
  // loading instead of as empty, except while paused, when no load would end that state.
  if (!sameSource) {
    empty();
    columns_.clear();
    error_.reset();
    loading_ = !inputs_.paused;
  }
  const bool pausedNow = !old.paused && inputs_.paused;
  // The work cut off by the new generation no longer clears its own flags, as it does so only
  // while it is current, so they are cleared here.
  if (pausedNow) {
    ++generation_;
    cancelDebounce();
    loading_ = loadingMore_ = refreshing_ = false;
    error_.reset();
  }
  // Loads anew for another source, a new revision, a board that becomes active or one that
  // resumes. Other differences, such as a new callback or turning inactive, only lead to the
  // redraw that changed() brings.
  const bool reload = !sameSource || old.revision != inputs_.revision || (!old.active && inputs_.active) ||
                      (old.paused && !inputs_.paused);
  emit changed();
  if (reload) runDetached(refresh());
}

// Stores the message without emitting changed(); the callers do that once their other members are
// set too.
void TasksBoardState::fail(std::exception_ptr failure) {
  error_ = storageFailureMessage(std::move(failure), kChangeFailed);
}

// Loads the columns and the first page, imports the note's saved actions if asked, then works off
// pending imports one by one and loads again if there were any.
QCoro::Task<> TasksBoardState::refresh(bool import, bool processImports) {
  // Makes this run the only current one: if a second run starts as number 6 while number 5 still
  // waits, what 5 receives is dropped.
  const int generation = ++generation_;
  // A search still waiting for its delay needs no run of its own, since its text is already in the
  // filters this run reads.
  cancelDebounce();
  if (inputs_.paused) {
    loadingMore_ = refreshing_ = loading_ = false;
    emit changed();
    co_return;
  }
  refreshing_ = true;
  loadingMore_ = false;
  error_.reset();
  emit changed();
  const Lifetime life = current(generation);
  // Copied before the first wait, because setInputs() may replace the inputs while this run is
  // suspended.
  channel::Clock* clock = inputs_.clock;
  const std::optional<QString> documentId = inputs_.documentId;
  try {
    // Comes before the imports, so that the saved tasks show while those are still being worked
    // off.
    co_await life(load(generation));
    Tasks tasks = api();
    if (import && documentId) {
      Value command = boardCommand("import_actions");
      command.set("document_id", documentId->toStdString());
      co_await life(tasks.call(std::move(command)));
    }
    bool processed = false;
    // Ends at the first reply that reports nothing processed: true, true, false makes three
    // requests and, below, a single reload.
    while (processImports) {
      Value command = boardCommand("process_next");
      const Value step = co_await life(tasks.call(std::move(command)));
      if (!recordFlag(step, "processed")) break;
      // Waits between two steps, which gives the event loop time to handle input and draw.
      co_await life(afterDelay(*clock, std::chrono::milliseconds(16)));
      processed = true;
    }
    if (processed) co_await load(generation);
  } catch (...) {
    // The failure of an outdated run is dropped; it would otherwise show as the error of the newer
    // one.
    if (life) fail(std::current_exception());
  }
  // Only the current run clears the flags, as an outdated one would switch off the progress shown
  // for its successor.
  if (life) {
    refreshing_ = loading_ = false;
    emit changed();
  }
}

// Both replies are fetched before a list is replaced, so that new columns are not shown with the
// tasks of an earlier load.
QCoro::Task<> TasksBoardState::load(int generation) {
  const Lifetime life = current(generation);
  Tasks tasks = api();
  const Value columns = co_await life(tasks.columns());
  // Set once per load and used by the later pages too, so that a due filter means the same day for
  // all of them even when midnight passes in between.
  today_ = QDateTime::fromMSecsSinceEpoch(inputs_.clock->wallMs());
  TaskQuery first = readPage(std::nullopt);
  const Value page = co_await life(tasks.query(std::move(first)));
  std::vector<TaskColumn> loaded;
  if (const Value* list = columns.find("columns"); list && list->is_array()) {
    for (const Value& column : list->as_array()) loaded.emplace_back(column);
  }
  columns_ = std::move(loaded);
  receive(page, false);
  // Set as soon as the first page is in, so the board replaces the spinner; `refreshing_` stays on
  // until the imports are through.
  loading_ = false;
  emit changed();
}

// Each page is built from the same members, so it continues the one before only as long as the
// filters are unchanged; changeFilters() therefore discards the pages loaded.
TaskQuery TasksBoardState::readPage(std::optional<Value> after) const {
  TaskQuery query;
  query.documentId = inputs_.documentId;
  // A notebook fixed by the host takes precedence over one chosen in the board.
  if (inputs_.notebookId) {
    query.notebookId = inputs_.notebookId;
  } else if (filters_.notebook) {
    query.notebookId = filters_.notebook->id();
  }
  query.text = filters_.text;
  // "all" is a choice of the chips and not a status; it is expressed by sending none.
  if (filters_.status != QLatin1String("all")) query.status = filters_.status;
  query.archived = filters_.archived;
  const QString owner = filters_.owner.trimmed();
  if (!owner.isEmpty()) query.owner = owner;
  query.unassigned = filters_.unassigned;
  query.due = filters_.due;
  query.today = today_;
  query.after = std::move(after);
  return query;
}

// Takes over one page reply. A missing or malformed list counts as empty, and the cursor and the
// counts are replaced by those of the latest page, not added up.
void TasksBoardState::receive(const Value& page, bool append) {
  std::vector<NoteTask> received;
  if (const Value* list = page.find("tasks"); list && list->is_array()) {
    for (const Value& task : list->as_array()) received.emplace_back(task);
  }
  if (!append) {
    tasks_ = std::move(received);
  } else {
    // Merges by id, as a task may come again on a later page when others moved meanwhile. Loaded
    // [A, B] and received [B', C] become [A, B', C]: the newer record takes the old place.
    std::map<QString, std::size_t> place;
    for (std::size_t i = 0; i < tasks_.size(); ++i) place.emplace(tasks_[i].id(), i);
    for (NoteTask& task : received) {
      const auto found = place.find(task.id());
      if (found != place.end()) {
        tasks_[found->second] = std::move(task);
      } else {
        // Recorded at once, so that an id repeated within the same page also ends up in one place.
        place.emplace(task.id(), tasks_.size());
        tasks_.push_back(std::move(task));
      }
    }
  }
  const Value* next = page.find("next");
  // Null and a missing key both mean that this was the last page, which hides "Load more".
  next_ = next && !next->is_null() ? std::optional<Value>(*next) : std::nullopt;
  total_ = pageCount(page.find("total"));
  columnCounts_.clear();
  if (const Value* counts = page.find("column_counts"); counts && counts->is_object()) {
    for (const auto& [id, count] : counts->as_object()) {
      columnCounts_[QString::fromStdString(id)] = pageCount(&count);
    }
  }
  unreadable_ = pageCount(page.find("unreadable"));
}

QCoro::Task<> TasksBoardState::more() {
  // Nothing to load without a cursor. A running refresh replaces the first page and with it the
  // cursor, so no page is appended meanwhile.
  if (!next_ || loadingMore_ || refreshing_ || inputs_.paused) co_return;
  // Reads the generation without raising it: a refresh or a new filter started during the wait
  // outdates this page, while this page does not outdate them.
  const int generation = generation_;
  loadingMore_ = true;
  error_.reset();
  emit changed();
  const Lifetime life = current(generation);
  Tasks tasks = api();
  try {
    TaskQuery following = readPage(next_);
    const Value page = co_await life(tasks.query(std::move(following)));
    receive(page, true);
  } catch (...) {
    if (life) fail(std::current_exception());
  }
  // Whatever raised the generation or paused the board has already cleared this flag, so an
  // outdated run leaves it alone.
  if (life) {
    loadingMore_ = false;
    emit changed();
  }
}

// The common way to change a filter. The loaded tasks go at once, so that none show under filters
// they may not match, and the reload follows immediately or, for typing, after a delay.
void TasksBoardState::changeFilters(const std::function<void(TaskFilters&)>& change, bool debounce) {
  ++generation_;
  cancelDebounce();
  change(filters_);
  empty();
  loading_ = !inputs_.paused;
  loadingMore_ = refreshing_ = false;
  error_.reset();
  emit changed();
  if (!debounce) {
    // Reloads only: neither the import of saved actions nor the work on pending ones is repeated
    // for a filter.
    runDetached(refresh(false, false));
    return;
  }
  // The timer belongs to the clock and not to this object, so its callback has to find out whether
  // the state still exists.
  const QPointer<TasksBoardState> self(this);
  // Each further change stops the timer of the one before, so a word typed with less than 250 ms
  // between its letters leads to one query.
  debounce_ = inputs_.clock->oneShot(std::chrono::milliseconds(250), [self] {
    if (!self) return;
    // The timer has run, so its handle is dropped before refresh() calls cancelDebounce(), which
    // would stop it.
    self->debounce_.reset();
    runDetached(self->refresh(false, false));
  });
}

void TasksBoardState::setSearchText(QString text) {
  // Capturing by reference is possible as changeFilters() applies the change before it returns;
  // only the reload is delayed.
  changeFilters([&text](TaskFilters& filters) { filters.text = std::move(text); }, true);
}

// The chooser is passed in by the view, so that the state itself opens no dialog.
QCoro::Task<> TasksBoardState::chooseNotebook(NotebookChooser choose) {
  // Bound to the object and not to a generation: a refresh during the open dialog does not discard
  // the choice.
  const Lifetime life(this);
  const std::shared_ptr<NotebookApi> backend = inputs_.backend;
  Notebooks notebooks(*backend, *inputs_.clock);
  std::vector<NotebookFolder> list;
  try {
    list = co_await life(notebooks.list());
  } catch (...) {
    if (life) {
      error_ = storageFailureMessage(std::current_exception(), QStringLiteral("Could not load notebooks."));
      emit changed();
    }
    co_return;
  }
  const std::optional<QString> value = co_await life(choose(list));
  // None means that the dialog was dismissed and the filter stays. The empty text means "All
  // notebooks", and selectNotebook() turns it into no filter.
  if (!value) co_return;
  selectNotebook(list, *value);
}

// An id not in the list, the empty one of "All notebooks" included, clears the filter.
void TasksBoardState::selectNotebook(const std::vector<NotebookFolder>& notebooks, const QString& id) {
  std::optional<NotebookFolder> chosen;
  for (const NotebookFolder& notebook : notebooks) {
    if (notebook.id() == id) {
      chosen = notebook;
      break;
    }
  }
  changeFilters([&chosen](TaskFilters& filters) { filters.notebook = chosen; });
}

// Tells whether the loaded tasks are a selection in which neighbours on the screen may have hidden
// tasks between them. canReorder() and showMoved() depend on that; status and archive are not
// included, so showMoved() asks for them separately.
bool TasksBoardState::filtered() const {
  return !filters_.text.trimmed().isEmpty() || !filters_.owner.trimmed().isEmpty() || filters_.unassigned ||
         filters_.due != QLatin1String("any");
}

// Falls back to the label of the status when the task names no column, or one that is archived or
// not loaded.
QString TasksBoardState::columnLabel(const NoteTask& task) const {
  const std::optional<QString> shown = task.effectiveColumnId();
  for (const TaskColumn& column : columns_) {
    if (shown && column.id() == *shown && !column.archived()) return column.title();
  }
  return taskStatusLabel(task.status());
}

namespace {

// The loaded tasks that are not archived and show in the column of `task`.
std::vector<const NoteTask*> columnMates(const std::vector<NoteTask>& tasks, const NoteTask& task) {
  // The pointers lead into the given list and hold only until it changes, so they must not be kept
  // across a wait.
  std::vector<const NoteTask*> mates;
  for (const NoteTask& other : tasks) {
    if (!other.archived() && other.effectiveColumnId() == task.effectiveColumnId()) mates.push_back(&other);
  }
  return mates;
}

std::optional<std::size_t> indexIn(const std::vector<const NoteTask*>& mates, const QString& id) {
  for (std::size_t i = 0; i < mates.size(); ++i) {
    if (mates[i]->id() == id) return i;
  }
  return std::nullopt;
}

}  // namespace

// Whether the loaded tasks suffice to name the new place. The menu asks this when it opens, and
// reorder() asks again when the action is carried out.
bool TasksBoardState::canReorder(const NoteTask& task, bool up) const {
  if (filtered() || refreshing_ || loadingMore_ || inputs_.paused) return false;
  const std::vector<const NoteTask*> mates = columnMates(tasks_, task);
  const std::optional<std::size_t> index = indexIn(mates, task.id());
  if (!index) return false;
  if (up) return *index > 0;
  // Moving down names the task after the next one, or none for the end of the column. With A, B, C
  // loaded and more pages to come, A can move before C, but B cannot: what follows C is not known,
  // and the end of the column may lie beyond it.
  const std::size_t following = mates.size() - *index - 1;
  return following >= 1 && (following >= 2 || !next_);
}

// The path of changes to tasks and of archiving columns: run the change, then either show its
// failure and keep what is loaded, or call `done` and reload.
QCoro::Task<> TasksBoardState::mutate(std::function<QCoro::Task<>(Tasks& tasks)> change, std::function<void()> done) {
  // Without a generation, since a change that was sent must still report its outcome when a
  // refresh starts meanwhile.
  const Lifetime life(this);
  // Tasks keeps only a reference to the backend. This share keeps the backend alive if setInputs()
  // exchanges it during the wait.
  const std::shared_ptr<NotebookApi> backend = inputs_.backend;
  Tasks tasks(*backend, *inputs_.clock);
  std::exception_ptr failure;
  try {
    co_await change(tasks);
  } catch (...) {
    failure = std::current_exception();
  }
  // Comes before the first use of a member after the wait, as the state may have been destroyed in
  // between.
  if (!life) co_return;
  if (failure) {
    fail(failure);
    emit changed();
    co_return;
  }
  // Runs before the reload, so that the result and its notice appear without waiting for the
  // engine's next page; it is skipped after a failure.
  if (done) done();
  co_await refresh();
}

namespace {

// Free functions with parameters by value, so that each coroutine's frame owns what it needs. The
// captures of a coroutine lambda would live in the lambda object instead. The client is a
// reference to the local of mutate(), which waits for the change to end.
QCoro::Task<> sendMove(Tasks& tasks, NoteTask task, QString status) { co_await tasks.move(task, status); }
QCoro::Task<> sendArchive(Tasks& tasks, NoteTask task, bool archived) { co_await tasks.archive(task, archived); }
QCoro::Task<> sendMoveToColumn(Tasks& tasks, NoteTask task, TaskColumn column, std::optional<QString> beforeId,
                               std::shared_ptr<std::optional<NoteTask>> moved) {
  *moved = co_await tasks.moveToColumn(task, column, beforeId);
}
QCoro::Task<> sendColumnArchive(Tasks& tasks, TaskColumn column, bool archived) {
  co_await tasks.archiveColumn(column, archived);
}

}  // namespace

QCoro::Task<> TasksBoardState::setDone(NoteTask task, bool done) {
  const QString status = done ? QStringLiteral("done") : QStringLiteral("todo");
  auto change = std::bind(sendMove, std::placeholders::_1, task, status);
  // The status key doubles as a column id here: a column with the id "done" supplies its current
  // title, and without one the fixed label of the status is used.
  const std::optional<TaskColumn> to = column(status);
  // Both texts are filled in by a single arg() call, so a task title that contains "%2" is left as
  // it is.
  const QString notice = (done ? QStringLiteral("Completed “%1”, in %2") : QStringLiteral("Reopened “%1”, in %2"))
                             .arg(task.title(), to ? to->title() : taskStatusLabel(status));
  std::function<void()> told = [this, notice] { emit saved(notice); };
  co_await mutate(std::move(change), std::move(told));
}

QCoro::Task<> TasksBoardState::toggleArchived(NoteTask task) {
  // Reversed from the record the card was drawn with.
  const bool archived = !task.archived();
  auto change = std::bind(sendArchive, std::placeholders::_1, task, archived);
  co_await mutate(std::move(change));
}

// Without `beforeId` the task goes to the end of the column. A column that is not loaded, perhaps
// because it vanished since the menu or drag began, makes this do nothing.
QCoro::Task<> TasksBoardState::moveTo(NoteTask task, QString columnId, std::optional<QString> beforeId) {
  const std::optional<TaskColumn> target = column(columnId);
  if (!target) co_return;
  const QString notice = task.effectiveColumnId() == columnId
                             ? QStringLiteral("Moved “%1” within %2").arg(task.title(), target->title())
                             : QStringLiteral("Moved “%1” to %2").arg(task.title(), target->title());
  co_await place(std::move(task), std::move(columnId), std::move(beforeId), notice);
}

QCoro::Task<> TasksBoardState::place(NoteTask task, QString columnId, std::optional<QString> beforeId,
                                     QString notice) {
  const std::optional<TaskColumn> target = column(columnId);
  if (!target) co_return;
  // A shared cell between the two callbacks: the change writes the engine's answer into it, and
  // `shown` reads it afterwards. std::function copies its callbacks, so they cannot share a plain
  // member.
  auto moved = std::make_shared<std::optional<NoteTask>>();
  auto change = std::bind(sendMoveToColumn, std::placeholders::_1, task, *target, beforeId, moved);
  std::function<void()> shown = [this, moved, beforeId, notice] {
    showMoved(moved, beforeId);
    emit saved(notice);
  };
  co_await mutate(std::move(change), std::move(shown));
}

// Applies an answered move to the loaded tasks, so that the card changes place before the reload
// arrives. When filters are active or the answer is incomplete it does nothing, and the reload
// alone shows the move.
void TasksBoardState::showMoved(const std::shared_ptr<std::optional<NoteTask>>& answer,
                                const std::optional<QString>& beforeId) {
  if (!*answer || filtered() || filters_.archived || filters_.status != QLatin1String("all")) return;
  const NoteTask& moved = **answer;
  // An answer without the task's texts waits for the reload.
  const std::optional<QString> id = optionalRecordText(moved.record(), "id");
  if (!id || !optionalRecordText(moved.record(), "title") || !optionalRecordText(moved.record(), "status")) return;
  const auto withId = [](const QString& id) { return [id](const NoteTask& t) { return t.id() == id; }; };
  const auto old = std::find_if(tasks_.begin(), tasks_.end(), withId(*id));
  const std::optional<QString> to = moved.effectiveColumnId();
  if (old == tasks_.end() || !to) return;
  // Read before the erase, which invalidates `old`.
  const std::optional<QString> from = old->effectiveColumnId();
  tasks_.erase(old);
  // A move within one column leaves the counts as they are. A target the engine has not counted
  // yet starts at 0 and so becomes 1.
  if (from != to) {
    if (from && columnCounts_.contains(*from)) --columnCounts_[*from];
    ++columnCounts_[*to];
  }
  // Before the task it was put before, else after the last of its column
  // when all of that column is loaded; else it is beyond the loaded tasks.
  std::optional<std::vector<NoteTask>::iterator> at;
  if (beforeId) {
    const auto before = std::find_if(tasks_.begin(), tasks_.end(), withId(*beforeId));
    // If the task to put it before is not loaded, `at` stays none and the moved task is left out
    // until the reload.
    if (before != tasks_.end()) at = before;
  } else {
    const auto inColumn = [&to](const NoteTask& t) { return !t.archived() && t.effectiveColumnId() == to; };
    const auto loaded = std::count_if(tasks_.begin(), tasks_.end(), inColumn);
    // The moved task is already erased from the list but included in the count, hence the 1. With
    // a count of 3 and 2 loaded, 2 + 1 >= 3 and the column is complete; with 1 loaded, its end
    // lies on a later page.
    if (!next_ || loaded + 1 >= columnCount(*to)) {
      // The base of a reverse iterator is the position just after the element found, which is
      // where the task belongs. In a column without loaded tasks it goes to the end of the list.
      const auto last = std::find_if(tasks_.rbegin(), tasks_.rend(), inColumn);
      at = last == tasks_.rend() ? tasks_.end() : last.base();
    }
  }
  if (at) tasks_.insert(*at, moved);
  emit changed();
}

QCoro::Task<> TasksBoardState::reorder(NoteTask task, bool up) {
  if (!canReorder(task, up)) co_return;
  const std::vector<const NoteTask*> mates = columnMates(tasks_, task);
  const std::optional<std::size_t> index = indexIn(mates, task.id());
  if (!index || (up && *index == 0) || (!up && *index + 1 >= mates.size())) co_return;
  // For A, B, C, D: B up goes before A, B down goes before D, and C down has no task to go before,
  // so none is sent and it becomes the last.
  std::optional<QString> beforeId;
  if (up) {
    beforeId = mates[*index - 1]->id();
  } else if (*index + 2 < mates.size()) {
    beforeId = mates[*index + 2]->id();
  }
  const std::optional<QString> shown = task.effectiveColumnId();
  const std::optional<TaskColumn> in = shown ? column(*shown) : std::nullopt;
  if (!in) co_return;
  const QString notice = (up ? QStringLiteral("Moved “%1” up in %2") : QStringLiteral("Moved “%1” down in %2"))
                             .arg(task.title(), in->title());
  // The task goes to the column it already shows in; only its position changes.
  co_await place(task, *shown, beforeId, notice);
}

QCoro::Task<> TasksBoardState::setColumnArchived(TaskColumn column, bool archived) {
  auto change = std::bind(sendColumnArchive, std::placeholders::_1, column, archived);
  co_await mutate(std::move(change));
}

// Neither reloads nor catches: a failure goes to the caller, the editor that asked to save, and
// editColumnDialog() refreshes once the editor has closed.
QCoro::Task<> TasksBoardState::saveColumn(std::optional<TaskColumn> column, QString title) {
  const std::shared_ptr<NotebookApi> backend = inputs_.backend;
  Tasks tasks(*backend, *inputs_.clock);
  if (column) {
    co_await tasks.renameColumn(*column, title);
  } else {
    co_await tasks.createColumn(title);
  }
}

// Gives a copy, so the caller can keep it while the list is replaced.
std::optional<NoteTask> TasksBoardState::task(const QString& id) const {
  for (const NoteTask& task : tasks_) {
    if (task.id() == id) return task;
  }
  return std::nullopt;
}

// Archived columns are found as well; callers that must not use them check for that.
std::optional<TaskColumn> TasksBoardState::column(const QString& id) const {
  for (const TaskColumn& column : columns_) {
    if (column.id() == id) return column;
  }
  return std::nullopt;
}

// The engine's count for the column, which can be higher than the number of loaded tasks; 0 when
// the last page did not mention the column.
int TasksBoardState::columnCount(const QString& id) const {
  const auto found = columnCounts_.find(id);
  return found == columnCounts_.end() ? 0 : int(found->second);
}

void TasksBoardState::setListChosen(bool chosen) {
  listChosen_ = chosen;
  emit changed();
}

// ---- Cards, panels and dragging ----

namespace {

// The empty text stands for data that is not a task, and the drop targets below test for it.
QString draggedId(const QMimeData* data) {
  return data && data->hasFormat(kTaskMime) ? QString::fromUtf8(data->data(kTaskMime)) : QString();
}

// A column panel of the board: takes a dropped task at the end of its
// column, unless archived tasks show.
class TaskPanel final : public QFrame {
 public:
  TaskPanel(TasksBoardState& state, QString columnId, QWidget* parent)
      : QFrame(parent), state_(state), columnId_(std::move(columnId)) {
    setAcceptDrops(true);
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);
  }

  bool takes(const QMimeData* data) const { return !state_.filters().archived && !draggedId(data).isEmpty(); }
  void hover(bool on) {
    QPalette tinted = palette();
    tinted.setColor(QPalette::Window, on ? palette().color(QPalette::AlternateBase) : QColor());
    // Leaving sets an empty palette, which takes the panel's own colours away so that it follows
    // its parent again, instead of storing the colours of the moment.
    setPalette(on ? tinted : QPalette());
    setProperty("dropHover", on);
  }
  void take(const QString& id) {
    hover(false);
    // Looked up by id at the time of the drop, because a reload may have replaced or removed the
    // task since the drag began. A task that is gone is ignored.
    const std::optional<NoteTask> task = state_.task(id);
    if (task) runDetached(state_.moveTo(*task, columnId_));
  }

 protected:
  // An enter event is also a move event in Qt, so one handler decides both.
  void dragEnterEvent(QDragEnterEvent* event) override { enter(event); }
  void dragMoveEvent(QDragMoveEvent* event) override { enter(event); }
  void dragLeaveEvent(QDragLeaveEvent*) override { hover(false); }
  void dropEvent(QDropEvent* event) override {
    if (!takes(event->mimeData())) return event->ignore();
    event->acceptProposedAction();
    take(draggedId(event->mimeData()));
  }

 private:
  void enter(QDragMoveEvent* event) {
    if (!takes(event->mimeData())) return event->ignore();
    event->acceptProposedAction();
    hover(true);
  }

  TasksBoardState& state_;
  QString columnId_;
};

// A card of a live task on the board view: while no refresh runs and no
// capture is active it drags, carrying its task's id, and takes another
// task before itself; what it does not take goes to its panel.
class TaskCard final : public QFrame {
 public:
  TaskCard(TasksBoardState& state, NoteTask task, TaskPanel* panel, QWidget* parent)
      : QFrame(parent), state_(state), task_(std::move(task)), panel_(panel) {
    setAcceptDrops(true);
  }

  // Also decides whether the card takes another one before itself, see takesBefore().
  bool draggable() const { return !state_.refreshing() && !state_.inputs().paused; }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressed_ = event->position().toPoint();
    QFrame::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    // A press turns into a drag only after the pointer has moved the distance the platform asks
    // for, so that a slightly shaky click stays a click.
    if (!(event->buttons() & Qt::LeftButton) || !pressed_ || !draggable() ||
        (event->position().toPoint() - *pressed_).manhattanLength() < QApplication::startDragDistance()) {
      return QFrame::mouseMoveEvent(event);
    }
    // Forgotten before the drag starts, so one press begins at most one drag.
    pressed_.reset();
    startDrag();
  }
  void dragEnterEvent(QDragEnterEvent* event) override { enter(event); }
  void dragMoveEvent(QDragMoveEvent* event) override { enter(event); }
  void dragLeaveEvent(QDragLeaveEvent*) override {
    // The card receives the drag events in place of the panel under it and may have lit that panel
    // up in enter(), so it has to take back both marks.
    setBar(false);
    if (panel_) panel_->hover(false);
  }
  void dropEvent(QDropEvent* event) override {
    setBar(false);
    const QString id = draggedId(event->mimeData());
    // First choice: before this card, in the column this card shows in. Otherwise the panel takes
    // the task to the end of its column.
    if (takesBefore(id)) {
      event->acceptProposedAction();
      const std::optional<NoteTask> dragged = state_.task(id);
      const std::optional<QString> column = task_.effectiveColumnId();
      if (dragged && column) runDetached(state_.moveTo(*dragged, *column, task_.id()));
      return;
    }
    if (panel_ && panel_->takes(event->mimeData())) {
      event->acceptProposedAction();
      panel_->take(id);
      return;
    }
    event->ignore();
  }
  void paintEvent(QPaintEvent* event) override {
    QFrame::paintEvent(event);
    if (!bar_) return;
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), 3), palette().color(QPalette::Highlight));
  }

 private:
  // The card itself is excluded, as a task cannot be put before itself.
  bool takesBefore(const QString& id) const { return draggable() && !id.isEmpty() && id != task_.id(); }
  void enter(QDragMoveEvent* event) {
    if (takesBefore(draggedId(event->mimeData()))) {
      event->acceptProposedAction();
      setBar(true);
      return;
    }
    // The bar and the panel's tint stand for different destinations, so the bar goes before the
    // panel is considered.
    setBar(false);
    if (panel_ && panel_->takes(event->mimeData())) {
      event->acceptProposedAction();
      panel_->hover(true);
      return;
    }
    event->ignore();
  }
  void setBar(bool on) {
    bar_ = on;
    setProperty("dropBar", on);
    // Asks for a repaint, as the bar is drawn by hand in paintEvent().
    update();
  }
  void startDrag() {
    auto* data = new QMimeData;
    data->setData(kTaskMime, task_.id().toUtf8());
    // Never shown: the label exists to be laid out and grabbed as the picture that follows the
    // pointer.
    QLabel box(translatedText(this, task_.title()));
    box.setWordWrap(true);
    box.setFixedWidth(260);
    box.setMargin(12);
    box.setFrameShape(QFrame::StyledPanel);
    box.setFrameShadow(QFrame::Raised);
    box.setAutoFillBackground(true);
    box.adjustSize();
    // exec() runs an event loop of its own, in which a redraw may delete this card. The pointer
    // tells afterwards whether there is still a card to restore.
    const QPointer<TaskCard> self(this);
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(box.grab());
    auto* faded = new QGraphicsOpacityEffect(this);
    faded->setOpacity(0.35);
    setGraphicsEffect(faded);
    drag->exec(Qt::MoveAction);
    if (self) setGraphicsEffect(nullptr);
  }

  TasksBoardState& state_;
  NoteTask task_;
  QPointer<TaskPanel> panel_;
  std::optional<QPoint> pressed_;
  bool bar_ = false;
};

// The scrolled cards of a column panel or of the list, with `bar` as its
// scroll bar where given: each scroll, new range and new size of its view
// may show cards not made yet, and asks `grow` for them.
class CardArea final : public QScrollArea {
 public:
  CardArea(std::function<void(QScrollArea&)> grow, QWidget* parent, QScrollBar* bar = nullptr)
      : QScrollArea(parent), grow_(std::move(grow)) {
    // Comes before the connections, which must go to the bar the area ends up with.
    if (bar) setVerticalScrollBar(bar);
    const auto scrolled = [this] { grow_(*this); };
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, scrolled);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, scrolled);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // The base class handles the new size first, then `grow_` measures the view.
    QScrollArea::resizeEvent(event);
    grow_(*this);
  }

 private:
  std::function<void(QScrollArea&)> grow_;
};

// Whether what the area holds falls short of its view and a view's height
// below it, where a page down or a Tab onto the next card lands. Measured
// at the width of its view, so known before the next layout pass.
bool wantsMoreCards(const QScrollArea& area) {
  // The area must already hold its widget, as it is used here without a check.
  const QWidget* held = area.widget();
  const QWidget* view = area.viewport();
  const int height = held->hasHeightForWidth() ? held->heightForWidth(view->width()) : held->sizeHint().height();
  // With the bar at 300 and a view 400 high, cards are wanted until they reach 300 + 2 * 400 =
  // 1100.
  return height < area.verticalScrollBar()->value() + 2 * view->height();
}

}  // namespace

// ---- View ----

TasksBoard::TasksBoard(TasksBoardInputs inputs, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<TasksBoardState>(std::move(inputs))) {
  top_ = new QVBoxLayout(this);
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(QStringLiteral("Find tasks, owners or dates"));
  search_->setAccessibleName(QStringLiteral("Find tasks, owners or dates"));
  addSearchIcon(search_);
  // textEdited comes only from typing, so a text set by the program would not start a search.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setSearchText(text); });
  QHBoxLayout* searchLayout = nullptr;
  QWidget* searchRow = boardRow(this, &searchLayout);
  // The field is made once and stays through all redraws, so typing is not interrupted; only the
  // buttons beside it are replaced.
  searchLayout->addWidget(search_, 1);
  top_->addWidget(searchRow);
  auto* upper = new QWidget(this);
  upperLayout_ = new QVBoxLayout(upper);
  upperLayout_->setContentsMargins(0, 0, 0, 0);
  top_->addWidget(upper);
  connect(state_.get(), &TasksBoardState::changed, this, &TasksBoard::scheduleRedraw);
  connect(state_.get(), &TasksBoardState::saved, this, [this](const QString& notice) {
    if (channel::Clock* clock = state_->inputs().clock) showTransientMessage(this, notice, *clock, kNoticeShown);
  });
  // Drawn directly, so that the board has content before the state's first refresh runs on the
  // next turn.
  redraw();
}

// The views go before the state they draw from.
TasksBoard::~TasksBoard() { qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)); }

void TasksBoard::setInputs(TasksBoardInputs inputs) { state_->setInputs(std::move(inputs)); }

// Three conditions, each adding to the last: the width allows columns, the user has not chosen the
// list, and the tasks are loaded.
bool TasksBoard::boardPossible() const { return width() >= kBoardWidth; }
bool TasksBoard::wantsBoard() const { return boardPossible() && !state_->listChosen(); }
bool TasksBoard::showingBoard() const { return !state_->loading() && wantsBoard(); }

void TasksBoard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Redraws only when the new width switches between board and list; any other resize is left to
  // the layouts.
  if (wantsBoard() != drewBoard_) redraw();
}

// Changes that come together are drawn once, on the next turn.
void TasksBoard::scheduleRedraw() {
  if (redrawPending_) return;
  redrawPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before drawing, so that a change emitted during the redraw schedules another one
        // instead of being lost.
        redrawPending_ = false;
        redraw();
      },
      Qt::QueuedConnection);
}

// A new palette or style draws the body anew too (the card icon takes the
// palette's colour).
void TasksBoard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    // A key without a value equals no computed key, so the next redraw remakes everything.
    for (KeptRow* row : {&titleRow_, &extras_, &chips_, &notices_, &lower_}) row->key.reset();
    bodyKey_.reset();
    scheduleRedraw();
  }
}

// What the body depends on. While loading the key is the default one, so the spinner is kept. For
// the board the tasks are left out, as updateBoard() handles them card by card; for the list each
// record counts, so one changed task remakes it.
TasksBoard::BodyKey TasksBoard::bodyKey() const {
  BodyKey key;
  if (state_->loading()) return key;
  key.kind = wantsBoard() ? BodyKey::Kind::board : BodyKey::Kind::list;
  for (const TaskColumn& column : state_->columns()) key.columns.push_back(column.record());
  // Whether notes can be opened decides if cards have the button for it, so a change of that
  // remakes the body.
  key.openNote = bool(state_->inputs().onOpenNote);
  if (key.kind == BodyKey::Kind::list) {
    for (const NoteTask& task : state_->tasks()) key.listed.push_back(task.record());
  }
  return key;
}

// Replaces the drawn rows whose keys changed, and the body when its key
// did (the board's cards are updated in place); the old ones go on the next
// turn, as one of their controls may be the sender of the change.
void TasksBoard::redraw() {
  // Remembered for resizeEvent(), which compares it with the view the new width calls for.
  drewBoard_ = wantsBoard();
  // The focus stays in its place across the redraw (a menu's action, a
  // chip): the control made anew in the place of the focused one has it.
  const FocusPlace focus(this);
  const std::array<std::pair<KeptRow*, QString>, 5> keys{{{&titleRow_, titleRowKey()},
                                                          {&extras_, searchExtrasKey()},
                                                          {&chips_, chipRowKey()},
                                                          {&notices_, noticesKey()},
                                                          {&lower_, footerKey()}}};
  BodyKey key = bodyKey();
  const bool keepBody = body_ && bodyKey_ == key;
  // Becomes true when the widget with the focus is about to be replaced. In that case the focus is
  // released first, as Qt would otherwise pass it to some other control when its widget is hidden.
  bool remade = !keepBody && body_ && body_->isAncestorOf(focus.focused());
  for (const auto& [row, rowKey] : keys) {
    remade = remade || (row->key != rowKey && row->widget && row->widget->isAncestorOf(focus.focused()));
  }
  if (remade) focus.release();
  const auto replace = [](QWidget*& slot, QWidget* fresh) {
    if (slot) {
      slot->hide();
      slot->deleteLater();
    }
    slot = fresh;
  };
  // In the place of the old one, else at `at` (the end when negative).
  const auto place = [&replace](QBoxLayout* layout, QWidget*& slot, QWidget* fresh, int at = -1, int stretch = 0) {
    // The new widget is inserted at the index of the old one before that is hidden, so the row
    // keeps its place among the others.
    if (fresh) layout->insertWidget(slot ? layout->indexOf(slot) : at, fresh, stretch);
    replace(slot, fresh);
  };
  // The row made anew when its key changed, else none.
  const auto follow = [&](std::size_t index, QBoxLayout* layout, int at, QWidget* (TasksBoard::*make)()) -> QWidget* {
    const auto& [row, rowKey] = keys[index];
    // No widget here means "kept as it was"; the caller uses the result only to show what is new.
    if (row->key == rowKey) return nullptr;
    QWidget* fresh = (this->*make)();
    place(layout, row->widget, fresh, at);
    row->key = rowKey;
    return fresh;
  };
  // On the first draw the rows are appended, so the order of these calls is their order on the
  // screen: title above the search field, then chips, notices, body and footer.
  QWidget* title = follow(0, top_, 0, &TasksBoard::titleRow);
  QWidget* extras = follow(1, static_cast<QBoxLayout*>(search_->parentWidget()->layout()), -1, &TasksBoard::searchExtras);
  QWidget* chips = follow(2, upperLayout_, -1, &TasksBoard::chipRow);
  // The refreshing bar goes with the notices it was shown above.
  if (notices_.key != keys[3].second) refreshing_ = nullptr;
  QWidget* notices = follow(3, upperLayout_, -1, &TasksBoard::notices);
  // Follows the notices because the bar is placed inside their widget.
  showRefreshing();
  QWidget* drawn = body_;
  if (keepBody) {
    // A kept list needs nothing, as its key covers its records. A kept board still has to compare
    // its cards.
    if (key.kind == BodyKey::Kind::board) updateBoard(focus, remade);
  } else {
    // The entries refer to widgets of the old body, and columnPanel() appends those of the new
    // one. The icon is dropped as well, so that it takes the current palette.
    drawnColumns_.clear();
    cardIcon_ = QIcon();
    drawn = body();
    place(top_, body_, drawn, -1, 1);
    bodyKey_ = std::move(key);
  }
  // The count is not part of the footer's key, so a kept footer gets its new text here without
  // losing its button.
  QWidget* lower = follow(4, top_, -1, &TasksBoard::footer);
  if (QLabel* count = lower_.widget && !lower ? lower_.widget->findChild<QLabel*>(kFooterCount) : nullptr)
    count->setText(footerCount());
  // Applies to kept and new rows alike, since the keys leave out enabled and checked states.
  for (const auto& [row, rowKey] : keys) {
    if (row->widget) followState(row->widget);
  }
  if (!remade) return;
  // A widget added to a visible parent is shown only on a later turn and could not take the focus
  // yet, so the new ones are shown now.
  for (QWidget* fresh : {title, extras, chips, notices, drawn, lower}) {
    if (fresh) fresh->show();
  }
  // If the focused control has no successor, the first one in reading order gets the focus, so
  // that the keyboard is not left without a place.
  if (!focus.restore(this)) focusFirstInReadingOrder(this);
}

// Brings the buttons of a row in line with the state without remaking them. It relies on the marks
// set by waitFor() and on the chip property; buttons without either are left alone.
void TasksBoard::followState(QWidget* row) const {
  const bool refreshing = state_->refreshing();
  const bool busy = refreshing || state_->inputs().paused;
  const TaskFilters& filters = state_->filters();
  for (QAbstractButton* button : row->findChildren<QAbstractButton*>()) {
    if (const QVariant waits = button->property(kWaitsFor); waits.isValid()) {
      button->setEnabled(waits.toString() == QLatin1String("refresh") ? !refreshing : !busy);
    }
    if (const QVariant chip = button->property(kFilterChip); chip.isValid()) {
      const QString chosen = chip.toString();
      // The chips change the filters when toggled. Without the blocker, ticking one to match the
      // state would count as the user's choice and start another reload.
      const QSignalBlocker quiet(button);
      button->setChecked(chosen == QLatin1String("archived") ? filters.archived : filters.status == chosen);
    }
  }
}

// What the title row shows but the refresh button's state.
QString TasksBoard::titleRowKey() const {
  const TasksBoardInputs& in = state_->inputs();
  QStringList parts{in.notebookName.value_or(QString()), in.documentId ? QStringLiteral("note") : QString(),
                    boardPossible() ? QStringLiteral("board") : QString(),
                    state_->listChosen() ? QStringLiteral("list") : QString()};
  for (const TaskColumn& column : state_->columns()) {
    // Only archived columns appear in this row, in the menu that restores them, so renaming
    // another column does not remake it.
    if (column.archived()) parts << column.id() << column.title();
  }
  return joinedKey(parts);
}

QWidget* TasksBoard::titleRow() {
  const TasksBoardInputs& in = state_->inputs();
  QHBoxLayout* layout = nullptr;
  QWidget* widget = boardRow(this, &layout);
  QString heading = QStringLiteral("Tasks");
  // The notebook's name has precedence over the note; with neither, the heading is the general
  // one.
  if (in.notebookName) {
    heading = QStringLiteral("Notebook: ") + *in.notebookName;
  } else if (in.documentId) {
    heading = QStringLiteral("Action items");
  }
  auto* title = new QLabel(heading, widget);
  title->setProperty("textStyle", "titleMedium");
  layout->addWidget(title, 1);

  QToolButton* refresh = iconButton(Icon::refresh, QStringLiteral("Refresh tasks"), widget);
  waitFor(refresh, "refresh");
  connect(refresh, &QToolButton::clicked, this, [this] { runDetached(state_->refresh()); });
  layout->addWidget(refresh);
  if (boardPossible()) {
    // The button shows the view it leads to, not the current one.
    const bool board = !state_->listChosen();
    QToolButton* view = iconButton(board ? Icon::list : Icon::tasks,
                                    board ? QStringLiteral("List view") : QStringLiteral("Board view"), widget);
    connect(view, &QToolButton::clicked, this, [this] { state_->setListChosen(!state_->listChosen()); });
    layout->addWidget(view);
  }
  std::vector<TaskColumn> archived;
  for (const TaskColumn& column : state_->columns()) {
    if (column.archived()) archived.push_back(column);
  }
  if (!archived.empty()) {
    QToolButton* restore = boardMenuButton(Icon::history, QStringLiteral("Restore archived column"), widget);
    for (const TaskColumn& column : archived) {
      restore->menu()->addAction(QStringLiteral("Restore ") + column.title(), this,
                                 [this, column] { runDetached(state_->setColumnArchived(column, false)); });
    }
    layout->addWidget(restore);
  }
  QToolButton* add = iconButton(Icon::plus, QStringLiteral("Add column"), widget);
  connect(add, &QToolButton::clicked, this, [this] { editColumn(); });
  layout->addWidget(add);
  QPushButton* task = boardButton(QStringLiteral("Task"), widget);
  task->setIcon(makeIcon(Icon::plus, palette().color(QPalette::ButtonText)));
  task->setProperty("kind", "filled");
  connect(task, &QPushButton::clicked, this, [this] { edit(); });
  layout->addWidget(task);
  return widget;
}

// What the row beside the search field shows but its buttons' state.
QString TasksBoard::searchExtrasKey() const {
  QStringList parts{showingBoard() ? QStringLiteral("board") : QString(),
                    narrowing(state_->filters()) ? QStringLiteral("narrowing") : QString()};
  // The menu that manages columns is offered only without the board, whose columns have menus of
  // their own, so only then do the columns matter to the key.
  if (!showingBoard()) {
    for (const TaskColumn& column : state_->columns()) {
      parts << column.id() << column.title() << (column.archived() ? QStringLiteral("archived") : QString())
            << (column.builtin() ? QStringLiteral("builtin") : QString());
    }
  }
  return joinedKey(parts);
}

QWidget* TasksBoard::searchExtras() {
  QHBoxLayout* layout = nullptr;
  QWidget* widget = boardRow(search_->parentWidget(), &layout);
  if (!showingBoard()) {
    QToolButton* manage = boardMenuButton(Icon::columns, QStringLiteral("Manage columns"), widget);
    waitFor(manage, "busy");
    for (const TaskColumn& column : state_->columns()) {
      // An archived column can only be restored from this menu, not renamed, and a built-in one
      // has no entry to archive it.
      if (!column.archived()) {
        manage->menu()->addAction(QStringLiteral("Rename ") + column.title(), this,
                                  [this, column] { editColumn(column); });
      }
      if (!column.builtin()) {
        const QString verb = column.archived() ? QStringLiteral("Restore ") : QStringLiteral("Archive ");
        manage->menu()->addAction(verb + column.title(), this, [this, column] {
          runDetached(state_->setColumnArchived(column, !column.archived()));
        });
      }
    }
    layout->addWidget(manage);
  }
  const bool narrows = narrowing(state_->filters());
  QToolButton* filter = iconButton(Icon::tune, QStringLiteral("Task filters"), widget);
  // The highlight colour tells that filters from the dialog are in effect even while it is closed.
  if (narrows) filter->setIcon(makeIcon(Icon::tune, palette().color(QPalette::Highlight)));
  filter->setProperty("narrowing", narrows);
  connect(filter, &QToolButton::clicked, this, [this] { chooseFilters(); });
  layout->addWidget(filter);
  return widget;
}

// What the chip row shows but its buttons' state and which chips are
// chosen.
QString TasksBoard::chipRowKey() const {
  const TasksBoardInputs& in = state_->inputs();
  // Both the id and the name are in the key, as renaming a notebook changes the chip just as
  // choosing another one does.
  const std::optional<NotebookFolder>& chosen = state_->filters().notebook;
  return joinedKey({in.documentId ? QStringLiteral("note") : QString(), in.notebookId ? QStringLiteral("fixed") : QString(),
                    in.notebookName.value_or(QString()), chosen ? chosen->id() : QString(),
                    chosen ? chosen->name() : QString(), filterSummary()});
}

QString TasksBoard::filterSummary() const {
  const TaskFilters& filters = state_->filters();
  QStringList summary;
  // With "Unassigned" set the owner is not mentioned, even if one is still filled in.
  if (filters.unassigned) {
    summary << QStringLiteral("Unassigned");
  } else if (!filters.owner.isEmpty()) {
    summary << QStringLiteral("Owner: ") + filters.owner;
  }
  if (filters.due != QLatin1String("any")) summary << taskDueLabel(filters.due);
  return summary.join(QStringLiteral(" · "));
}

QWidget* TasksBoard::chipRow() {
  const TasksBoardInputs& in = state_->inputs();
  const TaskFilters& filters = state_->filters();
  auto* widget = new QWidget(this);
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  auto* chips = new FlowLayout(nullptr);
  column->addLayout(chips);
  // A note's own board has no notebook to choose.
  if (!in.documentId) {
    QString name = QStringLiteral("All");
    if (in.notebookName) {
      name = *in.notebookName;
    } else if (filters.notebook) {
      name = filters.notebook->name();
    }
    QPushButton* notebook = boardButton(QStringLiteral("Notebook: ") + name, widget);
    notebook->setProperty("chip", "input");
    if (in.notebookId) {
      // Disabled without a waitFor() mark, so that followState() does not enable it again when a
      // refresh ends.
      notebook->setEnabled(false);
    } else {
      waitFor(notebook, "busy");
    }
    // The notebooks are loaded before the dialog opens, and the board may be gone by then; the
    // pointer tells the chooser.
    const QPointer<QWidget> view(this);
    connect(notebook, &QPushButton::clicked, this, [this, view] {
      runDetached(state_->chooseNotebook(std::bind_front(askNotebook, view)));
    });
    chips->addWidget(notebook);
    if (filters.notebook && !in.notebookId) {
      QToolButton* clear = iconButton(Icon::close, QStringLiteral("Clear notebook"), widget);
      connect(clear, &QToolButton::clicked, this,
              [this] { state_->changeFilters([](TaskFilters& f) { f.notebook.reset(); }); });
      chips->addWidget(clear);
    }
  }
  for (const QString& key : {QStringLiteral("all"), QStringLiteral("todo"), QStringLiteral("in_progress"),
                             QStringLiteral("done")}) {
    const QString label = key == QLatin1String("all") ? QStringLiteral("All") : taskStatusLabel(key);
    QPushButton* chip = boardButton(label, widget);
    chip->setProperty("chip", "choice");
    chip->setCheckable(true);
    announceAsChoice(chip);
    chip->setProperty(kFilterChip, key);
    // Clicking the chosen chip unticks it but sets the same status again. The row is kept, and
    // followState() then ticks the chip of the current status and unticks the rest.
    connect(chip, &QPushButton::toggled, this,
            [this, key] { state_->changeFilters([&key](TaskFilters& f) { f.status = key; }); });
    chips->addWidget(chip);
  }
  QPushButton* archived = boardButton(QStringLiteral("Archived"), widget);
  archived->setProperty("chip", "filter");
  archived->setCheckable(true);
  archived->setProperty(kFilterChip, QStringLiteral("archived"));
  connect(archived, &QPushButton::toggled, this, [this](bool on) {
    state_->changeFilters([on](TaskFilters& f) { f.archived = on; });
  });
  chips->addWidget(archived);
  if (in.documentId) {
    QPushButton* import = boardButton(QStringLiteral("Add saved summary actions"), widget);
    import->setIcon(makeIcon(Icon::sparkle, palette().color(QPalette::ButtonText)));
    waitFor(import, "busy");
    // The one place that asks refresh() to import the note's saved actions before it works off the
    // pending ones.
    connect(import, &QPushButton::clicked, this, [this] { runDetached(state_->refresh(true)); });
    chips->addWidget(import);
  }
  if (const QString summary = filterSummary(); !summary.isEmpty()) column->addWidget(boardSmallText(summary, widget));
  return widget;
}

// What the notices show but the refreshing bar and the state of "Retry".
QString TasksBoard::noticesKey() const {
  const std::optional<QString>& error = state_->error();
  // The prefix keeps an error with an empty message apart from no error at all.
  return joinedKey({state_->inputs().paused ? QStringLiteral("paused") : QString(),
                    error ? QStringLiteral("error:") + *error : QString(), QString::number(state_->unreadable())});
}

QWidget* TasksBoard::notices() {
  auto* widget = new QWidget(this);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  if (state_->inputs().paused) {
    layout->addWidget(
        new QLabel(QStringLiteral("Task updates resume after recording. Saved tasks are retained."), widget));
  }
  if (const std::optional<QString>& error = state_->error()) {
    QHBoxLayout* line = nullptr;
    QWidget* errorRow = boardRow(widget, &line);
    auto* message = new QLabel(*error, errorRow);
    message->setWordWrap(true);
    message->setProperty("tone", "error");
    line->addWidget(message, 1);
    QPushButton* retry = boardButton(QStringLiteral("Retry"), errorRow);
    waitFor(retry, "refresh");
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(state_->refresh()); });
    line->addWidget(retry);
    layout->addWidget(errorRow);
  }
  if (state_->unreadable() > 0) {
    layout->addWidget(new QLabel(
        QString::number(state_->unreadable()) + QStringLiteral(" saved task(s) could not be read. Their data is retained."),
        widget));
  }
  return widget;
}

// The bar keeps its room while hidden, so that the board below stays in
// place as a refresh starts and ends (a move repaints only what it moved).
void TasksBoard::showRefreshing() {
  // redraw() clears this pointer when the notices are remade, since the old bar goes with their
  // old widget; a new one is then placed above the new notices.
  if (!refreshing_) {
    QProgressBar* bar = boardBusyBar(QStringLiteral("Refreshing tasks"), notices_.widget);
    bar->setMaximumHeight(4);
    QSizePolicy policy = bar->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    bar->setSizePolicy(policy);
    static_cast<QBoxLayout*>(notices_.widget->layout())->insertWidget(0, bar);
    refreshing_ = bar;
  }
  refreshing_->setVisible(state_->refreshing());
}

QWidget* TasksBoard::body() {
  // The spinner comes before the choice of view: an emptied list would otherwise claim that no
  // task matches while the answer is on its way.
  if (state_->loading()) {
    auto* widget = new QWidget(this);
    auto* layout = new QVBoxLayout(widget);
    QProgressBar* spinner = boardBusyBar(QStringLiteral("Loading tasks"), widget);
    spinner->setMaximumWidth(120);
    layout->addWidget(spinner, 0, Qt::AlignCenter);
    return widget;
  }
  return wantsBoard() ? boardView() : listView();
}

QWidget* TasksBoard::boardView() {
  auto* scroll = new QScrollArea(this);
  scroll->setAccessibleName(QStringLiteral("Task board"));
  scroll->setWidgetResizable(true);
  // The board itself scrolls only sideways; each column scrolls its own cards up and down.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Its bar, and its columns', show again as they were drawn each time the
  // board shows.
  scroll->setHorizontalScrollBar(new KeptScrollBar(Qt::Horizontal));
  // Each widget is made where it shows, the strip in the area before its
  // columns: a widget moved to another parent takes its style again, and
  // all of its own with it.
  auto* strip = new QWidget;
  scroll->setWidget(strip);
  auto* layout = new QHBoxLayout(strip);
  for (const TaskColumn& column : state_->columns()) {
    if (!column.archived()) layout->addWidget(columnPanel(column, strip));
  }
  // Takes up the spare width, so that a few columns stay together at the leading edge.
  layout->addStretch(1);
  return scroll;
}

QWidget* TasksBoard::columnPanel(const TaskColumn& column, QWidget* parent) {
  auto* panel = new TaskPanel(*state_, column.id(), parent);
  panel->setFixedWidth(kColumnWidth);
  panel->setAccessibleName(column.title());
  panel->setObjectName(QStringLiteral("column-") + column.id());
  auto* layout = new QVBoxLayout(panel);
  QHBoxLayout* headerLayout = nullptr;
  QWidget* header = boardRow(panel, &headerLayout);
  // Left without text here; placeCards() writes the name and count, both now and on later redraws.
  auto* title = new QLabel(header);
  title->setProperty("textStyle", "titleSmall");
  headerLayout->addWidget(title, 1);
  QToolButton* options = boardMenuButton(Icon::expandMore, column.title() + QStringLiteral(" column options"), header);
  options->menu()->addAction(QStringLiteral("Rename"), this, [this, column] { editColumn(column); });
  if (!column.builtin()) {
    options->menu()->addAction(QStringLiteral("Archive column"), this,
                               [this, column] { runDetached(state_->setColumnArchived(column, true)); });
  }
  headerLayout->addWidget(options);
  layout->addWidget(header);

  auto* scroll =
      new CardArea([this, panel](QScrollArea&) { growColumn(panel); }, panel, new KeptScrollBar(Qt::Vertical));
  // A column with no card to focus keeps a stop of its own, for the keys
  // that scroll it: heard by the column's name.
  scroll->setAccessibleName(column.title());
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  // The control after which the cards follow in the tab order: the scroll area, or the options
  // button where the style gives the area no focus.
  QWidget* lead = scroll->focusPolicy() == Qt::NoFocus ? static_cast<QWidget*>(options) : scroll;
  // Initialised by position, so the order has to match the members of DrawnColumn; the layout and
  // the line for an empty column are filled in below.
  DrawnColumn drawn{column.id(), panel, title, lead, nullptr, new QWidget(scroll), nullptr, scroll, {}, kColumnBatch};
  // A list of its cards, in their shown order, told apart from the status
  // chip of its name.
  scroll->setAccessibleDescription(QStringLiteral("Board column"));
  announceAsItemList(scroll, drawn.list);
  // Tab enters it once, at its current card; Up and Down move between cards.
  drawn.keys = new RowKeys(scroll, [list = QPointer<QWidget>(drawn.list)] { return listItemsIn(list); });
  drawn.layout = new QVBoxLayout(drawn.list);
  drawn.layout->setContentsMargins(0, 0, 0, 0);
  // The line for an empty column stays at index 0 even when hidden, and the stretch stays last.
  // placeCards() counts on this when it puts card i at index i + 1.
  drawn.empty = boardSmallText(QString(), drawn.list);
  drawn.layout->addWidget(drawn.empty);
  drawn.layout->addStretch(1);
  // A new column has no earlier cards that could hold the focus, so an empty place is passed.
  const FocusPlace none(nullptr);
  bool released = false;
  // In the area before its cards are made (which shows it); hidden while
  // they are, as a column not drawn yet.
  scroll->setWidget(drawn.list);
  drawn.list->hide();
  placeCards(drawn, none, released);
  drawn.list->show();
  layout->addWidget(scroll, 1);
  // Added only when complete. Until then growColumn() does not find the panel, so scroll and
  // resize events during the construction make no cards.
  drawnColumns_.push_back(std::move(drawn));
  return panel;
}

// The id of the focused card is found before any column changes, because its task may have moved
// to a column that is handled earlier or later than its old one.
void TasksBoard::updateBoard(const FocusPlace& focus, bool& released) {
  QString focusedId;
  for (const DrawnColumn& column : drawnColumns_) {
    for (const DrawnCard& drawn : column.cards) {
      if (drawn.widget->isAncestorOf(focus.focused())) focusedId = drawn.id;
    }
  }
  for (DrawnColumn& column : drawnColumns_) placeCards(column, focus, released, focusedId);
}

// The column's count and its cards, in list order, after the line shown
// when it has none; its stretch last.
void TasksBoard::placeCards(DrawnColumn& column, const FocusPlace& focus, bool& released, const QString& focusedId) {
  // Matches the cards of one column to the loaded tasks: a card whose record is unchanged is
  // reused, a changed or new task gets a new card, and what remains is removed.
  const std::optional<TaskColumn> shown = state_->column(column.id);
  const int count = state_->columnCount(column.id);
  column.title->setText((shown ? shown->title() : QString()) + QStringLiteral(" · ") + QString::number(count));
  std::vector<const NoteTask*> listed;
  for (const NoteTask& task : state_->tasks()) {
    if (task.effectiveColumnId() == column.id) listed.push_back(&task);
  }
  // Makes sure that the card which had the focus exists even beyond the cards made so far: with 8
  // wanted and its task at index 11, the column now wants 12.
  for (std::size_t i = column.wanted; !focusedId.isEmpty() && i < listed.size(); ++i) {
    if (listed[i]->id() == focusedId) column.wanted = i + 1;
  }
  listed.resize(std::min(listed.size(), column.wanted));
  std::map<QString, DrawnCard> old;
  for (DrawnCard& drawn : column.cards) old.emplace(drawn.id, std::move(drawn));
  std::vector<DrawnCard> cards;
  for (const NoteTask* listedTask : listed) {
    const NoteTask& task = *listedTask;
    const auto kept = old.find(task.id());
    if (kept != old.end() && kept->second.record == task.record()) {
      // A box ticked for a change that failed shows the saved status again.
      if (auto* check = kept->second.widget->findChild<QCheckBox*>()) {
        // setChecked() does not emit clicked(), the signal the box is connected to, so correcting
        // the tick sends no change to the engine.
        check->setChecked(task.status() == QLatin1String("done"));
      }
      cards.push_back(std::move(kept->second));
      old.erase(kept);
      continue;
    }
    // An archived task gets a plain frame that neither drags nor takes drops.
    QWidget* made = card(task, column.list, !task.archived(), column.panel);
    cards.push_back({task.id(), task.record(), made});
  }
  // Left over are the cards of tasks that are gone from this column and the old cards of changed
  // ones. The focus is released once, before the card that holds it is hidden.
  for (auto& [id, gone] : old) {
    if (!released && gone.widget->isAncestorOf(focus.focused())) {
      focus.release();
      released = true;
    }
    column.layout->removeWidget(gone.widget);
    gone.widget->hide();
    gone.widget->deleteLater();
  }
  // False while the column is being built with its list hidden; showing the list then shows all
  // the cards, and they were made in order.
  const bool onScreen = !column.list->isHidden();
  bool moved = false;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    QWidget* widget = cards[i].widget;
    const int at = int(i) + 1;
    // Cards already in place are not touched. With A and B shown and X new in front, X goes in at
    // 1, which shifts the others to 2 and 3, so only X is handled.
    if (column.layout->indexOf(widget) == at) continue;
    moved = true;
    column.layout->removeWidget(widget);
    column.layout->insertWidget(at, widget);
    if (onScreen) widget->show();
  }
  // A card made or moved into a drawn column: Tab and the accessibility
  // tree take the cards in their shown order, as a column drawn afresh.
  if (onScreen && moved) {
    QWidget* previous = column.lead;
    for (const DrawnCard& card : cards) {
      card.widget->raise();
      for (QWidget* control : card.widget->findChildren<QWidget*>()) {
        // Tab order can only link controls of one window, and a card's menu is a window of its
        // own, so such children are passed over.
        if (control->focusPolicy() == Qt::NoFocus || control->window() != column.lead->window()) continue;
        QWidget::setTabOrder(previous, control);
        previous = control;
      }
    }
  }
  // The count is the engine's: below 1 the column is really empty, otherwise its tasks are on
  // pages not loaded yet.
  column.empty->setText(count < 1 ? QStringLiteral("No tasks here")
                                  : QStringLiteral("Load more tasks to see this column."));
  column.empty->setVisible(cards.empty());
  column.cards = std::move(cards);
  if (column.keys) column.keys->update();
}

void TasksBoard::growColumn(const QWidget* panel) {
  const auto found = std::find_if(drawnColumns_.begin(), drawnColumns_.end(),
                                  [panel](const DrawnColumn& column) { return column.panel == panel; });
  // A hidden list is still being filled, and an unknown panel belongs to a column not finished or
  // already replaced.
  if (found == drawnColumns_.end() || found->list->isHidden()) return;
  DrawnColumn& column = *found;
  const FocusPlace none(nullptr);
  bool released = false;
  // Fewer cards than wanted: every loaded task of the column has one.
  while (column.cards.size() == column.wanted && wantsMoreCards(*column.scroll)) {
    // With 19 loaded tasks in a tall view the column wants 8, 16 and then 24; 19 cards are fewer
    // than 24, which ends the loop.
    column.wanted += kColumnBatch;
    placeCards(column, none, released);
  }
}

QWidget* TasksBoard::listView() {
  if (state_->tasks().empty()) {
    auto* empty = new QLabel(QStringLiteral("No matching tasks. Change the filters or add a task."), this);
    empty->setAlignment(Qt::AlignCenter);
    return empty;
  }
  // Cards are made a batch at a time: as many as fill the view and a
  // view's height below it, then more as the list scrolls or its view
  // grows, or as the keys go down to a card not made yet.
  auto built = std::make_shared<std::size_t>(0);
  // A holder filled further down: RowKeys needs `make` to create cards on demand, and `make` needs
  // the keys to tell them about new cards.
  auto keys = std::make_shared<QPointer<RowKeys>>();
  const auto make = [this, built, keys](QWidget* list, std::size_t upTo) {
    // Indexes into the state's tasks stay right for the life of this view, because a change to any
    // listed record remakes the whole list.
    const std::vector<NoteTask>& tasks = state_->tasks();
    auto* layout = static_cast<QVBoxLayout*>(list->layout());
    const std::size_t before = *built;
    for (; *built < std::min(upTo, tasks.size()); ++*built) {
      QWidget* made = card(tasks[*built], list, false);
      // Inserted before the stretch, which stays the last item.
      layout->insertWidget(layout->count() - 1, made);
      // Shown now, as the keys may give it the focus at once.
      if (list->isVisible()) made->show();
    }
    if (*built == before) return;
    // Gives the list its new size now, before the next layout pass.
    list->adjustSize();
    if (*keys) (*keys)->update();
  };
  const auto grow = [this, built, make](QScrollArea& area) {
    QWidget* list = area.widget();
    while (list && *built < state_->tasks().size() && wantsMoreCards(area)) make(list, *built + kListBatch);
  };
  auto* scroll = new CardArea(grow, this);
  scroll->setAccessibleName(QStringLiteral("Task list"));
  scroll->setWidgetResizable(true);
  auto* list = new QWidget(scroll);
  auto* layout = new QVBoxLayout(list);
  layout->addStretch(1);
  scroll->setWidget(list);
  // A list of every task, its card made or not, that Tab enters once, at
  // its current card; Up and Down move between cards.
  const auto rows = [this, list = QPointer<QWidget>(list)] {
    QList<QWidget*> rows = listItemsIn(list);
    // Cards not made yet are represented by null entries: 45 tasks with 20 cards give 20 widgets
    // and 25 nulls, so that a row's position and the total are right from the start.
    rows.resize(qsizetype(state_->tasks().size()), nullptr);
    return rows;
  };
  announceAsItemList(scroll, rows);
  *keys = new RowKeys(scroll, rows, [make, list = QPointer<QWidget>(list)](int index) -> QWidget* {
    if (!list) return nullptr;
    // Makes all cards up to the wanted one, as they are created strictly in order.
    make(list, std::size_t(index) + 1);
    const QList<QWidget*> made = listItemsIn(list);
    return index < made.size() ? made[index] : nullptr;
  });
  // The first batches are made here; later ones come from scrolling, resizing or the keys.
  grow(*scroll);
  (*keys)->update();
  return scroll;
}

// Builds the card for either view. The list passes no panel and gets a plain frame; the board
// passes its panel, which takes the drops the card refuses.
QWidget* TasksBoard::card(const NoteTask& task, QWidget* parent, bool draggable, QFrame* panel) {
  const TasksBoardInputs& in = state_->inputs();
  QFrame* frame =
      draggable ? new TaskCard(*state_, task, static_cast<TaskPanel*>(panel), parent) : new QFrame(parent);
  frame->setObjectName(QStringLiteral("task-") + task.id());
  frame->setFrameShape(QFrame::StyledPanel);
  // A row of its column's list, or of the task list, named by its task.
  frame->setAccessibleName(task.title());
  announceAsListItem(frame);
  auto* layout = new QVBoxLayout(frame);
  const QString title = task.title();

  QHBoxLayout* first = nullptr;
  QWidget* firstRow = boardRow(frame, &first);
  // An archived task cannot be completed or reopened until it is restored, so it has no box.
  if (!task.archived()) {
    auto* check = new QCheckBox(firstRow);
    // Named by the task's id too: the focus follows the box to the card
    // made for the task in its new column, named anew ("Reopen …").
    check->setObjectName(QStringLiteral("done-box-") + task.id());
    const bool done = task.status() == QLatin1String("done");
    check->setChecked(done);
    check->setAccessibleName((done ? QStringLiteral("Reopen ") : QStringLiteral("Complete ")) + title);
    // clicked() comes from the user alone. The card keeps a copy of its task, which stays current
    // because a changed record gets a new card.
    connect(check, &QCheckBox::clicked, this, [this, task](bool on) { runDetached(state_->setDone(task, on)); });
    first->addWidget(check);
  }
  auto* text = new ContentText(title, false, firstRow);
  text->setWordWrap(true);
  first->addWidget(text, 1);
  // One drawn icon serves every card of a redraw; a new palette redraws.
  if (cardIcon_.isNull()) cardIcon_ = makeIcon(Icon::expandMore, palette().color(QPalette::ButtonText));
  auto* options = new QToolButton(firstRow);
  // Named by the task's id too: the focus finds it again after an edit of
  // the title it is named by.
  options->setObjectName(QStringLiteral("task-options-") + task.id());
  options->setIcon(cardIcon_);
  options->setToolTip(QStringLiteral("Task options: ") + title);
  options->setAccessibleName(options->toolTip());
  options->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(options);
  menu->setAccessibleName(options->toolTip());
  options->setMenu(menu);
  const QString id = task.id();
  // Filled each time it opens, from the task's id, because the columns and the possible moves can
  // change while the card itself is kept.
  connect(menu, &QMenu::aboutToShow, this, [this, menu, id] { fillCardMenu(menu, id); });
  first->addWidget(options);
  layout->addWidget(firstRow);

  auto* details = new FlowLayout(nullptr);
  details->addWidget(boardSmallText(state_->columnLabel(task), frame));
  if (const std::optional<QString> owner = task.owner()) details->addWidget(boardSmallText(QStringLiteral("Owner: ") + *owner, frame));
  if (const std::optional<QString> due = task.dueDate()) details->addWidget(boardSmallText(QStringLiteral("Due ") + *due, frame));
  if (task.generated()) {
    QLabel* mark = boardSmallText(QString(), frame);
    mark->setPixmap(makeIcon(Icon::sparkle, palette().color(QPalette::WindowText), kMarkSize).pixmap(kMarkSize));
    mark->setToolTip(QStringLiteral("Added from a saved summary"));
    mark->setAccessibleName(QStringLiteral("Added from a saved summary"));
    details->addWidget(mark);
  }
  layout->addLayout(details);
  if (task.generated()) {
    QPushButton* sources = boardButton(QStringLiteral("Source passages"), frame);
    describeRow(sources, QString(), title);
    connect(sources, &QPushButton::clicked, this, [this, task] { showSources(task); });
    layout->addWidget(sources, 0, Qt::AlignLeft);
  }
  const std::optional<QString> documentId = task.documentId();
  if (documentId && in.onOpenNote) {
    const std::optional<QString> noteTitle = optionalRecordText(task.record(), "document_title");
    // Cut at its end, the whole title its tooltip: never wider than the card.
    QPushButton* open =
        new ElidedPushButton(noteTitle ? QStringLiteral("From ") + *noteTitle : QStringLiteral("Open note"), frame);
    describeRow(open, QString(), title);
    connect(open, &QPushButton::clicked, this, [this, note = *documentId] {
      // Asked again at the click, since the inputs may have been replaced after the card was
      // drawn.
      if (state_->inputs().onOpenNote) state_->inputs().onOpenNote(note);
    });
    layout->addWidget(open, 0, Qt::AlignLeft);
  }
  return frame;
}

void TasksBoard::fillCardMenu(QMenu* menu, const QString& taskId) {
  menu->clear();
  const std::optional<NoteTask> found = state_->task(taskId);
  // A task no longer loaded leaves the menu empty instead of offering actions on an old record.
  if (!found) return;
  const NoteTask task = *found;
  menu->addAction(QStringLiteral("Edit task"), this, [this, task] { edit(task); });
  if (!task.archived()) {
    const std::optional<QString> shown = task.effectiveColumnId();
    for (const TaskColumn& column : state_->columns()) {
      if (column.archived()) continue;
      QAction* move = menu->addAction(QStringLiteral("Move to ") + column.title(), this, [this, task, column] {
        runDetached(state_->moveTo(task, column.id()));
      });
      // The column the task shows in is listed but disabled; a task that names none can move to
      // any of them.
      move->setEnabled(!shown || *shown != column.id());
    }
    menu->addAction(QStringLiteral("Move up"), this, [this, task] { runDetached(state_->reorder(task, true)); })
        ->setEnabled(state_->canReorder(task, true));
    // The entry's state is that of the moment the menu opened; reorder() checks again in case a
    // refresh began since.
    menu->addAction(QStringLiteral("Move down"), this, [this, task] { runDetached(state_->reorder(task, false)); })
        ->setEnabled(state_->canReorder(task, false));
  }
  menu->addAction(task.archived() ? QStringLiteral("Restore task") : QStringLiteral("Archive task"), this,
                  [this, task] { runDetached(state_->toggleArchived(task)); });
}

// What the footer shows but its count and the state of "Load more"; the
// empty text without a footer.
QString TasksBoard::footerKey() const {
  // While a page loads the footer stays, with a spinner in place of the button.
  if (!state_->hasNext() && !state_->loadingMore()) return QString();
  return state_->loadingMore() ? QStringLiteral("loading") : QStringLiteral("more");
}

QString TasksBoard::footerCount() const {
  return QString::number(state_->tasks().size()) + QStringLiteral(" of ") + QString::number(state_->total()) +
         QStringLiteral(" tasks");
}

QWidget* TasksBoard::footer() {
  // Giving no widget makes redraw() remove the old footer without putting another in its place.
  if (footerKey().isEmpty()) return nullptr;
  QHBoxLayout* layout = nullptr;
  QWidget* widget = boardRow(this, &layout);
  auto* count = new QLabel(footerCount(), widget);
  count->setObjectName(kFooterCount);
  layout->addWidget(count, 1);
  if (state_->loadingMore()) {
    QProgressBar* spinner = boardBusyBar(QStringLiteral("Loading more tasks"), widget);
    spinner->setMaximumWidth(48);
    layout->addWidget(spinner);
  } else {
    QPushButton* more = boardButton(QStringLiteral("Load more"), widget);
    more->setIcon(makeIcon(Icon::expandMore, palette().color(QPalette::ButtonText)));
    waitFor(more, "busy");
    connect(more, &QPushButton::clicked, this, [this] { runDetached(state_->more()); });
    layout->addWidget(more);
  }
  return widget;
}

namespace {

NoteTextEditor::Save columnSave(QPointer<TasksBoardState> state, std::optional<TaskColumn> column) {
  return [state, column](QString text) -> QCoro::Task<> {
    // The editor can outlast the board's state; saving then fails with an error instead of
    // reaching into a destroyed object.
    if (!state) throw StorageFailure::closed();
    return state->saveColumn(column, std::move(text));
  };
}

QCoro::Task<> editColumnDialog(QPointer<TasksBoard> board, std::optional<TaskColumn> column) {
  const QString heading = column ? QStringLiteral("Rename column") : QStringLiteral("New column");
  const QString initial = column ? column->title() : QString();
  TasksBoardState* state = &board->state();
  // Ties the wait for the editor to the state, which is used again through a plain pointer once
  // the answer is there.
  const Lifetime life(state);
  NoteTextEditor::Save save = columnSave(state, column);
  const std::optional<bool> answer =
      co_await life(NoteTextEditor::ask(board, heading, initial, false, std::move(save)));
  // Refreshes only after a saved change; a cancelled editor leaves the board as it is.
  if (answer && *answer) co_await state->refresh();
}

}  // namespace

void TasksBoard::editColumn(std::optional<TaskColumn> column) {
  runDetached(editColumnDialog(QPointer<TasksBoard>(this), std::move(column)));
}

namespace {

QCoro::Task<> editTaskDialog(QPointer<TasksBoard> board, std::optional<NoteTask> task) {
  TasksBoardState* state = &board->state();
  const Lifetime life(state);
  const TasksBoardInputs& in = state->inputs();
  // Copied before the wait, because `in` refers to inputs that may be replaced while the editor is
  // open.
  const std::optional<QString> documentId = in.documentId;
  const std::optional<bool> answer =
      co_await life(TaskEditor::ask(board, in.backend, *in.clock, std::move(task), documentId));
  if (answer && *answer) co_await state->refresh();
}

// Sets the three values within one changeFilters() call, so the choice costs a single reload.
void applyFilterChoice(const TaskFilterChoice& chosen, TaskFilters& filters) {
  filters.owner = chosen.owner;
  filters.due = chosen.due;
  filters.unassigned = chosen.unassigned;
}

QCoro::Task<> taskFiltersDialog(QPointer<TasksBoard> board) {
  // The board's state goes with the board.
  TasksBoardState* state = &board->state();
  const Lifetime life(state);
  const TaskFilters& filters = state->filters();
  // The values the dialog starts from are copied, as the filters can change while it is open.
  const QString owner = filters.owner;
  const QString due = filters.due;
  const bool unassigned = filters.unassigned;
  const std::optional<TaskFilterChoice> choice =
      co_await life(TaskFiltersDialog::ask(board, owner, due, unassigned));
  if (!choice) co_return;
  state->changeFilters(std::bind_front(&applyFilterChoice, *choice));
}

}  // namespace

void TasksBoard::edit(std::optional<NoteTask> task) {
  runDetached(editTaskDialog(QPointer<TasksBoard>(this), std::move(task)));
}

void TasksBoard::chooseFilters() { runDetached(taskFiltersDialog(QPointer<TasksBoard>(this))); }

namespace {

// A free coroutine that owns its share of the backend and the id. The client is a local of its
// frame, so it lasts until the reply arrives.
QCoro::Task<Value> loadTaskSources(std::shared_ptr<NotebookApi> backend, channel::Clock* clock, QString id) {
  Value command = Value::object();
  command.set("action", "sources");
  command.set("id", id.toStdString());
  Tasks tasks(*backend, *clock);
  co_return co_await tasks.call(std::move(command));
}

}  // namespace

void TasksBoard::showSources(const NoteTask& task) {
  const TasksBoardInputs& in = state_->inputs();
  // Bound to the inputs of this moment: a later retry in the dialog asks the same backend, even if
  // the board has been given another.
  TaskSourcesDialog::Loader loader = std::bind_front(&loadTaskSources, in.backend, in.clock, task.id());
  TaskSourcesDialog::SourceAction play;
  // While the board is paused the action stays empty, and the dialog then offers no playing.
  if (!in.paused) play = in.onPlaySource;
  auto* dialog = new TaskSourcesDialog(task, std::move(loader), in.onOpenSource, std::move(play), this);
  // The dialog is opened without waiting for it, so it deletes itself on closing; if the board
  // goes first, it goes as the board's child.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace zelvan::ui
