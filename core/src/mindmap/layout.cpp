/*
 * Places the topics of a mind map as boxes and lists the links between them. Forest resolves ids
 * to slots; legacy_layout then leaves out hidden topics, walks the rest depth first and places
 * them, and that visit order stays the order of the placements. layout_map stops there in legacy
 * mode, and otherwise sets clamped box sizes and lets vertical_scroll or horizontal_scroll
 * overwrite the coordinates. horizontal_scroll packs subtrees with pack_columns and uses Occupancy
 * to keep boxes clear of stored positions. Parent links may dangle or form cycles, so the tree
 * walks mark what they have visited.
 */
#include "mindmap/layout.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <numeric>

#include "text/unicode.h"

namespace core::mindmap {
namespace {

constexpr double kMargin = 40;        // legacy: left and top edge
constexpr double kColumnGap = 80;     // legacy: between depths
constexpr double kRowGap = 32;        // legacy: between leaves
constexpr double kBranchGap = 32;     // horizontal: parent to its children's columns
constexpr double kStackGap = 16;      // horizontal: between boxes of a column
constexpr double kClearance = 16;     // horizontal: least distance between boxes
constexpr double kCellSize = 256;
// A box reaching over more cells than this on either axis is kept in a list of its own, so one
// huge box cannot fill the grid with entries.
constexpr std::int64_t kMaxCellSpan = 64;
// Marks a slot whose topic was not placed.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The topics in layout order, with lookups by id. An id's slot is its place
// among the distinct ids; when two topics share an id, the later one in
// layout order is the one the id names.
struct Forest {
  std::vector<const MapNode*> sorted;
  std::vector<Uuid> ids;                              // distinct, ascending
  std::vector<std::size_t> slot_at;                   // by position in `sorted`
  std::vector<std::optional<std::size_t>> parent_at;  // by position in `sorted`: the parent's slot, if a topic
  std::vector<const MapNode*> topic_of;               // by slot
  std::vector<std::vector<std::size_t>> children;     // by slot, in layout order

  // Keeps pointers into `topics`, which must outlive the Forest. The steps build on one another:
  // slot_of needs the finished `ids`, and the tables by slot need `slot_at` and `parent_at`.
  explicit Forest(std::span<const MapNode> topics) {
    sorted.reserve(topics.size());
    for (const MapNode& topic : topics) sorted.push_back(&topic);
    std::sort(sorted.begin(), sorted.end(), [](const MapNode* a, const MapNode* b) {
      if (a->order != b->order) return a->order < b->order;
      return a->id < b->id;
    });
    // Taken in the order given: a listing comes in id order already.
    ids.reserve(topics.size());
    for (const MapNode& topic : topics) ids.push_back(topic.id);
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    slot_at.reserve(sorted.size());
    parent_at.reserve(sorted.size());
    for (const MapNode* topic : sorted) {
      slot_at.push_back(*slot_of(topic->id));
      parent_at.push_back(parent_slot(*topic));
    }
    topic_of.assign(ids.size(), nullptr);
    // Runs in layout order, so a later topic of the same id overwrites the earlier one.
    for (std::size_t i = 0; i < sorted.size(); ++i) topic_of[slot_at[i]] = sorted[i];
    children.resize(ids.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // A topic whose parent is not among the topics has no entry here and is treated as a root.
      if (parent_at[i]) children[*parent_at[i]].push_back(slot_at[i]);
    }
  }

  std::optional<std::size_t> slot_of(const Uuid& id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - ids.begin());
  }
  std::optional<std::size_t> parent_slot(const MapNode& topic) const {
    return topic.parent_id ? slot_of(*topic.parent_id) : std::nullopt;
  }
};

struct Visit {
  std::size_t slot;
  std::uint64_t depth;
};

// An archived topic hides itself and its descendants; a collapsed one hides what is below it. The
// starting slots are gathered first, then the hiding spreads down the tree.
std::vector<bool> hidden_slots(const Forest& forest) {
  std::vector<bool> hidden(forest.ids.size(), false);
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < forest.sorted.size(); ++i) {
    const MapNode* topic = forest.sorted[i];
    const std::size_t slot = forest.slot_at[i];
    if (topic->archive_group) {
      stack.push_back(slot);
    } else if (topic->collapsed) {
      stack.insert(stack.end(), forest.children[slot].begin(), forest.children[slot].end());
    }
  }
  while (!stack.empty()) {
    const std::size_t slot = stack.back();
    stack.pop_back();
    // Ends parent cycles, and saves walking a subtree twice.
    if (hidden[slot]) continue;
    hidden[slot] = true;
    stack.insert(stack.end(), forest.children[slot].begin(), forest.children[slot].end());
  }
  return hidden;
}

