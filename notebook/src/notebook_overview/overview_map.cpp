/*
 * Builds a mind map from an overview version on each request and answers it either laid out or as
 * the sources behind one topic. overview_topics appends every topic through add_overview_topic,
 * which derives the id from the version id and the topic's position. The same version therefore
 * yields the same ids on each call, and an id handed out by "get" can come back in "sources" or in
 * `collapsed_ids`. Topics must be appended root first and parents before children, since position
 * sets both id and order and a child needs its parent's id.
 */
#include "notebook_overview/overview_map.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include "json/write.h"
#include "mindmap/layout.h"
#include "notebook_overview/overview_helpers.h"

namespace zelvan::notebook_overview {
namespace {

using core::domain::format_uuid;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::mindmap::MapNode;

// The scope of a topic that stands for whole notes and not for particular passages. It keeps the
// time out of the label and makes map_sources list one item per source.
constexpr std::string_view kNotebookInputs = "notebook_inputs";
constexpr std::size_t kMaxTopics = 10000;

// Accepts any value, so lookups can be chained without first testing whether the holder is an
// object.
const Value* member(const Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}
Value member_or_null(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr ? *value : Value();
}

// "N notes" for sources from two notes or more; else the first named
// source's title, with the start of its first passage for a topic traced to
// particular notes; "Source note" when nothing names a source.
std::pair<std::string, std::uint64_t> source_label(const Value& sources, const std::vector<std::string>& ids,
                                                   const Value& scope) {
  std::set<std::string> notes;
  const Value* first = nullptr;
  for (const std::string& id : ids) {
    const Value* source = member(sources, id);
    // Ids without a source are passed over for the label, whereas map_sources fails on them.
    if (source == nullptr) continue;
    if (first == nullptr) first = source;
    const Value* document = member(*source, "document_id");
    if (document != nullptr && document->is_string()) notes.insert(document->as_string());
  }
  // Notes are counted by document, not by source: three sources from documents A, A and B make "2
  // notes".
  if (notes.size() >= 2) return {std::to_string(notes.size()) + " notes", notes.size()};
  if (first == nullptr) return {"Source note", notes.size()};
  const Value* title_value = member(*first, "title");
  std::string label = title_value != nullptr && title_value->is_string() ? title_value->as_string() : "Source note";
  const Value* passages = member(*first, "passages");
  if (scope != Value(kNotebookInputs) && passages != nullptr && passages->is_array() && !passages->as_array().empty()) {
    const Value* start = member(passages->as_array().front(), "start_ms");
    const auto ms = start != nullptr ? start->to_u64() : std::nullopt;
    if (ms) {
      // Minutes are not split into hours: 125000 ms reads "2:05" and 3725000 ms reads "62:05".
      const std::uint64_t seconds = (*ms / 1000) % 60;
      label += " \u00b7 " + std::to_string(*ms / 60000) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
    }
  }
  return {std::move(label), notes.size()};
}

// Searched from the end, so the last of several members with this name wins. Without one the scope
// is null, which is treated as traced to particular passages.
Value scope_of(const Object& members) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == "source_scope") return it->value;
  }
  return Value();
}

EngineResult<std::vector<MapNode>> overview_topics(const Overview& version, const Value& command) {
  std::vector<MapNode> topics;
  // The set puts the source ids in sorted order, so the root's label picks the same first source
  // on each call.
  std::set<std::string> keys;
  if (version.sources.is_object()) {
    for (const core::json::Member& source : version.sources.as_object()) keys.insert(source.name);
  }
  ZV_TRY(add_overview_topic(topics, version, version.draft.title, std::nullopt,
                            std::vector<std::string>(keys.begin(), keys.end()), Value(kNotebookInputs)));
  // Copied, not referenced, because appending further topics may move the vector's elements.
  const Uuid root = topics.front().id;
  // The outline gives two levels below the root. The summary is used only when there is no
  // outline, and its entries then hang directly from the root.
  if (!version.draft.outline.empty()) {
    for (const note_record::OutlineTopic& topic : version.draft.outline) {
      ZV_TRY(add_overview_topic(topics, version, topic.text, root, topic.evidence, scope_of(topic.other_members)));
      const Uuid parent = topics.back().id;
      for (const note_record::CitedText& child : topic.children) {
        ZV_TRY(add_overview_topic(topics, version, child.text, parent, child.evidence, scope_of(child.other_members)));
      }
    }
  } else {
    for (const note_record::CitedText& entry : version.draft.summary) {
      ZV_TRY(add_overview_topic(topics, version, entry.text, root, entry.evidence, scope_of(entry.other_members)));
    }
  }
  std::set<std::string> collapsed;
  const Value* ids = member(command, "collapsed_ids");
  if (ids != nullptr && ids->is_array()) {
    for (const Value& id : ids->as_array()) {
      if (id.is_string()) collapsed.insert(id.as_string());
    }
  }
  // The collapsed state comes from the command alone and is not remembered between calls; ids that
  // match no topic have no effect.
  for (MapNode& topic : topics) topic.collapsed = collapsed.contains(format_uuid(topic.id));
  return topics;
}

