/*
 * Checks how task columns are stored, listed, placed and changed. The store tests call load, save
 * and list directly on a notebook in a temporary folder. The view test needs no store: it turns
 * one task and a column list into JSON. The command tests send JSON texts through the board
 * fixture and read the result back with the list action. Steps inside a test build on each other's
 * state, and several compare the stored rows before and after to show that a refused command wrote
 * nothing.
 */
#include "tasks/task_columns.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "tasks/testing/board_fixture.h"
#include "vault/vault.h"
#include "json/testing/json_text.h"

namespace zelvan::task_columns {
namespace {

using core::domain::format_uuid;
using core::tasks::default_column_id;
using core::tasks::TaskStatus;
using test_support::open_notebook;
using test_support::TempFolder;
using core::json::testing::written;

// Each save in the store tests gets a gate of its own, begun right before the call.
CaptureGate gate() { return *CaptureGate::begin(false); }

// Gives each test an empty notebook in its own folder, with a way to close and reopen it.
class TaskColumnStore : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_notebook(folder_.path()); }
  void reopen() {
    // The old store is closed first. A plain assignment would open the same folder a second time
    // while the first store still had it open.
    store_.reset();
    store_ = open_notebook(folder_.path());
  }
  // Declared before the store: members are destroyed in reverse order, so the store closes before
  // the folder object goes away.
  TempFolder folder_{"task-columns"};
  std::unique_ptr<NotebookStore> store_;
};

// Nothing has been saved here, so the three columns come without any stored row. They stand 1024
// apart and carry zero times.
TEST_F(TaskColumnStore, FreshNotebookListsTheBuiltIns) {
  auto list = list_columns(*store_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreadable, 0u);
  // Comparing the written text pins the order of the members as well as their values.
  EXPECT_EQ(written(columns_to_json(list->columns)),
            R"([{"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0001","title":"To do","status":"todo","position":1024,)"
            R"("archived":false,"created_at_unix_ms":0,"updated_at_unix_ms":0,"builtin":true},)"
            R"({"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0002","title":"In progress","status":"in_progress",)"
            R"("position":2048,"archived":false,"created_at_unix_ms":0,"updated_at_unix_ms":0,"builtin":true},)"
            R"({"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0003","title":"Done","status":"done","position":3072,)"
            R"("archived":false,"created_at_unix_ms":0,"updated_at_unix_ms":0,"builtin":true}])");
}

// A row saved under a built-in id takes the place of that built-in, while a row with a new id is
// added to the list.
TEST_F(TaskColumnStore, StoredColumnsSurviveReopenAndReplaceBuiltIns) {
  // Loading a built-in works before any row exists for it, which gives the test a valid column to
  // alter.
  TaskColumn renamed = *load_column(*store_, default_column_id(TaskStatus::Todo));
  renamed.title = "Backlog";
  renamed.extra["builtin"] = core::json::Value(false);  // the computed flag wins
  ASSERT_TRUE(save_columns(*store_, std::span(&renamed, 1), gate()));
  TaskColumn mine;
  mine.id[15] = 1;
  mine.title = "Waiting";
  // Past "Done" at 3072, so this column is listed last, at index 3.
  mine.position = 4096;
  ASSERT_TRUE(save_columns(*store_, std::span(&mine, 1), gate()));
  // Reopening makes the list come from what was stored, not from anything the first store object
  // kept.
  reopen();
  auto list = list_columns(*store_);
  ASSERT_TRUE(list);
  // Three built-ins and one new column make four; a fifth would mean that the renamed row stood
  // beside its built-in.
  ASSERT_EQ(list->columns.size(), 4u);
  EXPECT_EQ(list->columns[0].title, "Backlog");
  EXPECT_EQ(list->columns[3], mine);
  EXPECT_EQ(column_to_json(list->columns[0]).find("builtin")->as_bool(), true);
  EXPECT_EQ(column_to_json(mine).find("builtin")->as_bool(), false);
  EXPECT_EQ(*load_column(*store_, mine.id), mine);
  // This id is neither a built-in nor stored, so the load has nothing to fall back on.
  Uuid unknown{};
  unknown[15] = 2;
  EXPECT_EQ(load_column(*store_, unknown).error().variant, EngineError::NotFound);
}

