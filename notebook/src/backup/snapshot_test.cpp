/*
 * Takes snapshots of a live notebook and checks what the copy holds, what it leaves out, and that
 * an interrupted copy leaves no file. Each test fills a notebook in a temporary folder and calls
 * write_snapshot(); the copy is then read by opening it as a notebook of its own. Capture priority
 * is state outside the fixture, so a test that reserves it or plans a flip relies on a reset
 * before the next snapshot.
 */
#include "backup/snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "note_record/note_record.h"
#include "platform/random.h"
#include "schema/open.h"
#include "settings/settings_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan {
namespace {

namespace fs = std::filesystem;

using test_support::key_of;
using test_support::read_file;

// Lists every regular file, so a journal or log beside the snapshot would show up too. A folder
// that cannot be read gives an empty list instead of an error.
std::vector<fs::path> plain_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// A table name cannot be a bound parameter, so it is joined into the text; pass fixed names only.
// A failed query is reported and answers -1, which matches no expected count.
std::int64_t count_rows(sql::Connection& db, std::string_view table) {
  const std::string text = "SELECT count(*) FROM " + std::string(table);
  auto row = sql::query_row<std::int64_t>(db, sql::Sql::assembled(text), {});
  EXPECT_TRUE(row) << table;
  return row ? std::get<0>(*row) : -1;
}

// Every table whose rows a copy must not carry.
constexpr std::string_view kClearedTables[] = {
    "cloud_progress",     "cloud_outbox",     "cloud_incoming",  "cloud_incoming_parts", "cloud_seen",
    "cloud_records",      "cloud_record_parts", "cloud_apply_walk", "cloud_seen_walk",     "cloud_cleanup_walk",
    "cloud_garbage",      "assistant_receipts", "assistant_clients"};

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(base_ / "live");
    ASSERT_TRUE(store_);
  }
  // A failed assertion can leave a flip planned or priority reserved, so both are undone here
  // before the notebook closes.
  void TearDown() override {
    capture_priority::testing::clear();
    if (capture_priority::reserved()) capture_priority::set(false);
    store_.reset();
  }

  fs::path scratch() const { return store_->root / "scratch"; }

  // The payload is sealed under "note:" plus the id, and the same label is needed to open it
  // again. The assertions here end only this helper, not the test that called it.
  void add_note(const std::string& id, std::string_view text) {
    auto sealed = vault::seal_payload(*store_->vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES (?1, 1, ?2)"), {id, *sealed}));
  }

  // Enough incompressible audio that the copy takes many steps.
  void add_audio(const std::string& note_id) {
    // The recursion counts i from 0 to 199, giving 200 rows of 4096 random bytes, 819,200 bytes of
    // audio in all.
    ASSERT_TRUE(sql::execute(store_->db,
                             sql::Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<199) "
                                      "INSERT INTO audio SELECT ?1, i, randomblob(4096) FROM n"),
                             {note_id}));
  }

  // Puts exactly one row into each table of kClearedTables, so that finding none in the copy
  // proves something. A table added to that list needs a row here as well.
  void add_device_state() {
    ASSERT_TRUE(sql::execute_batch(
        store_->db,
        sql::Sql("INSERT INTO cloud_progress VALUES ('k', x'01');"
                 "INSERT INTO cloud_outbox(id,key_id,bytes,payload,ciphertext) VALUES ('o','k',1,x'01',x'02');"
                 "INSERT INTO cloud_incoming VALUES ('i',1,1,x'01');"
                 "INSERT INTO cloud_incoming_parts VALUES ('i',0,x'01');"
                 "INSERT INTO cloud_seen VALUES ('s','scope','icloud',1,x'01');"
                 "INSERT INTO cloud_records VALUES ('scope','r',1,x'01');"
                 "INSERT INTO cloud_record_parts VALUES ('scope','r',0,x'01');"
                 "INSERT INTO cloud_apply_walk VALUES ('scope',1);"
                 "INSERT INTO cloud_seen_walk VALUES ('scope',1);"
                 "INSERT INTO cloud_cleanup_walk VALUES ('scope',1);"
                 "INSERT INTO cloud_garbage(id,integration,key_id,pending,payload) VALUES ('g','icloud','k',1,x'01');"
                 "INSERT INTO assistant_clients VALUES ('c','hash',x'01');"
                 "INSERT INTO assistant_receipts VALUES ('c','r',x'01');")));
  }

  // The gate check that follows the last page of the copy: one at the
  // start, one before each step of 16 pages, one after the copy.
  std::uint64_t check_after_copy() {
    // Rounds the page count up to whole steps: 230 pages need (230 + 15) / 16 = 15 steps, so the
    // last check is number 17. The 16 must match the step size in write_snapshot(), and the count
    // is right only once all test data has been added.
    auto pages = sql::query_row<std::int64_t>(store_->db, sql::Sql("PRAGMA page_count"), {});
    EXPECT_TRUE(pages);
    return static_cast<std::uint64_t>((std::get<0>(*pages) + 15) / 16) + 2;
  }

  test_support::TempFolder base_{"snapshot"};
  std::unique_ptr<NotebookStore> store_;  // closed before the folder goes
};

