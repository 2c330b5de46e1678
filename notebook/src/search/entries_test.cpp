#include "search/entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/attachment_text.h"
#include "documents/capture_sources.h"
#include "documents/testing/attachment_rows.h"
#include "mind_maps/map_store.h"
#include "recordings/notes.h"
#include "search/cache.h"
#include "speakers/speakers.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "tasks/task_store.h"
#include "text/digest.h"

namespace zelvan::entries {
namespace {

using core::domain::format_uuid;
using test_support::new_test_uuid;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_ / "nb");
    ASSERT_TRUE(store_);
    auto cache = search::open_cache(*store_);
    ASSERT_TRUE(cache) << cache.error().detail;
    cache_.emplace(std::move(*cache));
  }

  // Steps until the queue is empty and every scan complete.
  void drain() {
    for (int i = 0; i < 500; ++i) {
      auto step = index_step(*store_, *cache_);
      ASSERT_TRUE(step) << step.error().detail;
      const auto left = sql::query_texts(store_->db,
                                         "SELECT 'x' FROM search_dirty UNION ALL SELECT 'x' FROM search_scan "
                                         "WHERE complete=0");
      if (left->empty()) return;
    }
    FAIL() << "the queue never drained";
  }

  std::vector<std::string> cache_rows(sql::Sql query, sql::Params params = {}) {
    auto rows = sql::query_texts(*cache_, query, params);
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<std::string>{};
  }
  std::vector<std::string> errors() {
    return *sql::query_texts(store_->db, "SELECT kind||'/'||id FROM search_errors ORDER BY kind,id");
  }

  void store_document(const documents::Document& document) {
    const std::string text = *core::json::write(documents::document_to_value(document));
    auto sealed = vault::seal_payload(*store_->vault, documents::document_associated_data(document.id), bytes_of(text));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, "INSERT INTO documents VALUES(?1,?2,?3)",
                             {format_uuid(document.id), document.version, *sealed}));
  }

  test_support::TempFolder folder_{"entries"};
  std::unique_ptr<NotebookStore> store_;
  std::optional<sql::Connection> cache_;
};

struct PieceCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // start byte, length
};

class EntryWriterTest : public EntriesTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(EntryWriterTest, CutsAtCharactersWithOverlapAndSkipsBlankPieces) {
  const PieceCase& c = GetParam();
  EntrySpec spec;
  spec.source_kind = "tasks";
  spec.source_id = "t";
  const CaptureGate token = *CaptureGate::begin(true);
  ASSERT_TRUE(insert_entry(spec, *cache_, c.body, token));
  std::vector<std::string> expected;
  for (const auto& [start, length] : c.pieces) expected.push_back(c.body.substr(start, length));
  EXPECT_EQ(cache_rows("SELECT body FROM entries ORDER BY rowid"), expected);
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, EntryWriterTest,
    ::testing::Values(PieceCase{"Exactly8192", std::string(8192, 'a'), {{0, 8192}}},
                      PieceCase{"Over8192", std::string(8193, 'a'), {{0, 8192}, {7168, 1025}}},
                      PieceCase{"CutInsideACharacter", std::string(8191, 'a') + "\xc3\xa9" + "bbb",
                                {{0, 8191}, {7167, 1029}}},
                      PieceCase{"OnlyWhiteSpace", repeat(" \n\xe2\x80\x83", 10), {}},
                      PieceCase{"BlankMiddlePieceSkipped", "a" + std::string(20000, ' ') + "b",
                                {{0, 8192}, {14336, 5666}}},
                      PieceCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntriesTest, DocumentRowKeepsTagsLowerCasedAndTitleEntryCarriesThem) {
  documents::Document tagged;
  tagged.id = new_test_uuid();
  tagged.title = "Quarterly Plan";
  tagged.organization.tags = {"Team Budget", "\xc3\x84RGER"};
  tagged.organization.pinned = true;
  documents::Document blank;
  blank.id = new_test_uuid();
  blank.title = "  ";
  store_document(tagged);
  store_document(blank);
  drain();
  EXPECT_EQ(cache_rows("SELECT tags||'|'||pinned||'|'||title FROM documents WHERE id=?1", {format_uuid(tagged.id)}),
            std::vector<std::string>{"[\"team budget\",\"\xc3\xa4rger\"]|1|Quarterly Plan"});
  EXPECT_EQ(cache_rows("SELECT body FROM entries WHERE kind='title' AND source_id=?1", {format_uuid(tagged.id)}),
            std::vector<std::string>{"Quarterly Plan\nTeam Budget \xc3\x84RGER"});
  // A blank title without tags: the row, but no entry.
  EXPECT_EQ(cache_rows("SELECT id FROM documents WHERE id=?1", {format_uuid(blank.id)}).size(), 1u);
  EXPECT_TRUE(cache_rows("SELECT body FROM entries WHERE source_id=?1", {format_uuid(blank.id)}).empty());
}

TEST_F(EntriesTest, TaskBodyKeepsItsSpacesAndArchivedTasksGetNoEntry) {
  const CaptureGate gate = *CaptureGate::begin(false);
  for (const bool archived : {false, true}) {
    core::tasks::TaskRecord task;
    task.id = new_test_uuid();
    task.title = archived ? "Old chore" : "Buy milk";
    task.archived = archived;
    auto sealed = tasks::seal_task(*store_->vault, task, gate);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, "INSERT INTO tasks VALUES(?1,NULL,?2)", {format_uuid(task.id), *sealed}));
  }
  drain();
  EXPECT_EQ(cache_rows("SELECT body FROM entries WHERE kind='task'"), std::vector<std::string>{"Buy milk  "});
}

