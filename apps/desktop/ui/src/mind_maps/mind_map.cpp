/*
 * Shapes commands for the engine's mind maps and reads fields out of the records that come back.
 * Both get() and sources() build a command, pass it through call(), which wraps it in the request
 * envelope, and then check or parse the reply. MapNode and MapConnection keep the raw record and
 * read a field when asked, so building one checks nothing and a bad field shows up at the
 * accessor.
 */
#include "mind_maps/mind_map.h"

#include <set>
#include <string>
#include <string_view>

#include "engine/engine_record.h"
#include "engine/format_error.h"
#include "json/write.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// The number of distinct entries of a list; nothing when the key is absent
// or null. Entries are told apart by their JSON text.
std::optional<std::size_t> distinctEntries(const Value& record, std::string_view key) {
  // "Nothing" and zero differ for the caller: an absent or null list lets sourceCount() try the
  // next source, while a value that is no array counts as 0 and ends the search. ["a", "b", "a"]
  // gives 2.
  const Value* list = recordMember(record, key);
  if (!list || list->is_null()) return std::nullopt;
  if (!list->is_array()) return std::size_t{0};
  std::set<std::string> seen;
  // Entries that cannot be written as JSON all become the empty string, so together they add one
  // to the count.
  for (const Value& entry : list->as_array()) seen.insert(core::json::write(entry).value_or(std::string()));
  return seen.size();
}

Value mapRequest(Value command) {
  Value request = Value::object();
  request.set("op", "mind_map");
  request.set("command", std::move(command));
  return request;
}

}  // namespace

QString MapNode::id() const { return requiredRecordText(record_, "id", "a mind-map record"); }
bool MapNode::collapsed() const { return recordFlag(record_, "collapsed"); }
std::optional<Value> MapNode::source() const { return optionalRecordObject(record_, "source"); }
std::optional<Value> MapNode::documentSource() const { return optionalRecordObject(record_, "document_source"); }

// The document source wins as soon as its list is present, even when empty: "input_ids": []
// answers 0 although the transcript source may list segments.
std::size_t MapNode::sourceCount() const {
  if (const auto document = documentSource()) {
    if (const auto inputs = distinctEntries(*document, "input_ids")) return *inputs;
  }
  if (const auto transcript = source()) {
    if (const auto segments = distinctEntries(*transcript, "segment_ids")) return *segments;
  }
  return 0;
}

QString MapConnection::id() const { return requiredRecordText(record_, "id", "a mind-map record"); }
QString MapConnection::fromId() const { return requiredRecordText(record_, "from_id", "a mind-map record"); }
QString MapConnection::toId() const { return requiredRecordText(record_, "to_id", "a mind-map record"); }
QString MapConnection::label() const { return requiredRecordText(record_, "label", "a mind-map record"); }
bool MapConnection::archived() const { return recordFlag(record_, "archived"); }

// Hands on the task of the API without awaiting it, so a failure surfaces where the caller awaits.
QCoro::Task<Value> MindMap::call(Value command) { return api_.call(mapRequest(std::move(command))); }

QCoro::Task<Value> MindMap::get(QString documentId, double nodeHeight, MapLayoutOptions options) {
  Value command = Value::object();
  command.set("action", "get");
  command.set("document_id", documentId.toStdString());
  command.set("node_width", Value::float64(kNodeWidth));
  command.set("node_height", Value::float64(nodeHeight));
  // An option left out adds no key at all, rather than a null.
  if (options.layoutMode) command.set("layout_mode", options.layoutMode->toStdString());
  if (options.viewportWidth) command.set("viewport_width", Value::float64(*options.viewportWidth));
  if (options.viewportHeight) command.set("viewport_height", Value::float64(*options.viewportHeight));
  if (options.nodeSizes) {
    Value sizes = Value::array();
    for (const MapNodeSize& size : *options.nodeSizes) {
      Value entry = Value::object();
      entry.set("id", size.id.toStdString());
      entry.set("width", Value::float64(size.width));
      entry.set("height", Value::float64(size.height));
      sizes.push(std::move(entry));
    }
    command.set("node_sizes", std::move(sizes));
  }
  Value reply = co_await call(std::move(command));
  if (!reply.is_object()) throw FormatError("the mind map answered a map that is not a map");
  co_return reply;
}

QCoro::Task<SourceAttribution> MindMap::sources(QString nodeId) {
  Value command = Value::object();
  command.set("action", "sources");
  command.set("id", nodeId.toStdString());
  const Value reply = co_await call(std::move(command));
  // Unlike get(), no shape check happens here; reading the reply is left to fromJson().
  co_return SourceAttribution::fromJson(reply);
}

}  // namespace zelvan::ui
