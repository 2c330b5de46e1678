/*
 * Checks that focus_plan splits plain-text notes requests into content and actions requests, and
 * that parse_model_output reads text answers by their contract. Two small callbacks stand in for
 * the real ones: fake_prepare writes the title flag it is given or fails on demand, and
 * fake_records turns record lines into actions. The plan tests compare the chunks and flags after
 * the call; the answer tests compare compact JSON with sorted members. fake_records adds each call
 * to the shared record_calls list, so a test that compares that list must empty it first.
 */
#include "generation/focused_extraction/focused_extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::focused_extraction {
namespace {

using core::json::Object;
using core::json::Value;

using core::json::testing::parsed;

// A small record reader in place of the note text one: "A:", "O:" and "B:"
// lines and a final "END"; it also notes the flags it was called with.
std::vector<std::string> record_calls;
// An "A: " line pushes a new action, and "O: " and "B: " lines write to the last one pushed, so
// they need an "A: " line before them. For example "A: x\nB: Friday\nEND" gives one action with
// task x, a null owner and the due date Friday.
JsonResult fake_records(std::string_view answer, bool visual, bool visual_v2) {
  record_calls.push_back(std::string(answer) + (visual ? "|visual" : "") + (visual_v2 ? "|v2" : ""));
  if (!answer.ends_with("END")) return engine_failure(EngineError::InvalidModelOutput);
  Value actions = Value::array();
  std::size_t start = 0;
  while (start < answer.size()) {
    // On a last line without a newline, find returns npos and min turns that into the end of the
    // text. The later end + 1 then lies past the size and stops the loop.
    const std::size_t end = std::min(answer.find('\n', start), answer.size());
    const std::string_view line = answer.substr(start, end - start);
    // The owner is set to null at once, so a task without an "O: " line still has the member. The
    // table below expects "owner":null for such tasks.
    if (line.starts_with("A: ")) actions.push(Value(Object{{"task", line.substr(3)}, {"owner", nullptr}}));
    if (line.starts_with("O: ")) actions.as_array().back().set("owner", line.substr(3));
    if (line.starts_with("B: ")) actions.as_array().back().set("due_date", line.substr(3));
    start = end + 1;
  }
  return Value(Object{{"title", "t"}, {"actions", std::move(actions)}});
}

// The whole model_input is replaced. The flag the tests read back is therefore the one focus_plan
// passed in, not one left over from the plan's own text.
EngineResult<void> fake_prepare(Value& request, bool title_needed) {
  // The mere presence of "fail" counts, whatever its value. InvalidEvidence differs from the
  // InvalidConfig of a malformed plan, so a test can tell which side refused.
  if (request.find("fail") != nullptr) return engine_failure(EngineError::InvalidEvidence);
  request.set("model_input", Value(Object{{"title_needed", title_needed}}));
  return {};
}

// Sorted members make the text independent of the order in which they were set, so expected texts
// must list due_date, owner, task in that order. The result is dereferenced unchecked, as the
// values here are expected to be writable.
std::string compact(const Value& value) { return *core::json::write(value, core::json::MemberOrder::Sorted); }

// A and B stand next to each other and form one run: both content requests come first, then both
// actions requests. C ends the run and stays as it is, and D forms a run of its own, so four
// chunks become seven.
TEST(FocusedPlan, RunsBecomeContentThenActions) {
  Value plan = parsed(R"({"chunks":[
    {"name":"A","output_contract":"notes-text-v1","model_input":{"title_needed":true}},
    {"name":"B","output_contract":"notes-text-v1"},
    {"name":"C","output_contract":"notes-visual-v1"},
    {"name":"D","output_contract":"notes-text-v1","model_input":{"title_needed":"yes"}}]})");
  ASSERT_TRUE(focus_plan(plan, fake_prepare));
  std::vector<std::string> order;
  for (const Value& request : plan.find("chunks")->as_array()) {
    order.push_back(request.find("name")->as_string() + ":" + request.find("output_contract")->as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A:notes-focused-content-v2", "B:notes-focused-content-v2",
                                             "A:notes-focused-actions-v2", "B:notes-focused-actions-v2",
                                             "C:notes-visual-v1", "D:notes-focused-content-v2",
                                             "D:notes-focused-actions-v2"}));
  const core::json::Array& chunks = plan.find("chunks")->as_array();
  EXPECT_EQ(chunks[0].find("purpose")->as_string(), "focused_notes");
  EXPECT_EQ(chunks[0].find("system_prompt")->as_string(), kFocusedSystemPrompt);
  // The member must be present and hold null; if it were absent, find would give a null pointer
  // here.
  EXPECT_TRUE(chunks[0].find("output_regex")->is_null());
  // Only a content request of a request that asks for a title asks for one.
  const bool titles[] = {true, false, false, false, false, false, false};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Index 4 is C, which was not rebuilt and has no model_input to look into. The flag is false
    // for B, which has no model_input, and for D, whose "yes" is a text and not the boolean true.
    if (i == 4) continue;
    EXPECT_EQ(*chunks[i].find("model_input")->find("title_needed"), Value(titles[i])) << i;
  }
  EXPECT_EQ(*plan.find("focused_text"), Value(true));
  EXPECT_EQ(*plan.find("task_requirements_enabled"), Value(true));

  // A plan with nothing to split still succeeds and still has the task requirement questions
  // turned on.
  Value none = parsed(R"({"chunks":[{"output_contract":"notes-visual-v1"}]})");
  ASSERT_TRUE(focus_plan(none, fake_prepare));
  EXPECT_EQ(none.find("chunks")->as_array().size(), 1u);
  EXPECT_EQ(*none.find("task_requirements_enabled"), Value(true));
}

