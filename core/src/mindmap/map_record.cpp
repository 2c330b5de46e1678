/*
 * Describes each stored mind map record once, as a constexpr list of fields, and derives its
 * reader, and where there is one its writer, from that list. The public functions are thin calls
 * into these descriptions, and the topic's description calls back into the public point and source
 * functions for its nested values. Stored text takes one more step: it is parsed to a JSON value
 * first, and that value then goes through the same reader.
 */
#include "mindmap/map_record.h"

#include <utility>

#include "json/record.h"
#include "json/write.h"

namespace core::mindmap {
namespace {

namespace field = json::field;
namespace kind = json::kind;
using json::Form;
using json::Shapes;
using json::Unknown;
using json::Write;

// Ignore lets unnamed members pass; each record using this form also has a kept field, which
// collects them in extra. Without that field they would be lost on the next write.
constexpr Form kRecordForm{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// Writes a float even for a whole number, so a y of -2 is stored as -2.0.
Value number_to_value(const double& number) { return Value::float64(number); }
constexpr auto kNumber = kind::custom<double>(read_number, number_to_value);

// Field order is also the array order: [1.5, -2] gives x 1.5 and y -2. Writing uses the object
// form, whichever form was read.
constexpr auto kPointRecord = json::record<MapPoint>({.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore},
                                                     field::required("x", &MapPoint::x, kNumber),
                                                     field::required("y", &MapPoint::y, kNumber));

// An array must hold the three values in this order, as in [id, 1.5, 2] for width 1.5 and height
// 2. There is no kept field, so other members are dropped.
constexpr auto kNodeSizeRecord = json::record<MapNodeSize>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 3},
    field::required("id", &MapNodeSize::id, kind::uuid), field::required("width", &MapNodeSize::width, kNumber),
    field::required("height", &MapNodeSize::height, kNumber));

constexpr auto kSourceRecord = json::record<MapSource>(
    kRecordForm, field::required("recording_id", &MapSource::recording_id, kind::uuid),
    field::required("generation_id", &MapSource::generation_id, kind::uuid),
    field::required("transcript_revision_id", &MapSource::transcript_revision_id, kind::uuid),
    field::required("segment_ids", &MapSource::segment_ids, kind::texts),
    field::required("import_key", &MapSource::import_key, kind::text), field::kept(&MapSource::extra, json::kept_map));

constexpr auto kOutputSourceRecord = json::record<MapOutputSource>(
    kRecordForm, field::required("generation_id", &MapOutputSource::generation_id, kind::uuid),
    field::required("input_ids", &MapOutputSource::input_ids, kind::texts),
    field::required("import_key", &MapOutputSource::import_key, kind::text),
    field::kept(&MapOutputSource::extra, json::kept_map));

// Members are written in the order listed here, with the kept ones last. An absent optional and a
// null both read as none; none is written back as null, except for document_source, which is left
// out.
constexpr auto kNodeRecord = json::record<MapNode>(
    kRecordForm, field::required("id", &MapNode::id, kind::uuid),
    field::required("document_id", &MapNode::document_id, kind::uuid),
    field::optional("parent_id", &MapNode::parent_id, kind::uuid),
    field::required("text", &MapNode::text, kind::text), field::required("order", &MapNode::order, kind::i64),
    field::optional("position", &MapNode::position, kind::custom(read_point, point_to_value)),
    field::required("collapsed", &MapNode::collapsed, kind::boolean),
    field::optional("archive_group", &MapNode::archive_group, kind::uuid),
    field::optional("source", &MapNode::source, kind::custom(read_map_source, map_source_to_value)),
    field::optional("document_source", &MapNode::document_source,
                    kind::custom(read_map_output_source, map_output_source_to_value), Write::OmitWhenNone),
    field::required("created_at_unix_ms", &MapNode::created_at_unix_ms, kind::i64),
    field::required("updated_at_unix_ms", &MapNode::updated_at_unix_ms, kind::i64),
    field::kept(&MapNode::extra, json::kept_map));

// No named field is optional, so an edge without archived fails to read instead of defaulting to
// false.
constexpr auto kEdgeRecord = json::record<MapEdge>(
    kRecordForm, field::required("id", &MapEdge::id, kind::uuid),
    field::required("document_id", &MapEdge::document_id, kind::uuid),
    field::required("from_id", &MapEdge::from_id, kind::uuid), field::required("to_id", &MapEdge::to_id, kind::uuid),
    field::required("label", &MapEdge::label, kind::text),
    field::required("archived", &MapEdge::archived, kind::boolean), field::kept(&MapEdge::extra, json::kept_map));

constexpr auto kLayoutMode = kind::enumeration_text<MapLayoutMode>(kLayoutModeNames);

}  // namespace

// Uses the enumerator's value as an index, so kLayoutModeNames must list the names in enumerator
// order: VerticalScroll is 2 and gives the third name.
std::string_view mode_word(MapLayoutMode mode) { return kLayoutModeNames[static_cast<std::size_t>(mode)]; }
Decoded<MapLayoutMode> read_layout_mode(const Value& value) { return kLayoutMode.read(value); }

// A numeric string such as "1" fails instead of being converted.
Decoded<double> read_number(const Value& value) {
  auto number = value.to_double();
  if (!number) return json::decode_failure("expected a number");
  return *number;
}

Decoded<MapPoint> read_point(const Value& value) { return kPointRecord.read(value); }
Value point_to_value(const MapPoint& point) { return kPointRecord.write(point); }

Decoded<MapNodeSize> read_node_size(const Value& value) { return kNodeSizeRecord.read(value); }
// Accepts a list only: an empty one succeeds, an object fails.
Decoded<std::vector<MapNodeSize>> read_node_sizes(const Value& value) {
  return json::read_list<MapNodeSize>(value, read_node_size);
}

Decoded<MapSource> read_map_source(const Value& value) { return kSourceRecord.read(value); }
Value map_source_to_value(const MapSource& source) { return kSourceRecord.write(source); }
Decoded<MapOutputSource> read_map_output_source(const Value& value) { return kOutputSourceRecord.read(value); }
Value map_output_source_to_value(const MapOutputSource& source) { return kOutputSourceRecord.write(source); }

Decoded<MapNode> read_map_node(const Value& value) { return kNodeRecord.read(value); }
Value map_node_to_value(const MapNode& node) { return kNodeRecord.write(node); }
Decoded<MapEdge> read_map_edge(const Value& value) { return kEdgeRecord.read(value); }
Value map_edge_to_value(const MapEdge& edge) { return kEdgeRecord.write(edge); }

Decoded<MapNode> read_map_node_text(std::string_view text) {
  auto value = json::parse_record_text(text);
  if (!value) return core::fail(std::move(value).error());
  return read_map_node(*value);
}

std::optional<std::string> write_map_node(const MapNode& node) { return json::write(map_node_to_value(node)); }

Decoded<MapEdge> read_map_edge_text(std::string_view text) {
  auto value = json::parse_record_text(text);
  if (!value) return core::fail(std::move(value).error());
  return read_map_edge(*value);
}

// An edge holds no numbers, so its text is always written.
std::string write_map_edge(const MapEdge& edge) { return json::write(map_edge_to_value(edge)).value_or(std::string()); }

}  // namespace core::mindmap
