/*
 * Checks the record readers and writers through JSON texts: exact output, round trips, both shapes
 * of points and sizes, and refusals. Topic texts come from node_text, which supplies the required
 * members and takes further ones from the test. The refusal loops print the text that was wrongly
 * accepted, so a failure points to its case.
 */
#include "mindmap/map_record.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace core::mindmap {
namespace {

constexpr std::string_view kId = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kDoc = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Builds a topic's text around kId and kDoc. The argument is placed straight before the closing
// brace, so it is empty or starts with a comma. Optional members are absent unless given there.
std::string node_text(std::string_view members) {
  return std::string(R"({"id":")") + std::string(kId) + R"(","document_id":")" + std::string(kDoc) +
         R"(","text":"Budget","order":1024,"collapsed":false,"created_at_unix_ms":1,"updated_at_unix_ms":2)" +
         std::string(members) + "}";
}

// Parses without the record checks, so a refusal in a test comes from the reader; the text itself
// must parse.
Value json_of(std::string_view text) { return json::parse(text).value(); }

TEST(MapNodeRecord, WritesNullsLeavesOutTheDocumentSourceAndKeepsUnknownMembers) {
  // zeta comes first here and alpha first in the expected text: extra is a map and writes its
  // members by name, not by arrival.
  auto node = read_map_node_text(node_text(R"(,"zeta":[1],"alpha":{"k":true})"));
  ASSERT_TRUE(node) << node.error().detail;
  const std::string expected = std::string(R"({"id":")") + std::string(kId) + R"(","document_id":")" +
                               std::string(kDoc) +
                               R"(","parent_id":null,"text":"Budget","order":1024,"position":null,)"
                               R"("collapsed":false,"archive_group":null,"source":null,"created_at_unix_ms":1,)"
                               R"("updated_at_unix_ms":2,"alpha":{"k":true},"zeta":[1]})";
  EXPECT_EQ(write_map_node(*node).value(), expected);
  // Reading the nulls back must give the same node as the text where those members were absent.
  EXPECT_EQ(read_map_node_text(expected).value(), *node);
}

TEST(MapNodeRecord, ReadsSourcesAndBothPointForms) {
  // The members are out of the record's order, and later is one it does not name, so it must land
  // in the source's own extra.
  const std::string source = R"(,"source":{"import_key":"k","segment_ids":["s1"],"recording_id":")" +
                             std::string(kDoc) + R"(","generation_id":")" + std::string(kId) +
                             R"(","transcript_revision_id":")" + std::string(kId) + R"(","later":1})";
  const std::string document_source =
      R"(,"document_source":{"generation_id":")" + std::string(kId) + R"(","input_ids":[],"import_key":"x"})";
  auto object = read_map_node_text(node_text(source + document_source + R"(,"position":{"x":1.5,"y":-2})"));
  auto array = read_map_node_text(node_text(source + document_source + R"(,"position":[1.5,-2])"));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(object->position, (MapPoint{1.5, -2}));
  EXPECT_EQ(object->source->extra.at("later"), Value(1));
  EXPECT_EQ(object->document_source->import_key, "x");
  const std::string written = write_map_node(*object).value();
  EXPECT_NE(written.find(R"("position":{"x":1.5,"y":-2.0})"), std::string::npos) << written;
  EXPECT_EQ(read_map_node_text(written).value(), *object);
}

TEST(MapRecords, RefuseMalformedRecords) {
  // Left without archived and its closing brace, so that each use below can finish it differently.
  const std::string edge_base = std::string(R"({"id":")") + std::string(kId) + R"(","document_id":")" +
                                std::string(kDoc) + R"(","from_id":")" + std::string(kId) + R"(","to_id":")" +
                                std::string(kDoc) + R"(","label":"")";
  ASSERT_TRUE(read_map_edge_text(edge_base + R"(,"archived":false})"));
  // In turn: archived missing, label given twice, a number where a boolean belongs, and an array
  // in place of the record.
  for (const std::string& text : {edge_base + "}", edge_base + R"(,"archived":false,"label":"again"})",
                                  edge_base + R"(,"archived":0})", std::string("[]")}) {
    EXPECT_FALSE(read_map_edge_text(text)) << text;
  }
  // The last two cases cut a member and add trailing text. The cut is 18 characters, the length of
  // "collapsed":false with its comma, so the rest stays valid JSON and only the missing member can
  // fail.
  for (const std::string& text :
       {node_text(R"(,"text":"again")"), node_text(R"(,"order":1.0)"), node_text(R"(,"position":[1])"),
        node_text(R"(,"parent_id":"not-a-uuid")"), node_text(R"(,"source":{"import_key":"k"})"),
        node_text("").replace(node_text("").find(R"("collapsed":false,)"), 18, ""), node_text("") + " x"}) {
    EXPECT_FALSE(read_map_node_text(text)) << text;
  }
}

TEST(MapNodeSize, ReadsObjectAndArrayForms) {
  const std::string id(kId);
  const auto object = read_node_size(json_of(R"({"height":2,"id":")" + id + R"(","width":1.5,"extra":"x"})"));
  const auto array = read_node_size(json_of(R"([")" + id + R"(",1.5,2])"));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(object->height, 2);
  // Refused in turn: height missing, an array of two, width given twice, and width as a string.
  for (const std::string& text : {R"({"id":")" + id + R"(","width":1})", R"([")" + id + R"(",1])",
                                 R"({"id":")" + id + R"(","width":1,"height":2,"width":3})",
                                 R"({"id":")" + id + R"(","width":"1","height":2})"}) {
    EXPECT_FALSE(read_node_size(json_of(text))) << text;
  }
  EXPECT_TRUE(read_node_sizes(json_of("[]")));
  EXPECT_FALSE(read_node_sizes(json_of("{}")));
}

TEST(MapLayoutMode, OnlyTheThreeTexts) {
  EXPECT_EQ(read_layout_mode(json_of(R"("vertical_scroll")")).value(), MapLayoutMode::VerticalScroll);
  // 1 is the value behind HorizontalScroll, yet only the text names a mode, and case matters.
  for (std::string_view text : {R"("diagram")", R"("Legacy")", "1", R"({"legacy":null})"}) {
    EXPECT_FALSE(read_layout_mode(json_of(text))) << text;
  }
}

}  // namespace
}  // namespace core::mindmap
