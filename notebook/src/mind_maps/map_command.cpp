/*
 * Turns a parsed JSON command into a typed MapCommand. One constant reader per action lists its
 * members; read_map_command first splits off the action tag and then lets the reader at that
 * position decode the rest. Only form is checked here: whether sizes are in range, ids exist or an
 * edit is stale is decided when the command runs. Three lists must stay in step, namely the action
 * names, the variant's alternatives and the readers handed to read_chosen.
 */
#include "mind_maps/map_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::mindmap {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = map_action;

// Shared by all the readers. Because the array form has no names, the sequence of fields in each
// reader below is part of the command format, and reordering them would change what existing
// arrays mean.
constexpr Form kLenient{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

// These adapt the map record's own read functions to field kinds, so commands and stored maps
// accept the same forms of points, sizes and modes.
constexpr auto kNumber = kind::reader<double>(core::mindmap::read_number);
constexpr auto kPoint = kind::reader<MapPoint>(core::mindmap::read_point);
constexpr auto kSizes = kind::reader<std::vector<MapNodeSize>>(core::mindmap::read_node_sizes);
constexpr auto kMode = kind::reader<MapLayoutMode>(core::mindmap::read_layout_mode);

constexpr auto kSources =
    core::json::record_exact<action::Sources>(kLenient, field::required("id", &action::Sources::id, kind::uuid));
// An optional member given as null reads the same as one left out. A width of 119 passes this
// reader and is refused only when the action runs, since the limit depends on the layout mode.
constexpr auto kGet = core::json::record_exact<action::Get>(
    kLenient, field::required("document_id", &action::Get::document_id, kind::uuid),
    field::optional("node_width", &action::Get::node_width, kNumber),
    field::optional("node_height", &action::Get::node_height, kNumber),
    field::optional("layout_mode", &action::Get::layout_mode, kMode),
    field::optional("viewport_width", &action::Get::viewport_width, kNumber),
    field::optional("viewport_height", &action::Get::viewport_height, kNumber),
    field::optional("node_sizes", &action::Get::node_sizes, kSizes));
// As an array this is ["add_node", id, null, "a", 5]: the null keeps the parent's place so that
// the text and time stay in theirs.
constexpr auto kAddNode = core::json::record_exact<action::AddNode>(
    kLenient, field::required("document_id", &action::AddNode::document_id, kind::uuid),
    field::optional("parent_id", &action::AddNode::parent_id, kind::uuid),
    field::required("text", &action::AddNode::text, kind::text),
    field::required("now_ms", &action::AddNode::now_ms, kind::i64));
// before_text is required because it is what lets the action notice that the topic changed since
// the caller last saw it.
constexpr auto kEditNode = core::json::record_exact<action::EditNode>(
    kLenient, field::required("id", &action::EditNode::id, kind::uuid),
    field::required("before_text", &action::EditNode::before_text, kind::text),
    field::required("text", &action::EditNode::text, kind::text),
    field::required("now_ms", &action::EditNode::now_ms, kind::i64));
// A missing position is valid and clears the stored one, but a point with only x is refused and
// does not count as missing.
constexpr auto kPosition = core::json::record_exact<action::Position>(
    kLenient, field::required("id", &action::Position::id, kind::uuid),
    field::optional("position", &action::Position::position, kPoint),
    field::required("now_ms", &action::Position::now_ms, kind::i64));
// Carries the wanted state and not a toggle, so sending the command twice leaves the topic as
// after the first time.
constexpr auto kCollapse = core::json::record_exact<action::Collapse>(
    kLenient, field::required("id", &action::Collapse::id, kind::uuid),
    field::required("collapsed", &action::Collapse::collapsed, kind::boolean),
    field::required("now_ms", &action::Collapse::now_ms, kind::i64));
constexpr auto kParentChoices = core::json::record_exact<action::ParentChoices>(
    kLenient, field::required("id", &action::ParentChoices::id, kind::uuid));
// No parent_id means the top level, so a caller who only wants a new place among the same siblings
// must still name the parent.
constexpr auto kReparent = core::json::record_exact<action::Reparent>(
    kLenient, field::required("id", &action::Reparent::id, kind::uuid),
    field::optional("parent_id", &action::Reparent::parent_id, kind::uuid),
    field::optional("before_id", &action::Reparent::before_id, kind::uuid),
    field::required("now_ms", &action::Reparent::now_ms, kind::i64));
constexpr auto kArchiveNode = core::json::record_exact<action::ArchiveNode>(
    kLenient, field::required("id", &action::ArchiveNode::id, kind::uuid),
    field::required("archived", &action::ArchiveNode::archived, kind::boolean),
    field::required("now_ms", &action::ArchiveNode::now_ms, kind::i64));
// The label must be present but may be empty. There is no now_ms here; in an object an extra one
// is passed over.
constexpr auto kConnect = core::json::record_exact<action::Connect>(
    kLenient, field::required("document_id", &action::Connect::document_id, kind::uuid),
    field::required("from_id", &action::Connect::from_id, kind::uuid),
    field::required("to_id", &action::Connect::to_id, kind::uuid),
    field::required("label", &action::Connect::label, kind::text));
constexpr auto kEditEdge = core::json::record_exact<action::EditEdge>(
    kLenient, field::required("id", &action::EditEdge::id, kind::uuid),
    field::required("before_label", &action::EditEdge::before_label, kind::text),
    field::required("label", &action::EditEdge::label, kind::text));
constexpr auto kArchiveEdge = core::json::record_exact<action::ArchiveEdge>(
    kLenient, field::required("id", &action::ArchiveEdge::id, kind::uuid),
    field::required("archived", &action::ArchiveEdge::archived, kind::boolean));
// generation_id may be left out, but in the array form its place must hold null so that now_ms is
// not read as an id.
constexpr auto kImportOutput = core::json::record_exact<action::ImportOutput>(
    kLenient, field::required("document_id", &action::ImportOutput::document_id, kind::uuid),
    field::optional("generation_id", &action::ImportOutput::generation_id, kind::uuid),
    field::required("now_ms", &action::ImportOutput::now_ms, kind::i64));
constexpr auto kImportSummary = core::json::record_exact<action::ImportSummary>(
    kLenient, field::required("document_id", &action::ImportSummary::document_id, kind::uuid),
    field::required("recording_id", &action::ImportSummary::recording_id, kind::uuid),
    field::required("now_ms", &action::ImportSummary::now_ms, kind::i64));

}  // namespace

// Accepts the action as a name or a number. With fourteen names the numbers run from 0 to 13, so
// 14 is refused, as is a name in another case.
Decoded<MapCommand> read_map_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kMapActionNames, /*by_index=*/true));
  // Readers are chosen by position: action 2 is "add_node", so kAddNode must be third here. A new
  // action belongs at the same place in the names, the variant and this list; adding it at the end
  // keeps the existing numbers valid.
  return core::json::read_chosen<MapCommand>(
      tagged, kSources, kGet, kAddNode, kEditNode, kPosition, kCollapse, kParentChoices, kReparent, kArchiveNode,
      kConnect, kEditEdge, kArchiveEdge, kImportOutput, kImportSummary);
}

// The result must be taken out as MapCommand itself, since std::any matches the exact type and not
// the action struct inside it. A refusal is passed on unchanged.
Decoded<std::any> read_map_command_any(const Value& command) {
  ZV_TRY_ASSIGN(MapCommand typed, read_map_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::mindmap
