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

std::optional<Value> mapObject(const Value& record, std::string_view key) {
  const Value* value = recordMember(record, key);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// The number of distinct entries of a list; nothing when the key is absent
// or null. Entries are told apart by their JSON text.
std::optional<std::size_t> distinctEntries(const Value& record, std::string_view key) {
  const Value* list = recordMember(record, key);
  if (!list || list->is_null()) return std::nullopt;
  if (!list->is_array()) return std::size_t{0};
  std::set<std::string> seen;
  for (const Value& entry : list->as_array()) seen.insert(core::json::write(entry).value_or(std::string()));
  return seen.size();
}

Value mapRequest(Value command) {
  Value request = Value::object();
  request.set("op", "mind_map");
  request.set("command", std::move(command));
  return request;
}

struct ReasonText {
  const char* reason;
  const char* explanation;
};

constexpr ReasonText kReasonTexts[] = {
    {"source_has_no_audio", "Text or attachment source \u00b7 no audio"},
    {"source_changed", "The original text has changed; its saved version is unavailable."},
    {"transcript_revision_unavailable", "The linked transcript version is unavailable."},
    {"transcript_segment_unavailable", "The linked transcript segment is unavailable."},
    {"recording_unavailable", "The linked recording is unavailable on this device."},
    {"audio_unavailable", "Transcript available; source audio is unavailable on this device."},
    {"source_range_mismatch", "The saved audio range is unavailable."},
    {"invalid_audio_range", "The saved audio range is unavailable."},
};

}  // namespace

QString MapNode::id() const { return requiredRecordText(record_, "id", "a mind-map record"); }
bool MapNode::collapsed() const { return recordFlag(record_, "collapsed"); }
std::optional<Value> MapNode::source() const { return mapObject(record_, "source"); }
std::optional<Value> MapNode::documentSource() const { return mapObject(record_, "document_source"); }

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

Value MapSourceItem::source() const { return mapObject(record_, "source").value_or(Value::object()); }
std::optional<QString> MapSourceItem::topicText() const { return optionalRecordText(record_, "topic_text"); }

bool MapSourceItem::related() const {
  const Value* attribution = recordMember(record_, "attribution");
  return attribution && attribution->is_string() && attribution->as_string() == "matched";
}

bool MapSourceItem::playable() const {
  if (!recordFlag(record_, "available") || !recordFlag(record_, "playable")) return false;
  const Value range = source();
  const Value* recording = range.find("recording_id");
  const Value* start = range.find("start_ms");
  const Value* end = range.find("end_ms");
  if (!recording || !recording->is_string() || !start || !end) return false;
  const auto startMs = start->is_integer() ? start->to_i64() : std::nullopt;
  const auto endMs = end->is_integer() ? end->to_i64() : std::nullopt;
  return startMs && endMs && *startMs < *endMs;
}

QString MapSourceItem::explanation() const {
  if (const auto reason = optionalRecordText(record_, "reason")) {
    for (const ReasonText& known : kReasonTexts) {
      if (*reason == QLatin1String(known.reason)) return QString::fromUtf8(known.explanation);
    }
  }
  return recordFlag(record_, "available") ? QStringLiteral("Source available")
                                       : QStringLiteral("The saved source is unavailable.");
}

MapSourceResult MapSourceResult::fromJson(const Value& reply) {
  if (!reply.is_object()) throw FormatError("the mind map answered sources that are not a map");
  MapSourceResult result;
  const Value* items = reply.find("items");
  if (items && !items->is_null()) {
    if (!items->is_array()) throw FormatError("the mind map answered sources whose items are not a list");
    for (const Value& item : items->as_array()) {
      if (!item.is_object()) throw FormatError("the mind map answered a source that is not a map");
      result.items.emplace_back(item);
    }
  }
  if (const auto attribution = mapObject(reply, "attribution")) result.status = optionalRecordText(*attribution, "status");
  result.scope = optionalRecordText(reply, "scope");
  return result;
}

QCoro::Task<Value> MindMap::call(Value command) { return api_.call(mapRequest(std::move(command))); }

QCoro::Task<Value> MindMap::get(QString documentId, double nodeHeight, MapLayoutOptions options) {
  Value command = Value::object();
  command.set("action", "get");
  command.set("document_id", documentId.toStdString());
  command.set("node_width", Value::float64(kNodeWidth));
  command.set("node_height", Value::float64(nodeHeight));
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

QCoro::Task<MapSourceResult> MindMap::sources(QString nodeId) {
  Value command = Value::object();
  command.set("action", "sources");
  command.set("id", nodeId.toStdString());
  const Value reply = co_await call(std::move(command));
  co_return MapSourceResult::fromJson(reply);
}

}  // namespace zelvan::ui
