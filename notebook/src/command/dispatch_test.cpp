#include <gtest/gtest.h>

#include "command/decode.h"
#include "command/dispatch.h"

namespace zelvan {
namespace {

// Operations whose module this engine build does not have are refused as
// such, never answered with empty success.
TEST(Dispatch, OperationsWithoutTheirModuleAreUnsupported) {
  NotebookStore store;
  for (const char* text : {R"({"op":"notes_contract"})", R"({"op":"translation","command":{"action":"view"}})", R"({"op":"export_markdown","id":"x"})"}) {
    auto command = decode_command(text);
    ASSERT_TRUE(command) << text;
    auto answer = dispatch_command(store, std::move(*command));
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error().variant, EngineError::UnsupportedVersion) << text;
  }
}

}  // namespace
}  // namespace zelvan
