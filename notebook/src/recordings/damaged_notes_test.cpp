// One damaged note must never lock the user out of the notebook: the open,
// the listing and the other notes go on, and the damaged rows are kept
// exactly as they were found on disk.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "documents/capture_sources.h"
#include "json/parse.h"
#include "recordings/notes.h"
#include "recordings/testing/capture_fixture.h"
#include "schema/open.h"
#include "text/base64.h"
#include "zelvan_notebook.h"

namespace zelvan {
namespace {

namespace fs = std::filesystem;
using note_record::ManifestState;
using note_record::ProcessingState;
using test_support::error_of;

// In these tests part 0 starts at 0 and part 1 starts here.
constexpr std::uint64_t kPartNs = 20'000'000;
constexpr std::uint8_t kKeyFill = 7;  // the key the capture fixture opens with

// The database file of a closed notebook, worked on with SQLite alone: no
// store, no vault.
class RawDatabase {
 public:
  // A constructor cannot use ASSERT, so a failed open is recorded as a test failure and db_ stays
  // as it was default-constructed.
  explicit RawDatabase(const fs::path& root) {
    auto db = sql::open_connection((root / "notebook.sqlite3").string());
    EXPECT_TRUE(db);
    if (db) db_ = std::move(*db);
  }

  // Changes one bit in the middle of the sealed payload of note `id`.
  void flip_note_byte(const std::string& id) {
    // The asserts here return from this helper alone; the calling test goes on with the failure
    // recorded.
    auto row = sql::query_row<sql::Bytes>(db_, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {id});
    ASSERT_TRUE(row);
    sql::Bytes payload = std::get<0>(*row);
    // Flipping a bit in place keeps the stored length, so the damage shows only when the content
    // is authenticated. The payload must not be empty, or the index would lie outside it.
    payload[payload.size() / 2] ^= 0x01;
    ASSERT_TRUE(sql::execute(db_, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {id, payload}));
  }

  // Every row that belongs to note `id`, payloads in hex: the note, its
  // journal, its events and its audio.
  std::vector<std::string> rows_of(const std::string& id) {
    // Hex keeps line breaks and bars out of the payload text, and ORDER BY makes two dumps of
    // equal rows equal. In SQL, joining text with NULL gives NULL, so an event without audio needs
    // the '-' or its whole line would be lost.
    const std::string dump = test_support::dump_rows(
        db_, {sql::Sql("SELECT 'note|'||id||'|'||version||'|'||hex(payload) FROM notes ORDER BY id"),
              sql::Sql("SELECT 'journal|'||note_id||'|'||hex(payload) FROM capture_journals ORDER BY note_id"),
              sql::Sql("SELECT 'event|'||note_id||'|'||event_number||'|'||ifnull(audio_sequence,'-')||'|'||"
                       "hex(payload) FROM capture_events ORDER BY note_id,event_number"),
              sql::Sql("SELECT 'audio|'||note_id||'|'||sequence||'|'||hex(payload) FROM audio "
                       "ORDER BY note_id,sequence")});
    std::vector<std::string> out;
    std::size_t start = 0;
    // A line counts only when a newline ends it; text after the last newline would be left out.
    for (std::size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = dump.substr(start, end - start);
      // Every query puts the note id between two bars, so "|id|" matches the owner's column
      // whichever table the line came from.
      if (line.find("|" + id + "|") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  sql::Connection& db() { return db_; }

 private:
  sql::Connection db_;
};

// Every file under `root`, by relative path, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& root) {
  // The map sorts by path, so two snapshots compare equal whatever order the directory was walked
  // in. Directories themselves are not recorded.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = test_support::read_file(entry.path());
  }
  return out;
}

// Takes ownership of a text returned by the C interface: the copy is made before the text is
// freed, and a null pointer gives an empty string.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

// The path is put into the JSON as it stands, so a root used here must hold no double quote or
// backslash. The first test names its folders after its cases, which makes this a rule for case
// names too.
std::string open_request(const fs::path& root) {
  const NotebookKey key = test_support::key_of(kKeyFill);
  return R"({"root":")" + root.string() + R"(","key_base64":")" + core::text::encode_base64(key) +
         R"(","config":{}})";
}

std::string call(const std::string& command) { return take(zelvan_call(command.c_str())); }

// Tests reach a notebook through store_, through the C interface or through RawDatabase, and let
// go of one before taking up the next.
class DamagedNotesTest : public test_support::CaptureTest {
 protected:
  // Runs even when an ASSERT has ended a test early, so a notebook opened with zelvan_open is not
  // carried into the next test. The answer is freed unchecked, because tests that never call
  // zelvan_open come through here too.
  void TearDown() override { take(zelvan_close()); }

  // A recording with one part, finished.
  std::string finished_recording() {
    // Afterwards the id owns two rows, its note and one audio part; the first test checks that
    // number.
    const std::string id = new_recording();
    EXPECT_TRUE(append(id, 0, 0));
    EXPECT_TRUE(recordings::finish_recording(*store_, id));
    return id;
  }

