/*
 * Feeds signed peer revisions into a notebook's log and queue, runs project_step over them, and
 * compares the notebook's rows and raw table dumps with what should be left. The first fixture
 * works on one notebook and hands it revisions directly, while the second adds a sending notebook
 * and passes commands through the decoder and dispatcher. Most tests follow one order: accept
 * revisions, project until the step answers false, then look at the row, the queue and the dirty
 * list. An expected dump ends each query's rows with a "--" line, so an empty table reads as that
 * line alone.
 */
#include "direct/projection.h"

#include <gtest/gtest.h>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "direct/flush.h"
#include "direct/inbox.h"
#include "direct/ingest.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "direct/testing/peer_fixture.h"
#include "direct/testing/peer_signer.h"
#include "documents/capture_sources.h"
#include "documents/folders.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebooks/notebook_command.h"
#include "notes/notes_ops.h"
#include "recordings/notes.h"
#include "text/base64.h"
#include "trust/testing/peer_rows.h"
#include "vault/sealed_json.h"

namespace zelvan::direct {
namespace {

using core::json::Value;
using test_support::bytes_of;
using test_support::column_revision;
using test_support::dump_rows;
using test_support::kColumn;

const peers::PeerScope kPeer = test_support::desk_peer();

class ProjectionTest : public test_support::PeerFixture {
 protected:
  // Sorted by id, not by log order, so a test with two waiting entries has to sort its expected
  // ids as well.
  std::string pending() { return dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending ORDER BY id")}); }
  // Reads the row as the projection does, decodes its base64 payload and cuts the title out of the
  // JSON text: 9 is the length of "title":" with its quotes, and the cut ends at the next quote.
  // Titles in these tests must therefore hold no quote. An absent row gives "none", which is how
  // the tests see a deletion or an entry not yet written.
  std::string column_title() {
    auto row = rows::read_row(*store_, *rows::kind_by_table("task_columns"), {Value(std::string(kColumn))});
    EXPECT_TRUE(row);
    if (!row || !*row) return "none";
    const auto plain = core::text::decode_base64(*(*row)->payload);
    const std::string text(plain->begin(), plain->end());
    const std::size_t start = text.find("\"title\":\"") + 9;
    return text.substr(start, text.find('"', start) - start);
  }
};

TEST_F(ProjectionTest, AReceivedRevisionIsWrittenWithoutBeingCapturedAgain) {
  const std::string token_before = token();
  const std::string parent = accept(column_revision(kColumn, "Later"));
  auto child_revision = column_revision(kColumn, "Soon");
  // Naming the parent takes it out of the heads. When examine reaches the parent's entry it finds
  // no head, drops the entry from the queue and goes on to the child.
  child_revision.parents = {parent};
  const std::string child = accept(child_revision);
  project_all();
  // The parent was superseded before it was written; the child is the row.
  EXPECT_EQ(column_title(), "Soon");
  EXPECT_EQ(pending(), "--\n");
  EXPECT_EQ(dirty(), "--\n");
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_selected")}), child + "\n--\n");
  // Both values are zero again: write raises and lowers the import flag inside one transaction,
  // and the cursor returns to 0 after a write and after a batch of fewer than 64 entries.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT importing||' '||(SELECT cursor FROM direct_walk WHERE "
                                            "name='project') FROM direct_control")}),
            "0 0\n--\n");
  EXPECT_NE(token(), token_before);  // by the log, not by the row
  // Had the imported row been captured as a local change, this flush would turn it into a new
  // revision and return an entry.
  auto flushed = flush_step(*store_);
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(flushed->entry);

  // A deletion of a row without a scope is written too.
  RecordRevision deletion = column_revision(kColumn, "");
  // A revision without a row is a deletion.
  deletion.row.reset();
  // With the child as its parent the deletion is the only head. Without it there would be two
  // heads of different content for a selected key, which examine treats as a fork.
  deletion.parents = {child};
  accept(deletion);
  project_all();
  EXPECT_EQ(column_title(), "none");
  EXPECT_EQ(dirty(), "--\n");
}