// An archived built-in breaks the column rules. The test tries it through the save, then puts the
// same row in by hand to see how reading copes.
TEST_F(TaskColumnStore, InvalidColumnsAreRefusedAndDamagedRowsPassedOver) {
  TaskColumn done = *load_column(*store_, default_column_id(TaskStatus::Done));
  done.archived = true;
  EXPECT_EQ(save_columns(*store_, std::span(&done, 1), gate()).error().variant, EngineError::InvalidConfig);
  // The rows are counted in the table itself, because the list shows the built-ins whether or not
  // anything was written.
  auto count = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT count(*) FROM task_columns"), {});
  EXPECT_EQ(std::get<0>(*count), 0);

  // Such a row found anyway is passed over; the built-in stays in place.
  const std::string text = core::tasks::column_to_text(done);
  // Sealed with the associated data of its own id, so that the row is turned down for its content
  // and not for its seal.
  auto sealed = vault::seal_payload(*store_->vault, core::tasks::column_associated_data(done.id),
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // Written by plain SQL, since save_columns has just refused this column.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO task_columns VALUES (?1,?2)"),
                           {format_uuid(done.id), *sealed}));
  auto list = list_columns(*store_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreadable, 1u);
  EXPECT_FALSE(list->columns[2].archived);
  // A single load reports the bad row as an error, where the list counts it and shows the built-in
  // instead.
  EXPECT_EQ(load_column(*store_, done.id).error().variant, EngineError::InvalidConfig);
}

// A task whose column is archived is shown in the default column of its status, while its location
// still names the archived column.
TEST(TaskView, ShowsTheEffectiveColumnAndLocation) {
  TaskColumn archived;
  archived.id[15] = 1;
  archived.title = "Old";
  archived.archived = true;
  const auto columns = core::tasks::column_list({archived});
  TaskRecord task;
  task.title = "t";
  task.column_id = archived.id;
  task.position = 5;
  // A stored extra member named "location" must not hide the computed one, which is checked below.
  task.extra["location"] = core::json::Value(1);
  const auto view = tasks::task_to_json(task, columns);
  EXPECT_EQ(view.find("effective_column_id")->as_string(), format_uuid(default_column_id(TaskStatus::Todo)));
  EXPECT_TRUE(view.find("column_unavailable")->as_bool());
  EXPECT_EQ(written(*view.find("location")),
            R"({"status":"todo","column_id":"00000000-0000-0000-0000-000000000001","position":5})");
  // A task without a column id has no column that could be unavailable, so the flag turns false.
  task.column_id.reset();
  EXPECT_FALSE(tasks::task_to_json(task, columns).find("column_unavailable")->as_bool());
}

}  // namespace
}  // namespace zelvan::task_columns

namespace zelvan::test_support {
namespace {

using core::tasks::default_column_id;
using core::tasks::TaskStatus;
using core::json::testing::written;

// Helpers that write command texts and condense the answers, so that a test can compare a whole
// board as one short string.
class ColumnCommands : public BoardTest {
 protected:
  // Positions of the listed columns, by title.
  std::string board() {
    const auto list = ok(columns(R"({"action":"list"})"));
    std::string out;
    for (const auto& column : list.find("columns")->as_array()) {
      // An archived column reads like "Old@5(a) ". Every entry ends in a space, the last one too,
      // so expected strings need it.
      out += column.find("title")->as_string() + "@" + std::to_string(*column.find("position")->to_i64()) +
             (column.find("archived")->as_bool() ? "(a)" : "") + " ";
    }
    return out;
  }
  // Titles go into the JSON text unescaped, so they must hold no quotes or backslashes. An empty
  // before leaves the member out, because an empty text does not read as an id.
  std::string create(std::string_view title, std::string_view status = "todo", std::string_view before = "") {
    const std::string before_member = before.empty() ? "" : R"(,"before_id":")" + std::string(before) + "\"";
    const auto made = ok(columns(R"({"action":"create","title":")" + std::string(title) + R"(","status":")" +
                                 std::string(status) + "\"" + before_member + R"(,"now_ms":5})"));
    return made.is_object() ? made.find("id")->as_string() : "";
  }
  // Returns the command text without sending it; the caller passes it to columns(), for a success
  // or for an error.
  std::string move(const std::string& id, std::int64_t expected, std::string_view before = "") {
    const std::string before_member = before.empty() ? "" : R"(,"before_id":")" + std::string(before) + "\"";
    return R"({"action":"move","id":")" + id + R"(","expected_position":)" + std::to_string(expected) +
           before_member + R"(,"now_ms":9})";
  }
  const std::string todo_ = core::domain::format_uuid(default_column_id(TaskStatus::Todo));
  const std::string doing_ = core::domain::format_uuid(default_column_id(TaskStatus::InProgress));
  const std::string done_ = core::domain::format_uuid(default_column_id(TaskStatus::Done));
};

