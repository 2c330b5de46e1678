/*
 * Turns the JSON of an output command into a typed OutputCommand. The action is split off first,
 * by name or by position in kOutputActionNames, and the record chosen by it reads the remaining
 * members into that action's struct. read_output_command returns the same result inside a std::any
 * and passes a decode failure on.
 */
#include "output_edits/output_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::output_edits {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = output_action;

constexpr Form kLenient{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};
// The array form holds every field, an optional one as null.
constexpr Form kLenientFull(std::size_t fields) {
  // The minimum makes a short array fail rather than read its absent tail as an empty optional:
  // ["select", id] fails, ["select", id, null] decodes.
  return Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = fields};
}

// The patch: an object of field changes, the last of a repeated name holding.
Decoded<std::map<std::string, documents::OutputFieldChange>> read_patch(const Value& value) {
  if (!value.is_object()) return core::json::decode_failure("patch is not an object");
  std::map<std::string, documents::OutputFieldChange> patch;
  for (const core::json::Member& member : value.as_object()) {
    // The first change that does not decode ends the read, so no partial patch comes out.
    ZV_TRY_ASSIGN(documents::OutputFieldChange change, documents::decode_output_field_change(member.value));
    // An emplace would keep the first change of a repeated name. The map also sorts the names, so
    // the order they were sent in is lost here.
    patch.insert_or_assign(member.name, std::move(change));
  }
  return patch;
}

constexpr auto kGet =
    core::json::record<action::Get>(kLenient, field::required("document_id", &action::Get::document_id, kind::uuid));
constexpr auto kEdit = core::json::record<action::Edit>(
    kLenient, field::required("document_id", &action::Edit::document_id, kind::uuid),
    field::required("patch", &action::Edit::patch,
                    kind::custom<std::map<std::string, documents::OutputFieldChange>>(read_patch, nullptr)),
    field::required("now_ms", &action::Edit::now_ms, kind::i64));
constexpr auto kSelect = core::json::record<action::Select>(
    kLenientFull(2), field::required("document_id", &action::Select::document_id, kind::uuid),
    field::optional("revision_id", &action::Select::revision_id, kind::uuid));
constexpr auto kCompare = core::json::record<action::Compare>(
    kLenient, field::required("document_id", &action::Compare::document_id, kind::uuid),
    field::required("left_id", &action::Compare::left_id, kind::uuid),
    field::required("right_id", &action::Compare::right_id, kind::uuid));

}  // namespace

Decoded<OutputCommand> decode_output_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kOutputActionNames, /*by_index=*/true));
  // The records stand in the order of kOutputActionNames and of the variant's alternatives: action
  // 3 and action "compare" both reach kCompare.
  return core::json::read_chosen<OutputCommand>(tagged, kGet, kEdit, kSelect, kCompare);
}

Decoded<std::any> read_output_command(const Value& command) {
  ZV_TRY_ASSIGN(OutputCommand typed, decode_output_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::output_edits
