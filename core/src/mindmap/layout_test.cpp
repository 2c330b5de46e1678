/*
 * Builds small topic lists by hand, runs them through the layout functions and compares the
 * resulting boxes, branches and routes with exact numbers. The helpers at the top make topics with
 * one-byte ids, pick one placement out of a layout and reduce a layout to its order of ids. The
 * tests go from the legacy tree through the outline and the wrapped columns to the pieces below
 * them: packing, the occupancy grid, subtree collection, file names and the JSON form. Expected
 * coordinates follow from margins, gaps and box sizes, so changing one such constant shifts many
 * of them.
 */
#include "mindmap/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "json/write.h"

namespace core::mindmap {
namespace {

// Fed in as viewport or topic sizes. The tests expect a fixed number in place of either, so
// neither reaches a coordinate.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the last byte varies, so ids sort as their numbers do, which the tests of ties between
// siblings rely on.
Uuid id(std::uint8_t n) {
  Uuid out{};
  out[15] = n;
  return out;
}

// Without a parent the topic is a root. With the default order, siblings tie and fall back to the
// order of their ids.
MapNode topic(std::uint8_t n, std::optional<std::uint8_t> parent = std::nullopt, std::int64_t order = 0) {
  MapNode node;
  node.id = id(n);
  if (parent) node.parent_id = id(*parent);
  node.order = order;
  node.text = "topic";
  return node;
}

// The reference points into the layout passed in, so that layout has to outlive it.
const MapPlacement& placed(const MapLayout& layout, std::uint8_t n) {
  auto it = std::find_if(layout.placements.begin(), layout.placements.end(),
                         [&](const MapPlacement& p) { return p.id == id(n); });
  EXPECT_NE(it, layout.placements.end()) << "topic " << int(n) << " is not placed";
  return *it;
}

// Reads back the byte that id() sets, giving the depth-first order of the placements as plain
// numbers.
std::vector<std::uint8_t> order_of(const MapLayout& layout) {
  std::vector<std::uint8_t> out;
  for (const MapPlacement& p : layout.placements) out.push_back(p.id[15]);
  return out;
}

// The mode comes first here but last in LayoutOptions, whose members are filled by position; a new
// member there has to be matched here.
LayoutOptions viewport(MapLayoutMode mode, double width, double height, std::vector<MapNodeSize> sizes = {}) {
  return LayoutOptions{std::move(sizes), width, height, mode};
}

TEST(LegacyLayout, CentresParentsOnTheRowsOfTheirLeaves) {
  const std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 1, 1)};
  const MapLayout layout = place_subtrees(topics, 280, 156);
  // Columns step by 280 + 80 = 360 and rows by 156 + 32 = 188, both from 40. The parent takes the
  // middle of its children's rows: (40 + 228) / 2 = 134.
  EXPECT_EQ(placed(layout, 1), (MapPlacement{id(1), 40, 134, 0, 280, 156}));
  EXPECT_EQ(placed(layout, 2), (MapPlacement{id(2), 400, 40, 1, 280, 156}));
  EXPECT_EQ(placed(layout, 3), (MapPlacement{id(3), 400, 228, 1, 280, 156}));
  EXPECT_EQ(layout.branches, (std::vector<std::pair<Uuid, Uuid>>{{id(1), id(2)}, {id(1), id(3)}}));
  EXPECT_TRUE(layout.branch_routes.empty());
  EXPECT_EQ(layout.direction, "left_to_right");
  EXPECT_EQ(layout.mode, MapLayoutMode::Legacy);
  EXPECT_FALSE(layout.manual_positions_projected);
}

TEST(LegacyLayout, StoredPositionMovesOnlyItsOwnTopic) {
  std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 1, 1)};
  topics[1].position = MapPoint{-5, 9000};
  const MapLayout layout = place_subtrees(topics, 280, 156);
  EXPECT_EQ(placed(layout, 2).x, -5);
  EXPECT_EQ(placed(layout, 2).y, 9000);
  // The parent is centred on the row computed for topic 2, not on its stored y of 9000; otherwise
  // it would leave 134.
  EXPECT_EQ(placed(layout, 1).y, 134);
  EXPECT_EQ(placed(layout, 3).y, 228);
}

