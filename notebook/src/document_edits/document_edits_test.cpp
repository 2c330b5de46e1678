/*
 * These tests drive listing, moving and filing of documents against a real notebook opened in a
 * temporary folder, and compare the answers with the stored rows. The fixture writes blocks,
 * folders and filings straight to the tables, so a test can reach states that the public calls
 * refuse, such as a document filed in a deleted folder. Several tests then change sealed payloads
 * or version columns through SQL, and check that records kept in memory on the notebook never
 * answer for a row that has changed. The capture priority is state outside the notebook: tests set
 * it to steer or stop a listing, and it is cleared after each test.
 */
#include "document_edits/document_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "documents/capture_sources.h"
#include "documents/folders.h"
#include "json/write.h"
#include "recordings/testing/capture_fixture.h"
#include "sql/transaction.h"
#include "store/testing/kept_rows.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::document_edits {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using test_support::error_of;

// Each test starts with one unfiled document, "Page", created at time 10. The helpers write rows
// directly and leave the rest of the notebook as it was: putting a block in, for instance, does
// not give its document a new version, which lets a test count the versions that the tested call
// itself stores.
class DocumentEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    // A fatal failure here makes the test framework skip the test body, so no test runs with a
    // null store or an unset document id.
    ASSERT_NE(store_, nullptr);
    auto document = documents::create_document(*store_, "Page", 10, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
  }
  // The framework runs this even when a test stopped at a fatal assertion, so a priority that was
  // set and not yet taken back does not reach the next test.
  void TearDown() override { capture_priority::testing::clear(); }

  // A block stored at `position` with the given record, bypassing the
  // append rule.
  Uuid put_block(std::int64_t position, Value data = Value::object(), std::string kind = "text",
                 std::optional<Uuid> id = std::nullopt, const Uuid* document = nullptr) {
    NoteBlock block;
    // A caller passes its own id when the id matters, as for an audio block that shares the id of
    // its document; otherwise a new one is made.
    block.id = id ? *id : *core::domain::parse_uuid(*core::new_id());
    block.document_id = document != nullptr ? *document : document_;
    block.position = position;
    block.kind = std::move(kind);
    block.data = std::move(data);
    // Sealing reads the block, so it comes after all the fields are set; the row is then inserted
    // from the same block and those sealed bytes.
    auto sealed = documents::seal_note_block(*store_, block);
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(documents::insert_note_block_row(store_->db, block, *sealed));
    return block.id;
  }
  // One line for each block row, lowest position first, with the sealed payload in hex. Equal text
  // before and after a call therefore means that no block was rewritten, not even with the same
  // content sealed anew.
  std::string rows() {
    return test_support::dump_rows(
        store_->db, {sql::Sql("SELECT id||'|'||position||'|'||version||'|'||hex(payload) FROM note_blocks "
                              "ORDER BY position,id")});
  }
  // A notebook folder stored as it is, live or deleted.
  Uuid stored_folder(const std::string& name, bool deleted) {
    notebooks::NotebookFolder folder;
    folder.id = *core::domain::parse_uuid(*core::new_id());
    folder.name = name;
    folder.deleted = deleted;
    const std::string text = *core::json::write(notebooks::folder_to_value(folder));
    // The payload is sealed with associated data made from the folder's id, so the same id has to
    // go into the row below for the folder to read back.
    auto sealed = vault::seal_payload(*store_->vault, notebooks::folder_associated_data(folder.id),
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notebook_folders VALUES (?1,1,?2)"),
                             {format_uuid(folder.id), *sealed}));
    return folder.id;
  }
  // Files document `id` in `folder` as it is, whatever the folder.
  void file(const Uuid& id, const Uuid& folder) {
    auto document = documents::load_document(*store_, id);
    ASSERT_TRUE(document);
    // The folder is set before the next version is made, because the row is updated from both the
    // changed document and that version.
    document->organization.notebook_id = folder;
    auto next = documents::next_document_version(*store_, *document, 30);
    ASSERT_TRUE(next);
    ASSERT_TRUE(documents::update_document_row(store_->db, *document, *next));
  }
  // Positions come in listing order, so comparing them checks the order of the blocks as well as
  // the numbers.
  std::vector<std::int64_t> positions() {
    std::vector<std::int64_t> out;
    auto blocks = documents::list_note_blocks(*store_, document_, false);
    EXPECT_TRUE(blocks);
    for (const NoteBlock& block : *blocks) out.push_back(block.position);
    return out;
  }

  // Declared before the store on purpose of lifetime: members are destroyed in reverse order, so
  // the store goes before the folder that holds its files.
  test_support::TempFolder folder_{"document-edits"};
  std::unique_ptr<NotebookStore> store_;
  Uuid document_{};
};

