/*
 * Sends JSON text through the same path a caller uses, read_map_command and then run_command,
 * against a notebook opened afresh for each test. The fixture's ok() and error_of() wrap that path
 * for expected successes and refusals, while node() and dump() look at the stored rows directly,
 * so a test can compare an action's answer with what was really kept. Capture priority is state
 * outside the fixture, which is why it is reset after each test. Times are small fixed numbers, so
 * stamps can be checked exactly.
 */
#include "mind_maps/map_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "mind_maps/map_import.h"
#include "mind_maps/map_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "json/testing/json_text.h"

namespace zelvan::mindmap {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using test_support::open_notebook;
using test_support::TempFolder;
using core::json::testing::written;

// Gives a string member without its JSON quotes, and any other kind as JSON text. A missing member
// is written as a default Value, so the comparison fails visibly instead of following a null
// pointer.
std::string member_text(const Value& value, std::string_view name) {
  const Value* member = value.find(name);
  return member != nullptr && member->is_string() ? member->as_string() : written(member ? *member : Value());
}

// Holds one open notebook with two documents. The second exists so that tests can try parents and
// links that cross from one map to another.
class MapActions : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_notebook(folder_.path());
    doc_ = format_uuid(documents::create_document(*store_, "Plan", 1, std::nullopt).value().id);
    other_doc_ = format_uuid(documents::create_document(*store_, "Other", 1, std::nullopt).value().id);
  }
  // Runs even when a test stops early, so a test that raised capture priority cannot make the next
  // one fail with CapturePriority.
  void TearDown() override { capture_priority::set(false); }

  JsonResult run(const std::string& command) {
    auto value = core::json::parse(command);
    EXPECT_TRUE(value) << command;
    auto typed = read_map_command(*value);
    EXPECT_TRUE(typed) << command;
    // A command refused by the reader comes back as a Json failure, so error_of() can tell it from
    // the refusals made by the action itself.
    if (!typed) return engine_failure(EngineError::Json);
    return run_command(*store_, *typed);
  }
  // On failure this records the command and the error variant, then hands back an empty Value. The
  // test goes on, so later lookups in that Value may find nothing.
  Value ok(const std::string& command) {
    auto answer = run(command);
    EXPECT_TRUE(answer) << command << " -> " << (answer ? "" : std::to_string(answer.error().variant));
    return answer ? *answer : Value();
  }
  // An empty result means the command succeeded, which lets a table of cases compare accepted and
  // refused commands with one expression.
  std::optional<EngineError::Variant> error_of(const std::string& command) {
    auto answer = run(command);
    if (answer) return std::nullopt;
    return answer.error().variant;
  }
  // A new topic's id.
  std::string add(std::string_view text, std::string_view parent = {}, const std::string* document = nullptr) {
    // Without a parent the member is left out altogether, which makes a top-level topic. Text and
    // ids are pasted into the JSON as they are, so callers must pass text that needs no escaping.
    const std::string parent_member = parent.empty() ? "" : R"(,"parent_id":")" + std::string(parent) + "\"";
    return member_text(ok(R"({"action":"add_node","document_id":")" + (document ? *document : doc_) + "\"" +
                          parent_member + R"(,"text":")" + std::string(text) + R"(","now_ms":7})"),
                       "id");
  }
  // Loads the row by id and not through "get", so it also shows archived topics and does not
  // depend on the layout.
  Value node(const std::string& id) { return core::mindmap::map_node_to_value(load_node(*store_, *core::domain::parse_uuid(id)).value()); }
  // Rows are ordered by id and payloads written as hex, so two dumps are equal exactly when no
  // topic or link row was added, removed or rewritten between them.
  std::string dump() {
    return test_support::dump_rows(store_->db,
                                   {sql::Sql("SELECT id||'|'||hex(payload) FROM map_nodes ORDER BY id"),
                                    sql::Sql("SELECT id||'|'||hex(payload) FROM map_edges ORDER BY id")});
  }
  // Extra members must bring their own leading comma, as in ,"node_width":120, because they are
  // placed straight after the document id.
  std::string get(std::string_view members = "") {
    return R"({"action":"get","document_id":")" + doc_ + "\"" + std::string(members) + "}";
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // notebook must be closed before its folder is removed.
  TempFolder folder_{"mind-map-actions"};
  std::unique_ptr<NotebookStore> store_;
  std::string doc_;
  std::string other_doc_;
};