TEST(LegacyLayout, OrdersSiblingsByOrderThenIdAndWalksDepthFirst) {
  // Sibling 5 comes first by order although its id is larger; 3 and 4 tie
  // on order and go by id.
  const std::vector<MapNode> topics{topic(4, 1, 7), topic(1), topic(3, 1, 7), topic(5, 1, -2), topic(6, 3, 0)};
  const MapLayout layout = place_subtrees(topics, 100, 10);
  // Topic 6 follows its parent 3 at once, before 3's sibling 4, because a whole subtree is walked
  // before the next sibling.
  EXPECT_EQ(order_of(layout), (std::vector<std::uint8_t>{1, 5, 3, 6, 4}));
  EXPECT_EQ(placed(layout, 6).depth, 2u);
}

TEST(LegacyLayout, HidesWhatIsCollapsedOrArchived) {
  std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 2, 0), topic(4, 1, 1), topic(5, 4, 0),
                              topic(6, 5, 0)};
  topics[1].collapsed = true;         // 2 stays, 3 goes
  topics[3].archive_group = id(99);   // 4 and everything below it go
  const MapLayout layout = place_subtrees(topics, 100, 10);
  EXPECT_EQ(order_of(layout), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(layout.branches, (std::vector<std::pair<Uuid, Uuid>>{{id(1), id(2)}}));
  // The collapsed topic is a leaf of the rows, its parent level with it.
  EXPECT_EQ(placed(layout, 2).y, 40);
  // With 3 hidden and 4 archived, one row is left, so the middle of the parent's rows is that row
  // itself.
  EXPECT_EQ(placed(layout, 1).y, 40);
}

TEST(LegacyLayout, AbsorbsInconsistentTrees) {
  // 2 names a parent that is not listed; 3 and 4 name each other; 5 hangs
  // below the cycle; 6 is listed twice and placed once, as its later copy.
  MapNode late_six = topic(6, std::nullopt, 9);
  late_six.position = MapPoint{1, 2};
  const std::vector<MapNode> topics{topic(2, 77, 0), topic(3, 4, 1), topic(4, 3, 2), topic(5, 4, 3),
                                    topic(6, std::nullopt, 4), late_six};
  const MapLayout layout = place_subtrees(topics, 100, 10);
  // Real roots come first, and a topic with an unlisted parent counts as one: 2, then 6. The cycle
  // has no root, so it is entered afterwards at 3, the lowest in order, which gets depth 0.
  EXPECT_EQ(order_of(layout), (std::vector<std::uint8_t>{2, 6, 3, 4, 5}));
  EXPECT_EQ(placed(layout, 2).depth, 0u);
  EXPECT_EQ(placed(layout, 3).depth, 0u);
  EXPECT_EQ(placed(layout, 4).depth, 1u);
  EXPECT_EQ(placed(layout, 5).depth, 2u);
  EXPECT_EQ(placed(layout, 6).x, 1);
  // Branches follow the parent links of the placed topics, in placement order, so the link from 4
  // back to 3 is listed although it closes the cycle.
  EXPECT_EQ(layout.branches, (std::vector<std::pair<Uuid, Uuid>>{{id(4), id(3)}, {id(3), id(4)}, {id(4), id(5)}}));

  // The layout draws one route into the cycle: only the later topic is a child.
  const MapLayout scrolled = layout_map(topics, 100, 10, viewport(MapLayoutMode::HorizontalScroll, 800, 600));
  EXPECT_TRUE(scrolled.branch_routes.empty());  // 6 has a stored position
  // Dropping the last entry removes the copy of 6 with the stored position; one such position is
  // enough to leave a horizontal layout without routes.
  std::vector<MapNode> without_positions(topics.begin(), topics.end() - 1);
  const MapLayout routed =
      layout_map(without_positions, 100, 10, viewport(MapLayoutMode::HorizontalScroll, 800, 600));
  // Two routes against three branches: the link 4 to 3 is not drawn, since 3 was placed before 4.
  ASSERT_EQ(routed.branch_routes.size(), 2u);
  EXPECT_EQ(routed.branch_routes[0].from_id, id(3));
  EXPECT_EQ(routed.branch_routes[0].to_id, id(4));
  EXPECT_EQ(routed.branch_routes[1].from_id, id(4));
  EXPECT_EQ(routed.branch_routes[1].to_id, id(5));
}

