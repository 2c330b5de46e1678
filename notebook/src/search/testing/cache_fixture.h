// Test support: a notebook with its search cache open, and rows written
// straight into the cache's documents and entries, so a test states only
// the rows its case needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "search/cache.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::test_support {

// One row of `documents`. `put` binds the members in this order, and the defaults describe a page
// that is neither pinned, archived nor trashed.
struct CachedDocument {
  std::string id{};
  std::string title = "Page";
  std::int64_t created = 100;
  std::int64_t updated = 100;
  bool pinned = false;
  bool archived = false;
  bool trashed = false;
  std::string tags = "[]";
  std::optional<std::string> source_endpoint{};
};

// One row of `entries`, with `rowid` written exactly as given: a case with several entries gives
// each its own number.
struct CachedEntry {
  std::int64_t rowid = 0;
  std::string source_kind = "note_blocks";
  std::string source_id{};
  std::optional<std::string> document_id{};
  std::string kind = "text";
  std::optional<std::string> anchor{};
  std::optional<std::int64_t> start_ms{};
  std::optional<std::int64_t> end_ms{};
  std::string body{};
};

class SearchCacheTest : public ::testing::Test {
 protected:
  // The cache is opened from the store, so the store comes first. A failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    store_ = open_notebook(folder_.path() / "nb");
    ASSERT_TRUE(store_);
    auto cache = search::open_cache(*store_);
    ASSERT_TRUE(cache) << cache.error().detail;
    cache_.emplace(std::move(*cache));
  }

  // The INSERT names no columns, so the values must follow the table's column order. A failed
  // assertion leaves only `put`, not the calling test.
  void put(const CachedDocument& d) {
    auto done = sql::execute(*cache_, "INSERT INTO documents VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                             {d.id, d.title, d.created, d.updated, d.pinned ? 1 : 0, d.archived ? 1 : 0,
                              d.trashed ? 1 : 0, d.tags, d.source_endpoint});
    ASSERT_TRUE(done) << done.error().describe();
  }
  void put(const CachedEntry& e) {
    // An absent time becomes SQL NULL, which keeps it apart from a real time of 0 ms.
    const auto optional_integer = [](std::optional<std::int64_t> v) {
      return v ? sql::SqlValue::integer(*v) : sql::SqlValue::null();
    };
    const sql::SqlValue start = optional_integer(e.start_ms);
    const sql::SqlValue end = optional_integer(e.end_ms);
    auto done =
        sql::execute(*cache_, "INSERT INTO entries VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                     {e.rowid, e.source_kind, e.source_id, e.document_id, e.kind, e.anchor, start, end, e.body});
    ASSERT_TRUE(done) << done.error().describe();
  }
  // Queues a source for indexing again, so its entries read as stale.
  void queue(const std::string& kind, const std::string& id) {
    // The queue table is in the notebook's own database, so this goes through `store_->db` and
    // leaves the cache untouched.
    ASSERT_TRUE(sql::execute(store_->db, "INSERT INTO search_dirty VALUES(?1,?2)", {kind, id}));
  }

  // Members are destroyed in reverse order: the cache connection first, then the store, and the
  // folder that holds their files last.
  TempFolder folder_{"search-cache"};
  std::unique_ptr<NotebookStore> store_;
  std::optional<sql::Connection> cache_;
};

}  // namespace zelvan::test_support
