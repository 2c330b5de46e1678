/*
 * Sends task commands as JSON text and checks the answers, the error variants and what the store
 * holds afterwards. The helpers of the fixture class build the commands, most with fixed times, so
 * whole records can be compared. Where a refusal must store nothing, rows() is taken once the
 * set-up is done and has to come back equal. Positions build up step by step inside a test, so a
 * later number depends on the moves and place() calls above it.
 */
#include "tasks/task_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "sql/run.h"
#include "tasks/task_column.h"
#include "tasks/task_store.h"
#include "tasks/testing/board_fixture.h"

namespace zelvan::test_support {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using core::tasks::default_column_id;
using core::tasks::TaskStatus;

// The helpers paste ids, titles and patches into the JSON without escaping, so their arguments
// must not hold quotes or backslashes unless these are meant as JSON.
class TaskActions : public BoardTest {
 protected:
  Value create(std::string_view members) {
    return ok(tasks(R"({"action":"create",)" + std::string(members) + "}"));
  }
  // `more` is pasted after now_ms and so must bring its own leading comma. The object check yields
  // an empty id instead of dereferencing a member that a failed create does not have.
  std::string create_id(std::string_view title, std::string_view more = "") {
    const Value made = create(R"("title":")" + std::string(title) + R"(","now_ms":10)" + std::string(more));
    return made.is_object() ? made.find("id")->as_string() : "";
  }
  Value load(const std::string& id) {
    auto task = tasks::load_task(*store_, *core::domain::parse_uuid(id));
    EXPECT_TRUE(task);
    return task ? core::tasks::task_to_value(*task) : Value();
  }
  std::int64_t position_of(const std::string& id) { return *load(id).find("position")->to_i64(); }
  // Sets a stored task's position directly.
  void place(const std::string& id, std::int64_t position) {
    // The id must belong to a stored task, since the results are dereferenced at once. Saving the
    // record directly allows negative, adjacent and equal positions, and leaves updated_at_unix_ms
    // as it was.
    auto task = *tasks::load_task(*store_, *core::domain::parse_uuid(id));
    task.position = position;
    ASSERT_TRUE(tasks::save_tasks(*store_, std::span(&task, 1), std::nullopt, *CaptureGate::begin(false)));
  }
  // The time is 99 in every call, so two edits that leave the same fields give equal records.
  JsonResult edit(const std::string& id, std::string_view patch) {
    return tasks(R"({"action":"edit","id":")" + id + R"(","now_ms":99,"patch":)" + std::string(patch) + "}");
  }
  JsonResult move(const std::string& id, std::string_view status, std::string_view before = "") {
    const std::string before_member = before.empty() ? "" : R"(,"before_id":")" + std::string(before) + "\"";
    return tasks(R"({"action":"move","id":")" + id + R"(","status":")" + std::string(status) + "\"" + before_member +
                 R"(,"now_ms":50})");
  }
  std::string column(std::string_view title, std::string_view status) {
    const auto made = ok(columns(R"({"action":"create","title":")" + std::string(title) + R"(","status":")" +
                                 std::string(status) + R"(","now_ms":1})"));
    return made.find("id")->as_string();
  }
  const std::string todo_ = format_uuid(default_column_id(TaskStatus::Todo));
  const std::string done_ = format_uuid(default_column_id(TaskStatus::Done));
  static constexpr std::string_view kNobody = "7d444840-9dc0-41d1-b245-5ffdce74fad2";
};

TEST_F(TaskActions, CreateAnswersTheRecordAfterEveryTask) {
  const Value first = create(R"("title":"  Call Ana  ","now_ms":7,"priority":{"x":1})");
  const std::string text = text_of(first);
  // The comparison starts at document_id because the id ahead of it is new in each run. From there
  // the whole text must match, which fixes the member order and shows the title trimmed and the
  // sent "priority" absent.
  EXPECT_EQ(text.substr(text.find("\"document_id\"")),
            R"("document_id":null,"title":"Call Ana","owner":null,"due_date":null,"status":"todo",)"
            R"("column_id":null,"position":1024,"archived":false,"source":null,"created_at_unix_ms":7,)"
            R"("updated_at_unix_ms":7})");
  EXPECT_EQ(*create(R"("title":"b","now_ms":8)").find("position")->to_i64(), 2048);
  // Lifts the first task above the second, which is at 2048. The next create must answer 5000 +
  // 1024 = 6024, so the highest position counts, not the newest task, and tasks of other columns
  // count too.
  place(first.find("id")->as_string(), 5000);
  // Into a user column of status in_progress: its status and id.
  const std::string doing = column("Doing", "in_progress");
  const Value in_column = create(R"("title":"c","now_ms":9,"column_id":")" + doing + "\"");
  EXPECT_EQ(*in_column.find("position")->to_i64(), 6024);
  EXPECT_EQ(in_column.find("status")->as_string(), "in_progress");
  EXPECT_EQ(in_column.find("column_id")->as_string(), doing);
  // Into a built-in column: no column id.
  const Value done = create(R"("title":"d","now_ms":9,"column_id":")" + done_ + "\"");
  EXPECT_EQ(done.find("status")->as_string(), "done");
  EXPECT_TRUE(done.find("column_id")->is_null());
  reopen();
  EXPECT_EQ(load(in_column.find("id")->as_string()), in_column);
}

