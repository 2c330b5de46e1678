/*
 * Turns the JSON of a recovery command into its typed variant, and reads and writes the stored
 * record of a set-aside version. Decoding first picks the action by name, then reads the remaining
 * members with the record declared for that action. Commands and stored records share one head
 * reader and one strict form, so both refuse the same malformed heads.
 */
#include "legacy_recovery/legacy_records.h"

#include "json/record.h"

namespace zelvan::legacy_recovery {
namespace {

namespace json = core::json;
namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Decoded;
using core::json::Value;

// Arrays and unknown members are refused, so an action cannot carry a member of another: "get"
// with an "after" fails.
constexpr json::Form kObjectOnly{.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Refuse};

// The head's own reader also takes the array form; here it is an object.
Decoded<sync::SyncHead> read_head_object(const Value& value) {
  if (!value.is_object()) return json::decode_failure("expected an object");
  return sync::read_sync_head(value);
}

// Hyphenated UUID text (36 characters) in either case.
Decoded<core::domain::Uuid> read_hyphenated_uuid(const Value& value) {
  // The length is tested before parsing to keep out other spellings of a UUID; one in braces, for
  // example, has 38 characters.
  if (!value.is_string() || value.as_string().size() != 36) return json::decode_failure("expected a UUID");
  const auto id = core::domain::parse_uuid(value.as_string());
  if (!id) return json::decode_failure("expected a UUID");
  return *id;
}
// Writes lower case, so an id read in upper case changes its spelling when the record is written
// again.
Value uuid_value(const core::domain::Uuid& id) { return Value(core::domain::format_uuid(id)); }

constexpr auto kHead = kind::custom<sync::SyncHead>(&read_head_object, &sync::sync_head_to_value);

constexpr auto kInspectHead =
    json::record<action::InspectHead>(kObjectOnly, field::required("head", &action::InspectHead::head, kHead));
constexpr auto kRetain = json::record<action::Retain>(kObjectOnly, field::required("head", &action::Retain::head, kHead));
constexpr auto kList = json::record<action::List>(kObjectOnly, field::optional("after", &action::List::after, kind::i64));
constexpr auto kGet = json::record<action::Get>(kObjectOnly, field::required("id", &action::Get::id, kind::text));
constexpr auto kKeepCopy =
    json::record<action::KeepCopy>(kObjectOnly, field::required("id", &action::KeepCopy::id, kind::text));
constexpr auto kDismiss =
    json::record<action::Dismiss>(kObjectOnly, field::required("id", &action::Dismiss::id, kind::text));

// Fields are written in the order given here, so moving one changes the stored text, though
// reading accepts them in another order.
constexpr auto kArchiveRecord = json::record<Archive>(
    kObjectOnly, field::required("head", &Archive::head, kHead), field::required("title", &Archive::title, kind::text),
    field::required("created_at_unix_ms", &Archive::created_at_unix_ms, kind::i64),
    field::required("status", &Archive::status, kind::enumeration_text<ArchiveStatus>(kArchiveStatusNames)),
    field::optional("copy_id", &Archive::copy_id, kind::custom<core::domain::Uuid>(&read_hyphenated_uuid, &uuid_value)));

}  // namespace

Decoded<LegacyRecoveryCommand> decode_command(const Value& command) {
  // With by_index off, an action given as a number, such as 2, is refused.
  ZV_TRY_ASSIGN(const json::Tagged tagged,
                json::split_variant(command, "action", kActionNames, /*by_index=*/false, json::Shapes::ObjectOnly));
  // The records follow the order of kActionNames and of the variant's alternatives, from
  // inspect_head to dismiss. A new action needs the same position in all three.
  return core::json::read_chosen<LegacyRecoveryCommand>(
      tagged, kInspectHead, kRetain, kList, kGet, kKeepCopy, kDismiss);
}

Decoded<std::any> read_legacy_recovery_command(const Value& command) {
  ZV_TRY_ASSIGN(LegacyRecoveryCommand typed, decode_command(command));
  // The std::any holds exactly a LegacyRecoveryCommand, and std::any_cast must name that type to
  // get it back.
  return std::any(std::move(typed));
}

// The enum value is the index, Pending 0 giving "pending", so names and enumerators must stay in
// step.
std::string_view status_text(ArchiveStatus status) { return kArchiveStatusNames[static_cast<std::size_t>(status)]; }

Decoded<Archive> read_archive(const Value& value) { return kArchiveRecord.read(value); }
Value archive_to_value(const Archive& archive) { return kArchiveRecord.write(archive); }

}  // namespace zelvan::legacy_recovery