// The two entries for 9 differ in parent, order and position, and a shuffle can swap them. The
// copy that counts must therefore be chosen by its contents and not by its place in the list.
TEST(Layout, TheOrderTopicsAreListedInChangesNothing) {
  // A listing hands its topics over in id order; any other order must lay
  // out alike (a repeated id, a cycle and a missing parent included).
  MapNode moved = topic(9, 1, 5);
  moved.position = MapPoint{300, -20};
  MapNode folded = topic(4, 1, 2);
  folded.collapsed = true;
  std::vector<MapNode> topics{topic(1, std::nullopt, 1), topic(2, 1, 3), topic(3, 2, 1), folded,
                              topic(5, 4, 1),            topic(6, 7, 2), topic(7, 6, 1), topic(8, 99, 4),
                              moved,                     topic(9, 2, 8), topic(10, 3, 2)};
  std::sort(topics.begin(), topics.end(), [](const MapNode& a, const MapNode& b) { return a.id < b.id; });
  // A fixed seed makes a failure repeatable with the same standard library. The generator is
  // shared by the modes, so it runs on from one to the next instead of starting over.
  std::mt19937 random(7);
  for (const MapLayoutMode mode :
       {MapLayoutMode::Legacy, MapLayoutMode::HorizontalScroll, MapLayoutMode::VerticalScroll}) {
    const Value expected = layout_to_value(layout_map(topics, 100, 40, viewport(mode, 900, 300)));
    std::vector<MapNode> shuffled = topics;
    for (int round = 0; round < 8; ++round) {
      // Each round shuffles the result of the round before; the expected value stays the one from
      // the list sorted by id.
      std::shuffle(shuffled.begin(), shuffled.end(), random);
      EXPECT_EQ(layout_to_value(layout_map(shuffled, 100, 40, viewport(mode, 900, 300))), expected)
          << mode_word(mode) << " round " << round;
    }
  }
}

TEST(Layout, NoTopicsGiveAnEmptyLayoutInEveryMode) {
  for (const MapLayoutMode mode :
       {MapLayoutMode::Legacy, MapLayoutMode::HorizontalScroll, MapLayoutMode::VerticalScroll}) {
    const MapLayout layout = layout_map({}, 160, 44, viewport(mode, 800, 600));
    EXPECT_TRUE(layout.placements.empty());
    EXPECT_TRUE(layout.branches.empty());
    EXPECT_TRUE(layout.branch_routes.empty());
    EXPECT_EQ(layout.mode, mode);
  }
}

TEST(VerticalLayout, IndentsByDepthWithinTheViewport) {
  // A chain 1 > 2 > ... > 8: topic n sits at depth n - 1.
  std::vector<MapNode> topics{topic(1)};
  for (std::uint8_t n = 2; n <= 8; ++n) topics.push_back(topic(n, n - 1));
  struct Case {
    double viewport_width;
    std::uint8_t topic;
    double x;
  };
  // The indent is 18 per level after a margin of 16, so depth 3 gives 16 + 54 = 70. It stops at
  // 22% of the width less 32, or at 96 if that is smaller: for 400, 0.22 × 368 = 80.96 gives 96.96
  // from depth 5 on; for 1032, depth 5 still gives 106 and depth 6 reaches the cap, 112.
  for (const Case& c : {Case{400, 1, 16}, Case{400, 4, 70}, Case{400, 6, 96.96}, Case{400, 8, 96.96},
                        Case{1032, 7, 112}, Case{1032, 8, 112}, Case{1032, 6, 106}}) {
    const MapLayout layout = layout_map(topics, 160, 44, viewport(MapLayoutMode::VerticalScroll, c.viewport_width, 600));
    EXPECT_DOUBLE_EQ(placed(layout, c.topic).x, c.x) << "W " << c.viewport_width << " topic " << int(c.topic);
  }
  const MapLayout layout = layout_map(topics, 160, 44, viewport(MapLayoutMode::VerticalScroll, 400, 600));
  EXPECT_EQ(layout.direction, "top_to_bottom");
  // Set in this mode even though no topic here has a stored position.
  EXPECT_TRUE(layout.manual_positions_projected);
  // Each row is 44 high with a gap of 10 below it, hence the step of 54.
  for (std::uint8_t n = 1; n <= 8; ++n) EXPECT_EQ(placed(layout, n).y, 16 + (n - 1) * 54.0);
}

