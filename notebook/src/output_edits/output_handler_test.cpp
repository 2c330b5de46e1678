#include "output_edits/output_handler.h"

#include <gtest/gtest.h>

#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::output_edits {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using document_generation::DocumentGeneration;

class OutputCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    auto document = documents::create_document(*store_, "Doc", 1, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
  }
  DocumentGeneration output(std::uint8_t last_id_byte, std::int64_t created, const std::string& draft) {
    DocumentGeneration made;
    made.id = document_;
    made.id[0] ^= 0xff;
    made.id[15] = last_id_byte;
    made.document_id = document_;
    made.job_id = made.id;
    made.created_at_unix_ms = created;
    made.draft = *note_record::read_draft_notes(*core::json::parse(draft));
    EXPECT_TRUE(document_generation::save_generation(*store_, made));
    return made;
  }
  JsonResult run(OutputCommand command) { return run_command(*store_, command); }
  JsonResult select(std::optional<Uuid> id) { return run({output_action::Select{document_, id}}); }

  test_support::TempFolder folder_{"output-commands"};
  std::unique_ptr<NotebookStore> store_;
  Uuid document_{};
};

TEST_F(OutputCommands, GetAndSelectReportTheOutputInForceAndThePin) {
  auto empty = run({output_action::Get{document_}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->find("output")->is_null());
  EXPECT_EQ(*empty->find("automatic"), Value(true));
  EXPECT_TRUE(empty->find("selected_revision_id")->is_null());

  const auto older = output(1, 10, R"({"title":"Old"})");
  const auto newer = output(2, 20, R"({"title":"New"})");
  EXPECT_EQ(*run({output_action::Get{document_}})->find("output")->find("id"), Value(format_uuid(newer.id)));

  auto pinned = select(older.id);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned->find("output")->find("id"), Value(format_uuid(older.id)));
  EXPECT_EQ(*pinned->find("automatic"), Value(false));
  EXPECT_EQ(*pinned->find("selected_revision_id"), Value(format_uuid(older.id)));

  Uuid missing = older.id;
  missing[15] = 9;
  auto refused = select(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::NotFound);
  EXPECT_EQ(*run({output_action::Get{document_}})->find("selected_revision_id"), Value(format_uuid(older.id)));

  auto automatic = select(std::nullopt);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(*automatic->find("automatic"), Value(true));
  EXPECT_TRUE(automatic->find("selected_revision_id")->is_null());
  EXPECT_EQ(*automatic->find("output")->find("id"), Value(format_uuid(newer.id)));

  Uuid unknown = document_;
  unknown[15] ^= 1;
  EXPECT_EQ(run({output_action::Get{unknown}}).error().variant, EngineError::NotFound);
}

TEST_F(OutputCommands, CompareListsTheFieldsThatDifferInTheirComparableForm) {
  const auto left = output(1, 10,
                           R"({"title":"T","summary":[{"text":"a","evidence":["x"]}],)"
                           R"("actions":[{"task":"Do","owner":"Ann","evidence":["x"]}]})");
  // Other evidence and members do not count; an added question does.
  const auto right = output(2, 10,
                            R"({"title":"T","summary":[{"text":"a","evidence":["y"],"extra":1}],)"
                            R"("actions":[{"task":"Do","owner":"Ann","evidence":[]}],)"
                            R"("questions":[{"text":"Why?"}]})");
  const auto retitled = output(3, 10, R"({"title":"U","summary":[{"text":"a"}],"actions":[{"task":"Do"}]})");
  const auto changed = [&](const Uuid& a, const Uuid& b) {
    auto result = run({output_action::Compare{document_, a, b}});
    EXPECT_TRUE(result);
    return result ? *result->find("changed_fields") : Value();
  };
  EXPECT_EQ(changed(left.id, left.id), Value::array());
  EXPECT_EQ(changed(left.id, right.id), *core::json::parse(R"(["questions"])"));
  EXPECT_EQ(changed(left.id, retitled.id), *core::json::parse(R"(["title","actions"])"));
  auto both = run({output_action::Compare{document_, left.id, right.id}});
  EXPECT_EQ(*both->find("left")->find("id"), Value(format_uuid(left.id)));
  EXPECT_EQ(*both->find("right")->find("id"), Value(format_uuid(right.id)));

  Uuid missing = left.id;
  missing[15] = 9;
  EXPECT_EQ(run({output_action::Compare{document_, left.id, missing}}).error().variant, EngineError::NotFound);
}

