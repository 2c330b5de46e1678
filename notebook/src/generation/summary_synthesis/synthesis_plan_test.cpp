/*
 * Checks the summary synthesis stage through its free functions, from folding draft notes into one
 * cited item to remapping the stage after a re-split. Inputs are mostly written as JSON text, so
 * malformed members and 64-bit counts reach the code exactly as a stored job would carry them.
 * Results are compared as written JSON, which also fixes member order. Where a function refuses or
 * has nothing to do, a copy taken beforehand shows that the input was left as it was.
 */
#include "generation/summary_synthesis/synthesis_plan.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::summary_synthesis {
namespace {

using core::json::Value;
using note_record::CitedText;
using note_record::DraftNotes;
using core::json::testing::written;

using core::json::testing::parsed;

// Takes `hashes` as JSON text so that a test can plant a wrong type. Left empty, the member is
// absent altogether, which is not the same as an empty list.
CitedText cited(std::string text, std::vector<std::string> evidence, std::string_view hashes = "") {
  CitedText item{std::move(text), std::move(evidence), {}};
  if (!hashes.empty()) item.other_members.push_back({"source_chunk_hashes", parsed(hashes)});
  return item;
}

TEST(SummaryFold, SummaryAndNewDecisionsMakeOneItem) {
  DraftNotes notes;
  // Evidence and hashes start out of order here, so the sorted expectations below depend on the
  // fold and not on the input.
  notes.summary = {cited("Budget agreed", {"b", "a"}, R"(["h2","h1"])"), cited("Decision: Ship", {"c"})};
  // "Ship" is already covered by the summary line "Decision: Ship" and "Budget agreed" by its
  // equal, so "d" and "e" must not reach the evidence. Only the first "Hire" is new; its "a" and
  // "h1" repeat known entries and the number 3 is no hash.
  notes.decisions = {cited("Ship", {"d"}), cited("Budget agreed", {"e"}), cited("Hire", {"a"}, R"(["h1",3])"),
                     cited("Hire", {"f"}, R"("h9")")};
  // With a summary and decisions present, neither this task text nor its evidence "g" may show up
  // in the item.
  notes.actions = {{"Call Ana", std::string("Bo"), std::nullopt, {"g"}, {}}};
  const auto item = combine_answer_summary(notes);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, "Budget agreed\nDecision: Ship\nHire");
  // Evidence of merged-away decisions is dropped with them; the second
  // "Hire" was not added since the first one already was.
  EXPECT_EQ(item->evidence, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(written(Value(item->other_members)), R"({"source_chunk_hashes":["h1","h2"]})");
}

TEST(SummaryFold, ActionsOnlyWhenNothingElseAndNoneWhenEmpty) {
  DraftNotes notes;
  // Two actions with the same task but different owners fold to one line, yet here the evidence of
  // both is kept: "g" and "a" become ["a","g"].
  notes.actions = {{"Call Ana", std::string("Bo"), std::string("2025-01-02"), {"g"}, {}},
                   {"Call Ana", std::nullopt, std::nullopt, {"a"}, {}}};
  // An action's other members do not travel into the folded item, which ends up with just the hash
  // list, present even though it is empty.
  notes.actions[0].other_members.push_back({"source_scope", Value("input_chunk")});
  const auto item = combine_answer_summary(notes);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, "Call Ana");
  EXPECT_EQ(item->evidence, (std::vector<std::string>{"a", "g"}));
  EXPECT_EQ(written(Value(item->other_members)), R"({"source_chunk_hashes":[]})");

  notes.decisions = {cited("Ship", {})};
  EXPECT_EQ(combine_answer_summary(notes)->text, "Ship");  // decisions hide the actions
  EXPECT_FALSE(combine_answer_summary(DraftNotes{}));
}

TEST(SummaryLineage, TracesToSourcesOrLeavesTheItemAlone) {
  // "s1" and "s2" overlap in "e1" and "h1", so tracing both needs a union without repeats. The
  // remaining entries each break one expectation: nothing to cite, a string in place of a list, a
  // number in a list, or no object at all.
  const Value job = parsed(R"({"summary_synthesis":{"start":4,"count":1,"lineage":{
      "s1":{"evidence":["e2","e1"],"hashes":["h1"]},
      "s2":{"evidence":["e1"],"hashes":["h3","h1"]},
      "empty":{"evidence":[],"hashes":[]},
      "bad-list":{"evidence":"e1","hashes":[]},
      "bad-entry":{"evidence":[1],"hashes":[]},
      "not-object":["e1"]}}})");
  // The item's own hash "old" is replaced by the traced ones, not merged with them.
  CitedText item = cited("x", {"s2", "s1"}, R"(["old"])");
  ASSERT_TRUE(resolve_lineage(item, job));
  EXPECT_EQ(item.evidence, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(written(Value(item.other_members)), R"({"source_chunk_hashes":["h1","h3"]})");

  // {"s1", "bad-list"} matters most: one unusable entry refuses the whole item even though "s1"
  // alone would resolve.
  const std::vector<std::vector<std::string>> gaps = {
      {}, {"missing"}, {"empty"}, {"s1", "bad-list"}, {"bad-entry"}, {"not-object"}};
  for (const auto& evidence : gaps) {
    CitedText kept = cited("x", evidence, R"(["old"])");
    const CitedText before = kept;
    const auto traced = resolve_lineage(kept, job);
    ASSERT_FALSE(traced) << evidence.size();
    EXPECT_EQ(traced.error().variant, EngineError::InvalidEvidence);
    EXPECT_EQ(kept, before);
  }
  // Here the entry is well formed but the lineage is a list, so there is nothing to look "s1" up
  // in.
  CitedText orphan = cited("x", {"s1"});
  EXPECT_FALSE(resolve_lineage(orphan, parsed(R"({"summary_synthesis":{"lineage":[]}})")));
}

