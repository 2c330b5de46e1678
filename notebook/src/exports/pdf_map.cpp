/*
 * Writes a mind map into the PDF as page content. write_mind_map_section builds lookup tables
 * once, then walks the placements and the links and hands each group of topics to
 * draw_branch_diagram. That function lays out copies of the nodes afresh and turns the resulting
 * routes and boxes into content operators, with the topic text fitted by wrap_box_text. They share
 * the document's cursor y, which falls as content is added, so the order of the calls is the order
 * on the page.
 */
#include "exports/pdf_map.h"

#include <algorithm>
#include <map>
#include <set>

#include "mindmap/layout.h"
#include "text/unicode.h"

namespace zelvan::pdf {
namespace {

using core::domain::Uuid;
using core::mindmap::MapEdge;
using core::mindmap::MapNode;

constexpr double kBranchWidth = 145;
constexpr double kTopicWidth = 270;
constexpr double kBoxHeight = 66;
// A diagram is not split across pages, so this bounds its height: six children take 82 * 6 + 16 =
// 508 points.
constexpr std::size_t kChildrenPerDiagram = 6;
constexpr std::size_t kMaxSegmentBytes = 2048;
constexpr std::string_view kNumbersNote = "Topic numbers match the complete text and links that follow.";

// The pointers in topic and links refer into the ExportMap that build_tables read, so that map
// must outlive the tables and stay unchanged.
struct Tables {
  std::map<Uuid, const MapNode*> topic;
  std::map<Uuid, std::size_t> number;
  std::map<Uuid, std::vector<Uuid>> children;
  std::set<Uuid> is_child;
  std::vector<const MapEdge*> links;
};

Tables build_tables(const exports::ExportMap& map) {
  Tables t;
  for (const MapNode& node : map.nodes) t.topic.emplace(node.id, &node);
  for (const core::mindmap::MapPlacement& placement : map.layout.placements) {
    // Numbers start at 1 in placement order. The size is read before the insertion, so a repeated
    // id keeps its first number and leaves no gap.
    t.number.emplace(placement.id, t.number.size() + 1);
  }
  for (const auto& [parent, child] : map.layout.branches) {
    // A topic listed as its own child would put the same id into one diagram twice.
    if (parent == child) continue;
    t.children[parent].push_back(child);
    t.is_child.insert(child);
  }
  for (const MapEdge& edge : map.edges) {
    // Both ends must have a number, which lets the callers look up link ends with at().
    if (!edge.archived && t.number.contains(edge.from_id) && t.number.contains(edge.to_id)) t.links.push_back(&edge);
  }
  return t;
}

// Each line break or tab byte becomes one space, so "\r\n" turns into two. These bytes never occur
// inside a multi-byte UTF-8 character, so replacing them one by one is harmless.
std::string clean(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
  return out;
}

std::string trim_right(std::string text) {
  // Leading white space stays; only the end is trimmed.
  const std::string_view kept = core::text::trim_white_space(text);
  // The length kept is the distance from the start of text to the end of the trimmed view. Text of
  // white space alone leaves before that pointer arithmetic.
  if (kept.empty()) return {};
  text.resize(static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
  return text;
}

std::string trim_left(std::string_view text) {
  const std::string_view kept = core::text::trim_white_space(text);
  if (kept.empty()) return {};
  return std::string(text.substr(static_cast<std::size_t>(kept.data() - text.data())));
}

bool only_white_space(std::string_view text) { return core::text::trim_white_space(text).empty(); }

EngineResult<void> continued_heading(PdfDocument& document) {
  ZV_TRY(document.finish_page());
  ZV_TRY(document.write_paragraph("Mind map - continued", 17));
  ZV_TRY(document.write_paragraph(kNumbersNote, 10));
  document.y -= 6;
  return {};
}

EngineResult<void> draw_branch_diagram(PdfDocument& document, const MapNode& branch,
                                       const std::vector<const MapNode*>& children, const Tables& tables,
                                       std::string_view title, bool dashed) {
  ZV_TRY(document.check_budget());
  // Each child takes 82 points, its 66 point box and 16 more. One child gives 98, raised to the
  // minimum of 120; two give 180.
  const double height = std::max<double>(120, 82.0 * static_cast<double>(std::max<std::size_t>(children.size(), 1)) + 16);
  // The 30 is the 14 below the title plus the 16 below the diagram, so a diagram that passes this
  // test leaves y at 55 or higher.
  if (document.y - height - 30 < 55) ZV_TRY(continued_heading(document));
  ZV_TRY(document.draw_text_line(title, 10, kColumnLeft, document.y, kColumnWidth));
  document.y -= 14;
  const float top = document.y;

  std::vector<MapNode> copies;
  core::mindmap::LayoutOptions options;
  options.viewport_width = kColumnWidth;
  options.viewport_height = height;
  options.mode = core::mindmap::MapLayoutMode::HorizontalScroll;
  // The copy drops the saved position, collapsed state and archive group, and takes the parent
  // given here. The branch thus becomes the root even if it has a parent in the map, and the
  // target of a link is laid out as a child of its source.
  const auto add_copy = [&](const MapNode& node, std::optional<Uuid> parent, double width) {
    MapNode copy = node;
    copy.parent_id = parent;
    copy.position.reset();
    copy.collapsed = false;
    copy.archive_group.reset();
    copies.push_back(std::move(copy));
    options.node_sizes.push_back({node.id, width, kBoxHeight});
  };
  add_copy(branch, std::nullopt, kBranchWidth);
  for (const MapNode* child : children) add_copy(*child, branch.id, kTopicWidth);
  const core::mindmap::MapLayout layout = core::mindmap::layout_map(copies, kBranchWidth, kBoxHeight, options);

  std::string connectors = "q\n0.36 0.46 0.62 RG\n1.2 w\n";
  if (dashed) connectors.append("[4 3] 0 d\n");
  for (const core::mindmap::BranchRoute& route : layout.branch_routes) {
    ZV_TRY(document.check_budget());
    for (std::size_t i = 0; i < route.points.size(); ++i) {
      // Layout y grows downwards and page y upwards, hence the subtraction from top. The first
      // point of a route starts the path and the later ones extend it.
      connectors.append(number(kColumnLeft + route.points[i].x)).append(" ").append(number(top - route.points[i].y));
      connectors.append(i == 0 ? " m\n" : " l\n");
    }
    if (!route.points.empty()) connectors.append("S\n");
  }
  // Restoring the graphics state also ends the dash pattern, so the box outlines that follow are
  // solid.
  connectors.append("Q\n");
  document.append_content(connectors);

  for (const core::mindmap::MapPlacement& box : layout.placements) {
    ZV_TRY(document.check_budget());
    const double left = kColumnLeft + box.x;
    const double box_top = top - box.y;
    std::string ops = "q\n0.63 0.71 0.82 RG\n0.7 w\n";
    ops.append(box.id == branch.id ? "0.89 0.94 1 rg\n" : "0.97 0.98 1 rg\n");
    // The rectangle operator takes the lower left corner, hence box_top less the height. The box
    // is filled before its text is drawn, or the fill would cover the text.
    ops.append(number(left)).append(" ").append(number(box_top - box.height)).append(" ");
    ops.append(number(box.width)).append(" ").append(number(box.height)).append(" re\nB\nQ\n");
    document.append_content(ops);
    // Nine points of padding on each side: a box 270 wide leaves 252 for text.
    const auto inner = static_cast<float>(box.width - 18);
    const auto text_left = static_cast<float>(left + 9);
    const auto found = tables.number.find(box.id);
    const std::size_t topic_number = found == tables.number.end() ? 0 : found->second;
    ZV_TRY(document.draw_text_line("Topic " + std::to_string(topic_number), 9, text_left,
                                   static_cast<float>(box_top - 13), inner));
    const auto topic = tables.topic.find(box.id);
    const std::string_view text = topic == tables.topic.end() ? std::string_view() : topic->second->text;
    ZV_TRY_ASSIGN(const std::vector<std::string> lines, wrap_box_text(document, text, inner));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Baselines lie 29, 42 and 55 below the top of the box, so a third line still sits 11 above
      // the bottom of a 66 point box. A fourth would fall outside.
      ZV_TRY(document.draw_text_line(lines[i], 11, text_left, static_cast<float>(box_top - 29 - 13.0 * static_cast<double>(i)),
                                     inner));
    }
  }
  // Moves by the height reserved above, not by what the layout used, so the page check and the
  // cursor agree.
  document.y = static_cast<float>(top - height - 16);
  ++document.blocks_written;
  return {};
}

}  // namespace

// Fills lines greedily from word segments, and from single grapheme clusters where a segment is
// too long or too wide. Stops as soon as a third line is complete and another piece is waiting.
EngineResult<std::vector<std::string>> wrap_box_text(const PdfDocument& document, std::string_view text,
                                                     float inner_width) {
  constexpr float kSize = 11;
  constexpr std::size_t kMaxLines = 3;
  std::vector<std::string> lines;
  std::string current;
  bool stopped = false;
  for (const std::string_view segment : core::text::word_segments(text)) {
    if (stopped) break;
    ZV_TRY(document.check_budget());
    std::vector<std::string> pieces;
    // So long a segment is split without measuring it whole.
    if (segment.size() > kMaxSegmentBytes) {
      for (const std::string_view cluster : core::text::grapheme_clusters(segment)) pieces.push_back(clean(cluster));
    } else {
      const std::string cleaned = clean(segment);
      ZV_TRY_ASSIGN(const float width, document.text_width(cleaned, kSize));
      if (width > inner_width) {
        // The clusters are views into cleaned, which ends with this block, so they are copied into
        // pieces.
        for (const std::string_view cluster : core::text::grapheme_clusters(cleaned)) pieces.emplace_back(cluster);
      } else {
        pieces.push_back(cleaned);
      }
    }
    for (const std::string& piece : pieces) {
      // White space never opens a line, so a space at a wrap point disappears.
      if (current.empty() && only_white_space(piece)) continue;
      bool starts_line = current.empty();
      if (!starts_line) {
        // The joined text is measured rather than the sum of two widths, because shaping can
        // change where the pieces meet.
        ZV_TRY_ASSIGN(const float width, document.text_width(current + piece, kSize));
        starts_line = width > inner_width;
      }
      if (!starts_line) {
        current.append(piece);
        continue;
      }
      if (!current.empty()) {
        lines.push_back(trim_right(current));
        if (lines.size() == kMaxLines) {
          stopped = true;
          break;
        }
      }
      // A piece is accepted here without a width test, so a single cluster wider than the box
      // still gets a line of its own.
      current = trim_left(piece);
    }
  }
  if (!stopped) {
    if (!current.empty() && lines.size() < kMaxLines) lines.push_back(trim_right(current));
    return lines;
  }
  // Text is left over: the third line ends in an ellipsis that fits.
  std::string last = trim_right(lines.back());
  for (;;) {
    // Trimming first keeps a space from standing before the ellipsis.
    const std::string candidate = trim_right(last) + "\u2026";
    ZV_TRY_ASSIGN(const float width, document.text_width(candidate, kSize));
    if (width <= inner_width) {
      lines.back() = candidate;
      break;
    }
    // Here even the ellipsis alone is too wide, so the line is left blank. This test also
    // guarantees that clusters.back() below has an element.
    if (last.empty()) {
      lines.back().clear();
      break;
    }
    const std::vector<std::string_view> clusters = core::text::grapheme_clusters(last);
    // Whole clusters are dropped, so a letter never loses just its combining marks.
    last.resize(last.size() - clusters.back().size());
  }
  return lines;
}

EngineResult<void> write_mind_map_section(PdfDocument& document, const exports::ExportMap& map,
                                          bool include_topic_ids) {
  if (document.blocks_written > 0) ZV_TRY(document.finish_page());
  ZV_TRY(document.write_paragraph("Mind map diagram", 17));
  ZV_TRY(document.write_paragraph(kNumbersNote, 10));
  document.y -= 6;
  const Tables tables = build_tables(map);
  // Throws for an id without a placement; callers pass placed topics, link ends checked by
  // build_tables, or a parent tested first.
  const auto number_of = [&](const Uuid& id) { return std::to_string(tables.number.at(id)); };

  for (const core::mindmap::MapPlacement& placement : map.layout.placements) {
    ZV_TRY(document.check_budget());
    const MapNode& topic = *tables.topic.at(placement.id);
    const auto children = tables.children.find(topic.id);
    if (children != tables.children.end() && !children->second.empty()) {
      const std::vector<Uuid>& ids = children->second;
      // Thirteen children give diagrams of 6, 6 and 1, the last two titled as continued.
      for (std::size_t start = 0, run = 0; start < ids.size(); start += kChildrenPerDiagram, ++run) {
        std::vector<const MapNode*> nodes;
        for (std::size_t i = start; i < std::min(ids.size(), start + kChildrenPerDiagram); ++i) {
          nodes.push_back(tables.topic.at(ids[i]));
        }
        const std::string title = "Branch from topic " + number_of(topic.id) + (run > 0 ? " (continued)" : "");
        ZV_TRY(draw_branch_diagram(document, topic, nodes, tables, title, false));
      }
    } else if (!tables.is_child.contains(topic.id)) {
      ZV_TRY(draw_branch_diagram(document, topic, {}, tables, "Independent topic", false));
    }
  }

  for (std::size_t k = 0; k < tables.links.size(); ++k) {
    ZV_TRY(document.check_budget());
    const MapEdge& link = *tables.links[k];
    // A self link gets no diagram but still uses up its number k + 1, so the titles agree with the
    // list of links at the end.
    if (link.from_id == link.to_id) continue;
    const std::string title = "Link " + std::to_string(k + 1) + ": topic " + number_of(link.from_id) + " to topic " +
                              number_of(link.to_id) + " (label in full text)";
    ZV_TRY(draw_branch_diagram(document, *tables.topic.at(link.from_id), {tables.topic.at(link.to_id)}, tables, title,
                               true));
  }

  // With no placements the loops above drew nothing, so this message is the section's one counted
  // block.
  if (tables.number.empty()) {
    ZV_TRY(document.write_paragraph("No active topics in this mind map.", 11));
    ++document.blocks_written;
    return {};
  }

  ZV_TRY(document.finish_page());
  ZV_TRY(document.write_paragraph("Mind map - complete text", 17));
  ZV_TRY(document.write_paragraph(
      "Complete edited topic text, including collapsed branches. Archived branches are excluded. Diagram positions "
      "are arranged for printing; saved positions are unchanged.",
      10));
  for (const core::mindmap::MapPlacement& placement : map.layout.placements) {
    ZV_TRY(document.check_budget());
    // Starts a new page when little room is left, so that a topic's heading is less likely to be
    // parted from its text.
    if (document.y < 120) ZV_TRY(document.finish_page());
    const MapNode& topic = *tables.topic.at(placement.id);
    ZV_TRY(document.write_paragraph("Topic " + number_of(topic.id), 13));
    ZV_TRY(document.write_paragraph(topic.text, 11));
    // A parent without a placement has no number to print, so the line is left out.
    if (topic.parent_id && tables.number.contains(*topic.parent_id)) {
      ZV_TRY(document.write_paragraph("Parent: topic " + number_of(*topic.parent_id), 9));
    }
    if (include_topic_ids) ZV_TRY(document.write_paragraph("Topic id: " + core::domain::format_uuid(topic.id), 9));
  }

  if (!tables.links.empty()) {
    ZV_TRY(document.write_paragraph("Mind map - other links", 17));
    for (std::size_t k = 0; k < tables.links.size(); ++k) {
      ZV_TRY(document.check_budget());
      const MapEdge& link = *tables.links[k];
      ZV_TRY(document.write_paragraph("Link " + std::to_string(k + 1) + ": topic " + number_of(link.from_id) +
                                          " \u2192 topic " + number_of(link.to_id),
                                      12));
      ZV_TRY(document.write_paragraph(link.label.empty() ? std::string("Connected") : link.label, 11));
    }
  }
  document.last_kind = "map_node";
  return {};
}

}  // namespace zelvan::pdf
