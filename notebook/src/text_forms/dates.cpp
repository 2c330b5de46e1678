/*
 * Checks the fixed shape, then the digits, then the month and day, and only a date that passes
 * them all reaches the day arithmetic.
 */
#include "text_forms/dates.h"

namespace zelvan::tasks {

std::optional<std::int64_t> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int digits[10] = {};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    digits[i] = text[i] - '0';
  }
  const std::int64_t year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const unsigned month = static_cast<unsigned>(digits[5] * 10 + digits[6]);
  const unsigned day = static_cast<unsigned>(digits[8] * 10 + digits[9]);
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && leap ? 1u : 0u)) return std::nullopt;
  // Days from the civil date (March-based years).
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = y / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01, y is 1969, era 4, year_of_era 369 and day_of_year 306. day_of_era is then
  // 134685 + 92 - 3 + 306 = 135080, and 584388 + 135080 - 719468 gives 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace zelvan::tasks
