#include "generation/task_requirements/task_requirements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::task_requirements {
namespace {

using core::json::Object;
using core::json::Value;

using core::json::testing::with_nested_member;
using core::json::testing::parsed;

// In place of the notes conversion: the answer is already the notes JSON.
EngineResult<std::string> answer_is_notes(std::string_view answer, const Value&) { return std::string(answer); }

// Shared by the tests that pass count_rebuild, so a test that checks the number has to zero it
// first.
int outline_rebuilds = 0;
void count_rebuild(note_record::DraftNotes&) { ++outline_rebuilds; }

// The first action has an owner and an occurrence, the second neither. That covers both forms of
// the question and the null occurrence in a target.
const char* kNotes0 =
    R"({"title":"t","actions":[)"
    R"({"task":"send the deck","owner":"Ana","evidence":["s2"],"extraction_occurrence":["h0","action",0]},)"
    R"({"task":"book the bus","evidence":[]}]})";
// Same owner and task as the first action above but another occurrence: the question is identical
// while the target differs.
const char* kNotes1 =
    R"({"title":"t","actions":[{"task":"send the deck","owner":"Ana","evidence":[],"extraction_occurrence":["h1","action",0]}]})";

// The two focused requests differ in segments and in the question template, neither of which
// belongs to the question key, so their common question can merge. The third request is not
// focused and yields none. Segment ids "s3" and "s1" are out of order on purpose for the evidence
// check.
Value focused_plan() {
  return parsed(R"({"task_requirements_enabled":true,"chunks":[
    {"output_contract":"notes-focused-actions-v2","source_context":"ctx","segments":[{"id":"s3"},{"id":"s1"}],
     "focus_question_template":"q","max_output_tokens":100},
    {"output_contract":"notes-focused-actions-v2","source_context":"ctx","segments":[{"id":"s9"}],"max_output_tokens":100},
    {"output_contract":"notes-text-v1"}]})");
}

// The last answer is no JSON at all, so building would fail if the unfocused request were
// converted.
const std::vector<Answer> kAnswers = {{0, kNotes0}, {1, kNotes1}, {2, "ignored"}};

// The first notes 128 levels deep, one more than draft notes may nest.
const std::string kTooDeepNotes0 = with_nested_member(kNotes0, 127);

TEST(TaskRequirementQuestions, OneRequestPerDistinctQuestion) {
  Value plan = focused_plan();
  const EngineResult<bool> built = build_requirements_request(plan, kAnswers, answer_is_notes);
  ASSERT_TRUE(built);
  EXPECT_TRUE(*built);
  const core::json::Array& chunks = plan.find("chunks")->as_array();
  // Three primary requests plus two questions: the notes hold three actions, but two of them ask
  // the same thing.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(*plan.find("task_requirements"), Value(Object{{"count", 2}, {"source_end", 3}, {"version", 2}}));

  // The same question in the same context from two requests is asked once.
  const Value& deck = chunks[3];
  EXPECT_EQ(deck.find("output_contract")->as_string(), "notes-task-requirements-v1");
  EXPECT_EQ(deck.find("system_prompt")->as_string(), kSystemPrompt);
  EXPECT_TRUE(deck.find("output_regex")->is_null());
  // The template would otherwise come along with the copied request.
  EXPECT_EQ(deck.find("focus_question_template"), nullptr);
  EXPECT_EQ(deck.find("question")->as_string(),
            "What exactly does Ana need to do for the task described by this draft?\nDraft:\nsend the deck\nWrite only "
            "the complete task description, including its required method, conditions and restrictions from SOURCE. "
            "Keep requirements associated with this task and its object. A statement about another object does not "
            "belong in this task. The responsible person is already stored; do not repeat their name or write "
            "headings, other tasks, decisions or questions.");
  const Value first = parsed(R"({"source_index":0,"action_index":0,"occurrence":["h0","action",0]})");
  EXPECT_EQ(*deck.find("task_requirement_target"), first);
  EXPECT_EQ(*deck.find("task_requirement_targets"),
            Value(core::json::Array{first, parsed(R"({"source_index":1,"action_index":0,"occurrence":["h1","action",0]})")}));
  EXPECT_TRUE(chunks[4].find("question")->as_string().starts_with("What exactly needs to be done for the task"));
  // An action without an occurrence stores an explicit null, which apply_answers later compares
  // with the action's missing member.
  EXPECT_EQ(*chunks[4].find("task_requirement_target"), parsed(R"({"source_index":0,"action_index":1,"occurrence":null})"));

  EXPECT_TRUE(requirements_enabled(plan));
  EXPECT_FALSE(requirements_enabled(focused_plan()));
  // A negative number is no unsigned source end, so the record counts as not enabled.
  EXPECT_FALSE(requirements_enabled(parsed(R"({"task_requirements":{"source_end":-1}})")));

  // A second call does nothing.
  const Value once = plan;
  EXPECT_FALSE(*build_requirements_request(plan, kAnswers, answer_is_notes));
  EXPECT_EQ(plan, once);
}

