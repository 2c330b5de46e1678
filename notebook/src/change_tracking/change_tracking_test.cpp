/*
 * Drives a real notebook database with raw SQL and checks which marks, errors and scan rows
 * result. Opening the notebook already sets up the tracking tables and triggers, so no test calls
 * ensure_tables. The fixture reads each table back as short strings, which lets a whole queue be
 * compared in one expectation. TriggerTest runs one write per case against the same starting rows,
 * and the remaining tests cover reopening, the walk, the status, staleness checks and snapshots.
 */
#include "change_tracking/change_tracking.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "backup/snapshot.h"
#include "json/write.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::search {
namespace {

using test_support::open_notebook;
using test_support::TempFolder;

// Rows written straight into the watched tables: the triggers do not care
// what the payload holds.
class ChangeTrackingTest : public ::testing::Test {
 protected:
  // Each test starts with an empty queue, whatever opening the notebook left in it. The scan rows
  // stay as created, so the walk is still unfinished.
  void SetUp() override {
    store_ = open_notebook(folder_ / "nb");
    ASSERT_TRUE(store_);
    run("DELETE FROM search_dirty");
  }

  // Takes several statements in one text. A failed ASSERT leaves just this helper, so the calling
  // test goes on after the failure is recorded.
  void run(const char* text) {
    auto done = sql::execute_batch(store_->db, sql::Sql::assembled(text));
    ASSERT_TRUE(done) << done.error().describe();
  }

  // The queue in order, "kind/id" each.
  std::vector<std::string> queue() {
    return *sql::query_texts(store_->db, "SELECT kind||'/'||id FROM search_dirty ORDER BY rowid");
  }
  // Sorted by key, not by insertion, so expected lists are written in alphabetical order.
  std::vector<std::string> errors() {
    return *sql::query_texts(store_->db, "SELECT kind||'/'||id FROM search_errors ORDER BY kind,id");
  }
  // One "kind:last_row:complete" per kind in walking order, so "documents:64:0" means walked up to
  // rowid 64 and not finished.
  std::vector<std::string> scan_rows() {
    return *sql::query_texts(store_->db,
                             "SELECT kind||':'||last_row||':'||complete FROM search_scan ORDER BY rowid");
  }

