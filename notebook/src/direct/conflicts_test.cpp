/*
 * Drives the "conflicts" command as JSON text through decode and dispatch, against a real store,
 * and checks answers, error codes and the revision log. The fixture creates a note, renames it
 * locally and splices its id into commands; forks come from revisions accepted in the name of a
 * peer device. Order matters throughout: a local edit reaches the log when list calls flush it,
 * and an accepted revision reaches the stored rows when projection runs. Tests therefore flush or
 * project between edits to decide which revision follows which. The last tests call the
 * presentation helpers without a store.
 */
#include "direct/conflicts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "capture_gate/capture_gate.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "direct/direct_store.h"
#include "direct/ingest.h"
#include "direct/projection.h"
#include "direct/testing/document_revisions.h"
#include "direct/testing/peer_fixture.h"
#include "direct/testing/peer_signer.h"
#include "document_generation/document_generation.h"
#include "documents/capture_sources.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "text/base64.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::direct {
namespace {

using core::json::Value;
using test_support::bytes_of;
using test_support::dump_rows;

// Scope handed to accept_record for the revision that a test signs by hand as the desk.
const peers::PeerScope kPeer = test_support::desk_peer();
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Members build JSON by joining strings, so arguments must already be valid JSON or need no
// escaping, as ids do. Tests on a note call make_note first, because get, resolve and
// expect_settled splice note_ into their text.
class ConflictsTest : public test_support::PeerFixture {
 protected:

  // The answer of an op "conflicts" command, or its error code.
  EngineResult<Value> call(std::string_view command) {
    // The command text goes unquoted into the envelope. Text that does not decode becomes a Json
    // error here and never reaches the store, while the checks made after decoding answer through
    // dispatch.
    auto decoded = decode_command(R"({"op":"conflicts","command":)" + std::string(command) + "}");
    if (!decoded) return engine_failure(EngineError::Json, "decode");
    return dispatch_command(*store_, std::move(*decoded));
  }
  // A failure is recorded without stopping the test, and the caller then gets a default Value in
  // place of an answer.
  Value ok(std::string_view command) {
    auto answer = call(command);
    EXPECT_TRUE(answer) << command << ": " << (answer ? "" : error_code(answer.error()));
    return answer ? std::move(*answer) : Value();
  }
  // Success and refusal share one string, so a table or a loop can compare either with a single
  // EXPECT_EQ.
  std::string code(std::string_view command) {
    auto answer = call(command);
    return answer ? std::string("ok") : std::string(error_code(answer.error()));
  }
  // Lists until the flush is done; answers the last page.
  Value list_all(bool history) {
    // No "after" is sent, so each round asks for the first page again while "preparing" says that
    // flush work remains. The cap of 200 keeps a flush that never finishes from hanging the test;
    // the last page is then returned still preparing.
    Value page;
    for (int i = 0; i < 200; ++i) {
      page = ok(std::string(R"({"action":"list","history":)") + (history ? "true" : "false") + "}");
      if (!page.find("preparing")->as_bool()) break;
    }
    return page;
  }
  // Reads the note's review without flushing first, so a rename that is not yet in the log shows
  // up as "dirty".
  Value get(bool history) {
    return ok(R"({"action":"get","kind":"notes","key":[")" + note_ + R"("],"history":)" +
              (history ? "true" : "false") + "}");
  }
  // "expected" is written back as JSON, so the array from a review can be passed on unchanged.
  // Only the code is returned; tests that need the new revision's id use call or read the heads.
  std::string resolve(const Value& expected, std::string_view chosen, bool restore = false) {
    return code(R"({"action":"resolve","kind":"notes","key":[")" + note_ + R"("],"expected":)" +
                *core::json::write(expected) + R"(,"chosen":")" + std::string(chosen) + R"(","restore":)" +
                (restore ? "true" : "false") + "}");
  }
  // Hides the fixture's version and supplies the kind and the key as JSON text, ["<uuid>"], the
  // same spelling that list_heads takes.
  void expect_settled(const std::string& id) { PeerFixture::expect_settled("notes", "[\"" + note_ + "\"]", id); }

