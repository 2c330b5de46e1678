/*
 * Converts the automation records between C++ structs and JSON values. Most records are described
 * once as a constexpr list of fields that serves both reading and writing, which keeps key names
 * and order the same in both directions. The rule configuration has two such lists, one for stored
 * rules that takes words as names only and one for save commands that also takes positions. A
 * delivery result is read in two steps, first its kind and then the record of that kind, and is
 * written key by key.
 */
#include "automations/automation_records.h"

#include <span>

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::automations {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

// A skipped key has no place in the struct, so it is lost when the record is written again.
constexpr Form kSkipUnknown{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// A word of a fixed list, written as its name; with `by_position` its
// position in the list is read as well.
template <class E>
struct Word {
  using type = E;
  // Entry i must be the name of the enumerator with value i. The span does not own the list, which
  // has to outlive the Word; the lists used here are constants.
  std::span<const std::string_view> names;
  bool by_position = false;
  Decoded<E> read(const Value& v) const {
    // The position found becomes the enumerator: "summary_ready" is entry 1 of kTriggerNames and
    // gives Trigger::SummaryReady. A word outside the list ends the read here with the error.
    ZV_TRY_ASSIGN(const std::size_t position, core::json::read_variant_tag(v, names, by_position));
    return static_cast<E>(position);
  }
  // Writes the name whatever by_position says, so positions never reach the output. The enumerator
  // must have an entry in the list.
  Value write(E e) const { return Value(names[static_cast<std::size_t>(e)]); }
};

// E has to be given by the caller, since a list of names does not tell which enum it belongs to; N
// comes from the array.
template <class E, std::size_t N>
constexpr Word<E> word(const std::string_view (&names)[N], bool by_position) {
  return Word<E>{std::span<const std::string_view>(names, N), by_position};
}

// The two readers share one signature, so config_record can choose between them with a plain
// conditional.
Decoded<AutomationScope> read_stored_scope(const Value& value) { return core::read_document_scope(value, false); }
Decoded<AutomationScope> read_command_scope(const Value& value) { return core::read_document_scope(value, true); }

// The order of the fields is the order of the keys in the written JSON, so moving one changes the
// stored text. A defaulted key may be missing and then leaves the member's initial value: without
// "format" the config reads as Json. The id is defaulted because a save command may leave it out.
constexpr auto config_record(bool by_position) {
  return core::json::record<RuleConfig>(
      kSkipUnknown, field::defaulted("id", &RuleConfig::id, kind::uuid),
      field::required("name", &RuleConfig::name, kind::text),
      field::required("trigger", &RuleConfig::trigger, word<Trigger>(kTriggerNames, by_position)),
      field::defaulted("destination_kind", &RuleConfig::destination_kind,
                       word<DestinationKind>(kDestinationKindNames, by_position)),
      field::defaulted("format", &RuleConfig::format, word<ExportFormat>(core::kExportFormatNames, by_position)),
      field::required("scope", &RuleConfig::scope,
                      kind::custom<AutomationScope>(by_position ? read_command_scope : read_stored_scope,
                                                    core::document_scope_value)),
      field::required("sections", &RuleConfig::sections,
                      kind::list(word<ExportSection>(note_record::kExportSectionNames, by_position))),
      field::defaulted("timestamps", &RuleConfig::timestamps, kind::boolean),
      field::defaulted("speakers", &RuleConfig::speakers, kind::boolean),
      field::defaulted("source_links", &RuleConfig::source_links, kind::boolean));
}
// This form also does the writing; the command form below is used for reading alone.
constexpr auto kStoredConfig = config_record(false);
constexpr auto kCommandConfig = config_record(true);

Decoded<RuleConfig> read_stored_config(const Value& value) { return kStoredConfig.read(value); }
Value config_to_value(const RuleConfig& config) { return kStoredConfig.write(config); }

// The nested config goes through the stored form, so a rule with "trigger":1 is refused although a
// save command may say it.
constexpr auto kRule = core::json::record<AutomationRule>(
    kSkipUnknown,
    field::required("config", &AutomationRule::config, kind::custom<RuleConfig>(read_stored_config, config_to_value)),
    field::required("revision", &AutomationRule::revision, kind::u64),
    field::required("enabled", &AutomationRule::enabled, kind::boolean));

// Both revisions are kept but not compared here; load_removed_rule checks that they are one apart.
constexpr auto kRemovedRule = core::json::record<RemovedRule>(
    kSkipUnknown, field::required("id", &RemovedRule::id, kind::uuid),
    field::required("previous_revision", &RemovedRule::previous_revision, kind::u64),
    field::required("revision", &RemovedRule::revision, kind::u64),
    field::required("removed_at_ms", &RemovedRule::removed_at_ms, kind::i64));

// Without a recording the key "recording_id" is left out, whereas result_to_value writes a missing
// "retry_after_ms" as null.
constexpr auto kEvent = core::json::record<ReadyEvent>(
    kSkipUnknown, field::required("id", &ReadyEvent::id, kind::text),
    field::required("trigger", &ReadyEvent::trigger, word<Trigger>(kTriggerNames, false)),
    field::required("document_id", &ReadyEvent::document_id, kind::uuid),
    field::optional("recording_id", &ReadyEvent::recording_id, kind::uuid, core::json::Write::OmitWhenNone),
    field::required("revision_id", &ReadyEvent::revision_id, kind::uuid),
    field::required("created_at_ms", &ReadyEvent::created_at_ms, kind::i64));

// The event is embedded through the same read_event and event_to_value that serve the journal, so
// a change to kEvent changes deliveries too. A delivery without "destination_kind" or "format"
// reads as Webhook and Json.
constexpr auto kDelivery = core::json::record<Delivery>(
    kSkipUnknown, field::required("id", &Delivery::id, kind::uuid),
    field::required("rule_id", &Delivery::rule_id, kind::uuid),
    field::required("rule_revision", &Delivery::rule_revision, kind::u64),
    field::required("destination_name", &Delivery::destination_name, kind::text),
    field::defaulted("destination_kind", &Delivery::destination_kind,
                     word<DestinationKind>(kDestinationKindNames, false)),
    field::defaulted("format", &Delivery::format, word<ExportFormat>(core::kExportFormatNames, false)),
    field::required("event", &Delivery::event, kind::custom<ReadyEvent>(read_event, event_to_value)),
    field::required("selection", &Delivery::selection,
                    kind::custom<exports::ExportSelection>(exports::read_selection, exports::selection_to_value)),
    field::required("bytes", &Delivery::bytes, kind::u64), field::required("parts", &Delivery::parts, kind::u64));

// The order must follow the alternatives of DeliveryResult, because result_to_value uses the
// variant index as a position in this list: result::Http has index 1 and is written as "http".
constexpr std::string_view kResultNames[] = {"saved", "http", "failed"};
constexpr auto kSaved = core::json::record<result::Saved>(kSkipUnknown);
constexpr auto kHttp = core::json::record<result::Http>(
    kSkipUnknown, field::required("status", &result::Http::status, kind::unsigned_int<std::uint16_t>),
    field::optional("retry_after_ms", &result::Http::retry_after_ms, kind::u64));
constexpr auto kFailed = core::json::record<result::Failed>(
    kSkipUnknown, field::required("code", &result::Failed::code, word<FailureCode>(kFailureCodeNames, false)));

}  // namespace

std::string_view name_of(Trigger trigger) { return kTriggerNames[static_cast<std::size_t>(trigger)]; }

// The same trigger and revision give the same id, and queue_event relies on that to recognise an
// event it already holds. A summary event reads "summary_ready:" followed by the formatted
// revision id.
std::string event_id_of(Trigger trigger, const Uuid& revision_id) {
  return std::string(name_of(trigger)) + ":" + core::domain::format_uuid(revision_id);
}

Decoded<ConfigInput> read_config_input(const Value& value) {
  // Reading comes first, so a config that does not fit fails before the id is looked for. The
  // presence of "id" is taken from the JSON, because the struct holds a zero id when the key is
  // missing.
  ZV_TRY_ASSIGN(RuleConfig config, kCommandConfig.read(value));
  return ConfigInput{std::move(config), value.find("id") != nullptr};
}

Decoded<AutomationRule> read_rule(const Value& value) { return kRule.read(value); }
Value rule_to_value(const AutomationRule& rule) { return kRule.write(rule); }
Decoded<RemovedRule> read_removed_rule(const Value& value) { return kRemovedRule.read(value); }
Value removed_rule_to_value(const RemovedRule& removed) { return kRemovedRule.write(removed); }
Decoded<ReadyEvent> read_event(const Value& value) { return kEvent.read(value); }
Value event_to_value(const ReadyEvent& event) { return kEvent.write(event); }
Decoded<Delivery> read_delivery(const Value& value) { return kDelivery.read(value); }
Value delivery_to_value(const Delivery& delivery) { return kDelivery.write(delivery); }

Decoded<DeliveryResult> read_result(const Value& value) {
  // Kinds are taken by name only, so "kind":1 is refused.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(value, "kind", kResultNames, /*by_index=*/false, Shapes::ObjectOnly));
  // The records stand in the order of kResultNames, since the tag found above selects among them.
  return core::json::read_chosen<DeliveryResult>(tagged, kSaved, kHttp, kFailed);
}

Value result_to_value(const DeliveryResult& result) {
  Value out = Value::object();
  // A Saved result matches neither branch below and consists of this key alone.
  out.set("kind", Value(kResultNames[result.index()]));
  if (const auto* http = std::get_if<result::Http>(&result)) {
    out.set("status", Value(std::uint64_t{http->status}));
    out.set("retry_after_ms", http->retry_after_ms ? Value(*http->retry_after_ms) : Value());
  } else if (const auto* failed = std::get_if<result::Failed>(&result)) {
    out.set("code", Value(kFailureCodeNames[static_cast<std::size_t>(failed->code)]));
  }
  return out;
}

}  // namespace zelvan::automations