// A folder name that is only white space, as the library reads names
// (Unicode white space included), is refused when a peer sends it; one that
// an earlier version stored costs only itself, never the library's list.
TEST_F(ProjectionTest, AFolderNamedOnlyWhiteSpaceNeverHidesTheOtherNotebooks) {
  // Runs a command given as JSON text. Text that does not decode fails the test and answers with a
  // Json error instead of running.
  const auto notebooks = [&](const std::string& text) {
    auto decoded = notebooks::decode_notebook_command(*core::json::parse(text));
    EXPECT_TRUE(decoded) << text;
    return decoded ? notebooks::run_command(*store_, *decoded) : engine_failure(EngineError::Json);
  };
  // A failed listing returns its error code in place of the names, so the comparison shows why the
  // list could not be read.
  const auto listed_names = [&] {
    auto listed = notebooks(R"(["list"])");
    if (!listed) return std::string(error_code(listed.error()));
    std::string names;
    for (const Value& folder : listed->as_array()) names += folder.find("name")->as_string() + ";";
    return names;
  };
  // Both commands expect version 1, the version the row inserted below carries, so a refusal there
  // does not come from a version mismatch.
  const auto rename_and_delete = [&](const std::string& id) {
    const auto code = [](const JsonResult& answer) {
      return answer ? std::string("ok") : std::string(error_code(answer.error()));
    };
    return code(notebooks(R"({"action":"rename","id":")" + id +
                          R"(","expected_version":1,"name":"Named","now_ms":5})")) +
           " " + code(notebooks(R"({"action":"delete","id":")" + id + R"(","expected_version":1,"now_ms":5})"));
  };
  {
    // Reports 2^40 bytes (1 TiB) free while the two folders are created, so the result does not
    // depend on the disk of the machine running the test.
    const core::platform::testing::ScopedFreeSpace space(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); });
    ASSERT_TRUE(notebooks(R"({"action":"create","name":"Work","now_ms":1})"));
    ASSERT_TRUE(notebooks(R"({"action":"create","name":"Home","now_ms":2})"));
  }
  const auto folders = [&] {
    return dump_rows(store_->db, {sql::Sql("SELECT id||version FROM notebook_folders ORDER BY id")});
  };

  // Each name holds at least one space outside ASCII, so trimming only ASCII blanks would leave it
  // non-empty.
  for (const std::string name : {"\u3000", "\u00a0", " \u2003\t\u3000"}) {
    SCOPED_TRACE(name);
    notebooks::NotebookFolder folder;
    folder.id = *core::domain::parse_uuid(test_support::kDocument);
    folder.name = name;
    const std::string id = core::domain::format_uuid(folder.id);
    const std::string text = *core::json::write(notebooks::folder_to_value(folder));

    RecordRevision revision;
    revision.kind = "notebook_folders";
    revision.key = {Value(id)};
    revision.row = PlainRow{{Value(id), Value(std::uint64_t{1})}, core::text::encode_base64(bytes_of(text))};
    // Signed and handed over by hand because this revision is expected to be refused, and the
    // answer itself is checked.
    const std::string bytes = signer_.sign(revision);
    const std::string before = history() + folders();
    auto received = accept_record(*store_, kPeer, sha256_hex(bytes), bytes_of(bytes));
    // LocalOnly merely stands for success here: it differs from InvalidConfig, so an accepted
    // record fails the comparison.
    EXPECT_EQ(received ? EngineError::LocalOnly : received.error().variant, EngineError::InvalidConfig);
    // Projecting after the refusal shows that nothing was queued: the log and the folders must
    // still match the state from before.
    project_all();
    EXPECT_EQ(history() + folders(), before);
    EXPECT_EQ(listed_names(), "Home;Work;");
    EXPECT_EQ(rename_and_delete(id), "not_found not_found");

    // As an earlier version stored it: left out of the list, refused alone.
    auto sealed = vault::seal_record(*store_->vault, notebooks::folder_associated_data(folder.id), text);
    ASSERT_TRUE(sealed);
    // Writes the sealed row straight into the table, past the check that refused it above. The
    // seal is bound to the folder's id, so the row has to be stored under that same id.
    exec(sql::Sql("INSERT INTO notebook_folders VALUES(?1,1,?2)"), {id, sql::Bytes(sealed->begin(), sealed->end())});
    const std::string stored = folders();
    EXPECT_EQ(listed_names(), "Home;Work;");
    // The answer changes from not_found to invalid_config because the row now exists and it is its
    // name that is refused.
    EXPECT_EQ(rename_and_delete(id), "invalid_config invalid_config");
    EXPECT_EQ(folders(), stored);
    // Each round uses the same folder id, so the row must go before the next name is tried.
    exec(sql::Sql("DELETE FROM notebook_folders WHERE id=?1"), {id});
  }
}

