/*
 * Builds forks in a notebook store on disk by accepting signed revisions, then lets them be
 * settled either by the projection or by a direct call. Successful cases check that one head is
 * left and, depending on the case, its parents, author, row and the emptied queue. Cases that must
 * decline, or that a capture interrupts, compare a dump of the history from before and after,
 * since a settlement that does not happen may not leave a trace. The fixture supplies the store,
 * the peer's signature and the dumps.
 */
#include "direct/settle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "capture_gate/capture_gate.h"
#include "direct/conflicts.h"
#include "direct/direct_store.h"
#include "direct/document_merge.h"
#include "direct/flush.h"
#include "direct/ingest.h"
#include "direct/projection.h"
#include "direct/testing/document_revisions.h"
#include "direct/testing/peer_fixture.h"
#include "direct/testing/peer_signer.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "text/base64.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::direct {
namespace {

using core::json::Value;
using test_support::bytes_of;
using test_support::document_record;
using test_support::document_revision;
using test_support::dump_rows;
using test_support::kDocument;

// Named as the sender in accept_own, although the revisions passed there carry this device's
// signature.
const peers::PeerScope kPeer = test_support::desk_peer();

class SettleTest : public test_support::PeerFixture {
 protected:
  // A revision this device signed, arriving as if it came back from a peer.
  std::string accept_own(RecordRevision revision) {
    auto bytes = sign_revision(*store_, revision);
    EXPECT_TRUE(bytes);
    auto entry = accept_record(*store_, kPeer, sha256_hex(*bytes), bytes_of(*bytes));
    EXPECT_TRUE(entry) << entry.error().detail;
    return entry ? entry->id : std::string();
  }
  // Reads the row the projection or a settlement wrote, not a revision, so it shows what the user
  // of this notebook would get. A failed load is reported and gives a default document.
  documents::Document local_document() {
    auto document = documents::load_document(*store_, *core::domain::parse_uuid(kDocument));
    EXPECT_TRUE(document) << document.error().detail;
    return document ? *document : documents::Document{};
  }

  // A document projected here, then renamed on one device (version 4,
  // updated at 3000) and starred on the other (version 6, updated at 2000);
  // answers the two heads, renamed first.
  std::pair<std::string, std::string> renamed_and_starred() {
    const documents::Document base = document_record(kDocument, "Standup");
    const std::string root = accept(document_revision(base));
    // Projected before the fork arrives, so the document already exists here as a row. The two
    // children are left unprojected, and each test decides whether the projection or a direct call
    // settles them.
    project_all();
    documents::Document renamed = base;
    renamed.title = "Weekly";
    renamed.version = 4;
    renamed.updated_at_unix_ms = 3000;
    // Starts from the base again, not from the renamed copy, so each side changes something the
    // other left alone.
    documents::Document starred = base;
    starred.organization.pinned = true;
    starred.version = 6;
    starred.updated_at_unix_ms = 2000;
    // Both name the root as their single parent, which makes it the one best common ancestor. The
    // braces evaluate left to right, so the renamed copy is accepted first.
    return {accept(document_revision(renamed, {root})), accept(document_revision(starred, {root}))};
  }

  // The same key in two forms: JSON text as the tables and list_heads use it, and the array that
  // the settling functions take. They must stay in step.
  const std::string key_ = "[\"" + std::string(kDocument) + "\"]";
  const core::json::Array key_values_{Value(std::string(kDocument))};
};

TEST_F(SettleTest, ARenamedAndAStarredCopyMergeIntoOneSignedRevision) {
  const auto [left, right] = renamed_and_starred();
  // No settling function is called here: the projection has to find the fork and merge it by
  // itself.
  project_all();

  auto heads = list_heads(*store_, "documents", key_);
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 1u);
  const std::string merged = heads->front();
  expect_settled("documents", key_, merged);
  auto loaded = load_record(*store_, merged);
  ASSERT_TRUE(loaded);
  // The parents stand in ascending id order, whichever copy arrived first.
  EXPECT_EQ(loaded->revision.parents, (std::vector<std::string>{std::min(left, right), std::max(left, right)}));
  // The merge is a new revision of this device, not one of the two accepted from the peer.
  EXPECT_EQ(loaded->revision.author, test_support::own_endpoint(*store_));
  const documents::Document here = local_document();
  EXPECT_EQ(here.title, "Weekly");
  EXPECT_TRUE(here.organization.pinned);
  // One above the higher of the two versions, 4 and 6. The time below is the later of 3000 and
  // 2000 and not the moment of the merge.
  EXPECT_EQ(here.version, 7u);
  EXPECT_EQ(here.updated_at_unix_ms, 3000);
  // An empty dump: writing the merged row must not count as a local edit, or it would be published
  // once more.
  EXPECT_EQ(dirty(), "--\n");
  auto listed = run_conflicts_command(*store_, conflict_actions::List{});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->find("items")->as_array().empty());
}