TEST_F(MapActions, GetOfAnEmptyMapAndItsSizeRules) {
  const Value empty = ok(get());
  EXPECT_EQ(written(*empty.find("nodes")), "[]");
  EXPECT_EQ(written(*empty.find("edges")), "[]");
  EXPECT_EQ(written(*empty.find("unreadable")), "0");
  EXPECT_EQ(member_text(*empty.find("layout"), "mode"), "legacy");

  struct Case {
    std::string_view members;
    bool accepted;
  };
  const std::string root = add("Root");
  // The pairs sit on both sides of a limit. With no mode given, a width of 120 passes and 119
  // fails; in vertical_scroll the limit for the same member drops to 24, with 23.9 refused. Legacy
  // mode accepts a viewport width of 1 and a topic sized twice, both of which fail in a scroll
  // mode.
  for (const Case& c : {Case{R"(,"node_width":119)", false}, Case{R"(,"node_width":120,"node_height":80)", true},
                        Case{R"(,"node_height":79.9)", false},
                        Case{R"(,"layout_mode":"vertical_scroll","node_width":24)", true},
                        Case{R"(,"layout_mode":"vertical_scroll","node_width":23.9)", false},
                        Case{R"(,"layout_mode":"horizontal_scroll","viewport_width":119)", false},
                        Case{R"(,"layout_mode":"horizontal_scroll","viewport_height":50001)", false},
                        Case{R"(,"layout_mode":"legacy","viewport_width":1,"node_sizes":[["ID",1,1],["ID",1,1]])", true},
                        Case{R"(,"layout_mode":"vertical_scroll","node_sizes":[["ID",30,30],["ID",40,40]])", false},
                        Case{R"(,"layout_mode":"vertical_scroll","node_sizes":[["ID",30,2001]])", false},
                        Case{R"(,"layout_mode":"vertical_scroll","node_sizes":[["ID",30,30]])", true}}) {
    std::string members(c.members);
    // The loop ends because a formatted id has only lower-case letters and so never brings in a
    // new "ID".
    for (auto at = members.find("ID"); at != std::string::npos; at = members.find("ID")) members.replace(at, 2, root);
    EXPECT_EQ(error_of(get(members)), c.accepted ? std::nullopt : std::optional(EngineError::InvalidConfig))
        << c.members;
  }
  // Without a viewport width, the outline is 360 wide: a wide topic at the
  // top level is narrowed to 360 - 32.
  const Value outline = ok(get(R"(,"layout_mode":"vertical_scroll","node_sizes":[[")" + root + R"(",2000,30]])"));
  EXPECT_EQ(written(*outline.find("layout")->find("placements")->as_array()[0].find("width")), "328.0");
  EXPECT_EQ(error_of(R"({"action":"get","document_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2"})"),
            EngineError::NotFound);
}