  void make_note() {
    // Reports 1 << 40 bytes (1 TiB) free until the function returns, so creating the note does not
    // depend on the disk of the machine running the test.
    const core::platform::testing::ScopedFreeSpace space(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); });
    auto note = capture_sources::create_note(*store_, "Call", 1700000000000, std::nullopt);
    ASSERT_TRUE(note);
    note_ = core::domain::format_uuid(note->capture.recording_id);
    // The note is finished before its id is used, so the tests start from a completed recording
    // and not from one in progress.
    ASSERT_TRUE(recordings::finish_command(*store_, note_));
  }
  // Saves through the note store and not through the log. The change stays local until a list
  // flushes it, which the tests use to time revisions and to make a record dirty.
  void rename_note(std::string_view title) {
    auto note = recordings::get_note(*store_, note_);
    ASSERT_TRUE(note);
    note->title = std::string(title);
    ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  }
  // Reads the stored note and not the log, so it shows whether a resolution really changed the
  // record in use here.
  std::string note_title() {
    auto note = recordings::get_note(*store_, note_);
    EXPECT_TRUE(note);
    return note ? note->title : std::string();
  }
  // The result points into the page, so callers keep the page in a named variable for as long as
  // they use the item. Null means that no item has this kind; with several, the first is returned.
  const Value* item_of(const Value& page, std::string_view kind) {
    for (const Value& item : page.find("items")->as_array()) {
      if (item.find("kind")->as_string() == kind) return &item;
    }
    return nullptr;
  }

  // The note's UUID as text, empty until make_note has run.
  std::string note_;
};

// Two codes are kept apart: a command whose shape or types do not read is "invalid_request", and
// one that reads but holds a value out of bounds is "invalid_config".
TEST_F(ConflictsTest, CommandsThatDoNotReadOrCheckAreRefusedBeforeAnyWork) {
  put_column(test_support::kColumn, "Mine");  // a local change a list would flush
  const std::string id(64, 'a');
  const std::string uuid(kUuid);
  struct Case {
    std::string command;
    const char* code;
  };
  // The shape cases show how strict reading is: 1.0 is not an integer, "history" may be left out
  // but not null, and a repeated member is refused. In the value cases, a note's key is exactly
  // one UUID, cursors are not negative, and "chosen" is 64 lowercase hex digits, so 64 times "A"
  // fails despite its length.
  const Case cases[] = {
      {R"({"action":"List"})", "invalid_request"},
      {R"({"action":"list","history":null})", "invalid_request"},
      {R"({"action":"list","after":1.0})", "invalid_request"},
      {R"({"action":"list","after":"1"})", "invalid_request"},
      {R"({"action":"get","kind":"notes"})", "invalid_request"},
      {R"({"action":"get","kind":"notes","key":{"id":1}})", "invalid_request"},
      {R"({"action":"get","kind":"notes","key":[],"key":[]})", "invalid_request"},
      {R"({"action":"resolve","kind":"notes","key":[")" + uuid + R"("],"expected":[1],"chosen":")" + id + "\"}",
       "invalid_request"},
      {R"({"action":"resolve","kind":"notes","key":[")" + uuid + R"("],"expected":[]})", "invalid_request"},
      {R"({"action":"list","after":-1})", "invalid_config"},
      {R"({"action":"get","kind":"audio","key":[")" + uuid + R"("]})", "invalid_config"},
      {R"({"action":"get","kind":"notes","key":["not a uuid"]})", "invalid_config"},
      {R"({"action":"get","kind":"notes","key":[7]})", "invalid_config"},
      {R"({"action":"get","kind":"notes","key":[")" + uuid + R"(",")" + uuid + R"("]})", "invalid_config"},
      {R"({"action":"get","kind":"notes","key":[")" + uuid + R"("],"before":-1})", "invalid_config"},
      {R"({"action":"resolve","kind":"notes","key":[")" + uuid + R"("],"expected":[],"chosen":")" +
           std::string(64, 'A') + "\"}",
       "invalid_config"},
      {R"({"action":"resolve","kind":"notes","key":[")" + uuid + R"("],"expected":[],"chosen":"abc"})",
       "invalid_config"},
  };
  const std::string before = history();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(code(c.command), c.code);
  }
  EXPECT_EQ(history(), before);  // "after" -1 ran no flush step
  // The column written at the start is still waiting to be flushed, so the refused commands left
  // the local change alone too.
  EXPECT_NE(dirty(), "--\n");

  // The envelope holds exactly "op" and "command".
  EXPECT_FALSE(decode_command(R"({"op":"conflicts","command":{"action":"list"},"x":1})"));
  // Defaults: no "after", no "history", no "restore".
  EXPECT_EQ(code(R"({"action":"list"})"), "ok");
  // A null "after" means the same as none, and unknown members inside the command are ignored,
  // unlike those in the envelope.
  EXPECT_EQ(code(R"({"action":"list","after":null,"unknown":{}})"), "ok");
}