// The member as a number, or `fallback` when it is not one.
double number_or(const Value& command, std::string_view key, double fallback) {
  const Value* value = member(command, key);
  return value != nullptr && value->is_number() ? *value->to_double() : fallback;
}
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

JsonResult map_get(const std::vector<MapNode>& topics, const Value& command) {
  const double node_width = number_or(command, "node_width", 180);
  const double node_height = number_or(command, "node_height", 44);
  core::mindmap::LayoutOptions options;
  options.viewport_width = number_or(command, "viewport_width", 800);
  options.viewport_height = number_or(command, "viewport_height", 600);
  options.mode = core::mindmap::MapLayoutMode::HorizontalScroll;
  if (const Value* mode = member(command, "layout_mode")) {
    auto read = core::mindmap::read_layout_mode(*mode);
    if (!read) return engine_failure(EngineError::Json, read.error().detail);
    // A request for the legacy mode is accepted but laid out as horizontal scroll, the default set
    // above.
    if (*read != core::mindmap::MapLayoutMode::Legacy) options.mode = *read;
  }
  if (const Value* sizes = member(command, "node_sizes")) {
    auto read = core::mindmap::read_node_sizes(*sizes);
    if (!read) return engine_failure(EngineError::Json, read.error().detail);
    options.node_sizes = std::move(*read);
  }
  const bool sizes_fit = std::all_of(options.node_sizes.begin(), options.node_sizes.end(), [](const auto& size) {
    return within(size.width, 24, 2000) && within(size.height, 24, 2000);
  });
  // Sizes are refused, not clamped, and before any layout work starts. An empty `node_sizes`
  // passes, and both ends of each range are allowed.
  if (!within(node_width, 24, 2000) || !within(node_height, 24, 2000) ||
      !within(options.viewport_width, 120, 50000) || !within(options.viewport_height, 120, 50000) ||
      options.node_sizes.size() > kMaxTopics || topics.size() > kMaxTopics || !sizes_fit) {
    return engine_failure(EngineError::InvalidConfig);
  }
  Array nodes;
  nodes.reserve(topics.size());
  for (const MapNode& topic : topics) nodes.push_back(core::mindmap::map_node_to_value(topic));
  Value answer = Value::object();
  answer.set("nodes", Value(std::move(nodes)));
  // The tree is carried by each topic's parent id, so there are no separate edges to report.
  answer.set("edges", Value::array());
  answer.set("layout",
             core::mindmap::layout_to_value(core::mindmap::layout_map(topics, node_width, node_height, options)));
  answer.set("unreadable", Value(0));
  return answer;
}

// Serves as the key for finding duplicates; sorted members make two values equal even when their
// members were set in a different order.
EngineResult<std::string> listed_text(const Value& value) {
  auto text = core::json::write(value, core::json::MemberOrder::Sorted);
  if (!text) return engine_failure(EngineError::Json, "source does not write");
  return std::move(*text);
}