// A new column goes 1024 past the last one, or halfway between its neighbours when before_id is
// given.
TEST_F(ColumnCommands, FreshListThenCreatePlacesByMidpoint) {
  // The list action passes over members it does not know, so "whatever" does no harm.
  const auto list = ok(columns(R"({"action":"list","whatever":1})"));
  EXPECT_EQ(*list.find("unreadable")->to_u64(), 0u);
  EXPECT_EQ(board(), "To do@1024 In progress@2048 Done@3072 ");
  const std::string waiting = create("  Waiting ");
  EXPECT_EQ(board(), "To do@1024 In progress@2048 Done@3072 Waiting@4096 ");
  // Between 1024 and 2048 the midpoint is (1024 + 2048) / 2 = 1536.
  create("Review", "in_progress", doing_);
  EXPECT_EQ(board(), "To do@1024 Review@1536 In progress@2048 Done@3072 Waiting@4096 ");
  const auto made = ok(columns(R"({"action":"create","title":"Later","status":"done","now_ms":7})"));
  // The comparison starts at the title because the id before it is new on each run. The one now_ms
  // fills both times.
  EXPECT_EQ(written(made).substr(written(made).find("\"title\"")),
            R"("title":"Later","status":"done","position":5120,"archived":false,"created_at_unix_ms":7,)"
            R"("updated_at_unix_ms":7,"builtin":false})");
  // Before the first column, again and again: ever smaller positions.
  const std::string a = create("A", "todo", todo_);
  const std::string b = create("B", "todo", a);
  create("C", "todo", b);
  // Thirty characters cover exactly these four entries, without the space after the last.
  EXPECT_EQ(board().substr(0, 30), "C@-2048 B@-1024 A@0 To do@1024");
  reopen();
  EXPECT_EQ(board().substr(0, 30), "C@-2048 B@-1024 A@0 To do@1024");
  (void)waiting;
}

TEST_F(ColumnCommands, NoRoomRenumbersOnlyWhatChanges) {
  // Columns at 1024 ("To do") and 1025: placing between them renumbers.
  const std::string x = create("X", "todo", doing_);   // 1536
  const std::string y = create("Y", "todo", x);        // 1280
  const std::string z = create("Z", "todo", y);        // 1152
  // Follows the position of the column named by last, starting with Z.
  std::int64_t position = 1152;
  std::string last = z;
  // Runs 1088, 1056, 1040, 1032, 1028, 1026, 1025: seven columns, the last directly after "To do"
  // with no whole number between them.
  while (position > 1025) {  // halve the gap down to nothing
    last = create("W", "todo", last);
    position = (1024 + position) / 2;
  }
  const std::string before = rows();
  const auto placed = ok(columns(R"({"action":"create","title":"N","status":"done","before_id":")" + last +
                                 R"(","now_ms":77})"));
  // The new column is second on the board, so renumbering in steps of 1024 gives it 2048.
  EXPECT_EQ(*placed.find("position")->to_i64(), 2048);
  const auto list = ok(columns(R"({"action":"list"})"));
  std::int64_t expected = 1024;
  for (const auto& column : list.find("columns")->as_array()) {
    EXPECT_EQ(*column.find("position")->to_i64(), expected) << written(column);
    expected += 1024;
  }
  // "To do" already held 1024: it was not written.
  EXPECT_EQ(rows().find(todo_), std::string::npos);
  // Other rows did change, so the missing "To do" row is not merely the result of nothing being
  // written.
  EXPECT_NE(rows(), before);
}

