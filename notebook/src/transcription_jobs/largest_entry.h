// Picks the member of a JSON object that holds the largest count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"

namespace zelvan::transcription_jobs {

struct IntegerEntry {
  std::string key;
  std::uint64_t value = 0;
  bool operator==(const IntegerEntry&) const = default;
};

// The member whose value is the largest non-negative integer; a value of any
// other kind counts as 0. Members are taken in key order (a repeated name
// keeps its last value) and on equal values the later one wins. Nothing for
// an empty object or a value that is not an object.
std::optional<IntegerEntry> largest_integer_entry(const core::json::Value& object);

}  // namespace zelvan::transcription_jobs