// Depth-first from the layout roots, then from any shown topic no root
// reaches (a parent cycle is entered at its first topic).
std::vector<Visit> visit_order(const Forest& forest, const std::vector<bool>& hidden, std::vector<bool>& visited) {
  std::vector<std::size_t> candidates;
  candidates.reserve(forest.sorted.size() * 2);
  for (std::size_t i = 0; i < forest.sorted.size(); ++i) {
    if (!hidden[forest.slot_at[i]] && !forest.parent_at[i]) candidates.push_back(forest.slot_at[i]);
  }
  // All topics follow the roots, so that cycles are entered too; those already visited are skipped
  // below.
  candidates.insert(candidates.end(), forest.slot_at.begin(), forest.slot_at.end());

  std::vector<Visit> visits;
  std::vector<Visit> stack;
  for (const std::size_t candidate : candidates) {
    if (hidden[candidate] || visited[candidate]) continue;
    stack.push_back({candidate, 0});
    while (!stack.empty()) {
      const Visit visit = stack.back();
      stack.pop_back();
      // A slot can be on the stack more than once, through repeated ids or a cycle, so it is
      // tested again when popped.
      if (hidden[visit.slot] || visited[visit.slot]) continue;
      visited[visit.slot] = true;
      visits.push_back(visit);
      const auto& children = forest.children[visit.slot];
      // Pushed in reverse so that the first child is popped first.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, visit.depth + 1});
    }
  }
  return visits;
}

struct Legacy {
  MapLayout layout;
  std::vector<std::size_t> slots;  // by placement
};

Legacy legacy_layout(const Forest& forest, double node_width, double node_height) {
  const std::vector<bool> hidden = hidden_slots(forest);
  std::vector<bool> visited(forest.ids.size(), false);
  const std::vector<Visit> visits = visit_order(forest, hidden, visited);

  // Leaves take rows top to bottom; a parent sits midway between its first
  // and last placed children.
  std::vector<std::optional<double>> row(forest.ids.size());
  std::int32_t leaves = 0;
  // With a box height of 44 the rows lie at 40, 116, 192.
  auto next_row = [&] { return kMargin + static_cast<double>(leaves++) * (node_height + kRowGap); };
  for (const Visit& visit : visits) {
    const auto& children = forest.children[visit.slot];
    // A collapsed topic counts as a leaf too, as its hidden children were not visited.
    if (std::none_of(children.begin(), children.end(), [&](std::size_t c) { return visited[c]; })) {
      row[visit.slot] = next_row();
    }
  }
  // Backwards, because children come after their parent in the visit order and need their rows
  // first. Children at 40 and 116 put the parent at 78.
  for (auto it = visits.rbegin(); it != visits.rend(); ++it) {
    if (row[it->slot]) continue;
    std::optional<double> first;
    std::optional<double> last;
    for (const std::size_t child : forest.children[it->slot]) {
      if (!row[child]) continue;
      if (!first) first = row[child];
      last = row[child];
    }
    // In a cycle the only visited child may be an ancestor still without a row; the topic then
    // takes a row of its own.
    row[it->slot] = first ? (*first + *last) / 2 : next_row();
  }

  Legacy out;
  MapLayout& layout = out.layout;
  layout.node_width = node_width;
  layout.node_height = node_height;
  layout.placements.reserve(visits.size());
  out.slots.reserve(visits.size());
  for (const Visit& visit : visits) {
    const MapNode& topic = *forest.topic_of[visit.slot];
    MapPlacement placement{topic.id, 0, 0, visit.depth, node_width, node_height};
    // A row was handed out all the same, so storing a position does not shift the other topics.
    if (topic.position) {
      placement.x = topic.position->x;
      placement.y = topic.position->y;
    } else {
      placement.x = kMargin + static_cast<double>(visit.depth) * (node_width + kColumnGap);
      placement.y = *row[visit.slot];
    }
    layout.placements.push_back(placement);
    out.slots.push_back(visit.slot);
  }
  for (std::size_t i = 0; i < forest.sorted.size(); ++i) {
    const MapNode* topic = forest.sorted[i];
    const auto parent = forest.parent_at[i];
    // Both ends have to be placed; a link into a hidden subtree is dropped.
    if (parent && visited[*parent] && visited[forest.slot_at[i]]) {
      layout.branches.emplace_back(*topic->parent_id, topic->id);
    }
  }
  return out;
}