TEST_F(ConflictsTest, OnOneDeviceTheHistoryOfANoteCanBeReviewedAndRestored) {
  make_note();
  Value page = ok(R"({"action":"list"})");
  // Creating the note left local changes to flush, so the first answer still reports work to do.
  EXPECT_TRUE(page.find("preparing")->as_bool());
  page = list_all(false);
  // After the flush the note has a single head, and without "history" only records whose heads
  // disagree are listed.
  EXPECT_EQ(page.find("items")->as_array().size(), 0u);
  EXPECT_TRUE(page.find("next")->is_null());

  rename_note("Budget");
  // Flushing between the renames gives each title a revision of its own: "Call", "Budget" and
  // "Budget review", the three versions counted below.
  list_all(false);
  rename_note("Budget review");
  page = list_all(true);
  const Value* item = item_of(page, "notes");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->find("label")->as_string(), "Recording");
  EXPECT_EQ(item->find("title")->as_string(), "Budget review");
  EXPECT_EQ(item->find("versions")->to_u64(), 3u);
  EXPECT_TRUE(item->find("reviewable")->as_bool());
  EXPECT_EQ(item->find("key")->as_array()[0].as_string(), note_);

  const Value review = get(true);
  // Versions come newest first, so index 0 is the current title and index 2 the note as created.
  // The reference points into review, which must stay alive while it is used.
  const auto& versions = review.find("versions")->as_array();
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_TRUE(versions[0].find("current")->as_bool());
  EXPECT_FALSE(versions[1].find("current")->as_bool());
  EXPECT_EQ(versions[0].find("device")->as_string(), "This device");
  EXPECT_EQ(versions[0].find("fields")->as_array()[0].find("text")->as_string(), "Budget review");
  EXPECT_EQ(versions[2].find("fields")->as_array()[0].find("text")->as_string(), "Call");
  EXPECT_TRUE(review.find("next")->is_null());
  EXPECT_FALSE(review.find("dirty")->as_bool());
  // "expected" lists the ids of the record's heads. Sending it back with a resolution proves that
  // the user decided on the state that is still there.
  const Value& expected = *review.find("expected");
  ASSERT_EQ(expected.as_array().size(), 1u);
  const std::string head = expected.as_array()[0].as_string();
  EXPECT_EQ(head, versions[0].find("id")->as_string());

  // The single head: one new revision over it.
  // "expected" in any order, repeats ignored.
  auto answer = call(R"({"action":"resolve","kind":"notes","key":[")" + note_ + R"("],"expected":[")" + head + R"(",")" +
                head + R"("],"chosen":")" + head + R"("})");
  ASSERT_TRUE(answer) << error_code(answer.error());
  EXPECT_TRUE(answer->find("resolved")->as_bool());
  // Choosing the only head still writes a new revision, so the head has a new id although the
  // title is unchanged.
  const std::string resolved = answer->find("revision")->as_string();
  expect_settled(resolved);
  EXPECT_EQ(note_title(), "Budget review");

  // Refusals leave every head and revision as they were.
  const std::string oldest = versions[2].find("id")->as_string();
  const std::string before = history();
  EXPECT_EQ(resolve(expected, head), "conflict");  // the heads moved on
  Value current = Value::array();
  current.push(resolved);
  EXPECT_EQ(resolve(current, oldest), "not_found");  // not a head without "restore"
  // "expected" must match the heads exactly: a list with one id too many is refused just as the
  // empty list after it is.
  Value extra = current;
  extra.push(oldest);
  EXPECT_EQ(resolve(extra, resolved), "conflict");
  EXPECT_EQ(resolve(Value::array(), resolved), "conflict");
  // "restore" widens the choice from the heads to the record's older revisions, but not to an id
  // that its history does not hold.
  EXPECT_EQ(resolve(current, std::string(64, 'e'), true), "not_found");
  EXPECT_EQ(history(), before);

  // An older version comes back with "restore".
  EXPECT_EQ(resolve(current, oldest, true), "ok");
  EXPECT_EQ(note_title(), "Call");
  // The restored version is a new revision on top, so there is one head again, and its id is
  // neither the oldest nor the previous one.
  auto heads = list_heads(*store_, "notes", "[\"" + note_ + "\"]");
  ASSERT_TRUE(heads && heads->size() == 1);
  expect_settled(heads->front());

  // A local change not yet in the log makes the record dirty.
  rename_note("Draft");
  Value now = Value::array();
  now.push(heads->front());
  const std::string dirty_before = history();
  // The expected heads are right here, but the renamed row has not reached the log and would be
  // overwritten. Resolve refuses and does not flush it; the unchanged history below shows that.
  EXPECT_EQ(resolve(now, heads->front()), "conflict");
  EXPECT_TRUE(get(false).find("dirty")->as_bool());
  EXPECT_EQ(history(), dirty_before);

  // Capture priority: refused, nothing flushed.
  capture_priority::set(true);
  EXPECT_EQ(code(R"({"action":"list"})"), "capture_priority");
  EXPECT_EQ(resolve(now, heads->front()), "capture_priority");
  capture_priority::set(false);
  EXPECT_EQ(history(), dirty_before);
}

