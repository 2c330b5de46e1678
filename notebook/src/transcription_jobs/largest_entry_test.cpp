#include "transcription_jobs/largest_entry.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::transcription_jobs {
namespace {

TEST(LargestIntegerEntry, PicksTheLargestCountInKeyOrder) {
  const struct {
    const char* json;
    std::optional<IntegerEntry> expected;
  } cases[] = {
      {"{}", std::nullopt},
      {"[1,2]", std::nullopt},
      {"7", std::nullopt},
      {R"({"a":1,"b":3,"c":2})", IntegerEntry{"b", 3}},
      // Equal values: the later key wins, whatever the text order.
      {R"({"b":5,"a":5})", IntegerEntry{"b", 5}},
      // Anything but a non-negative integer counts as 0.
      {R"({"a":-4,"b":2.5,"c":"9","d":null,"e":true})", IntegerEntry{"e", 0}},
      {R"({"a":1e3,"b":0})", IntegerEntry{"b", 0}},
      {R"({"z":18446744073709551615,"a":18446744073709551614})",
       IntegerEntry{"z", 18446744073709551615u}},
      // A repeated name keeps its last value.
      {R"({"a":10,"b":4,"a":1})", IntegerEntry{"b", 4}},
  };
  for (const auto& c : cases) {
    const auto value = core::json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(largest_integer_entry(*value), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace zelvan::transcription_jobs