  // Two recordings of one capture with two parts each, left open as a
  // crash would leave them.
  std::pair<std::string, std::string> interrupted_pair() {
    const note_record::CaptureSource both[] = {note_record::CaptureSource::Microphone,
                                               note_record::CaptureSource::SystemAudio};
    auto made = capture_sources::create_recording(*store_, "Call", test_support::kStartMs, std::nullopt, both,
                                                  core::domain::parse_uuid(*core::new_id()));
    EXPECT_TRUE(made);
    // A function that returns a value cannot use ASSERT, so a failure leaves here with two empty
    // ids before `made` is read.
    if (!made) return {};
    const std::string first = core::domain::format_uuid(made->notes[0].capture.recording_id);
    const std::string second = core::domain::format_uuid(made->notes[1].capture.recording_id);
    // Neither recording is finished, so both journals are still open when the store is closed.
    for (const std::string& id : {first, second}) {
      EXPECT_TRUE(append(id, 0, 0));
      EXPECT_TRUE(append(id, 1, kPartNs));
    }
    return {first, second};
  }

  void expect_interrupted(const std::string& id, std::size_t segments) {
    auto note = recordings::get_note(*store_, id);
    ASSERT_TRUE(note) << note.error().detail;
    EXPECT_EQ(note->capture.state, ManifestState::Failed);
    EXPECT_EQ(note->processing, ProcessingState::Failed);
    EXPECT_EQ(note->last_error_code, "process_interrupted");
    EXPECT_EQ(note->capture.committed_segments.size(), segments);
    // Ending an interrupted recording also removes its journal; a row left behind would mean the
    // recovery stopped halfway.
    EXPECT_EQ(count("capture_journals", id), 0);
  }

  std::vector<std::string> listed_ids() {
    auto notes = recordings::list_notes(*store_, "");
    EXPECT_TRUE(notes);
    std::vector<std::string> ids;
    if (notes) {
      for (const auto& note : *notes) ids.push_back(core::domain::format_uuid(note.capture.recording_id));
    }
    return ids;
  }
};

