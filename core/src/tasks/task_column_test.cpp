/*
 * Checks how stored columns join the three built-in ones, which columns count as valid and which
 * column a task is shown in. The helpers build small inputs and flatten a list to "title@position"
 * strings, so that one comparison covers both content and order. The last test goes through JSON
 * text instead, to fix the written form and what the reader refuses.
 */
#include "tasks/task_column.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::tasks {
namespace {

// Only the last byte is set, so these ids sort by n and come before the "To do" column's id, which
// starts with byte 3f.
Uuid uuid_n(std::uint8_t n) {
  Uuid id{};
  id[15] = n;
  return id;
}

TaskColumn column(Uuid id, std::int64_t position, TaskStatus status = TaskStatus::Todo) {
  TaskColumn c;
  c.id = id;
  c.title = "Mine";
  c.status = status;
  c.position = position;
  return c;
}

std::vector<std::string> titles_and_positions(const std::vector<TaskColumn>& columns) {
  std::vector<std::string> out;
  for (const TaskColumn& c : columns) out.push_back(c.title + "@" + std::to_string(c.position));
  return out;
}

TEST(TaskColumns, BuiltInsAreFixedDistinctAndOrdered) {
  const auto columns = column_list({});
  EXPECT_EQ(titles_and_positions(columns),
            (std::vector<std::string>{"To do@1024", "In progress@2048", "Done@3072"}));
  EXPECT_EQ(domain::format_uuid(default_column_id(TaskStatus::Todo)), "3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0001");
  EXPECT_NE(default_column_id(TaskStatus::Todo), default_column_id(TaskStatus::Done));
  for (const TaskColumn& c : columns) {
    EXPECT_TRUE(is_default_column(c.id));
    EXPECT_EQ(default_column_id(c.status), c.id);
    EXPECT_TRUE(column_is_valid(c));
  }
  EXPECT_FALSE(is_default_column(uuid_n(1)));
}

TEST(TaskColumns, StoredColumnsReplaceBuiltInsOrJoinInPositionThenIdOrder) {
  // Carries a built-in id, so it takes the place of "To do" instead of adding an entry: three
  // built-ins and three other stored columns give six, not seven.
  TaskColumn renamed = column(default_column_id(TaskStatus::Todo), 1024);
  renamed.title = "Backlog";
  const auto columns =
      column_list({column(uuid_n(9), 2048), column(uuid_n(2), 2048), renamed, column(uuid_n(5), -1)});
  EXPECT_EQ(titles_and_positions(columns), (std::vector<std::string>{"Mine@-1", "Backlog@1024", "Mine@2048",
                                                                      "Mine@2048", "In progress@2048", "Done@3072"}));
  // Equal positions go by id bytes: 00..02, 00..09, then the built-in 3f...
  EXPECT_EQ(columns[2].id, uuid_n(2));
  EXPECT_EQ(columns[3].id, uuid_n(9));
  EXPECT_EQ(columns[4].id, default_column_id(TaskStatus::InProgress));
}

TEST(TaskColumns, Invariants) {
  TaskColumn c = column(uuid_n(1), 0);
  // 1024 bytes still pass; the push_back below makes 1025, the first length refused.
  c.title = std::string(kMaxColumnTitleBytes, 'a');
  EXPECT_TRUE(column_is_valid(c));
  c.title.push_back('a');
  EXPECT_FALSE(column_is_valid(c));
  c.title = " \t";
  EXPECT_FALSE(column_is_valid(c));
  c.title = "t";
  // Archiving is allowed because uuid_n(1) is no built-in id; the same flag on a built-in column
  // fails below.
  c.archived = true;
  EXPECT_TRUE(column_is_valid(c));
  TaskColumn builtin = column_list({})[2];
  builtin.archived = true;
  EXPECT_FALSE(column_is_valid(builtin));
  builtin.archived = false;
  builtin.status = TaskStatus::Todo;
  EXPECT_FALSE(column_is_valid(builtin));
}

TEST(TaskColumns, EffectiveColumnOfATask) {
  TaskColumn archived = column(uuid_n(1), 10);
  archived.archived = true;
  const auto columns = column_list({archived, column(uuid_n(2), 20), column(uuid_n(3), 30, TaskStatus::Done)});
  TaskRecord task;
  task.status = TaskStatus::Todo;
  const Uuid todo = default_column_id(TaskStatus::Todo);
  struct Case {
    std::optional<Uuid> column_id;
    Uuid shown;
  };
  const Case cases[] = {
      {std::nullopt, todo}, {uuid_n(1), todo}, {uuid_n(2), uuid_n(2)}, {uuid_n(3), todo}, {uuid_n(4), todo}};
  for (const Case& c : cases) {
    task.column_id = c.column_id;
    EXPECT_EQ(task_column_id(task, columns), c.shown);
  }
}

TEST(TaskColumns, RecordKeepsExtraAndRefusesRepeats) {
  // The id is upper case without hyphens and "z" comes before "a"; writing gives the lower case
  // hyphenated id and the extra members sorted by name.
  auto read = read_column_text(R"({"id":"3F6C1A528D0E4B7A9C215E4F7A1B0001","title":"T","status":"done",)"
                               R"("position":-3,"archived":false,"created_at_unix_ms":1,"updated_at_unix_ms":2,)"
                               R"("z":1,"a":true})");
  ASSERT_TRUE(read);
  EXPECT_EQ(column_to_text(*read),
            R"({"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0001","title":"T","status":"done","position":-3,)"
            R"("archived":false,"created_at_unix_ms":1,"updated_at_unix_ms":2,"a":true,"z":1})");
  // Lacks updated_at_unix_ms, and one missing member is enough to fail.
  EXPECT_FALSE(read_column_text(R"({"id":"3F6C1A528D0E4B7A9C215E4F7A1B0001","title":"T","status":"done",)"
                                R"("position":-3,"archived":false,"created_at_unix_ms":1})"));
  // Position 1 is just after the opening brace, so the text now names "z" twice.
  EXPECT_FALSE(read_column_text(column_to_text(*read).insert(1, R"("z":0,)")));
}

}  // namespace
}  // namespace core::tasks