TEST_F(ProjectionTest, EntriesThatCannotBeAppliedWait) {
  enum class Local { Changed, Unrecorded, None };
  struct Case {
    std::string name;
    Local local;
    std::uint32_t format;
    bool marked_dirty;
  };
  // Records are keyed by the JSON text of their key array, so a single id becomes ["id"].
  const std::string key = "[\"" + std::string(kColumn) + "\"]";
  const Case cases[] = {
      {"record changed locally", Local::Changed, 1, true},
      {"row here that the log never recorded", Local::Unrecorded, 1, true},
      {"a format this build does not read", Local::None, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the import flag up the capture triggers stay silent, which leaves a row that has
    // neither a dirty entry nor a logged revision.
    if (c.local == Local::Unrecorded) exec(sql::Sql("UPDATE direct_control SET importing=1"));
    if (c.local != Local::None) put_column(kColumn, "Mine");
    exec(sql::Sql("UPDATE direct_control SET importing=0"));
    RecordRevision revision = column_revision(kColumn, "Theirs: " + c.name);
    revision.format = c.format;
    const std::string id = accept(revision);
    project_all();
    EXPECT_EQ(pending(), id + "\n--\n");
    EXPECT_EQ(column_title().find("Theirs"), std::string::npos);
    // The dirty entry has two sources. For a changed record the capture of the local write made
    // it; for an unrecorded row examine adds it, so that a flush will log the row. An unknown
    // format is skipped before local state is looked at, so nothing is marked.
    EXPECT_EQ(dirty(), c.marked_dirty ? "task_columns " + key + " 0\n--\n" : "--\n");
    exec(sql::Sql("DELETE FROM direct_pending"));
    exec(sql::Sql("DELETE FROM direct_dirty"));
    // Deleting under the import flag keeps the cleanup from being captured as a local change that
    // would reach the next case.
    exec(sql::Sql("UPDATE direct_control SET importing=1"));
    exec(sql::Sql("DELETE FROM task_columns"));
    exec(sql::Sql("UPDATE direct_control SET importing=0"));
  }
}

TEST_F(ProjectionTest, ADeletionWhoseScopeStillLivesWaits) {
  const std::string note = create_recording();
  // Creating the note leaves captured changes behind. With them cleared, the dirty check in
  // examine cannot be what holds the deletion back.
  exec(sql::Sql("DELETE FROM direct_dirty"));
  RecordRevision deletion;
  deletion.kind = "audio_preferences";
  deletion.key = {Value(note)};
  const std::string id = accept(deletion);
  project_all();
  EXPECT_EQ(pending(), id + "\n--\n");
  auto scope = rows::row_scope(*store_, *rows::kind_by_table("audio_preferences"), deletion.key);
  ASSERT_TRUE(scope && *scope);
  EXPECT_EQ((*scope)->kind, "notes");
  EXPECT_EQ((*scope)->key, "[\"" + note + "\"]");
  // A task that is not here has no scope to protect it.
  auto none = rows::row_scope(*store_, *rows::kind_by_table("tasks"), {Value(std::string(test_support::kTask))});
  // No scope is a successful answer with an empty value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ProjectionTest, AForkWaitsForItsSettlement) {
  const std::string root = accept(column_revision(kColumn, "Later"));
  // Writing the root selects a revision for this key, and the fork branch in examine applies only
  // to a selected key. Without this step the first head examined would simply be written.
  project_all();
  auto left = column_revision(kColumn, "Left");
  left.parents = {root};
  auto right = column_revision(kColumn, "Right");
  right.parents = {root};
  const std::string a = accept(left);
  const std::string b = accept(right);
  project_all();
  EXPECT_EQ(column_title(), "Later");
  // Neither settlement rule resolves this pair, so both entries stay queued and the row keeps the
  // root's title.
  EXPECT_EQ(pending(), std::min(a, b) + "\n" + std::max(a, b) + "\n--\n");
}

TEST_F(ProjectionTest, AFullBatchAnswersMoreAndTheWalkStartsOver) {
  for (int i = 0; i < 65; ++i) {
    RecordRevision later = column_revision(kColumn, "x");
    // An unread format makes examine skip each entry without writing, so the walk is moved only by
    // the batch limit.
    later.format = 2;
    // Separate keys make these 65 distinct records.
    later.key = {Value(std::to_string(i))};
    accept(later);
  }
  auto first = project_step(*store_);
  ASSERT_TRUE(first);
  // True although nothing was written: 64 entries were read, a full batch, so more may follow. The
  // cursor rests on sequence 64.
  EXPECT_TRUE(*first);
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT cursor||'' FROM direct_walk WHERE name='project'")}),
            "64\n--\n");
  // Reads only the entry with sequence 65. One is fewer than 64, so the walk ends, the cursor goes
  // back to 0 and the answer is false.
  auto second = project_step(*store_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT cursor||'' FROM direct_walk WHERE name='project'")}), "0\n--\n");
}

TEST_F(ProjectionTest, CaptureAtAnyCheckLeavesTheNotebookAsItWas) {
  accept(column_revision(kColumn, "Later"));
  bool written = false;
  // Moves the start of a capture one check later each round, until the step gets through all its
  // checks and the row is written. The bound of 30 ends the loop if that never happens.
  for (std::uint64_t check = 1; check < 30 && !written; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(check, true);
    auto step = project_step(*store_);
    capture_priority::testing::clear();
    capture_priority::set(false);
    if (step) {
      written = column_title() == "Later";
      continue;
    }
    EXPECT_EQ(step.error().variant, EngineError::CapturePriority);
    // The last check runs inside the write transaction, after the row, the selection and the queue
    // have been changed. Failing there rolls all of it back, so the row is still absent and the
    // entry still waits.
    EXPECT_EQ(column_title(), "none");
    EXPECT_NE(pending(), "--\n");
  }
  // Shows that the loop ended with a completed write and not by running out of rounds.
  EXPECT_TRUE(written);
}

// The whole path between two notebooks, through op "direct" as a peer sends.
class DevicePairTest : public ProjectionTest {
 protected:
  // Wraps the command in the envelope that names the peer, then decodes and dispatches it. A
  // failure is recorded and a null value returned.
  Value call(std::string_view command) {
    const std::string text = R"({"op":"direct","peer":{"account_id":")" + kPeer.account_id + R"(","device_id":")" +
                             kPeer.device_id + R"(","endpoint_id":")" + kPeer.endpoint_id + R"("},"command":)" +
                             std::string(command) + "}";
    auto decoded = decode_command(text);
    EXPECT_TRUE(decoded) << text;
    if (!decoded) return Value();
    auto result = dispatch_command(*store_, std::move(*decoded));
    EXPECT_TRUE(result) << command_text_of(text) << ": " << (result ? "" : error_code(result.error()));
    return result ? std::move(*result) : Value();
  }
  // Cuts the text to 200 characters so a failed receive does not print its whole base64 piece.
  static std::string command_text_of(std::string_view text) { return std::string(text.substr(0, 200)); }

  // Sends one logged revision of `desk` piece by piece.
  void send(NotebookStore& desk, const std::string& id) {
    auto loaded = load_record(desk, id);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    const std::uint64_t length = loaded->bytes.size();
    std::uint64_t offset =
        call(R"({"action":"begin","id":")" + id + R"(","bytes":)" + std::to_string(length) + "}").find("bytes")->to_u64().value();
    // The receiver's answers set the offset, both the starting one from begin and the next one
    // after each piece. A record of two and a half times kPartBytes goes over as two full pieces
    // and one half piece.
    while (offset < length) {
      const std::span<const std::uint8_t> piece =
          std::span<const std::uint8_t>(loaded->bytes).subspan(offset, std::min(kPartBytes, length - offset));
      const Value answer = call(R"({"action":"receive","id":")" + id + R"(","offset":)" + std::to_string(offset) +
                                R"(,"data":")" + core::text::encode_base64(piece) + R"("})");
      offset = answer.find("bytes")->to_u64().value();
    }
    const Value stored = call(R"({"action":"finish","id":")" + id + R"("})");
    EXPECT_EQ(stored.find("result")->as_string(), "stored");
  }
};