TEST_F(SnapshotTest, CopyOpensWithTheSameKeyAndCarriesNoDeviceState) {
  const std::string note_id = *core::new_id();
  // A real note record: reopening the copy reads every note.
  note_record::NotebookNote note;
  note.capture.recording_id = *core::domain::parse_uuid(note_id);
  note.capture.state = note_record::ManifestState::Ready;
  note.title = "minutes of the meeting";
  const std::string record = *note_record::encode_note(note);
  add_note(note_id, record);
  add_audio(note_id);
  add_device_state();
  auto settings = store::load_settings(*store_);
  ASSERT_TRUE(settings);
  // Sets "lan" in the live settings first, since its absence from the copy would otherwise show
  // nothing.
  settings->lan = core::json::Value(core::json::Object{{"peer", "192.0.2.1"}});
  ASSERT_TRUE(store::save_settings(*store_, *settings));

  auto snapshot = backup::write_snapshot(*store_);
  ASSERT_TRUE(snapshot) << snapshot.error().detail;
  EXPECT_EQ(snapshot->parent_path(), scratch());
  EXPECT_EQ(snapshot->extension(), ".zelvan");
  EXPECT_TRUE(core::domain::parse_uuid(snapshot->stem().string()));
  // One file in rollback-journal mode: no log files beside it, and the
  // header's read and write versions say "legacy", not "WAL".
  EXPECT_EQ(plain_files_in(scratch()), std::vector<fs::path>{*snapshot});
  const std::string header = read_file(*snapshot).substr(0, 20);
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);

  // The live notebook keeps everything.
  for (std::string_view table : kClearedTables) EXPECT_EQ(count_rows(store_->db, table), 1) << table;
  // The snapshot drops "lan" from settings it loaded for itself, so the stored ones must still
  // have it.
  EXPECT_TRUE(store::load_settings(*store_)->lan);

  // The copy opens as a notebook of its own only with the same key.
  const fs::path elsewhere = base_ / "restored";
  fs::create_directories(elsewhere);
  // A notebook is opened by its folder, so the snapshot has to take the database's usual file name
  // there.
  fs::copy_file(*snapshot, elsewhere / "notebook.sqlite3");
  // The wrong key is tried first on the same file, so the opening that follows also shows that a
  // failed attempt leaves the copy usable.
  auto wrong_key = schema::open_notebook(elsewhere.string(), key_of(8), NotebookConfig{});
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().variant, EngineError::AuthenticationFailed);
  auto restored = schema::open_notebook(elsewhere.string(), key_of(7), NotebookConfig{});
  ASSERT_TRUE(restored) << restored.error().detail;
  sql::Connection& copy = (*restored)->db;

  // The rows travel sealed as they are, so the note opens under the same label with the key of the
  // live notebook.
  auto row = sql::query_row<sql::Bytes>(copy, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {note_id});
  ASSERT_TRUE(row);
  auto text = vault::open_payload(*(*restored)->vault, "note:" + note_id, std::get<0>(*row));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), record);
  EXPECT_EQ(count_rows(copy, "audio"), 200);
  for (std::string_view table : kClearedTables) EXPECT_EQ(count_rows(copy, table), 0) << table;
  // The copy's settings keep everything but this device's "lan".
  auto copied_settings = store::load_settings(**restored);
  ASSERT_TRUE(copied_settings) << copied_settings.error().detail;
  EXPECT_FALSE(copied_settings->lan);
  // One ordinary setting stands in for the rest, showing that the copy did not just fall back to
  // having no "lan".
  EXPECT_EQ(copied_settings->use_gpu, settings->use_gpu);
}

// The gate refuses before a scratch file is created, so here there is nothing to clean up.
TEST_F(SnapshotTest, RefusedWhileCaptureHoldsPriorityAndLeavesNoFile) {
  capture_priority::set(true);
  auto refused = backup::write_snapshot(*store_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
  EXPECT_TRUE(plain_files_in(scratch()).empty());
}

// Moves priority at chosen gate checks and expects each copy to stop and take its file with it.
TEST_F(SnapshotTest, GivesWayWhenPriorityMovesDuringTheCopy) {
  const std::string note_id = *core::new_id();
  add_note(note_id, "kept");
  add_audio(note_id);
  const std::uint64_t after_copy = check_after_copy();
  // At least 7 checks mean at least 5 steps, so check 5, which comes before the fourth step, falls
  // inside the copy with 48 pages already written.
  ASSERT_GT(after_copy, 6u);  // the copy really takes several steps

  // The check is counted from 1, where 1 is the check at the start of the snapshot; reserved is
  // the value that priority is set to at that point.
  struct Case {
    const char* name;
    std::uint64_t check;
    bool reserved;
  };
  const Case cases[] = {
      {"reserved before the first step", 2, true},
      {"reserved during the copy", 5, true},
      {"released during the copy", 5, false},  // the counter moves all the same
      {"reserved after the last page", after_copy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_priority::testing::flip_at_check(c.check, c.reserved);
    auto stopped = backup::write_snapshot(*store_);
    capture_priority::testing::clear();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().variant, EngineError::CapturePriority);
    EXPECT_TRUE(plain_files_in(scratch()).empty());
    // Priority left reserved would make the next case fail at its first check, before reaching the
    // point it is meant to test.
    if (capture_priority::reserved()) capture_priority::set(false);
  }

  // One check later than the last one the snapshot makes: it completes,
  // and the live notebook is whole after the interrupted copies.
  capture_priority::testing::flip_at_check(after_copy + 1, true);
  // The flip is planned for a check that is never reached. This also fixes the number of checks:
  // one more in write_snapshot() would stop this copy.
  auto completed = backup::write_snapshot(*store_);
  capture_priority::testing::clear();
  ASSERT_TRUE(completed) << completed.error().detail;
  // The single file is the completed snapshot; the four stopped ones left nothing behind.
  EXPECT_EQ(plain_files_in(scratch()).size(), 1u);
  EXPECT_EQ(count_rows(store_->db, "audio"), 200);
}

}  // namespace
}  // namespace zelvan