TEST(FocusedPlan, FailuresLeaveThePlanUnchanged) {
  // The first request can be prepared and the second cannot. Comparing the whole plan with its
  // copy would show a half-replaced chunk list as well as a flag set too early.
  Value plan = parsed(R"({"chunks":[{"output_contract":"notes-text-v1"},{"output_contract":"notes-text-v1","fail":1}]})");
  const Value before = plan;
  const EngineResult<void> failed = focus_plan(plan, fake_prepare);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::InvalidEvidence);
  EXPECT_EQ(plan, before);

  // Without a chunk array no request reaches fake_prepare, so this error comes from focus_plan
  // itself.
  Value no_chunks = parsed(R"({"chunks":null})");
  const EngineResult<void> config = focus_plan(no_chunks, fake_prepare);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().variant, EngineError::InvalidConfig);
}

TEST(FocusedAnswers, ActionsAnswers) {
  // An empty actions text means a refused answer, while "[]" means an accepted answer without
  // tasks. In v1 rows the part before " | " is the owner, and "?" or a blank gives null. In v2
  // rows a line after a kept task continues it, so the blank line in "v2 continuation" leaves a
  // newline at the end of the task. A dropped task takes its deadline with it, but no line may
  // continue it. The second field decides how a v2 line is read: "Owner" makes it labelled, "Room"
  // leaves it as owner and task.
  const struct {
    const char* name;
    const char* contract;
    std::string answer;
    std::string actions;  // compact JSON, or empty for a refused answer
  } cases[] = {
      {"none", "notes-focused-actions-v2", " NONE\nEND \n", "[]"},
      {"only END", "notes-focused-actions-v2", "END", ""},
      {"last line not END", "notes-focused-actions-v2", "Task: x\nEND.", ""},
      {"lower-case end", "notes-focused-actions-v1", "? | x\nend", ""},
      {"NONE among tasks v1", "notes-focused-actions-v1", "NONE\n? | x\nEND", ""},
      {"NONE among tasks v2", "notes-focused-actions-v2", "NONE\nTask: x\nEND", ""},
      {"v1 unknown owner", "notes-focused-actions-v1", "? | book the room\nEND",
       R"([{"owner":null,"task":"book the room"}])"},
      {"v1 leading bar", "notes-focused-actions-v1", "  | book the room\nEND", R"([{"owner":null,"task":"book the room"}])"},
      {"v1 owner and deadline", "notes-focused-actions-v1", "Ana | book the room\nB: Friday\nEND",
       R"([{"due_date":"Friday","owner":"Ana","task":"book the room"}])"},
      {"v1 no separator", "notes-focused-actions-v1", "book the room\nEND", ""},
      {"v1 null word is a task", "notes-focused-actions-v1", "Ana | none\nEND", R"([{"owner":"Ana","task":"none"}])"},
      {"v1 blank line", "notes-focused-actions-v1", "Ana | x\n\nBen | y\nEND", ""},
      {"v2 task alone", "notes-focused-actions-v2", "Task: book the room\nEND", R"([{"owner":null,"task":"book the room"}])"},
      {"v2 continuation", "notes-focused-actions-v2", "Task: book the room\nwith a projector\n\nEND",
       R"([{"owner":null,"task":"book the room\nwith a projector\n"}])"},
      {"v2 continuation before any task", "notes-focused-actions-v2", "more\nTask: x\nEND", ""},
      {"v2 owner the plain way", "notes-focused-actions-v2", "Task: Ana | book the room\nEND",
       R"([{"owner":"Ana","task":"book the room"}])"},
      {"v2 bar without spaces", "notes-focused-actions-v2", "Task: Ana|Ben book\nEND", ""},
      {"owner with a bar", "notes-focused-actions-v1", "Ana|Ben | book\nEND", ""},
      {"v2 null task dropped with its deadline", "notes-focused-actions-v2", "Task: NULL\nB: Friday\nTask: x\nEND",
       R"([{"owner":null,"task":"x"}])"},
      {"v2 continuation after a dropped task", "notes-focused-actions-v2", "Task: none\nmore\nEND", ""},
      {"deadline before any task", "notes-focused-actions-v2", "B: Friday\nTask: x\nEND", ""},
      {"placeholder deadline before any task", "notes-focused-actions-v2", "B: TBD\nTask: x\nEND",
       R"([{"owner":null,"task":"x"}])"},
      {"second deadline", "notes-focused-actions-v1", "Ana | x\nB: Friday\nB: Monday\nEND", ""},
      {"second deadline a placeholder", "notes-focused-actions-v1", "Ana | x\nB: Friday\nB: n/a\nEND",
       R"([{"due_date":"Friday","owner":"Ana","task":"x"}])"},
      {"structured line", "notes-focused-actions-v2", "Task: send the deck | Owner: Ana | Due date: 2026-03-01\nEND",
       R"([{"due_date":"2026-03-01","owner":"Ana","task":"send the deck"}])"},
      {"structured line with an unknown later label", "notes-focused-actions-v2",
       "Task: send the deck | Owner: Ana | Room: 4\nEND", ""},
      {"unknown second label reads the plain way", "notes-focused-actions-v2", "Task: send the deck | Room: 4\nEND",
       R"([{"owner":"send the deck","task":"Room: 4"}])"},
      {"structured null task", "notes-focused-actions-v2", "Task: none | Owner: Ana\nB: Friday\nEND", "[]"},
  };
  for (const auto& c : cases) {
    const JsonResult notes = parse_model_output(c.answer, Value(c.contract), fake_records);
    if (c.actions.empty()) {
      // An ASSERT ends the whole test at the first row that fails, so later rows are not run; the
      // row's name in the message tells which one it was.
      ASSERT_FALSE(notes) << c.name;
      EXPECT_EQ(notes.error().variant, EngineError::InvalidModelOutput) << c.name;
      continue;
    }
    ASSERT_TRUE(notes) << c.name;
    EXPECT_EQ(compact(*notes->find("actions")), c.actions) << c.name;
    // Comparing the whole object shows that the other three lists are present and empty, and that
    // the title "t" which fake_records gives does not get into the notes of an actions answer.
    EXPECT_EQ(compact(*notes), R"({"actions":)" + c.actions + R"(,"decisions":[],"questions":[],"summary":[]})")
        << c.name;
  }
}