TEST_F(TaskActions, CreateRefusalsStoreNothing) {
  const std::string doing = column("Doing", "in_progress");
  ok(columns(R"({"action":"archive","id":")" + doing + R"(","before":false,"archived":true,"now_ms":2})"));
  const std::string before = rows();
  // A title of a space and a tab is empty after trimming. The owner and due date are one byte
  // longer than the largest accepted at the end of this test: 4097 against 4096 and 1025 against
  // 1024.
  const struct {
    std::string members;
    EngineError::Variant error;
  } cases[] = {
      {R"("title":" \t ","now_ms":1)", EngineError::InvalidConfig},
      {R"("title":")" + std::string(16385, 'x') + R"(","now_ms":1)", EngineError::InvalidConfig},
      {R"("title":"t","owner":")" + std::string(4097, 'o') + R"(","now_ms":1)", EngineError::InvalidConfig},
      {R"("title":"t","due_date":")" + std::string(1025, 'd') + R"(","now_ms":1)", EngineError::InvalidConfig},
      {R"("title":"t","now_ms":1,"column_id":")" + std::string(kNobody) + "\"", EngineError::NotFound},
      {R"("title":"t","now_ms":1,"document_id":")" + std::string(kNobody) + "\"", EngineError::NotFound},
      {R"("title":"t","now_ms":1,"column_id":")" + doing + "\"", EngineError::Conflict},
  };
  for (const auto& c : cases) {
    // The message shows only the first 60 characters, since one case is over 16000 long.
    EXPECT_EQ(error_of(tasks(R"({"action":"create",)" + c.members + "}")), c.error) << c.members.substr(0, 60);
  }
  EXPECT_EQ(rows(), before);
  // Malformed commands never reach the handler.
  EXPECT_EQ(error_of(tasks(R"({"action":"create","title":"t","title":"t","now_ms":1})")), EngineError::Json);
  EXPECT_EQ(rows(), before);
  // The largest owner and due date still fit.
  create(R"("title":"t","owner":")" + std::string(4096, 'o') + R"(","due_date":")" + std::string(1024, 'd') +
         R"(","now_ms":1)");
}

TEST_F(TaskActions, CreateIntoADocument) {
  auto document = documents::create_document(*store_, "Notes", 1, std::nullopt);
  ASSERT_TRUE(document);
  const Value made = create(R"("title":"t","now_ms":1,"document_id":")" + format_uuid(document->id) + "\"");
  EXPECT_EQ(made.find("document_id")->as_string(), format_uuid(document->id));
}

