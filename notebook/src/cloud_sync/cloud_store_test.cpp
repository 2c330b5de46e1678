/*
 * Checks the cloud tables and the helpers over them against a real notebook opened in a temporary
 * folder. Rows are mostly written with plain SQL, so that a count or a byte total can be set just
 * under a limit and then probed from both sides. The room checks take the size of an object still
 * to come and weigh it against what the tables hold already. Sealed rows go through the store's
 * vault under a binding text that ties them to their kind and key.
 */
#include "cloud_sync/cloud_store.h"

#include <gtest/gtest.h>

#include <string>

#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {
namespace {

using core::json::Value;

// gtest builds a new fixture for each test, so no rows carry over from one to the next. `store_`
// is declared after `folder_` and therefore destroyed first, which closes the database before the
// folder goes.
class CloudStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
  }

  // `columns` is spliced into the statement as text, so it may be an expression. Ordering by rowid
  // lists the entries as they were created, and the LIKE leaves out the indexes SQLite makes by
  // itself, whose names begin with "sqlite_".
  std::string schema(const char* columns) {
    return test_support::dump_rows(store_->db, {sql::Sql::assembled(std::string("SELECT ") + columns +
                                                                    " FROM sqlite_master WHERE name LIKE 'cloud%' "
                                                                    "ORDER BY rowid")});
  }

  // `count` outbox rows that hold `bytes` between them.
  void fill_outbox(std::uint64_t count, std::uint64_t bytes) {
    // The first row carries the whole of `bytes` and the others 0, so the sum and the count can be
    // chosen independently. The `bytes` column is only a stated size: the stored ciphertext is one
    // byte. The recursion yields i=1 before it tests ?1, so a `count` of 0 would still insert a
    // row.
    ASSERT_TRUE(sql::execute(store_->db,
                             sql::Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                                      "INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) "
                                      "SELECT printf('%064x', i), 'k', CASE WHEN i=1 THEN ?2 ELSE 0 END, x'00', x'00' "
                                      "FROM n"),
                             {count, bytes}));
  }

  // An unexpected success is recorded by the EXPECT and then returned as LocalOnly, a variant no
  // test here waits for, so the caller's comparison fails as well.
  static EngineError::Variant failure_of(const EngineResult<void>& result) {
    EXPECT_FALSE(result);
    return result ? EngineError::LocalOnly : result.error().variant;
  }

  test_support::TempFolder folder_{"cloud-store"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(CloudStoreTest, TablesAndIndexesAreCreatedOnceInTheirOrder) {
  // Keeps the full SQL text too, so that the comparison after reopening would also notice a
  // changed column and not only a changed name.
  const std::string first = schema("type || ' ' || name || ' ' || sql");
  EXPECT_EQ(schema("type || ' ' || name"),
            "table cloud_progress\ntable cloud_outbox\ntable cloud_incoming\ntable cloud_incoming_parts\n"
            "table cloud_seen\ntable cloud_records\ntable cloud_record_parts\ntable cloud_apply_walk\n"
            "table cloud_seen_walk\ntable cloud_cleanup_walk\ntable cloud_garbage\n"
            "index cloud_garbage_pending\nindex cloud_outbox_key\n--\n");
  // The old store has to be gone before the folder is opened again: a plain assignment would open
  // the second store while the first was still alive.
  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  ASSERT_TRUE(store_);
  EXPECT_EQ(schema("type || ' ' || name || ' ' || sql"), first);
}

TEST_F(CloudStoreTest, AnIncomingObjectTakesItsPiecesWithIt) {
  ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("INSERT INTO cloud_incoming VALUES ('a',100,0,x'01');"
                                                      "INSERT INTO cloud_incoming VALUES ('b',100,0,x'01');"
                                                      "INSERT INTO cloud_incoming_parts VALUES ('a',0,x'01');"
                                                      "INSERT INTO cloud_incoming_parts VALUES ('a',32768,x'01');"
                                                      "INSERT INTO cloud_incoming_parts VALUES ('b',0,x'01');")));
  // The count returned covers the object row alone. Its two pieces disappear with it, and the
  // piece of "b", stored under the same offset 0, stays.
  EXPECT_EQ(*delete_incoming_object(store_->db, "a"), 1u);
  EXPECT_FALSE(*query_incoming_parts_exist(store_->db, "a"));
  EXPECT_TRUE(*query_incoming_parts_exist(store_->db, "b"));
  EXPECT_EQ(std::get<1>(*query_incoming_totals(store_->db)), 1u);
}