TEST(FocusedAnswers, OtherContractsGoToTheRecordReader) {
  // Other tests in the same process may have called fake_records already, and their entries would
  // break the exact comparison below.
  record_calls.clear();
  // The visual contracts set the flags: v1 gives only the first, v2 gives both. A focused content
  // contract and a null contract are read as plain text, with neither flag set.
  for (const Value& contract : {Value("notes-text-v1"), Value("notes-visual-v1"), Value("notes-visual-v2"),
                                Value("notes-focused-content-v1"), Value(nullptr)}) {
    ASSERT_TRUE(parse_model_output("T: x\nEND", contract, fake_records));
  }
  // The entries also show that the answer reaches the reader unchanged, its END line included.
  EXPECT_EQ(record_calls, (std::vector<std::string>{"T: x\nEND", "T: x\nEND|visual", "T: x\nEND|visual|v2",
                                                    "T: x\nEND", "T: x\nEND"}));
  EXPECT_TRUE(is_focused_contract(Value("notes-focused-actions-v1")));
  // The version is part of the name, so an unknown one is not focused. The contract must itself be
  // a text, too: an object with a member of that name does not count.
  EXPECT_FALSE(is_focused_contract(Value("notes-focused-actions-v3")));
  EXPECT_FALSE(is_focused_contract(Value(Object{{"notes-focused-actions-v1", 1}})));
}

}  // namespace
}  // namespace zelvan::focused_extraction
