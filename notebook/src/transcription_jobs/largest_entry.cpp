/*
 * Folds the object's members into a sorted map, then scans that once for the largest count.
 */
#include "transcription_jobs/largest_entry.h"

#include <map>

namespace zelvan::transcription_jobs {

std::optional<IntegerEntry> largest_integer_entry(const core::json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  // Key order, the last of a repeated name winning.
  std::map<std::string_view, std::uint64_t> counts;
  for (const core::json::Member& member : object.as_object()) {
    counts[member.name] = member.value.to_u64().value_or(0);
  }
  std::optional<IntegerEntry> best;
  for (const auto& [key, value] : counts) {
    // The >= settles ties: {"b":5,"a":5} visits a, then b, and yields b. The key is copied because
    // the map holds only views.
    if (!best || value >= best->value) best = IntegerEntry{std::string(key), value};
  }
  return best;
}

}  // namespace zelvan::transcription_jobs
