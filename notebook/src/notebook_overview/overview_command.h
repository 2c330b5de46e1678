// The command of op "notebook_overview": the overview state of a notebook,
// its versions, the choice of the version in force, an edit of that
// version, the auto-update setting, the notebook a document's overview
// refresh goes to, and the map of an own or a shared overview.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace zelvan::notebook_overview {

using core::domain::Uuid;

inline constexpr std::string_view kOverviewActionNames[] = {
    "get", "versions", "select", "edit", "auto_update", "automatic_for_document", "map", "shared_map"};

namespace overview_action {
struct Get {
  Uuid notebook_id{};
  bool operator==(const Get&) const = default;
};
struct Versions {
  Uuid notebook_id{};
  std::optional<std::int64_t> before;  // a row id of the previous page
  bool operator==(const Versions&) const = default;
};
struct Select {
  Uuid notebook_id{};
  std::optional<Uuid> revision_id;  // none returns to the automatic choice
  bool operator==(const Select&) const = default;
};
struct Edit {
  Uuid notebook_id{};
  Uuid revision_id{};
  core::json::Value patch;  // checked by the handler
  std::int64_t now_ms = 0;
  bool operator==(const Edit&) const = default;
};
struct AutoUpdate {
  Uuid notebook_id{};
  bool enabled = false;
  bool operator==(const AutoUpdate&) const = default;
};
struct AutomaticForDocument {
  Uuid document_id{};
  bool operator==(const AutomaticForDocument&) const = default;
};
struct Map {
  Uuid notebook_id{};
  core::json::Value command;  // read by the overview map
  bool operator==(const Map&) const = default;
};
struct SharedMap {
  std::string owner_account;
  Uuid notebook_id{};
  core::json::Value command;
  bool operator==(const SharedMap&) const = default;
};
}  // namespace overview_action

struct OverviewCommand {
  std::variant<overview_action::Get, overview_action::Versions, overview_action::Select, overview_action::Edit,
               overview_action::AutoUpdate, overview_action::AutomaticForDocument, overview_action::Map,
               overview_action::SharedMap>
      action;
};

// An object whose "action" names the action (or gives its position); every
// other key must be one the action names, each once; required keys must be
// there with values of their kind.
core::json::Decoded<OverviewCommand> decode_overview_command(const core::json::Value& command);
core::json::Decoded<std::any> read_overview_command(const core::json::Value& command);

}  // namespace zelvan::notebook_overview
