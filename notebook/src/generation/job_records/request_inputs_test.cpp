/*
 * Exercises the folding of part requests, the output budget and the two equality tests on small
 * JSON values. Folding cases run in sequence over one target, so later calls see what earlier ones
 * gathered. Failure cases compare the error kind too, since a missing segments list and bad source
 * data are reported differently.
 */
#include "generation/job_records/request_inputs.h"

#include <gtest/gtest.h>

#include "json/testing/json_text.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::testing::parsed;

TEST(RequestInputs, NeighbouringPiecesOfOneSegmentJoinAndOthersStayApart) {
  std::vector<Value> list;
  ASSERT_TRUE(collect_segments(list, parsed(R"([{"id":"a","text":"One "},{"text":"two.","id":"a"}])").as_array()));
  // The first piece continues the entry left by the call before it, while "speaker" keeps the last
  // piece apart although its id is the same.
  ASSERT_TRUE(collect_segments(list, parsed(R"([{"id":"a","text":" Three"},{"id":"b","text":"x"},
                                               {"id":"b","text":"y","speaker":1}])").as_array()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], parsed(R"({"id":"a","text":"One two. Three"})"));
  EXPECT_EQ(list[1], parsed(R"({"id":"b","text":"x"})"));
  EXPECT_EQ(list[2], parsed(R"({"id":"b","text":"y","speaker":1})"));
  for (const char* bad : {R"([1])", R"([{"id":"a"}])", R"([{"id":"a","text":3}])"}) {
    EXPECT_EQ(collect_segments(list, parsed(bad).as_array()).error(), EngineError::InvalidConfig) << bad;
  }
}

TEST(RequestInputs, SourcesGatherIntoOneMapAndRefuseAConflictingGroup) {
  GatheredInputs gathered;
  ASSERT_TRUE(group_sources(parsed(R"({"source_groups":{"a":0,"b":1},"audio_sources":["b","a"]})"), gathered));
  ASSERT_TRUE(group_sources(parsed(R"({"source_groups":{"b":1,"c":1},"audio_sources":["c","a"]})"), gathered));
  EXPECT_EQ(gathered.source_groups.size(), 3u);
  EXPECT_EQ(gathered.audio_sources, (std::set<std::string>{"a", "b", "c"}));
  for (const char* bad : {R"({"source_groups":{"a":1}})", R"({"source_groups":[]})", R"({"audio_sources":"a"})",
                          R"({"audio_sources":[1]})", R"({"explicit_task_fields":[]})"}) {
    // A failing gather may already have changed its target, so every case starts from a fresh
    // copy.
    GatheredInputs copy = gathered;
    // `bad + 1` skips the opening brace of the case, so its members continue the object begun with
    // an empty segments list.
    EXPECT_EQ(gather_request(parsed(std::string(R"({"segments":[],)") + (bad + 1)), copy).error(),
              EngineError::InvalidEvidence)
        << bad;
  }
  EXPECT_EQ(gather_request(parsed("{}"), gathered).error(), EngineError::InvalidConfig);
}

TEST(RequestInputs, OutputBudgetFollowsTheTextItsContextAndItsKind) {
  struct Case {
    bool events;
    std::size_t chars;
    std::uint64_t context;
    bool images;
    std::uint64_t expected;
  };
  // Both limits are met from each side: 10000 characters with a context of 600 would be capped at
  // 300, but the cap itself is at least 512. Ten characters with images start from 1024 and are
  // halved to 512 by a context of 2048.
  const Case cases[] = {
      {true, 319, 4096, false, 256},   {true, 320, 4096, false, 256},   {true, 10000, 4096, false, 2048},
      {true, 10000, 600, false, 512},  {false, 50, 4096, false, 256},   {false, 700, 4096, false, 828},
      {false, 5000, 2048, false, 512}, {false, 10, 8192, true, 1024},   {false, 10, 2048, true, 512},
  };
  for (const Case& c : cases) {
    // Two-byte characters: the budget counts characters, not bytes.
    std::string text;
    for (std::size_t i = 0; i < c.chars; ++i) text += "\xC3\xA9";
    Value request = parsed(c.events ? R"({"purpose":"events","output_contract":"notes-events-v1"})" : "{}");
    Value segment = parsed(R"({"id":"s"})");
    segment.set("text", text);
    request.set("segments", Value(core::json::Array{segment}));
    if (c.images) request.set("images", parsed("[{}]"));
    // An old budget is already present and must be replaced.
    request.set("max_output_tokens", 1);
    ASSERT_TRUE(set_max_output_tokens(request, c.context));
    EXPECT_EQ(request.find("max_output_tokens")->to_u64(), c.expected) << c.events << " " << c.chars;
  }
  // Images do not stand in for a segments list, even though they alone set the base amount when
  // present.
  Value bare = parsed(R"({"images":[{}]})");
  EXPECT_EQ(set_max_output_tokens(bare, 8192).error(), EngineError::InvalidConfig);
}

TEST(RequestInputs, TextBytesNeedEverySegmentText) {
  // Here bytes are counted, not characters: "ab" gives 2 and the single accented letter another 2.
  EXPECT_EQ(*segment_text_bytes(parsed(R"({"segments":[{"text":"ab"},{"text":"\u00e9"}]})")), 4u);
  for (const char* bad : {"{}", R"({"segments":{}})", R"({"segments":[{"id":"a"}]})"}) {
    EXPECT_EQ(segment_text_bytes(parsed(bad)).error(), EngineError::InvalidEvidence) << bad;
  }
}

TEST(RequestInputs, RequestsAgreeWhateverTheOrderOfKeysAndAudioSources) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The order of a list is ignored for audio_sources alone: y with [1,2] and [2,1] differs. A
  // member that is null still counts as a member.
  const Case cases[] = {
      {R"({"x":1,"y":[1,2]})", R"({"y":[1,2],"x":1})", true},
      {R"({"audio_sources":["a","b"],"x":1})", R"({"x":1,"audio_sources":["b","a","a"]})", true},
      {R"({"audio_sources":["a"],"x":1})", R"({"audio_sources":["b"],"x":1})", false},
      {R"({"max_output_tokens":1})", R"({"max_output_tokens":2})", false},
      {R"({"y":[1,2]})", R"({"y":[2,1]})", false},
      {R"({"x":1})", R"({"x":1.0})", false},
      {R"({"x":1})", R"({"x":1,"y":null})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(requests_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zelvan::generation_jobs
