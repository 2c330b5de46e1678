// Counts that the notebook overview takes of how a map of states changed.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace zelvan::notebook_overview {

using StateMap = std::map<std::string, std::string>;

// Keys whose value in `now` is "done" and whose value in `earlier` exists and
// is not "done".
std::size_t count_newly_done(const StateMap& earlier, const StateMap& now);

// Keys of `of` that `other` does not hold.
std::size_t count_new_keys(const StateMap& of, const StateMap& other);

}  // namespace zelvan::notebook_overview
