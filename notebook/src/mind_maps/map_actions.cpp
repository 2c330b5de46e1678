/*
 * Carries out one mind map command against the notebook store and answers in JSON. run_command
 * picks the handler by the action's type; the editing handlers load the current records, check
 * them, change copies and only then save, so a refused edit writes nothing. Timestamps of edits
 * come from the command's now_ms, not from a clock read here. The two imports differ: they first
 * look for open capture journals, answer "paused" if there are some, and otherwise hand an outline
 * to import_outline.
 */
#include "mind_maps/map_actions.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "common/overloaded.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "mind_maps/map_import.h"
#include "mind_maps/map_sources.h"
#include "mind_maps/map_store.h"
#include "mindmap/layout.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "text/unicode.h"

namespace zelvan::mindmap {
namespace {

using core::domain::format_uuid;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::mindmap::MapLayout;
using core::mindmap::MapLayoutMode;
namespace action = map_action;

// Topic and viewport sizes a "get" takes.
constexpr double kLegacyWidth = 280;
constexpr double kLegacyHeight = 156;
constexpr double kScrollWidth = 160;
constexpr double kScrollHeight = 44;
constexpr double kHorizontalViewportWidth = 1180;
constexpr double kVerticalViewportWidth = 360;
constexpr double kViewportHeight = 640;
// Limits both the topics and the list of given sizes, in the modes other than Legacy; 10000 still
// pass.
constexpr std::size_t kMaxLaidOutTopics = 10000;

// Both bounds count as inside; NaN and the infinities never pass.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// An edit saves under a gate taken just before the write: it goes on while a
// recording holds priority, unless the priority changes hands meanwhile.
EngineResult<void> save_edit(NotebookStore& store, std::span<const MapNode> nodes, std::span<const MapEdge> edges) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  return save_records(store, nodes, edges, gate);
}

// Saves a batch of one and answers with the record as it was passed in, without reading it back.
JsonResult saved_node(NotebookStore& store, MapNode node) {
  ZV_TRY(save_edit(store, std::span(&node, 1), {}));
  return core::mindmap::map_node_to_value(node);
}

JsonResult saved_edge(NotebookStore& store, MapEdge edge) {
  ZV_TRY(save_edit(store, {}, std::span(&edge, 1)));
  return core::mindmap::map_edge_to_value(edge);
}

// Keeps the order of the records; no records give an empty array.
Value nodes_value(std::span<const MapNode> nodes) {
  Array out;
  out.reserve(nodes.size());
  for (const MapNode& node : nodes) out.push_back(core::mindmap::map_node_to_value(node));
  return Value(std::move(out));
}

// Fills in what the request leaves out, by mode, then checks the result, so defaults and given
// values meet the same limits. A HorizontalScroll request without sizes gets 160 by 44 topics in a
// 1180 by 640 viewport. A width of 100 is accepted there but refused in Legacy, where the minimum
// is 120.
EngineResult<MapLayout> lay_out(const action::Get& get, std::span<const MapNode> topics) {
  const MapLayoutMode mode = get.layout_mode.value_or(MapLayoutMode::Legacy);
  const bool legacy = mode == MapLayoutMode::Legacy;
  const double width = get.node_width.value_or(legacy ? kLegacyWidth : kScrollWidth);
  const double height = get.node_height.value_or(legacy ? kLegacyHeight : kScrollHeight);
  // Legacy returns before the viewport and the per-topic sizes are looked at, so such values in
  // the request are neither used nor checked.
  if (legacy) {
    if (!within(width, 120, 2000) || !within(height, 80, 2000)) return engine_failure(EngineError::InvalidConfig);
    return core::mindmap::place_subtrees(topics, width, height);
  }
  core::mindmap::LayoutOptions options;
  options.mode = mode;
  options.viewport_width = get.viewport_width.value_or(mode == MapLayoutMode::HorizontalScroll
                                                           ? kHorizontalViewportWidth
                                                           : kVerticalViewportWidth);
  options.viewport_height = get.viewport_height.value_or(kViewportHeight);
  if (get.node_sizes) options.node_sizes = *get.node_sizes;
  if (!within(width, 24, 2000) || !within(height, 24, 2000) || topics.size() > kMaxLaidOutTopics ||
      options.node_sizes.size() > kMaxLaidOutTopics || !within(options.viewport_width, 120, 50000) ||
      !within(options.viewport_height, 120, 50000)) {
    return engine_failure(EngineError::InvalidConfig);
  }
  // Catches a topic listed twice: the second insert of the same id reports false and the request
  // is refused, rather than one size silently winning.
  std::set<Uuid> ids;
  for (const MapNodeSize& size : options.node_sizes) {
    if (!within(size.width, 24, 2000) || !within(size.height, 24, 2000) || !ids.insert(size.id).second) {
      return engine_failure(EngineError::InvalidConfig);
    }
  }
  return core::mindmap::layout_map(topics, width, height, options);
}

// The document is loaded only so that a failure ends the command here; its content is not used.
// Archived topics are not filtered out of the answer or of the layout's input.
JsonResult get_map(NotebookStore& store, const action::Get& get) {
  ZV_TRY(documents::load_document(store, get.document_id));
  ZV_TRY_ASSIGN(const auto nodes, list_nodes(store, get.document_id));
  ZV_TRY_ASSIGN(const auto edges, list_edges(store, get.document_id));
  ZV_TRY_ASSIGN(const MapLayout layout, lay_out(get, nodes.records));
  Array edge_values;
  edge_values.reserve(edges.records.size());
  for (const MapEdge& edge : edges.records) edge_values.push_back(core::mindmap::map_edge_to_value(edge));
  // Members set one by one: an initializer list would copy the long lists.
  Value answer = Value::object();
  answer.set("edges", Value(std::move(edge_values)));
  answer.set("layout", core::mindmap::layout_to_value(layout));
  answer.set("nodes", nodes_value(nodes.records));
  // One sum for topics and connections, so the caller learns that records were left out but not of
  // which kind.
  answer.set("unreadable", Value(nodes.unreadable + edges.unreadable));
  return answer;
}

// A given parent is loaded first, so a parent that cannot take children ends the command before
// anything is created.
JsonResult add_node(NotebookStore& store, const action::AddNode& add) {
  ZV_TRY(documents::load_document(store, add.document_id));
  std::optional<MapNode> parent;
  if (add.parent_id) {
    ZV_TRY_ASSIGN(parent, load_live_node(store, add.document_id, *add.parent_id));
  }
  ZV_TRY_ASSIGN(const auto listed, list_nodes(store, add.document_id));
  // The order is derived from the document's whole list, not from the new topic's siblings alone.
  ZV_TRY_ASSIGN(const std::int64_t order, next_order(listed.records));
  ZV_TRY_ASSIGN(MapNode node, new_node(add.document_id, add.parent_id,
                                       std::string(core::text::trim_white_space(add.text)), order, add.now_ms));
  // The new topic and its unfolded parent go into one save under one gate. The batch takes a copy
  // because `node` is still needed for the answer.
  std::vector<MapNode> batch{node};
  if (parent && parent->collapsed) {  // adding a child unfolds its parent
    parent->collapsed = false;
    parent->updated_at_unix_ms = add.now_ms;
    batch.push_back(*parent);
  }
  // The answer holds just the new topic; a parent unfolded along the way is not reported.
  ZV_TRY(save_edit(store, batch, {}));
  return core::mindmap::map_node_to_value(node);
}

// Guards against overwriting someone else's change. With before "A" and text "B", a stored "A" is
// replaced, and a stored "B" passes too, so sending the same edit twice succeeds; a stored "C" is
// a conflict. The text is kept as given, without the trimming that add_node does.
JsonResult edit_node(NotebookStore& store, const action::EditNode& edit) {
  ZV_TRY_ASSIGN(MapNode node, load_node(store, edit.id));
  if (node.text != edit.before_text && node.text != edit.text) return engine_failure(EngineError::Conflict);
  node.text = edit.text;
  node.updated_at_unix_ms = edit.now_ms;
  return saved_node(store, std::move(node));
}

// Offers the topics that reparent would accept: archived ones are left out, and so is the topic's
// own subtree, since a parent from there would close a loop.
JsonResult parent_choices(NotebookStore& store, const action::ParentChoices& choices) {
  ZV_TRY_ASSIGN(const MapNode node, load_node(store, choices.id));
  ZV_TRY_ASSIGN(const auto listed, list_nodes(store, node.document_id));
  const std::set<Uuid> subtree = core::mindmap::subtree_ids(listed.records, node.id);
  std::vector<MapNode> open;
  for (const MapNode& topic : listed.records) {
    if (!topic.archive_group && !subtree.contains(topic.id)) open.push_back(topic);
  }
  return Value(Object{{"nodes", nodes_value(open)}});
}

// Moves a topic under another parent, or among the roots when parent_id is empty, and renumbers
// the whole group it lands in. The checks come before the first change, and the group it leaves
// keeps its numbers, gaps included.
JsonResult reparent(NotebookStore& store, const action::Reparent& move) {
  ZV_TRY_ASSIGN(MapNode node, load_node(store, move.id));
  if (node.archive_group) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(const auto listed, list_nodes(store, node.document_id));
  if (move.parent_id) {
    ZV_TRY(load_live_node(store, node.document_id, *move.parent_id));
    // A topic hung below its own descendant would cut both off from the roots.
    if (core::mindmap::subtree_ids(listed.records, node.id).contains(*move.parent_id)) {
      return engine_failure(EngineError::Conflict);
    }
  }
  std::vector<MapNode> siblings;
  for (const MapNode& topic : listed.records) {
    // The moved topic is left out so that a move within the same parent does not list it twice. It
    // follows that naming the topic itself as before_id is a conflict.
    if (!topic.archive_group && topic.id != node.id && topic.parent_id == move.parent_id) siblings.push_back(topic);
  }
  // The id settles equal orders, so the sequence being renumbered does not depend on how the list
  // was read.
  std::sort(siblings.begin(), siblings.end(), [](const MapNode& a, const MapNode& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  });
  // Without before_id the topic goes last.
  auto slot = siblings.end();
  if (move.before_id) {
    slot = std::find_if(siblings.begin(), siblings.end(), [&](const MapNode& s) { return s.id == *move.before_id; });
    if (slot == siblings.end()) return engine_failure(EngineError::Conflict);
  }
  node.parent_id = move.parent_id;
  node.updated_at_unix_ms = move.now_ms;
  // `slot` is invalid after the insert and `node` is moved from, which is why the answer uses
  // move.id.
  siblings.insert(slot, std::move(node));
  // Moving C before B among A and B gives A one step, C two and B three. Siblings are saved with
  // their new order, but only the moved topic gets a new update time.
  for (std::size_t i = 0; i < siblings.size(); ++i) siblings[i].order = static_cast<std::int64_t>(i + 1) * kOrderStep;
  ZV_TRY(save_edit(store, siblings, {}));
  return Value(Object{{"moved", Value(format_uuid(move.id))}});
}

// Archives a topic with its subtree, or restores a whole archive group. Say B is archived first
// and then its parent A, which also holds C: A and C share a new group while B keeps its own, so
// restoring A brings back two topics and leaves B archived. If the topic already is in the wanted
// state, nothing changes and the count is 0.
JsonResult archive_node(NotebookStore& store, const action::ArchiveNode& archive) {
  ZV_TRY_ASSIGN(const MapNode node, load_node(store, archive.id));
  ZV_TRY_ASSIGN(auto listed, list_nodes(store, node.document_id));
  std::vector<MapNode> changed;
  if (archive.archived && !node.archive_group) {
    ZV_TRY_ASSIGN(const Uuid group, documents::new_uuid());
    // Collected before the loop below starts moving records out of the list.
    const std::set<Uuid> subtree = core::mindmap::subtree_ids(listed.records, node.id);
    for (MapNode& topic : listed.records) {
      // Topics archived earlier keep their group, so restoring this one does not bring them back.
      if (!subtree.contains(topic.id) || topic.archive_group) continue;
      topic.archive_group = group;
      topic.updated_at_unix_ms = archive.now_ms;
      changed.push_back(std::move(topic));
    }
  } else if (!archive.archived && node.archive_group) {
    // Any member of the group restores all of it, not just the topic that was archived first.
    const Uuid group = *node.archive_group;
    // Topics that stay archived: a restored topic under one of them becomes a root.
    std::set<Uuid> staying;
    // Needs its own pass: a child may be listed before its parent, and the next loop moves records
    // away.
    for (const MapNode& topic : listed.records) {
      if (topic.archive_group && *topic.archive_group != group) staying.insert(topic.id);
    }
    for (MapNode& topic : listed.records) {
      // A live topic has no group, and an empty optional differs from any id, so live topics are
      // skipped as well.
      if (topic.archive_group != group) continue;
      topic.archive_group.reset();
      topic.updated_at_unix_ms = archive.now_ms;
      if (topic.parent_id && staying.contains(*topic.parent_id)) topic.parent_id.reset();
      changed.push_back(std::move(topic));
    }
  }
  ZV_TRY(save_edit(store, changed, {}));
  return Value(Object{{"changed", Value(static_cast<std::uint64_t>(changed.size()))}});
}

// Connects two topics, or renews the connection that find_edge returns for them: that one keeps
// its id, takes the new label and is no longer archived, so connecting again adds no second
// record. Both ends are loaded before they are compared, so a topic that fails to load is reported
// ahead of the conflict for linking it to itself.
JsonResult connect(NotebookStore& store, const action::Connect& link) {
  for (const Uuid& end : {link.from_id, link.to_id}) {
    ZV_TRY(load_live_node(store, link.document_id, end));
  }
  if (link.from_id == link.to_id) return engine_failure(EngineError::Conflict);
  ZV_TRY_ASSIGN(const auto listed, list_edges(store, link.document_id));
  MapEdge edge;
  if (const MapEdge* found = find_edge(listed.records, link.from_id, link.to_id)) {
    edge = *found;
  } else {
    ZV_TRY_ASSIGN(edge.id, documents::new_uuid());
    edge.document_id = link.document_id;
    edge.from_id = link.from_id;
    edge.to_id = link.to_id;
  }
  edge.label = link.label;
  edge.archived = false;
  return saved_edge(store, std::move(edge));
}

// The extra flag tells a caller that the import was put off, unlike nothing_added, where there was
// nothing to take.
Value paused() { return Value(Object{{"added", Value(0)}, {"paused", Value(true)}}); }
Value nothing_added() { return Value(Object{{"added", Value(0)}}); }

JsonResult import_output(NotebookStore& store, const action::ImportOutput& import) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const bool journals, capture_journal::any_open(store));
  if (journals) return paused();
  // Checked again because the journal lookup took place after the gate was opened, and the
  // priority may have changed in between.
  ZV_TRY(gate.check());
  ZV_TRY_ASSIGN(const auto output, document_generation::load_document_output(store, import.document_id,
                                                                             import.generation_id));
  // An absent output is an ordinary answer with 0 added, not an error.
  if (!output) return nothing_added();
  // Passes the output's creation time, where import_summary passes the time of the command.
  return import_outline(store, import.document_id, output->draft, OutputSource{output->id},
                        output->created_at_unix_ms);
}