TEST_F(ConflictsTest, ATrustedPeersConflictingEditIsListedAndCanBeChosen) {
  make_note();
  list_all(false);
  // The note has been flushed once, so its selected revision is the common parent on which both
  // edits will be built.
  auto selected = sql::query_row<std::string>(store_->db, sql::Sql("SELECT id FROM direct_selected WHERE kind='notes'"), {});
  ASSERT_TRUE(selected);
  const std::string base = std::get<0>(*selected);
  auto loaded = load_record(*store_, base);
  ASSERT_TRUE(loaded);
  // The desk renamed the note too.
  RecordRevision theirs = loaded->revision;
  // The loaded copy carries this device's author. It is cleared before the desk's signer signs the
  // revision, and base becomes the only parent, so the edit forks from the flushed note.
  theirs.author.clear();
  theirs.parents = {base};
  // The payload is base64 over JSON. Decoding it and setting only the title keeps the other
  // members of a real note as they are.
  const auto plain = core::text::decode_base64(*theirs.row->payload);
  auto record = core::json::parse(std::string(plain->begin(), plain->end()));
  ASSERT_TRUE(record);
  record->set("title", "Desk title");
  const std::string text = *core::json::write(*record);
  theirs.row->payload = core::text::encode_base64(bytes_of(text));
  const std::string bytes = signer_.sign(theirs);
  // A record is accepted under the SHA-256 of its signed bytes, so the hash must be taken after
  // signing.
  auto entry = accept_record(*store_, kPeer, sha256_hex(bytes), bytes_of(bytes));
  ASSERT_TRUE(entry) << entry.error().detail;
  // Renamed before the desk's edit is projected, so the local change also starts from base.
  // Projecting first could put the desk's title in the row, and the rename would then follow it
  // instead of forking.
  rename_note("Mine");
  // Each step reports whether more work remains; the cap of 100 ends the loop if that never turns
  // false.
  for (int i = 0; i < 100; ++i) {
    auto more = project_step(*store_);
    ASSERT_TRUE(more);
    if (!*more) break;
  }
  Value page = list_all(false);
  const Value* item = item_of(page, "notes");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->find("versions")->to_u64(), 2u);

  const Value review = get(false);
  const auto& versions = review.find("versions")->as_array();
  ASSERT_EQ(versions.size(), 2u);
  std::string devices;
  // The order of the two heads is not part of this test, so the device names are gathered in one
  // string. The semicolon makes each search match the end of a name.
  for (const Value& version : versions) devices += version.find("device")->as_string() + ";";
  EXPECT_NE(devices.find("Desk;"), std::string::npos);
  EXPECT_NE(devices.find("This device;"), std::string::npos);
  EXPECT_EQ(resolve(*review.find("expected"), entry->id), "ok");
  EXPECT_EQ(note_title(), "Desk title");
  const Value after = list_all(false);
  // A resolution over both heads leaves one, so the note drops out of the conflict list.
  EXPECT_EQ(item_of(after, "notes"), nullptr);
  auto heads = list_heads(*store_, "notes", "[\"" + note_ + "\"]");
  ASSERT_TRUE(heads && heads->size() == 1);
  expect_settled(heads->front());
}

TEST_F(ConflictsTest, CaptureAtAnyCheckOfAResolutionLeavesHistoryAsItWas) {
  make_note();
  list_all(false);
  const Value expected = *get(false).find("expected");
  const std::string head = expected.as_array()[0].as_string();
  const std::string before = history();
  bool resolved = false;
  // Each round turns capture on one check later, first at check 1, then at 2, and so on, until a
  // resolution finishes before the flip is reached. A refused round must write nothing, and that
  // is also why the same expected heads stay valid in the next round.
  for (std::uint64_t check = 1; check < 20 && !resolved; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(check, true);
    const std::string answer = resolve(expected, head);
    // The planned flip is removed and the flag cleared, so the next round starts without capture
    // and meets only its own flip.
    capture_priority::testing::clear();
    capture_priority::set(false);
    resolved = answer == "ok";
    if (!resolved) {
      EXPECT_EQ(answer, "capture_priority");
      EXPECT_EQ(history(), before);
    }
  }
  // Tells a resolution that went through from a loop that merely ran out after 19 rounds.
  EXPECT_TRUE(resolved);
}