TEST(VerticalLayout, NarrowsWideTopicsAndClampsTheViewport) {
  const std::vector<MapNode> topics{topic(1)};
  const std::vector<MapNodeSize> wide{{id(1), 2000, 44}};
  struct Case {
    double viewport_width;
    double width;
  };
  // W - 32 for a topic at depth 0.
  for (const Case& c : {Case{400, 368}, Case{10, 88}, Case{kNaN, 328}, Case{kInf, 328}, Case{1e9, 2000}}) {
    const MapLayout layout =
        layout_map(topics, 160, 44, viewport(MapLayoutMode::VerticalScroll, c.viewport_width, 600, wide));
    EXPECT_EQ(placed(layout, 1).width, c.width) << c.viewport_width;
  }
}

TEST(ViewportLayout, SizesComeFromTheClientClampedOrFromTheDefaults) {
  const std::vector<MapNode> topics{topic(1), topic(2, 1)};
  // Topic 1 goes past both limits, 24 and 2000. Topic 2 has two entries, each with one value that
  // is not finite. The entry for 9 matches no topic and has no effect.
  const std::vector<MapNodeSize> sizes{{id(1), 5, 3000}, {id(2), kNaN, 50}, {id(2), 70, kInf}, {id(9), 1, 1}};
  const MapLayout layout = layout_map(topics, 300, 100, viewport(MapLayoutMode::VerticalScroll, 50000, 600, sizes));
  EXPECT_EQ(placed(layout, 1).width, 24);
  EXPECT_EQ(placed(layout, 1).height, 2000);
  EXPECT_EQ(placed(layout, 2).width, 70);  // the later entry counts
  // The later entry replaces the earlier one whole, so its infinite height does not fall back to
  // the 50 before it. It becomes 44, not the 100 passed as the default height.
  EXPECT_EQ(placed(layout, 2).height, 44);
  EXPECT_EQ(layout.node_width, 300);  // the defaults are reported unchanged
  EXPECT_EQ(layout.node_height, 100);

  const MapLayout defaults = layout_map(topics, kNaN, 100, viewport(MapLayoutMode::VerticalScroll, 50000, 600));
  // A default that is not finite is itself replaced, NaN by 160, while the valid height of 100
  // stays.
  EXPECT_EQ(placed(defaults, 1).width, 160);
  EXPECT_EQ(placed(defaults, 1).height, 100);

  // The legacy layout uses no measured sizes.
  const MapLayout legacy = layout_map(topics, 300, 100, viewport(MapLayoutMode::Legacy, 800, 600, sizes));
  EXPECT_EQ(placed(legacy, 1).width, 300);
  EXPECT_EQ(placed(legacy, 1).height, 100);
}