// Moving c before b needs a whole number between 0 and 1, and there is none, so the document is
// renumbered in steps of 1024: a stays at 0, c goes from 2 to 1024 and b from 1 to 2048.
TEST_F(DocumentEditsTest, RenumbersOnlyWithoutRoomAndRewritesOnlyChangedRows) {
  const Uuid a = put_block(0);
  const Uuid b = put_block(1);
  const Uuid c = put_block(2);
  const std::string before = rows();
  auto moved = move_block(*store_, c, b, 20);
  ASSERT_TRUE(moved) << moved.error().detail;
  auto order = documents::list_block_ids(*store_, document_);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<Uuid>{a, c, b}));
  EXPECT_EQ(positions(), (std::vector<std::int64_t>{0, 1024, 2048}));
  // The block already at 0 keeps its row byte for byte.
  const std::string first = before.substr(0, before.find('\n'));
  // Block a has the lowest position, so its row is the first line of the earlier dump. Finding
  // that line again, payload included, shows that the renumbering did not seal or store it anew.
  EXPECT_NE(rows().find(first), std::string::npos);
  auto document = documents::load_document(*store_, document_);
  ASSERT_TRUE(document);
  // Two block rows changed, yet the document went from version 1 to 2, one step for the whole
  // move, and took the move's time.
  EXPECT_EQ(document->version, 2u);
  EXPECT_EQ(document->updated_at_unix_ms, 20);
}

// Between -3 and 0 the midpoint is -1.5. Rounding toward zero gives -1, where rounding down would
// give -2, so the negative neighbour is what makes the test tell the two apart.
TEST_F(DocumentEditsTest, MidpointsRoundTowardZero) {
  put_block(-3);
  const Uuid b = put_block(0);
  const Uuid c = put_block(1024);
  const std::string before = rows();
  // Moving the last block to the end has nothing to change: it is answered with its old position
  // and the rows stay byte for byte the same.
  auto same = move_block(*store_, c, std::nullopt, 1);  // already last
  ASSERT_TRUE(same);
  EXPECT_EQ(same->position, 1024);
  EXPECT_EQ(rows(), before);
  auto moved = move_block(*store_, c, b, 1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->position, -1);
  EXPECT_EQ(moved->version, 1u);
}

// Both blocks sit at position 0 and name the same recording, whose id is also the document's id.
// One of them carries that id as its block id as well, the other a new one.
TEST_F(DocumentEditsTest, TheInitialAudioBlockIsShownOnce) {
  // A single recording's document whose initial block was stored twice.
  const Uuid shared = document_;
  Value data = Value::object();
  data.set("recording_id", format_uuid(shared));
  const Uuid first = put_block(0, data, "audio", shared);
  put_block(0, data, "audio");
  auto active = documents::list_note_blocks(*store_, document_, false);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  // This holds when the block shown is the one with the shared id, or the other one with a smaller
  // id.
  EXPECT_EQ(active->front().id, std::min(first, active->front().id));
}

