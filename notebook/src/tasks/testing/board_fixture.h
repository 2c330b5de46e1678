// A fresh notebook for the task and column commands, run as the engine runs
// them: the request read whole, then dispatched.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/decode.h"
#include "command/dispatch.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::test_support {

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_notebook(folder_.path()); }
  void reopen() {
    store_.reset();
    store_ = open_notebook(folder_.path());
  }

  // The answer of a request; a request that does not read is Json.
  JsonResult run(std::string_view request) {
    auto command = decode_command(request);
    if (!command) return engine_failure(EngineError::Json, command.error().detail);
    return dispatch_command(*store_, std::move(*command));
  }
  JsonResult tasks(std::string_view command) { return run(R"({"op":"tasks","command":)" + std::string(command) + "}"); }
  JsonResult columns(std::string_view command) {
    return run(R"({"op":"task_columns","command":)" + std::string(command) + "}");
  }
  // The data of a command that must succeed.
  core::json::Value ok(const JsonResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().detail);
    return result ? *result : core::json::Value();
  }
  // None for a success.
  static std::optional<EngineError::Variant> error_of(const JsonResult& result) {
    if (result) return std::nullopt;
    return result.error().variant;
  }
  static std::string text_of(const core::json::Value& value) { return *core::json::write(value); }

  // Every stored task and column row, to show that a refusal changed none.
  std::string rows() {
    return dump_rows(store_->db, {sql::Sql("SELECT id||'|'||hex(payload) FROM tasks ORDER BY id"),
                                  sql::Sql("SELECT id||'|'||hex(payload) FROM task_columns ORDER BY id")});
  }

  TempFolder folder_{"board"};
  std::unique_ptr<NotebookStore> store_;
};

}  // namespace zelvan::test_support