// Two copies of one notebook holding the same forked heads each merge them
// into the very same revision, so the merges meet as one record.
TEST_F(SettleTest, TheSameHeadsMergeIntoTheSameRevision) {
  renamed_and_starred();
  // Closed before the folder is copied, so the twin does not start from files that are still being
  // written.
  store_.reset();
  test_support::TempFolder twin_folder{"twin"};
  std::filesystem::copy(folder_.path(), twin_folder.path(), std::filesystem::copy_options::recursive |
                                                                std::filesystem::copy_options::overwrite_existing);
  reopen();
  auto twin = test_support::open_notebook(twin_folder.path());
  ASSERT_TRUE(twin);

  std::vector<std::string> merged;
  for (NotebookStore* store : {store_.get(), twin.get()}) {
    // Called directly on each store, so the two merges run independently and neither sees the
    // other's result.
    auto done = merge_document_heads(*store, "documents", key_values_);
    ASSERT_TRUE(done) << done.error().detail;
    ASSERT_TRUE(*done);
    auto heads = list_heads(*store, "documents", key_);
    ASSERT_TRUE(heads);
    ASSERT_EQ(heads->size(), 1u);
    merged.push_back(heads->front());
  }
  // Holds only if the merged content comes from the heads alone. A clock reading or a random value
  // in it would give two revisions, and the copies would fork again on meeting.
  EXPECT_EQ(merged[0], merged[1]);
}

TEST_F(SettleTest, HeadsWithoutOneBestCommonAncestorStayForked) {
  // With independent roots the ancestor sets share nothing, so there are zero candidates. In the
  // criss-cross case both heads descend from A and B; the common set is {Root, A, B}, Root drops
  // out as their parent, and two candidates remain. Both counts differ from one, so the merge
  // declines.
  struct Case {
    const char* name;
    bool criss_cross;
  };
  for (const Case c : {Case{"two independent roots", false}, Case{"criss-cross history", true}}) {
    SCOPED_TRACE(c.name);
    documents::Document one = document_record(kDocument, "One");
    documents::Document two = document_record(kDocument, "Two");
    std::vector<std::string> parents_one, parents_two;
    if (c.criss_cross) {
      const std::string root = accept(document_revision(document_record(kDocument, "Root")));
      const std::string a = accept(document_revision(document_record(kDocument, "A"), {root}));
      const std::string b = accept(document_revision(document_record(kDocument, "B"), {root}));
      // Each head gets both A and B as parents, in ascending order of their ids.
      parents_one = parents_two = {std::min(a, b), std::max(a, b)};
    }
    accept(document_revision(one, parents_one));
    two.organization.pinned = true;
    accept(document_revision(two, parents_two));
    const std::string before = history();
    auto merged = merge_document_heads(*store_, "documents", key_values_);
    ASSERT_TRUE(merged) << merged.error().detail;
    EXPECT_FALSE(*merged);
    EXPECT_EQ(history(), before);
    // Both cases use the same document key, so the heads and queue entries of the first must go
    // before the second builds its own fork. The log is not cleared.
    exec(sql::Sql("DELETE FROM direct_pending"));
    exec(sql::Sql("DELETE FROM direct_heads"));
  }
  // Turned away by the kind alone, before any heads are read.
  auto notes = merge_document_heads(*store_, "notes", key_values_);
  ASSERT_TRUE(notes);
  EXPECT_FALSE(*notes);
}

TEST_F(SettleTest, CaptureAtAnyCheckOfTheMergeChangesNothing) {
  renamed_and_starred();
  const std::string before = history();
  bool merged = false;
  // Lets capture begin at the first check, then the second, and so on, until the merge finishes
  // before the chosen check is reached. The walk alone makes four checks, a head and the root for
  // each of two heads, and the transaction makes one after its writes. The limit of 40 keeps a
  // merge that never succeeds from looping forever.
  for (std::uint64_t check = 1; check < 40 && !merged; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(check, true);
    auto result = merge_document_heads(*store_, "documents", key_values_);
    // Both the planned flip and the capture state must be reset, or the next round would begin
    // with capture already active.
    capture_priority::testing::clear();
    capture_priority::set(false);
    if (result) {
      merged = *result;
      continue;
    }
    EXPECT_EQ(result.error().variant, EngineError::CapturePriority);
    // This matters most for the check at the end of the transaction, where the revision and the
    // row have been written and must be rolled back.
    EXPECT_EQ(history(), before);
  }
  // Shows that the loop ended with a finished merge, so the rounds before it covered the checks on
  // the way there.
  EXPECT_TRUE(merged);
}