TEST_F(CloudStoreTest, BindingTextsNameKindKeyAndOffset) {
  const std::string object(64, 'a');
  // A row sealed under one of these texts opens only under the same text, so a change of wording
  // would make rows already stored unreadable.
  EXPECT_EQ(row_binding(RowKind::Progress, "k"), "cloud-progress:k");
  EXPECT_EQ(row_binding(RowKind::Object, object), "cloud-object:" + object);
  EXPECT_EQ(row_binding(RowKind::Seen, object), "cloud-seen:" + object);
  EXPECT_EQ(row_binding(RowKind::Garbage, object), "cloud-garbage:" + object);
  EXPECT_EQ(piece_binding(RowKind::Incoming, object, 65536), "cloud-incoming:" + object + ":65536");
  const std::string scope = receive_scope("e", "i", "k");
  EXPECT_EQ(scope, "e:i:k");
  EXPECT_EQ(piece_binding(RowKind::Record, record_key(scope, "r"), 0), "cloud-record:e:i:k:r:0");
  EXPECT_EQ(direct_cursor_binding({"a", "d", "e"}), "direct-cursor:a:d:e");
}

TEST_F(CloudStoreTest, ASealedRowOpensOnlyUnderItsOwnKindAndKey) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  Value record = Value::object();
  record.set("delta_id", a);
  auto sealed = seal_record(*store_, row_binding(RowKind::Garbage, a), record);
  ASSERT_TRUE(sealed);
  auto opened = open_record(*store_, row_binding(RowKind::Garbage, a), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->find("delta_id")->as_string(), a);
  // The three bindings differ from the right one in one respect each: another key, another kind,
  // and an offset added at the end.
  for (const std::string& binding :
       {row_binding(RowKind::Garbage, b), row_binding(RowKind::Object, a), piece_binding(RowKind::Garbage, a, 0)}) {
    auto moved = open_record(*store_, binding, *sealed);
    ASSERT_FALSE(moved) << binding;
    EXPECT_EQ(moved.error().variant, EngineError::AuthenticationFailed);
  }
  // Sealed bytes that are not a record.
  const std::string text = "not json";
  // Sealed under the right binding, so the vault accepts it and the refusal has to come from
  // parsing: the code is Json and not AuthenticationFailed.
  auto raw = vault::seal_payload(*store_->vault, row_binding(RowKind::Seen, a),
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(raw);
  EXPECT_EQ(open_record(*store_, row_binding(RowKind::Seen, a), *raw).error().variant, EngineError::Json);
}

TEST_F(CloudStoreTest, OutboxCapsCountRowsAndBytes) {
  // With 8191 rows there is room for one more. The insert below makes it 8192, and then even a
  // single byte is refused although the byte total is still 0.
  fill_outbox(8191, 0);
  EXPECT_TRUE(check_outbox_room(*store_, 1000));
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) "
                                    "VALUES ('last','k',0,x'00',x'00')")));
  EXPECT_EQ(failure_of(check_outbox_room(*store_, 1)), EngineError::ObjectTooLarge);
  EXPECT_EQ(*delete_outbox_object(store_->db, "last"), 1u);

  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM cloud_outbox")));
  // The two rows add up to 1000 bytes under the cap: an object of 1000 reaches it exactly and is
  // taken, one of 1001 is not.
  fill_outbox(2, kMaxOutboxBytes - 1000);
  EXPECT_EQ(*query_outbox_totals(store_->db), std::make_tuple(kMaxOutboxBytes - 1000, std::uint64_t{2}));
  EXPECT_TRUE(check_outbox_room(*store_, 1000));
  EXPECT_EQ(failure_of(check_outbox_room(*store_, 1001)), EngineError::ObjectTooLarge);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM cloud_outbox")));
  // With no rows left, what remains is the bound on a single object, which includes
  // kMaxObjectBytes itself.
  EXPECT_TRUE(check_outbox_room(*store_, kMaxObjectBytes));
  EXPECT_EQ(failure_of(check_outbox_room(*store_, kMaxObjectBytes + 1)), EngineError::ObjectTooLarge);
}