// std::clamp would pass NaN through, so values that are not finite take the fallback: with limits
// 24 and 2000 and fallback 160, 10 gives 24 and NaN gives 160.
double clamp_or(double value, double low, double high, double fallback) {
  return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

// Stacks the boxes in visit order as an indented list, overriding stored positions. At a viewport
// width of 360 the indent is capped at 72.16, so depth 3 puts x at 70 and depth 5 at 88.16.
void vertical_scroll(MapLayout& layout, double viewport_width) {
  const double indent_max = (viewport_width - 32) * 0.22;
  double cursor = 16;
  for (MapPlacement& placement : layout.placements) {
    placement.x = 16 + std::min({indent_max, static_cast<double>(placement.depth) * 18, 96.0});
    placement.y = cursor;
    // Keeps 16 free at the right edge; layout_map holds the viewport at 120 or more, so the width
    // stays positive.
    placement.width = std::min(placement.width, viewport_width - 16 - placement.x);
    cursor += placement.height + 10;
  }
}

// Works in passes: subtree sizes from the leaves up, places from the roots down, then a correction
// if some topic has a stored position. `slots` gives the slot of each placement by index.
void horizontal_scroll(MapLayout& layout, const Forest& forest, const std::vector<std::size_t>& slots,
                       double viewport_width, double column_height) {
  auto& placements = layout.placements;
  const std::size_t n = placements.size();

  // The tree among the placements: a child comes after its parent, one level down.
  std::vector<std::size_t> placement_of(forest.ids.size(), kNone);
  for (std::size_t i = 0; i < n; ++i) placement_of[slots[i]] = i;
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<bool> is_child(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const auto parent = forest.parent_slot(*forest.topic_of[slots[i]]);
    if (!parent) continue;
    const std::size_t p = placement_of[*parent];
    // Keeps just the links that run forward in the visit order and one level down. A link that
    // closes a cycle fails this, so the passes below see plain trees.
    if (p != kNone && p < i && placements[p].depth + 1 == placements[i].depth) {
      children[p].push_back(i);
      is_child[i] = true;
    }
  }

  std::vector<Extent> extent(n);
  std::vector<MapPoint> offset(n);
  std::vector<Extent> child_extents;
  // Backwards, so a child's extent is known before its parent's.
  for (std::size_t i = n; i-- > 0;) {
    const MapPlacement& placement = placements[i];
    if (children[i].empty()) {
      extent[i] = {placement.width, placement.height};
      continue;
    }
    child_extents.clear();
    for (const std::size_t c : children[i]) child_extents.push_back(extent[c]);
    const PackedColumns packed = pack_columns(child_extents, column_height);
    for (std::size_t k = 0; k < children[i].size(); ++k) offset[children[i][k]] = packed.offsets[k];
    // A box of 160 by 44 with two such children in one column gets 160 + 32 + 160 = 352 by 44 + 16
    // + 44 = 104.
    extent[i] = {placement.width + kBranchGap + packed.width, std::max(packed.height, placement.height)};
  }

  struct Entry {
    std::size_t index;
    double x;
    double top;
  };
  std::vector<Entry> stack;
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_child[i]) roots.push_back(i);
  }
  if (!roots.empty()) {
    std::vector<Extent> root_extents;
    root_extents.reserve(roots.size());
    for (const std::size_t r : roots) root_extents.push_back(extent[r]);
    const PackedColumns packed = pack_columns(root_extents, column_height);
    // Centres the packed roots in the viewport, or starts them at 16 when they are too wide for
    // that.
    const double margin = std::max(16.0, (viewport_width - packed.width) * 0.5);
    for (std::size_t k = 0; k < roots.size(); ++k) {
      stack.push_back({roots[k], margin + packed.offsets[k].x, 16 + packed.offsets[k].y});
    }
  }
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    MapPlacement& placement = placements[entry.index];
    placement.x = entry.x;
    // Centres the box in its subtree's height: 44 within 104 starts 30 below the top.
    placement.y = entry.top + (extent[entry.index].height - placement.height) * 0.5;
    const double right = placement.x + placement.width;
    const double middle = placement.y + placement.height * 0.5;
    for (const std::size_t c : children[entry.index]) {
      const double cx = right + kBranchGap + offset[c].x;
      const double ctop = entry.top + offset[c].y;
      const double cmid = ctop + extent[c].height * 0.5;
      BranchRoute route{placement.id, placements[c].id, {{right, middle}, {right + 16, middle}}};
      // A child in a later column is reached over the top of the columns before it and then down
      // the gap to its left; one in the first column takes its bends in the gap beside the parent.
      if (offset[c].x > 0) {
        route.points.push_back({right + 16, entry.top - 8});
        route.points.push_back({cx - 16, entry.top - 8});
        route.points.push_back({cx - 16, cmid});
      } else {
        route.points.push_back({right + 16, cmid});
      }
      route.points.push_back({cx, cmid});
      layout.branch_routes.push_back(std::move(route));
      stack.push_back({c, cx, ctop});
    }
  }

  // Stored positions stay where the user put them; every other box moves
  // right until it keeps clear of them and of the boxes already settled.
  std::vector<std::size_t> free;
  Occupancy occupied;
  bool any_fixed = false;
  for (std::size_t i = 0; i < n; ++i) {
    MapPlacement& placement = placements[i];
    const MapNode& topic = *forest.topic_of[slots[i]];
    if (!topic.position) {
      free.push_back(i);
      continue;
    }
    placement.x = topic.position->x;
    placement.y = topic.position->y;
    any_fixed = true;
  }
  if (!any_fixed) return;
  // The routes were drawn for the packed places, which stored positions and pushing now change.
  layout.branch_routes.clear();
  // The stored boxes all go in before the first free one is tested, so the free boxes give way to
  // them whatever the order.
  for (std::size_t i = 0; i < n; ++i) {
    const MapPlacement& p = placements[i];
    if (forest.topic_of[slots[i]]->position) occupied.occupy({p.x, p.y, p.width, p.height});
  }
  std::sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
    // A total order even for NaN, where a plain `<` would break the ordering std::sort requires;
    // equal places fall back to visit order.
    const auto order = std::strong_order(placements[a].x, placements[b].x);
    return order != 0 ? order < 0 : a < b;
  });
  // Taken from left to right, since a box can only move right; each settled box then stands in the
  // way of the next.
  for (const std::size_t i : free) {
    MapPlacement& p = placements[i];
    Occupancy::Box box{p.x, p.y, p.width, p.height};
    occupied.push_right(box);
    p.x = box.x;
    occupied.occupy(box);
  }
}

