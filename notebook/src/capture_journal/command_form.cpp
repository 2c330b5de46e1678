/*
 * Separates a command's action from its members, then matches those members by name or by
 * position, depending on the form the command came in. The split form only points into the
 * command, which must outlive it.
 */
#include "capture_journal/command_form.h"

namespace zelvan::capture_journal {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Member;
using core::json::Value;

Decoded<ActionForm> split_action(const Value& command, std::span<const std::string_view> actions, bool by_index) {
  ActionForm form;
  const Value* tag = nullptr;
  if (command.is_object()) {
    for (const Member& member : command.as_object()) {
      if (member.name != "action") {
        form.named.push_back(&member);
        continue;
      }
      // A second action is refused even when it repeats the first.
      if (tag != nullptr) return decode_failure("action given twice");
      tag = &member.value;
    }
  } else if (command.is_array() && !command.as_array().empty()) {
    form.by_position = true;
    tag = &command.as_array().front();
    for (std::size_t i = 1; i < command.as_array().size(); ++i) form.positional.push_back(&command.as_array()[i]);
  }
  // Reached by scalars, empty arrays and objects without an action alike.
  if (tag == nullptr) return decode_failure("command without its action");
  if (tag->is_string()) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (actions[i] == tag->as_string()) {
        form.action = i;
        return form;
      }
    }
  } else if (by_index) {
    // Indexes count from 0: with two actions, 1 picks the second and 2 is unknown. A string such
    // as "1" is only compared as a name.
    const auto index = tag->to_u64();
    if (index && *index < actions.size()) {
      form.action = static_cast<std::size_t>(*index);
      return form;
    }
  }
  return decode_failure("unknown action");
}

Decoded<core::json::Fields> action_fields(const ActionForm& form, std::span<const std::string_view> names) {
  if (form.by_position) return core::json::Fields::from_elements(form.positional, names);
  return core::json::Fields::from_members(form.named, names, core::json::Unknown::Ignore);
}

}  // namespace zelvan::capture_journal