TEST_F(TaskActions, EditTakesEachFieldFromWhatTheEditorSaw) {
  const std::string id = create_id("Call Ana", R"(,"column_id":")" + column("Soon", "todo") + "\"");
  const std::string status_patch = R"({"status":{"before":"todo","value":"done"}})";
  const Value done = ok(edit(id, status_patch));
  EXPECT_EQ(done.find("status")->as_string(), "done");
  EXPECT_TRUE(done.find("column_id")->is_null());  // a changed status leaves the column
  const Value again = ok(edit(id, status_patch));  // already done: only the time
  EXPECT_EQ(again, done);
  // Moves the status on to in_progress, so that status_patch now meets a stored value that is
  // neither its before nor its value.
  ok(edit(id, R"({"status":{"before":"done","value":"in_progress"}})"));
  const std::string stored = rows();
  EXPECT_EQ(error_of(edit(id, status_patch)), EngineError::Conflict);
  EXPECT_EQ(error_of(edit(id, R"({"title":{"before":"call ana","value":"x"}})")), EngineError::Conflict);
  EXPECT_EQ(error_of(edit(id, R"({"owner":{"before":"","value":"Bo"}})")), EngineError::Conflict);
  // A status change that would pass with a title that conflicts: nothing.
  EXPECT_EQ(error_of(edit(id, R"({"status":{"before":"in_progress","value":"todo"},"title":{"before":"a","value":"b"}})")),
            EngineError::Conflict);
  // Three spaces pass the comparison but not the limits.
  EXPECT_EQ(error_of(edit(id, R"({"title":{"before":"Call Ana","value":"   "}})")), EngineError::InvalidConfig);
  EXPECT_EQ(rows(), stored);

  // An absent "before" reads as no owner; an absent "value" removes it.
  EXPECT_EQ(ok(edit(id, R"({"owner":{"value":"Bo"}})")).find("owner")->as_string(), "Bo");
  EXPECT_TRUE(ok(edit(id, R"({"owner":{"before":"Bo"}})")).find("owner")->is_null());
  EXPECT_EQ(ok(edit(id, R"({"due_date":{"before":null,"value":" soon "}})")).find("due_date")->as_string(), " soon ");
  // The same status keeps the column; an empty patch changes only the time.
  const Value same = ok(edit(id, R"({"status":{"before":"todo","value":"in_progress"},"title":null})"));
  // Sent without edit(), whose fixed 99 would equal the stored time and hide the change to 100.
  const Value empty = ok(tasks(R"({"action":"edit","id":")" + id + R"(","now_ms":100,"patch":{}})"));
  EXPECT_EQ(*empty.find("updated_at_unix_ms")->to_i64(), 100);
  Value expected = same;
  expected.set("updated_at_unix_ms", Value(std::int64_t{100}));
  EXPECT_EQ(empty, expected);
  EXPECT_EQ(error_of(edit(std::string(kNobody), "{}")), EngineError::NotFound);
}

TEST_F(TaskActions, ArchiveKeepsThePlaceAndAlwaysSaves) {
  const std::string doing = column("Doing", "in_progress");
  const std::string id = create_id("t", R"(,"column_id":")" + doing + "\"");
  const auto archive = [&](bool archived, int now) {
    return ok(tasks(R"({"action":"archive","id":")" + id + R"(","archived":)" + (archived ? "true" : "false") +
                    R"(,"now_ms":)" + std::to_string(now) + "}"));
  };
  const Value archived = archive(true, 20);
  EXPECT_TRUE(archived.find("archived")->as_bool());
  EXPECT_EQ(archived.find("column_id")->as_string(), doing);
  // Archiving what is already archived still stores the new time, 21 after 20. Archiving a column
  // differs: it returns early without a write.
  EXPECT_EQ(*archive(true, 21).find("updated_at_unix_ms")->to_i64(), 21);
  // An archived task does not move.
  EXPECT_EQ(error_of(move(id, "done")), EngineError::Conflict);
  const Value restored = archive(false, 22);
  EXPECT_EQ(*restored.find("position")->to_i64(), 1024);
  EXPECT_FALSE(restored.find("archived")->as_bool());
}

// Two cases run through the moves. With room, the task gets the midpoint of its neighbours, or a
// step of 1024 from the only one. Without a free integer between them, the whole column is
// numbered 1024, 2048 and so on in its new order.
TEST_F(TaskActions, MovesPlaceBetweenNeighboursAndRenumberWhenFull) {
  const std::string a = create_id("a");  // 1024
  const std::string b = create_id("b");  // 2048
  const std::string c = create_id("c");  // 3072
  // To the end of an empty column, then before a task of it.
  Value moved = ok(move(a, "done"));
  EXPECT_EQ(moved.find("moved")->as_string(), a);
  EXPECT_EQ(*moved.find("task")->find("position")->to_i64(), 1024);
  EXPECT_EQ(moved.find("task")->find("effective_column_id")->as_string(), done_);
  EXPECT_EQ(*ok(move(b, "done", a)).find("task")->find("position")->to_i64(), 0);
  EXPECT_EQ(*ok(move(c, "done", a)).find("task")->find("position")->to_i64(), 512);
  // The moved task does not count as its own neighbour: the last other one is a at 1024, so c gets
  // 2048.
  EXPECT_EQ(*ok(move(c, "done")).find("task")->find("position")->to_i64(), 2048);
  // b 0, a 1024, c 2048 in "done". Between -3 and 0 rounds toward zero.
  place(b, -3);
  place(a, 0);
  // (-3 + 0) / 2 is -1 in integer division; rounding down would give -2.
  EXPECT_EQ(*ok(move(c, "done", a)).find("task")->find("position")->to_i64(), -1);

  // Neighbours at 1024 and 1025: the column is numbered anew; a task that
  // already holds its number is not written.
  place(b, 1024);
  place(a, 1025);
  place(c, 9000);
  const std::string d = create_id("d");
  const Value b_before = load(b);
  // The order becomes b, d, a, c, numbered 1024, 2048, 3072 and 4096. No integer lies between 1024
  // and 1025, and c is renumbered although 9000 left plenty of room before it.
  moved = ok(move(d, "done", a));
  EXPECT_EQ(*moved.find("task")->find("position")->to_i64(), 2048);
  EXPECT_EQ(position_of(a), 3072);
  EXPECT_EQ(position_of(c), 4096);
  EXPECT_EQ(*load(a).find("updated_at_unix_ms")->to_i64(), 50);
  EXPECT_EQ(load(b), b_before);
  // Equal positions around the slot also renumber.
  // Equal positions are ordered by id (all were created at once).
  place(b, -100);
  place(a, 7);
  place(c, 7);
  // max picks the later of the tied pair, so d has 7 on both sides. The order b, tied, d, tied
  // gives d the third number, 3 * 1024 = 3072, and b goes from -100 to 1024.
  EXPECT_EQ(*ok(move(d, "done", std::max(a, c))).find("task")->find("position")->to_i64(), 3072);
  EXPECT_EQ(position_of(b), 1024);
}