TEST(TaskRequirementQuestions, NothingToAskOrRefused) {
  Value disabled = focused_plan();
  // The string "true" is not the boolean, so the plan counts as not asking for questions.
  disabled.set("task_requirements_enabled", "true");
  EXPECT_FALSE(*build_requirements_request(disabled, kAnswers, answer_is_notes));

  Value no_actions = focused_plan();
  // Request 2 has no answer here, which is accepted because it is not a focused request.
  const std::vector<Answer> empty = {{0, R"({"title":"t"})"}, {1, R"({"title":"t"})"}};
  EXPECT_FALSE(*build_requirements_request(no_actions, empty, answer_is_notes));
  EXPECT_EQ(no_actions, focused_plan());

  // In the first two cases request 0 is fine and has already produced questions when request 1
  // fails. The unchanged plan therefore shows that partial results are not written.
  const struct {
    const char* name;
    std::vector<Answer> answers;
    EngineError::Variant error;
  } cases[] = {
      {"a focused request without an answer", {{0, kNotes0}}, EngineError::InvalidModelOutput},
      {"notes that do not read", {{0, kNotes0}, {1, R"({"actions":[]})"}}, EngineError::Json},
      {"notes nested deeper than a draft", {{0, kTooDeepNotes0}, {1, kNotes1}}, EngineError::Json},
  };
  for (const auto& c : cases) {
    Value plan = focused_plan();
    const EngineResult<bool> built = build_requirements_request(plan, c.answers, answer_is_notes);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().variant, c.error) << c.name;
    EXPECT_EQ(plan, focused_plan()) << c.name;
  }
}

