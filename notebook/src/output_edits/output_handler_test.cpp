/*
 * Runs output commands against a real notebook store in a temporary folder and checks both the
 * answers and the stored rows. The fixture creates a document, output saves generations for it
 * directly, and run, edit and select send commands through run_command. Comparing dumps of the
 * generation rows from before and after an edit shows whether it wrote anything. The tests cover
 * the pin, comparison, edits with their conflicts, the derived outline and the resolved sources.
 */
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
using core::json::Array;
using core::json::Value;
using document_generation::DocumentGeneration;

// The helpers act on document_, so a test that assigns another id to it turns output, edit and
// select to that document.
class OutputCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use store_
    // without a check.
    ASSERT_TRUE(store_);
    auto document = documents::create_document(*store_, "Doc", 1, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
  }
  // Saves a generation under a predictable id. Within one document the ids differ only in the last
  // byte, so each call for the same document needs its own last_id_byte.
  DocumentGeneration output(std::uint8_t last_id_byte, std::int64_t created, const std::string& draft,
                            const std::string& sources = "{}") {
    DocumentGeneration made;
    made.id = document_;
    // Inverting the first byte keeps the id apart from the document's own, whatever last byte is
    // chosen.
    made.id[0] ^= 0xff;
    made.id[15] = last_id_byte;
    made.document_id = document_;
    made.job_id = made.id;
    made.created_at_unix_ms = created;
    made.draft = *note_record::read_draft_notes(*core::json::parse(draft));
    made.sources = *core::json::parse(sources);
    EXPECT_TRUE(document_generation::save_generation(*store_, made));
    return made;
  }
  JsonResult run(OutputCommand command) { return run_command(*store_, command); }
  // Builds the map directly, without decode_output_command. Each member of the text must hold both
  // "before" and "value", since both are dereferenced.
  static std::map<std::string, documents::OutputFieldChange> patch(const std::string& text) {
    std::map<std::string, documents::OutputFieldChange> changes;
    const Value parsed = *core::json::parse(text);
    for (const auto& member : parsed.as_object()) {
      changes[member.name] = {*member.value.find("before"), *member.value.find("value")};
    }
    return changes;
  }
  // The 99 is the time of the edit, which a written revision shows as created_at_unix_ms.
  JsonResult edit(const std::string& text) { return run({output_action::Edit{document_, patch(text), 99}}); }
  // Id and payload of the generation rows as text: equal dumps mean that no generation was added,
  // removed or rewritten. The pin is not part of it.
  std::string revisions() const {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||hex(payload) FROM document_generations")});
  }
  // A text block of the document, as a generated output names it among its sources.
  std::string block_source(const std::string& text) {
    auto block = documents::add_text_block(*store_, document_, text, 2);
    EXPECT_TRUE(block);
    // Gives the id and version as stored, so the same text can serve as an input's source and as
    // the expected resolved source.
    return R"({"block_id":")" + format_uuid(block->id) + R"(","block_version":)" + std::to_string(block->version) +
           "}";
  }
  JsonResult select(std::optional<Uuid> id) { return run({output_action::Select{document_, id}}); }

  // Declared before store_, because members are destroyed in reverse order: the store goes first,
  // while its folder still exists.
  test_support::TempFolder folder_{"output-commands"};
  std::unique_ptr<NotebookStore> store_;
  Uuid document_{};
};

