/*
 * Counts differences between two state maps by walking one and looking its keys up in the other.
 */
#include "notebook_overview/change_counts.h"

namespace zelvan::notebook_overview {

std::size_t count_newly_done(const StateMap& earlier, const StateMap& now) {
  std::size_t count = 0;
  for (const auto& [key, state] : now) {
    if (state != "done") continue;
    // A key first seen as done has no earlier state and adds nothing here.
    const auto before = earlier.find(key);
    if (before != earlier.end() && before->second != "done") ++count;
  }
  return count;
}

std::size_t count_new_keys(const StateMap& of, const StateMap& other) {
  std::size_t count = 0;
  for (const auto& entry : of) {
    if (!other.contains(entry.first)) ++count;
  }
  return count;
}

}  // namespace zelvan::notebook_overview