TEST(ColumnPacking, WrapsIntoNewColumnsOnlyWhenAColumnHoldsSomething) {
  const std::vector<Extent> six(6, Extent{50, 100});
  const PackedColumns packed = pack_columns(six, 568);
  // Five boxes need 5 × 100 + 4 × 16 = 564, which fits in 568. The sixth would end at 680, so it
  // opens a column at 50 + 32 = 82.
  EXPECT_EQ(packed.offsets, (std::vector<MapPoint>{{0, 0}, {0, 116}, {0, 232}, {0, 348}, {0, 464}, {82, 0}}));
  EXPECT_EQ(packed.width, 132);
  EXPECT_EQ(packed.height, 564);

  const std::vector<Extent> tall{{40, 900}, {60, 900}, {10, 10}};
  const PackedColumns alone = pack_columns(tall, 568);
  // A box taller than the limit stays in its column, because an empty column never wraps; without
  // that rule it would fit nowhere. Columns start at 40 + 32 = 72 and 72 + 60 + 32 = 164, each by
  // the width of the one before.
  EXPECT_EQ(alone.offsets, (std::vector<MapPoint>{{0, 0}, {72, 0}, {164, 0}}));
  EXPECT_EQ(alone.width, 174);
  EXPECT_EQ(alone.height, 900);

  const PackedColumns none = pack_columns({}, 568);
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
}

TEST(HorizontalLayout, PlacesAndRoutesAShortTree) {
  const std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 1, 1)};
  const MapLayout layout = layout_map(topics, 160, 44, viewport(MapLayoutMode::HorizontalScroll, 800, 600));
  // The tree is 160 + 32 + 160 = 352 wide and is centred: (800 - 352) / 2 = 224. The children fill
  // 44 + 16 + 44 = 104, so the root's top is 16 + (104 - 44) / 2 = 46.
  EXPECT_EQ(placed(layout, 1), (MapPlacement{id(1), 224, 46, 0, 160, 44}));
  EXPECT_EQ(placed(layout, 2), (MapPlacement{id(2), 416, 16, 1, 160, 44}));
  EXPECT_EQ(placed(layout, 3), (MapPlacement{id(3), 416, 76, 1, 160, 44}));
  ASSERT_EQ(layout.branch_routes.size(), 2u);
  // The route leaves the middle of the parent's right edge (224 + 160, 46 + 22), turns halfway
  // through the gap of 32 and enters the child at the middle of its left edge.
  EXPECT_EQ(layout.branch_routes[0],
            (BranchRoute{id(1), id(2), {{384, 68}, {400, 68}, {400, 38}, {416, 38}}}));
  EXPECT_EQ(layout.branch_routes[1],
            (BranchRoute{id(1), id(3), {{384, 68}, {400, 68}, {400, 98}, {416, 98}}}));
  EXPECT_EQ(layout.mode, MapLayoutMode::HorizontalScroll);
  EXPECT_EQ(layout.direction, "left_to_right");
  EXPECT_FALSE(layout.manual_positions_projected);

  const std::vector<MapNode> single{topic(1)};
  const MapLayout alone = layout_map(single, 160, 44, viewport(MapLayoutMode::HorizontalScroll, 800, 600));
  EXPECT_EQ(placed(alone, 1), (MapPlacement{id(1), 320, 16, 0, 160, 44}));
}

TEST(HorizontalLayout, RoutesToLaterColumnsRunAboveTheParent) {
  // Viewport height 152 leaves H = 120: each 100-high child takes a column.
  const std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 1, 1)};
  const std::vector<MapNodeSize> sizes{{id(2), 50, 100}, {id(3), 50, 100}};
  const MapLayout layout = layout_map(topics, 160, 44, viewport(MapLayoutMode::HorizontalScroll, 120, 152, sizes));
  // Extent of the root: 160 + 32 + (50 + 32 + 50) wide, 100 high; margin 16.
  EXPECT_EQ(placed(layout, 1), (MapPlacement{id(1), 16, 44, 0, 160, 44}));
  EXPECT_EQ(placed(layout, 2).x, 208);
  EXPECT_EQ(placed(layout, 3).x, 290);
  EXPECT_EQ(placed(layout, 3).y, 16);
  ASSERT_EQ(layout.branch_routes.size(), 2u);
  // Child 2 fills x 208 to 258 in between, so the line climbs to y 8, above the children's top at
  // 16, and comes down at 274, 16 short of child 3.
  EXPECT_EQ(layout.branch_routes[1],
            (BranchRoute{id(1), id(3), {{176, 66}, {192, 66}, {192, 8}, {274, 8}, {274, 66}, {290, 66}}}));
}

