/*
 * Runs merge_range and split_request on small JSON plans and compares the resulting requests
 * member by member. Folding is tried on alike and unlike neighbours, with a gate that closes
 * midway, and with a contract to prepare for. The capture test changes state shared by the process
 * and puts it back before it ends.
 */
#include "generation_jobs/request_ranges.h"

#include <gtest/gtest.h>

#include "json/testing/json_text.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::testing::parsed;

// Dereferences the result untested, so it needs a moment when no capture holds priority.
CaptureGate open_gate() { return *CaptureGate::begin(true); }

TEST(RequestRanges, FoldingJoinsInputsOfAlikeNeighbours) {
  const Value plan = parsed(R"({"chunks":[
    {"ask":"x","segments":[{"id":"a","text":"One "}],"source_groups":{"a":0},"audio_sources":["a"],"max_output_tokens":9},
    {"ask":"x","segments":[{"id":"a","text":"two."},{"id":"b","text":"Three."}],"source_groups":{"a":0,"b":1},
     "audio_sources":["b","a"],"explicit_task_fields":{"1":{"records":[]}},"max_output_tokens":7},
    {"ask":"y","segments":[{"id":"c","text":"Other."}]}]})");
  // Segment "a" ends the first part and opens the second, so its texts join to "One two.", and the
  // audio ids a, then b and a, come out once each and sorted.
  auto folded = merge_range(plan, 0, 2, open_gate());
  ASSERT_TRUE(folded);
  ASSERT_TRUE(*folded);
  EXPECT_EQ(**folded, parsed(R"({"ask":"x","segments":[{"id":"a","text":"One two."},{"id":"b","text":"Three."}],
    "source_groups":{"a":0,"b":1},"audio_sources":["a","b"],"max_output_tokens":9,
    "explicit_task_fields":{"1":{"records":[]}}})"));
  // One part is handed back as it is; another question, or a range past the parts, is no fold.
  EXPECT_EQ(**merge_range(plan, 2, 3, open_gate()), plan.find("chunks")->as_array()[2]);
  // A refused run is a success without a value, while a range past the parts is an error.
  EXPECT_FALSE(*merge_range(plan, 1, 3, open_gate()));
  EXPECT_EQ(merge_range(plan, 2, 4, open_gate()).error(), EngineError::InvalidConfig);
}

TEST(RequestRanges, FoldingStopsWhenRecordingTakesPriority) {
  const Value plan = parsed(R"({"chunks":[{"segments":[{"id":"a","text":"x"}]},{"segments":[{"id":"b","text":"y"}]}]})");
  const CaptureGate gate = open_gate();
  // merge_range checks the gate on entry and again before each part, so the second check falls
  // just before the first part is gathered.
  capture_priority::testing::flip_at_check(2, true);
  EXPECT_EQ(merge_range(plan, 0, 2, gate).error(), EngineError::CapturePriority);
  // Without this reset the later tests could not open their gates.
  capture_priority::testing::clear();
  capture_priority::set(false);
}

TEST(RequestRanges, FoldedPartsArePreparedForTheirContract) {
  const Value plan = parsed(R"({"chunks":[{"output_contract":"notes-delta-v8","segments":[{"id":"a","text":"One."}]},)"
                            R"({"output_contract":"notes-delta-v8","segments":[{"id":"b","text":"Two."}]}]})");
  auto merged = merge_range(plan, 0, 2, open_gate());
  ASSERT_TRUE(merged);
  ASSERT_TRUE(*merged);
  const Value& input = *(*merged)->find("model_input");
  EXPECT_EQ(*input.find("title_needed"), Value(true));
  EXPECT_EQ(input.find("excerpts")->as_array().size(), 2u);
}

TEST(RequestRanges, SplitPartsKeepTheirShareOfSources) {
  // Two texts of 150 bytes exceed the budget of 200 together but fit singly, which makes two parts
  // of one segment each.
  const std::string long_text(150, 'x');
  const Value request = parsed(R"({"ask":"x","segments":[{"id":"a","text":")" + long_text + R"("},
    {"id":"b","text":")" + long_text + R"("}],"source_groups":{"a":0,"b":1,"z":2},"audio_sources":["b","z"]})");
  auto parts = split_request(request, 200, open_gate());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(*(*parts)[0].find("source_groups"), parsed(R"({"a":0})"));
  // A list filtered down to nothing stays as an empty list; the member is not removed.
  EXPECT_EQ(*(*parts)[0].find("audio_sources"), parsed("[]"));
  EXPECT_EQ(*(*parts)[1].find("source_groups"), parsed(R"({"b":1})"));
  EXPECT_EQ(*(*parts)[1].find("audio_sources"), parsed(R"(["b"])"));
  EXPECT_EQ((*parts)[1].find("ask")->as_string(), "x");

  // Without source groups the explicit task fields go along unchanged.
  auto plain = split_request(parsed(R"({"segments":[{"id":"a","text":"x"}],"explicit_task_fields":{"0":{"records":[1]}}})"),
                             200, open_gate());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->front().find("explicit_task_fields"), parsed(R"({"0":{"records":[1]}})"));
  EXPECT_EQ(split_request(parsed("{}"), 200, open_gate()).error(), EngineError::InvalidConfig);
}

}  // namespace
}  // namespace zelvan::generation_jobs