// Casting a double outside the int64 range is undefined, so the ends saturate; 2^63 does not fit
// while -2^63 does, hence the uneven comparisons. 300 lies in cell 1 and -1 in cell -1.
std::int64_t cell_of(double value) {
  const double q = std::floor(value / kCellSize);
  if (std::isnan(q)) return 0;
  if (q >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (q < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

// Widened to 128 bits because the difference of two saturated cells can overflow 64.
bool too_wide(std::int64_t low, std::int64_t high) { return static_cast<__int128>(high) - low > kMaxCellSpan; }

// Boxes exactly 16 apart on either axis count as clear, which lets push_right settle at that
// distance.
bool apart(const Occupancy::Box& p, const Occupancy::Box& q) {
  return !(p.x + p.width + kClearance > q.x && q.x + q.width + kClearance > p.x &&
           p.y + p.height + kClearance > q.y && q.y + q.height + kClearance > p.y);
}

bool is_forbidden_in_file_names(char32_t c) {
  // The range test comes before the cast, which would otherwise cut U+013C down to '<'.
  return c < 0x80 && std::string_view(R"(<>:"/\|?*)").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

MapLayout place_subtrees(std::span<const MapNode> topics, double node_width, double node_height) {
  return legacy_layout(Forest(topics), node_width, node_height).layout;
}

MapLayout layout_map(std::span<const MapNode> topics, double node_width, double node_height,
                     const LayoutOptions& options) {
  const Forest forest(topics);
  Legacy legacy = legacy_layout(forest, node_width, node_height);
  MapLayout& layout = legacy.layout;
  if (options.mode == MapLayoutMode::Legacy) return std::move(layout);

  const bool vertical = options.mode == MapLayoutMode::VerticalScroll;
  layout.direction = vertical ? "top_to_bottom" : "left_to_right";
  layout.manual_positions_projected = vertical;
  layout.mode = options.mode;
  const double width = clamp_or(options.viewport_width, 120, 50000, 360);
  // The 32 taken off leaves 16 above and below the columns: a viewport height of 700 gives columns
  // of 668.
  const double column_height = std::isfinite(options.viewport_height)
                                   ? std::clamp(options.viewport_height, 120.0, 50000.0) - 32
                                   : 608;

  std::map<Uuid, const MapNodeSize*> sizes;
  // The last size listed for an id wins.
  for (const MapNodeSize& size : options.node_sizes) sizes.insert_or_assign(size.id, &size);
  for (MapPlacement& placement : layout.placements) {
    double w = node_width;
    double h = node_height;
    if (auto it = sizes.find(placement.id); it != sizes.end()) {
      w = it->second->width;
      h = it->second->height;
    }
    placement.width = clamp_or(w, 24, 2000, 160);
    placement.height = clamp_or(h, 24, 2000, 44);
  }

  if (vertical) {
    vertical_scroll(layout, width);
  } else {
    horizontal_scroll(layout, forest, legacy.slots, width, column_height);
  }
  // `layout` is a reference, so without std::move it would be copied.
  return std::move(layout);
}

PackedColumns pack_columns(std::span<const Extent> extents, double height) {
  PackedColumns out;
  out.offsets.reserve(extents.size());
  double column_x = 0;
  double column_y = 0;
  double column_width = 0;
  for (const Extent& extent : extents) {
    // The second test lets a box taller than the column start in an empty one instead of leaving a
    // blank column before it. At height 110, three boxes of 160 by 44 go to (0, 0), (0, 60) and
    // (192, 0).
    if (height < column_y + extent.height && column_y > 0) {
      column_x += column_width + kBranchGap;
      column_y = 0;
      column_width = 0;
    }
    out.offsets.push_back({column_x, column_y});
    out.height = std::max(out.height, column_y + extent.height);
    column_width = std::max(column_width, extent.width);
    column_y += extent.height + kStackGap;
  }
  out.width = column_x + column_width;
  return out;
}

std::size_t Occupancy::CellHash::operator()(const Cell& cell) const noexcept {
  const auto a = static_cast<std::uint64_t>(cell.column);
  const auto b = static_cast<std::uint64_t>(cell.row);
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2)));
}

// The index is the box's place in both `boxes_` and `seen_`, which have to grow together.
void Occupancy::occupy(const Box& box) {
  const std::size_t index = boxes_.size();
  boxes_.push_back(box);
  seen_.push_back(0);
  const std::int64_t c0 = cell_of(box.x);
  const std::int64_t c1 = cell_of(box.x + box.width);
  const std::int64_t r0 = cell_of(box.y);
  const std::int64_t r1 = cell_of(box.y + box.height);
  if (too_wide(c0, c1) || too_wide(r0, r1)) {
    wide_.push_back(index);
    return;
  }
  // Breaks on equality rather than testing `c <= c1`, since a saturated end is the largest int64
  // and one more step would overflow.
  for (std::int64_t c = c0;; ++c) {
    for (std::int64_t r = r0;; ++r) {
      cells_[Cell{c, r}].push_back(index);
      if (r == r1) break;
    }
    if (c == c1) break;
  }
}

// Answers the indices of the boxes nearer than the clearance. `seen_` and `stamp_` change although
// the method is const, so two threads must not query one Occupancy at once.
std::vector<std::size_t> Occupancy::conflicts(const Box& box) const {
  std::vector<std::size_t> out;
  ++stamp_;
  auto test = [&](std::size_t index) {
    // A box is listed in each cell it touches; the stamp has it tested once per query without
    // clearing `seen_`.
    if (seen_[index] == stamp_) return;
    seen_[index] = stamp_;
    if (!apart(box, boxes_[index])) out.push_back(index);
  };
  // Widened by the clearance, or a box just across a cell border would be missed.
  const std::int64_t c0 = cell_of(box.x - kClearance);
  const std::int64_t c1 = cell_of(box.x + box.width + kClearance);
  const std::int64_t r0 = cell_of(box.y - kClearance);
  const std::int64_t r1 = cell_of(box.y + box.height + kClearance);
  if (too_wide(c0, c1) || too_wide(r0, r1)) {
    // A query this wide would look up too many cells, so it goes through the boxes directly.
    for (std::size_t index = 0; index < boxes_.size(); ++index) test(index);
  } else {
    for (const std::size_t index : wide_) test(index);
    for (std::int64_t c = c0;; ++c) {
      for (std::int64_t r = r0;; ++r) {
        if (auto it = cells_.find(Cell{c, r}); it != cells_.end()) {
          for (const std::size_t index : it->second) test(index);
        }
        if (r == r1) break;
      }
      if (c == c1) break;
    }
  }
  // Makes the order independent of how the cells were walked.
  std::sort(out.begin(), out.end());
  return out;
}

// Moves past the rightmost box in the way, then asks again, as the new place may meet others. A
// box at 100, 160 wide, against one from 200 to 360 in its row goes to 376.
void Occupancy::push_right(Box& box) const {
  for (auto hits = conflicts(box); !hits.empty(); hits = conflicts(box)) {
    double right = -std::numeric_limits<double>::infinity();
    for (const std::size_t index : hits) right = std::max(right, boxes_[index].x + boxes_[index].width);
    const double moved = right + kClearance;
    if (!(moved > box.x)) break;  // no further to go (values beyond the float range)
    box.x = moved;
  }
}

// The result holds `id` itself even if no topic has it. Collapsed and archived topics are followed
// like the others.
std::set<Uuid> subtree_ids(std::span<const MapNode> topics, const Uuid& id) {
  std::map<Uuid, std::vector<Uuid>> children;
  for (const MapNode& topic : topics) {
    if (topic.parent_id) children[*topic.parent_id].push_back(topic.id);
  }
  std::set<Uuid> out;
  std::vector<Uuid> stack{id};
  while (!stack.empty()) {
    const Uuid next = stack.back();
    stack.pop_back();
    // insert reports an id met before, which ends parent cycles.
    if (!out.insert(next).second) continue;
    if (auto it = children.find(next); it != children.end()) {
      stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

// `limit` counts code points, not bytes, and one that cannot be decoded becomes an underscore.
// "a/b" gives "a_b", and "a_" with a limit of 2.
std::string sanitize_file_name(std::string_view title, std::size_t limit) {
  std::string out;
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < title.size(); ++count) {
    // next_code_point moves `offset`, so the start is kept to copy the bytes unchanged.
    const std::size_t start = offset;
    const auto c = text::next_code_point(title, offset);
    const bool replace = !c || text::is_control(*c) || is_forbidden_in_file_names(*c);
    if (replace) {
      out.push_back('_');
    } else {
      out.append(title.substr(start, offset - start));
    }
  }
  return out;
}

// Coordinates go in as floats, so 40 is written as 40.0, while depth is an integer. A coordinate
// that is not finite makes json::write answer nothing.
Value layout_to_value(const MapLayout& layout) {
  json::Array placements;
  placements.reserve(layout.placements.size());
  for (const MapPlacement& p : layout.placements) {
    placements.push_back(Value(json::Object{{"id", Value(domain::format_uuid(p.id))},
                                            {"x", Value::float64(p.x)},
                                            {"y", Value::float64(p.y)},
                                            {"depth", Value(p.depth)},
                                            {"width", Value::float64(p.width)},
                                            {"height", Value::float64(p.height)}}));
  }
  json::Array branches;
  branches.reserve(layout.branches.size());
  for (const auto& [parent, child] : layout.branches) {
    branches.push_back(Value(json::Array{Value(domain::format_uuid(parent)), Value(domain::format_uuid(child))}));
  }
  json::Array routes;
  routes.reserve(layout.branch_routes.size());
  for (const BranchRoute& route : layout.branch_routes) {
    json::Array points;
    points.reserve(route.points.size());
    for (const MapPoint& point : route.points) points.push_back(point_to_value(point));
    routes.push_back(Value(json::Object{{"from_id", Value(domain::format_uuid(route.from_id))},
                                        {"to_id", Value(domain::format_uuid(route.to_id))},
                                        {"points", Value(std::move(points))}}));
  }
  // Members set one by one: an initializer list would copy the long lists.
  Value out = Value::object();
  // Text in declared order lists the members in the order they are set here.
  out.set("placements", Value(std::move(placements)));
  out.set("branches", Value(std::move(branches)));
  out.set("node_width", Value::float64(layout.node_width));
  out.set("node_height", Value::float64(layout.node_height));
  out.set("mode", Value(mode_word(layout.mode)));
  out.set("manual_positions_projected", Value(layout.manual_positions_projected));
  out.set("direction", Value(layout.direction));
  out.set("branch_routes", Value(std::move(routes)));
  return out;
}

}  // namespace core::mindmap
