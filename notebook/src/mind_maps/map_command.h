// The commands of op "mind_map": the action named by "action" (its name, or
// its number from 0) beside the action's own members, or an array of the
// action and every member in declared order (null for one left out).
// Members an action does not name are passed over; a named member given
// twice, a missing required member and a wrong kind refuse the command.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/fields.h"
#include "json/value.h"
#include "mindmap/map_record.h"

namespace zelvan::mindmap {

using core::domain::Uuid;
using core::mindmap::MapLayoutMode;
using core::mindmap::MapNodeSize;
using core::mindmap::MapPoint;

inline constexpr std::string_view kMapActionNames[] = {
    "sources", "get",          "add_node",     "edit_node",     "position",      "collapse",      "parent_choices",
    "reparent", "archive_node", "connect",     "edit_edge",     "archive_edge",  "import_output", "import_summary"};

namespace map_action {

struct Sources { Uuid id{}; };
struct Get {
  Uuid document_id{};
  std::optional<double> node_width;
  std::optional<double> node_height;
  std::optional<MapLayoutMode> layout_mode;
  std::optional<double> viewport_width;
  std::optional<double> viewport_height;
  std::optional<std::vector<MapNodeSize>> node_sizes;
};
struct AddNode {
  Uuid document_id{};
  std::optional<Uuid> parent_id;
  std::string text;
  std::int64_t now_ms = 0;
};
struct EditNode {
  Uuid id{};
  std::string before_text;
  std::string text;
  std::int64_t now_ms = 0;
};
struct Position {
  Uuid id{};
  std::optional<MapPoint> position;
  std::int64_t now_ms = 0;
};
struct Collapse {
  Uuid id{};
  bool collapsed = false;
  std::int64_t now_ms = 0;
};
struct ParentChoices { Uuid id{}; };
struct Reparent {
  Uuid id{};
  std::optional<Uuid> parent_id;
  std::optional<Uuid> before_id;
  std::int64_t now_ms = 0;
};
struct ArchiveNode {
  Uuid id{};
  bool archived = false;
  std::int64_t now_ms = 0;
};
struct Connect {
  Uuid document_id{};
  Uuid from_id{};
  Uuid to_id{};
  std::string label;
};
struct EditEdge {
  Uuid id{};
  std::string before_label;
  std::string label;
};
struct ArchiveEdge {
  Uuid id{};
  bool archived = false;
};
struct ImportOutput {
  Uuid document_id{};
  std::optional<Uuid> generation_id;
  std::int64_t now_ms = 0;
};
struct ImportSummary {
  Uuid document_id{};
  Uuid recording_id{};
  std::int64_t now_ms = 0;
};

}  // namespace map_action

struct MapCommand {
  // Alternatives in the order of the action names.
  std::variant<map_action::Sources, map_action::Get, map_action::AddNode, map_action::EditNode,
               map_action::Position, map_action::Collapse, map_action::ParentChoices, map_action::Reparent,
               map_action::ArchiveNode, map_action::Connect, map_action::EditEdge, map_action::ArchiveEdge,
               map_action::ImportOutput, map_action::ImportSummary>
      action;
  std::string_view action_name() const { return kMapActionNames[action.index()]; }
};

core::json::Decoded<MapCommand> read_map_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a MapCommand.
core::json::Decoded<std::any> read_map_command_any(const core::json::Value& command);

}  // namespace zelvan::mindmap
