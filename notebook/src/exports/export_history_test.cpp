/*
 * Exercises the export history against a real notebook in a temporary folder. The tests save
 * events through save_event, then alter the table with plain SQL or reopen the notebook, and check
 * what load_event and list_history make of the result. Events are built from small numbers that
 * set their id, title and times, so an expected row can be told from its number.
 */
#include "exports/export_history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "json/write.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::exports {
namespace {

using core::json::Value;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives distinct, repeatable ids: n is the last byte, and bytes 6 and 8 hold the version 4 and
// variant bits of a UUID. For n = 1 the id is 10000000-0000-4000-8000-000000000001.
Uuid numbered(std::uint8_t n) {
  Uuid id{};
  id[0] = 0x10;
  id[15] = n;
  id[6] = 0x40;
  id[8] = 0x80;
  return id;
}

ExportEvent event_of(std::uint8_t n, const Uuid& document, std::string state = "saved") {
  ExportEvent event;
  event.id = numbered(n);
  event.selection.document_id = document;
  event.selection.format = ExportFormat::Json;
  event.title = "Export " + std::to_string(n);
  event.file_name = "quadrel-x.json";
  event.created_at_ms = 100 + n;
  event.updated_at_ms = 100 + n;
  event.state = std::move(state);
  // A prepared event has no destination, which the reopening test relies on when it expects none
  // after the interruption.
  if (event.state != kPrepared) event.destination = "Downloads";
  return event;
}

class ExportHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = test_support::open_notebook(folder_.path()); }
  JsonResult history(std::optional<Uuid> document = std::nullopt, std::optional<std::int64_t> before = std::nullopt) {
    // The action takes the cursor first and the document second, the reverse of this helper's
    // parameters.
    return list_history(*store_, export_action::History{before, document}, *CaptureGate::begin(true));
  }
  // The old store is dropped before the folder is opened again, so the notebook is never open
  // twice. The new opening runs the migration and clears the scratch area.
  void reopen() {
    store_.reset();
    store_ = test_support::open_notebook(folder_.path());
  }

  test_support::TempFolder folder_{"export-history"};
  std::unique_ptr<NotebookStore> store_;
  const Uuid document_a_ = numbered(200);
  const Uuid document_b_ = numbered(201);
};

TEST_F(ExportHistoryTest, PagesOfFiftyCountUnreadableRowsAndGoOn) {
  // One row more than a page: the first listing reads events 51 down to 2, the second only event
  // 1.
  for (std::uint8_t n = 1; n <= 51; ++n) ASSERT_TRUE(save_event(*store_, event_of(n, document_a_)));
  // Row 40 gets the payload of row 41: sealed under another id, it no longer opens.
  ASSERT_TRUE(sql::execute(store_->db,
                           "UPDATE export_events SET payload=(SELECT payload FROM export_events WHERE id=?2) "
                           "WHERE id=?1",
                           {core::domain::format_uuid(numbered(40)), core::domain::format_uuid(numbered(41))}));
  EXPECT_EQ(load_event(*store_, numbered(40)).error().variant, EngineError::AuthenticationFailed);
  const auto first = history();
  ASSERT_TRUE(first);
  // Fifty rows were read, and event 40 among them does not load, which leaves 49 events and one
  // unreadable row.
  EXPECT_EQ(first->find("events")->as_array().size(), 49u);
  EXPECT_EQ(*first->find("unreadable"), Value(1));
  EXPECT_EQ(first->find("events")->as_array()[0].find("title")->as_string(), "Export 51");
  ASSERT_FALSE(first->find("next")->is_null());
  // The cursor is the rowid of event 2, the last row of the first page; "before" excludes it, so
  // Export 1 alone remains.
  const std::int64_t next = static_cast<std::int64_t>(first->find("next")->as_integer().magnitude);
  const auto second = history(std::nullopt, next);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->find("events")->as_array().size(), 1u);
  EXPECT_EQ(second->find("events")->as_array()[0].find("title")->as_string(), "Export 1");
  // One row is short of a full page, so the paging ends here.
  EXPECT_TRUE(second->find("next")->is_null());
}