TEST_F(EntriesTest, DeletedSourceLosesItsEntriesAndRow) {
  documents::Document document;
  document.id = new_test_uuid();
  document.title = "Gone soon";
  store_document(document);
  drain();
  ASSERT_EQ(cache_rows("SELECT id FROM documents").size(), 1u);
  ASSERT_TRUE(sql::execute(store_->db, "DELETE FROM documents WHERE id=?1", {format_uuid(document.id)}));
  drain();
  EXPECT_TRUE(cache_rows("SELECT id FROM documents").empty());
  EXPECT_TRUE(cache_rows("SELECT body FROM entries").empty());
}

TEST_F(EntriesTest, MapTopicsAreIndexedUnlessArchivedOrStoredUnderAnotherDocument) {
  documents::Document first;
  first.id = new_test_uuid();
  documents::Document second;
  second.id = new_test_uuid();
  store_document(first);
  store_document(second);
  const auto store_node = [&](const std::string& text, bool archived, const documents::Document& row_document) {
    core::mindmap::MapNode node;
    node.id = new_test_uuid();
    node.document_id = first.id;
    node.text = text;
    if (archived) node.archive_group = new_test_uuid();
    auto sealed = mindmap::seal_node(*store_->vault, node);
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(sql::execute(store_->db, "INSERT INTO map_nodes VALUES(?1,?2,?3)",
                             {sealed->id, format_uuid(row_document.id), sealed->payload}));
    return sealed->id;
  };
  const std::string live = store_node("Launch plan", false, first);
  store_node("Old idea", true, first);
  const std::string moved = store_node("Moved topic", false, second);
  drain();
  EXPECT_EQ(cache_rows("SELECT body||'|'||anchor||'|'||document_id FROM entries WHERE kind='mind_map'"),
            std::vector<std::string>{"Launch plan|" + live + "|" + format_uuid(first.id)});
  EXPECT_EQ(errors(), std::vector<std::string>{"map_nodes/" + moved});
}

