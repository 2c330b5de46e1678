// Test support: a notebook opened through the engine's C interface, and
// the calls a test makes on it as a caller would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "zelvan_notebook.h"

namespace zelvan::test_support {

// Takes ownership of a string the engine returned: the text is copied before it is freed, and null
// becomes an empty string.
inline std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

// Text that does not parse marks the test as failed but lets it go on with a default value.
inline core::json::Value parse(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value();
}

inline std::string text_of(const core::json::Value& value) { return *core::json::write(value); }

class EngineCallsTest : public ::testing::Test {
 protected:
  using Value = core::json::Value;
  static constexpr std::uint8_t kKeyFill = 7;

  void SetUp() override { open(); }
  void TearDown() override { take(zelvan_close()); }

  // `config_` is pasted in unquoted, so it must itself be JSON text. A refused open is a fatal
  // failure, with the engine's answer as its message.
  void open() {
    const std::string request = R"({"root":")" + folder_.path().string() + R"(","key_base64":")" +
                                core::text::encode_base64(key_of(kKeyFill)) + R"(","config":)" + config_ + "}";
    const std::string opened = take(zelvan_open(request.c_str()));
    ASSERT_NE(opened.find(R"("ok":true)"), std::string::npos) << opened;
  }
  // Keeps the folder and the key, so the same notebook is opened again, with whatever `config_`
  // holds by then.
  void reopen() {
    take(zelvan_close());
    open();
  }

  Value raw(const std::string& command) { return parse(take(zelvan_call(command.c_str()))); }
  // The "data" of a command that must succeed.
  Value ok(const std::string& command) {
    Value answer = raw(command);
    // Does not stop the test; an answer without "data" gives a default value to the caller.
    EXPECT_EQ(answer.find("ok") ? *answer.find("ok") : Value(), Value(true)) << command << " -> " << text_of(answer);
    const Value* data = answer.find("data");
    return data != nullptr ? *data : Value();
  }
  // The error code of a command that must fail.
  std::string code(const std::string& command) {
    Value answer = raw(command);
    const Value* error = answer.find("error");
    // A command that succeeds against expectation yields "ok: " and its answer, which matches no
    // error code and shows up in the failed comparison.
    if (error == nullptr) return "ok: " + text_of(answer);
    return error->find("code")->as_string();
  }
  Value docs(const std::string& inner) { return ok(R"({"op":"documents","command":)" + inner + "}"); }
  std::string docs_code(const std::string& inner) { return code(R"({"op":"documents","command":)" + inner + "}"); }

  // The title goes into the JSON as it stands, so it must not hold quotes or backslashes; the same
  // goes for the text in add_text.
  std::string new_document(const std::string& title = "Page", std::int64_t now = 100) {
    return docs(R"({"op":"create","title":")" + title + R"(","now_ms":)" + std::to_string(now) + "}")
        .find("id")
        ->as_string();
  }
  Value add_text(const std::string& document, const std::string& text, std::int64_t now = 200) {
    return docs(R"({"op":"add_text","id":")" + document + R"(","text":")" + text + R"(","now_ms":)" +
                std::to_string(now) + "}");
  }
  // A statement run on the notebook file beside the engine's connection.
  void alter(sql::Sql statement, sql::Params params = {}) {
    // A connection of its own, closed on return, so the change reaches the file without passing
    // through the engine's calls.
    auto db = sql::open_connection((folder_.path() / "notebook.sqlite3").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql::execute(*db, statement, params));
  }
  // The one integer a query selects.
  std::int64_t count(sql::Sql query, sql::Params params = {}) {
    auto db = sql::open_connection((folder_.path() / "notebook.sqlite3").string());
    EXPECT_TRUE(db);
    auto row = sql::query_row<std::int64_t>(*db, query, params);
    EXPECT_TRUE(row);
    // -1 is a result that COUNT(*) cannot give, so a failed query is not taken for an empty table.
    return row ? std::get<0>(*row) : -1;
  }
  std::string dump(std::initializer_list<sql::Sql> queries) {
    auto db = sql::open_connection((folder_.path() / "notebook.sqlite3").string());
    EXPECT_TRUE(db);
    return dump_rows(*db, queries);
  }

  std::string config_ = "{}";  // the "config" of the open request
  // Destroyed with the fixture, after TearDown has closed the engine that uses it.
  TempFolder folder_{"engine-calls"};
};

}  // namespace zelvan::test_support