TEST(HorizontalLayout, NotFiniteViewportHeightGivesColumnsOf608) {
  const std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 1, 1)};
  const std::vector<MapNodeSize> sizes{{id(2), 50, 296}, {id(3), 50, 296}};
  struct Case {
    double viewport_height;
    double second_x;  // same column as the first child, or the next one
  };
  // Two children need 296 + 16 + 296 = 608. A height of 640 less 32 just holds them, 639 is one
  // short and sends the second to 208 + 50 + 32 = 290, and NaN behaves as 640.
  for (const Case& c : {Case{kNaN, 208}, Case{640, 208}, Case{639, 290}}) {
    const MapLayout layout =
        layout_map(topics, 160, 44, viewport(MapLayoutMode::HorizontalScroll, 120, c.viewport_height, sizes));
    EXPECT_EQ(placed(layout, 3).x, c.second_x) << c.viewport_height;
  }
}

TEST(HorizontalLayout, StoredPositionsStayAndPushOtherTopicsRight) {
  // Root 1 with children 2 and 3 laid out at x 416; 9 is a second root held
  // where the user put it, in the way of child 2; 8, also held, stands just
  // right of where 2 lands first.
  std::vector<MapNode> topics{topic(1), topic(2, 1, 0), topic(3, 1, 1), topic(9, std::nullopt, 5),
                              topic(8, std::nullopt, 6)};
  topics[3].position = MapPoint{420, 0};
  topics[4].position = MapPoint{600, 30};
  const MapLayout layout = layout_map(topics, 160, 44, viewport(MapLayoutMode::HorizontalScroll, 800, 600));
  EXPECT_TRUE(layout.branch_routes.empty());
  EXPECT_EQ(placed(layout, 9).x, 420);
  EXPECT_EQ(placed(layout, 8).x, 600);
  // Child 2 (its y kept) clears 9 to 596, meets 8 there and goes past it
  // too; the root and child 3 keep clear of both where they are.
  EXPECT_EQ(placed(layout, 2).x, 776);
  EXPECT_EQ(placed(layout, 2).y, 16);
  EXPECT_EQ(placed(layout, 1).x, 224);
  EXPECT_EQ(placed(layout, 3).x, 416);
}

// Compares the grid with a plain test of every box. Negative coordinates cover cells on both sides
// of the origin, and the sizes make many boxes span several cells, where a box must still be
// reported once.
TEST(Occupancy, GridFindsWhatTestingEveryBoxFinds) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> where(-3000, 3000);
  std::uniform_real_distribution<double> size(24, 2000);
  Occupancy grid;
  std::vector<Occupancy::Box> boxes;
  for (int i = 0; i < 300; ++i) {
    Occupancy::Box box{where(random), where(random), size(random), size(random)};
    // Its right edge is at 0, so it meets probes in the left half of the range and not those
    // further right.
    if (i % 50 == 0) box = {-1e300, where(random), 1e300, 30};  // wider than the grid registers
    grid.occupy(box);
    boxes.push_back(box);
  }
  for (int i = 0; i < 300; ++i) {
    Occupancy::Box probe{where(random), where(random), size(random), size(random)};
    std::vector<std::size_t> expected;
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      const Occupancy::Box& q = boxes[k];
      // The comparisons are strict, so a gap of exactly 16 is no conflict. Indices are gathered in
      // ascending order and the vectors compared element by element, so the grid has to merge its
      // wide boxes in that order too.
      if (probe.x + probe.width + 16 > q.x && q.x + q.width + 16 > probe.x && probe.y + probe.height + 16 > q.y &&
          q.y + q.height + 16 > probe.y) {
        expected.push_back(k);
      }
    }
    EXPECT_EQ(grid.conflicts(probe), expected);
  }
}