TEST_F(ConflictsTest, ADamagedRevisionIsListedUnderItsLabelAndGetAnswersItsError) {
  make_note();
  list_all(false);
  rename_note("Budget");
  list_all(false);
  // The payload keeps its length and only its bytes become zeros, so the revision's rows are all
  // still there and the damage shows when the content is read.
  exec(sql::Sql("UPDATE direct_parts SET payload=zeroblob(length(payload)) WHERE id=(SELECT id FROM direct_selected "
                "WHERE kind='notes')"));
  // The note has one head, so it needs "history" to be listed. Its title cannot be read, and the
  // kind's label stands in so that one bad record does not fail the whole page.
  const Value page = list_all(true);
  const Value* item = item_of(page, "notes");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->find("title")->as_string(), "Recording");
  EXPECT_NE(code(R"({"action":"get","kind":"notes","key":[")" + note_ + R"("]})"), "ok");
}

// Task columns forked by the desk: "column(i)" is the key of the i-th.
class ForkedColumnsTest : public ConflictsTest {
 protected:
  // The fixed part has 32 characters and the number adds four digits, so column(20) ends in 0020
  // and the whole is a 36-character UUID. This holds for 0 to 9999.
  static std::string column(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-e07fc1f9%04d", i);
    return id;
  }
  // Forks the column: a root the projection writes, then two children.
  void fork(int i) {
    // The root is projected before the children arrive, so this device holds "Root". Both children
    // name only the root as parent, which leaves two heads; the caller projects once more after
    // the last fork.
    const std::string root = accept(test_support::column_revision(column(i), "Root"));
    project_all();
    for (const char* title : {"Left", "Right"}) {
      RecordRevision child = test_support::column_revision(column(i), title);
      child.parents = {root};
      accept(child);
    }
  }
};

TEST_F(ForkedColumnsTest, ListPagesHoldTwentyRecordsAndGetPagesHoldEight) {
  // One record more than a page of 20 holds, so the second page has exactly one item.
  for (int i = 0; i < 21; ++i) fork(i);
  project_all();
  const Value first = list_all(false);
  ASSERT_EQ(first.find("items")->as_array().size(), 20u);
  ASSERT_TRUE(first.find("next")->is_integer());
  const Value& item = first.find("items")->as_array()[0];
  EXPECT_EQ(item.find("label")->as_string(), "Task column");
  // The title is that of the row held here, not of either head, because the fork has not been
  // settled.
  EXPECT_EQ(item.find("title")->as_string(), "Root");
  EXPECT_EQ(item.find("versions")->to_u64(), 2u);
  // "next" is an integer cursor that goes back unchanged as "after"; on the last page it is null.
  const Value second =
      ok(R"({"action":"list","after":)" + std::to_string(*first.find("next")->to_i64()) + "}");
  ASSERT_EQ(second.find("items")->as_array().size(), 1u);
  EXPECT_TRUE(second.find("next")->is_null());
  EXPECT_EQ(second.find("items")->as_array()[0].find("key")->as_array()[0].as_string(), column(20));

  // The conflict view: both heads, newest first, shown field by field.
  const std::string get = R"({"action":"get","kind":"task_columns","key":[")" + column(0) + R"("])";
  // The text in get lacks its closing brace so that "history" and "before" can be appended further
  // down.
  const Value heads = ok(get + "}");
  const auto& versions = heads.find("versions")->as_array();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].find("device")->as_string(), "Desk");
  // Neither head is current, since the device still holds the root. "Right" was accepted last and
  // so comes first.
  EXPECT_FALSE(versions[0].find("current")->as_bool());
  const auto& fields = versions[0].find("fields")->as_array();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].find("label")->as_string(), "Title");
  EXPECT_EQ(fields[0].find("text")->as_string(), "Right");
  EXPECT_EQ(fields[1].find("label")->as_string(), "Status");
  EXPECT_EQ(fields[2].find("text")->as_string(), "No");
  EXPECT_EQ(heads.find("expected")->as_array().size(), 2u);

  // Nine revisions of one record: eight, then the ninth.
  std::string parent = heads.find("expected")->as_array()[0].as_string();
  // Root, two children and six steps make nine revisions. Each step follows the one before it, so
  // the chain grows on one head and the other stays as it was.
  for (int i = 0; i < 6; ++i) {
    RecordRevision next = test_support::column_revision(column(0), "Step " + std::to_string(i));
    next.parents = {parent};
    parent = accept(next);
  }
  const Value page = ok(get + R"(,"history":true})");
  ASSERT_EQ(page.find("versions")->as_array().size(), 8u);
  ASSERT_TRUE(page.find("next")->is_integer());
  const Value rest = ok(get + R"(,"history":true,"before":)" + std::to_string(*page.find("next")->to_i64()) + "}");
  ASSERT_EQ(rest.find("versions")->as_array().size(), 1u);
  EXPECT_TRUE(rest.find("next")->is_null());
  // The ninth and oldest revision is the root. It is still the current one, because newer
  // revisions on one side do not settle the fork.
  EXPECT_EQ(rest.find("versions")->as_array()[0].find("fields")->as_array()[0].find("text")->as_string(), "Root");
  EXPECT_TRUE(rest.find("versions")->as_array()[0].find("current")->as_bool());

  // Another spelling of the key matches nothing.
  std::string upper = column(0);
  // The upper-case key passes as a UUID but keys are matched by their text, so the answer is empty
  // lists and not an error. The cast is needed because toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Value none = ok(R"({"action":"get","kind":"task_columns","key":[")" + upper + R"("]})");
  EXPECT_TRUE(none.find("expected")->as_array().empty());
  EXPECT_TRUE(none.find("versions")->as_array().empty());
}