JsonResult map_sources(const Overview& version, const std::vector<MapNode>& topics, const Value& command) {
  const Value* id = member(command, "id");
  if (id == nullptr || !id->is_string()) return engine_failure(EngineError::InvalidConfig);
  const auto topic = std::find_if(topics.begin(), topics.end(),
                                  [&](const MapNode& t) { return format_uuid(t.id) == id->as_string(); });
  if (topic == topics.end()) return engine_failure(EngineError::NotFound);
  // Every topic here comes from add_overview_topic, which sets `document_source`, so there is
  // always one to read.
  const core::mindmap::MapOutputSource& origin = *topic->document_source;
  const auto scope = origin.extra.find("source_scope");
  const bool whole_notes = scope != origin.extra.end() && scope->second == Value(kNotebookInputs);
  Array items;
  std::set<std::string> listed;
  for (const std::string& source_id : origin.input_ids) {
    const Value* source = member(version.sources, source_id);
    // One unknown source fails the whole answer, so a list that is returned is never silently
    // incomplete.
    if (source == nullptr) return engine_failure(EngineError::InvalidEvidence);
    const Value text = member_or_null(*source, "text");
    const Value title = member_or_null(*source, "title");
    const Value* passages = member(*source, "passages");
    if (!whole_notes && passages != nullptr && passages->is_array() && !passages->as_array().empty()) {
      for (const Value& passage : passages->as_array()) {
        // The overview input writes passages as objects; anything else
        // cannot name its note and is passed over.
        if (!passage.is_null() && !passage.is_object()) continue;
        // A null passage becomes an object holding just the document id, so several null passages
        // of one document shrink to a single item.
        Value copy = passage.is_null() ? Value::object() : passage;
        // Has to be set before the key is written: otherwise equal passages from two different
        // notes would count as one.
        copy.set("document_id", member_or_null(*source, "document_id"));
        ZV_TRY_ASSIGN(std::string key, listed_text(copy));
        // Duplicates are tracked across the whole topic. When two sources cite the same passage,
        // it is listed once, with the text and title of the first.
        if (!listed.insert(std::move(key)).second) continue;
        const Value* recording = member(copy, "recording_id");
        Value item = Value::object();
        item.set("available", Value(true));
        item.set("playable", Value(recording != nullptr && recording->is_string()));
        item.set("source", std::move(copy));
        item.set("text", text);
        item.set("recording_title", title);
        items.push_back(std::move(item));
      }
      continue;
    }
    // Reached for whole-note topics and for sources without passages. The source itself is listed
    // and marked as not playable, even if it has passages with a recording.
    ZV_TRY_ASSIGN(std::string key, listed_text(*source));
    if (!listed.insert(std::move(key)).second) continue;
    Value item = Value::object();
    item.set("available", Value(true));
    item.set("playable", Value(false));
    item.set("reason", Value("source_has_no_audio"));
    item.set("source", *source);
    item.set("text", text);
    item.set("recording_title", title);
    items.push_back(std::move(item));
  }
  Value answer = Value::object();
  answer.set("items", Value(std::move(items)));
  answer.set("scope", Value("selected_note_outputs"));
  return answer;
}

}  // namespace

EngineResult<void> add_overview_topic(std::vector<MapNode>& topics, const Overview& version, const std::string& text,
                                      const std::optional<Uuid>& parent_id, std::vector<std::string> source_ids,
                                      Value scope) {
  // Taken before the topic is appended, so the root gets 0 and the third topic 2. Putting a topic
  // in between would change the ids of all that follow it.
  const std::size_t index = topics.size();
  ZV_TRY_ASSIGN(const std::string id_text,
                content_id_text(Value(Array{Value("notebook-map-v1"), Value(format_uuid(version.id)), Value(index)})));
  // Must run before `source_ids` and `scope` are moved into the origin below.
  auto [label, count] = source_label(version.sources, source_ids, scope);
  MapNode topic;
  // The text was just written from a valid id, so parsing it back yields a value.
  topic.id = *core::domain::parse_uuid(id_text);
  topic.document_id = version.notebook_id;
  topic.parent_id = parent_id;
  topic.text = text;
  topic.order = static_cast<std::int64_t>(index);
  core::mindmap::MapOutputSource origin;
  origin.generation_id = version.id;
  origin.input_ids = std::move(source_ids);
  origin.import_key = id_text;
  origin.extra.emplace("source_scope", std::move(scope));
  topic.document_source = std::move(origin);
  // Both times come from the version, not from the clock, so repeated calls produce identical
  // topics.
  topic.created_at_unix_ms = version.created_at_unix_ms;
  topic.updated_at_unix_ms = version.created_at_unix_ms;
  topic.extra.emplace("source_label", Value(std::move(label)));
  topic.extra.emplace("source_note_count", Value(count));
  topics.push_back(std::move(topic));
  return {};
}

JsonResult overview_map(const Overview& version, const Value& command) {
  // The topics are built before the action is looked at, so an error in building them is reported
  // ahead of an unknown or missing action.
  ZV_TRY_ASSIGN(const std::vector<MapNode> topics, overview_topics(version, command));
  const Value* action = member(command, "action");
  if (action != nullptr && *action == Value("get")) return map_get(topics, command);
  if (action != nullptr && *action == Value("sources")) return map_sources(version, topics, command);
  return engine_failure(EngineError::InvalidConfig);
}

}  // namespace zelvan::notebook_overview
