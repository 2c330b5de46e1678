/*
 * Turns the JSON of an overview command into a typed OverviewCommand. A constant table for each
 * action says which keys it takes, which member each key fills and what kind of value it needs.
 * The decoder first splits off the action, then reads the rest with that action's table; a failure
 * at either step is the result. read_overview_command passes the same outcome on, wrapped in
 * std::any.
 */
#include "notebook_overview/overview_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Decoded;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = overview_action;

// Shared by all the tables: the command must be an object, and a key its table does not list is
// refused.
constexpr core::json::Form kStrict{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Refuse};

constexpr auto kGet =
    core::json::record<action::Get>(kStrict, field::required("notebook_id", &action::Get::notebook_id, kind::uuid));
constexpr auto kVersions = core::json::record<action::Versions>(
    kStrict, field::required("notebook_id", &action::Versions::notebook_id, kind::uuid),
    field::optional("before", &action::Versions::before, kind::i64));
constexpr auto kSelect = core::json::record<action::Select>(
    kStrict, field::required("notebook_id", &action::Select::notebook_id, kind::uuid),
    field::optional("revision_id", &action::Select::revision_id, kind::uuid));
// patch only has to be there, with any JSON value: an array passes this step and is judged later.
constexpr auto kEdit = core::json::record<action::Edit>(
    kStrict, field::required("notebook_id", &action::Edit::notebook_id, kind::uuid),
    field::required("revision_id", &action::Edit::revision_id, kind::uuid),
    field::present("patch", &action::Edit::patch, kind::any),
    field::required("now_ms", &action::Edit::now_ms, kind::i64));
constexpr auto kAutoUpdate = core::json::record<action::AutoUpdate>(
    kStrict, field::required("notebook_id", &action::AutoUpdate::notebook_id, kind::uuid),
    field::required("enabled", &action::AutoUpdate::enabled, kind::boolean));
constexpr auto kAutomaticForDocument = core::json::record<action::AutomaticForDocument>(
    kStrict, field::required("document_id", &action::AutomaticForDocument::document_id, kind::uuid));
constexpr auto kMap = core::json::record<action::Map>(
    kStrict, field::required("notebook_id", &action::Map::notebook_id, kind::uuid),
    field::present("command", &action::Map::command, kind::any));
constexpr auto kSharedMap = core::json::record<action::SharedMap>(
    kStrict, field::required("owner_account", &action::SharedMap::owner_account, kind::text),
    field::required("notebook_id", &action::SharedMap::notebook_id, kind::uuid),
    field::present("command", &action::SharedMap::command, kind::any));

}  // namespace

Decoded<OverviewCommand> decode_overview_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kOverviewActionNames, /*by_index=*/true,
                                          core::json::Shapes::ObjectOnly));
  // The tables stand in the order of kOverviewActionNames and of the variant's alternatives, from
  // get at 0 to shared_map at 7; a new action has to take the same place in all three.
  return core::json::read_chosen<OverviewCommand>(
      tagged, kGet, kVersions, kSelect, kEdit, kAutoUpdate, kAutomaticForDocument, kMap, kSharedMap);
}

Decoded<std::any> read_overview_command(const Value& command) {
  ZV_TRY_ASSIGN(OverviewCommand typed, decode_overview_command(command));
  // The any holds an OverviewCommand, so a std::any_cast has to name exactly that type.
  return std::any(std::move(typed));
}

}  // namespace zelvan::notebook_overview
