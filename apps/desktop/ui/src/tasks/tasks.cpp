/*
 * Turns each task or column operation into a map with an "action", wraps it as {"op", "command"}
 * in send(), and hands that to the engine. Replies whose content is used are first checked to be
 * maps; commands answered with nothing of interest drop theirs. NoteTask and TaskColumn wrap a
 * reply's record without checking it, so a bad record fails when a value is read from it. An edit,
 * a move to a column and a column change also carry the earlier values, taken from the record the
 * caller passes in.
 */
#include "tasks/tasks.h"

#include <string>
#include <string_view>

#include "engine/engine_record.h"
#include "engine/format_error.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// An absent key and a JSON null count alike as not present.
bool presentAndNotNull(const Value& record, std::string_view key) {
  const Value* value = recordMember(record, key);
  return value && !value->is_null();
}

// No text becomes JSON null, so the key stays in the command instead of being left out.
Value textOrNull(const std::optional<QString>& text) { return text ? Value(text->toStdString()) : Value(); }

Value taskAction(const char* action) {
  Value command = Value::object();
  command.set("action", action);
  return command;
}

// Takes the reply by value and gives it back, so that it can wrap a co_await directly.
Value requireTaskMap(Value reply) {
  if (!reply.is_object()) throw FormatError("the notebook answered a task reply that is not a map");
  return reply;
}

// {"before", "value"} of one field of an edit, added only when they differ.
void patchField(Value& patch, const char* key, const std::optional<QString>& before,
                const std::optional<QString>& value) {
  // Unchanged fields add no key, which lets save() recognise an edit without changes by its empty
  // patch. An owner changed from "Ana" to none gives {"before": "Ana", "value": null}.
  if (before == value) return;
  Value change = Value::object();
  change.set("before", textOrNull(before));
  change.set("value", textOrNull(value));
  patch.set(key, std::move(change));
}

// Where the task was as the screen last saw it.
Value expectedLocation(const Value& record) {
  Value expected = Value::object();
  for (const char* key : {"status", "column_id", "position"}) {
    // A key the record lacks is sent as null, so the three keys are present in each "expected".
    const Value* value = recordMember(record, key);
    expected.set(key, value ? *value : Value());
  }
  return expected;
}

}  // namespace

QString NoteTask::id() const { return requiredRecordText(record_, "id", "a task record"); }
QString NoteTask::title() const { return requiredRecordText(record_, "title", "a task record"); }
QString NoteTask::status() const { return requiredRecordText(record_, "status", "a task record"); }
std::optional<QString> NoteTask::owner() const { return optionalRecordText(record_, "owner"); }
std::optional<QString> NoteTask::dueDate() const { return optionalRecordText(record_, "due_date"); }
std::optional<QString> NoteTask::documentId() const { return optionalRecordText(record_, "document_id"); }
std::optional<QString> NoteTask::columnId() const { return optionalRecordText(record_, "column_id"); }
std::optional<QString> NoteTask::effectiveColumnId() const { return optionalRecordText(record_, "effective_column_id"); }

Value NoteTask::position() const {
  const Value* value = recordMember(record_, "position");
  return value ? *value : Value();
}

bool NoteTask::archived() const { return recordFlag(record_, "archived"); }

// Either origin is enough; a key that is present but null does not count.
bool NoteTask::generated() const {
  return presentAndNotNull(record_, "source") || presentAndNotNull(record_, "document_source");
}

QString TaskColumn::id() const { return requiredRecordText(record_, "id", "a task column"); }
QString TaskColumn::title() const { return requiredRecordText(record_, "title", "a task column"); }
bool TaskColumn::archived() const { return recordFlag(record_, "archived"); }
bool TaskColumn::builtin() const { return recordFlag(record_, "builtin"); }

// The moment is converted to local time before its date is taken: 23:30 UTC on 6 March is
// "…-03-07" in a zone two hours ahead. Month and day are padded to two digits, the year to four.
QString Tasks::localDate(const QDateTime& moment) {
  const QDate day = moment.toLocalTime().date();
  return QStringLiteral("%1-%2-%3")
      .arg(day.year(), 4, 10, QLatin1Char('0'))
      .arg(day.month(), 2, 10, QLatin1Char('0'))
      .arg(day.day(), 2, 10, QLatin1Char('0'));
}

// Not a coroutine: the request is built during the call and the backend's task returned as it is,
// so nothing here is read after a suspension.
QCoro::Task<Value> Tasks::send(const char* family, Value command) {
  Value request = Value::object();
  request.set("op", family);
  request.set("command", std::move(command));
  return api_.call(std::move(request));
}

QCoro::Task<Value> Tasks::call(Value command) { return send("tasks", std::move(command)); }

QCoro::Task<Value> Tasks::list(std::optional<QString> documentId) {
  Value command = taskAction("list");
  command.set("document_id", textOrNull(documentId));
  co_return requireTaskMap(co_await send("tasks", std::move(command)));
}

QCoro::Task<Value> Tasks::query(TaskQuery filters) {
  Value command = taskAction("query");
  command.set("document_id", textOrNull(filters.documentId));
  // The only filter whose key is omitted when unset; the other optional ones are sent as null.
  if (filters.notebookId) command.set("notebook_id", filters.notebookId->toStdString());
  command.set("text", filters.text.toStdString());
  command.set("status", textOrNull(filters.status));
  command.set("archived", filters.archived);
  command.set("owner", textOrNull(filters.owner));
  command.set("unassigned", filters.unassigned);
  command.set("due", filters.due.toStdString());
  const std::optional<QString> today =
      filters.today ? std::optional<QString>(localDate(*filters.today)) : std::nullopt;
  command.set("today", textOrNull(today));
  // The first page has no place to continue from and sends null.
  command.set("after", filters.after.value_or(Value()));
  command.set("limit", kPageSize);
  co_return requireTaskMap(co_await send("tasks", std::move(command)));
}

