// The task board: the tasks of the whole store, of one notebook or of one
// note, found, filtered and paged through the engine's query, shown as one
// list or as a board of columns, and changed from their cards: completed,
// reopened, archived, moved between columns, reordered and dragged. The
// state object holds what was last loaded and runs every request; the view
// draws from it and redraws on each change.
//
// Replies come back in any order and late: every load takes the generation
// when it starts and, after each wait, applies its result only while the
// state exists and the generation is unchanged. A load does not own the
// backend while it waits: the board's going drops the board's share, and
// a backend that goes with it ends the waits. Changes are not guarded:
// one always runs to its end and, on success, is followed by a refresh.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QFrame>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "json/value.h"
#include "library/notebooks.h"
#include "tasks/tasks.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace zelvan::ui {

class FocusPlace;
class RowKeys;

// The values and actions a host gives the board; none is changed by it.
struct TasksBoardInputs {
  std::shared_ptr<NotebookApi> backend;
  channel::Clock* clock = nullptr;
  // The note whose tasks show ("Action items").
  std::optional<QString> documentId;
  // A fixed notebook, with the name its title shows.
  std::optional<QString> notebookId;
  std::optional<QString> notebookName;
  // Without it cards offer no way to their note.
  std::function<void(QString documentId)> onOpenNote;
  std::function<void(core::json::Value source)> onOpenSource;
  std::function<void(core::json::Value source)> onPlaySource;
  // A capture is active: nothing loads (changes are still sent).
  bool paused = false;
  // The board is the shown tab of its host.
  bool active = true;
  // A new value reloads the board.
  int revision = 0;
};

// The board's filters.
struct TaskFilters {
  QString text;  // as typed
  QString status = QStringLiteral("all");
  bool archived = false;
  QString owner;
  QString due = QStringLiteral("any");
  bool unassigned = false;
  std::optional<NotebookFolder> notebook;
};

class TasksBoardState : public QObject {
  Q_OBJECT

 public:
  // Lets the user pick among the notebooks: the empty text for all of
  // them, a notebook's id, or none when dismissed.
  using NotebookChooser =
      std::function<QCoro::Task<std::optional<QString>>(std::vector<NotebookFolder> notebooks)>;

  // Starts the first refresh on the next turn of the event loop.
  explicit TasksBoardState(TasksBoardInputs inputs, QObject* parent = nullptr);
  ~TasksBoardState() override;

  // New inputs of the host: a new backend, notebook or note empties the
  // board; a capture that starts stops the loads in flight; a reload
  // follows a change of those, of the revision, the board becoming active
  // or a capture ending.
  void setInputs(TasksBoardInputs inputs);
  const TasksBoardInputs& inputs() const { return inputs_; }

  // The columns and the first page; with `import`, the note's saved
  // summary actions are queued first; with `processImports`, queued
  // imports are worked through, one step each 16 ms, and the board loads
  // again when any was processed.
  QCoro::Task<> refresh(bool import = false, bool processImports = true);
  // The next page, merged by task id.
  QCoro::Task<> more();
  // Applies a filter change and loads afresh, at once or (typing) 250 ms
  // after the last change.
  void changeFilters(const std::function<void(TaskFilters&)>& change, bool debounce = false);
  void setSearchText(QString text);
  QCoro::Task<> chooseNotebook(NotebookChooser choose);

  // True while the search text (trimmed), owner, unassigned or due filter
  // narrows the tasks: reordering is refused then.
  bool filtered() const;
  // The title of the task's shown column, else its status label.
  QString columnLabel(const NoteTask& task) const;
  bool canReorder(const NoteTask& task, bool up) const;

  // Changes: each reloads after success (after `done`, when given), and
  // shows its failure otherwise.
  QCoro::Task<> mutate(std::function<QCoro::Task<>(Tasks& tasks)> change, std::function<void()> done = {});
  QCoro::Task<> setDone(NoteTask task, bool done);
  QCoro::Task<> toggleArchived(NoteTask task);
  QCoro::Task<> moveTo(NoteTask task, QString columnId, std::optional<QString> beforeId = std::nullopt);
  QCoro::Task<> reorder(NoteTask task, bool up);
  QCoro::Task<> setColumnArchived(TaskColumn column, bool archived);
  // Saves a column's title (a new column without one); the text editor
  // shows what fails.
  QCoro::Task<> saveColumn(std::optional<TaskColumn> column, QString title);

