// The stored topics and cross-links of a document's mind map, their source
// references, and the small values the layout reads beside them. Every
// reader and writer of these records goes through these descriptions, so a
// record read and written back keeps the members a newer writer added.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::mindmap {

using domain::Uuid;
using json::Decoded;
using json::Value;

// Members that this version does not name, by name, written back after the
// named ones in ascending byte order.
using Extra = std::map<std::string, Value>;

struct MapPoint {
  double x = 0;
  double y = 0;
  bool operator==(const MapPoint&) const = default;
};

// Origin of a topic in a recording's generated notes.
struct MapSource {
  Uuid recording_id{};
  Uuid generation_id{};
  Uuid transcript_revision_id{};
  std::vector<std::string> segment_ids;
  std::string import_key;
  Extra extra;
  bool operator==(const MapSource&) const = default;
};

// Origin of a topic in a document generation's output.
struct MapOutputSource {
  Uuid generation_id{};
  std::vector<std::string> input_ids;
  std::string import_key;
  Extra extra;
  bool operator==(const MapOutputSource&) const = default;
};

// One topic.
struct MapNode {
  Uuid id{};
  Uuid document_id{};
  std::optional<Uuid> parent_id;
  std::string text;
  std::int64_t order = 0;
  std::optional<MapPoint> position;
  bool collapsed = false;
  std::optional<Uuid> archive_group;
  std::optional<MapSource> source;
  std::optional<MapOutputSource> document_source;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  Extra extra;
  bool operator==(const MapNode&) const = default;
};

// One cross-link between two topics.
struct MapEdge {
  Uuid id{};
  Uuid document_id{};
  Uuid from_id{};
  Uuid to_id{};
  std::string label;
  bool archived = false;
  Extra extra;
  bool operator==(const MapEdge&) const = default;
};

// The measured size of one topic, sent by the client.
struct MapNodeSize {
  Uuid id{};
  double width = 0;
  double height = 0;
  bool operator==(const MapNodeSize&) const = default;
};

enum class MapLayoutMode : std::uint8_t { Legacy, HorizontalScroll, VerticalScroll };
inline constexpr std::string_view kLayoutModeNames[] = {"legacy", "horizontal_scroll", "vertical_scroll"};
std::string_view mode_word(MapLayoutMode mode);
// Only the three texts.
Decoded<MapLayoutMode> read_layout_mode(const Value& value);

// Any JSON number as a 64-bit float.
Decoded<double> read_number(const Value& value);

// {"x", "y"} or [x, y].
Decoded<MapPoint> read_point(const Value& value);
Value point_to_value(const MapPoint& point);

// {"id", "width", "height"} (other members skipped) or [id, width, height].
Decoded<MapNodeSize> read_node_size(const Value& value);
Decoded<std::vector<MapNodeSize>> read_node_sizes(const Value& value);

// The records: objects only; a named member given twice fails, a required
// one missing fails, any other member is kept.
Decoded<MapSource> read_map_source(const Value& value);
Value map_source_to_value(const MapSource& source);
Decoded<MapOutputSource> read_map_output_source(const Value& value);
Value map_output_source_to_value(const MapOutputSource& source);

Decoded<MapNode> read_map_node(const Value& value);
Value map_node_to_value(const MapNode& node);
Decoded<MapEdge> read_map_edge(const Value& value);
Value map_edge_to_value(const MapEdge& edge);

// The stored texts: one JSON value, nothing but white space after it. A
// topic's text is not written when a stored position is not finite.
Decoded<MapNode> read_map_node_text(std::string_view text);
std::optional<std::string> write_map_node(const MapNode& node);
Decoded<MapEdge> read_map_edge_text(std::string_view text);
std::string write_map_edge(const MapEdge& edge);

}  // namespace core::mindmap
