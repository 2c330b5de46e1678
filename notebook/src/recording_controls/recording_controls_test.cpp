/*
 * Runs the recording controls as JSON command text against the fixture's store, so decoding and
 * execution are tested together. A test first creates a recording, usually appends a part to give
 * the timeline a length, then issues commands and compares answers, stored rows and the rebuilt
 * note. Ids and versions are taken from earlier answers, so the steps within a test depend on
 * their order. The last two tests check just the readers and need no recording.
 */
#include "recording_controls/recording_controls.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/parse.h"
#include "json/write.h"
#include "recordings/testing/capture_fixture.h"

namespace zelvan::recording_controls {
namespace {

using core::json::Value;
using test_support::CaptureTest;
using test_support::error_of;

// The timeline end the tests expect after append(id, 0, 0): 20 ms in nanoseconds. Pause ends and
// the highest allowed marker time are measured from it.
constexpr std::uint64_t kPartNs = 20'000'000;

// The helpers paste ids and labels into the command text without escaping, so a label holding a
// quote or backslash would change or break the JSON.
class ControlsTest : public CaptureTest {
 protected:
  // The text must be valid JSON, because the parse result is used unchecked. A command that does
  // not decode marks the test as failed and comes back as a Json error, so callers still get an
  // ordinary failed result.
  JsonResult run(const std::string& text) {
    auto command = decode_capture_control(*core::json::parse(text));
    EXPECT_TRUE(command) << text;
    if (!command) return engine_failure(EngineError::Json);
    return run_command(*store_, *command);
  }
  JsonResult pause(const std::string& id) { return run(R"({"action":"pause","id":")" + id + "\"}"); }
  // Serves "pause_progress" and "resume", which take the same members. The value ns is the whole
  // length of the pause so far, not the increase since the last report.
  JsonResult progress(const std::string& id, const std::string& pause_id, std::uint64_t ns, const char* action) {
    return run(std::string(R"({"action":")") + action + R"(","id":")" + id + R"(","pause_id":")" + pause_id +
               R"(","duration_ns":)" + std::to_string(ns) + "}");
  }
  // The label_member argument is a raw fragment with its own leading comma; left empty, it omits
  // the label altogether. The fixed time 10 is what later checks expect as the creation time.
  JsonResult add(const std::string& id, std::uint64_t at_ns, const std::string& label_member = "") {
    return run(R"({"action":"add_marker","id":")" + id + R"(","at_ns":)" + std::to_string(at_ns) + label_member +
               R"(,"now_ms":10})");
  }
  // The value expected is the marker version the caller believes is stored. Time 20 differs from
  // the 10 used by add, so a changed update time can be told from a kept creation time.
  JsonResult edit(const std::string& id, const std::string& marker, std::uint64_t expected, const std::string& label,
                  const std::string& removed_member = "") {
    return run(R"({"action":"edit_marker","id":")" + id + R"(","marker_id":")" + marker + R"(","expected_version":)" +
               std::to_string(expected) + R"(,"label":")" + label + "\"" + removed_member + R"(,"now_ms":20})");
  }
  // A failed listing is reported and gives an empty vector, so the size checks in the callers fail
  // too.
  std::vector<Value> listed(const std::string& id) {
    auto answer = run(R"({"action":"markers","id":")" + id + "\"}");
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    return answer ? answer->find("markers")->as_array() : std::vector<Value>{};
  }
};