// Of a recording: the segments of its current (last) transcript, its newest
// generated notes and its newest own note, under its document.
TEST_F(EntriesTest, RecordingGivesItsCurrentTranscriptNewestNotesAndNewestEdit) {
  auto note = capture_sources::create_note(*store_, "Team sync", 1000, std::nullopt);
  ASSERT_TRUE(note) << note.error().detail;
  note->capture.state = note_record::ManifestState::Ready;
  const auto bundle = [](std::vector<std::string> texts) {
    note_record::TranscriptBundle out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      note_record::TranscriptSegment segment;
      segment.id = new_test_uuid();
      segment.start_ms = i * 1000;
      segment.end_ms = i * 1000 + 900;
      segment.text = texts[i];
      out.segments.push_back(segment);
    }
    return out;
  };
  note->transcripts = {bundle({"old words"}), bundle({"hello there", "  "})};
  note_record::Generation older;
  older.draft.title = "Older notes";
  note_record::Generation newer;
  newer.id = new_test_uuid();
  newer.draft.title = "Sync notes";
  note_record::DraftAction action;
  action.task = "Call Ana";
  newer.draft.actions.push_back(action);
  note->generations = {older, newer};
  note_record::UserNoteRevision first_edit;
  first_edit.body_markdown = "first draft";
  note_record::UserNoteRevision last_edit;
  last_edit.id = new_test_uuid();
  last_edit.body_markdown = "my own words";
  note->edits = {first_edit, last_edit};
  ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  const std::string recording = format_uuid(note->capture.recording_id);
  auto link = sql::query_texts(store_->db, "SELECT document_id FROM document_recordings WHERE recording_id=?1",
                               {recording});
  ASSERT_TRUE(link);
  if (link->empty()) {
    documents::Document document;
    document.id = new_test_uuid();
    store_document(document);
    ASSERT_TRUE(sql::execute(store_->db, "INSERT INTO document_recordings VALUES(?1,?2)",
                             {recording, format_uuid(document.id)}));
    link = sql::query_texts(store_->db, "SELECT document_id FROM document_recordings WHERE recording_id=?1",
                            {recording});
  }
  drain();
  EXPECT_EQ(cache_rows("SELECT kind||'|'||body||'|'||coalesce(start_ms,'-')||'|'||document_id FROM entries "
                       "WHERE source_kind='notes' AND source_id=?1 ORDER BY rowid",
                       {recording}),
            (std::vector<std::string>{"transcript|hello there|0|" + link->front(),
                                      "summary|Sync notes|-|" + link->front(),
                                      "summary|Call Ana  |-|" + link->front(),
                                      "personal|my own words|-|" + link->front()}));
  // Without its link the recording has no entries.
  ASSERT_TRUE(sql::execute(store_->db, "DELETE FROM document_recordings WHERE recording_id=?1", {recording}));
  drain();
  EXPECT_TRUE(cache_rows("SELECT body FROM entries WHERE source_kind='notes'").empty());
}

// A text attachment is streamed chunk by chunk: characters cut by a chunk
// boundary are kept whole, and every piece is valid text.
TEST_F(EntriesTest, TextAttachmentIsStreamedAcrossChunkBoundaries) {
  const std::string text = "start " + repeat("Gr\xc3\xbc\xc3\x9f" "e ", 3000) + " finish";
  const auto stored = test_support::finished_attachment(bytes_of(text), 4099, "notes.TXT", "application/octet-stream");
  test_support::store_attachment(*store_, stored);
  drain();
  EXPECT_TRUE(errors().empty());
  const auto bodies = cache_rows("SELECT body FROM entries WHERE source_kind='note_blocks' ORDER BY rowid");
  ASSERT_GE(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], "notes.TXT");
  EXPECT_EQ(bodies[1].substr(0, 6), "start ");
  EXPECT_EQ(bodies.back().substr(bodies.back().size() - 7), " finish");
  for (const std::string& body : bodies) EXPECT_LE(body.size(), kPieceBytes);
}