TEST(TaskRequirementQuestions, CapturePriorityAtAnyCheckLeavesThePlanUnchanged) {
  // The start, one check per request (3) and one per action (3): a flip of
  // the priority either way at any of them stops the building with nothing
  // written.
  for (std::uint64_t check = 1; check <= 8; ++check) {
    // Checks run in this order: 1 at the start, 2 for request 0, 3 and 4 for its actions, 5 for
    // request 1, 6 for its action, 7 for request 2. The unfocused request is checked as well,
    // since the check comes before its contract is looked at.
    for (const bool reserved : {true, false}) {
      capture_priority::testing::flip_at_check(check, reserved);
      Value plan = focused_plan();
      const EngineResult<bool> built = build_requirements_request(plan, kAnswers, answer_is_notes);
      // Global state is restored before the assertions, because a failed ASSERT leaves the test at
      // once and would pass the setting on to later tests.
      capture_priority::testing::clear();
      capture_priority::set(false);
      // There is no eighth check, and a release before the start is no
      // change during the building.
      if (check == 8 || (check == 1 && !reserved)) {
        EXPECT_TRUE(built && *built) << check;
        continue;
      }
      ASSERT_FALSE(built) << check;
      EXPECT_EQ(built.error().variant, EngineError::CapturePriority) << check;
      EXPECT_EQ(plan, focused_plan()) << check;
    }
  }
  // A priority that is already reserved refuses the start itself, without a change during the
  // building.
  capture_priority::set(true);
  Value plan = focused_plan();
  const EngineResult<bool> refused = build_requirements_request(plan, kAnswers, answer_is_notes);
  capture_priority::set(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
}

TEST(TaskRequirementAnswers, WriteTheTaskIntoEveryTarget) {
  Value plan = focused_plan();
  ASSERT_TRUE(*build_requirements_request(plan, kAnswers, answer_is_notes));
  std::vector<RequestNotes> notes = {{0, kNotes0}, {1, kNotes1}};
  outline_rebuilds = 0;
  // Reply 3 belongs to the question shared by requests 0 and 1, with untidy white space around
  // text and marker. Reply 2 is for a primary request and has no end marker, so it would be
  // refused if it were not passed over.
  ASSERT_TRUE(apply_answers(plan, {{2, "ignored"}, {3, "  Send the final deck to legal.  \nEND \n"}, {4, "NONE\nEND"}},
                            notes, count_rebuild));
  // One rebuild for each of the two targets of the shared question; the NONE reply causes none.
  EXPECT_EQ(outline_rebuilds, 2);
  const Value first = parsed(notes[0].notes);
  const Value& action = first.find("actions")->as_array()[0];
  EXPECT_EQ(action.find("task")->as_string(), "Send the final deck to legal.");
  EXPECT_EQ(action.find("task_requirement_draft")->as_string(), "send the deck");
  // "s2" was the action's own evidence; "s1" and "s3" come from the segments of request 0, and the
  // result is sorted.
  EXPECT_EQ(*action.find("evidence"), parsed(R"(["s1","s2","s3"])"));
  EXPECT_EQ(action.find("source_scope")->as_string(), "input_chunk");
  EXPECT_EQ(action.find("task_requirements_contract")->as_string(), "notes-task-requirements-v1");
  // The NONE answer left the second action alone.
  EXPECT_EQ(first.find("actions")->as_array()[1].find("task")->as_string(), "book the bus");
  EXPECT_EQ(parsed(notes[1].notes).find("actions")->as_array()[0].find("task")->as_string(),
            "Send the final deck to legal.");
}

TEST(TaskRequirementAnswers, Refusals) {
  Value plan = focused_plan();
  ASSERT_TRUE(*build_requirements_request(plan, kAnswers, answer_is_notes));
  // The plan holds five requests, so reply 9 is out of range. With notes for request 0 only, the
  // shared question's first target resolves and its second does not. In "another action now" the
  // task and owner still match, and only the occurrence, "h1" where the target has "h0", gives the
  // change away.
  const struct {
    const char* name;
    std::vector<Answer> answers;
    std::vector<RequestNotes> notes;
    EngineError::Variant error;
  } cases[] = {
      {"only END", {{3, " END "}}, {{0, kNotes0}, {1, kNotes1}}, EngineError::InvalidModelOutput},
      {"no final END", {{3, "do it"}}, {{0, kNotes0}, {1, kNotes1}}, EngineError::InvalidModelOutput},
      {"answer past the requests", {{9, "x\nEND"}}, {{0, kNotes0}, {1, kNotes1}}, EngineError::InvalidEvidence},
      {"no notes of the source", {{3, "x\nEND"}}, {{0, kNotes0}}, EngineError::InvalidEvidence},
      {"another action now", {{3, "x\nEND"}}, {{0, kNotes1}, {1, kNotes1}}, EngineError::InvalidEvidence},
      {"notes that do not read", {{3, "x\nEND"}}, {{0, "{"}, {1, kNotes1}}, EngineError::Json},
      {"notes nested deeper than a draft", {{3, "x\nEND"}}, {{0, kTooDeepNotes0}, {1, kNotes1}}, EngineError::Json},
  };
  for (const auto& c : cases) {
    // apply_answers writes into the list, so each case works on its own copy.
    std::vector<RequestNotes> notes = c.notes;
    const EngineResult<void> applied = apply_answers(plan, c.answers, notes, count_rebuild);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().variant, c.error) << c.name;
  }
  // Without questions nothing is read.
  std::vector<RequestNotes> untouched = {{0, "{"}};
  // Neither the out-of-range reply nor the unreadable notes cause an error, because a plan without
  // the record returns before looking at them.
  EXPECT_TRUE(apply_answers(focused_plan(), {{9, "x"}}, untouched, count_rebuild));
}

