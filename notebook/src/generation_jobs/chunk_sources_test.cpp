/*
 * Feeds several chunks into the same containers, so each call is checked against what the earlier
 * ones left there, first for segments and then for groups and audio ids.
 */
#include "generation_jobs/chunk_sources.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

Value json(std::string_view text) { return core::json::parse(text).value(); }

TEST(ChunkSources, SegmentsAndGroupsJoinAcrossChunks) {
  core::json::Array joined;
  ASSERT_TRUE(collect_segments(joined, json(R"([{"id":"a","text":"Hel"}])")));
  // A segment a chunk boundary split is joined again; another one is appended.
  ASSERT_TRUE(collect_segments(joined, json(R"([{"id":"a","text":"lo."},{"id":"b","text":"x"}])")));
  EXPECT_EQ(Value(joined), json(R"([{"id":"a","text":"Hello."},{"id":"b","text":"x"}])"));
  // One input for each refusal: not a list, a segment without text, and a list entry that is no
  // object.
  for (const std::string_view bad : {R"({"id":"a"})", R"([{"id":"c"}])", R"(["x"])"}) {
    auto collected = collect_segments(joined, json(bad));
    ASSERT_FALSE(collected) << bad;
    EXPECT_EQ(collected.error().variant, EngineError::InvalidConfig);
  }

  Value groups = Value::object();
  std::set<std::string> audio;
  // The 3 is not a string, so it is passed over without an error.
  ASSERT_TRUE(group_sources(json(R"({"source_groups":{"a":0,"b":1},"audio_sources":["a",3]})"), groups, audio));
  ASSERT_TRUE(group_sources(json(R"({"source_groups":{"b":1,"c":0}})"), groups, audio));
  EXPECT_EQ(groups, json(R"({"a":0,"b":1,"c":0})"));
  EXPECT_EQ(audio, (std::set<std::string>{"a"}));
  // "a" already holds 0, so 2 contradicts it.
  auto clash = group_sources(json(R"({"source_groups":{"a":2}})"), groups, audio);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().variant, EngineError::InvalidEvidence);
}

}  // namespace
}  // namespace zelvan::generation_jobs