TEST_F(SettleTest, ABlockKeepsItsRowUnderARecreatedDocument) {
  const std::string block_id = "3b241101-e2bb-4255-8caf-4136c566a962";
  const documents::Document document = document_record(kDocument, "Standup");
  const std::string created = accept(document_revision(document));
  documents::NoteBlock block;
  block.id = *core::domain::parse_uuid(block_id);
  block.document_id = document.id;
  block.kind = "text";
  block.data = *core::json::parse(R"({"text":"Agenda"})");
  const std::string text = *core::json::write(documents::note_block_to_value(block));
  RecordRevision block_revision;
  block_revision.kind = "note_blocks";
  block_revision.key = {Value(block_id)};
  block_revision.row = PlainRow{{Value(block_id), Value(std::string(kDocument)), Value(0), Value(1)},
                                core::text::encode_base64(bytes_of(text))};
  const std::string block_root = accept(block_revision);
  // The block must exist as a local row, because keep_row_under_root publishes what it reads from
  // the table. The deletions accepted below are not projected, so the row is still there when it
  // is called.
  project_all();

  // One device deleted the document with its block, the other kept the document.
  RecordRevision deleted = document_revision(document, {created});
  // A revision without a row is a deletion; kind and key stay, and the parent is the revision
  // being deleted.
  deleted.row.reset();
  const std::string deletion = accept(deleted);
  RecordRevision block_deleted = block_revision;
  block_deleted.row.reset();
  block_deleted.parents = {block_root};
  const std::string block_deletion = accept(block_deleted);
  const rows::SyncedKind& blocks = *rows::kind_by_table("note_blocks");
  const core::json::Array key{Value(block_id)};
  std::string before = history();
  auto kept = keep_row_under_root(*store_, blocks, key);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_FALSE(*kept);  // the document is no kept root yet
  EXPECT_EQ(history(), before);

  // Creates the document again on top of its deletion. Its single head now carries a row, and the
  // same call that declined before goes through.
  accept(document_revision(document, {deletion}));
  kept = keep_row_under_root(*store_, blocks, key);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_TRUE(*kept);
  auto heads = list_heads(*store_, "note_blocks", "[\"" + block_id + "\"]");
  ASSERT_TRUE(heads && heads->size() == 1);
  auto loaded = load_record(*store_, heads->front());
  ASSERT_TRUE(loaded);
  // The parent is the deletion, not the first block revision, so the new revision supersedes the
  // deletion wherever it arrives.
  EXPECT_EQ(loaded->revision.parents, std::vector<std::string>{block_deletion});
  EXPECT_EQ(loaded->revision.row, block_revision.row);
  // The dump ends each query with "--". Expected are the new head as the selected revision, no
  // queued entry for the block, and one block row. The document's own queue entries are left out
  // by the kind filter.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_selected WHERE kind='note_blocks'"),
                                   sql::Sql("SELECT id FROM direct_pending WHERE id IN (SELECT id FROM direct_log "
                                            "WHERE kind='note_blocks')"),
                                   sql::Sql("SELECT count(*)||'' FROM note_blocks")}),
            heads->front() + "\n--\n--\n1\n--\n");
}

// The desk deleted a note with its rows while this device brought the note
// back: the row deletions that arrive after are answered by the projection
// with this device's rows, published again over them.
TEST_F(SettleTest, TheProjectionKeepsTheRowsOfANoteBroughtBack) {
  const std::string note_id = create_recording();
  ASSERT_TRUE(recordings::finish_command(*store_, note_id));
  exec(sql::Sql("INSERT INTO audio_preferences(note_id,payload) VALUES(?1,?2)"),
       {note_id, seal("audio-choice:" + note_id, "null")});
  // Flushes until no work is left, so the note and its preference both have a published head that
  // the deletions can name as parent. The bound stops a flush that would never finish.
  for (int i = 0; i < 200; ++i) {
    auto step = flush_step(*store_);
    ASSERT_TRUE(step) << step.error().detail;
    if (!step->more) break;
  }
  const core::json::Array key{Value(note_id)};
  const std::string key_text = "[\"" + note_id + "\"]";
  auto note_heads = list_heads(*store_, "notes", key_text);
  auto preference_heads = list_heads(*store_, "audio_preferences", key_text);
  ASSERT_TRUE(note_heads && note_heads->size() == 1);
  ASSERT_TRUE(preference_heads && preference_heads->size() == 1);
  // Both rows are kept from before the deletions: one is needed to bring the note back, the other
  // to compare the result with.
  const auto note_row = rows::read_row(*store_, *rows::kind_by_table("notes"), key);
  const auto preference_row = rows::read_row(*store_, *rows::kind_by_table("audio_preferences"), key);
  ASSERT_TRUE(note_row && *note_row && preference_row && *preference_row);

  RecordRevision note_deleted;
  note_deleted.kind = "notes";
  note_deleted.key = key;
  note_deleted.parents = *note_heads;
  const std::string deletion = accept(note_deleted);
  RecordRevision preference_deleted;
  preference_deleted.kind = "audio_preferences";
  preference_deleted.key = key;
  preference_deleted.parents = *preference_heads;
  const std::string preference_deletion = accept(preference_deleted);
  // The copy takes over kind and key; the parent becomes the deletion and the row is the one read
  // earlier.
  RecordRevision brought_back = note_deleted;
  brought_back.parents = {deletion};
  brought_back.row = *note_row;
  accept(brought_back);
  project_all();

  auto kept = list_heads(*store_, "audio_preferences", key_text);
  ASSERT_TRUE(kept && kept->size() == 1);
  expect_settled("audio_preferences", key_text, kept->front());
  auto loaded = load_record(*store_, kept->front());
  ASSERT_TRUE(loaded);
  // The parent is the preference's deletion and the author below is this device, so the row was
  // published anew and the old revision was not just selected again.
  EXPECT_EQ(loaded->revision.parents, std::vector<std::string>{preference_deletion});
  EXPECT_EQ(loaded->revision.author, test_support::own_endpoint(*store_));
  EXPECT_EQ(loaded->revision.row, *preference_row);
  EXPECT_EQ(*rows::read_row(*store_, *rows::kind_by_table("audio_preferences"), key), *preference_row);
  // Without a filter on the kind: the note's entries must be gone from the queue as well.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending")}), "--\n");
}

