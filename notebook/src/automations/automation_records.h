// The records of automations: a rule's configuration and its stored form,
// the tombstone of a removed rule, a ready event, a delivery and the
// outcome of one delivery attempt. Stored records are compact JSON in
// declared order; readers skip keys they do not know and refuse repeated
// ones. Words (triggers, destinations, formats, sections, scope kinds) are
// names; the configuration of a "save" command also takes their positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automations/document_scope.h"
#include "domain/ids.h"
#include "exports/export_records.h"
#include "json/fields.h"
#include "json/value.h"

namespace zelvan::automations {

using core::ExportFormat;
using core::domain::Uuid;
using note_record::ExportSection;

enum class Trigger : std::uint8_t { TranscriptReady, SummaryReady, ActionItemsReady };
inline constexpr std::string_view kTriggerNames[] = {"transcript_ready", "summary_ready", "action_items_ready"};
std::string_view name_of(Trigger trigger);

enum class DestinationKind : std::uint8_t { Webhook, Folder };
inline constexpr std::string_view kDestinationKindNames[] = {"webhook", "folder"};

using AutomationScope = core::DocumentScope;

struct RuleConfig {
  Uuid id{};
  std::string name;
  Trigger trigger = Trigger::TranscriptReady;
  DestinationKind destination_kind = DestinationKind::Webhook;
  ExportFormat format = ExportFormat::Json;
  AutomationScope scope;
  std::vector<ExportSection> sections;
  bool timestamps = false;
  bool speakers = false;
  bool source_links = false;
  bool operator==(const RuleConfig&) const = default;
};

struct AutomationRule {
  RuleConfig config;
  std::uint64_t revision = 0;
  bool enabled = false;
  bool operator==(const AutomationRule&) const = default;
};

struct RemovedRule {
  Uuid id{};
  std::uint64_t previous_revision = 0;
  std::uint64_t revision = 0;
  std::int64_t removed_at_ms = 0;
  bool operator==(const RemovedRule&) const = default;
};

struct ReadyEvent {
  std::string id;  // trigger word, ":" and the revision id
  Trigger trigger = Trigger::TranscriptReady;
  Uuid document_id{};
  std::optional<Uuid> recording_id;
  Uuid revision_id{};
  std::int64_t created_at_ms = 0;
  bool operator==(const ReadyEvent&) const = default;
};

// "<trigger word>:<revision id>".
std::string event_id_of(Trigger trigger, const Uuid& revision_id);

struct Delivery {
  Uuid id{};
  Uuid rule_id{};
  std::uint64_t rule_revision = 0;
  std::string destination_name;
  DestinationKind destination_kind = DestinationKind::Webhook;
  ExportFormat format = ExportFormat::Json;
  ReadyEvent event;
  exports::ExportSelection selection;
  std::uint64_t bytes = 0;
  std::uint64_t parts = 0;
  bool operator==(const Delivery&) const = default;
};

enum class FailureCode : std::uint8_t {
  Network,
  Timeout,
  MissingCredentials,
  DestinationUnavailable,
  DestinationChanged,
  Paused
};
inline constexpr std::string_view kFailureCodeNames[] = {"network",
                                                         "timeout",
                                                         "missing_credentials",
                                                         "destination_unavailable",
                                                         "destination_changed",
                                                         "paused"};

namespace result {
struct Saved {
  bool operator==(const Saved&) const = default;
};
struct Http {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_ms;
  bool operator==(const Http&) const = default;
};
struct Failed {
  FailureCode code = FailureCode::Network;
  bool operator==(const Failed&) const = default;
};
}  // namespace result
using DeliveryResult = std::variant<result::Saved, result::Http, result::Failed>;

// The configuration of a "save" command: words also by position, and
// whether the command named the rule's id.
struct ConfigInput {
  RuleConfig config;
  bool has_id = false;
  bool operator==(const ConfigInput&) const = default;
};
core::json::Decoded<ConfigInput> read_config_input(const core::json::Value& value);

core::json::Decoded<AutomationRule> read_rule(const core::json::Value& value);
core::json::Value rule_to_value(const AutomationRule& rule);
core::json::Decoded<RemovedRule> read_removed_rule(const core::json::Value& value);
core::json::Value removed_rule_to_value(const RemovedRule& removed);
core::json::Decoded<ReadyEvent> read_event(const core::json::Value& value);
core::json::Value event_to_value(const ReadyEvent& event);
core::json::Decoded<Delivery> read_delivery(const core::json::Value& value);
core::json::Value delivery_to_value(const Delivery& delivery);
core::json::Decoded<DeliveryResult> read_result(const core::json::Value& value);
core::json::Value result_to_value(const DeliveryResult& result);

}  // namespace zelvan::automations