TEST_F(OutputCommands, EditsBecomeAPinnedUserRevisionOrChangeNothing) {
  const auto base = output(1, 10,
                           R"({"title":"T","summary":[{"text":"a","evidence":["x"]}],)"
                           R"("outline":[{"text":"topic","children":[]}],"outline_origin":"derived_categories_v1"})");
  const auto patch = [](const std::string& text) {
    std::map<std::string, documents::OutputFieldChange> changes;
    const Value parsed = *core::json::parse(text);
    for (const auto& member : parsed.as_object()) {
      changes[member.name] = {*member.value.find("before"), *member.value.find("value")};
    }
    return changes;
  };
  const auto edit = [&](const std::string& text) { return run({output_action::Edit{document_, patch(text), 99}}); };
  const auto revisions = [&] {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||hex(payload) FROM document_generations")});
  };
  const std::string before_rows = revisions();

  // Values equal to the current ones are skipped before "before" is looked at.
  auto same = edit(R"({"title":{"before":"stale","value":"T"}})");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same->find("automatic"), Value(true));
  struct Case {
    const char* patch;
    EngineError error;
  };
  for (const Case& c : {Case{R"({"owner":{"before":"","value":"x"}})", EngineError::InvalidConfig},
                        Case{R"({"summary":{"before":[],"value":"text"}})", EngineError::InvalidConfig},
                        Case{R"({"title":{"before":"T","value":5}})", EngineError::Json},
                        Case{R"({"decisions":{"before":[],"value":["d"]},"title":{"before":"old","value":"New"}})",
                             EngineError::Conflict}}) {
    auto refused = edit(c.patch);
    ASSERT_FALSE(refused) << c.patch;
    EXPECT_EQ(refused.error().variant, c.error) << c.patch;
  }
  EXPECT_EQ(revisions(), before_rows);

  auto edited = edit(R"({"actions":{"before":[],"value":["Call Ann"]},)"
                     R"("outline":{"before":[{"text":"topic"}],"value":[{"text":"mine","children":["c"]}]}})");
  ASSERT_TRUE(edited) << edited.error().detail;
  const Value& revision = *edited->find("output");
  EXPECT_EQ(*edited->find("automatic"), Value(false));
  EXPECT_EQ(*edited->find("selected_revision_id"), *revision.find("id"));
  EXPECT_NE(*revision.find("id"), Value(format_uuid(base.id)));
  EXPECT_EQ(*revision.find("origin"), Value("user"));
  EXPECT_EQ(*revision.find("parent_revision_id"), Value(format_uuid(base.id)));
  EXPECT_EQ(*revision.find("edited_fields"), *core::json::parse(R"(["actions","outline"])"));
  EXPECT_EQ(*revision.find("created_at_unix_ms"), Value(99));
  const Value& draft = *revision.find("draft");
  EXPECT_EQ(*draft.find("actions")->as_array()[0].find("task"), Value("Call Ann"));
  EXPECT_EQ(*draft.find("outline")->as_array()[0].find("children")->as_array()[0].find("text"), Value("c"));
  EXPECT_EQ(draft.find("outline_origin"), nullptr);
  EXPECT_EQ(*draft.find("summary"), *core::json::parse(R"([{"text":"a","evidence":["x"]}])"));
}

}  // namespace
}  // namespace zelvan::output_edits