TEST_F(ConflictsTest, DocumentsThatCannotMergeAreShownWithTheirOrganization) {
  const std::string id(kUuid);
  const documents::Document base = test_support::document_record(id, "Standup");
  const std::string root = accept(test_support::document_revision(base));
  project_all();
  // Both documents are copies of the same base and change the same field to different titles, so
  // neither side can simply be taken over.
  documents::Document one = base;
  one.title = "Weekly";
  documents::Document two = base;
  two.title = "Daily";
  two.organization.pinned = true;
  // Every string element counts, an empty first one too.
  two.organization.tags = {"", "work", "team"};
  accept(test_support::document_revision(one, {root}));
  const std::string daily = accept(test_support::document_revision(two, {root}));
  project_all();
  const Value page = list_all(false);
  const Value* item = item_of(page, "documents");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->find("label")->as_string(), "Note details");
  EXPECT_EQ(item->find("title")->as_string(), "Standup");
  const Value review = ok(R"({"action":"get","kind":"documents","key":[")" + id + R"("]})");
  std::string shown;
  for (const Value& version : review.find("versions")->as_array()) {
    // Only the version with organization changes is compared; the other head is skipped.
    if (version.find("id")->as_string() != daily) continue;
    for (const Value& field : version.find("fields")->as_array()) {
      shown += field.find("label")->as_string() + "=" + field.find("text")->as_string() + ";";
    }
  }
  // The empty first tag still takes its place in the joined list, hence the comma right after
  // "Tags=". A document in no notebook shows "Unfiled".
  EXPECT_EQ(shown, "Title=Daily;Starred=Yes;Archived=No;In trash=No;Tags=, work, team;Notebook=Unfiled;");
}

