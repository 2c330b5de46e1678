/*
 * Checks overview_map by sending it JSON commands for small versions built in memory and comparing
 * its answers as values or as written JSON. The tests share one fixture of three sources from two
 * notes and one outlined draft. They cover the "get" answer (topics, ids, labels, collapsing,
 * layout, size limits) and then the "sources" answer. Topic ids are derived, so a test that needs
 * one first runs "get" and pastes the id it finds into its next command.
 */
#include "notebook_overview/overview_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "json/testing/json_text.h"
#include "notebook_overview/overview_helpers.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Array;
using core::json::Value;

using core::json::testing::parsed;
using core::json::testing::written;

// Three sources from two notes: "a1" and "a2" of note A (a2 with two
// passages, one of a recording), "b1" of note B.
Overview sample(std::string_view draft) {
  // The draft text must read as notes, since the result is used without a check. The fixed version
  // id keeps the topic ids the same from run to run.
  Overview version;
  version.id = *core::domain::parse_uuid("11111111-1111-4111-8111-111111111111");
  version.notebook_id = *core::domain::parse_uuid("22222222-2222-4222-8222-222222222222");
  version.created_at_unix_ms = 77;
  version.origin = "model";
  version.draft = *note_record::read_draft_notes(parsed(draft));
  // "b1" is stored first and "a2" last. An answer in id order therefore cannot come from the
  // stored order, and dropping the last member removes exactly "a2".
  version.sources = parsed(R"({
    "b1":{"document_id":"B","title":"Note B","text":"b one","passages":[]},
    "a1":{"document_id":"A","title":"Note A","text":"a one","passages":[{"start_ms":65000,"text":"p"}]},
    "a2":{"document_id":"A","title":"Note A","text":"a two",
          "passages":[{"start_ms":3723000,"recording_id":"r","text":"q"},{"text":"r","document_id":"X"}]}})");
  return version;
}

// The topics are numbered parent first, then its children: Book 0, Theme 1, Detail 2, Recorded 3,
// Edited 4. The tests below pick topics by these positions, so a topic added in the middle shifts
// them. "Recorded" cites "a2" twice to show that a repeated source counts once.
constexpr std::string_view kOutlined = R"({"title":"Book",
  "summary":[{"text":"never a topic","evidence":["a1"]}],
  "outline":[{"text":"Theme","evidence":["a1","b1"],"source_scope":"notebook_inputs",
              "children":[{"text":"Detail","evidence":["a1"],"source_scope":"related_note_outputs"},
                          {"text":"Recorded","evidence":["a2","a2"],"source_scope":"related_note_outputs"}]},
             {"text":"Edited","evidence":[],"children":[]}]})";

JsonResult map(const Overview& version, std::string_view command) { return overview_map(version, parsed(command)); }

// Gives the member as JSON text, so a string keeps its quotes. That is why expected texts are
// written with quotes, and why an id can be joined into a command as it is. The index and the key
// must exist in the answer.
std::string node_field(const Value& answer, std::size_t index, std::string_view key) {
  return written(*answer.find("nodes")->as_array()[index].find(key));
}

TEST(OverviewMap, TopicsComeFromTheOutlineWithStableIdsLabelsAndCounts) {
  const Overview version = sample(kOutlined);
  auto answer = map(version, R"({"action":"get"})");
  ASSERT_TRUE(answer) << answer.error().detail;
  const Array& nodes = answer->find("nodes")->as_array();
  ASSERT_EQ(nodes.size(), 5u) << written(*answer);
  // A topic from a single note is labelled with the note's title and the passage's start: 65000 ms
  // is 65 s, shown as 1:05, and 3723000 ms is 3723 s, shown as 62:03, because minutes do not roll
  // over into hours. Sources from two notes give a count instead. Without evidence the label is
  // generic, the count 0 and the scope null.
  const struct {
    const char* text;
    const char* label;
    int count;
    const char* scope;
  } expected[] = {
      {"\"Book\"", "\"2 notes\"", 2, "\"notebook_inputs\""},
      {"\"Theme\"", "\"2 notes\"", 2, "\"notebook_inputs\""},
      {"\"Detail\"", "\"Note A \u00b7 1:05\"", 1, "\"related_note_outputs\""},
      {"\"Recorded\"", "\"Note A \u00b7 62:03\"", 1, "\"related_note_outputs\""},
      {"\"Edited\"", "\"Source note\"", 0, "null"},
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(node_field(*answer, i, "text"), expected[i].text);
    EXPECT_EQ(node_field(*answer, i, "source_label"), expected[i].label) << i;
    EXPECT_EQ(node_field(*answer, i, "source_note_count"), std::to_string(expected[i].count)) << i;
    EXPECT_EQ(written(*nodes[i].find("document_source")->find("source_scope")), expected[i].scope) << i;
    EXPECT_EQ(node_field(*answer, i, "order"), std::to_string(i));
    // Builds the id independently from the version id and the topic's position alone. The text
    // plays no part, so changing this recipe or the numbering changes the ids callers send back.
    const std::string id = *content_id_text(Value(Array{Value("notebook-map-v1"), Value(core::domain::format_uuid(version.id)), Value(i)}));
    EXPECT_EQ(node_field(*answer, i, "id"), '"' + id + '"');
  }
  // Position and parent differ: Edited is fourth in the list but hangs from the root, since
  // Theme's two children come before it.
  EXPECT_EQ(*nodes[2].find("parent_id"), *nodes[1].find("id"));
  EXPECT_EQ(*nodes[4].find("parent_id"), *nodes[0].find("id"));
  EXPECT_EQ(*nodes[0].find("document_source")->find("input_ids"), parsed(R"(["a1","a2","b1"])"));
  // The hierarchy is told by "parent_id" alone; the edge list stays empty.
  EXPECT_EQ(*answer->find("edges"), Value::array());
  EXPECT_EQ(*answer->find("layout")->find("mode"), Value("horizontal_scroll"));
  EXPECT_EQ(answer->find("layout")->find("placements")->as_array().size(), 5u);

  // The same version gives the same answer; another version other ids.
  EXPECT_EQ(*map(version, R"({"action":"get"})"), *answer);
  // One flipped bit in the last byte of the version id is enough to change the topic ids.
  Overview next = version;
  next.id[15] ^= 1;
  EXPECT_NE(node_field(*map(next, R"({"action":"get"})"), 0, "id"), node_field(*answer, 0, "id"));
}

