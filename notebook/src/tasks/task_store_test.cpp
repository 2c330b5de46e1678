/*
 * Runs the task store on a notebook opened in a temporary folder. Tasks go in through save_tasks,
 * many tests then alter the rows with plain SQL behind the store's back, and load_task and
 * list_tasks must answer for what the rows hold at that moment. Failures are told apart by their
 * error variant, and a text dump taken before and after a refused save shows whether it left a
 * trace.
 */
#include "tasks/task_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "sql/run.h"
#include "store/testing/kept_rows.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::tasks {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;
using test_support::open_notebook;
using test_support::TempFolder;

// The ids differ only in their last byte, so they sort by n both as bytes and as text. Byte 6
// carries the version digit 4: n = 1 is written 00000000-0000-4000-0000-000000000001.
Uuid uuid_n(std::uint8_t n) {
  Uuid id{};
  id[15] = n;
  id[6] = 0x40;
  return id;
}

// Equal arguments build equal records, so a test can make a stored task again instead of holding
// on to it. No document is set, which leaves the row's document_id NULL.
TaskRecord task_n(std::uint8_t n, std::int64_t position = 0, std::int64_t created = 0) {
  TaskRecord task;
  task.id = uuid_n(n);
  task.title = "Task " + std::to_string(n);
  task.position = position;
  task.created_at_unix_ms = created;
  task.updated_at_unix_ms = created;
  return task;
}

CaptureGate user_gate() { return *CaptureGate::begin(false); }

// The payload is dumped as hex, so a changed record shows even when its id stays. The import
// tables give their ids alone, and the fixed order lets two dumps be compared as strings.
std::string dump(NotebookStore& store) {
  return test_support::dump_rows(store.db, {sql::Sql("SELECT id||'|'||hex(payload) FROM tasks ORDER BY id"),
                                            sql::Sql("SELECT id FROM task_imports ORDER BY id"),
                                            sql::Sql("SELECT id FROM document_task_imports ORDER BY id")});
}

// The folder is declared before the store, so the store is destroyed first and its files are
// closed before the folder goes.
class TaskStore : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_notebook(folder_.path()); }
  // The old store is closed before the new one opens; a plain assignment would have both open on
  // one folder for a while. The kept records go with the old store, so the next load has to decode
  // the stored bytes.
  void reopen() {
    store_.reset();
    store_ = open_notebook(folder_.path());
  }
  TempFolder folder_{"tasks"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(TaskStore, SavesLoadsAndKeepsUnknownMembersAcrossReopen) {
  TaskRecord task = task_n(1);
  // A member the record has no field for. The comparison of the whole record below covers it, as
  // it does the owner.
  task.extra["later"] = core::json::Value("kept");
  task.owner = "Ann";
  const std::vector<TaskRecord> batch{task};
  ASSERT_TRUE(save_tasks(*store_, batch, std::nullopt, user_gate()));
  reopen();
  auto loaded = load_task(*store_, task.id);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  EXPECT_EQ(*loaded, task);
  EXPECT_EQ(load_task(*store_, uuid_n(9)).error().variant, EngineError::NotFound);
}

TEST_F(TaskStore, ListsInBoardOrderAndCountsDamagedRows) {
  // Undamaged, the board would read 4, 2, 3, 1. The test spoils 1 and 2, which leaves 4 before 3.
  const std::vector<TaskRecord> batch{task_n(3, 5, 1), task_n(2, 5, 1), task_n(1, 5, 2), task_n(4, -1, 9)};
  ASSERT_TRUE(save_tasks(*store_, batch, std::nullopt, user_gate()));
  // One payload sealed for another id, one that is not a task.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE tasks SET payload=(SELECT payload FROM tasks WHERE id=?1) "
                                                "WHERE id=?2"),
                           {format_uuid(uuid_n(4)), format_uuid(uuid_n(1))}));
  // Sealed correctly for task 2, so the payload opens and the failure comes only from decoding
  // "{}" as a task. That is why this row answers Json, while row 1, holding bytes sealed for task
  // 4, answers AuthenticationFailed.
  auto junk = vault::seal_payload(*store_->vault, core::tasks::task_associated_data(uuid_n(2)),
                                  std::vector<std::uint8_t>{'{', '}'});
  ASSERT_TRUE(junk);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE tasks SET payload=?1 WHERE id=?2"),
                           {*junk, format_uuid(uuid_n(2))}));

  auto list = list_tasks(*store_, std::nullopt);
  ASSERT_TRUE(list);
  // A row that does not open is counted and the list still succeeds; loading that same row by its
  // id reports the error.
  EXPECT_EQ(list->unreadable, 2u);
  ASSERT_EQ(list->tasks.size(), 2u);
  EXPECT_EQ(list->tasks[0].id, uuid_n(4));
  EXPECT_EQ(list->tasks[1].id, uuid_n(3));
  EXPECT_EQ(load_task(*store_, uuid_n(1)).error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(load_task(*store_, uuid_n(2)).error().variant, EngineError::Json);
}