TEST_F(CloudStoreTest, IncomingObjectsAreBoundedBySizeCountAndTotal) {
  // A size outside 44 to kMaxObjectBytes is InvalidConfig whatever the table holds, while a lack
  // of room further down is ObjectTooLarge.
  EXPECT_EQ(failure_of(check_incoming_room(*store_, 43)), EngineError::InvalidConfig);
  EXPECT_EQ(failure_of(check_incoming_room(*store_, kMaxObjectBytes + 1)), EngineError::InvalidConfig);
  EXPECT_TRUE(check_incoming_room(*store_, 44));
  EXPECT_TRUE(check_incoming_room(*store_, kMaxObjectBytes));
  // 64 objects that are each 16 bytes short of the maximum leave 64 * 16 = 1024 bytes below 64 *
  // kMaxObjectBytes. That is the total the next two checks meet exactly and then pass by one.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<64) "
                                    "INSERT INTO cloud_incoming SELECT printf('%064x', i), ?1, 0, x'00' FROM n"),
                           {kMaxObjectBytes - 16}));
  EXPECT_TRUE(check_incoming_room(*store_, 1024));
  EXPECT_EQ(failure_of(check_incoming_room(*store_, 1025)), EngineError::ObjectTooLarge);
}

TEST_F(CloudStoreTest, RecordPiecesAndLookupsOfPendingRecords) {
  const std::string scope = receive_scope(std::string(64, 'e'), "i", "k");
  EXPECT_FALSE(*query_cloud_record(store_->db, scope, "r"));
  EXPECT_FALSE(*query_record_part(store_->db, scope, "r", 0));
  EXPECT_FALSE(*query_record_parts_exist(store_->db, scope, "r"));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO cloud_records VALUES (?1,'r',70000,x'0102')"), {scope}));
  // The room is measured by the pieces stored, not by the sizes records announce: the 70000 of the
  // row above would otherwise leave no place for the 10 bytes accepted below.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("INSERT INTO cloud_record_parts VALUES (?1,'r',32768,zeroblob(?2))"),
                           {scope, kMaxRecordPieceBytes - 10}));
  EXPECT_EQ(**query_cloud_record(store_->db, scope, "r"), std::make_tuple(std::uint64_t{70000}, sql::Bytes{1, 2}));
  EXPECT_TRUE(*query_record_parts_exist(store_->db, scope, "r"));
  EXPECT_TRUE(*query_record_part(store_->db, scope, "r", 32768));
  EXPECT_TRUE(check_record_piece_room(*store_, 10));
  EXPECT_EQ(failure_of(check_record_piece_room(*store_, 11)), EngineError::ObjectTooLarge);
}

TEST_F(CloudStoreTest, OutboxCiphertextIsReadWholeOrBySlice) {
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) "
                                    "VALUES ('o','k',5,x'00',x'0102030405')")));
  EXPECT_EQ(*query_outbox_ciphertext(store_->db, "o"), (sql::Bytes{1, 2, 3, 4, 5}));
  // The start counts from 1, as in SQLite's substr: 4 is the fourth byte. The length of 10 runs
  // past the end and is cut to the two bytes left.
  EXPECT_EQ(*query_outbox_slice(store_->db, 4, 10, "o"), (sql::Bytes{4, 5}));
  // A missing object is an error here, whereas a missing walk cursor below is a successful query
  // with an empty value.
  EXPECT_FALSE(query_outbox_ciphertext(store_->db, "none"));
  EXPECT_EQ(*query_seen_count(store_->db, "e", "i"), 0u);
  EXPECT_FALSE(*query_seen_walk_cursor(store_->db, "e"));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO cloud_seen_walk VALUES ('e',42)")));
  EXPECT_EQ(*query_seen_walk_cursor(store_->db, "e"), 42u);
}

}  // namespace
}  // namespace zelvan::cloud_sync