TEST_F(TaskActions, MoveRefusalsChangeNothing) {
  const std::string a = create_id("a");
  const std::string b = create_id("b");
  const std::string other = create_id("other");
  ok(move(other, "done"));
  const std::string archived = create_id("gone");
  ok(tasks(R"({"action":"archive","id":")" + archived + R"(","archived":true,"now_ms":1})"));
  const std::string before = rows();
  // Before a task of another column, an archived task, no task; itself elsewhere.
  EXPECT_EQ(error_of(move(a, "todo", other)), EngineError::Conflict);
  EXPECT_EQ(error_of(move(a, "todo", archived)), EngineError::Conflict);
  EXPECT_EQ(error_of(move(a, "todo", kNobody)), EngineError::Conflict);
  // The task itself is no anchor in a column it is not in; in its own column the same request
  // succeeds below.
  EXPECT_EQ(error_of(move(a, "done", a)), EngineError::Conflict);
  EXPECT_EQ(error_of(move(std::string(kNobody), "todo")), EngineError::NotFound);
  const auto to_column = [&](std::string_view column_id, std::string_view expected) {
    return tasks(R"({"action":"move_to_column","id":")" + a + R"(","column_id":")" + std::string(column_id) +
                 R"(","expected":)" + std::string(expected) + R"(,"now_ms":3})");
  };
  EXPECT_EQ(error_of(to_column(done_, R"({"status":"todo","position":999})")), EngineError::Conflict);
  EXPECT_EQ(error_of(to_column(done_, R"({"status":"done","position":1024})")), EngineError::Conflict);
  EXPECT_EQ(error_of(to_column(done_, R"(["todo",")" + done_ + R"(",1024])")), EngineError::Conflict);
  EXPECT_EQ(error_of(to_column(kNobody, R"({"status":"todo","position":1024})")), EngineError::NotFound);
  EXPECT_EQ(rows(), before);
  // Before itself in its own column: the unchanged task, nothing written.
  const Value same = ok(move(a, "todo", a));
  EXPECT_EQ(same.find("moved")->as_string(), a);
  EXPECT_EQ(rows(), before);
  // A user column takes its id; the location matches what was seen.
  const std::string doing = column("Doing", "in_progress");
  const Value moved = ok(to_column(doing, R"(["todo",null,1024])"));
  EXPECT_EQ(moved.find("task")->find("column_id")->as_string(), doing);
  EXPECT_EQ(moved.find("task")->find("status")->as_string(), "in_progress");
  EXPECT_FALSE(moved.find("task")->find("column_unavailable")->as_bool());
  (void)b;
}

TEST_F(TaskActions, UserChangesGoThroughHeldPriorityButNotAMovingCounter) {
  const std::string a = create_id("a");
  capture_priority::set(true);
  EXPECT_EQ(error_of(move(a, "done")), std::nullopt);
  capture_priority::set(false);
  const std::string before = rows();
  // This time the priority changes while the move is under way, at a gate check, and the move must
  // end without a write.
  capture_priority::testing::flip_at_check(2, true);
  EXPECT_EQ(error_of(move(a, "todo")), EngineError::CapturePriority);
  capture_priority::testing::clear();
  capture_priority::set(false);
  EXPECT_EQ(rows(), before);
}

TEST_F(TaskActions, SourcesOfATaskWithoutDocumentAreNotFound) {
  // The task itself exists, so NotFound is about the document it lacks.
  const std::string id = create_id("a");
  EXPECT_EQ(error_of(tasks(R"({"action":"sources","id":")" + id + R"("})")), EngineError::NotFound);
}

}  // namespace
}  // namespace zelvan::test_support