TEST(SummaryModelInput, SummariesOrTheEventsPassage) {
  // Without "events_state_id" the texts are passed on untrimmed, the numeric text is skipped and
  // an old "model_input" is replaced. With it, segments of that id form the state and the others
  // the notes: blank "n2" disappears and the two "st" pieces read "state more". With no notes the
  // NOTES heading goes too, while a blank state prints "(none)".
  const struct {
    std::string_view request, input;
  } cases[] = {
      {R"({"purpose":"summary_synthesis","segments":[{"id":"a","text":" one "},{"id":"b","text":2},{"id":"c","text":"two"}],
           "model_input":{"old":1}})",
       R"({"summaries":[" one ","two"]})"},
      {R"({"purpose":"summary_synthesis"})", R"({"summaries":[]})"},
      {R"({"purpose":"summary_synthesis","events_state_id":"st","segments":[
           {"id":"n1","text":"  first  "},{"id":"st","text":" state "},{"id":"n2","text":"   "},
           {"id":"st","text":"more "},{"id":"n3","text":"second"}]})",
       R"({"passage":"NOTES\nfirst\nsecond\n\nCURRENT STATE\nstate more\n\nWrite the title and the summary."})"},
      {R"({"purpose":"summary_synthesis","events_state_id":"st","segments":[{"id":"st","text":" \n "}]})",
       R"({"passage":"CURRENT STATE\n(none)\n\nWrite the title and the summary."})"},
  };
  for (const auto& c : cases) {
    Value request = parsed(c.request);
    EXPECT_TRUE(fill_model_input(request)) << c.request;
    EXPECT_EQ(written(*request.find("model_input")), c.input) << c.request;
  }
  Value other = parsed(R"({"purpose":"events","segments":[{"id":"a","text":"x"}]})");
  const Value before = other;
  EXPECT_FALSE(fill_model_input(other));
  EXPECT_EQ(other, before);
}

