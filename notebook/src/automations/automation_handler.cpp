/*
 * Hands a decoded automation command to the function that carries out its action and returns that
 * function's result unchanged. The type held in the command's variant makes the choice, so no
 * action name is compared here.
 */
#include "automations/automation_handler.h"

#include "automations/delivery_actions.h"
#include "automations/rule_actions.h"

namespace zelvan::automations {

JsonResult run_command(NotebookStore& store, const AutomationCommand& command) {
  // The spelled-out return type gives every instantiation the same result type, which std::visit
  // requires.
  return std::visit(
      [&](const auto& a) -> JsonResult {
        using A = std::decay_t<decltype(a)>;
        // A is the bare type without const or reference, which is_same_v needs to match. A new
        // action needs its own branch here, because the closing else passes every remaining type
        // to delivery_history.
        if constexpr (std::is_same_v<A, action::Rules>) return list_rules(store);
        else if constexpr (std::is_same_v<A, action::Save>) return save_rule(store, a);
        else if constexpr (std::is_same_v<A, action::Enable>) return enable_rule(store, a);
        else if constexpr (std::is_same_v<A, action::Remove>) return remove_rule(store, a);
        else if constexpr (std::is_same_v<A, action::Cleanup>) return cleanup(store, a);
        else if constexpr (std::is_same_v<A, action::Step>) return step_rules(store, a);
        else if constexpr (std::is_same_v<A, action::Next>) return next_delivery(store, a);
        else if constexpr (std::is_same_v<A, action::Part>) return read_part(store, a);
        else if constexpr (std::is_same_v<A, action::PublishFolder>) return publish_folder(store, a);
        else if constexpr (std::is_same_v<A, action::Complete>) return complete_delivery(store, a);
        else if constexpr (std::is_same_v<A, action::Retry>) return retry_delivery(store, a);
        else if constexpr (std::is_same_v<A, action::Cancel>) return cancel_delivery(store, a);
        else return delivery_history(store, a);
      },
      command.action);
}

}  // namespace zelvan::automations
