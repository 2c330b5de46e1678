/*
 * Exercises the map store against a real notebook in a temporary folder, with two documents so
 * that records can be put under the wrong one. Damage is made by editing rows directly with SQL,
 * behind the store's back, and then reading them through the public functions. Refused saves are
 * judged by comparing a dump of both tables from before and after. The capture tests arm a flip at
 * a numbered gate check, so their numbers depend on how many checks the store makes.
 */
#include "mind_maps/map_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/documents.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::mindmap {
namespace {

using core::domain::format_uuid;
using test_support::open_notebook;
using test_support::TempFolder;

// The number sits in the last byte, so ids sort in the order of n and expected listings can be
// written in that order. Byte 6 holds 0x40, the version digit of a version 4 UUID.
Uuid uuid_n(std::uint8_t n) {
  Uuid id{};
  id[15] = n;
  id[6] = 0x40;
  return id;
}

// Each call takes a new gate, so a priority change made before the call does not count against it.
CaptureGate user_gate() { return *CaptureGate::begin(false); }

class MapStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_notebook(folder_.path());
    doc_ = documents::create_document(*store_, "Plan", 1, std::nullopt).value().id;
    other_doc_ = documents::create_document(*store_, "Other", 1, std::nullopt).value().id;
  }
  // Clears the shared capture state, so a flip armed by one test cannot reach the next.
  void TearDown() override { capture_priority::testing::clear(); }
  void reopen() {
    // The old store is let go before the folder is opened again, so the two are never open
    // together.
    store_.reset();
    store_ = open_notebook(folder_.path());
  }
  // Fields follow from n, so a second call builds an equal record to compare with: node(3) has the
  // text "Topic 3" and the order 3072.
  MapNode node(std::uint8_t n, const Uuid& document) const {
    MapNode out;
    out.id = uuid_n(n);
    out.document_id = document;
    out.text = "Topic " + std::to_string(n);
    out.order = 1024 * n;
    out.created_at_unix_ms = 5;
    out.updated_at_unix_ms = 6;
    return out;
  }
  MapNode node(std::uint8_t n) const { return node(n, doc_); }
  // The ends are fixed at ids 1 and 2, whether or not such nodes are saved; save_records does not
  // look them up.
  MapEdge edge(std::uint8_t n, const Uuid& document) const {
    return MapEdge{uuid_n(n), document, uuid_n(1), uuid_n(2), "", false, {}};
  }
  // Holds ids, documents and payload bytes of both tables, so equal dumps mean that no row was
  // added, moved or resealed with other bytes.
  std::string dump() {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||'|'||document_id||'|'||hex(payload) FROM map_nodes ORDER BY id"),
                                                sql::Sql("SELECT id||'|'||document_id||'|'||hex(payload) FROM map_edges ORDER BY id")});
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL; the two ids are bound.
  void copy_payload(std::string_view table, const Uuid& from, const Uuid& to) {
    const std::string sql = "UPDATE " + std::string(table) + " SET payload=(SELECT payload FROM " + std::string(table) +
                            " WHERE id=?1) WHERE id=?2";
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql::assembled(sql), {format_uuid(from), format_uuid(to)}));
  }

  TempFolder folder_{"mind-maps"};
  std::unique_ptr<NotebookStore> store_;
  Uuid doc_{};
  Uuid other_doc_{};
};