TEST_F(SettleTest, AnEditedDocumentCopyWinsOverUntouchedCopiesOnly) {
  // Plan and Budget are edits that differ in their title; Unlinked is an untouched copy except for
  // the missing link to its note.
  enum Copy { Untouched, Plan, Budget, Unlinked };
  struct Case {
    const char* name;
    std::vector<Copy> heads;
    bool settles;
  };
  const Case cases[] = {
      {"untouched and edited", {Untouched, Plan}, true},
      {"two edited alike and an untouched copy", {Plan, Plan, Untouched}, true},
      {"two untouched copies", {Untouched, Untouched}, false},
      {"two different edits", {Untouched, Plan, Budget}, false},
      {"a copy not linked to its note", {Unlinked, Plan}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new note for each case gives each its own document key, so heads left by a declined case
    // do not join the next fork.
    const std::string note_id = create_recording();
    ASSERT_TRUE(recordings::finish_command(*store_, note_id));
    auto note = recordings::get_note(*store_, note_id);
    ASSERT_TRUE(note);
    // Removes the change marks left by the setup. A mark on the document would make resolve_record
    // answer Conflict.
    exec(sql::Sql("DELETE FROM direct_dirty"));
    documents::Document untouched = document_record(note_id, note->title);
    // An untouched copy must carry the note's creation time, and its update time must equal it.
    untouched.created_at_unix_ms = untouched.updated_at_unix_ms = note->created_at_unix_ms;
    untouched.legacy_recording_id = untouched.id;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      documents::Document head = untouched;
      if (c.heads[i] == Plan || c.heads[i] == Budget) {
        // Title, override flag and version each differ from an untouched copy, so untouched_copy
        // fails on more than one condition.
        head.title = c.heads[i] == Plan ? "Plan" : "Budget";
        head.title_overridden = true;
        head.version = 2;
      }
      // This one copy makes the whole fork ineligible, even though Plan beside it would qualify as
      // the edited version.
      if (c.heads[i] == Unlinked) head.legacy_recording_id.reset();
      // Copies made independently are separate roots; equal ones differ by their signer.
      if (i % 2 == 0) {
        accept(document_revision(head));
      } else {
        accept_own(document_revision(head));
      }
    }
    const std::string before = history();
    auto settled = prefer_edited_document(*store_, "documents", {Value(note_id)});
    ASSERT_TRUE(settled) << settled.error().detail;
    EXPECT_EQ(*settled, c.settles);
    const std::string key = "[\"" + note_id + "\"]";
    if (!c.settles) {
      EXPECT_EQ(history(), before);
      continue;
    }
    auto heads = list_heads(*store_, "documents", key);
    ASSERT_TRUE(heads && heads->size() == 1);
    expect_settled("documents", key, heads->front());
    auto loaded = load_record(*store_, heads->front());
    ASSERT_TRUE(loaded);
    auto document = document_merge::decode_document(loaded->revision);
    ASSERT_TRUE(document && *document);
    // Holds for both settling cases: when two heads are equal edits, it does not matter which of
    // them was chosen.
    EXPECT_EQ((*document)->title, "Plan");
  }
}

}  // namespace
}  // namespace zelvan::direct