TEST_F(MapActions, AddNodeTrimsOrdersAndUnfoldsItsParent) {
  const std::string root = add("  Root  ");
  EXPECT_EQ(member_text(node(root), "text"), "Root");
  // The first topic of a map gets one full order step, 1024, and not 0.
  EXPECT_EQ(written(*node(root).find("order")), "1024");
  // Folded at time 8, then given a child at time 7: the parent ends up unfolded and stamped 7. The
  // stamp is the adding command's own now_ms, even when that is earlier than the stored one.
  ok(R"({"action":"collapse","id":")" + root + R"(","collapsed":true,"now_ms":8})");
  const std::string child = add("Child", root);
  // The child is the first under its parent yet gets 2048, since new topics are ordered after the
  // whole map and not just after their siblings.
  EXPECT_EQ(written(*node(child).find("order")), "2048");
  EXPECT_EQ(written(*node(root).find("collapsed")), "false");
  EXPECT_EQ(written(*node(root).find("updated_at_unix_ms")), "7");
  // Eleven keys: "document_source" is left out.
  EXPECT_EQ(node(child).as_object().size(), 11u);

  const std::string before = dump();
  const std::string elsewhere = add("Elsewhere", "", &other_doc_);
  // The two refusals differ: a parent that exists in another document is a Conflict, while an id
  // that no topic has is NotFound.
  EXPECT_EQ(error_of(R"({"action":"add_node","document_id":")" + doc_ + R"(","parent_id":")" + elsewhere +
                     R"(","text":"x","now_ms":1})"),
            EngineError::Conflict);
  EXPECT_EQ(error_of(R"({"action":"add_node","document_id":")" + doc_ +
                     R"(","parent_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","text":"x","now_ms":1})"),
            EngineError::NotFound);

  // The map as "get" shows it: both topics, the child placed under the root.
  const Value map = ok(get());
  // Two topics also prove that neither refused add left a row behind and that the other document's
  // topic stays out of this map.
  EXPECT_EQ(map.find("nodes")->as_array().size(), 2u);
  EXPECT_EQ(written(*map.find("layout")->find("branches")), "[[\"" + root + "\",\"" + child + "\"]]");
}

TEST_F(MapActions, StaleEditsConflictAndRepeatsSucceed) {
  const std::string id = add("Budget");
  // The spaces around the new text are deliberate: add_node trims its text, but edit_node stores
  // it as given.
  const std::string edit = R"({"action":"edit_node","id":")" + id + R"(","before_text":"Budget","text":" Budget 2025 ","now_ms":9})";
  ok(edit);
  ok(edit);  // the same edit again: already done
  EXPECT_EQ(member_text(node(id), "text"), " Budget 2025 ");
  const std::string before = dump();
  // The stored text is neither the expected "Old" nor the wanted "New", so the edit is stale. Had
  // it equalled the wanted text, the command would have counted as already done.
  EXPECT_EQ(error_of(R"({"action":"edit_node","id":")" + id + R"(","before_text":"Old","text":"New","now_ms":9})"),
            EngineError::Conflict);
  EXPECT_EQ(dump(), before);

  const std::string other = add("Other");
  const Value link = ok(R"({"action":"connect","document_id":")" + doc_ + R"(","from_id":")" + id +
                        R"(","to_id":")" + other + R"(","label":"a"})");
  const std::string link_id = member_text(link, "id");
  const std::string relabel = R"({"action":"edit_edge","id":")" + link_id + R"(","before_label":"a","label":"b"})";
  ok(relabel);
  ok(relabel);
  // The label is now "b", which matches neither "z" nor "c", so links follow the same rule as
  // topic texts.
  EXPECT_EQ(error_of(R"({"action":"edit_edge","id":")" + link_id + R"(","before_label":"z","label":"c"})"),
            EngineError::Conflict);
}

TEST_F(MapActions, ConnectReusesAndRevivesItsLink) {
  const std::string a = add("A");
  const std::string b = add("B");
  const auto connect = [&](const std::string& from, const std::string& to, std::string_view label) {
    return R"({"action":"connect","document_id":")" + doc_ + R"(","from_id":")" + from + R"(","to_id":")" + to +
           R"(","label":")" + std::string(label) + R"("})";
  };
  const std::string first = member_text(ok(connect(a, b, "x")), "id");
  ok(R"({"action":"archive_edge","id":")" + first + R"(","archived":true})");
  // The link from a to b is archived at this point. Connecting the pair again brings the same row
  // back with the new label, so its id stays valid for whoever holds it.
  const Value again = ok(connect(a, b, "y"));
  EXPECT_EQ(member_text(again, "id"), first);
  EXPECT_EQ(written(*again.find("archived")), "false");
  EXPECT_EQ(member_text(again, "label"), "y");
  // Direction is part of a link's identity: b to a is a second link beside a to b.
  EXPECT_NE(member_text(ok(connect(b, a, "")), "id"), first);
  EXPECT_EQ(error_of(connect(a, a, "")), EngineError::Conflict);
  const std::string elsewhere = add("E", "", &other_doc_);
  EXPECT_EQ(error_of(connect(a, elsewhere, "")), EngineError::Conflict);
  // Only the two directions between a and b remain; the refused self link and the link across
  // documents added nothing.
  EXPECT_EQ(ok(get()).find("edges")->as_array().size(), 2u);
}