TEST_F(ControlsTest, PausesBecomeUserPauseGaps) {
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 0));
  auto first = pause(id);
  ASSERT_TRUE(first) << first.error().detail;
  const std::string pause_id = first->find("pause_id")->as_string();
  EXPECT_EQ(*first->find("end_ns"), Value(kPartNs));
  // Taken after the first pause: pausing again must return the same pause id and end and leave
  // these rows as they are.
  const auto paused_rows = snapshot(id);
  auto twice = pause(id);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *first);
  EXPECT_EQ(snapshot(id), paused_rows);

  // Progress goes on the timeline at once: 2 s after a 20 ms part moves the end to 2'020'000'000.
  auto two_seconds = progress(id, pause_id, 2'000'000'000, "pause_progress");
  ASSERT_TRUE(two_seconds);
  EXPECT_EQ(*two_seconds->find("end_ns"), Value(kPartNs + 2'000'000'000));
  const auto progressed = snapshot(id);
  EXPECT_TRUE(progress(id, pause_id, 2'000'000'000, "pause_progress"));  // the same length: nothing new
  EXPECT_EQ(snapshot(id), progressed);
  // Three refusals: a length below the 2 s already on the timeline, an id that is not the open
  // pause, and a length one past the allowed maximum.
  EXPECT_EQ(error_of(progress(id, pause_id, 1'000'000'000, "pause_progress")), EngineError::Conflict);
  EXPECT_EQ(error_of(progress(id, *core::new_id(), 3'000'000'000, "pause_progress")), EngineError::Conflict);
  EXPECT_EQ(error_of(progress(id, pause_id, capture_journal::kMaxPauseNs + 1, "pause_progress")),
            EngineError::Conflict);
  // With no free space a report that needs a new gap is refused. The attempt must leave the pause
  // at 2 s, which the gap lengths below confirm.
  free_ = 0;
  EXPECT_EQ(error_of(progress(id, pause_id, 3'000'000'000, "pause_progress")), EngineError::StoragePressure);
  free_ = test_support::kPlentyOfSpace;

  // Resuming with a total of 5 s adds just the 3 s not yet reported, so the note ends up with gaps
  // of 2 s and 3 s instead of one of 5 s.
  auto resumed = progress(id, pause_id, 5'000'000'000, "resume");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed->find("paused"), Value(false));
  EXPECT_EQ(*resumed->find("end_ns"), Value(kPartNs + 5'000'000'000));
  auto note = recordings::get_note(*store_, id);
  ASSERT_TRUE(note);
  ASSERT_EQ(note->capture.gaps.size(), 2u);
  EXPECT_EQ(note->capture.gaps[0].duration_ns, 2'000'000'000u);
  EXPECT_EQ(note->capture.gaps[1].duration_ns, 3'000'000'000u);
  EXPECT_EQ(note->capture.gaps[1].reason, note_record::GapReason::UserPause);
  // The length equals the settled one, yet progress needs an open pause; a repeat of that length
  // is accepted for "resume" alone.
  EXPECT_EQ(error_of(progress(id, pause_id, 5'000'000'000, "pause_progress")), EngineError::Conflict);

  // A new pause has a new id; the settled one is kept until the next resume.
  auto again = pause(id);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("pause_id")->as_string(), pause_id);
  ASSERT_TRUE(cursor_of(id).resumed);
  EXPECT_EQ(core::domain::format_uuid(cursor_of(id).resumed->id), pause_id);

  // The first pause's id stays refused while the second pause is open, so a late report cannot
  // lengthen the wrong pause.
  EXPECT_EQ(error_of(progress(id, pause_id, 7'000'000'000, "pause_progress")), EngineError::Conflict);
  // Finishing succeeds with the second pause still open. Pausing afterwards is a conflict for the
  // finished recording, but not-found for an id that has no note.
  ASSERT_TRUE(recordings::finish_recording(*store_, id));
  EXPECT_EQ(error_of(pause(id)), EngineError::Conflict);
  EXPECT_EQ(error_of(pause(*core::new_id())), EngineError::NotFound);
}

TEST_F(ControlsTest, MarkersAreAddedEditedAndListed) {
  const std::string id = new_recording();
  ASSERT_TRUE(add(id, 0));  // nothing captured yet: only 0
  EXPECT_EQ(error_of(add(id, 1)), EngineError::InvalidConfig);
  ASSERT_TRUE(append(id, 0, 0));
  // A marker may sit exactly at the end of the timeline, 20'000'000, but not one nanosecond beyond
  // it.
  EXPECT_TRUE(add(id, kPartNs, R"(,"label":"end")"));
  EXPECT_EQ(error_of(add(id, kPartNs + 1)), EngineError::InvalidConfig);
  EXPECT_EQ(error_of(add(*core::new_id(), 0)), EngineError::NotFound);

  // The label limit counts bytes: both strings are exactly 1024 bytes long and accepted, although
  // the second has one character fewer.
  const std::string exact(1024, 'x');
  const std::string over = std::string(1022, 'x') + "\xc3\xa9";  // 1024 bytes, 1023 characters
  EXPECT_TRUE(add(id, 0, R"(,"label":")" + exact + "\""));
  EXPECT_TRUE(add(id, 0, R"(,"label":")" + over + "\""));
  // One byte too many is refused. The recording id is unknown here, so getting ObjectTooLarge
  // instead of NotFound shows that the length is checked before the note is looked up.
  EXPECT_EQ(error_of(add(*core::new_id(), 0, R"(,"label":")" + exact + "x\"")), EngineError::ObjectTooLarge);

  auto markers = listed(id);
  // Four adds succeeded and the refused ones left nothing behind. The one empty label belongs to
  // the marker added without a label member.
  ASSERT_EQ(markers.size(), 4u);
  EXPECT_EQ(std::count_if(markers.begin(), markers.end(), [](const Value& m) { return *m.find("label") == Value(""); }),
            1);
  // Markers are listed by time, so the one at the end of the part comes last although it was added
  // second.
  EXPECT_EQ(*markers[3].find("at_ns"), Value(kPartNs));
  // Equal times are ordered by id.
  EXPECT_LT(markers[0].find("id")->as_string(), markers[1].find("id")->as_string());
  EXPECT_LT(markers[1].find("id")->as_string(), markers[2].find("id")->as_string());

  const std::string marker = markers[3].find("id")->as_string();
  auto removed = edit(id, marker, 1, "gone", R"(,"removed":true)");
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(*removed->find("version"), Value(2));
  EXPECT_EQ(*removed->find("removed"), Value(true));
  EXPECT_EQ(*removed->find("created_at_unix_ms"), Value(10));
  EXPECT_EQ(*removed->find("updated_at_unix_ms"), Value(20));
  // A stale version with what is stored answers the record unchanged; with
  // anything else it conflicts.
  auto repeat = edit(id, marker, 1, "gone", R"(,"removed":true)");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *removed);
  EXPECT_EQ(error_of(edit(id, marker, 1, "other", R"(,"removed":true)")), EngineError::Conflict);
  // Without "removed" the flag is cleared.
  auto restored = edit(id, marker, 2, "back");
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored->find("removed"), Value(false));
  // Edits replace the stored record, so removing and restoring a marker leaves the count at four.
  EXPECT_EQ(listed(id).size(), 4u);

  // A marker of another recording is not found through this one.
  ASSERT_TRUE(recordings::finish_recording(*store_, id));
  const std::string other = new_recording();
  // Two edits have brought the marker to version 3, so the version is current and cannot be the
  // cause; the row is missing under this recording, which surfaces as a database failure.
  EXPECT_EQ(error_of(edit(other, marker, 3, "x")), EngineError::Database);
  // Markers of a finished recording stay editable.
  EXPECT_TRUE(edit(id, marker, 3, "after"));
}

TEST_F(ControlsTest, AStoredMarkerKeepsMembersItDoesNotName) {
  const std::string id = new_recording();
  auto added = add(id, 0);
  ASSERT_TRUE(added);
  auto marker = read_marker(*added);
  ASSERT_TRUE(marker);
  // Inserted in the order color, author, but expected back as author, color, since the map keeps
  // its names sorted.
  marker->other_members["color"] = Value("red");
  marker->other_members["author"] = *core::json::parse(R"({"name":"a"})");
  ASSERT_TRUE(save_marker(*store_, *marker));
  const std::string marker_id = core::domain::format_uuid(marker->id);
  auto edited = edit(id, marker_id, 1, "new");
  ASSERT_TRUE(edited);
  const auto& members = edited->as_object();
  // The eight named members are written first, so the two extra ones land at positions 8 and 9.
  ASSERT_EQ(members.size(), 10u);
  EXPECT_EQ(members[8].name, "author");
  EXPECT_EQ(members[9].name, "color");
  EXPECT_EQ(*listed(id)[0].find("color"), Value("red"));

  // A record of another marker in this row is refused.
  auto wrong = *marker;
  wrong.id = *core::domain::parse_uuid(*core::new_id());
  const std::string text = *core::json::write(marker_to_value(wrong));
  // The altered record is sealed under this row's own name, leaving the marker id inside it as the
  // one mismatch for load_marker to refuse.
  auto resealed = vault::seal_payload(*store_->vault, "recording-marker:" + id + ":" + marker_id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(resealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE recording_markers SET payload=?1 WHERE id=?2"),
                           {*resealed, marker_id}));
  EXPECT_EQ(error_of(load_marker(*store_, id, marker_id)), EngineError::AuthenticationFailed);
}

TEST_F(ControlsTest, AtMost512MarkersPerRecording) {
  const std::string id = new_recording();
  // 511 markers here and one more below reach the limit of 512 exactly, so the next add is the
  // first to be refused.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(add(id, 0));
  auto last = add(id, 0);
  ASSERT_TRUE(last);
  ASSERT_TRUE(edit(id, last->find("id")->as_string(), 1, "", R"(,"removed":true)"));
  EXPECT_EQ(error_of(add(id, 0)), EngineError::ObjectTooLarge);  // removed ones count
  EXPECT_EQ(listed(id).size(), 512u);
}

TEST_F(ControlsTest, MarkerRecordReading) {
  // Everything required except "removed", which the cases add or leave out. The negative times
  // show that dates before 1970 are readable.
  const std::string base =
      R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","recording_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
      R"("at_ns":0,"label":"","version":1,"created_at_unix_ms":-1,"updated_at_unix_ms":-2)";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"{" + base + R"(,"removed":false})", true},
      {"{" + base + "}", false},
      {"{" + base + R"(,"removed":false,"version":2})", false},
      {"{" + base + R"(,"removed":false,"x":1,"x":2})", true},
      {"[" + base + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = core::json::parse(c.text);
    // Text that does not parse counts as not read, and the check also keeps the dereference to
    // valid values.
    EXPECT_EQ(value && read_marker(*value).has_value(), c.reads);
  }
  auto repeated = read_marker(*core::json::parse("{" + base + R"(,"removed":false,"x":1,"x":2})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->other_members.at("x"), Value(2));
}

TEST_F(ControlsTest, CommandForms) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string text;
    bool reads;
  };
  // Position 0 stands for "pause", and braces, upper case and the urn prefix are accepted in ids.
  // A duration of 1.0 is refused although it is whole, and -1 is refused as a duration but
  // accepted as now_ms, which is signed.
  const Case cases[] = {
      {R"({"action":"pause","id":")" + id + "\"}", true},
      {R"(["pause",")" + id + "\"]", true},
      {R"({"action":0,"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})", true},
      {R"({"action":"pause","id":"urn:uuid:)" + id + R"(","unknown":true})", true},
      {R"({"action":"pause","id":"nope"})", false},
      {R"({"action":"stop","id":")" + id + "\"}", false},
      {R"({"action":"resume","id":")" + id + R"(","pause_id":")" + id + R"(","duration_ns":1.0})", false},
      {R"({"action":"resume","id":")" + id + R"(","pause_id":")" + id + R"(","duration_ns":-1})", false},
      {R"({"action":"add_marker","id":")" + id + R"(","at_ns":0,"now_ms":1.5})", false},
      {R"({"action":"add_marker","id":")" + id + R"(","at_ns":0,"now_ms":-1})", true},
      {R"({"action":"markers","id":")" + id + R"(","id":")" + id + "\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_capture_control(*core::json::parse(c.text)).has_value(), c.reads);
  }
}

}  // namespace
}  // namespace zelvan::recording_controls
