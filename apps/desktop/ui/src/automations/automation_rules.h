// The rules as the automation screens list them: the engine's rule maps,
// each told where it delivers and whether its destination can be used.
#pragma once

#include <QCoro/QCoroTask>

#include "automations/automation_destinations.h"
#include "json/value.h"

namespace zelvan::ui {

// Adds to each rule of the engine's "rules" reply "destination_kind"
// ("webhook" when the configuration names none), "destination_name" ("Chosen
// folder", "Connected webhook", or the stored folder's display name) and
// "destination_available" (a stored destination of the rule's kind could
// be read for its revision). Reads the keyring once per rule.
QCoro::Task<core::json::Value> annotatedRules(core::json::Value reply, const SecureWebhookKeys& keys);

}  // namespace zelvan::ui
