/*
 * Checks the lenient id collection, the contract list and the strict byte count, feeding each of
 * them malformed entries next to good ones.
 */
#include "generation/job_records/request_sources.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

using core::json::testing::parsed;

TEST(RequestSources, IdsOfSegmentsAndImagesThatAreTexts) {
  const Value requests = parsed(R"([
      {"segments":[{"id":"s1","text":"a"},{"id":2},{"text":"no id"},"odd"],"images":[{"source_id":"i1"},{"source_id":null}]},
      {"segments":{"id":"not a list"},"images":"none"},
      {"segments":[{"id":"s1"},{"id":"s2"}]},
      "not a request"])");
  // The set starts with an entry to show that ids are added and not replaced. "s1" occurs in two
  // requests and appears once, while the number 2, the null and the entries of the wrong form
  // leave no trace.
  std::set<std::string> ids = {"kept"};
  request_source_ids(ids, requests.as_array());
  EXPECT_EQ(ids, (std::set<std::string>{"i1", "kept", "s1", "s2"}));
}

TEST(RequestSources, OutputContractsOnePerRequestInOrder) {
  // The number 7 is no request, yet it gets a null entry so that the last contract stays in fourth
  // place.
  const Value requests = parsed(R"([{"output_contract":"notes-text-v1","segments":[]},{"segments":[]},7,
      {"output_contract":{"kind":"x"}}])");
  EXPECT_EQ(Value(collect_output_contracts(requests.as_array())),
            parsed(R"([{"output_contract":"notes-text-v1"},{"output_contract":null},{"output_contract":null},
                    {"output_contract":{"kind":"x"}}])"));
}

TEST(RequestSources, SegmentTextBytes) {
  // The accented letter takes 2 bytes and "abc" 3, which makes 5. An empty list is no failure and
  // gives 0.
  EXPECT_EQ(segment_text_bytes(parsed(R"([{"id":"a","text":"\u00e9"},{"text":"abc"}])").as_array()).value(), 5u);
  EXPECT_EQ(segment_text_bytes(core::json::Array{}).value(), 0u);
  for (const std::string_view bad : {R"([{"text":"a"},{"text":1}])", R"([{"id":"a"}])", R"(["a"])"}) {
    const auto bytes = segment_text_bytes(parsed(bad).as_array());
    ASSERT_FALSE(bytes) << bad;
    EXPECT_EQ(bytes.error().variant, EngineError::InvalidEvidence);
  }
}

}  // namespace
}  // namespace zelvan::generation_jobs