TEST_F(MapActions, ReparentPlacesAmongTheNewSiblings) {
  const std::string root = add("Root");
  const std::string a = add("A", root);
  const std::string b = add("B", root);
  const std::string c = add("C");
  const std::string grandchild = add("G", a);
  const auto reparent = [&](const std::string& id, const std::string& parent, const std::string& before) {
    return R"({"action":"reparent","id":")" + id + "\"" +
           (parent.empty() ? std::string() : R"(,"parent_id":")" + parent + "\"") +
           (before.empty() ? std::string() : R"(,"before_id":")" + before + "\"") + R"(,"now_ms":11})";
  };
  // Accepting this would close a loop of parents, a under its child and the child under a, cut off
  // from the top level.
  EXPECT_EQ(error_of(reparent(a, grandchild, "")), EngineError::Conflict);  // under its own child
  EXPECT_EQ(error_of(reparent(a, a, "")), EngineError::Conflict);
  EXPECT_EQ(error_of(reparent(c, root, grandchild)), EngineError::Conflict);  // not a sibling there
  // Before the move the orders are root 1024, a 2048, b 3072 and c 4096. Placed before a, c
  // becomes first of three siblings, and they are numbered 1024, 2048, 3072 in their new sequence.
  // The root may share 1024 with c because order is compared among siblings.
  EXPECT_EQ(member_text(ok(reparent(c, root, a)), "moved"), c);
  EXPECT_EQ(written(*node(c).find("order")), "1024");
  EXPECT_EQ(written(*node(a).find("order")), "2048");
  EXPECT_EQ(written(*node(b).find("order")), "3072");
  EXPECT_EQ(member_text(node(c), "parent_id"), root);

  // The parent choices leave out the topic's own branch.
  const Value choices = ok(R"({"action":"parent_choices","id":")" + a + R"("})");
  std::vector<std::string> ids;
  for (const Value& n : choices.find("nodes")->as_array()) ids.push_back(member_text(n, "id"));
  std::vector<std::string> expected{root, b, c};
  // New topics have random ids, so creation order says nothing about id order. Sorting the
  // expected ids matches the answer, which lists topics by id.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST_F(MapActions, ArchiveAndRestoreFollowTheirGroup) {
  const std::string root = add("Root");
  const std::string child = add("Child", root);
  const std::string leaf = add("Leaf", child);
  const auto archive = [&](const std::string& id, bool archived) {
    return written(*ok(R"({"action":"archive_node","id":")" + id + R"(","archived":)" + (archived ? "true" : "false") +
                       R"(,"now_ms":12})")
                        .find("changed"));
  };
  EXPECT_EQ(archive(leaf, true), "1");
  const std::string leaf_group = member_text(node(leaf), "archive_group");
  // Counts the root and the child. The leaf was archived earlier on its own, so it is not changed
  // again and is not part of this group.
  EXPECT_EQ(archive(root, true), "2");
  EXPECT_EQ(archive(root, true), "0");
  EXPECT_EQ(member_text(node(leaf), "archive_group"), leaf_group);  // keeps its own group
  EXPECT_EQ(archive(leaf, false), "1");  // its parent stays archived: it becomes a root
  EXPECT_EQ(written(*node(leaf).find("parent_id")), "null");
  // Restores the root and the child by their shared group. The leaf has already left the branch
  // and is not counted.
  EXPECT_EQ(archive(root, false), "2");
  EXPECT_EQ(written(*node(child).find("archive_group")), "null");
  // With no parent_id the command asks for the top level, and a restored topic can be moved again
  // like any other.
  EXPECT_EQ(error_of(R"({"action":"reparent","id":")" + child + R"(","now_ms":1})"), std::nullopt);
}