TEST(TaskRequirementRemap, FollowsTheNewPositions) {
  // Three primary requests and one question need a map of five entries, the last being the new
  // end.
  Value plan = parsed(R"({"task_requirements":{"source_end":3,"count":1,"version":2}})");
  core::json::Array requests = {
      parsed(R"({"output_contract":"notes-task-requirements-v1","task_requirement_target":{"source_index":1},
               "task_requirement_targets":[{"source_index":1},{"source_index":2}]})"),
      parsed(R"({"output_contract":"notes-text-v1","task_requirement_target":{"source_index":7}})")};
  // Old request 1 now begins at 2 and request 2 at 3; the border moves from 3 to 5 and the end
  // from 4 to 6. The second request's index 7 would be refused if it were read, so success shows
  // that other contracts are passed over.
  ASSERT_TRUE(remap_indices(plan, {0, 2, 3, 5, 6}, requests));
  EXPECT_EQ(*plan.find("task_requirements"), parsed(R"({"source_end":5,"count":1,"version":2})"));
  EXPECT_EQ(*requests[0].find("task_requirement_target"), parsed(R"({"source_index":2})"));
  EXPECT_EQ(*requests[0].find("task_requirement_targets"), parsed(R"([{"source_index":2},{"source_index":3}])"));

  // Count 2 gives the end 3 + 2 = 5, one past the last index of the five-entry map. The largest
  // count would wrap to 2, which looks valid, so it has to be caught before the addition.
  const struct {
    const char* name;
    std::string plan;
    std::string request;
    EngineError::Variant error;
  } cases[] = {
      {"target at the end of the sources", R"({"task_requirements":{"source_end":3,"count":1}})",
       R"({"output_contract":"notes-task-requirements-v1","task_requirement_target":{"source_index":3}})",
       EngineError::InvalidEvidence},
      {"empty target list", R"({"task_requirements":{"source_end":3,"count":1}})",
       R"({"output_contract":"notes-task-requirements-v1","task_requirement_target":{"source_index":0},"task_requirement_targets":[]})",
       EngineError::InvalidEvidence},
      {"count past the map", R"({"task_requirements":{"source_end":3,"count":2}})", "{}", EngineError::InvalidConfig},
      {"count overflows", R"({"task_requirements":{"source_end":3,"count":18446744073709551615}})", "{}",
       EngineError::InvalidConfig},
      {"count not a number", R"({"task_requirements":{"source_end":3,"count":"1"}})", "{}", EngineError::InvalidConfig},
  };
  for (const auto& c : cases) {
    Value p = parsed(c.plan);
    core::json::Array r = {parsed(c.request)};
    const EngineResult<void> remapped = remap_indices(p, {0, 2, 3, 5, 6}, r);
    ASSERT_FALSE(remapped) << c.name;
    EXPECT_EQ(remapped.error().variant, c.error) << c.name;
  }

  Value none = parsed(R"({"chunks":[]})");
  // This question request has no target, which would be an error if the plan had a record; without
  // one the requests are not examined.
  core::json::Array untouched = {parsed(R"({"output_contract":"notes-task-requirements-v1"})")};
  EXPECT_TRUE(remap_indices(none, {0}, untouched));
  EXPECT_EQ(none, parsed(R"({"chunks":[]})"));
}

}  // namespace
}  // namespace zelvan::task_requirements