  // Declared before store_ and therefore destroyed after it: the database is closed before its
  // folder goes.
  TempFolder folder_{"tracking"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(ChangeTrackingTest, FreshNotebookHasSevenScanRowsAndOneCacheIdThatReopeningKeeps) {
  EXPECT_EQ(scan_rows(), (std::vector<std::string>{"documents:0:0", "note_blocks:0:0", "notes:0:0", "tasks:0:0",
                                                   "document_generations:0:0", "map_nodes:0:0", "attachments:0:0"}));
  const std::string id = *cache_id(store_->db);
  // Matches the text form of a version 4 UUID: eight digits, a dash, four digits and a dash fill
  // positions 0 to 13, and the version digit comes next.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // Leaves a mark, made by the insert trigger, and a half-done walk, so that a reopening which
  // reset either would show. The first store is then closed before the folder is opened again.
  run("INSERT INTO documents VALUES('d1',1,x'00'); UPDATE search_scan SET last_row=5 WHERE kind='tasks';");
  store_.reset();
  store_ = open_notebook(folder_ / "nb");
  EXPECT_EQ(*cache_id(store_->db), id);
  EXPECT_EQ(queue(), std::vector<std::string>{"documents/d1"});
  EXPECT_EQ(scan_rows()[3], "tasks:5:0");
}

// One write and what it must leave behind. Notes n1 and n2 and documents d1 and d2 exist before
// setup runs, so a case adds just the links, attachments or labels it needs.
struct TriggerCase {
  const char* name;
  const char* setup;   // run before the queue and errors are emptied
  const char* change;  // the write whose marks are checked
  std::vector<std::string> queued;  // in queue order, or sorted when `any_order`
  std::vector<std::string> errors_left;
  bool any_order = false;  // several triggers of one write fire in an order SQLite chooses
};

class TriggerTest : public ChangeTrackingTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerTest, WriteMarksWhatItChanges) {
  const TriggerCase& c = GetParam();
  run("INSERT INTO notes VALUES('n1',1,x'00'); INSERT INTO notes VALUES('n2',1,x'00');"
      "INSERT INTO documents VALUES('d1',1,x'00'); INSERT INTO documents VALUES('d2',1,x'00');");
  run(c.setup);
  // Comes after setup so that marks made by setup itself are gone. The error rows need no matching
  // source: tasks/t1 and attachments/a1 are listed before any such row has to exist, and a missing
  // entry afterwards shows exactly which error the write cleared.
  run("DELETE FROM search_dirty;"
      "INSERT INTO search_errors VALUES('documents','d1','unreadable'),('notes','n1','unreadable'),"
      "('notes','n2','unreadable'),('attachments','a1','unreadable'),('tasks','t1','unreadable');");
  run(c.change);
  std::vector<std::string> queued = queue();
  if (c.any_order) std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, c.queued);
  EXPECT_EQ(errors(), c.errors_left);
}

// For writes that clear no error, in the order errors() returns.
const std::vector<std::string> kAllErrors = {"attachments/a1", "documents/d1", "notes/n1", "notes/n2", "tasks/t1"};

// DocumentDelete and LinkInsert both keep every error, for different reasons: d2 has none
// recorded, and link triggers never clear any. In NoteUpdateMarksLinkedDocument only n1's document
// is marked, since d2 hangs on n2. In SameSourceTwiceKeepsFirstPlace the later update of t1 finds
// its mark in place, so t1 stays ahead of t2.
INSTANTIATE_TEST_SUITE_P(
    Families, TriggerTest,
    ::testing::Values(
        TriggerCase{"TaskInsert", "", "INSERT INTO tasks VALUES('t1','d1',x'00')", {"tasks/t1"},
                    {"attachments/a1", "documents/d1", "notes/n1", "notes/n2"}},
        TriggerCase{"DocumentDelete", "", "DELETE FROM documents WHERE id='d2'", {"documents/d2"}, kAllErrors},
        // A recording's note marks every document it is linked to; their errors stay.
        TriggerCase{"NoteUpdateMarksLinkedDocument",
                    "INSERT INTO document_recordings VALUES('n1','d1'); INSERT INTO document_recordings "
                    "VALUES('n2','d2');",
                    "UPDATE notes SET version=2 WHERE id='n1'",
                    {"documents/d1", "notes/n1"},
                    {"attachments/a1", "documents/d1", "notes/n2", "tasks/t1"},
                    true},
        TriggerCase{"LinkInsert", "", "INSERT INTO document_recordings VALUES('n2','d2')",
                    {"notes/n2", "documents/d2"}, kAllErrors},
        TriggerCase{"AttachmentChunk", "INSERT INTO attachments VALUES('a1',x'00')",
                    "INSERT INTO attachment_chunks VALUES('a1',0,x'00')", {"attachments/a1"},
                    {"documents/d1", "notes/n1", "notes/n2", "tasks/t1"}},
        // A label moved from one note to another marks both.
        TriggerCase{"SpeakerChoiceMoved", "INSERT INTO speaker_choices VALUES('n1',x'00')",
                    "UPDATE speaker_choices SET note_id='n2' WHERE note_id='n1'", {"notes/n1", "notes/n2"},
                    {"attachments/a1", "documents/d1", "tasks/t1"},
                    true},
        TriggerCase{"SameSourceTwiceKeepsFirstPlace", "",
                    "INSERT INTO tasks VALUES('t1','d1',x'00'); INSERT INTO tasks VALUES('t2',NULL,x'00');"
                    "UPDATE tasks SET payload=x'01' WHERE id='t1'",
                    {"tasks/t1", "tasks/t2"},
                    {"attachments/a1", "documents/d1", "notes/n1", "notes/n2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// 130 rows make two full batches, one of 2 and an empty one. The insert triggers mark all 130
// rows, so those marks are deleted first; what is queued afterwards comes from the walk.
TEST_F(ChangeTrackingTest, ScanQueuesInBatchesOf64AndCompletesOnTheEmptyBatch) {
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<130) "
      "INSERT INTO documents SELECT 'd'||i,1,x'00' FROM n; DELETE FROM search_dirty;");
  std::vector<std::string> seen;
  for (int batch = 0; batch < 4; ++batch) {
    ASSERT_TRUE(scan_batch(store_->db));
    seen.push_back(scan_rows()[0] + " queued " + std::to_string(queue().size()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"documents:64:0 queued 64", "documents:128:0 queued 128",
                                            "documents:130:0 queued 130", "documents:130:1 queued 130"}));
  EXPECT_EQ(queue().front(), "documents/d1");
  // The next batch moves on to the next kind.
  run("INSERT INTO note_blocks VALUES('b1','d1',0,1,x'00'); DELETE FROM search_dirty;");
  // The mark from b1's own insert was just deleted, so the one seen next can only come from the
  // walk, which goes on to note_blocks now that documents is complete.
  ASSERT_TRUE(scan_batch(store_->db));
  EXPECT_EQ(queue(), std::vector<std::string>{"note_blocks/b1"});
}

// With the known kinds set complete, the added row is the one unfinished kind and is picked each
// time. The second round shows that a failure does not finish the row or step past it.
TEST_F(ChangeTrackingTest, UnknownScanKindFailsEveryStepAndChangesNothing) {
  run("UPDATE search_scan SET complete=1; INSERT INTO search_scan(kind) VALUES('secrets');");
  for (int i = 0; i < 2; ++i) {
    auto step = scan_batch(store_->db);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().variant, EngineError::InvalidConfig);
  }
  EXPECT_TRUE(queue().empty());
}

TEST_F(ChangeTrackingTest, StatusCountsQueueScanAndErrors) {
  auto fresh = status_counts(store_->db);
  ASSERT_TRUE(fresh);
  // Building is true with an empty queue because the walk has not finished. Sorted members give
  // the text a fixed order to compare.
  EXPECT_EQ(*core::json::write(*fresh, core::json::MemberOrder::Sorted),
            R"({"building":true,"pending":0,"scanning":true,"unreadable":0})");
  run("UPDATE search_scan SET complete=1; INSERT INTO search_errors VALUES('tasks','t','unreadable');");
  EXPECT_EQ(*core::json::write(*status_counts(store_->db), core::json::MemberOrder::Sorted),
            R"({"building":false,"pending":0,"scanning":false,"unreadable":1})");
}

// The status keeps its count of the queue between calls: every way a mark
// comes or goes, through this connection or another, shows in the next one.
TEST_F(ChangeTrackingTest, PendingCountFollowsEveryChangeOfTheQueue) {
  const auto pending = [&] {
    const auto status = status_counts(store_->db);
    EXPECT_TRUE(status);
    return status ? *status->find("pending")->to_u64() : 0;
  };
  struct Change {
    const char* statements;
    std::uint64_t marks;
  };
  // The statements run one after another on the same database, so marks is the running total and
  // not the change. The two rollback entries stay at 1 because the temporary count is rolled back
  // together with the mark it counted.
  const Change changes[] = {
      {"INSERT INTO documents VALUES('d1',1,x'00'); INSERT INTO tasks VALUES('t1',NULL,x'00');", 2},
      {"UPDATE documents SET payload=x'01' WHERE id='d1';", 2},  // already marked
      {"INSERT OR IGNORE INTO search_dirty VALUES('documents','d1');", 2},
      {"DELETE FROM search_dirty WHERE kind='tasks';", 1},
      {"BEGIN; INSERT INTO search_dirty VALUES('notes','n1'); ROLLBACK;", 1},
      {"SAVEPOINT s; INSERT INTO search_dirty VALUES('notes','n1'); ROLLBACK TO s; RELEASE s;", 1},
      {"INSERT INTO search_dirty VALUES('notes','n1'),('notes','n2');", 3},
      {"DELETE FROM search_dirty;", 0},
      {"INSERT INTO search_dirty VALUES('notes','n3');", 1},
  };
  // This first call stores a count. Without it the temporary triggers would have no row to update,
  // and the first change would be measured by a full count instead.
  EXPECT_EQ(pending(), 0u);
  for (const Change& change : changes) {
    run(change.statements);
    EXPECT_EQ(pending(), change.marks) << change.statements;
  }
  // Marks written and removed through another connection are counted again.
  {
    // This connection has no temporary triggers of its own. Its commits show up as a new data
    // version: n3 plus t2 and t3 gives 3, and removing n3 leaves 2.
    auto other = sql::open_connection((folder_ / "nb" / "notebook.sqlite3").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(sql::execute_batch(*other, "INSERT INTO search_dirty VALUES('tasks','t2'),('tasks','t3');"));
    EXPECT_EQ(pending(), 3u);
    ASSERT_TRUE(sql::execute_batch(*other, "DELETE FROM search_dirty WHERE kind='notes';"));
  }
  EXPECT_EQ(pending(), 2u);
  // A local delete after a recount: the trigger must go on from the recounted 2 and reach 1.
  run("DELETE FROM search_dirty WHERE id='t2';");
  EXPECT_EQ(pending(), 1u);
}

TEST_F(ChangeTrackingTest, PendingCheckSeesBlocksOfARecordingsDocument) {
  auto cache = sql::open_connection(":memory:");
  ASSERT_TRUE(cache);
  // Stands in for a search cache with the one table is_pending reads there. Block b9 is linked to
  // recording n1 but has no note_blocks row in the notebook.
  ASSERT_TRUE(sql::execute_batch(*cache, "CREATE TABLE media_links(block_id TEXT PRIMARY KEY,document_id TEXT NOT "
                                         "NULL,recording_id TEXT NOT NULL,visible INTEGER NOT NULL);"
                                         "INSERT INTO media_links VALUES('b9','d2','n1',1);"));
  run("INSERT INTO documents VALUES('d1',1,x'00'); INSERT INTO note_blocks VALUES('b1','d1',0,1,x'00');"
      "DELETE FROM search_dirty;");
  EXPECT_FALSE(*entries::is_pending(store_->db, *cache, "notes", "n1", "d1"));
  run("INSERT INTO search_dirty VALUES('note_blocks','b1')");
  EXPECT_TRUE(*entries::is_pending(store_->db, *cache, "notes", "n1", "d1"));
  // A block of the document counts for recordings only.
  EXPECT_FALSE(*entries::is_pending(store_->db, *cache, "tasks", "t1", "d1"));
  // As b9 is not a block of d1, it can match only through the list of linked blocks fetched from
  // the cache.
  run("DELETE FROM search_dirty; INSERT INTO search_dirty VALUES('note_blocks','b9')");
  EXPECT_TRUE(*entries::is_pending(store_->db, *cache, "notes", "n1", "d1"));
  // Unlike a block mark, a mark on the document itself counts for a task as well.
  run("DELETE FROM search_dirty; INSERT INTO search_dirty VALUES('documents','d1')");
  EXPECT_TRUE(*entries::is_pending(store_->db, *cache, "tasks", "t1", "d1"));
}

TEST_F(ChangeTrackingTest, SnapshotCopyGetsANewCacheIdAFullScanAndNoErrors) {
  // Each value differs from what a restart would leave, so neither the copy's reset nor the live
  // notebook's unchanged state can pass by chance.
  run("UPDATE search_scan SET last_row=9,complete=1; INSERT INTO search_errors VALUES('tasks','t','unreadable');"
      "INSERT INTO search_dirty VALUES('tasks','t');");
  const std::string id = *cache_id(store_->db);
  auto path = backup::write_snapshot(*store_);
  ASSERT_TRUE(path);
  auto copy = sql::open_connection(path->string());
  ASSERT_TRUE(copy);
  const std::string copy_id = *cache_id(*copy);
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(copy_id.size(), 36u);
  // DISTINCT folds the kinds into one string if they all agree, so a single "0:0" proves that
  // every scan row was restarted.
  EXPECT_EQ(*sql::query_texts(*copy, "SELECT DISTINCT last_row||':'||complete FROM search_scan"),
            std::vector<std::string>{"0:0"});
  EXPECT_TRUE(sql::query_texts(*copy, "SELECT id FROM search_errors")->empty());
  // The live notebook is unchanged.
  EXPECT_EQ(*cache_id(store_->db), id);
  EXPECT_EQ(errors(), std::vector<std::string>{"tasks/t"});
}

}  // namespace
}  // namespace zelvan::search