TEST_F(MapStore, SavesListsAndKeepsUnknownMembersAcrossReopen) {
  MapNode imported = node(3);
  imported.source = core::mindmap::MapSource{uuid_n(9), uuid_n(8), uuid_n(7), {"s1"}, "key", {}};
  // Members under extra are ones the record type has no field for. They must survive writing,
  // sealing and reading back, both in the source and in the node itself.
  imported.source->extra["source_chunk_hashes"] = core::json::Value(core::json::Array{core::json::Value("ab")});
  imported.extra["later"] = core::json::Value(true);
  imported.position = core::mindmap::MapPoint{1.5, -3};
  const std::vector<MapNode> nodes{node(2), imported, node(4, other_doc_)};
  const std::vector<MapEdge> edges{edge(5, doc_), edge(6, other_doc_)};
  ASSERT_TRUE(save_records(*store_, nodes, edges, user_gate()));
  reopen();

  const auto listed = list_nodes(*store_, doc_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->records, (std::vector<MapNode>{node(2), imported}));
  EXPECT_EQ(listed->unreadable, 0u);
  EXPECT_EQ(list_edges(*store_, other_doc_)->records, (std::vector<MapEdge>{edge(6, other_doc_)}));
  EXPECT_EQ(load_node(*store_, uuid_n(4)).value(), node(4, other_doc_));
  EXPECT_EQ(load_edge(*store_, uuid_n(5)).value(), edge(5, doc_));

  // No text of a record is stored in the clear.
  EXPECT_EQ(dump().find("546F706963"), std::string::npos);  // "Topic" in hex

  // A save of a changed record replaces its payload only.
  MapNode renamed = imported;
  renamed.text = "Renamed";
  // The id is already stored, so this takes the conflict branch of the upsert.
  ASSERT_TRUE(save_records(*store_, std::vector{renamed}, {}, user_gate()));
  EXPECT_EQ(load_node(*store_, imported.id).value(), renamed);

  // A document without rows gives an empty listing, not an error.
  const auto empty = list_nodes(*store_, uuid_n(99));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(empty->unreadable, 0u);
}

TEST_F(MapStore, PayloadCopiedOntoAnotherRowNeverOpens) {
  ASSERT_TRUE(save_records(*store_, std::vector{node(1), node(2), node(3)}, std::vector{edge(5, doc_), edge(6, doc_)},
                           user_gate()));
  copy_payload("map_nodes", uuid_n(1), uuid_n(2));
  copy_payload("map_edges", uuid_n(5), uuid_n(6));
  // An id that does not parse cannot be loaded by id, but the listing still meets the row and has
  // to count it.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE map_nodes SET id='not an id' WHERE id=?1"),
                           {format_uuid(uuid_n(3))}));

  EXPECT_EQ(load_node(*store_, uuid_n(2)).error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(load_edge(*store_, uuid_n(6)).error().variant, EngineError::AuthenticationFailed);
  const auto nodes = list_nodes(*store_, doc_);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->records, std::vector{node(1)});
  // Two rows: node 2 holding node 1's payload, and the row whose id is no longer a UUID. Node 1 is
  // still listed.
  EXPECT_EQ(nodes->unreadable, 2u);
  EXPECT_EQ(list_edges(*store_, doc_)->unreadable, 1u);

  // A row moved under another document does not open there either.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE map_nodes SET document_id=?1 WHERE id=?2"),
                           {format_uuid(other_doc_), format_uuid(uuid_n(1))}));
  // Loading takes the document from the changed column, so the associated data no longer matches
  // what was sealed.
  EXPECT_EQ(load_node(*store_, uuid_n(1)).error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(list_nodes(*store_, other_doc_)->unreadable, 1u);
}

TEST_F(MapStore, LoadFailures) {
  ASSERT_TRUE(save_records(*store_, std::vector{node(1)}, {}, user_gate()));
  EXPECT_EQ(load_node(*store_, uuid_n(42)).error().variant, EngineError::NotFound);
  // Id 1 exists as a node only; nodes and edges are looked up in separate tables.
  EXPECT_EQ(load_edge(*store_, uuid_n(1)).error().variant, EngineError::NotFound);
  // A payload that opens but is not a topic.
  const auto sealed = vault::seal_payload(*store_->vault, node_associated_data(doc_, uuid_n(7)),
                                          std::vector<std::uint8_t>{'[', ']'});
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO map_nodes VALUES (?1,?2,?3)"),
                           {format_uuid(uuid_n(7)), format_uuid(doc_), *sealed}));
  // The payload is sealed with the right associated data, so opening succeeds and the failure
  // comes from reading an array as a node.
  EXPECT_EQ(load_node(*store_, uuid_n(7)).error().variant, EngineError::Json);
}