TEST_F(TaskStore, EqualPositionsOrderByCreationThenIdBytes) {
  const std::vector<TaskRecord> batch{task_n(3, 5, 1), task_n(2, 5, 1), task_n(1, 5, 2), task_n(4, -1, 9)};
  ASSERT_TRUE(save_tasks(*store_, batch, std::nullopt, user_gate()));
  auto list = list_tasks(*store_, std::nullopt);
  ASSERT_TRUE(list);
  std::vector<Uuid> order;
  for (const TaskRecord& task : list->tasks) order.push_back(task.id);
  // Task 4 leads by its position -1 although it was created last. Tasks 2 and 3 tie on position 5
  // and creation 1, so their ids decide. Task 1 has the lowest id but creation time 2, so it comes
  // last. The batch was saved as 3, 2, 1, 4, so insertion order would not pass.
  EXPECT_EQ(order, (std::vector<Uuid>{uuid_n(4), uuid_n(2), uuid_n(3), uuid_n(1)}));
}

TEST_F(TaskStore, RecordDocumentMustMatchItsRow) {
  ASSERT_TRUE(save_tasks(*store_, std::vector<TaskRecord>{task_n(1)}, std::nullopt, user_gate()));
  TaskRecord moved = task_n(1);
  moved.document_id = uuid_n(7);
  // Sealed for the right id, so the payload itself opens. Only the document named inside it
  // disagrees with the row, whose column is still NULL.
  auto sealed = seal_task(*store_->vault, moved, user_gate());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE tasks SET payload=?1"), {*sealed}));
  EXPECT_EQ(load_task(*store_, moved.id).error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(list_tasks(*store_, std::nullopt)->unreadable, 1u);
}

// The records kept on the open notebook are read after every change to the
// rows and must answer exactly what decoding the rows answers at that
// moment: the same lists, the same record or the same failure.
TEST_F(TaskStore, KeptTasksAnswerWhatTheRowsHoldNow) {
  auto document = documents::create_document(*store_, "Page", 1, std::nullopt);
  ASSERT_TRUE(document);
  // The one task with a document, so the list of that document has a member that later steps can
  // make unreadable.
  TaskRecord filed = task_n(3, 2048);
  filed.document_id = document->id;
  const std::vector<TaskRecord> batch{task_n(1, 1024), task_n(2, 0), filed, task_n(4, 4096)};
  ASSERT_TRUE(save_tasks(*store_, batch, std::nullopt, user_gate()));
  const Uuid removed = uuid_n(1);
  const Uuid rewritten = uuid_n(2);
  const Uuid refiled = uuid_n(3);
  const Uuid damaged = uuid_n(4);
  struct Row {
    std::optional<std::string> document;
    sql::Bytes payload;
  };
  // Copies both columns as stored, so that a step can put back the exact bytes or move them to
  // another row.
  const auto row_of = [&](const Uuid& id) {
    auto row = sql::query_row<std::optional<std::string>, sql::Bytes>(
        store_->db, sql::Sql("SELECT document_id,payload FROM tasks WHERE id=?1"), {format_uuid(id)});
    EXPECT_TRUE(row);
    return row ? Row{std::get<0>(*row), std::get<1>(*row)} : Row{};
  };
  // Writes past save_tasks, so the store is not told of the change and has to notice it from the
  // row when it next reads.
  const auto write_row = [&](const Uuid& id, const Row& row) {
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT OR REPLACE INTO tasks VALUES (?1,?2,?3)"),
                             {format_uuid(id), row.document, row.payload}));
  };
  // Both copies are taken before the first step, because the steps overwrite one of these rows and
  // delete the other.
  const Row removed_row = row_of(removed);
  const Row rewritten_row = row_of(rewritten);

  // Every answer as text: the whole board, the document's, each task's load.
  const auto answers = [&] {
    using test_support::answer_text;
    // The count of unreadable rows is part of the text, so a list that merely drops a damaged row
    // without counting it is seen as different.
    const auto list_text = [](const TaskList& list) {
      std::string all = std::to_string(list.unreadable) + " unreadable\n";
      for (const TaskRecord& task : list.tasks) all += core::tasks::task_to_text(task) + "\n";
      return all;
    };
    std::vector<std::string> out{answer_text(list_tasks(*store_, std::nullopt), list_text),
                                 answer_text(list_tasks(*store_, document->id), list_text)};
    for (std::uint8_t n = 1; n <= 4; ++n) {
      out.push_back(answer_text(load_task(*store_, uuid_n(n)), core::tasks::task_to_text));
    }
    return out;
  };
  // None when the task loads. The id is parsed without a check because the steps pass only what
  // format_uuid wrote.
  const auto failure = [&](const std::string& id) -> std::optional<EngineError::Variant> {
    auto loaded = load_task(*store_, *parse_uuid(id));
    if (loaded) return std::nullopt;
    return loaded.error().variant;
  };

  // Each step gives a name, a change, and the id and error expected to fail after it, or none. The
  // steps build on each other: task 2 is retitled, given task 4's bytes, then given back its first
  // row, so it ends as "Task 2" and not "Retitled". Tasks 3 and 4 stay unreadable once their steps
  // have run, and task 1 is deleted and restored.
  const test_support::RowStep steps[] = {
      {"as stored", [] {}, std::nullopt, std::nullopt},
      {"listed again unchanged", [] {}, std::nullopt, std::nullopt},
      {"saved with a new title",
       [&] {
         TaskRecord retitled = task_n(2, 0);
         retitled.title = "Retitled";
         ASSERT_TRUE(save_tasks(*store_, std::vector<TaskRecord>{retitled}, std::nullopt, user_gate()));
       },
       std::nullopt, std::nullopt},
      {"another task's sealed bytes", [&] { write_row(rewritten, Row{std::nullopt, row_of(damaged).payload}); },
       format_uuid(rewritten), EngineError::AuthenticationFailed},
      {"its own earlier bytes back", [&] { write_row(rewritten, rewritten_row); }, std::nullopt, std::nullopt},
      {"the document column cleared, the payload kept",
       [&] {
         // The payload stays the same byte for byte, so a kept record matched by payload alone
         // would still be answered. The row's document has to be compared on each read as well.
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE tasks SET document_id=NULL WHERE id=?1"),
                                  {format_uuid(refiled)}));
       },
       format_uuid(refiled), EngineError::AuthenticationFailed, true},
      {"a damaged payload",
       [&] {
         // One flipped bit leaves the length unchanged, so only a comparison of the bytes
         // themselves can tell that the kept record is out of date.
         Row row = row_of(damaged);
         row.payload.back() ^= 0x01;
         write_row(damaged, row);
       },
       format_uuid(damaged), EngineError::AuthenticationFailed},
      {"the row deleted",
       [&] {
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM tasks WHERE id=?1"), {format_uuid(removed)}));
       },
       format_uuid(removed), EngineError::NotFound},
      {"stored again as it was", [&] { write_row(removed, removed_row); }, std::nullopt, std::nullopt},
  };
  test_support::expect_kept_answers<TaskRecord>(steps, store_->kept_tasks, answers, failure);
}