TEST_F(DocumentEditsTest, ADeletedFolderCountsAsUnfiled) {
  const Uuid folder = stored_folder("Old", true);
  // Creating a document in a deleted folder is refused, which is why the document is filed below
  // by writing its row directly.
  EXPECT_EQ(error_of(documents::create_document(*store_, "Filed", 1, folder)), EngineError::Conflict);

  // Filed while the folder was live, then the folder was deleted.
  file(document_, folder);

  documents::LibraryFilter unfiled;
  unfiled.unfiled = true;
  auto listed = list_documents(*store_, "", unfiled);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The row still names the deleted folder; the listing takes it out of the answer, so the
  // document matches the unfiled filter and, further down, not the filter for that folder.
  EXPECT_FALSE(listed->front().organization.notebook_id);
  documents::LibraryFilter in_folder;
  in_folder.notebook_id = folder;
  listed = list_documents(*store_, "", in_folder);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto shown = documents::load_document_recordings(*store_, document_);
  ASSERT_TRUE(shown);
  // Nothing but the folder was set: the organization is shown as the default.
  EXPECT_EQ(shown->find("document")->find("organization"), nullptr);
}

// Each notebook is read once for the listing, whatever the number of its
// notes: each filter lists the notes of a live notebook with it, those of a
// deleted one as unfiled, and those of one not found with its id.
TEST_F(DocumentEditsTest, EachFilterListsItsNotesOfManyInANotebook) {
  const Uuid live = stored_folder("Live", false);
  const Uuid gone = stored_folder("Gone", true);
  // An id that no folder row has, unlike the deleted folder, whose row is still there. The two are
  // told apart: this id stays visible on its notes, the deleted one does not.
  const Uuid missing = *core::domain::parse_uuid(*core::new_id());
  std::map<Uuid, std::vector<Uuid>> in;
  for (const Uuid& folder : {live, gone, missing}) {
    for (int i = 0; i < 3; ++i) {
      auto made = documents::create_document(*store_, "Note", 20, std::nullopt);
      ASSERT_TRUE(made);
      file(made->id, folder);
      in[folder].push_back(made->id);
    }
  }
  // The cases check which notes are listed, not their order. The ids are taken by value, so
  // sorting leaves the lists of the case untouched.
  const auto sorted = [](std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Unfiled covers two kinds of note: the three in the deleted folder and the fixture's document,
  // which was never filed, four in all.
  std::vector<Uuid> unfiled = in[gone];
  unfiled.push_back(document_);
  struct Case {
    const char* name;
    documents::LibraryFilter filter;
    std::vector<Uuid> listed;
    std::optional<Uuid> shown_in;
  };
  documents::LibraryFilter none;
  documents::LibraryFilter only_unfiled;
  only_unfiled.unfiled = true;
  const auto of = [](const Uuid& folder) {
    documents::LibraryFilter filter;
    filter.notebook_id = folder;
    return filter;
  };
  const Case cases[] = {
      {"live", of(live), in[live], live},
      {"deleted", of(gone), {}, std::nullopt},
      {"not found", of(missing), in[missing], missing},
      {"unfiled", only_unfiled, unfiled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list_documents(*store_, "", c.filter);
    ASSERT_TRUE(listed);
    std::vector<Uuid> ids;
    for (const documents::Document& document : *listed) {
      ids.push_back(document.id);
      EXPECT_EQ(document.organization.notebook_id, c.shown_in);
    }
    EXPECT_EQ(sorted(ids), sorted(c.listed));
  }
  auto every = list_documents(*store_, "", none);
  ASSERT_TRUE(every);
  // Three folders with three notes each, and the fixture's own document: 3 * 3 + 1 = 10. Without a
  // filter no note is left out, whatever the state of its folder.
  ASSERT_EQ(every->size(), 10u);
  for (const documents::Document& document : *every) {
    const auto filed = std::find_if(in.begin(), in.end(), [&](const auto& folder) {
      return std::count(folder.second.begin(), folder.second.end(), document.id) != 0;
    });
    // The fixture's document is in none of the lists, so it is expected without a folder, as are
    // the notes of the deleted one; the others show the folder they were filed in.
    const std::optional<Uuid> shown =
        filed == in.end() || filed->first == gone ? std::nullopt : std::optional<Uuid>(filed->first);
    EXPECT_EQ(document.organization.notebook_id, shown);
  }
}

// The records kept on the open notebook are read after every change to the
// rows and must answer exactly what decoding the rows answers at that
// moment: the same listing, the same record or the same failure.
TEST_F(DocumentEditsTest, KeptDocumentsAnswerWhatTheRowsHoldNow) {
  std::vector<Uuid> ids{document_};
  for (const char* title : {"Second", "Third", "Fourth"}) {
    auto made = documents::create_document(*store_, title, 20, std::nullopt);
    ASSERT_TRUE(made);
    ids.push_back(made->id);
  }
  const Uuid damaged = ids[0];
  const Uuid rewritten = ids[1];
  const Uuid versioned = ids[2];
  const Uuid removed = ids[3];
  // Writing replaces the whole row or inserts it when it is gone, so the same helper can damage a
  // row, put it back and bring a deleted one back.
  const test_support::VersionedRows rows{store_->db, sql::Sql("SELECT version,payload FROM documents WHERE id=?1"),
                                         sql::Sql("INSERT OR REPLACE INTO documents VALUES (?1,?2,?3)")};
  // Both rows are read before the steps run, as later steps overwrite one and delete the other and
  // need these bytes to restore them.
  const test_support::VersionedRow removed_row = rows.read(removed);
  const test_support::VersionedRow rewritten_row = rows.read(rewritten);

  // Every answer as text: the listing, then each document's load.
  const auto answers = [&] {
    using test_support::answer_text;
    const auto document_text = [](const Document& document) {
      return *core::json::write(documents::document_to_value(document));
    };
    std::vector<std::string> out;
    out.push_back(answer_text(list_documents(*store_, "", {}), [&](const std::vector<Document>& listed) {
      std::string all;
      for (const Document& document : listed) all += document_text(document) + "\n";
      return all;
    }));
    // A row that does not decode is left out of the listing, so each document is also loaded by
    // id, which turns its failure into part of the answer.
    for (const Uuid& id : ids) out.push_back(answer_text(documents::load_document(*store_, id), document_text));
    return out;
  };
  const auto failure = [&](const std::string& id) {
    return error_of(documents::load_document(*store_, *core::domain::parse_uuid(id)));
  };

  // The steps build on each other: each one changes the rows as the step before left them. The id
  // and error name the document expected to fail after that step, or nothing when no new failure
  // is expected.
  const test_support::RowStep steps[] = {
      {"as stored", [] {}, std::nullopt, std::nullopt},
      {"listed again unchanged", [] {}, std::nullopt, std::nullopt},
      {"pinned: new sealed bytes",
       [&] {
         documents::OrganizationPatch patch;
         patch.pinned = documents::DocumentFieldChange{false, true};
         ASSERT_TRUE(organize_document(*store_, rewritten, patch, 40));
       },
       std::nullopt, std::nullopt},
      {"another document's sealed bytes at the same version",
       [&] {
         test_support::VersionedRow row = rows.read(versioned);
         // The row keeps its own version number and gets foreign bytes, so a kept record matched
         // by id and version alone would still answer with the old document instead of failing.
         row.version = rows.read(rewritten).version;
         rows.write(rewritten, row);
       },
       format_uuid(rewritten), EngineError::AuthenticationFailed},
      {"its own earlier bytes back", [&] { rows.write(rewritten, rewritten_row); }, std::nullopt, std::nullopt},
      {"the version column raised, the payload kept",
       [&] {
         // The opposite case: the bytes stay the same and the version differs, so comparing
         // payloads alone would not notice the change. Loading must fail, as the payload was
         // sealed for the earlier version.
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE documents SET version=version+1 WHERE id=?1"),
                                  {format_uuid(versioned)}));
       },
       format_uuid(versioned), EngineError::AuthenticationFailed, true},
      {"a damaged payload",
       [&] {
         test_support::VersionedRow row = rows.read(damaged);
         // Flipping one bit of the last byte is enough to make authentication fail, while the
         // length and the version column stay as they were.
         row.payload.back() ^= 0x01;
         rows.write(damaged, row);
       },
       format_uuid(damaged), EngineError::AuthenticationFailed},
      {"the row deleted",
       [&] {
         // Blocks go first, so that none is left naming a document that no longer exists.
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM note_blocks WHERE document_id=?1"),
                                  {format_uuid(removed)}));
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM documents WHERE id=?1"), {format_uuid(removed)}));
       },
       format_uuid(removed), EngineError::NotFound},
      {"stored again as it was", [&] { rows.write(removed, removed_row); }, std::nullopt, std::nullopt},
  };
  test_support::expect_kept_answers<Document>(steps, store_->kept_documents, answers, failure);
}

