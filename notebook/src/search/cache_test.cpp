/*
 * Exercises the search cache through a real notebook store: opening and reopening, the counters
 * its triggers keep in the metadata table, refusal of foreign files, and the semantic status
 * figures. Each test gets a new store from the fixture and opens the cache through open(). The
 * helper counts() packs the three counters into one string, "eligible/oversized rev revision", so
 * that a single comparison also catches a counter that moved when it should have stayed.
 */
#include "search/cache.h"

#include <gtest/gtest.h>

#include <string>

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "search/index_status.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::search {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_ / "nb");
    ASSERT_TRUE(store_);
  }
  // The priority flag belongs to no fixture object, so a test that stops early would otherwise
  // leave it set for the next one.
  void TearDown() override { capture_priority::set(false); }

  // A failed open is reported with its detail and yields a default connection, because gtest's
  // ASSERT macros cannot return from a function with a result.
  sql::Connection open() {
    auto cache = open_cache(*store_);
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().detail);
    return cache ? std::move(*cache) : sql::Connection();
  }
  // The named row has to exist, since the result is dereferenced directly.
  static std::string metadata(sql::Connection& cache, const char* name) {
    return std::get<0>(*sql::query_row<std::string>(cache, "SELECT value FROM metadata WHERE name=?1", {name}));
  }
  static std::string counts(sql::Connection& cache) {
    return metadata(cache, "semantic_eligible") + "/" + metadata(cache, "semantic_oversized") + " rev " +
           metadata(cache, "semantic_revision");
  }

  // Declared before store_, so the store is destroyed first, while its folder still exists.
  test_support::TempFolder folder_{"cache"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(CacheTest, NewCacheIsBoundToItsNotebookAndReopensUnchanged) {
  std::string epoch;
  {
    sql::Connection cache = open();
    EXPECT_EQ(std::get<0>(*sql::query_row<std::int64_t>(cache, "PRAGMA user_version", {})), 4);
    EXPECT_EQ(metadata(cache, "source"), *cache_id(store_->db));
    EXPECT_EQ(counts(cache), "0/0 rev 0");
    epoch = metadata(cache, "semantic_epoch");
    EXPECT_EQ(epoch.size(), 36u);
  }
  // The first connection was closed by the end of its block, so this open reads what was stored.
  // An unchanged epoch shows that the cache was kept and not created anew.
  sql::Connection again = open();
  EXPECT_EQ(metadata(again, "semantic_epoch"), epoch);
  EXPECT_EQ(counts(again), "0/0 rev 0");
}

// Bodies of 1 to 65536 bytes are eligible for embedding, longer ones
// oversized, empty ones neither; every change of a row moves the revision.
TEST_F(CacheTest, CountTriggersFollowBodyLengthsAndEveryChangeMovesTheRevision) {
  sql::Connection cache = open();
  // A failed ASSERT leaves only this lambda, not the test around it.
  const auto insert = [&](std::size_t length) {
    ASSERT_TRUE(sql::execute(cache, "INSERT INTO entries(source_kind,source_id,kind,body) VALUES('tasks','t','task',?1)",
                             {std::string(length, 'a')}));
  };
  insert(65536);
  EXPECT_EQ(counts(cache), "1/0 rev 1");
  insert(65537);
  EXPECT_EQ(counts(cache), "1/1 rev 2");
  insert(0);
  EXPECT_EQ(counts(cache), "1/1 rev 3");
  // The oversized entry becomes a five-byte one and moves from one counter to the other, 1/1 to
  // 2/0, in a single revision step.
  ASSERT_TRUE(sql::execute(cache, "UPDATE entries SET body='short' WHERE length(body)=65537"));
  EXPECT_EQ(counts(cache), "2/0 rev 4");
  // This insert takes the revision from 4 to 5; the delete below adds three for the entries and
  // one for the cascade, which gives 9.
  ASSERT_TRUE(sql::execute(cache, "INSERT INTO semantic_entries SELECT rowid,'m','f','ready' FROM entries LIMIT 1"));
  ASSERT_TRUE(sql::execute(cache, "DELETE FROM entries"));
  // Three entries and the cascaded semantic row.
  EXPECT_EQ(counts(cache), "0/0 rev 9");
  EXPECT_TRUE(sql::query_texts(cache, "SELECT model FROM semantic_entries")->empty());
}

TEST_F(CacheTest, ForeignSchemaOrNotebookIsUnsupported) {
  for (const char* change : {"PRAGMA user_version=3", "PRAGMA user_version=5",
                             "UPDATE metadata SET value=value||'x' WHERE name='source'"}) {
    // Each change needs a new cache, because the one altered in the round before no longer opens.
    ASSERT_TRUE(reset_cache(*store_));
    {
      sql::Connection cache = open();
      ASSERT_TRUE(sql::execute_batch(cache, sql::Sql::assembled(change)));
    }
    auto again = open_cache(*store_);
    ASSERT_FALSE(again) << change;
    EXPECT_EQ(again.error().variant, EngineError::UnsupportedVersion) << change;
  }
}

TEST_F(CacheTest, CapturePrioritySetBeforeTheOpenStopsTheSemanticSetup) {
  capture_priority::set(true);
  auto cache = open_cache(*store_);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
  // The stopped setup must not spoil the file: the same cache opens once the priority is released.
  sql::Connection reopened = open();
  EXPECT_EQ(counts(reopened), "0/0 rev 0");
}

TEST_F(CacheTest, StatusCountsEntriesOfTheBuiltInModelOnly) {
  sql::Connection cache = open();
  ASSERT_TRUE(sql::execute_batch(cache,
                                 "INSERT INTO entries(source_kind,source_id,kind,body) VALUES('tasks','a','task','x'),"
                                 "('tasks','b','task','y'),('tasks','c','task','z');"));
  ASSERT_TRUE(sql::execute_batch(store_->db, "UPDATE search_scan SET complete=1;"));
  // Rowids 1 to 3 are those of the three entries just inserted into an empty table. The row of the
  // other model must leave its entry pending: 3 eligible - 1 ready - 1 unsupported = 1.
  ASSERT_TRUE(sql::execute(cache, "INSERT INTO semantic_entries VALUES(1,?1,'f','ready'),(2,?1,'f','unsupported'),"
                                  "(3,'other-model','f','ready')",
                           {semantic::kModelId}));
  auto status = semantic::index_status(*store_, cache, false);
  ASSERT_TRUE(status);
  const auto& semantic = *status->find("semantic");
  EXPECT_EQ(semantic.find("eligible_entries")->to_u64(), 3u);
  EXPECT_EQ(semantic.find("ready_entries")->to_u64(), 1u);
  EXPECT_EQ(semantic.find("unsupported_entries")->to_u64(), 1u);
  EXPECT_EQ(semantic.find("pending_entries")->to_u64(), 1u);
  EXPECT_TRUE(semantic.find("building")->as_bool());
  EXPECT_FALSE(semantic.find("complete")->as_bool());
}

}  // namespace
}  // namespace zelvan::search