TEST_F(MapActions, DamagedRowIsCountedAndLeftOut) {
  const std::string a = add("A");
  const std::string b = add("B", a);
  // Puts a's payload into b's row. The bytes are intact, but a payload is tied to the row it was
  // written for, so reading b fails authentication.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE map_nodes SET payload=(SELECT payload FROM map_nodes WHERE id=?1) WHERE id=?2"),
                           {a, b}));
  const Value map = ok(get());
  EXPECT_EQ(written(*map.find("unreadable")), "1");
  EXPECT_EQ(map.find("nodes")->as_array().size(), 1u);
  EXPECT_EQ(error_of(R"({"action":"sources","id":")" + b + R"("})"), EngineError::AuthenticationFailed);
  // A topic without sources of its own looks through its subtopics, which
  // it cannot read all of.
  EXPECT_EQ(error_of(R"({"action":"sources","id":")" + a + R"("})"), EngineError::AuthenticationFailed);
}

TEST_F(MapActions, EditsGoOnUnderCapturePriorityWhileSourcesAndImportsWait) {
  const std::string a = add("A");
  capture_priority::set(true);
  ok(R"({"action":"position","id":")" + a + R"(","position":[3,4],"now_ms":13})");
  EXPECT_EQ(written(*node(a).find("position")), R"({"x":3.0,"y":4.0})");
  // Leaving "position" out is a command in itself: it clears the stored point, so the topic has
  // none again.
  ok(R"({"action":"position","id":")" + a + R"(","now_ms":14})");
  EXPECT_EQ(written(*node(a).find("position")), "null");
  EXPECT_EQ(error_of(R"({"action":"sources","id":")" + a + R"("})"), EngineError::CapturePriority);
  EXPECT_EQ(error_of(R"({"action":"import_output","document_id":")" + doc_ + R"(","now_ms":1})"),
            EngineError::CapturePriority);
  capture_priority::set(false);

  // Without sources of its own or below it: "unmatched" and no items.
  EXPECT_EQ(written(ok(R"({"action":"sources","id":")" + a + R"("})")),
            R"({"attribution":{"method":"related_text_v1","status":"unmatched"},"items":[],"node_id":")" + a +
                R"(","scope":"topic"})");
  // No output to import.
  EXPECT_EQ(written(ok(R"({"action":"import_output","document_id":")" + doc_ + R"(","now_ms":1})")), R"({"added":0})");

  // While a capture journal exists both imports pause and write nothing.
  const std::string before = dump();
  // With foreign keys off, the journal row can name a note that the test never created.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("PRAGMA foreign_keys=OFF")));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO capture_journals(note_id,payload) VALUES ('n',x'00')")));
  // A journal gives a successful answer marked "paused", unlike capture priority, which gives an
  // error. The recording id here belongs to a topic, and the pause is still reported, so the
  // journal is looked at before the recording.
  for (const std::string& command :
       {R"({"action":"import_output","document_id":")" + doc_ + R"(","now_ms":1})",
        R"({"action":"import_summary","document_id":")" + doc_ + R"(","recording_id":")" + a + R"(","now_ms":1})"}) {
    EXPECT_EQ(written(ok(command)), R"({"added":0,"paused":true})");
  }
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM capture_journals")));
  // The same command with the journal gone now reaches the lookup, which finds no recording with
  // that id.
  EXPECT_EQ(error_of(R"({"action":"import_summary","document_id":")" + doc_ + R"(","recording_id":")" + a +
                     R"(","now_ms":1})"),
            EngineError::NotFound);
}

}  // namespace
}  // namespace zelvan::mindmap