TEST(SummaryPlanRemap, MovesTheStageOrRefusesABadMap) {
  // The stage is spliced in as raw text, so a case can hold a count close to the 64-bit limit.
  const auto plan = [](std::string_view stage) {
    return parsed(R"({"chunks":[{},{},{},{}],"summary_synthesis":)" + std::string(stage) + "}");
  };
  // Four chunks need five map entries. The stage covers old requests 2 up to 3; map[2] is 2 and
  // map[3] is 4, so the count grows from 1 to 2.
  Value job = plan(R"({"source_end":2,"start":2,"count":1,"lineage":{"x":{}}})");
  ASSERT_TRUE(remap_plan(job, std::vector<std::uint64_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(written(*job.find("summary_synthesis")),
            R"({"source_end":2,"start":2,"count":2,"lineage":{"x":{}}})");
  // A plan without "source_end" gets one.
  Value missing = plan(R"({"start":1,"count":1})");
  // Start 1 maps to 3 and the end 2 maps to 5, giving count 2. The added source end is 7, the
  // map's entry 4, which is the end of the four chunks.
  ASSERT_TRUE(remap_plan(missing, std::vector<std::uint64_t>{0, 3, 5, 6, 7}));
  EXPECT_EQ(written(*missing.find("summary_synthesis")), R"({"start":3,"count":2,"source_end":7})");

  // The last two cases wrap: 1 + 18446744073709551615 and 2 + 18446744073709551614 are both 0 in
  // 64 bits, which would pass for a valid index if the sum were not guarded.
  const struct {
    std::string_view stage;
    std::vector<std::uint64_t> positions;
  } refused[] = {
      {R"({"source_end":1,"start":1,"count":2})", {0, 1, 2}},       // exactly start + count entries
      {R"({"source_end":1,"start":1,"count":1})", {0, 5, 3}},       // a map that runs backwards
      {R"({"source_end":3,"start":0,"count":1})", {0, 1, 2}},       // source end outside the map
      {R"({"source_end":0,"start":1,"count":18446744073709551615})", {0, 1, 2}},
      {R"({"source_end":0,"start":2,"count":18446744073709551614})", {0, 1, 2}},
  };
  for (const auto& c : refused) {
    Value bad = plan(c.stage);
    const Value before = bad;
    const auto moved = remap_plan(bad, c.positions);
    ASSERT_FALSE(moved) << c.stage;
    EXPECT_EQ(moved.error().variant, EngineError::InvalidConfig) << c.stage;
    EXPECT_EQ(bad, before);
  }
  // A missing stage or a start that is no unsigned integer counts as having no stage. That
  // succeeds without consulting the map, which is empty here.
  for (const std::string_view no_plan : {R"({"chunks":[]})", R"({"chunks":[],"summary_synthesis":{"start":-1,"count":1}})",
                                         R"({"chunks":[],"summary_synthesis":{"start":1.5,"count":1}})"}) {
    Value job_without = parsed(no_plan);
    const Value before = job_without;
    EXPECT_TRUE(remap_plan(job_without, std::vector<std::uint64_t>{}));
    EXPECT_EQ(job_without, before);
  }
  Value no_chunks = parsed(R"({"summary_synthesis":{"start":0,"count":1}})");
  EXPECT_EQ(remap_plan(no_chunks, std::vector<std::uint64_t>{0, 1}).error().variant, EngineError::InvalidConfig);
}

TEST(SummaryPlanSchema, SetWhileAJsonStageRequestIsPending) {
  // A request counts when it lies in the stage, has the JSON summary contract and is not marked
  // complete. The third case has such a request only before the start; the last has a count that
  // would overflow past the start and must still find the request at index 2.
  const struct {
    std::string_view job;
    bool schema;
  } cases[] = {
      {R"({"chunks":[{},{"output_contract":"notes-summary-json-v1"}],"summary_synthesis":{"start":1,"count":1}})", true},
      {R"({"chunks":[{},{"output_contract":"notes-summary-json-v1","complete":true}],"summary_synthesis":{"start":1,"count":1}})",
       false},
      {R"({"chunks":[{"output_contract":"notes-summary-json-v1"}],"summary_synthesis":{"start":1,"count":5}})", false},
      {R"({"chunks":[{"output_contract":"notes-summary-json-v1"}]})", false},
      {R"({"chunks":[{},{"output_contract":"notes-visual-v1"},{"output_contract":"notes-summary-json-v1","complete":false}],
           "summary_synthesis":{"start":1,"count":18446744073709551615}})",
       true},
  };
  for (const auto& c : cases) {
    Value job = parsed(c.job);
    // The marker value tells "left alone" apart from "never set" in the false cases.
    job.set("output_schema", Value("before"));
    build_summary_schema(job);
    EXPECT_EQ(written(*job.find("output_schema")),
              c.schema ? R"({"additionalProperties":false,"properties":{"summary":{"type":"string"}},"required":["summary"],"type":"object"})"
                       : R"("before")")
        << c.job;
  }
}

TEST(SummaryPlanIds, OnePerTextEvidenceAndStage) {
  const std::vector<std::string> evidence = {"e1", "e2"};
  const auto id = synthesis_segment_id(2, "x", evidence);
  ASSERT_TRUE(id);
  // Rebuilding the id from a literal array fixes its layout: tag, stage number, text, evidence
  // list. Changing that order would change the ids.
  EXPECT_EQ(*id, core::domain::format_uuid(*core::domain::derive_content_id(
                     parsed(R"(["note-summary-v1",2,"x",["e1","e2"]])"))));
  EXPECT_EQ(synthesis_segment_id(2, "x", evidence).value(), *id);
  EXPECT_NE(synthesis_segment_id(3, "x", evidence).value(), *id);
  EXPECT_NE(synthesis_segment_id(2, "x", std::vector<std::string>{"e1"}).value(), *id);
}

TEST(SummaryPlanRequests, NativeEndAndFocusedContracts) {
  // The flag has to be true, as its mere presence is not enough. Of the five requests the two
  // focused ones are not counted; a missing contract, a numeric one and "notes-text-v1" make up
  // the three.
  const Value requests = parsed(R"([{"native_eos_records":false},{"output_contract":"notes-focused-actions-v2"},
      {"output_contract":"notes-focused-actions-v1"},{"output_contract":3},{"output_contract":"notes-text-v1"}])");
  EXPECT_FALSE(any_native_eos(requests.as_array()));
  EXPECT_EQ(count_unfocused_chunks(requests.as_array()), 3u);
  EXPECT_TRUE(any_native_eos(parsed(R"([{},{"native_eos_records":true}])").as_array()));
}

}  // namespace
}  // namespace zelvan::summary_synthesis
