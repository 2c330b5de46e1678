// The command of op "automation": thirteen actions tagged by "action" (a
// name, or its position). "rules" ignores every other key; the others
// refuse keys they do not name, repeated keys and missing required ones.
// Only form is checked here; what values mean is the handler's.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "automations/automation_records.h"

namespace zelvan::automations {

// The order is part of the command format, because a position may stand in for a name: 0 is
// "rules" and 12 is "history". Inserting a name in the middle would renumber the later ones, so a
// new action belongs at the end, with a matching case in the decoder.
inline constexpr std::string_view kAutomationActionNames[] = {
    "rules", "save", "enable", "remove", "cleanup", "step", "next", "part", "publish_folder", "complete",
    "retry", "cancel", "history"};

namespace action {
struct Rules {
  bool operator==(const Rules&) const = default;
};
struct Save {
  ConfigInput config;
  // Empty means that the command named no revision, which differs from naming revision 0.
  std::optional<std::uint64_t> expected_revision;
  bool enabled = false;
  bool operator==(const Save&) const = default;
};
struct Enable {
  Uuid id{};
  bool enabled = false;
  std::optional<std::uint64_t> expected_revision;
  bool operator==(const Enable&) const = default;
};
struct Remove {
  Uuid id{};
  std::uint64_t expected_revision = 0;
  std::int64_t now_ms = 0;
  bool operator==(const Remove&) const = default;
};
struct Cleanup {
  std::int64_t before_ms = 0;
  std::uint64_t limit = 0;
  bool operator==(const Cleanup&) const = default;
};
struct Step {
  std::int64_t now_ms = 0;
  bool operator==(const Step&) const = default;
};
struct Next {
  std::int64_t now_ms = 0;
  bool operator==(const Next&) const = default;
};
struct Part {
  Uuid id{};
  Uuid attempt_id{};
  std::uint64_t sequence = 0;
  std::int64_t now_ms = 0;
  bool operator==(const Part&) const = default;
};
struct PublishFolder {
  Uuid id{};
  Uuid attempt_id{};
  std::string directory;
  std::int64_t now_ms = 0;
  bool operator==(const PublishFolder&) const = default;
};
struct Complete {
  Uuid id{};
  Uuid attempt_id{};
  DeliveryResult result;
  std::int64_t now_ms = 0;
  bool operator==(const Complete&) const = default;
};
struct Retry {
  Uuid id{};
  std::int64_t now_ms = 0;
  bool operator==(const Retry&) const = default;
};
struct Cancel {
  Uuid id{};
  bool operator==(const Cancel&) const = default;
};
struct History {
  // Empty when the command gave no "before"; 0 and negative values are ordinary values, not
  // markers for absence.
  std::optional<std::int64_t> before;
  bool operator==(const History&) const = default;
};
}  // namespace action

struct AutomationCommand {
  // Alternatives stand in the same order as the names. A default-constructed command holds the
  // first one, Rules.
  std::variant<action::Rules, action::Save, action::Enable, action::Remove, action::Cleanup, action::Step,
               action::Next, action::Part, action::PublishFolder, action::Complete, action::Retry, action::Cancel,
               action::History>
      action;
  // Compares which action is held before its fields, so a Step and a Next with the same now_ms are
  // not equal.
  bool operator==(const AutomationCommand&) const = default;
};

core::json::Decoded<AutomationCommand> decode_automation_command(const core::json::Value& command);
// Same decoding and same failures as above, for callers that handle commands without knowing their
// type.
core::json::Decoded<std::any> read_automation_command(const core::json::Value& command);

}  // namespace zelvan::automations