// The first listing of a large notebook decodes its rows ahead, on several
// threads: it must answer exactly what decoding them one by one answers
// (the capture's priority keeps that listing to one thread), rows that do
// not decode or disagree with their columns included, and keep the same
// records.
TEST_F(DocumentEditsTest, AFirstListingOfManyRowsAnswersAsDecodingThemOneByOne) {
  std::vector<Uuid> ids{document_};
  for (int i = 0; i < 700; ++i) {
    auto made = documents::create_document(*store_, "Page " + std::to_string(i), 20 + i, std::nullopt);
    ASSERT_TRUE(made);
    ids.push_back(made->id);
  }
  const test_support::VersionedRows rows{store_->db, sql::Sql("SELECT version,payload FROM documents WHERE id=?1"),
                                         sql::Sql("INSERT OR REPLACE INTO documents VALUES (?1,?2,?3)")};
  test_support::VersionedRow damaged = rows.read(ids[10]);
  damaged.payload.back() ^= 0x01;
  rows.write(ids[10], damaged);
  test_support::VersionedRow foreign = rows.read(ids[20]);
  // The bytes of document 20 are stored under document 30 with the version that 30 already had, so
  // the version column gives no hint and the mismatch shows when the payload is opened.
  foreign.version = rows.read(ids[30]).version;
  rows.write(ids[30], foreign);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE documents SET version=version+1 WHERE id=?1"),
                           {format_uuid(ids[40])}));

  // The listing as text, and which rows it left kept, from no kept record.
  const auto first_listing = [&] {
    // Dropping the kept records makes the listing decode from the rows again. The listing must run
    // before the loop below, which asks the new records what was kept.
    store_->kept_documents.reset();
    std::string text = test_support::answer_text(list_documents(*store_, "", {}), [](const std::vector<Document>& listed) {
      std::string all;
      for (const Document& document : listed) all += *core::json::write(documents::document_to_value(document)) + "\n";
      return all;
    });
    for (const Uuid& id : ids) text += store_->kept_documents->holds(format_uuid(id)) ? "k" : "-";
    return text;
  };
  // A priority that is already set when the listing starts does not stop it; the listing still
  // answers in full. One that changes while it runs ends it with an error, as the last test shows.
  capture_priority::set(true);
  const std::string one_by_one = first_listing();
  capture_priority::set(false);
  EXPECT_EQ(first_listing(), one_by_one);
  // Left out: the damaged row, another's bytes, a raised version.
  EXPECT_EQ(std::count(one_by_one.begin(), one_by_one.end(), '\n'), 701 - 3);
  // The text ends with one letter for each id, in the order of ids, so the last 701 characters are
  // the kept marks. The first ten rows were kept and the first gap is the damaged row, at index
  // 10.
  EXPECT_EQ(one_by_one.substr(one_by_one.size() - ids.size()).find('-'), 10U);
  EXPECT_EQ(error_of(documents::load_document(*store_, ids[30])), EngineError::AuthenticationFailed);
}