TEST_F(OutputCommands, GetAndSelectReportTheOutputInForceAndThePin) {
  // A document without any generation is no error; its state has a null output and counts as
  // automatic.
  auto empty = run({output_action::Get{document_}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->find("output")->is_null());
  EXPECT_EQ(*empty->find("automatic"), Value(true));
  EXPECT_TRUE(empty->find("selected_revision_id")->is_null());

  const auto older = output(1, 10, R"({"title":"Old"})");
  const auto newer = output(2, 20, R"({"title":"New"})");
  // Created at 20 against 10, the newer output is in force as long as nothing is pinned.
  EXPECT_EQ(*run({output_action::Get{document_}})->find("output")->find("id"), Value(format_uuid(newer.id)));

  auto pinned = select(older.id);
  ASSERT_TRUE(pinned);
  // The pin puts the older output in force although a newer one exists.
  EXPECT_EQ(*pinned->find("output")->find("id"), Value(format_uuid(older.id)));
  EXPECT_EQ(*pinned->find("automatic"), Value(false));
  EXPECT_EQ(*pinned->find("selected_revision_id"), Value(format_uuid(older.id)));

  Uuid missing = older.id;
  // The stored ids end in 1 and 2, so one ending in 9 names no generation.
  missing[15] = 9;
  auto refused = select(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::NotFound);
  // The refused select left the earlier pin in place.
  EXPECT_EQ(*run({output_action::Get{document_}})->find("selected_revision_id"), Value(format_uuid(older.id)));

  auto automatic = select(std::nullopt);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(*automatic->find("automatic"), Value(true));
  EXPECT_TRUE(automatic->find("selected_revision_id")->is_null());
  // Without the pin the newest output is in force again, not the one pinned last.
  EXPECT_EQ(*automatic->find("output")->find("id"), Value(format_uuid(newer.id)));

  Uuid unknown = document_;
  // Flipping one bit gives an id that is sure to differ from the document's.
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
  // Differs from left in its title and in the owner that its action lacks. Its summary has the
  // same text without evidence, which is no difference.
  const auto retitled = output(3, 10, R"({"title":"U","summary":[{"text":"a"}],"actions":[{"task":"Do"}]})");
  const auto changed = [&](const Uuid& a, const Uuid& b) {
    auto result = run({output_action::Compare{document_, a, b}});
    EXPECT_TRUE(result);
    // EXPECT_TRUE does not leave the lambda, so a failed command must yield a null here instead of
    // being dereferenced.
    return result ? *result->find("changed_fields") : Value();
  };
  EXPECT_EQ(changed(left.id, left.id), Value::array());
  EXPECT_EQ(changed(left.id, right.id), *core::json::parse(R"(["questions"])"));
  // The names follow the handler's field order, title before actions.
  EXPECT_EQ(changed(left.id, retitled.id), *core::json::parse(R"(["title","actions"])"));
  auto both = run({output_action::Compare{document_, left.id, right.id}});
  EXPECT_EQ(*both->find("left")->find("id"), Value(format_uuid(left.id)));
  EXPECT_EQ(*both->find("right")->find("id"), Value(format_uuid(right.id)));

  Uuid missing = left.id;
  missing[15] = 9;
  // One missing side is enough to fail the comparison.
  EXPECT_EQ(run({output_action::Compare{document_, left.id, missing}}).error().variant, EngineError::NotFound);
}

TEST_F(OutputCommands, EditsBecomeAPinnedUserRevisionOrChangeNothing) {
  // The outline is marked as derived, so that the edit of it further down can show the marker
  // being removed.
  const auto base = output(1, 10,
                           R"({"title":"T","summary":[{"text":"a","evidence":["x"]}],)"
                           R"("outline":[{"text":"topic","children":[]}],"outline_origin":"derived_categories_v1"})");
  const std::string before_rows = revisions();

  // Values equal to the current ones are skipped before "before" is looked at.
  auto same = edit(R"({"title":{"before":"stale","value":"T"}})");
  ASSERT_TRUE(same);
  // A skipped edit creates no revision, so there is nothing to pin.
  EXPECT_EQ(*same->find("automatic"), Value(true));
  struct Case {
    const char* patch;
    EngineError error;
  };
  // In turn: a name that is not an output field, text in place of a list, a title the notes record
  // does not read, and a stale "before". In the last case decisions comes first by name and
  // passes, yet the conflict on the title must keep it from being stored.
  for (const Case& c : {Case{R"({"owner":{"before":"","value":"x"}})", EngineError::InvalidConfig},
                        Case{R"({"summary":{"before":[],"value":"text"}})", EngineError::InvalidConfig},
                        Case{R"({"title":{"before":"T","value":5}})", EngineError::Json},
                        Case{R"({"decisions":{"before":[],"value":["d"]},"title":{"before":"old","value":"New"}})",
                             EngineError::Conflict}}) {
    auto refused = edit(c.patch);
    ASSERT_FALSE(refused) << c.patch;
    EXPECT_EQ(refused.error().variant, c.error) << c.patch;
  }
  // Checked once after the loop, this covers the skipped edit and all the refused ones.
  EXPECT_EQ(revisions(), before_rows);

  // Bare strings stand for items here: "Call Ann" becomes an action's task and "c" the text of a
  // child. The outline's "before" leaves out the children, which equals the empty list stored.
  auto edited = edit(R"({"actions":{"before":[],"value":["Call Ann"]},)"
                     R"("outline":{"before":[{"text":"topic"}],"value":[{"text":"mine","children":["c"]}]}})");
  ASSERT_TRUE(edited) << edited.error().detail;
  const Value& revision = *edited->find("output");
  EXPECT_EQ(*edited->find("automatic"), Value(false));
  // An edit pins the revision it wrote, even though the document was on automatic until now.
  EXPECT_EQ(*edited->find("selected_revision_id"), *revision.find("id"));
  EXPECT_NE(*revision.find("id"), Value(format_uuid(base.id)));
  EXPECT_EQ(*revision.find("origin"), Value("user"));
  EXPECT_EQ(*revision.find("parent_revision_id"), Value(format_uuid(base.id)));
  // Ascending by name, as the patch map sorts them.
  EXPECT_EQ(*revision.find("edited_fields"), *core::json::parse(R"(["actions","outline"])"));
  EXPECT_EQ(*revision.find("created_at_unix_ms"), Value(99));
  const Value& draft = *revision.find("draft");
  EXPECT_EQ(*draft.find("actions")->as_array()[0].find("task"), Value("Call Ann"));
  EXPECT_EQ(*draft.find("outline")->as_array()[0].find("children")->as_array()[0].find("text"), Value("c"));
  // The user has written this outline, so it no longer counts as derived.
  EXPECT_EQ(draft.find("outline_origin"), nullptr);
  // A field that the patch does not name keeps its evidence.
  EXPECT_EQ(*draft.find("summary"), *core::json::parse(R"([{"text":"a","evidence":["x"]}])"));
}

TEST_F(OutputCommands, AnOutlineDerivedFromTheCategoriesFollowsAnEditOfThem) {
  // The stored outline mirrors the categories: the topic "Summary" has the summary's one text as
  // its child.
  output(1, 10,
         R"({"title":"T","summary":[{"text":"a","evidence":["x"]}],)"
         R"("outline":[{"text":"Summary","children":[{"text":"a","evidence":["x"]}]}],)"
         R"("outline_origin":"derived_categories_v1"})");
  // The patch leaves the outline unnamed, so the marker stays and the outline is rebuilt from the
  // new summary and decisions.
  auto edited = edit(R"({"summary":{"before":["a"],"value":["b"]},"decisions":{"before":[],"value":["d"]}})");
  ASSERT_TRUE(edited) << edited.error().detail;
  const Value& draft = *edited->find("output")->find("draft");
  EXPECT_EQ(*draft.find("outline_origin"), Value("derived_categories_v1"));
  const auto& outline = draft.find("outline")->as_array();
  // The decisions were empty before and had no topic; with "d" added they get one after the
  // summary's.
  ASSERT_EQ(outline.size(), 2u);
  EXPECT_EQ(*outline[0].find("text"), Value("Summary"));
  EXPECT_EQ(*outline[0].find("children")->as_array()[0].find("text"), Value("b"));
  EXPECT_EQ(*outline[1].find("text"), Value("Decisions"));
  EXPECT_EQ(*outline[1].find("children")->as_array()[0].find("text"), Value("d"));
}

TEST_F(OutputCommands, TheOutputStateNamesTheSourcesOfEachItem) {
  const std::string block = block_source("We decided to ship on Friday.");
  // The sources below name in-1 alone, although the decision cites in-2.
  output(1, 10, R"({"title":"T","summary":[{"text":"Ship on Friday","evidence":["in-1"]},{"text":"Other"}],)"
                R"("decisions":[{"text":"Ship","evidence":["in-2"]}]})",
         R"({"in-1":)" + block + "}");
  const auto state = run({output_action::Get{document_}});
  ASSERT_TRUE(state) << state.error().detail;
  const Value* resolved = state->find("output")->find("resolved_sources");
  ASSERT_NE(resolved, nullptr);
  // The first summary item cites the block; the second cites nothing and the
  // decision an input the output does not know.
  EXPECT_EQ(*resolved->find("summary"), *core::json::parse("[[" + block + "],[]]"));
  // An item without a known source still gets its own empty list, so the lists match the items by
  // position. A field without items, like actions below, gives an empty outer list.
  EXPECT_EQ(*resolved->find("decisions"), *core::json::parse("[[]]"));
  EXPECT_EQ(*resolved->find("actions"), Value::array());
  // A select answers with the same kind of state as a get, resolved sources included.
  EXPECT_EQ(*select(std::nullopt)->find("output")->find("resolved_sources"), *resolved);

  auto edited = edit(R"({"title":{"before":"T","value":"U"}})");
  ASSERT_TRUE(edited) << edited.error().detail;
  // The revision keeps its parent's sources, and a new title leaves the citing items alone, so the
  // resolution is the same.
  EXPECT_EQ(*edited->find("output")->find("resolved_sources"), *resolved);
}

// "before" and "value" are judged by what the user sees of a field: texts,
// and an action's task, owner and due date; evidence and other members do
// not count.
TEST_F(OutputCommands, EditsCompareFieldsInTheirComparableForm) {
  const std::string current =
      R"({"title":"T","summary":[{"text":"Ship on Friday","evidence":["in-1"]}],)"
      R"("actions":[{"task":"Call Ann","owner":"Ann","evidence":["in-1"]}],)"
      R"("outline":[{"text":"topic","children":[{"text":"c"}]}]})";
  // Skipped means the value is already in place and nothing is written; Conflict means that
  // neither the value nor "before" matches the current field.
  enum class Outcome { Skipped, Written, Conflict };
  struct Case {
    const char* field;
    const char* before;
    const char* value;
    Outcome outcome;
    // Read for the Written cases alone; the others leave it at its default.
    const char* stored = "";  // the field as written
  };
  // A written value replaces the whole field and is not merged into it: the bare "Call Ann" drops
  // the owner Ann, and a bare summary text drops the evidence. The stale "before" in some Skipped
  // cases shows that the value is compared first.
  const Case cases[] = {
      {"summary", R"(["Ship on Friday"])", R"(["Ship on Monday"])", Outcome::Written,
       R"([{"text":"Ship on Monday"}])"},
      {"summary", R"([{"text":"Ship on Friday","evidence":["other"],"extra":1}])",
       R"([{"text":"Ship on Monday","evidence":["in-1"]}])", Outcome::Written,
       R"([{"text":"Ship on Monday","evidence":["in-1"]}])"},
      {"summary", R"([{"text":"Ship on Friday","evidence":["in-1"]}])", R"(["Ship on Friday"])", Outcome::Skipped},
      {"summary", R"(["stale"])", R"([{"text":"Ship on Friday","evidence":[]}])", Outcome::Skipped},
      {"summary", R"(["Ship on Thursday"])", R"(["Ship on Monday"])", Outcome::Conflict},
      {"summary", R"([])", R"(["Ship on Monday"])", Outcome::Conflict},
      {"actions", R"([{"task":"Call Ann","owner":"Ann"}])", R"([{"task":"Call Ann","owner":"Ann","evidence":[]}])",
       Outcome::Skipped},
      {"actions", R"([{"task":"Call Ann","owner":"Ann","evidence":[]}])", R"(["Call Ann"])", Outcome::Written,
       R"([{"task":"Call Ann"}])"},
      {"actions", R"(["Call Ann"])", R"(["Call Bob"])", Outcome::Conflict},
      {"outline", R"([])", R"([{"text":"topic","children":["c"]}])", Outcome::Skipped},
      {"outline", R"([{"text":"topic","children":["c"],"extra":true}])", R"(["topic"])", Outcome::Written,
       R"([{"text":"topic"}])"},
      {"outline", R"([{"text":"topic"}])", R"(["topic"])", Outcome::Conflict},
      {"title", R"("T")", R"("T")", Outcome::Skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.before + " -> " + c.value);
    // A fresh document for each case keeps the revision and pin of one case out of the next. The
    // generation's id derives from the document's, so the last byte 1 can be used again.
    auto document = documents::create_document(*store_, "Doc", 1, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
    const DocumentGeneration base = output(1, 10, current);
    const std::string rows = revisions();
    // before and value are JSON texts already, so they are spliced in without quotes.
    auto answer = edit(std::string(R"({")") + c.field + R"(":{"before":)" + c.before + R"(,"value":)" + c.value + "}}");
    if (c.outcome == Outcome::Conflict) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().variant, EngineError::Conflict);
      EXPECT_EQ(revisions(), rows);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().detail;
    const Value& revision = *answer->find("output");
    if (c.outcome == Outcome::Skipped) {
      EXPECT_EQ(revisions(), rows);
      EXPECT_EQ(*answer->find("automatic"), Value(true));
      EXPECT_EQ(*revision.find("id"), Value(format_uuid(base.id)));
      // The whole draft is compared, so evidence that differs in a skipped value must not have
      // been taken over.
      EXPECT_EQ(*revision.find("draft"), note_record::draft_notes_to_value(base.draft));
    } else {
      EXPECT_NE(revisions(), rows);
      EXPECT_EQ(*revision.find("edited_fields"), Value(Array{Value(c.field)}));
      // The expected field takes the same round trip through the notes record as the stored one,
      // so the table need not spell out what the record fills in or leaves out.
      Value stored = note_record::draft_notes_to_value({});
      stored.set(c.field, *core::json::parse(c.stored));
      EXPECT_EQ(*revision.find("draft")->find(c.field),
                *note_record::draft_notes_to_value(*note_record::read_draft_notes(stored)).find(c.field));
    }
  }
}

}  // namespace
}  // namespace zelvan::output_edits