TEST_F(TaskStore, RefusedBatchWritesNothing) {
  ASSERT_TRUE(save_tasks(*store_, std::vector<TaskRecord>{task_n(1)}, std::nullopt, user_gate()));
  const std::string before = dump(*store_);
  // The valid change stands first in the batch. A save that wrote each task as soon as it was
  // sealed would already have replaced row 1 when it met the bad one.
  TaskRecord changed = task_n(1);
  changed.title = "Changed";
  TaskRecord blank = task_n(2);
  blank.title = " \t ";
  TaskRecord long_title = task_n(3);
  long_title.title = std::string(core::tasks::kMaxTitleBytes + 1, 'x');
  for (const TaskRecord& bad : {blank, long_title}) {
    const std::vector<TaskRecord> batch{changed, bad};
    EXPECT_EQ(save_tasks(*store_, batch, std::nullopt, user_gate()).error().variant, EngineError::InvalidConfig);
    EXPECT_EQ(dump(*store_), before);
  }
  // The limit is inclusive: a title of exactly kMaxTitleBytes is saved, and the one a byte longer
  // was refused above.
  TaskRecord longest = task_n(3);
  longest.title = std::string(core::tasks::kMaxTitleBytes, 'x');
  EXPECT_TRUE(save_tasks(*store_, std::vector<TaskRecord>{longest}, std::nullopt, user_gate()));
}

