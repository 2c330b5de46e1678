/*
 * Pins the exact text of a window's JSON form, for single windows and for a list of them. Each
 * value goes through window_to_value and is compared as text, so a change in member order, number
 * form or empty-list form fails here.
 */
#include "text_tokenizer/token_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::text_tokenizer {
namespace {

using core::json::testing::written;
using core::json::testing::written_sorted;

TEST(TokenWindow, WrittenInNameOrderWithExactIntegers) {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    TokenWindow window;
    const char* text;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the case
  // fails if offsets pass through floating point. The last case shows that a window without ids
  // keeps an empty array.
  const std::vector<Case> cases = {
      {{0, 12, {5, 6, 7}}, R"({"end_byte":12,"ids":[5,6,7],"start_byte":0})"},
      {{9007199254740993ULL, kMax64, {0, kMax32}},
       R"({"end_byte":18446744073709551615,"ids":[0,4294967295],"start_byte":9007199254740993})"},
      {{3, 4, {}}, R"({"end_byte":4,"ids":[],"start_byte":3})"},
  };
  for (const Case& c : cases) {
    const core::json::Value value = window_to_value(c.window);
    // The object itself is in name order, whichever writer prints it.
    EXPECT_EQ(written(value), c.text);
    EXPECT_EQ(written_sorted(value), c.text);
  }
}

// Sorting applies to member names and must leave array elements where they were pushed.
TEST(TokenWindow, ListKeepsWindowOrder) {
  const std::vector<TokenWindow> windows = {{0, 5, {1}}, {3, 9, {2, 3}}, {7, 10, {}}};
  core::json::Value list = core::json::Value::array();
  for (const TokenWindow& window : windows) list.push(window_to_value(window));
  EXPECT_EQ(written_sorted(list),
            R"([{"end_byte":5,"ids":[1],"start_byte":0},)"
            R"({"end_byte":9,"ids":[2,3],"start_byte":3},)"
            R"({"end_byte":10,"ids":[],"start_byte":7}])");
}

}  // namespace
}  // namespace zelvan::text_tokenizer
