/*
 * Runs the flush and the backfill scan on a real store and checks what they leave in the tables. A
 * test changes a row through the fixture, steps the flush, then opens the stored parts of the
 * appended revision and reads them back into a record. The dirty table, the log heads and the
 * walk's cursor show what a step kept or undid. Tests that set up such state by hand write to the
 * tables directly, so they depend on table and column names as well as on the functions.
 */
#include "direct/flush.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "direct/revision_log.h"
#include "direct/signature.h"
#include "direct/testing/direct_fixture.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "recordings/notes.h"
#include "text/base64.h"

namespace zelvan::direct {
namespace {

using test_support::dump_rows;
using test_support::kColumn;

// The parts of a revision are sealed in the store, so the helpers go from a RevisionInfo to the
// joined bytes, then to the envelope, then to the record.
class FlushTest : public test_support::DirectFixture {
 protected:
  // With every kind's scan marked complete, the flush sees nothing but the rows a test makes
  // dirty. The scan test opens one kind again for itself.
  void SetUp() override { exec(sql::Sql("UPDATE direct_scan SET complete=1")); }

  // Steps until the flush has nothing more; answers the revisions appended.
  std::vector<RevisionInfo> flush_all() {
    std::vector<RevisionInfo> appended;
    // The bound turns a flush that keeps asking for another step into a test failure instead of a
    // hang.
    for (int steps = 0; steps < 1000; ++steps) {
      auto step = flush_step(*store_);
      EXPECT_TRUE(step) << (step ? "" : step.error().detail);
      if (!step) break;
      // Taken before `more` is looked at, because the last step may carry a revision as well.
      if (step->entry) appended.push_back(*step->entry);
      if (!step->more) return appended;
    }
    ADD_FAILURE() << "the flush did not end";
    return appended;
  }
  // The stored bytes of a revision, its parts joined.
  std::string stored(const RevisionInfo& entry) {
    std::string out;
    // Parts are numbered from 0 without gaps, so the first missing number ends the revision. Each
    // part is opened with the binding of its own id and number.
    for (std::uint64_t part = 0;; ++part) {
      auto sealed = sql::query_row<sql::Bytes>(
          store_->db, sql::Sql("SELECT payload FROM direct_parts WHERE id=?1 AND part=?2"), {entry.id, part});
      if (!sealed) break;
      auto bytes = vault::open_payload(*store_->vault, part_binding(entry.id, part), std::get<0>(*sealed));
      EXPECT_TRUE(bytes);
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  RecordRevision body_of(const RevisionInfo& entry) {
    const std::string bytes = stored(entry);
    auto signed_revision = read_signed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(signed_revision);
    auto revision = read_revision(signed_revision->body);
    EXPECT_TRUE(revision);
    return *revision;
  }
};

TEST_F(FlushTest, AChangedRowBecomesASignedRevision) {
  put_column(kColumn, "Later");
  const auto appended = flush_all();
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(dirty(), "--\n");
  const std::string bytes = stored(appended[0]);
  // The id is the hash of the whole stored envelope, signature included, not of the body alone.
  EXPECT_EQ(sha256_hex(bytes), appended[0].id);

  auto signed_revision = read_signed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(signed_revision);
  auto identity = pairing::load_device_identity(*store_);
  ASSERT_TRUE(identity);
  const auto signature = core::text::decode_base64(signed_revision->signature);
  // The size must be checked here: the copy below fills a fixed array of 64 bytes.
  ASSERT_TRUE(signature && signature->size() == 64);
  Signature raw{};
  std::copy(signature->begin(), signature->end(), raw.begin());
  const auto& body = signed_revision->body;
  // The signature covers the body text exactly as it stands in the envelope, under the record
  // context. A body parsed and written again could differ in its bytes and fail.
  EXPECT_TRUE(verify_prehashed(identity->public_key(),
                               {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, kRecordContext, raw));

  const RecordRevision revision = body_of(appended[0]);
  EXPECT_EQ(revision.author, identity->endpoint_id());
  EXPECT_EQ(revision.kind, "task_columns");
  ASSERT_TRUE(revision.row && revision.row->payload);
  const auto payload = core::text::decode_base64(*revision.row->payload);
  ASSERT_TRUE(payload);
  // The title is not a plain column of the revision. It travels inside the base64 payload, so it
  // has to be decoded before it can be searched.
  EXPECT_NE(std::string(payload->begin(), payload->end()).find("\"Later\""), std::string::npos);
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_selected")}), appended[0].id + "\n--\n");
}

// The flush compares content, not the fact that a row was touched: two edits that end at the
// logged content append nothing, yet the dirty mark goes. A row marked with force=1 gets a
// revision with the same content, whose parent is the earlier one.
TEST_F(FlushTest, UnchangedContentIsClearedUnlessForced) {
  put_column(kColumn, "Later");
  const auto first = flush_all();
  ASSERT_EQ(first.size(), 1u);
  put_column(kColumn, "Soon");
  put_column(kColumn, "Later");  // back to what the log holds
  EXPECT_TRUE(flush_all().empty());
  EXPECT_EQ(dirty(), "--\n");

  exec(sql::Sql("INSERT INTO direct_dirty(kind,key,force) VALUES('task_columns',?1,1)"),
       {"[\"" + std::string(kColumn) + "\"]"});
  const auto forced = flush_all();
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(body_of(forced[0]).parents, std::vector<std::string>{first[0].id});
}

// A deletion is a revision without a row, placed over the head it removes. A record that has no
// head has nothing to delete, so its dirty mark is cleared without a revision.
TEST_F(FlushTest, ADeletedRowGetsANullRevisionOverItsHead) {
  put_column(kColumn, "Later");
  const auto first = flush_all();
  ASSERT_EQ(first.size(), 1u);
  exec(sql::Sql("DELETE FROM task_columns WHERE id=?1"), {kColumn});
  const auto deleted = flush_all();
  ASSERT_EQ(deleted.size(), 1u);
  const RecordRevision revision = body_of(deleted[0]);
  EXPECT_FALSE(revision.row);
  EXPECT_EQ(revision.parents, std::vector<std::string>{first[0].id});

  // Made and removed again before any flush: nothing to publish.
  const std::string other = "1c9e6679-7425-40de-944b-e07fc1f90ae7";
  put_column(other, "Brief");
  exec(sql::Sql("DELETE FROM task_columns WHERE id=?1"), {other});
  EXPECT_TRUE(flush_all().empty());
}

// A local edit takes as its parent the head this device had selected and replaces just that one.
// The concurrent head stays, so the record has two heads afterwards.
TEST_F(FlushTest, AnotherBranchKeepsItsHead) {
  put_column(kColumn, "Later");
  const auto first = flush_all();
  ASSERT_EQ(first.size(), 1u);
  // A concurrent head with other content, as a peer's revision would be.
  const std::string key = "[\"" + std::string(kColumn) + "\"]";
  // A log row and a head are enough here. There are no stored parts behind this id, so it must not
  // be passed to stored().
  exec(sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES(?1,'task_columns',?2,1,'other')"),
       {std::string(64, 'b'), key});
  exec(sql::Sql("INSERT INTO direct_heads VALUES('task_columns',?1,?2)"), {key, std::string(64, 'b')});
  put_column(kColumn, "Soon");
  const auto edit = flush_all();
  ASSERT_EQ(edit.size(), 1u);
  EXPECT_EQ(body_of(edit[0]).parents, std::vector<std::string>{first[0].id});
  const std::string other(64, 'b');
  // The edit's id is a hash and may sort before or after the row of b's, hence min and max.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_heads ORDER BY id")}),
            std::min(other, edit[0].id) + "\n" + std::max(other, edit[0].id) + "\n--\n");
}

TEST_F(FlushTest, ARecordingNoteWaitsWhileOthersGoOn) {
  const std::string note = create_recording();
  put_column(kColumn, "Later");
  // Drops whatever else the recording made dirty, leaving the note and the column.
  exec(sql::Sql("DELETE FROM direct_dirty WHERE kind<>'notes' AND kind<>'task_columns'"));
  auto step = flush_step(*store_);
  ASSERT_TRUE(step);
  ASSERT_TRUE(step->entry);
  EXPECT_TRUE(step->more);
  EXPECT_EQ(body_of(*step->entry).kind, "task_columns");
  // The waiting note must not count as more work. If it did, flush_all would run to its bound
  // while the recording lasts.
  EXPECT_TRUE(flush_all().empty());
  EXPECT_EQ(dirty(), "notes [\"" + note + "\"] 0\n--\n");
}

// 65 rows is one more than a batch, so the scan needs a second batch to finish.
TEST_F(FlushTest, TheScanMarksRowsThatWereThereBefore) {
  exec(sql::Sql("UPDATE direct_control SET importing=1"));
  for (int i = 0; i < 65; ++i) {
    // 24 characters of prefix, 12 digits and the terminating zero make 37.
    char id[37];
    std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-%012d", i);
    put_column(id, "Old");
  }
  exec(sql::Sql("UPDATE direct_control SET importing=0"));
  exec(sql::Sql("UPDATE direct_scan SET complete=0 WHERE kind='task_columns'"));
  auto scanned = scan_step(*store_);
  ASSERT_TRUE(scanned && *scanned);
  // The first batch stops at row 64 and leaves the last row unmarked.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT last_row||'' FROM direct_scan WHERE kind='task_columns'")}),
            "64\n--\n");
  // No further scan_step is called here: the flush publishes the 64 marked rows, then its own
  // steps scan and publish the 65th before it reports an end.
  EXPECT_EQ(flush_all().size(), 65u);
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT complete||'' FROM direct_scan WHERE kind='task_columns'")}),
            "1\n--\n");
}

TEST_F(FlushTest, CapturePriorityStopsTheStepAndKeepsTheRow) {
  put_column(kColumn, "Later");
  capture_priority::set(true);
  auto refused = flush_step(*store_);
  // Reset before the assertions, since a failing ASSERT returns at once and would leave the
  // priority set for later tests.
  capture_priority::set(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
  EXPECT_NE(dirty(), "--\n");
  EXPECT_EQ(flush_all().size(), 1u);
}

TEST_F(FlushTest, ARowThatCannotBeFlushedFailsOnlyTheStepThatReachesIt) {
  struct Case {
    const char* kind;
    const char* key;
    EngineError error;
  };
  // A kind that is not known, a key that is not JSON, and a key that is JSON but not an array.
  const Case cases[] = {
      {"retired_kind", R"(["7c9e6679-7425-40de-944b-e07fc1f90ae7"])", EngineError::InvalidConfig},
      {"task_columns", "not a key", EngineError::Json},
      {"task_columns", R"({"id":1})", EngineError::Json},
  };
  // The title changes in each round. With the same title the good row would match the log from the
  // second round on and be cleared without a revision.
  int title = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + std::string(" ") + c.key);
    exec(sql::Sql("DELETE FROM direct_dirty"));
    // The walk starts from the beginning again, so that it meets the bad row, inserted first,
    // before the good one.
    exec(sql::Sql("UPDATE direct_walk SET cursor=0 WHERE name='flush'"));
    exec(sql::Sql("INSERT INTO direct_dirty(kind,key) VALUES(?1,?2)"), {c.kind, c.key});
    put_column(kColumn, "Title " + std::to_string(++title));  // a good row behind the bad one

    auto failed = flush_step(*store_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().variant, c.error);
    // The walk has moved past the bad row: the next step flushes the good one.
    auto next = flush_step(*store_);
    ASSERT_TRUE(next) << next.error().detail;
    ASSERT_TRUE(next->entry);
    EXPECT_EQ(body_of(*next->entry).kind, "task_columns");
    // The bad row stays dirty after its failure; it is neither dropped nor allowed to block the
    // rows behind it.
    EXPECT_EQ(dirty(), std::string(c.kind) + " " + c.key + " 0\n--\n");
  }
}

// Takes priority at the first check of a step, then at the second, and so on until a step finishes
// before the chosen check is reached. Each interrupted step must leave an empty log and the row
// still dirty, wherever it was stopped.
TEST_F(FlushTest, CapturePriorityUndoesTheAppendButNotTheWalk) {
  put_column(kColumn, "Later");
  const std::string row = dump_rows(store_->db, {sql::Sql("SELECT rowid||'' FROM direct_dirty")});
  std::string last_failure_cursor;
  bool flushed = false;
  for (std::uint64_t check = 1; check < 50 && !flushed; ++check) {
    SCOPED_TRACE(check);
    // An earlier round may have moved the cursor past the row, and the next step has to meet it
    // again.
    exec(sql::Sql("UPDATE direct_walk SET cursor=0 WHERE name='flush'"));
    bool ran = false;
    capture_priority::testing::run_at_check(check, [&] {
      ran = true;
      capture_priority::set(true);
    });
    auto step = flush_step(*store_);
    capture_priority::testing::clear();
    capture_priority::set(false);
    // The hook did not run, so the step has fewer checks than `check` and nothing interrupted it:
    // it must succeed.
    if (!ran) {
      ASSERT_TRUE(step) << step.error().detail;
      flushed = step->entry.has_value();
      continue;
    }
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().variant, EngineError::CapturePriority);
    EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT count(*)||'' FROM direct_log")}), "0\n--\n");
    EXPECT_EQ(dirty(), "task_columns [\"" + std::string(kColumn) + "\"] 0\n--\n");
    // Overwritten in each round. Early checks may come before the walk has moved, so just the last
    // value is compared with the row's rowid.
    last_failure_cursor = dump_rows(store_->db, {sql::Sql("SELECT cursor||'' FROM direct_walk WHERE name='flush'")});
  }
  ASSERT_TRUE(flushed);
  // Priority taken at the last moment, after the revision was written and
  // before its commit: the revision is gone, the walk's move is kept.
  EXPECT_EQ(last_failure_cursor, row);
}

}  // namespace
}  // namespace zelvan::direct