TEST_F(TaskStore, CaptureCounterMovingStopsTheSaveWhole) {
  const std::string before = dump(*store_);
  const std::vector<TaskRecord> batch{task_n(1), task_n(2)};
  // Checks 1-2 seal, 3-4 write the rows, 5 is the one before the commit.
  for (std::uint64_t check : {2u, 4u, 5u}) {
    const CaptureGate gate = user_gate();
    capture_priority::testing::flip_at_check(check, false);
    EXPECT_EQ(save_tasks(*store_, batch, std::nullopt, gate).error().variant, EngineError::CapturePriority)
        << check;
    capture_priority::testing::clear();
    EXPECT_EQ(dump(*store_), before);
  }
  // A user's change goes through while a capture holds priority.
  capture_priority::set(true);
  // An expectation, not an assertion, so a failure here still reaches the reset below. The
  // priority is not part of the fixture and would otherwise carry over into later tests.
  EXPECT_TRUE(save_tasks(*store_, batch, std::nullopt, user_gate()));
  capture_priority::set(false);
}

TEST_F(TaskStore, UpsertKeepsTheRowsDocumentAndMarkerDeletesOnlyItsRow) {
  ASSERT_TRUE(save_tasks(*store_, std::vector<TaskRecord>{task_n(1)}, std::nullopt, user_gate()));
  // The import rows refer to document generations; their payloads are not
  // read here.
  auto document = documents::create_document(*store_, "Doc", 1, std::nullopt);
  ASSERT_TRUE(document);
  // Two import rows, of which the marker names only 8; row 9 shows that the delete does not reach
  // further.
  for (std::uint8_t n : {8, 9}) {
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO document_generations VALUES (?1,?2,x'00')"),
                             {format_uuid(uuid_n(n)), format_uuid(document->id)}));
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO document_task_imports(id) VALUES (?1)"),
                             {format_uuid(uuid_n(n))}));
  }
  TaskRecord again = task_n(1);
  again.title = "Renamed";
  again.document_id = uuid_n(5);  // never moves the row
  auto saved = save_tasks(*store_, std::vector<TaskRecord>{again},
                          ImportMarker{ImportMarker::Table::DocumentImports, uuid_n(8)}, user_gate());
  ASSERT_TRUE(saved) << saved.error().detail;
  // The dump lists the ids of both import tables, so an id found nowhere in it has left them.
  EXPECT_EQ(dump(*store_).find(format_uuid(uuid_n(8))), std::string::npos);
  EXPECT_NE(dump(*store_).find(format_uuid(uuid_n(9))), std::string::npos);
  // The first save stored NULL here, and the second replaced the payload alone although its record
  // names document 5.
  auto row_document = sql::query_row<std::optional<std::string>>(
      store_->db, sql::Sql("SELECT document_id FROM tasks"), {});
  ASSERT_TRUE(row_document);
  EXPECT_FALSE(std::get<0>(*row_document));
  // So the record no longer agrees with its row and is refused.
  EXPECT_EQ(load_task(*store_, again.id).error().variant, EngineError::AuthenticationFailed);
}

TEST_F(TaskStore, OpenAddsTheExplicitFlagToAnOlderImportTable) {
  // Rebuilds the table without the "explicit" column and with one row in it, so the test also
  // covers what a row from before the column receives.
  ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("DROP TABLE document_task_imports;"
                                                      "CREATE TABLE document_task_imports (id TEXT PRIMARY KEY);"
                                                      "INSERT INTO document_task_imports VALUES ('a');")));
  // Opening the store runs ensure_tables, which adds the column; the existing row then reads 0.
  reopen();
  auto flag = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT explicit FROM document_task_imports"), {});
  ASSERT_TRUE(flag);
  EXPECT_EQ(std::get<0>(*flag), 0);
}

}  // namespace
}  // namespace zelvan::tasks
