#include <gtest/gtest.h>

#include "command/decode.h"
#include "command/dispatch.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan {
namespace {

// The account session family reaches its module: with nothing stored, load
// and clear both answer null.
TEST(Dispatch, AccountSessionCommandsReachTheirModule) {
  test_support::TempFolder folder("dispatch");
  auto store = test_support::open_notebook(folder.path());
  ASSERT_TRUE(store);
  for (const char* text : {R"({"op":"account_session","command":{"action":"load"}})",
                           R"({"op":"account_session","command":{"action":"clear"}})"}) {
    auto command = decode_command(text);
    ASSERT_TRUE(command) << text;
    auto answer = dispatch_command(*store, std::move(*command));
    ASSERT_TRUE(answer) << text << ": " << answer.error().detail;
    EXPECT_TRUE(answer->is_null()) << text;
  }
}

// The notes contract needs no notebook state: the instructions and the schema.
TEST(Dispatch, NotesContractAnswersPromptAndSchema) {
  NotebookStore store;
  auto command = decode_command(R"({"op":"notes_contract"})");
  ASSERT_TRUE(command);
  auto answer = dispatch_command(store, std::move(*command));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->as_object().size(), 2u);
  EXPECT_TRUE(answer->find("prompt")->is_string());
  EXPECT_TRUE(answer->find("schema")->is_object());
}

}  // namespace
}  // namespace zelvan