TEST_F(MapStore, LiveNodeMustBeOfTheDocumentAndNotArchived) {
  MapNode archived = node(2);
  archived.archive_group = uuid_n(50);
  ASSERT_TRUE(save_records(*store_, std::vector{node(1), archived}, {}, user_gate()));
  EXPECT_EQ(load_live_node(*store_, doc_, uuid_n(1)).value(), node(1));
  // The node exists and is live, but under the other document, hence Conflict and not NotFound.
  EXPECT_EQ(load_live_node(*store_, other_doc_, uuid_n(1)).error().variant, EngineError::Conflict);
  EXPECT_EQ(load_live_node(*store_, doc_, uuid_n(2)).error().variant, EngineError::Conflict);
  EXPECT_EQ(load_live_node(*store_, doc_, uuid_n(3)).error().variant, EngineError::NotFound);
}

TEST_F(MapStore, RecordOfAnotherDocumentIsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(save_records(*store_, std::vector{node(1)}, std::vector{edge(5, doc_)}, user_gate()));
  const std::string before = dump();
  struct Case {
    std::vector<MapNode> nodes;
    std::vector<MapEdge> edges;
  };
  // The second case has a valid node and a valid new edge ahead of the bad one; neither may be
  // written. The third fails with nothing stored under its id, so the batch itself must be
  // compared.
  const std::vector<Case> cases{
      {{node(2), node(1, other_doc_)}, {}},         // a stored topic moved to another document
      {{node(2)}, {edge(6, doc_), edge(5, other_doc_)}},  // a stored connection likewise
      {{node(3), node(3, other_doc_)}, {}},         // one new id under two documents
  };
  for (const Case& c : cases) {
    const auto saved = save_records(*store_, c.nodes, c.edges, user_gate());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().variant, EngineError::Conflict);
    EXPECT_EQ(dump(), before);
  }
  EXPECT_EQ(load_node(*store_, uuid_n(1)).value(), node(1));
}

TEST_F(MapStore, CapturePriorityDuringASaveWritesNothing) {
  ASSERT_TRUE(save_records(*store_, std::vector{node(1)}, {}, user_gate()));
  const std::string before = dump();
  MapNode changed = node(1);
  changed.text = "changed";
  // Checks: one per row, one at the end; the flip lands on each in turn.
  for (std::uint64_t check = 1; check <= 3; ++check) {
    // Taken before the flip is armed, so its own check is not counted and check 1 is the node row,
    // 2 the edge row and 3 the one before release.
    const CaptureGate gate = user_gate();
    // The value alternates true, false, true, so each round really changes the priority left by
    // the round before.
    capture_priority::testing::flip_at_check(check, check % 2 == 1);
    const auto saved = save_records(*store_, std::vector{changed}, std::vector{edge(5, doc_)}, gate);
    ASSERT_FALSE(saved) << check;
    EXPECT_EQ(saved.error().variant, EngineError::CapturePriority);
    EXPECT_EQ(dump(), before);
  }
  capture_priority::set(false);
  // An edit goes on while a recording holds the priority, as long as it
  // does not change hands.
  capture_priority::set(true);
  EXPECT_TRUE(save_records(*store_, std::vector{changed}, {}, user_gate()));
  // An empty save still passes through the final gate check and must succeed.
  EXPECT_TRUE(save_records(*store_, {}, {}, user_gate()));
  capture_priority::set(false);
}

TEST_F(MapStore, ListingStopsWhenCapturePriorityChangesHands) {
  ASSERT_TRUE(save_records(*store_, std::vector{node(1), node(2)}, {}, user_gate()));
  // By the third check one row has been opened already; the test expects an error and no partial
  // listing.
  capture_priority::testing::flip_at_check(3, true);  // begin, first row, second row
  const auto listed = list_nodes(*store_, doc_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
}

}  // namespace
}  // namespace zelvan::mindmap
