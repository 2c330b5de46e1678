/*
 * Turns the JSON of an automation command into a typed value. A table per action lists its keys,
 * whether each is required, and the reader for its value; the decoder first splits off the action
 * tag, then hands the rest to the table chosen by the tag's position. Failures from the split or a
 * table are returned to the caller as they are. A second entry point wraps the same result in
 * std::any.
 */
#include "automations/automation_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::automations {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::json::read_variant;
namespace field = core::json::field;
namespace kind = core::json::kind;

// Shared by every table below, so a misspelt optional key is an error instead of being silently
// taken as absent.
constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

// The config is read by its own nested reader. Leaving out "enabled" gives false, and leaving out
// "expected_revision" gives an empty optional, which stays distinct from a revision of 0.
constexpr auto kSave = core::json::record<action::Save>(
    kStrict, field::required("config", &action::Save::config, kind::reader<ConfigInput>(read_config_input)),
    field::optional("expected_revision", &action::Save::expected_revision, kind::u64),
    field::defaulted("enabled", &action::Save::enabled, kind::boolean));
// Here "enabled" is required, unlike in a save: with a default, a command that forgot it would
// read as a request to disable.
constexpr auto kEnable = core::json::record<action::Enable>(
    kStrict, field::required("id", &action::Enable::id, kind::uuid),
    field::required("enabled", &action::Enable::enabled, kind::boolean),
    field::optional("expected_revision", &action::Enable::expected_revision, kind::u64));
// The revision is required for a removal, whereas save and enable accept a command without one.
constexpr auto kRemove = core::json::record<action::Remove>(
    kStrict, field::required("id", &action::Remove::id, kind::uuid),
    field::required("expected_revision", &action::Remove::expected_revision, kind::u64),
    field::required("now_ms", &action::Remove::now_ms, kind::i64));
constexpr auto kCleanup = core::json::record<action::Cleanup>(
    kStrict, field::required("before_ms", &action::Cleanup::before_ms, kind::i64),
    field::required("limit", &action::Cleanup::limit, kind::u64));
constexpr auto kStep =
    core::json::record<action::Step>(kStrict, field::required("now_ms", &action::Step::now_ms, kind::i64));
constexpr auto kNext =
    core::json::record<action::Next>(kStrict, field::required("now_ms", &action::Next::now_ms, kind::i64));
constexpr auto kPart = core::json::record<action::Part>(
    kStrict, field::required("id", &action::Part::id, kind::uuid),
    field::required("attempt_id", &action::Part::attempt_id, kind::uuid),
    field::required("sequence", &action::Part::sequence, kind::u64),
    field::required("now_ms", &action::Part::now_ms, kind::i64));
constexpr auto kPublishFolder = core::json::record<action::PublishFolder>(
    kStrict, field::required("id", &action::PublishFolder::id, kind::uuid),
    field::required("attempt_id", &action::PublishFolder::attempt_id, kind::uuid),
    field::required("directory", &action::PublishFolder::directory, kind::text),
    field::required("now_ms", &action::PublishFolder::now_ms, kind::i64));
// The result goes through read_result, so a malformed delivery result already fails here, before a
// handler sees the command.
constexpr auto kComplete = core::json::record<action::Complete>(
    kStrict, field::required("id", &action::Complete::id, kind::uuid),
    field::required("attempt_id", &action::Complete::attempt_id, kind::uuid),
    field::required("result", &action::Complete::result, kind::reader<DeliveryResult>(read_result)),
    field::required("now_ms", &action::Complete::now_ms, kind::i64));
constexpr auto kRetry = core::json::record<action::Retry>(
    kStrict, field::required("id", &action::Retry::id, kind::uuid),
    field::required("now_ms", &action::Retry::now_ms, kind::i64));
constexpr auto kCancel =
    core::json::record<action::Cancel>(kStrict, field::required("id", &action::Cancel::id, kind::uuid));
// The only table without a required key: a command holding just the action is valid and leaves
// "before" empty.
constexpr auto kHistory = core::json::record<action::History>(
    kStrict, field::optional("before", &action::History::before, kind::i64));

}  // namespace

Decoded<AutomationCommand> decode_automation_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kAutomationActionNames, /*by_index=*/true,
                                          Shapes::ObjectOnly));
  // The case numbers are positions in kAutomationActionNames, so "cancel" and position 11 both
  // arrive at case 11. Reordering the names without these cases would read a command with another
  // action's table.
  switch (tagged.variant) {
    // Returns without looking at the remaining fields, which is why extra keys do no harm here.
    case 0: return AutomationCommand{action::Rules{}};
    case 1: return read_variant<AutomationCommand>(kSave, tagged);
    case 2: return read_variant<AutomationCommand>(kEnable, tagged);
    case 3: return read_variant<AutomationCommand>(kRemove, tagged);
    case 4: return read_variant<AutomationCommand>(kCleanup, tagged);
    case 5: return read_variant<AutomationCommand>(kStep, tagged);
    case 6: return read_variant<AutomationCommand>(kNext, tagged);
    case 7: return read_variant<AutomationCommand>(kPart, tagged);
    case 8: return read_variant<AutomationCommand>(kPublishFolder, tagged);
    case 9: return read_variant<AutomationCommand>(kComplete, tagged);
    case 10: return read_variant<AutomationCommand>(kRetry, tagged);
    case 11: return read_variant<AutomationCommand>(kCancel, tagged);
    case 12: return read_variant<AutomationCommand>(kHistory, tagged);
    // Reached if a name is added to the list without a case of its own; the command is then
    // refused.
    default: return core::json::decode_failure("unknown action");
  }
}

Decoded<std::any> read_automation_command(const Value& command) {
  ZV_TRY_ASSIGN(AutomationCommand typed, decode_automation_command(command));
  // The std::any holds the whole AutomationCommand, so std::any_cast must name that type and not
  // one of the action structs.
  return std::any(std::move(typed));
}

}  // namespace zelvan::automations