TEST_F(ExportHistoryTest, AnOlderTableGainsItsDocumentColumnAndUnfinishedExportsAreInterrupted) {
  const ExportEvent prepared = event_of(1, document_a_, std::string(kPrepared));
  const ExportEvent other = event_of(2, document_b_);
  ASSERT_TRUE(save_event(*store_, prepared));
  ASSERT_TRUE(save_event(*store_, other));
  // The table as an older version made it: no document column.
  ASSERT_TRUE(sql::execute_batch(
      store_->db,
      "CREATE TABLE old_events AS SELECT id,created,state,payload FROM export_events; DROP TABLE export_events;"
      "CREATE TABLE export_events(id TEXT PRIMARY KEY,created INTEGER NOT NULL,state TEXT NOT NULL,payload BLOB "
      "NOT NULL); INSERT INTO export_events SELECT * FROM old_events; DROP TABLE old_events;"));
  // stale.md lies directly in the area and goes at the reopening, while inner and the file in it
  // stay, because clearing does not enter folders.
  std::filesystem::create_directories(scratch_exports_folder(*store_) / "inner");
  write_file(scratch_exports_folder(*store_) / "stale.md", "x");
  write_file(scratch_exports_folder(*store_) / "inner" / "kept.md", "x");
  reopen();
  EXPECT_FALSE(std::filesystem::exists(scratch_exports_folder(*store_) / "stale.md"));
  EXPECT_TRUE(std::filesystem::exists(scratch_exports_folder(*store_) / "inner" / "kept.md"));
  const auto interrupted = load_event(*store_, prepared.id);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->state, kInterrupted);
  // Still 101, the value event_of gave it: marking an event interrupted does not count as an
  // update.
  EXPECT_EQ(interrupted->updated_at_ms, prepared.updated_at_ms);
  EXPECT_FALSE(interrupted->destination);
  // The name pattern leaves out the index SQLite makes by itself for the text primary key.
  const auto indexes = sql::query_texts(store_->db, "SELECT name FROM sqlite_master WHERE type='index' AND "
                                                    "tbl_name='export_events' AND name LIKE 'export_event_%' ORDER BY name");
  ASSERT_TRUE(indexes);
  EXPECT_EQ(*indexes, (std::vector<std::string>{"export_event_document", "export_event_retention", "export_event_state"}));
  // The interrupted row was saved again with its document; the other waits for
  // "history", which fills it in and leaves it out of a listing for another document.
  const auto unfilled = [&] {
    return sql::query_texts(store_->db, "SELECT id FROM export_events WHERE document_id IS NULL");
  };
  EXPECT_EQ(unfilled()->size(), 1u);
  const auto for_a = history(document_a_);
  ASSERT_TRUE(for_a);
  ASSERT_EQ(for_a->find("events")->as_array().size(), 1u);
  EXPECT_EQ(*for_a->find("unreadable"), Value(0));
  EXPECT_TRUE(unfilled()->empty());
  // A second open changes nothing.
  reopen();
  EXPECT_EQ(load_event(*store_, prepared.id)->state, kInterrupted);
  // Event 2 got its document_id during the listing for document A, so the query now finds it by
  // its column.
  EXPECT_EQ(history(document_b_)->find("events")->as_array().size(), 1u);
}

TEST_F(ExportHistoryTest, ARowWhoseClearStateWasChangedNoLongerLoads) {
  ASSERT_TRUE(save_event(*store_, event_of(1, document_a_)));
  // Only the clear column changes; the sealed record still says saved, and load_event refuses the
  // pair.
  ASSERT_TRUE(sql::execute(store_->db, "UPDATE export_events SET state='prepared'"));
  EXPECT_EQ(load_event(*store_, numbered(1)).error().variant, EngineError::AuthenticationFailed);
  // An id that was never saved gives a different error from a row that fails its comparison.
  EXPECT_EQ(load_event(*store_, numbered(2)).error().variant, EngineError::NotFound);
  const auto listed = history();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed->find("unreadable"), Value(1));
}

}  // namespace
}  // namespace zelvan::exports