TEST_F(DamagedNotesTest, ADamagedFinishedNoteLeavesTheOthersReachable) {
  struct Case {
    const char* name;
    std::function<void(RawDatabase&, const std::string& damaged, const std::string& other)> damage;
  };
  // The first case breaks the sealed bytes. The second leaves them intact but under the wrong id,
  // so it passes only if a payload is bound to the row it was sealed for.
  const Case cases[] = {
      {"one byte changed", [](RawDatabase& raw, const std::string& damaged,
                              const std::string&) { raw.flip_note_byte(damaged); }},
      {"another row's payload",
       [](RawDatabase& raw, const std::string& damaged, const std::string& other) {
         ASSERT_TRUE(sql::execute(raw.db(),
                                  sql::Sql("UPDATE notes SET payload=(SELECT payload FROM notes WHERE id=?2) "
                                           "WHERE id=?1"),
                                  {damaged, other}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A notebook for each case keeps the listing down to the three recordings made below.
    const fs::path root = folder_ / c.name;
    store_ = test_support::open_notebook(root, kKeyFill);
    ASSERT_NE(store_, nullptr);
    const std::string first = finished_recording();
    // The damaged note is made between two sound ones, so the listing has to get past it to reach
    // the other side.
    const std::string damaged = finished_recording();
    const std::string last = finished_recording();
    store_.reset();

    const std::string request = open_request(root);
    // The answer to opening the undamaged notebook is kept, and the open after the damage must
    // give the very same text.
    const std::string usual = take(zelvan_open(request.c_str()));
    // rfind with position 0 matches only at the start, so this asks whether the answer begins with
    // a data object.
    ASSERT_EQ(usual.rfind(R"({"data":{)", 0), 0u) << usual;
    ASSERT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");

    std::vector<std::string> written;
    {
      // The inner block closes this connection before the notebook is opened again.
      RawDatabase raw(root);
      c.damage(raw, damaged, first);
      // Read after the damage: these rows are the state that must still be there at the end.
      written = raw.rows_of(damaged);
      ASSERT_EQ(written.size(), 2u);  // the note and its audio row
    }

    EXPECT_EQ(take(zelvan_open(request.c_str())), usual);
    auto list = core::json::parse(call(R"({"op":"list","query":""})"));
    ASSERT_TRUE(list);
    ASSERT_EQ(*list->find("ok"), core::json::Value(true));
    std::vector<std::string> listed;
    for (const auto& note : list->find("data")->as_array()) {
      listed.push_back(note.find("capture")->find("recording_id")->as_string());
    }
    // The listing runs from the latest recording to the earliest and leaves the damaged one out
    // without failing.
    EXPECT_EQ(listed, (std::vector<std::string>{last, first}));
    for (const std::string& id : {first, last}) {
      const std::string got = call(R"({"op":"get","id":")" + id + R"("})");
      EXPECT_NE(got.find(R"("ok":true)"), std::string::npos) << got;
      EXPECT_NE(got.find(id), std::string::npos);
    }
    // Asked for by id, the damaged note is reported as failing authentication, not as missing.
    EXPECT_EQ(call(R"({"op":"get","id":")" + damaged + R"("})"),
              R"({"error":{"code":"authentication_failed",)"
              R"("message":"vault key is invalid or content authentication failed"},"ok":false})");
    EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");

    // The open, the list and the get above must neither repair nor remove the damaged rows.
    EXPECT_EQ(RawDatabase(root).rows_of(damaged), written);
  }
}

// Each case damages the first of two interrupted recordings of one capture.
TEST_F(DamagedNotesTest, ADamagedInterruptedRecordingDoesNotStopTheRecoveryOfTheOthers) {
  struct Case {
    const char* name;
    std::function<void(RawDatabase&, const std::string& id)> damage;
  };
  const Case cases[] = {
      {"its note", [](RawDatabase& raw, const std::string& id) { raw.flip_note_byte(id); }},
      {"its journal",
       [](RawDatabase& raw, const std::string& id) {
         // Two parts gave events 0 and 1. Removing event 1 leaves a cursor that still counts two
         // events over a journal that holds one.
         ASSERT_TRUE(sql::execute(raw.db(), sql::Sql("DELETE FROM capture_events WHERE note_id=?1 AND event_number=1"),
                                  {id}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    // Both cases use the same notebook, so notes left by the case before would turn up in the
    // listing below.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes")));
    const std::string ready = finished_recording();
    const auto [damaged, sound] = interrupted_pair();
    store_.reset();

    std::vector<std::string> written;
    {
      RawDatabase raw(folder_.path());
      c.damage(raw, damaged);
      written = raw.rows_of(damaged);
    }
    // With no rows to compare, the last check of the case would pass without proving anything.
    ASSERT_FALSE(written.empty());

    // The key is still decided by the check row alone, and a wrong one
    // changes nothing at all.
    const auto files = files_under(folder_.path());
    auto wrong = schema::open_notebook(folder_.path().string(), test_support::key_of(kKeyFill + 1), NotebookConfig{});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().variant, EngineError::AuthenticationFailed);
    EXPECT_EQ(files_under(folder_.path()), files);

    reopen();
    expect_interrupted(sound, 2);
    // In the journal case the note row itself was not touched, yet reading the note must fail in
    // the same way.
    EXPECT_EQ(error_of(recordings::get_note(*store_, damaged)), EngineError::AuthenticationFailed);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{sound, ready}));
    store_.reset();

    EXPECT_EQ(RawDatabase(folder_.path()).rows_of(damaged), written);
  }
}

TEST_F(DamagedNotesTest, APauseThatCannotBeSettledForLackOfSpaceWaitsForTheNextOpen) {
  const std::string busy = finished_recording();
  ASSERT_TRUE(recordings::set_processing(*store_, busy, ProcessingState::Transcribing));
  const std::string paused = new_recording();
  ASSERT_TRUE(append(paused, 0, 0));
  // The pause is written straight into the cursor, starting at kStartMs with nothing observed, so
  // its whole length is still to be settled.
  capture_journal::CaptureCursor cursor = cursor_of(paused);
  cursor.pause = capture_journal::PausedCapture{*core::domain::parse_uuid(*core::new_id()),
                                                static_cast<std::uint64_t>(test_support::kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, paused, cursor));
  store_.reset();
  const std::vector<std::string> written = RawDatabase(folder_.path()).rows_of(paused);

  // Settling the pause would write a gap: with too little room the open
  // goes on without it, and the other unfinished work is still ended.
  free_ = 0;
  // The clock stands 3000 ms after the pause began, which is the 3,000,000,000 ns expected of the
  // gap at the end.
  now_ms_ = test_support::kStartMs + 3000;
  reopen();
  auto waiting = recordings::get_note(*store_, paused);
  ASSERT_TRUE(waiting) << waiting.error().detail;
  // The recording stays readable and paused; it is not marked as failed while its pause is
  // unsettled.
  EXPECT_EQ(waiting->capture.state, ManifestState::Paused);
  auto ended = recordings::get_note(*store_, busy);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->processing, ProcessingState::Failed);
  EXPECT_EQ(ended->last_error_code, "process_interrupted");
  store_.reset();
  EXPECT_EQ(RawDatabase(folder_.path()).rows_of(paused), written);

  free_ = test_support::kPlentyOfSpace;
  reopen();
  // With room again, one open does both steps: it writes the pause as a gap and ends the recording
  // as interrupted, with its one part kept.
  expect_interrupted(paused, 1);
  auto settled = recordings::get_note(*store_, paused);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->capture.gaps.size(), 1u);
  EXPECT_EQ(settled->capture.gaps[0].reason, note_record::GapReason::UserPause);
  EXPECT_EQ(settled->capture.gaps[0].duration_ns, 3'000'000'000u);
}

}  // namespace
}  // namespace zelvan
