/*
 * Checks how task and column records are read from JSON and which commands Tasks sends for them.
 * Most tests script replies on a FakeNotebookApi, call Tasks, wait for the result and compare the
 * request texts whole, so key order and explicit nulls count as much as the values. Replies are
 * set up before the calls that need them, and a fixed clock makes the now_ms in the expected texts
 * predictable. The last test runs the same calls over a real engine and reads the stored task
 * back.
 */
#include "tasks/tasks.h"

#include <QTest>
#include <QTimeZone>

#include <memory>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/format_error.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::FormatError;
using zelvan::ui::NoteTask;
using zelvan::ui::TaskColumn;
using zelvan::ui::TaskQuery;
using zelvan::ui::Tasks;

namespace {

const char* const kTask =
    R"({"id":"t1","title":"Send notes","status":"todo","owner":null,"due_date":"2027-03-09","document_id":"d1",
        "column_id":null,"effective_column_id":"todo","position":3,"archived":false,"source":null})";

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name, so the two must be renamed together.
class TasksTest : public QObject {
  Q_OBJECT

 private slots:
  // QFETCH finds these columns by name and type, so both must match the fetches in taskValues.
  void taskValues_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("archived");
    QTest::addColumn<bool>("generated");
    QTest::newRow("by hand") << R"({"archived":false})" << false << false;
    QTest::newRow("archived") << R"({"archived":true})" << true << false;
    // Only the JSON boolean true counts as archived. The text "true" reads as false and raises no
    // error.
    QTest::newRow("archived as text") << R"({"archived":"true"})" << false << false;
    QTest::newRow("from a transcript") << R"({"source":{"segment_ids":["s"]}})" << false << true;
    // A null source must not end the check: the document_source beside it still makes the task
    // generated.
    QTest::newRow("from a note, source null") << R"({"source":null,"document_source":{"input_ids":["a"]}})" << false
                                              << true;
    QTest::newRow("both null") << R"({"source":null,"document_source":null})" << false << false;
  }
  void taskValues() {
    QFETCH(QString, record);
    QFETCH(bool, archived);
    QFETCH(bool, generated);
    const NoteTask task(FakeNotebookApi::json(record.toStdString()));
    QCOMPARE(task.archived(), archived);
    QCOMPARE(task.generated(), generated);
  }

  void recordReads() {
    const NoteTask task(FakeNotebookApi::json(kTask));
    QCOMPARE(task.id(), QString("t1"));
    QCOMPARE(task.title(), QString("Send notes"));
    QCOMPARE(task.status(), QString("todo"));
    // A JSON null reads as an empty optional, not as an empty string.
    QVERIFY(!task.owner());
    QCOMPARE(task.dueDate(), std::optional<QString>("2027-03-09"));
    QCOMPARE(task.documentId(), std::optional<QString>("d1"));
    QVERIFY(!task.columnId());
    QCOMPARE(task.effectiveColumnId(), std::optional<QString>("todo"));
    // The position is compared as a JSON value, the form in which it goes back out in a column
    // move.
    QVERIFY(task.position() == Value(3));
    // Required values fail when they are read, not before.
    const NoteTask untitled(FakeNotebookApi::json(R"({"id":"t2","status":1})"));
    QCOMPARE(untitled.id(), QString("t2"));
    // A missing title and a status of the wrong type, here the number 1, both end in a
    // FormatError.
    QVERIFY_THROWS_EXCEPTION(FormatError, untitled.title());
    QVERIFY_THROWS_EXCEPTION(FormatError, untitled.status());

    // The archived flag is as strict as a task's: "yes" is not a boolean and reads as false.
    const TaskColumn column(FakeNotebookApi::json(R"({"id":"c","title":"Doing","archived":"yes","builtin":true})"));
    QCOMPARE(column.id(), QString("c"));
    QCOMPARE(column.title(), QString("Doing"));
    QVERIFY(!column.archived());
    QVERIFY(column.builtin());
    QVERIFY_THROWS_EXCEPTION(FormatError, TaskColumn(FakeNotebookApi::json(R"({"id":"c"})")).title());
  }

  // A save sends only what changed, each as what the screen saw and what
  // it wants; a new task has no column and no status.
  void saving() {
    FakeNotebookApi api;
    // This start value appears as now_ms in every expected text of this test, as nothing here
    // moves the clock.
    channel::FakeClock clock(1'800'000'000'000);
    Tasks tasks(api, clock);
    api.answer("tasks", "create", Value::object());
    api.answer("tasks", "edit", Value::object());
    const NoteTask existing(FakeNotebookApi::json(kTask));
    // Document, due date, owner and title all match the record, so there is nothing to patch and
    // no request goes out.
    wait(tasks.save(QString("d1"), QString("2027-03-09"), std::nullopt, existing, "Send notes"));
    QVERIFY(api.requests().empty());
    wait(tasks.save(QString("d1"), QString("2027-03-09"), QString("Ana"), existing, "Send notes"));
    // An empty due date on a task that has one is a change and is sent as value null. The empty
    // document argument is not: the patch has no entry for it, though the record holds "d1". The
    // owner's "before" is null again despite the save above, since it comes from the record passed
    // in.
    wait(tasks.save(std::nullopt, std::nullopt, QString("Ana"), existing, "Send the notes"));
    // Without an existing record the save becomes a create, which sends the empty fields as nulls
    // instead of leaving them out.
    wait(tasks.save(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Call Bo"));
    QCOMPARE(api.texts(),
             QStringList({R"({"op":"tasks","command":{"action":"edit","id":"t1","patch":)"
                          R"({"owner":{"before":null,"value":"Ana"}},"now_ms":1800000000000}})",
                          R"({"op":"tasks","command":{"action":"edit","id":"t1","patch":)"
                          R"({"title":{"before":"Send notes","value":"Send the notes"},)"
                          R"("owner":{"before":null,"value":"Ana"},)"
                          R"("due_date":{"before":"2027-03-09","value":null}},"now_ms":1800000000000}})",
                          R"({"op":"tasks","command":{"action":"create","document_id":null,"column_id":null,)"
                          R"("title":"Call Bo","owner":null,"due_date":null,"now_ms":1800000000000}})"}));
  }

  // Every filter is sent, null when none, but the notebook only when given.
  void querying() {
    FakeNotebookApi api;
    channel::FakeClock clock;
    Tasks tasks(api, clock);
    // This one reply serves both queries below.
    api.answer("tasks", "query", FakeNotebookApi::json(R"({"tasks":[],"next":null,"total":0})"));
    // The defaults show in the first expected text: empty text, archived false, due "any", limit
    // 50 and no notebook_id key.
    wait(tasks.query(TaskQuery{}));
    TaskQuery filters;
    filters.documentId = "d1";
    filters.notebookId = "B";
    filters.text = "notes";
    filters.status = "done";
    filters.archived = true;
    filters.owner = "Ana";
    filters.unassigned = true;
    filters.due = "next_7_days";
    // Only the date is sent, so 23:30 on 5 March goes out as "2027-03-05".
    filters.today = QDateTime(QDate(2027, 3, 5), QTime(23, 30));
    // The position to go on after is handed over as JSON and sent unchanged.
    filters.after = FakeNotebookApi::json(R"({"position":3,"id":"t1"})");
    wait(tasks.query(filters));
    QCOMPARE(api.texts(),
             QStringList({R"({"op":"tasks","command":{"action":"query","document_id":null,"text":"","status":null,)"
                          R"("archived":false,"owner":null,"unassigned":false,"due":"any","today":null,"after":null,)"
                          R"("limit":50}})",
                          R"({"op":"tasks","command":{"action":"query","document_id":"d1","notebook_id":"B",)"
                          R"("text":"notes","status":"done","archived":true,"owner":"Ana","unassigned":true,)"
                          R"("due":"next_7_days","today":"2027-03-05","after":{"position":3,"id":"t1"},)"
                          R"("limit":50}})"}));
    // A page must be an object, so a bare array is refused even though it is valid JSON.
    api.answer("tasks", "query", FakeNotebookApi::json("[]"));
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(tasks.query(TaskQuery{})));
  }

  void localDates_data() {
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<QString>("date");
    QTest::newRow("one-digit month and day") << QDateTime(QDate(2027, 3, 5), QTime(0, 0)) << "2027-03-05";
    // West of UTC, a conversion to UTC would turn 23:59 on 31 December into 2028-01-01.
    QTest::newRow("late evening stays local") << QDateTime(QDate(2027, 12, 31), QTime(23, 59)) << "2027-12-31";
    QTest::newRow("year padded") << QDateTime(QDate(987, 1, 2), QTime(12, 0)) << "0987-01-02";
    // The expected date is worked out in the machine's own zone, because it differs between
    // machines: noon UTC on 5 March is already 01:00 on 6 March at UTC+13.
    const QDateTime utc(QDate(2027, 3, 5), QTime(12, 0), QTimeZone::utc());
    QTest::newRow("a moment in another zone") << utc << utc.toLocalTime().date().toString(Qt::ISODate);
  }
  void localDates() {
    QFETCH(QDateTime, moment);
    QFETCH(QString, date);
    QCOMPARE(Tasks::localDate(moment), date);
  }

  // Moves and column changes carry what the screen last saw.
  void movesAndColumns() {
    FakeNotebookApi api;
    channel::FakeClock clock(1'800'000'000'000);
    Tasks tasks(api, clock);
    const NoteTask task(FakeNotebookApi::json(kTask));
    const TaskColumn column(FakeNotebookApi::json(R"({"id":"c2","title":"Doing","archived":false})"));
    for (const char* action : {"move", "archive"}) api.answer("tasks", action, Value::object());
    // moveToColumn takes its result from the "task" member of the reply. The status differs from
    // the one in kTask, so the check below can't pass on the old record.
    api.answer("tasks", "move_to_column",
               FakeNotebookApi::json(R"({"task":{"id":"t1","title":"Send notes","status":"in_progress"}})"));
    // All three column commands get the same record back, which is why it is already archived when
    // createColumn returns it.
    for (const char* action : {"create", "rename", "archive"}) {
      api.answer("task_columns", action, FakeNotebookApi::json(R"({"id":"c2","title":"Review","archived":true})"));
    }
    api.answer("task_columns", "list", FakeNotebookApi::json(R"({"columns":[]})"));
    // A plain move sends the new status alone, without the expected location that a column move
    // carries.
    wait(tasks.move(task, "done"));
    const NoteTask moved = wait(tasks.moveToColumn(task, column, QString("t9")));
    QCOMPARE(moved.status(), QString("in_progress"));
    wait(tasks.moveToColumn(task, column, std::nullopt));
    wait(tasks.archive(task, true));
    wait(tasks.columns());
    // The caller gives just a title; the status "in_progress" and the null before_id in the
    // expected text are filled in by createColumn.
    QCOMPARE(wait(tasks.createColumn("Review")).title(), QString("Review"));
    // The "before" values of the rename and the archive, "Doing" and false, come from the column
    // passed in, not from the replies above.
    wait(tasks.renameColumn(column, "Review"));
    QVERIFY(wait(tasks.archiveColumn(column, true)).archived());
    // Both column moves start from the same record, so they share this fragment. Adjacent literals
    // are joined before the + applies, which lets it be spliced into the middle of a command.
    const QString location = R"("expected":{"status":"todo","column_id":null,"position":3})";
    QCOMPARE(api.texts(),
             QStringList({R"({"op":"tasks","command":{"action":"move","id":"t1","status":"done","before_id":null,)"
                          R"("now_ms":1800000000000}})",
                          R"({"op":"tasks","command":{"action":"move_to_column","id":"t1","column_id":"c2",)" +
                              location + R"(,"before_id":"t9","now_ms":1800000000000}})",
                          R"({"op":"tasks","command":{"action":"move_to_column","id":"t1","column_id":"c2",)" +
                              location + R"(,"before_id":null,"now_ms":1800000000000}})",
                          R"({"op":"tasks","command":{"action":"archive","id":"t1","archived":true,)"
                          R"("now_ms":1800000000000}})",
                          R"({"op":"task_columns","command":{"action":"list"}})",
                          R"({"op":"task_columns","command":{"action":"create","title":"Review",)"
                          R"("status":"in_progress","before_id":null,"now_ms":1800000000000}})",
                          R"({"op":"task_columns","command":{"action":"rename","id":"c2","before":"Doing",)"
                          R"("value":"Review","now_ms":1800000000000}})",
                          R"({"op":"task_columns","command":{"action":"archive","id":"c2","before":false,)"
                          R"("archived":true,"now_ms":1800000000000}})"}));
    // A move answered without the task is a malformed reply.
    api.answer("tasks", "move_to_column", FakeNotebookApi::json(R"({"task":null})"));
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(tasks.moveToColumn(task, column, std::nullopt)));
    // The refusal takes over from the reply set just above, and its code and message must reach
    // the caller unchanged.
    api.refuse("tasks", "move_to_column", zelvan::ui::StorageFailure("conflict", "The task was moved."));
    QCOMPARE_FAILURE(zelvan::testing::failureOf(tasks.moveToColumn(task, column, std::nullopt)), "conflict",
                     "The task was moved.");
  }

  // Over the real engine: the board's built-in columns, and a task made,
  // edited and found again.
  void overTheRealEngine() {
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    Tasks tasks(*notebook.backend, clock);
    // The reply is kept in a named value because the list pointer below points into it.
    const Value columns = wait(tasks.columns());
    const Value* list = columns.find("columns");
    // The list must not be empty, or the loop below would pass without checking a column.
    QVERIFY(list && list->is_array() && !list->as_array().empty());
    for (const Value& record : list->as_array()) {
      const TaskColumn column(record);
      QVERIFY(!column.id().isEmpty());
      QVERIFY(column.builtin());
    }
    wait(tasks.save(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Call Bo"));
    TaskQuery filters;
    filters.today = QDateTime::currentDateTime();
    const Value page = wait(tasks.query(filters));
    const Value* found = page.find("tasks");
    // The notebook starts without tasks, so the one just saved must be the only one found.
    QVERIFY(found && found->is_array() && found->as_array().size() == 1);
    const NoteTask task(found->as_array()[0]);
    QCOMPARE(task.title(), QString("Call Bo"));
    // The record read back serves as the existing one, so only the owner differs and the save is
    // an edit.
    wait(tasks.save(std::nullopt, std::nullopt, QString("Ana"), task, "Call Bo"));
    // The temporary page lives until the end of this statement. Splitting the chain would leave
    // the found pointer dangling.
    const NoteTask edited(wait(tasks.query(filters)).find("tasks")->as_array()[0]);
    QCOMPARE(edited.owner(), std::optional<QString>("Ana"));
  }
};

// The class has Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class is defined.
ZELVAN_QT_TEST_MAIN(TasksTest)
#include "tasks_test.moc"