TEST_F(DevicePairTest, ARenamedNoteTravelsAndShowsUpHere) {
  test_support::TempFolder desk_folder{"desk"};
  auto desk = test_support::open_notebook(desk_folder.path(), 8);
  ASSERT_TRUE(desk);
  ASSERT_TRUE(sql::execute(desk->db, sql::Sql("UPDATE direct_scan SET complete=1")));
  std::string note_id;
  {
    const core::platform::testing::ScopedFreeSpace space(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); });
    auto note = capture_sources::create_note(*desk, "Call", 1700000000000, std::nullopt);
    ASSERT_TRUE(note);
    note_id = core::domain::format_uuid(note->capture.recording_id);
    ASSERT_TRUE(recordings::finish_command(*desk, note_id));
  }
  test_support::make_ready(*desk, note_id);
  auto note = recordings::get_note(*desk, note_id);
  ASSERT_TRUE(note);
  note->title = "Budget review";
  ASSERT_TRUE(recordings::save_note(*desk, *note, false, false));
  auto transcribed = notes::set_transcript(*desk, note_id, notes::TranscriptInput{{{0, 1000, "Hello"}}, "asr", 5, false, {}});
  ASSERT_TRUE(transcribed) << error_code(transcribed.error()) << " " << transcribed.error().detail;
  // Read again after the transcript was stored, so the version compared at the end is that of the
  // note as it was sent.
  note = recordings::get_note(*desk, note_id);
  // Turns the desk's local changes into logged revisions, step by step, until none are left.
  for (int i = 0; i < 200; ++i) {
    auto step = flush_step(*desk);
    ASSERT_TRUE(step) << step.error().detail;
    if (!step->more) break;
  }
  // Sending in log order lets a revision arrive after the ones it descends from.
  auto ids = sql::query_texts(desk->db, sql::Sql("SELECT id FROM direct_log ORDER BY sequence"));
  ASSERT_TRUE(ids);
  ASSERT_FALSE(ids->empty());
  for (const std::string& id : *ids) send(*desk, id);

  // The bound of 100 keeps a projection that never answers false from hanging the test.
  for (int i = 0; i < 100 && call(R"({"action":"project"})").find("more")->as_bool(); ++i) {
  }
  auto here = recordings::get_note(*store_, note_id);
  ASSERT_TRUE(here) << here.error().detail;
  EXPECT_EQ(here->title, "Budget review");
  EXPECT_EQ(here->version, note->version);
  // The events the note's content completes are raised here too, once.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM automation_events ORDER BY seq")}),
            "transcript_ready:" + core::domain::format_uuid(here->transcripts.back().revision.id) + "\n--\n");

  const std::string log_before = dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_log ORDER BY sequence")});
  // Flushing on the receiving side must add nothing: an imported row logged again would be a new
  // revision to send back.
  for (int i = 0; i < 100 && call(R"({"action":"flush"})").find("more")->as_bool(); ++i) {
  }
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_log ORDER BY sequence")}), log_before);
  EXPECT_EQ(dirty(), "--\n");
  EXPECT_EQ(pending(), "--\n");
}