// The parameters are taken by value because a coroutine may be suspended while its caller's
// variables go; the copies live in its own frame.
QCoro::Task<> Tasks::save(std::optional<QString> documentId, std::optional<QString> dueDate,
                          std::optional<QString> owner, std::optional<NoteTask> existing, QString title) {
  if (!existing) {
    Value command = taskAction("create");
    command.set("document_id", textOrNull(documentId));
    command.set("column_id", Value());
    command.set("title", title.toStdString());
    command.set("owner", textOrNull(owner));
    command.set("due_date", textOrNull(dueDate));
    command.set("now_ms", clock_.wallMs());
    co_await send("tasks", std::move(command));
    co_return;
  }
  Value patch = Value::object();
  // Wrapped as optionals so that the title, which a task must have, goes through the same
  // comparison as the owner and due date, which it may lack.
  const std::optional<QString> titleNow(existing->title());
  const std::optional<QString> titleWanted(title);
  patchField(patch, "title", titleNow, titleWanted);
  patchField(patch, "owner", existing->owner(), owner);
  patchField(patch, "due_date", existing->dueDate(), dueDate);
  if (patch.as_object().empty()) co_return;
  Value command = taskAction("edit");
  command.set("id", existing->id().toStdString());
  command.set("patch", std::move(patch));
  command.set("now_ms", clock_.wallMs());
  co_await send("tasks", std::move(command));
}

QCoro::Task<> Tasks::move(NoteTask task, QString status) {
  Value command = taskAction("move");
  command.set("id", task.id().toStdString());
  command.set("status", status.toStdString());
  command.set("before_id", Value());
  command.set("now_ms", clock_.wallMs());
  co_await send("tasks", std::move(command));
}

QCoro::Task<NoteTask> Tasks::moveToColumn(NoteTask task, TaskColumn column, std::optional<QString> beforeId) {
  Value command = taskAction("move_to_column");
  command.set("id", task.id().toStdString());
  command.set("column_id", column.id().toStdString());
  // Read from the task the caller passes, so that has to be the one the screen showed, not one
  // fetched anew; otherwise the comparison with the engine's state says nothing.
  command.set("expected", expectedLocation(task.record()));
  command.set("before_id", textOrNull(beforeId));
  command.set("now_ms", clock_.wallMs());
  const Value reply = requireTaskMap(co_await send("tasks", std::move(command)));
  // This reply holds the record under "task", whereas the reply to a column command is itself the
  // record.
  const Value* moved = reply.find("task");
  if (!moved || !moved->is_object()) throw FormatError("the notebook answered a move without the task");
  co_return NoteTask(*moved);
}

QCoro::Task<> Tasks::archive(NoteTask task, bool archived) {
  Value command = taskAction("archive");
  command.set("id", task.id().toStdString());
  command.set("archived", archived);
  command.set("now_ms", clock_.wallMs());
  co_await send("tasks", std::move(command));
}

QCoro::Task<Value> Tasks::columns() {
  // The action has the same name as the one for tasks; the "op" tells the two families apart.
  co_return requireTaskMap(co_await send("task_columns", taskAction("list")));
}

QCoro::Task<TaskColumn> Tasks::createColumn(QString title) {
  Value command = taskAction("create");
  command.set("title", title.toStdString());
  // A column added by the user is sent with this status whatever its title.
  command.set("status", "in_progress");
  command.set("before_id", Value());
  command.set("now_ms", clock_.wallMs());
  co_return TaskColumn(requireTaskMap(co_await send("task_columns", std::move(command))));
}

QCoro::Task<TaskColumn> Tasks::renameColumn(TaskColumn column, QString title) {
  Value command = taskAction("rename");
  command.set("id", column.id().toStdString());
  command.set("before", column.title().toStdString());
  command.set("value", title.toStdString());
  command.set("now_ms", clock_.wallMs());
  co_return TaskColumn(requireTaskMap(co_await send("task_columns", std::move(command))));
}

QCoro::Task<TaskColumn> Tasks::archiveColumn(TaskColumn column, bool archived) {
  Value command = taskAction("archive");
  command.set("id", column.id().toStdString());
  // The flag as the screen had it, next to the one now wanted.
  command.set("before", column.archived());
  command.set("archived", archived);
  command.set("now_ms", clock_.wallMs());
  co_return TaskColumn(requireTaskMap(co_await send("task_columns", std::move(command))));
}

// "all" is a choice of the board's chips and not a status, so the board labels that one itself;
// here it would come back unchanged.
QString taskStatusLabel(const QString& status) {
  if (status == QLatin1String("todo")) return QStringLiteral("To do");
  if (status == QLatin1String("in_progress")) return QStringLiteral("In progress");
  if (status == QLatin1String("done")) return QStringLiteral("Done");
  return status;
}

QString taskDueLabel(const QString& due) {
  if (due == QLatin1String("any")) return QStringLiteral("Any due date");
  if (due == QLatin1String("overdue")) return QStringLiteral("Overdue");
  if (due == QLatin1String("today")) return QStringLiteral("Due today");
  if (due == QLatin1String("next_7_days")) return QStringLiteral("Next 7 days");
  if (due == QLatin1String("no_date")) return QStringLiteral("No due date");
  return due;
}

}  // namespace zelvan::ui
