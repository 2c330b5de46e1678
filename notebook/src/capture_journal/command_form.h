// The shared shape of the capture families' commands: an object whose
// "action" names the action (by name, or by position where the family
// allows it) beside the action's own members, or an array of the action
// followed by its members in declared order.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::capture_journal {

struct ActionForm {
  std::size_t action = 0;
  bool by_position = false;
  std::vector<const core::json::Member*> named;    // object form, "action" taken out
  std::vector<const core::json::Value*> positional;  // array form, the action taken out
};

// Finds the action: "action" once in an object (or first in an array),
// one of `actions` by name, or by its position when `by_index` allows it.
core::json::Decoded<ActionForm> split_action(const core::json::Value& command,
                                             std::span<const std::string_view> actions, bool by_index);

// The action's members against `names`; members the family does not list
// are passed over.
core::json::Decoded<core::json::Fields> action_fields(const ActionForm& form,
                                                      std::span<const std::string_view> names);

}  // namespace zelvan::capture_journal