TEST_F(DevicePairTest, CapturePriorityStopsBeginAndProjectAndChangesNothing) {
  const std::string bytes = signer_.sign(column_revision(kColumn, "Later"));
  // Gives the projection an entry it could write, so an unchanged queue is the effect of the
  // capture and not of having no work.
  accept(column_revision(kColumn, "Soon"));
  const std::string before = dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending"),
                                                    sql::Sql("SELECT peer FROM direct_inbox"),
                                                    sql::Sql("SELECT cursor||'' FROM direct_walk")});
  capture_priority::set(true);
  auto begin = reset_inbox(*store_, kPeer, sha256_hex(bytes), bytes.size());
  auto project = project_step(*store_);
  // Lowered before the assertions, since a failing ASSERT leaves the test at once and would
  // otherwise keep capture priority on for later tests.
  capture_priority::set(false);
  ASSERT_FALSE(begin);
  ASSERT_FALSE(project);
  EXPECT_EQ(begin.error().variant, EngineError::CapturePriority);
  EXPECT_EQ(project.error().variant, EngineError::CapturePriority);
  // The cursor is compared too: project_step checks the gate before it moves the cursor to an
  // entry, so a refused step leaves the walk where it was.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending"), sql::Sql("SELECT peer FROM direct_inbox"),
                                   sql::Sql("SELECT cursor||'' FROM direct_walk")}),
            before);
  EXPECT_EQ(column_title(), "none");
}

}  // namespace
}  // namespace zelvan::direct
