/*
 * Pins the doubling, the one-hour cap and the bounds on a destination's hint with worked values.
 */
#include "automations/retry_delay.h"

#include <gtest/gtest.h>

#include <limits>

namespace core::automations {
namespace {

TEST(RetryDelay, DoublesFromFifteenSecondsUpToAnHour) {
  // Eight attempts give 15000 * 128 = 1920000; nine would give 3840000 and are the first to meet
  // the cap. The largest count shows that the shift stays bounded.
  const struct {
    std::uint64_t attempts;
    std::uint64_t delay;
  } cases[] = {{0, 15000},    {1, 15000},    {2, 30000},    {3, 60000},     {4, 120000},   {5, 240000},
               {6, 480000},   {7, 960000},   {8, 1920000},  {9, 3600000},   {10, 3600000},
               {std::numeric_limits<std::uint64_t>::max(), 3600000}};
  for (const auto& c : cases) EXPECT_EQ(retry_delay_ms(c.attempts, std::nullopt), c.delay) << c.attempts;
}

TEST(RetryDelay, AHintLengthensUpToADayButNeverShortens) {
  EXPECT_EQ(retry_delay_ms(1, 120000), 120000u);
  EXPECT_EQ(retry_delay_ms(1, 5000), 15000u);
  EXPECT_EQ(retry_delay_ms(1, 0), 15000u);
  EXPECT_EQ(retry_delay_ms(1, 200000000), 86400000u);
  // The base has already reached an hour here, so a hint of one minute changes nothing.
  EXPECT_EQ(retry_delay_ms(9, 60000), 3600000u);
  EXPECT_EQ(retry_delay_ms(1, std::numeric_limits<std::uint64_t>::max()), 86400000u);
}

}  // namespace
}  // namespace core::automations