TEST(OverviewMap, WithoutOutlineTheSummaryEntriesAreTheTopics) {
  // With neither outline nor summary the root stands alone, and it is still laid out.
  const Overview bare = sample(R"({"title":"Book"})");
  auto alone = map(bare, R"({"action":"get"})");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->find("nodes")->as_array().size(), 1u);
  EXPECT_EQ(alone->find("layout")->find("placements")->as_array().size(), 1u);
  const Overview summary = sample(R"({"title":"Book","summary":[{"text":"one","evidence":["b1"]},{"text":"two","evidence":[]}]})");
  auto answer = map(summary, R"({"action":"get"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("nodes")->as_array().size(), 3u);
  // "b1" has no passages, so the label is the note's title without a time.
  EXPECT_EQ(node_field(*answer, 1, "source_label"), "\"Note B\"");
}

TEST(OverviewMap, CollapsedTopicsAreListedButWhatIsBelowThemIsNotPlaced) {
  const Overview version = sample(kOutlined);
  const std::string root = node_field(*map(version, R"({"action":"get"})"), 0, "id");
  // The quotes have no upper case, so the result is still a valid JSON string. Collapsed ids are
  // compared letter for letter: the upper-case form matches no topic and all five stay placed.
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto shouting = map(version, R"({"action":"get","collapsed_ids":[)" + upper + "]}");
  ASSERT_TRUE(shouting);
  EXPECT_EQ(shouting->find("layout")->find("placements")->as_array().size(), 5u);
  // The number 1 in the list is passed over rather than refused. Collapsing the root hides the
  // four topics below it from the layout, leaving one placement, while "nodes" still lists all
  // five.
  auto answer = map(version, R"({"action":"get","collapsed_ids":[1,)" + root + "]}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("nodes")->as_array().size(), 5u);
  EXPECT_EQ(node_field(*answer, 0, "collapsed"), "true");
  EXPECT_EQ(node_field(*answer, 1, "collapsed"), "false");
  EXPECT_EQ(answer->find("layout")->find("placements")->as_array().size(), 1u);
}

TEST(OverviewMap, SizesModesAndActionsAreChecked) {
  const Overview version = sample(kOutlined);
  // Each limit is tried on its edge and just past it: height 24 passes and 23 fails, viewport
  // width 120 passes and 119 fails, viewport height 50000 passes and 50001 fails. A size that is
  // not a number falls back to the default, but a null layout mode is an error. A null mode
  // pointer marks the failing cases.
  const struct {
    const char* command;
    std::optional<EngineError::Variant> error;
    const char* mode;
  } cases[] = {
      {R"({"action":"get","layout_mode":"legacy"})", std::nullopt, "horizontal_scroll"},
      {R"({"action":"get","layout_mode":"vertical_scroll"})", std::nullopt, "vertical_scroll"},
      {R"({"action":"get","node_width":2000,"node_height":24,"viewport_width":120,"viewport_height":50000})",
       std::nullopt, "horizontal_scroll"},
      {R"({"action":"get","node_width":"wide","viewport_height":null})", std::nullopt, "horizontal_scroll"},
      {R"({"action":"get","node_width":2000.5})", EngineError::InvalidConfig, nullptr},
      {R"({"action":"get","node_height":23})", EngineError::InvalidConfig, nullptr},
      {R"({"action":"get","viewport_width":119})", EngineError::InvalidConfig, nullptr},
      {R"({"action":"get","viewport_height":50001})", EngineError::InvalidConfig, nullptr},
      {R"({"action":"get","node_sizes":[["11111111-1111-4111-8111-111111111111",10,40]]})", EngineError::InvalidConfig,
       nullptr},
      {R"({"action":"get","layout_mode":null})", EngineError::Json, nullptr},
      {R"({"action":"get","layout_mode":"radial"})", EngineError::Json, nullptr},
      {R"({"action":"get","node_sizes":{}})", EngineError::Json, nullptr},
      {R"({"action":"draw"})", EngineError::InvalidConfig, nullptr},
      {R"({"action":1})", EngineError::InvalidConfig, nullptr},
      {R"([])", EngineError::InvalidConfig, nullptr},
      {R"({"action":"sources"})", EngineError::InvalidConfig, nullptr},
      {R"({"action":"sources","id":"11111111-1111-4111-8111-111111111111"})", EngineError::NotFound, nullptr},
  };
  for (const auto& c : cases) {
    auto answer = map(version, c.command);
    if (c.error) {
      // A success is turned into an empty optional before comparing, so a command that wrongly
      // succeeds fails the check without its missing error being read.
      EXPECT_EQ(answer ? std::nullopt : std::optional(answer.error().variant), c.error) << c.command;
    } else {
      ASSERT_TRUE(answer) << c.command;
      EXPECT_EQ(*answer->find("layout")->find("mode"), Value(c.mode)) << c.command;
    }
  }
}

TEST(OverviewMap, TenThousandTopicsAreLaidOutAndOneMoreIsRefused) {
  // The root counts towards the limit: 9999 summary entries and the root make 10000 topics, and
  // the entry pushed below makes 10001.
  std::string summary;
  for (int i = 0; i < 9999; ++i) summary += std::string(i ? "," : "") + R"({"text":"t)" + std::to_string(i) + R"(","evidence":[]})";
  Overview version = sample(R"({"title":"Book","summary":[)" + summary + "]}");
  auto answer = map(version, R"({"action":"get"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("nodes")->as_array().size(), 10000u);
  version.draft.summary.push_back(version.draft.summary.back());
  EXPECT_EQ(map(version, R"({"action":"get"})").error().variant, EngineError::InvalidConfig);
}

TEST(OverviewMap, SourcesListWholeNotesOrTheirPassagesOnce) {
  const Overview version = sample(kOutlined);
  const Value got = *map(version, R"({"action":"get"})");
  // Takes the id from the "get" answer of the same version, as a caller would.
  const auto sources = [&](std::size_t index) {
    return map(version, R"({"action":"sources","id":)" + node_field(got, index, "id") + "}");
  };
  // The root stands for whole notes: one item per source, in id order.
  auto root = sources(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root->find("scope"), Value("selected_note_outputs"));
  const Array& whole = root->find("items")->as_array();
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(*whole[0].find("text"), Value("a one"));
  EXPECT_EQ(*whole[2].find("text"), Value("b one"));
  // "a1" has a passage with a start time but no recording, so it is not playable and the item says
  // why.
  EXPECT_EQ(*whole[0].find("playable"), Value(false));
  EXPECT_EQ(*whole[0].find("reason"), Value("source_has_no_audio"));
  EXPECT_EQ(*whole[0].find("source"), *version.sources.find("a1"));

  // A topic traced to particular notes lists their passages, each once,
  // carrying the note's document id.
  auto recorded = sources(3);
  ASSERT_TRUE(recorded);
  const Array& passages = recorded->find("items")->as_array();
  // "a2" is cited twice and has two passages: two items come back, not four.
  ASSERT_EQ(passages.size(), 2u) << written(*recorded);
  EXPECT_EQ(*passages[0].find("playable"), Value(true));
  EXPECT_EQ(*passages[1].find("playable"), Value(false));
  // The second passage carries document "X" of its own; the note's "A" takes its place.
  EXPECT_EQ(*passages[1].find("source")->find("document_id"), Value("A"));
  EXPECT_EQ(*passages[0].find("recording_title"), Value("Note A"));
  EXPECT_EQ(passages[0].find("reason"), nullptr);

  // An edited entry has no sources; a source the version lacks is an error.
  EXPECT_EQ(*sources(4)->find("items"), Value::array());
  // Removing "a2" leaves the version id alone, and "get" still answers. Only asking for the
  // sources of Recorded, which cites "a2", fails.
  Overview broken = version;
  broken.sources.as_object().pop_back();
  const Value broken_map = *map(broken, R"({"action":"get"})");
  EXPECT_EQ(map(broken, R"({"action":"sources","id":)" + node_field(broken_map, 3, "id") + "}").error().variant,
            EngineError::InvalidEvidence);
}

}  // namespace
}  // namespace zelvan::notebook_overview