// A command states what its sender last saw. If that is out of date the answer is a conflict,
// unless the wanted value is already in place. The refusals come first, so that one comparison of
// the rows covers them all.
TEST_F(ColumnCommands, StaleViewsConflictAndDoneChangesAnswerUnchanged) {
  const std::string before = rows();
  // A built-in column is never archived.
  EXPECT_EQ(error_of(columns(R"({"action":"archive","id":")" + done_ + R"(","before":false,"archived":true,"now_ms":1})")),
            EngineError::InvalidConfig);
  EXPECT_EQ(error_of(columns(move(todo_, 1000))), EngineError::Conflict);
  EXPECT_EQ(error_of(columns(R"({"action":"rename","id":")" + todo_ + R"(","before":"Todo","value":"Backlog","now_ms":1})")),
            EngineError::Conflict);
  // Spaces are trimmed from a title, so this one ends up empty.
  EXPECT_EQ(error_of(columns(R"({"action":"rename","id":")" + todo_ + R"(","before":"To do","value":"  ","now_ms":1})")),
            EngineError::InvalidConfig);
  EXPECT_EQ(error_of(columns(R"({"action":"rename","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","before":"a","value":"b","now_ms":1})")),
            EngineError::NotFound);
  // An unknown before_id is a conflict, whereas an unknown id of the column itself is not found.
  EXPECT_EQ(error_of(columns(move(todo_, 1024, "7d444840-9dc0-41d1-b245-5ffdce74fad2"))), EngineError::Conflict);
  EXPECT_EQ(rows(), before);

  // Renaming a built-in stores it under its own id, in its place.
  const auto renamed = ok(columns(R"({"action":"rename","id":")" + todo_ + R"(","before":"To do","value":" Backlog ","now_ms":3})"));
  EXPECT_EQ(renamed.find("title")->as_string(), "Backlog");
  EXPECT_TRUE(renamed.find("builtin")->as_bool());
  // Already renamed: unchanged, even from an old view.
  const std::string stored = rows();
  // The whole answer matches, updated time included, so now_ms 4 was not taken over.
  EXPECT_EQ(written(ok(columns(R"({"action":"rename","id":")" + todo_ + R"(","before":"Old","value":"Backlog","now_ms":4})"))),
            written(renamed));
  EXPECT_EQ(rows(), stored);

  const std::string mine = create("Mine");
  const std::string archive = R"({"action":"archive","id":")" + mine + R"(","before":false,"archived":true,"now_ms":6})";
  const auto archived = ok(columns(archive));
  EXPECT_TRUE(archived.find("archived")->as_bool());
  EXPECT_EQ(written(ok(columns(archive))), written(archived));
  // Taken out of the archive and put back, so that the column is archived for the placing checks
  // below.
  EXPECT_EQ(error_of(columns(R"({"action":"archive","id":")" + mine + R"(","before":true,"archived":false,"now_ms":6})")),
            std::nullopt);
  EXPECT_EQ(error_of(columns(R"({"action":"archive","id":")" + mine + R"(","before":false,"archived":true,"now_ms":6})")),
            std::nullopt);
  // An archived column takes no part in placing.
  EXPECT_EQ(error_of(columns(move(mine, 4096))), EngineError::Conflict);
  EXPECT_EQ(error_of(columns(move(todo_, 1024, mine))), EngineError::Conflict);
  // Before itself: unchanged.
  EXPECT_EQ(*ok(columns(move(todo_, 1024, todo_))).find("position")->to_i64(), 1024);
  // Without before_id the column goes last: 3072 + 1024 = 4096. The archived column already holds
  // 4096 and is not counted, or the result would be 5120.
  EXPECT_EQ(*ok(columns(move(todo_, 1024))).find("position")->to_i64(), 4096);
  EXPECT_EQ(board().substr(0, 27), "In progress@2048 Done@3072 ");
  // Searched for rather than compared by place, because the archived column shares position 4096.
  EXPECT_NE(board().find("Backlog@4096"), std::string::npos);
}

TEST_F(ColumnCommands, SavesNeedFreeSpaceAndAStillCounter) {
  const std::string before = rows();
  // 2^62 bytes is far more than a disk has free, so the save fails for lack of space.
  store_->config.minimum_free_storage_bytes = std::uint64_t{1} << 62;
  EXPECT_EQ(error_of(columns(R"({"action":"create","title":"A","status":"todo","now_ms":1})")),
            EngineError::StoragePressure);
  store_->config.minimum_free_storage_bytes = 0;
  // Held priority alone does not stop a user's change; a moving counter does.
  capture_priority::set(true);
  EXPECT_EQ(error_of(columns(R"({"action":"create","title":"A","status":"todo","now_ms":1})")), std::nullopt);
  capture_priority::set(false);
  const std::string after = rows();
  // Priority now turns on while the command is running, at the third check, instead of being held
  // from the start.
  capture_priority::testing::flip_at_check(3, true);
  EXPECT_EQ(error_of(columns(R"({"action":"create","title":"B","status":"todo","now_ms":1})")),
            EngineError::CapturePriority);
  // This state lives outside the fixture, so it must be put back for later tests. The check above
  // is an EXPECT, which lets this run even after a failure.
  capture_priority::testing::clear();
  capture_priority::set(false);
  // The refused "B" left no row, while the last check shows that "A" was stored.
  EXPECT_EQ(rows(), after);
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace zelvan::test_support
