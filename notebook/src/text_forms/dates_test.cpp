/*
 * Checks parse_date against fixed day numbers, neighbouring days and texts it must refuse.
 */
#include "text_forms/dates.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zelvan::tasks {
namespace {

TEST(TaskDates, OnlyRealDaysInTheExactForm) {
  EXPECT_EQ(parse_date("1970-01-01"), 0);
  EXPECT_EQ(parse_date("2024-03-01"), *parse_date("2024-02-29") + 1);
  // Two days apart because 2000, divisible by 400, has a 29 February; 1900 has none and is refused
  // below.
  EXPECT_EQ(parse_date("2000-03-01"), *parse_date("2000-02-28") + 2);
  EXPECT_EQ(parse_date("1969-12-31"), -1);
  for (std::string_view no_date : {"2023-02-29", "2024-02-30", "2024-13-01", "2024-00-10", "2024-01-00",
                                   "2024-3-10", " 2024-03-10", "2024-03-10 ", "2024/03/10", "10 March",
                                   "2024-03-10T00", "", "1900-02-29", "２０２４-03-10"}) {
    EXPECT_EQ(parse_date(no_date), std::nullopt) << no_date;
  }
}

}  // namespace
}  // namespace zelvan::tasks