// Each kind shows its own fields; linked records are named as they are
// stored here; a saved output this device does not hold marks the version
// unavailable instead of failing it.
TEST_F(ConflictsTest, EachKindShowsItsOwnFields) {
  // The rows below name a document that is never inserted, which enforced foreign keys would
  // refuse.
  exec(sql::Sql("PRAGMA foreign_keys=OFF"));
  exec(sql::Sql("UPDATE direct_control SET importing=1"));
  const std::string document(kUuid);
  // own is the id of the records under test, topic names something held here, and gone is never
  // stored.
  const std::string own = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  const std::string topic = "2b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  const std::string gone = "3b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  exec(sql::Sql("INSERT INTO map_nodes(id,document_id,payload) VALUES(?1,?2,?3)"),
       {topic, document, seal("map-node:" + document + ":" + topic, R"({"text":"Budget"})")});
  document_generation::DocumentGeneration output;
  // The saved output, the overview below and the map node above share the topic id, so the cases
  // can point at each of them with the same UUID.
  output.id = output.job_id = *core::domain::parse_uuid(topic);
  output.document_id = *core::domain::parse_uuid(document);
  output.completed_chunks = output.total_chunks = 1;
  output.draft.title = "Plan";
  ASSERT_TRUE(document_generation::save_generation(*store_, output));
  notebook_overview::Overview overview;
  overview.id = overview.job_id = *core::domain::parse_uuid(topic);
  overview.notebook_id = *core::domain::parse_uuid(document);
  overview.version = 1;
  overview.origin = "model";
  overview.draft.title = "Quarter";
  ASSERT_TRUE(notebook_overview::save_output(*store_, overview));

  // An open fragment without braces, so that each case can add its own members and close the
  // object itself.
  const std::string ids = R"("id":")" + own + R"(","document_id":")" + document + R"(")";
  const std::string block = ids + R"(,"position":0,"version":1)";
  // at_ns is in nanoseconds and shown as minutes and seconds: 65000000000 is 65 seconds, or 1:05.
  // Minutes do not roll over into hours, so 7500 seconds give 125:00, and fractions are cut off,
  // so 59.9 seconds give 0:59.
  const auto marker = [&](std::string_view at_ns) {
    return R"({"id":")" + own + R"(","recording_id":")" + document + R"(","at_ns":)" + std::string(at_ns) +
           R"(,"label":"Intro","version":1,"removed":false,"created_at_unix_ms":1,"updated_at_unix_ms":1})";
  };
  struct Case {
    std::string name;
    std::string_view kind;
    core::json::Array columns;
    std::string payload;
    std::string fields;
    bool unavailable;
  };
  const core::json::Array pair{Value(own), Value(document)};
  const core::json::Array by_document{Value(document)};
  // A missing "text" or "position" adds no field, while a position without "y" shows null in its
  // place. An "archive_group" of false still reads as archived; only the cases without the member
  // show "No". In the image block the number under "text" is skipped and the caption becomes the
  // content.
  const Case cases[] = {
      {"a topic under a topic held here", "map_nodes", pair,
       "{" + ids + R"(,"text":"Agenda","parent_id":")" + topic + R"(","archive_group":false,"position":{"x":10,"y":2.5}})",
       "Text=Agenda;Parent topic=Budget;Archived=Yes;Position=10, 2.5;", false},
      {"a topic under a topic not held here", "map_nodes", pair,
       "{" + ids + R"(,"parent_id":")" + gone + R"(","position":{"x":1}})",
       "Parent topic=Unavailable saved item;Archived=No;Position=1, null;", false},
      {"a root topic", "map_nodes", pair, "{" + ids + "}", "Parent topic=Root topic;Archived=No;", false},
      {"a connection", "map_edges", pair, "{" + ids + R"(,"from_id":")" + topic + R"(","to_id":null})",
       "From=Budget;To=Topic;", false},
      {"a block of no known type", "note_blocks",
       {Value(own), Value(document), Value(0), Value(1)}, "{" + block + R"(,"kind":7})", "Content type=Content;",
       false},
      {"an image block", "note_blocks", {Value(own), Value(document), Value(0), Value(1)},
       "{" + block + R"(,"kind":"image","data":{"file_name":"chart.png","caption":"Sales","text":5}})",
       "Content type=image;File=chart.png;Content=Sales;", false},
      {"a marker at 65 seconds", "recording_markers", pair, marker("65000000000"),
       "Label=Intro;Removed=No;Time=1:05;", false},
      {"a marker at 7500 seconds", "recording_markers", pair, marker("7500000000000"),
       "Label=Intro;Removed=No;Time=125:00;", false},
      {"a marker at 59.9 seconds", "recording_markers", pair, marker("59900000000"),
       "Label=Intro;Removed=No;Time=0:59;", false},
      {"the automatic output", "document_output_choices", by_document,
       R"({"document_id":")" + document + R"(","revision_id":null})", "Selection=Automatic latest output;", false},
      {"saved notes held here", "document_output_choices", by_document,
       R"({"document_id":")" + document + R"(","revision_id":")" + topic + R"("})", "Saved notes=Plan;", false},
      {"saved notes not held here", "document_output_choices", by_document,
       R"({"document_id":")" + document + R"(","revision_id":")" + gone + R"("})", "", true},
      {"the automatic overview", "notebook_output_choices", by_document,
       R"({"notebook_id":")" + document + R"(","revision_id":null})", "Selection=Automatic latest overview;", false},
      {"a saved overview held here", "notebook_output_choices", by_document,
       R"({"notebook_id":")" + document + R"(","revision_id":")" + topic + R"("})", "Saved overview=Quarter;", false},
      {"a saved overview not held here", "notebook_output_choices", by_document,
       R"({"notebook_id":")" + document + R"(","revision_id":")" + gone + R"("})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRevision revision;
    revision.kind = std::string(c.kind);
    // The key is only the first column, while the row carries all of them: a topic has the columns
    // own and document but the key own.
    revision.key = {c.columns[0]};
    revision.row = PlainRow{c.columns, core::text::encode_base64(bytes_of(c.payload))};
    const std::string id = accept(revision);
    // No selected revision is passed; the cases check fields, availability and device, not which
    // version is current.
    auto version = conflicts::describe_version(*store_, id, std::nullopt);
    ASSERT_TRUE(version) << error_code(version.error());
    std::string shown;
    for (const Value& field : version->find("fields")->as_array()) {
      // Joining label and text in order lets one comparison cover the number, order and content of
      // the fields. An output not held here gives an empty string together with "unavailable".
      shown += field.find("label")->as_string() + "=" + field.find("text")->as_string() + ";";
    }
    EXPECT_EQ(shown, c.fields);
    EXPECT_EQ(version->find("unavailable")->as_bool(), c.unavailable);
    EXPECT_EQ(version->find("device")->as_string(), "Desk");
  }
}

// A forked output choice is listed under the name of its document as held
// here, or as unavailable when this device no longer holds the document.
TEST_F(ConflictsTest, OutputChoicesAreTitledByTheirDocumentHere) {
  exec(sql::Sql("PRAGMA foreign_keys=OFF"));
  const std::string document(kUuid);
  // The revision goes in as raw JSON, so callers pass null bare and an id with its own quotes.
  const auto choice = [&](std::string_view revision) {
    RecordRevision made;
    made.kind = "document_output_choices";
    made.key = {Value(document)};
    const std::string text = R"({"document_id":")" + document + R"(","revision_id":)" + std::string(revision) + "}";
    made.row = PlainRow{made.key, core::text::encode_base64(bytes_of(text))};
    return made;
  };
  // The fork starts from the automatic choice, and each side then picks a different output.
  // Neither output is stored here, which does not keep the record from being listed.
  const std::string root = accept(choice("null"));
  project_all();
  RecordRevision left = choice(R"("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b")");
  left.parents = {root};
  RecordRevision right = choice(R"("2b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b")");
  right.parents = {root};
  accept(left);
  accept(right);
  project_all();

  struct Case {
    const char* name;
    std::optional<std::string> document_record;
    std::string title;
  };
  const Case cases[] = {
      {"no document here", std::nullopt, "Unavailable saved item"},
      {"a titled document", R"({"id":")" + document + R"(","version":1,"title":"Standup"})", "Standup"},
      {"a document without a title", R"({"id":")" + document + R"(","version":1})", "Selected note output"},
  };
  // The fork is made once and only the document row changes between rounds, so a different title
  // shows that it is looked up again for each list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(sql::Sql("UPDATE direct_control SET importing=1"));
    // Removes the row left by the previous round, so the same document id can be inserted again.
    exec(sql::Sql("DELETE FROM documents"));
    if (c.document_record) {
      exec(sql::Sql("INSERT INTO documents VALUES(?1,1,?2)"),
           {document, seal("document:" + document, *c.document_record)});
    }
    // Cleared before the list, so importing is set only around the direct writes to documents.
    exec(sql::Sql("UPDATE direct_control SET importing=0"));
    const Value page = list_all(false);
    const Value* item = item_of(page, "document_output_choices");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->find("title")->as_string(), c.title);
  }
}