  const std::vector<NoteTask>& tasks() const { return tasks_; }
  const std::vector<TaskColumn>& columns() const { return columns_; }
  std::optional<NoteTask> task(const QString& id) const;
  std::optional<TaskColumn> column(const QString& id) const;
  int columnCount(const QString& id) const;
  const TaskFilters& filters() const { return filters_; }
  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  bool loadingMore() const { return loadingMore_; }
  bool hasNext() const { return next_.has_value(); }
  qint64 total() const { return total_; }
  qint64 unreadable() const { return unreadable_; }
  const std::optional<QString>& error() const { return error_; }
  bool listChosen() const { return listChosen_; }
  void setListChosen(bool chosen);

 signals:
  void changed();
  // A change the user made was saved: what it did, told in words ("Moved
  // “Send the report” to Done").
  void saved(const QString& notice);

 private:
  Tasks api() const;
  // Moves the task to the column before `beforeId` (none: to its end) and
  // tells `notice` once that is saved.
  QCoro::Task<> place(NoteTask task, QString columnId, std::optional<QString> beforeId, QString notice);
  // Ties a load to this generation: it goes on while the state exists, the
  // generation is unchanged and loads are not paused.
  Lifetime current(int generation) const;
  void cancelDebounce();
  void empty();
  TaskQuery readPage(std::optional<core::json::Value> after) const;
  void receive(const core::json::Value& page, bool append);
  QCoro::Task<> load(int generation);
  void fail(std::exception_ptr failure);
  // Shows the task the engine answered a move with (none: nothing) among
  // the loaded tasks, until the reload that follows: it leaves its old
  // place and goes before `beforeId`, else to the end of its new column,
  // where that place is among the loaded tasks. Nothing changes while
  // filters narrow the tasks.
  void showMoved(const std::shared_ptr<std::optional<NoteTask>>& answer, const std::optional<QString>& beforeId);
  // The first notebook of the list with this id, else none.
  void selectNotebook(const std::vector<NotebookFolder>& notebooks, const QString& id);

  TasksBoardInputs inputs_;
  std::vector<NoteTask> tasks_;
  std::vector<TaskColumn> columns_;
  bool loading_ = true;
  bool refreshing_ = false;
  bool loadingMore_ = false;
  TaskFilters filters_;
  bool listChosen_ = false;
  std::optional<core::json::Value> next_;
  qint64 total_ = 0;
  std::map<QString, qint64> columnCounts_;
  qint64 unreadable_ = 0;
  QDateTime today_;
  std::optional<QString> error_;
  std::optional<channel::Clock::TimerId> debounce_;
  int generation_ = 0;
};

// The screen: title, search and chip rows, notices, the board (at least
// 780 wide, unless the list was chosen) or the list, and the footer.
class TasksBoard final : public QWidget {
  Q_OBJECT

 public:
  // The board view's least width and the width of a column panel.
  static constexpr int kBoardWidth = 780;
  static constexpr int kColumnWidth = 290;

  explicit TasksBoard(TasksBoardInputs inputs, QWidget* parent = nullptr);
  ~TasksBoard() override;

  void setInputs(TasksBoardInputs inputs);
  TasksBoardState& state() { return *state_; }
  // Whether the board of columns shows (else the list or the spinner).
  bool showingBoard() const;

  // Opens the column editor: "New column" without a column.
  void editColumn(std::optional<TaskColumn> column = std::nullopt);
  // Opens the task editor: "New task" without a task. The board reloads
  // after a save.
  void edit(std::optional<NoteTask> task = std::nullopt);
  // Opens the filters dialog with the board's owner, due and unassigned
  // filters and applies what it closes with.
  void chooseFilters();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // A card of the drawn board and the task it was made from.
  struct DrawnCard {
    QString id;
    core::json::Value record;
    QWidget* widget = nullptr;
  };
  // A column panel of the drawn board: its title, its cards in their
  // order, and the line shown when it has none.
  struct DrawnColumn {
    QString id;
    QFrame* panel = nullptr;
    QLabel* title = nullptr;
    // The last control before the cards in Tab order.
    QWidget* lead = nullptr;
    QLabel* empty = nullptr;
    QWidget* list = nullptr;
    QVBoxLayout* layout = nullptr;
    QScrollArea* scroll = nullptr;
    std::vector<DrawnCard> cards;
    // How many of the column's loaded tasks have cards: the first ones,
    // as many as its view and a view's height below it take.
    std::size_t wanted = 0;
    // Its keys: Tab enters it once.
    RowKeys* keys = nullptr;
  };