// Imports the draft of the last generation in a recording's note. The journal check comes first,
// so even a recording that is not linked to the document is answered "paused" while a journal is
// open.
JsonResult import_summary(NotebookStore& store, const action::ImportSummary& import) {
  ZV_TRY_ASSIGN(const bool journals, capture_journal::any_open(store));
  if (journals) return paused();
  ZV_TRY_ASSIGN(const auto linked,
                sql::query_row<bool>(store.db,
                                     sql::Sql("SELECT EXISTS(SELECT 1 FROM document_recordings WHERE "
                                              "document_id=?1 AND recording_id=?2)"),
                                     {format_uuid(import.document_id), format_uuid(import.recording_id)}));
  // EXISTS yields one row either way, holding true or false, so the missing link has to be tested
  // by value.
  if (!std::get<0>(linked)) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const auto note, recordings::load_note(store, format_uuid(import.recording_id)));
  // back() below needs at least one generation.
  if (note.generations.empty()) return nothing_added();
  const note_record::Generation& last = note.generations.back();
  return import_outline(store, import.document_id, last.draft,
                        TranscriptSource{import.recording_id, last.id, last.transcript_revision_id}, import.now_ms);
}

}  // namespace

// std::visit needs a handler for each action type, all with the same return type. That is why the
// lambdas with a body of their own spell out JsonResult: they return both failures and values.
JsonResult run_command(NotebookStore& store, const MapCommand& command) {
  return std::visit(
      core::Overloaded{
          [&](const action::Sources& a) { return topic_sources(store, a.id); },
          [&](const action::Get& a) { return get_map(store, a); },
          [&](const action::AddNode& a) { return add_node(store, a); },
          [&](const action::EditNode& a) { return edit_node(store, a); },
          [&](const action::Position& a) -> JsonResult {
            ZV_TRY_ASSIGN(MapNode node, load_node(store, a.id));
            // No earlier value is compared here, so of two moves the later one stands; the same
            // goes for collapsing.
            node.position = a.position;
            node.updated_at_unix_ms = a.now_ms;
            return saved_node(store, std::move(node));
          },
          [&](const action::Collapse& a) -> JsonResult {
            ZV_TRY_ASSIGN(MapNode node, load_node(store, a.id));
            node.collapsed = a.collapsed;
            node.updated_at_unix_ms = a.now_ms;
            return saved_node(store, std::move(node));
          },
          [&](const action::ParentChoices& a) { return parent_choices(store, a); },
          [&](const action::Reparent& a) { return reparent(store, a); },
          [&](const action::ArchiveNode& a) { return archive_node(store, a); },
          [&](const action::Connect& a) { return connect(store, a); },
          [&](const action::EditEdge& a) -> JsonResult {
            ZV_TRY_ASSIGN(MapEdge edge, load_edge(store, a.id));
            // The same rule as in edit_node: the stored label must be the one the caller saw or
            // already the new one.
            if (edge.label != a.before_label && edge.label != a.label) return engine_failure(EngineError::Conflict);
            edge.label = a.label;
            return saved_edge(store, std::move(edge));
          },
          [&](const action::ArchiveEdge& a) -> JsonResult {
            ZV_TRY_ASSIGN(MapEdge edge, load_edge(store, a.id));
            // Connections carry a plain flag instead of a group, so each is archived and restored
            // by itself.
            edge.archived = a.archived;
            return saved_edge(store, std::move(edge));
          },
          [&](const action::ImportOutput& a) { return import_output(store, a); },
          [&](const action::ImportSummary& a) { return import_summary(store, a); },
      },
      command.action);
}

}  // namespace zelvan::mindmap
