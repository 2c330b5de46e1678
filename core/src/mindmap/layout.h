// Positions of a mind map's topics on a plane. A pure computation: the same
// topics and options always give the same layout, and nothing here fails;
// callers check their own limits first.
//
// Three modes: "legacy" (a horizontal tree in fixed steps), "horizontal_scroll"
// (a left-to-right tree whose child lists wrap into columns of the viewport's
// height, with drawn elbow routes) and "vertical_scroll" (an indented outline
// fitted to the viewport's width).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mindmap/map_record.h"

namespace core::mindmap {

struct MapPlacement {
  Uuid id{};
  double x = 0;
  double y = 0;
  std::uint64_t depth = 0;
  double width = 0;
  double height = 0;
  bool operator==(const MapPlacement&) const = default;
};

struct BranchRoute {
  Uuid from_id{};
  Uuid to_id{};
  std::vector<MapPoint> points;
  bool operator==(const BranchRoute&) const = default;
};

struct MapLayout {
  std::vector<MapPlacement> placements;  // depth-first
  std::vector<std::pair<Uuid, Uuid>> branches;  // (parent, child)
  std::vector<BranchRoute> branch_routes;
  std::string_view direction = "left_to_right";
  double node_width = 0;
  double node_height = 0;
  bool manual_positions_projected = false;
  MapLayoutMode mode = MapLayoutMode::Legacy;
};

struct LayoutOptions {
  std::vector<MapNodeSize> node_sizes;  // a later entry for an id counts
  double viewport_width = 0;
  double viewport_height = 0;
  MapLayoutMode mode = MapLayoutMode::Legacy;
};

// The "legacy" layout: every box node_width × node_height.
MapLayout place_subtrees(std::span<const MapNode> topics, double node_width, double node_height);

// Any mode; node_width × node_height is the size of a topic without a
// measured size.
MapLayout layout_map(std::span<const MapNode> topics, double node_width, double node_height,
                     const LayoutOptions& options);

// Packing of boxes into columns no taller than `height`: each box goes below
// the previous one, 16 apart, or starts a new column 32 to the right when it
// would overflow a column that already holds something.
struct Extent {
  double width = 0;
  double height = 0;
};
struct PackedColumns {
  std::vector<MapPoint> offsets;  // one per extent, in order
  double width = 0;
  double height = 0;
};
PackedColumns pack_columns(std::span<const Extent> extents, double height);

// Boxes that must not come within 16 units of each other, found through a
// grid of 256-unit cells so that a test looks only at nearby boxes.
class Occupancy {
 public:
  struct Box {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  void occupy(const Box& box);
  // The boxes closer than 16 both across and down (indices in entry order).
  std::vector<std::size_t> conflicts(const Box& box) const;
  // Moves the box right, past every box it meets, until it meets none.
  void push_right(Box& box) const;

 private:
  struct Cell {
    std::int64_t column;
    std::int64_t row;
    bool operator==(const Cell&) const = default;
  };
  struct CellHash {
    std::size_t operator()(const Cell& cell) const noexcept;
  };
  std::vector<Box> boxes_;
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> cells_;
  std::vector<std::size_t> wide_;  // boxes spanning too many cells to register
  mutable std::vector<std::size_t> seen_;
  mutable std::size_t stamp_ = 0;
};

// The topic id and every id below it by parent links, over all listed
// topics (archived and collapsed ones too). The start id is always in it.
std::set<Uuid> subtree_ids(std::span<const MapNode> topics, const Uuid& id);

// The first `limit` characters of a title, each control character and each
// of < > : " / \ | ? * replaced by "_". The result may still be "." or "..":
// never use it as a whole path component.
std::string sanitize_file_name(std::string_view title, std::size_t limit);

// {"placements", "branches", "node_width", "node_height", "mode",
//  "manual_positions_projected", "direction", "branch_routes"}.
Value layout_to_value(const MapLayout& layout);

}  // namespace core::mindmap
