// The user interface's client of the engine's tasks ({"op": "tasks"}) and
// of the task board's columns ({"op": "task_columns"}), each command a map
// tagged "action", and the records it answers. It keeps no state; changes
// carry "now_ms", the clock's wall time in whole milliseconds, and what the
// screen last saw, so that the engine can refuse a change that raced
// another. Failures of the engine reach the caller unchanged; a reply that
// is not a map and a required value that is missing fail with FormatError.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::ui {

// One task exactly as the engine answered it; a change gives a new one.
class NoteTask {
 public:
  explicit NoteTask(core::json::Value record) : record_(std::move(record)) {}

  const core::json::Value& record() const { return record_; }
  QString id() const;
  QString title() const;
  // "todo", "in_progress" or "done".
  QString status() const;
  std::optional<QString> owner() const;
  std::optional<QString> dueDate() const;
  // The note the task belongs to.
  std::optional<QString> documentId() const;
  // The column it was put in, and the one the engine shows it in.
  std::optional<QString> columnId() const;
  std::optional<QString> effectiveColumnId() const;
  // The engine's place of the task, passed on unchanged.
  core::json::Value position() const;
  bool archived() const;
  // Made from a note's generated action items rather than by hand.
  bool generated() const;

 private:
  core::json::Value record_;
};

// One column of the task board as the engine answered it.
class TaskColumn {
 public:
  explicit TaskColumn(core::json::Value record) : record_(std::move(record)) {}

  const core::json::Value& record() const { return record_; }
  QString id() const;
  QString title() const;
  bool archived() const;
  bool builtin() const;

 private:
  core::json::Value record_;
};

// The filters of one page of the task board.
struct TaskQuery {
  std::optional<QString> documentId;  // none for all notes
  std::optional<QString> notebookId;  // none: the key is left out
  QString text;
  std::optional<QString> status;  // none for every status
  bool archived = false;
  std::optional<QString> owner;
  bool unassigned = false;
  // "any", "overdue", "today", "next_7_days" or "no_date".
  QString due = QStringLiteral("any");
  // The moment whose local date is "today".
  std::optional<QDateTime> today;
  // The "next" of the previous page; none for the first.
  std::optional<core::json::Value> after;
};

class Tasks {
 public:
  static constexpr int kPageSize = 50;

  Tasks(NotebookApi& api, channel::Clock& clock) : api_(api), clock_(clock) {}

  // A tasks command the board composes ("import_actions", "process_next",
  // "sources"); the reply data unchanged.
  QCoro::Task<core::json::Value> call(core::json::Value command);
  // The note's tasks, or the home board's (none): "tasks".
  QCoro::Task<core::json::Value> list(std::optional<QString> documentId);
  // One page: "tasks", "next", "total" and "column_counts".
  QCoro::Task<core::json::Value> query(TaskQuery filters);
  // Creates a task without `existing`; else edits what changed of the title,
  // owner and due date, each as {"before", "value"}, and sends nothing when
  // nothing changed. The status is never changed here.
  QCoro::Task<> save(std::optional<QString> documentId, std::optional<QString> dueDate, std::optional<QString> owner,
                     std::optional<NoteTask> existing, QString title);
  QCoro::Task<> move(NoteTask task, QString status);
  // Moves the task where the screen last saw it ("expected") into a column,
  // before another task or last; the moved task.
  QCoro::Task<NoteTask> moveToColumn(NoteTask task, TaskColumn column, std::optional<QString> beforeId);
  QCoro::Task<> archive(NoteTask task, bool archived);

  // The board's columns: "columns".
  QCoro::Task<core::json::Value> columns();
  QCoro::Task<TaskColumn> createColumn(QString title);
  QCoro::Task<TaskColumn> renameColumn(TaskColumn column, QString title);
  QCoro::Task<TaskColumn> archiveColumn(TaskColumn column, bool archived);

  // "YYYY-MM-DD" of the moment's local date.
  static QString localDate(const QDateTime& moment);

 private:
  QCoro::Task<core::json::Value> send(const char* family, core::json::Value command);

  NotebookApi& api_;
  channel::Clock& clock_;
};

// The labels of a status key ("todo", "in_progress", "done") and of a due
// key ("any", "overdue", "today", "next_7_days", "no_date"); other keys
// read as themselves.
QString taskStatusLabel(const QString& status);
QString taskDueLabel(const QString& due);

}  // namespace zelvan::ui