TEST(Occupancy, BoxesExactlySixteenApartDoNotConflict) {
  Occupancy grid;
  grid.occupy({0, 0, 100, 100});
  EXPECT_TRUE(grid.conflicts({116, 0, 10, 10}).empty());
  EXPECT_TRUE(grid.conflicts({0, -26, 10, 10}).empty());
  EXPECT_EQ(grid.conflicts({115.5, 50, 10, 10}).size(), 1u);
  Occupancy::Box moving{20, 20, 10, 10};
  grid.push_right(moving);
  // The box stops at 0 + 100 + 16, exactly at the allowed distance. If that distance counted as a
  // conflict, the box would still be meeting the one it had just passed.
  EXPECT_EQ(moving.x, 116);
}

TEST(SubtreeIds, CollectsEveryDescendantOnce) {
  std::vector<MapNode> topics{topic(1), topic(2, 1), topic(3, 2), topic(4, 3), topic(5), topic(6, 5)};
  topics[2].archive_group = id(50);
  topics[1].collapsed = true;
  topics.push_back(topic(1, 4));  // a cycle back to the start
  // Topic 1 gets in through its second entry, below 4, although its first entry has no parent.
  // From 1 the links lead back to 2, which is already in the set, and that ends the walk.
  EXPECT_EQ(subtree_ids(topics, id(2)), (std::set<Uuid>{id(1), id(2), id(3), id(4)}));
  EXPECT_EQ(subtree_ids(topics, id(5)), (std::set<Uuid>{id(5), id(6)}));
  EXPECT_EQ(subtree_ids(topics, id(42)), (std::set<Uuid>{id(42)}));
}

TEST(SanitizeFileName, ReplacesForbiddenCharactersAndCutsByCharacters) {
  struct Case {
    std::string_view title;
    std::size_t limit;
    std::string_view expected;
  };
  for (const Case& c : {Case{"Q3: plan/budget", 100, "Q3_ plan_budget"},
                        Case{"a<b>c\"d\\e|f?g*h", 100, "a_b_c_d_e_f_g_h"},
                        Case{"Café Résumé 2024", 100, "Café Résumé 2024"},
                        Case{"tab\there\x7f", 100, "tab_here_"},
                        Case{"\xc2\x85next", 100, "_next"},  // U+0085, a C1 control
                        Case{"ééééé", 3, "ééé"},
                        Case{"..", 10, ".."},
                        Case{"", 10, ""},
                        Case{"abc", 0, ""}}) {
    EXPECT_EQ(sanitize_file_name(c.title, c.limit), c.expected) << c.title;
  }
}

TEST(LayoutJson, WritesMembersInTheirOrder) {
  const std::vector<MapNode> topics{topic(1), topic(2, 1)};
  const MapLayout layout = layout_map(topics, 160, 44, viewport(MapLayoutMode::HorizontalScroll, 800, 600));
  const std::string text = json::write(layout_to_value(layout)).value();
  const std::string one = "00000000-0000-0000-0000-000000000001";
  const std::string two = "00000000-0000-0000-0000-000000000002";
  // The text is compared whole, so the order of members matters, as does writing coordinates as
  // 224.0 but depth as 0. Parent and only child share the middle line y 38, so the two inner
  // points of the route coincide, and both are still written.
  EXPECT_EQ(text, R"({"placements":[{"id":")" + one + R"(","x":224.0,"y":16.0,"depth":0,"width":160.0,"height":44.0},)" +
                      R"({"id":")" + two + R"(","x":416.0,"y":16.0,"depth":1,"width":160.0,"height":44.0}],)" +
                      R"("branches":[[")" + one + R"(",")" + two + R"("]],"node_width":160.0,"node_height":44.0,)" +
                      R"("mode":"horizontal_scroll","manual_positions_projected":false,"direction":"left_to_right",)" +
                      R"("branch_routes":[{"from_id":")" + one + R"(","to_id":")" + two +
                      R"(","points":[{"x":384.0,"y":38.0},{"x":400.0,"y":38.0},{"x":400.0,"y":38.0},{"x":416.0,"y":38.0}]}]})");
}

}  // namespace
}  // namespace core::mindmap