// A recording's document is listed by its note's title, which the listing
// reads through the notes the listing of notes kept: after each change to
// the note's row, the title is the one the row holds now, or the
// document's own when the note does not read.
TEST_F(DocumentEditsTest, ARecordingsDocumentIsListedByItsNotesTitleAsTheRowHoldsIt) {
  // Reports ample free space for as long as the test runs, so creating the captures does not
  // depend on the disk of the machine.
  core::platform::testing::ScopedFreeSpace space([](const std::filesystem::path&) {
    return test_support::kPlentyOfSpace;
  });
  auto created = capture_sources::create_note(*store_, "Standup", 30, std::nullopt);
  ASSERT_TRUE(created) << created.error().detail;
  const Uuid recording = created->capture.recording_id;
  const std::string id = format_uuid(recording);
  // The first recording is finished before the second note is created, so the two captures are not
  // open at the same time.
  ASSERT_TRUE(recordings::finish_recording(*store_, id));
  auto other = capture_sources::create_note(*store_, "Other", 31, std::nullopt);
  ASSERT_TRUE(other);
  const auto payload = [&](const std::string& note) {
    auto row = sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {note});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : sql::Bytes{};
  };
  // Replaces the payload and no other column, so nothing else in the row tells that the note has
  // changed.
  const auto set_payload = [&](const sql::Bytes& bytes) {
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {id, bytes}));
  };
  const sql::Bytes original = payload(id);
  const auto rename = [&](const char* title) {
    auto note = recordings::get_note(*store_, id);
    ASSERT_TRUE(note);
    note->title = title;
    ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  };

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"as recorded", [] {}},
      {"renamed", [&] { rename("Retro"); }},
      {"renamed again", [&] { rename("Planning"); }},
      {"another note's payload", [&] { set_payload(payload(format_uuid(other->capture.recording_id))); }},
      {"a damaged payload",
       [&] {
         sql::Bytes damaged = original;
         damaged.back() ^= 0x01;
         set_payload(damaged);
       }},
      {"the first bytes again", [&] { set_payload(original); }},
      {"the note removed", [&] {
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes WHERE id=?1"), {id}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Listing the notes first refreshes the records that the document listing reads titles
    // through, so the listing is tested with kept notes present.
    ASSERT_TRUE(recordings::list_notes(*store_, ""));
    auto note = recordings::get_note(*store_, id);
    auto document = documents::load_document(*store_, recording);
    ASSERT_TRUE(document);
    // The expected title is worked out from fresh reads after each change: the note's title when
    // it reads, else the document's own, as after damage or deletion.
    const std::string expected = note ? note->title : document->title;
    // The second round repeats the listing with nothing changed, when records kept by the first
    // may answer, and must give the same title.
    for (int listing = 0; listing < 2; ++listing) {
      auto listed = list_documents(*store_, "", {});
      ASSERT_TRUE(listed);
      const auto found = std::find_if(listed->begin(), listed->end(),
                                      [&](const Document& listed_document) { return listed_document.id == recording; });
      ASSERT_NE(found, listed->end());
      EXPECT_EQ(found->title, expected);
    }
  }
}

TEST_F(DocumentEditsTest, ACaptureTakingPriorityStopsTheListing) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(documents::create_document(*store_, "More", 1, std::nullopt));
  // The priority turns on at a check made during the listing, not before it. The call must then
  // give the error rather than the documents gathered so far.
  capture_priority::testing::flip_at_check(2, true);
  EXPECT_EQ(error_of(list_documents(*store_, "", {})), EngineError::CapturePriority);
  capture_priority::set(false);
}

}  // namespace
}  // namespace zelvan::document_edits
