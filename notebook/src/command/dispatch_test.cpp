/*
 * Runs commands the whole way from JSON text: each test decodes a text, moves the command into
 * dispatch_command and checks the answer. The account session test opens a notebook in a temporary
 * folder, while the other two pass a default-constructed store, so they also pin down that those
 * ops work without an open notebook.
 */
#include <gtest/gtest.h>

#include "command/decode.h"
#include "command/dispatch.h"
#include "json/testing/json_text.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan {
namespace {

// The account session family reaches its module: with nothing stored, load
// and clear both answer null.
TEST(Dispatch, AccountSessionCommandsReachTheirModule) {
  // Declared before the store so that it is destroyed after it; the store is closed before its
  // folder goes away.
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
  // The exact count makes an extra key fail the test too, not just a missing one.
  ASSERT_EQ(answer->as_object().size(), 2u);
  EXPECT_TRUE(answer->find("prompt")->is_string());
  EXPECT_TRUE(answer->find("schema")->is_object());
}

// attach_sources needs no notebook state: one model answer for each source
// chunk, answered as the list of draft-notes texts, or the first failure.
TEST(Dispatch, AttachSourcesPairsEachDraftWithItsChunk) {
  NotebookStore store;
  const std::string chunk = R"({"segments":[{"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","text":"Ship it."}]})";
  // A JSON string whose content is itself JSON, hence the escaped quotes. It names no evidence, so
  // any evidence in the answer was added by the op.
  const std::string draft = R"("{\"title\":\"Plan\",\"summary\":[{\"text\":\"Ship\"}]}")";
  struct Case {
    std::string command;
    std::optional<EngineError::Variant> failure;
  };
  // Matching counts are not enough: zero drafts for zero chunks is refused as well. The third case
  // has one of each but a chunk without segments, which gives a different error.
  const Case cases[] = {
      {R"({"op":"attach_sources","drafts":[],"chunks":[]})", EngineError::InvalidModelOutput},
      {R"({"op":"attach_sources","drafts":[)" + draft + "," + draft + R"(],"chunks":[)" + chunk + "]}",
       EngineError::InvalidModelOutput},
      {R"({"op":"attach_sources","drafts":[)" + draft + R"(],"chunks":[{"text":"no segments"}]})",
       EngineError::InvalidEvidence},
      {R"({"op":"attach_sources","drafts":[)" + draft + R"(],"chunks":[)" + chunk + "]}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto command = decode_command(c.command);
    ASSERT_TRUE(command) << c.command;
    auto answer = dispatch_command(store, std::move(*command));
    if (c.failure) {
      ASSERT_FALSE(answer) << c.command;
      EXPECT_EQ(answer.error().variant, *c.failure) << c.command;
      continue;
    }
    ASSERT_TRUE(answer) << c.command << ": " << answer.error().detail;
    ASSERT_TRUE(answer->is_array());
    ASSERT_EQ(answer->as_array().size(), 1u);
    const core::json::Value notes = core::json::testing::parsed(answer->as_array()[0].as_string());
    EXPECT_EQ(notes.find("title")->as_string(), "Plan");
    const core::json::Value& summary = notes.find("summary")->as_array().at(0);
    // The evidence is the id of the chunk's only segment, which shows that the draft was paired
    // with its chunk.
    EXPECT_EQ(core::json::testing::written(*summary.find("evidence")), R"(["7c9e6679-7425-40de-944b-e07fc1f90ae7"])");
  }
}

}  // namespace
}  // namespace zelvan
