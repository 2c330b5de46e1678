/*
 * Turns a JSON object into one alternative of RecordCommand. The "action" text is first matched
 * against kRecordActions, and its position then picks the reader that fills the matching struct
 * from the remaining members. The names, the alternatives and the readers handed to read_chosen
 * therefore form three parallel lists that must keep one order. A failure at either step is
 * returned to the caller as data.
 */
#include "direct_records/record_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace core::direct_records {
namespace {

using core::json::Decoded;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

// Members an action does not name are passed over.
constexpr core::json::Form kForm{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore};

// Both members are nested values, each handed to the sharing module's own reader, so their rules
// are kept there and not in this table.
constexpr auto kShared = core::json::record<actions::Shared>(
    kForm, field::required("scope", &actions::Shared::scope, kind::reader<core::sharing::SharedScope>(core::sharing::read_shared_scope)),
    field::required("command", &actions::Shared::command, kind::reader(sharing::read_shared_transfer)));
// No fields are listed because the struct is empty: the action's name is the whole command, and
// under kForm extra members do not make it fail.
constexpr auto kChangeHint = core::json::record<actions::ChangeHint>(kForm);
constexpr auto kCloud = core::json::record<actions::Cloud>(
    kForm, field::required("command", &actions::Cloud::command, kind::reader(cloud_sync::read_cloud_command)));
constexpr auto kFlush = core::json::record<actions::Flush>(kForm);
constexpr auto kProject = core::json::record<actions::Project>(kForm);
constexpr auto kInventory =
    core::json::record<actions::Inventory>(kForm, field::required("after", &actions::Inventory::after, kind::u64));
constexpr auto kPart = core::json::record<actions::Part>(kForm, field::required("id", &actions::Part::id, kind::text),
                                                         field::required("part", &actions::Part::part, kind::u64));
constexpr auto kBegin = core::json::record<actions::Begin>(
    kForm, field::required("id", &actions::Begin::id, kind::text),
    field::required("bytes", &actions::Begin::bytes, kind::u64));
// The piece is kept as the text it arrived in; this table names its kind and decodes nothing.
constexpr auto kReceive = core::json::record<actions::Receive>(
    kForm, field::required("id", &actions::Receive::id, kind::text),
    field::required("offset", &actions::Receive::offset, kind::u64),
    field::required("data", &actions::Receive::data, kind::text));
constexpr auto kFinish =
    core::json::record<actions::Finish>(kForm, field::required("id", &actions::Finish::id, kind::text));
constexpr auto kCursor = core::json::record<actions::Cursor>(kForm);
constexpr auto kAdvance = core::json::record<actions::Advance>(
    kForm, field::required("sequence", &actions::Advance::sequence, kind::u64),
    field::required("id", &actions::Advance::id, kind::text));

}  // namespace

Decoded<RecordCommand> decode_record_command(const Value& command) {
  // With by_index false the action is chosen by its name and not by its number. An unsuccessful
  // split returns here, before a reader is chosen.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kRecordActions, /*by_index=*/false,
                                          core::json::Shapes::ObjectOnly));
  // The order is that of kRecordActions. For example, "flush" stands at position 3, so kFlush must
  // be the fourth reader and actions::Flush the fourth alternative. A new action has to be put at
  // the same place in all three.
  return core::json::read_chosen<RecordCommand>(
      tagged, kShared, kChangeHint, kCloud, kFlush, kProject, kInventory, kPart, kBegin, kReceive, kFinish, kCursor,
      kAdvance);
}

}  // namespace core::direct_records