  // A row drawn from what its key names: a redraw that changes none of it
  // keeps the row and its controls (with the focus they have), bringing
  // only the state of their buttons up to date (`followState`).
  struct KeptRow {
    QWidget* widget = nullptr;
    std::optional<QString> key;
  };

  void scheduleRedraw();
  void redraw();
  // Which buttons of `row` may be pressed while the board refreshes or a
  // capture runs, and which filter chips are chosen.
  void followState(QWidget* row) const;
  QWidget* titleRow();
  QString titleRowKey() const;
  QWidget* searchExtras();
  QString searchExtrasKey() const;
  QWidget* chipRow();
  QString chipRowKey() const;
  // The owner and due filters in words, none when they do not narrow.
  QString filterSummary() const;
  QWidget* notices();
  QString noticesKey() const;
  // The bar shown while the board refreshes, above the notices.
  void showRefreshing();
  QWidget* body();
  QWidget* footer();
  QString footerKey() const;
  QString footerCount() const;
  QWidget* boardView();
  QWidget* listView();
  // Made in `parent`, the board's strip of columns.
  QWidget* columnPanel(const TaskColumn& column, QWidget* parent);
  // Brings the drawn board to the loaded tasks: a card whose task is
  // unchanged stays (with the focus it has), a changed or new one is made
  // in its place, a gone one goes. The focused card's task has a card
  // wherever it went. A focus that goes with its card is released
  // (`released` set) for the caller to restore.
  void updateBoard(const FocusPlace& focus, bool& released);
  // Cards are made for the first `wanted` tasks of the column, and for the
  // task of the focused card (`focusedId`) wherever it went.
  void placeCards(DrawnColumn& column, const FocusPlace& focus, bool& released, const QString& focusedId = {});
  // Makes the cards of the column of `panel` that its view and a view's
  // height below it show, so that a page down or a Tab onto the next card
  // finds it made.
  void growColumn(const QWidget* panel);
  // Made in `parent`, the list it shows in: a card moved to another
  // parent once made takes its style again, widget by widget.
  QWidget* card(const NoteTask& task, QWidget* parent, bool draggable, QFrame* panel = nullptr);
  void fillCardMenu(class QMenu* menu, const QString& taskId);
  // The saved passages of a generated task.
  void showSources(const NoteTask& task);
  bool boardPossible() const;
  bool wantsBoard() const;
  // What the body draws from, but the tasks of the board view, which
  // `updateBoard` follows: the same key keeps the body.
  struct BodyKey {
    enum class Kind { spinner, board, list } kind = Kind::spinner;
    std::vector<core::json::Value> columns;
    bool openNote = false;
    std::vector<core::json::Value> listed;
    bool operator==(const BodyKey&) const = default;
  };
  BodyKey bodyKey() const;

  std::unique_ptr<TasksBoardState> state_;
  QLineEdit* search_ = nullptr;
  QVBoxLayout* top_ = nullptr;
  KeptRow titleRow_;
  KeptRow extras_;  // in the search row
  // The rows above the body: chips, the refreshing bar and notices; below
  // it: the footer (or none).
  QVBoxLayout* upperLayout_ = nullptr;
  KeptRow chips_;
  QWidget* refreshing_ = nullptr;
  KeptRow notices_;
  QWidget* body_ = nullptr;
  KeptRow lower_;
  std::optional<BodyKey> bodyKey_;
  // The column panels of a drawn board view, in their order.
  std::vector<DrawnColumn> drawnColumns_;
  bool drewBoard_ = false;
  bool redrawPending_ = false;
  QIcon cardIcon_;
};

}  // namespace zelvan::ui
