/*
 * Checks the command reader alone, with no notebook behind it. Texts are parsed as JSON first and
 * then decoded, so a refusal seen here comes from the command's form and not from broken JSON. The
 * accepted cases compare different spellings of one command, and the refused ones each break a
 * single rule.
 */
#include "mind_maps/map_command.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"

namespace zelvan::mindmap {
namespace {

// Written in the form format_uuid produces, lower case with hyphens, so it serves both as input
// and as the expected output.
constexpr std::string_view kId = "5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c";

// The parse is expected to succeed even for commands that must be refused: a repeated member or an
// integer too large for 64 bits is still readable JSON.
core::json::Decoded<MapCommand> read(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return read_map_command(*value);
}

// Replaces every upper-case "ID" and leaves "id" alone. It ends because the inserted id holds no
// "ID", and test texts must not use those two letters for anything else.
std::string with_id(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find("ID"); at != std::string::npos; at = out.find("ID")) out.replace(at, 2, kId);
  return out;
}

TEST(MapCommandReader, ReadsEveryFormOfAnAction) {
  // The name or the number of the action, members in any order, unknown
  // members skipped, or the array of every member in declared order.
  const auto named = read(with_id(R"({"text":"a","action":"add_node","document_id":"ID","now_ms":5,"x":[1]})"));
  // Number 2 is the third name, "add_node". The explicit null parent must read like the absent one
  // in the first form.
  const auto numbered = read(with_id(R"({"action":2,"document_id":"ID","parent_id":null,"text":"a","now_ms":5})"));
  const auto array = read(with_id(R"(["add_node","ID",null,"a",5])"));
  // Stops the test here on failure, because the lines below look inside all three results.
  ASSERT_TRUE(named && numbered && array);
  const auto& add = std::get<map_action::AddNode>(named->action);
  EXPECT_EQ(add.text, "a");
  EXPECT_FALSE(add.parent_id);
  EXPECT_EQ(add.now_ms, 5);
  for (const auto* other : {&*numbered, &*array}) {
    const auto& same = std::get<map_action::AddNode>(other->action);
    EXPECT_EQ(same.document_id, add.document_id);
    EXPECT_EQ(same.text, add.text);
    EXPECT_EQ(same.now_ms, add.now_ms);
  }
}

TEST(MapCommandReader, UuidFormsReadAlike) {
  // Upper case without hyphens, braces and the urn prefix are all accepted, and the formatted
  // result is the same for each, so the spelling is not kept.
  for (const std::string_view id :
       {"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c", "5B0E2A9C3F4D4E8A9C1B2D3E4F5A6B7C",
        "{5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c}", "urn:uuid:5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c"}) {
    const auto command = read(R"({"action":"sources","id":")" + std::string(id) + R"("})");
    ASSERT_TRUE(command) << id;
    EXPECT_EQ(core::domain::format_uuid(std::get<map_action::Sources>(command->action).id), kId);
  }
}

TEST(MapCommandReader, GetTakesOptionalSizesModesAndNodeSizes) {
  const auto bare = read(with_id(R"({"action":"get","document_id":"ID","layout_mode":null})"));
  ASSERT_TRUE(bare);
  const auto& get = std::get<map_action::Get>(bare->action);
  EXPECT_FALSE(get.node_width || get.node_height || get.layout_mode || get.viewport_width || get.node_sizes);

  // The size list mixes an object, whose extra "x" is skipped, with an array of id, width and
  // height. Both name the same topic, which the reader allows; a repeated topic is judged later,
  // by the layout mode.
  const auto full = read(with_id(R"({"action":"get","document_id":"ID","node_width":200,"node_height":50.5,)"
                                 R"("layout_mode":"vertical_scroll","viewport_width":800,"viewport_height":600,)"
                                 R"("node_sizes":[{"id":"ID","width":10,"height":20,"x":0},["ID",1,2]]})"));
  ASSERT_TRUE(full);
  const auto& sized = std::get<map_action::Get>(full->action);
  EXPECT_EQ(sized.node_width, 200.0);
  EXPECT_EQ(sized.layout_mode, MapLayoutMode::VerticalScroll);
  ASSERT_EQ(sized.node_sizes->size(), 2u);
  // The second entry is the array ["ID",1,2], so its third element, 2, is the height.
  EXPECT_EQ((*sized.node_sizes)[1].height, 2.0);
}

TEST(MapCommandReader, RefusesMalformedCommands) {
  // The large now_ms is 9223372036854775808, one more than a signed 64-bit integer can hold. 5.0
  // and 5e0 are refused although their value is whole, since an integer member must also be
  // written as one.
  for (const std::string_view text : {
           R"({"document_id":"ID"})",                                                   // no action
           R"({"action":"Get","document_id":"ID"})",                                    // another case
           R"({"action":"get","action":"get","document_id":"ID"})",                     // the tag twice
           R"({"action":14,"document_id":"ID"})",                                       // no such number
           R"({"action":"add_node","document_id":"ID","text":"a","now_ms":5.0})",       // a fraction
           R"({"action":"add_node","document_id":"ID","text":"a","now_ms":5e0})",       // an exponent
           R"({"action":"add_node","document_id":"ID","text":"a","now_ms":9223372036854775808})",
           R"({"action":"edit_node","id":"ID","text":"a","now_ms":1})",                 // no before_text
           R"({"action":"edit_node","id":"ID","before_text":"a","text":"a","text":"b","now_ms":1})",
           R"({"action":"connect","document_id":"ID","from_id":"ID","to_id":"ID"})",     // no label
           R"({"action":"position","id":"ID","position":{"x":1},"now_ms":1})",
           R"({"action":"position","id":"ID","position":null})",                        // no now_ms
           R"({"action":"get","document_id":"ID","layout_mode":"diagram"})",
           R"({"action":"get","document_id":"ID","node_sizes":[null]})",
           R"({"action":"sources","id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7"})",        // 35 characters
           R"({"action":"archive_node","id":"ID","archived":"true","now_ms":1})",
           R"("get")", R"(null)",
       }) {
    EXPECT_FALSE(read(with_id(text))) << text;
  }
  // Members that an action does not name are passed over.
  EXPECT_TRUE(read(with_id(R"({"action":"archive_edge","id":"ID","archived":true,"now_ms":1})")));
  // Required concerns presence, not content: an empty label passes here, while the connect command
  // without a label is refused above.
  EXPECT_TRUE(read(with_id(R"({"action":"connect","document_id":"ID","from_id":"ID","to_id":"ID","label":""})")));
}

}  // namespace
}  // namespace zelvan::mindmap
