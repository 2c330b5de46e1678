/*
 * Exercises the direct tables through real SQL writes against a notebook from the fixture. Most
 * tests change rows, then compare a text dump of the queue or the change token before and after,
 * so they cover the triggers as well as the C++ functions. In the dumps a queue row reads as kind,
 * key and force, and a line of two dashes ends each query's output.
 */
#include "direct/direct_store.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "direct/rows.h"
#include "direct/testing/direct_fixture.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "recordings/testing/capture_fixture.h"
#include "text/base64.h"

namespace zelvan::direct {
namespace {

using test_support::dump_rows;
using test_support::kColumn;
using test_support::kDocument;
using test_support::kTask;

class DirectStoreTest : public test_support::DirectFixture {};

// An empty string passes too, so the length has to be checked separately.
bool lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(DirectStoreTest, OpeningMakesTheTablesAndANewTokenEachTime) {
  const std::string first = token();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_TRUE(lower_hex(first));
  // These values differ from the defaults, so a reopen that reset the scan or the walk would show
  // up in the dump below.
  exec(sql::Sql("UPDATE direct_scan SET last_row=9,complete=1 WHERE kind='notes'"));
  exec(sql::Sql("UPDATE direct_walk SET cursor=5 WHERE name='flush'"));
  reopen();
  EXPECT_NE(token(), first);
  const std::string state =
      dump_rows(store_->db, {sql::Sql("SELECT importing||'' FROM direct_control"),
                             sql::Sql("SELECT name||' '||cursor FROM direct_walk ORDER BY name"),
                             sql::Sql("SELECT last_row||' '||complete FROM direct_scan WHERE kind='notes'")});
  // In order: importing is still 0, the flush walk stayed at 5 beside an untouched project walk,
  // and the scan of notes kept row 9 and its complete flag.
  EXPECT_EQ(state, "0\n--\nflush 5\nproject 0\n--\n9 1\n--\n");
  // One scan row per synced table this notebook has, in any case never more.
  auto scans = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT count(*) FROM direct_scan"), {});
  ASSERT_TRUE(scans);
  std::int64_t present = 0;
  for (const rows::SyncedKind& kind : rows::synced_kinds()) {
    auto exists = sql::query_row<bool>(
        store_->db, sql::Sql("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"),
        {kind.table.name});
    ASSERT_TRUE(exists);
    present += std::get<0>(*exists) ? 1 : 0;
  }
  EXPECT_EQ(std::get<0>(*scans), present);
}

TEST_F(DirectStoreTest, AQueueWithoutForceGetsItBack) {
  // Builds the queue in a form without the force column and leaves one row waiting, so that the
  // reopen has to add the column and keep the row with force 0.
  exec(sql::Sql("DROP TABLE direct_dirty"));
  exec(sql::Sql("CREATE TABLE direct_dirty(kind TEXT NOT NULL,key TEXT NOT NULL,PRIMARY KEY(kind,key))"));
  exec(sql::Sql("INSERT INTO direct_dirty VALUES('notes','[\"a\"]')"));
  reopen();
  EXPECT_EQ(dirty(), "notes [\"a\"] 0\n--\n");
  reopen();  // the column is there now: nothing to add
  EXPECT_EQ(dirty(), "notes [\"a\"] 0\n--\n");
}

TEST_F(DirectStoreTest, ChangesAreCapturedOncePerRecordAndTouchTheirDocument) {
  put_document(kDocument);
  const std::string before = token();
  // Fires two triggers: one queues the task itself with force 0, the other raises the document
  // already queued by put_document to force 1. The update that follows hits the same task key and
  // adds no second row.
  exec(sql::Sql("INSERT INTO tasks VALUES(?1,?2,x'00')"), {kTask, kDocument});
  EXPECT_NE(token(), before);
  exec(sql::Sql("UPDATE tasks SET payload=x'01' WHERE id=?1"), {kTask});
  const std::string document_key = "[\"" + std::string(kDocument) + "\"]";
  const std::string task_key = "[\"" + std::string(kTask) + "\"]";
  // The document was dirty (force 0) before its task touched it.
  EXPECT_EQ(dirty(), "documents " + document_key + " 1\ntasks " + task_key + " 0\n--\n");

  // A task of no document touches nothing.
  exec(sql::Sql("DELETE FROM direct_dirty"));
  // The touch condition looks at the new document_id, which is NULL here, so the document the task
  // has just left is not queued either.
  exec(sql::Sql("UPDATE tasks SET document_id=NULL WHERE id=?1"), {kTask});
  exec(sql::Sql("UPDATE tasks SET payload=x'02' WHERE id=?1"), {kTask});
  EXPECT_EQ(dirty(), "tasks " + task_key + " 0\n--\n");
}

// The expected dump shows that a key holds the key columns and nothing else: document_recordings
// is keyed by the recording alone, without the document it points to, and audio by recording and
// part, where the part stays a JSON number. Clearing the queue after each preparation leaves just
// the two rows under test.
TEST_F(DirectStoreTest, KeysAreTheKeyColumnsOnly) {
  const std::string note = create_recording();
  exec(sql::Sql("DELETE FROM direct_dirty"));
  put_document(kDocument);
  exec(sql::Sql("DELETE FROM direct_dirty"));
  exec(sql::Sql("INSERT INTO document_recordings VALUES(?1,?2) ON CONFLICT(recording_id) DO UPDATE SET "
                "document_id=excluded.document_id"),
       {note, kDocument});
  exec(sql::Sql("INSERT INTO audio VALUES(?1,7,x'00')"), {note});
  EXPECT_EQ(dirty(), "document_recordings [\"" + note + "\"] 0\naudio [\"" + note + "\",7] 0\n--\n");
}

// With importing=1 a write to a synced table must neither queue a row nor renew the token. The
// second half uses direct_log and device_peers, whose triggers do not look at that flag.
TEST_F(DirectStoreTest, ImportedRowsAndTheirTokenStayQuiet) {
  exec(sql::Sql("UPDATE direct_control SET importing=1"));
  const std::string before = token();
  put_column(kColumn, "Later");
  EXPECT_EQ(token(), before);
  EXPECT_EQ(dirty(), "--\n");
  exec(sql::Sql("UPDATE direct_control SET importing=0"));

  // The log and the peers renew the token whatever the flag.
  exec(sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES('i','notes','[]',1,'h')"));
  EXPECT_NE(token(), before);
  const std::string after_log = token();
  exec(sql::Sql("INSERT INTO device_peers VALUES('e',x'00')"));
  EXPECT_NE(token(), after_log);
}

// Goes through the journal and finish commands rather than plain SQL, which shows that the
// triggers also catch what the recording code writes.
TEST_F(DirectStoreTest, AFinishedRecordingLeavesItsRowsDirty) {
  const std::string note = create_recording();
  const std::string pcm = core::text::encode_base64(test_support::pcm_part(640, 0));
  ASSERT_TRUE(capture_journal::append_command(*store_, note, 0, 0, pcm));
  ASSERT_TRUE(recordings::finish_command(*store_, note));
  const std::string found = dirty();
  const std::string key = "[\"" + note + "\"]";
  // Rows are searched for one by one, since the queue may hold others. The notes entry ends after
  // the key, so its force value is left open, while the other two must have force 0.
  for (const std::string& row : {"notes " + key + " ", "document_recordings " + key + " 0",
                                 "audio [\"" + note + "\",0] 0"}) {
    EXPECT_NE(found.find(row), std::string::npos) << row << " in " << found;
  }
  EXPECT_NE(found.find("documents "), std::string::npos) << found;
}

TEST_F(DirectStoreTest, TheHintTellsPendingWorkAndYieldsToCapture) {
  auto hint = read_change_hint(*store_);
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->pending);  // the first scans are not done yet
  // Ends the scans by hand; with the queue and the pending entries empty, nothing else keeps the
  // hint pending.
  exec(sql::Sql("UPDATE direct_scan SET complete=1"));
  hint = read_change_hint(*store_);
  ASSERT_TRUE(hint);
  EXPECT_FALSE(hint->pending);
  auto again = read_change_hint(*store_);
  EXPECT_EQ(again->token, hint->token);
  ASSERT_TRUE(renew_change_token(*store_));
  EXPECT_NE(read_change_hint(*store_)->token, hint->token);

  capture_priority::set(true);
  auto refused = read_change_hint(*store_);
  // Priority is given back before the assertions, because a failing ASSERT leaves the test at once
  // and would keep it set for the tests that follow.
  capture_priority::set(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
}

TEST_F(DirectStoreTest, HeadsAreListedUpTo256) {
  // Ids run from 1000 to 1256, all of four digits, so their text order equals their numeric order.
  // The log row goes in first because direct_heads refers to it. At i=255 there are 256 heads and
  // the list still succeeds; the last round adds the one too many.
  for (int i = 0; i < 257; ++i) {
    const std::string id = std::to_string(1000 + i);
    exec(sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES(?1,'notes','[]',1,'h')"), {id});
    exec(sql::Sql("INSERT INTO direct_heads VALUES('notes','[]',?1)"), {id});
    if (i == 255) {
      auto all = list_heads(*store_, "notes", "[]");
      ASSERT_TRUE(all);
      EXPECT_EQ(all->size(), 256u);
      EXPECT_EQ(all->front(), "1000");
    }
  }
  auto refused = list_heads(*store_, "notes", "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::ObjectTooLarge);
}

}  // namespace
}  // namespace zelvan::direct
