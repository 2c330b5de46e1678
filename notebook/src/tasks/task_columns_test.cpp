#include "tasks/task_columns.h"

#include <gtest/gtest.h>

#include <string>

#include "json/write.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::task_columns {
namespace {

using core::domain::format_uuid;
using core::tasks::default_column_id;
using core::tasks::TaskStatus;
using test_support::open_notebook;
using test_support::TempFolder;

std::string text_of(const core::json::Value& value) { return *core::json::write(value); }

class TaskColumnStore : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_notebook(folder_.path()); }
  void reopen() {
    store_.reset();
    store_ = open_notebook(folder_.path());
  }
  TempFolder folder_{"task-columns"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(TaskColumnStore, FreshNotebookListsTheBuiltIns) {
  auto list = list_columns(*store_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreadable, 0u);
  EXPECT_EQ(text_of(columns_to_json(list->columns)),
            R"([{"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0001","title":"To do","status":"todo","position":1024,)"
            R"("archived":false,"created_at_unix_ms":0,"updated_at_unix_ms":0,"builtin":true},)"
            R"({"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0002","title":"In progress","status":"in_progress",)"
            R"("position":2048,"archived":false,"created_at_unix_ms":0,"updated_at_unix_ms":0,"builtin":true},)"
            R"({"id":"3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0003","title":"Done","status":"done","position":3072,)"
            R"("archived":false,"created_at_unix_ms":0,"updated_at_unix_ms":0,"builtin":true}])");
}

TEST_F(TaskColumnStore, StoredColumnsSurviveReopenAndReplaceBuiltIns) {
  TaskColumn renamed = *load_column(*store_, default_column_id(TaskStatus::Todo));
  renamed.title = "Backlog";
  renamed.extra["builtin"] = core::json::Value(false);  // the computed flag wins
  ASSERT_TRUE(save_column(*store_, renamed));
  TaskColumn mine;
  mine.id[15] = 1;
  mine.title = "Waiting";
  mine.position = 4096;
  ASSERT_TRUE(save_column(*store_, mine));
  reopen();
  auto list = list_columns(*store_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->columns.size(), 4u);
  EXPECT_EQ(list->columns[0].title, "Backlog");
  EXPECT_EQ(list->columns[3], mine);
  EXPECT_EQ(column_to_json(list->columns[0]).find("builtin")->as_bool(), true);
  EXPECT_EQ(column_to_json(mine).find("builtin")->as_bool(), false);
  EXPECT_EQ(*load_column(*store_, mine.id), mine);
  Uuid unknown{};
  unknown[15] = 2;
  EXPECT_EQ(load_column(*store_, unknown).error().variant, EngineError::NotFound);
}

TEST_F(TaskColumnStore, InvalidColumnsAreRefusedAndDamagedRowsPassedOver) {
  TaskColumn done = *load_column(*store_, default_column_id(TaskStatus::Done));
  done.archived = true;
  EXPECT_EQ(save_column(*store_, done).error().variant, EngineError::InvalidConfig);
  auto count = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT count(*) FROM task_columns"), {});
  EXPECT_EQ(std::get<0>(*count), 0);

  // Such a row found anyway is passed over; the built-in stays in place.
  const std::string text = core::tasks::column_to_text(done);
  auto sealed = vault::seal_payload(*store_->vault, core::tasks::column_associated_data(done.id),
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO task_columns VALUES (?1,?2)"),
                           {format_uuid(done.id), *sealed}));
  auto list = list_columns(*store_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreadable, 1u);
  EXPECT_FALSE(list->columns[2].archived);
  EXPECT_EQ(load_column(*store_, done.id).error().variant, EngineError::InvalidConfig);
}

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
  task.extra["location"] = core::json::Value(1);
  const auto view = tasks::task_to_json(task, columns);
  EXPECT_EQ(view.find("effective_column_id")->as_string(), format_uuid(default_column_id(TaskStatus::Todo)));
  EXPECT_TRUE(view.find("column_unavailable")->as_bool());
  EXPECT_EQ(text_of(*view.find("location")),
            R"({"status":"todo","column_id":"00000000-0000-0000-0000-000000000001","position":5})");
  task.column_id.reset();
  EXPECT_FALSE(tasks::task_to_json(task, columns).find("column_unavailable")->as_bool());
}

}  // namespace
}  // namespace zelvan::task_columns
