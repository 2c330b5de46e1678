// Calendar days written "YYYY-MM-DD".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvan::tasks {

// A calendar day as its number of days from 1970-01-01: exactly
// "YYYY-MM-DD" naming a real day of the proleptic Gregorian calendar, else
// none.
std::optional<std::int64_t> parse_date(std::string_view text);

}  // namespace zelvan::tasks