TEST(ConflictPresentation, FieldsStayWithinTheirBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::size_t fields;
    std::size_t last_bytes;
    bool truncated;
  };
  const std::string two_byte = "\xC3\xA9";
  // The byte limit covers all fields together. An empty text adds no field, so three texts give
  // two. After 60000 bytes are cut to 49152, "later" finds no room. After 49151 bytes one byte is
  // left, too little for the two-byte character, so that text adds no field at all, not even its
  // "y", and the result counts as truncated.
  const Case cases[] = {
      {"short texts", {"a", "", "b"}, 2, 1, false},
      {"one long text", {std::string(60000, 'x'), "later"}, 1, 49152, true},
      {"a character on the boundary", {std::string(49151, 'x'), two_byte + "y"}, 1, 49151, true},
      {"too many fields", std::vector<std::string>(150, "n"), 128, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conflicts::FieldCollector fields;
    for (const std::string& text : c.texts) fields.add("Label", text);
    const auto& added = fields.fields.as_array();
    ASSERT_EQ(added.size(), c.fields);
    EXPECT_EQ(added.back().find("text")->as_string().size(), c.last_bytes);
    EXPECT_EQ(fields.truncated, c.truncated);
  }
}

TEST(ConflictPresentation, TextIsRenderedToDepthTwelve) {
  // Wraps a string in the given number of arrays. With 12 the string sits at depth 12 and is still
  // rendered; with 13 it is dropped and the result is empty, without an error.
  auto nested = [](int levels) {
    Value value("deep");
    for (int i = 0; i < levels; ++i) {
      Value array = Value::array();
      array.push(std::move(value));
      value = std::move(array);
    }
    return value;
  };
  EXPECT_EQ(conflicts::render_text(nested(12)), "deep");
  EXPECT_EQ(conflicts::render_text(nested(13)), "");
  auto object = core::json::parse(R"({"b":"second","a":["first",1,null,""],"c":{"d":"third"}})");
  ASSERT_TRUE(object);
  // The lines follow the member names a, b, c and not the order of the input. The number, the null
  // and the empty string leave no line behind.
  EXPECT_EQ(conflicts::render_text(*object), "first\nsecond\nthird");
  // A kind can have a label without being reviewable, and an unknown kind such as "audio" gets a
  // general label, so kind_label alone does not tell whether a record can be opened.
  EXPECT_EQ(conflicts::kind_label("notebook_outputs"), "Notebook overview version");
  EXPECT_FALSE(conflicts::is_reviewable("notebook_outputs"));
  EXPECT_EQ(conflicts::kind_label("audio"), "Saved sync change");
  EXPECT_TRUE(conflicts::is_reviewable("recording_markers"));
}

}  // namespace
}  // namespace zelvan::direct