// Speaker turns of the revision in force become entries named by their
// speaker; a turn whose speaker has no name gives none.
TEST_F(EntriesTest, SpeakerTurnsOfTheCurrentRevisionAreIndexedByName) {
  auto note = capture_sources::create_note(*store_, "Call", 1000, std::nullopt);
  ASSERT_TRUE(note) << note.error().detail;
  const std::string recording = format_uuid(note->capture.recording_id);
  documents::Document document;
  document.id = new_test_uuid();
  store_document(document);
  ASSERT_TRUE(sql::execute(store_->db, "INSERT OR IGNORE INTO document_recordings VALUES(?1,?2)",
                           {recording, format_uuid(document.id)}));
  speakers::SpeakerRevision revision;
  revision.id = format_uuid(new_test_uuid());
  revision.recording_id = recording;
  revision.source = "model";
  revision.model_id = "diar";
  revision.speakers = {{"s-ann", "Ann Lee"}};
  revision.turns = {{"t1", 0, 900, "s-ann", std::nullopt}, {"t2", 1000, 1500, "s-nameless", std::nullopt}};
  ASSERT_TRUE(speakers::save_revision(*store_, revision, /*activate=*/true, /*pinned=*/false));
  drain();
  EXPECT_EQ(cache_rows("SELECT body||'|'||anchor||'|'||start_ms||'|'||end_ms FROM entries WHERE kind='speaker'"),
            std::vector<std::string>{"Ann Lee|speaker:" + revision.id + ":t1:s-ann|0|900"});
}

// Each extracted page of a file attachment is an entry anchored at its page.
TEST_F(EntriesTest, ExtractedPagesOfAFileAreIndexedByPage) {
  const std::string pdf = "%PDF-1.4 not really";
  const auto stored = test_support::finished_attachment(bytes_of(pdf), 64, "scan.pdf", "application/pdf");
  test_support::store_attachment(*store_, stored);
  drain();
  attachment_extraction::AttachmentText text;
  text.asset_id = stored.record.id;
  text.document_id = stored.block.document_id;
  text.block_id = stored.block.id;
  text.sha256 = core::text::sha256_hex(pdf);
  text.total_pages = 2;
  text.complete = true;
  for (std::uint32_t page = 1; page <= 2; ++page) {
    text.pages.push_back({attachment_extraction::page_id(text.asset_id, page), page,
                          page == 1 ? "first page words" : "second page words", "poppler_text"});
  }
  auto gate = CaptureGate::begin(/*deferrable=*/true);
  ASSERT_TRUE(gate);
  auto saved = attachment_extraction::store_attachment_text(*store_, text, *gate);
  ASSERT_TRUE(saved) << saved.error().detail;
  drain();
  const std::string asset = format_uuid(stored.record.id);
  EXPECT_EQ(cache_rows("SELECT body||'|'||anchor FROM entries WHERE anchor LIKE 'attachment:%' ORDER BY rowid"),
            (std::vector<std::string>{"first page words|attachment:" + asset + ":1",
                                      "second page words|attachment:" + asset + ":2"}));
  EXPECT_TRUE(errors().empty());
}

struct DamagedTextCase {
  const char* name;
  std::string text;
  bool drop_last_chunk;
  std::vector<std::string> bodies;  // of the block; none when it is unreadable
  bool unreadable;
};

class DamagedTextTest : public EntriesTest, public ::testing::WithParamInterface<DamagedTextCase> {};

TEST_P(DamagedTextTest, BlockIsUnreadableOrKeepsOnlyItsFileName) {
  const DamagedTextCase& c = GetParam();
  auto stored = test_support::finished_attachment(bytes_of(c.text), 4, "a.md", "text/markdown");
  if (c.drop_last_chunk) stored.chunks.pop_back();
  test_support::store_attachment(*store_, stored);
  drain();
  const std::string block = format_uuid(stored.block.id);
  EXPECT_EQ(cache_rows("SELECT body FROM entries WHERE source_id=?1 ORDER BY rowid", {block}), c.bodies);
  EXPECT_EQ(errors(), c.unreadable ? std::vector<std::string>{"note_blocks/" + block} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DamagedTextTest,
    ::testing::Values(DamagedTextCase{"HoldsNul", std::string("ab\0cd", 5), false, {}, true},
                      DamagedTextCase{"NotUtf8", "ab\xff\xfe" "cd", false, {}, true},
                      DamagedTextCase{"EndsInsideACharacter", "abc\xc3", false, {}, true},
                      DamagedTextCase{"ChunksMissing", "abcdefgh", true, {"a.md"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvan::entries
