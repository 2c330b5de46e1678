/*
 * Drives run_command and the command decoder against the store held by the fixture. The reader
 * tests append parts through the capture journal, then change the capture's condition by pausing,
 * finishing, starting another recording or reopening, and check which state word a read gives
 * back. Order matters within them, since each step builds on the store left by the one before. The
 * decoder and budget tests start from JSON text and need no recording.
 */
#include "recordings/live_capture.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "recordings/testing/capture_fixture.h"
#include "text/base64.h"

namespace zelvan::live_capture {
namespace {

using core::json::Value;
using test_support::CaptureTest;
using test_support::error_of;
using test_support::pcm_part;

// Length of one part, 20 ms. Part q is appended at q * kPartNs, so part 3 goes in at 60 ms.
constexpr std::uint64_t kPartNs = 20'000'000;

class LiveCaptureTest : public CaptureTest {
 protected:
  // Builds the command directly, so these reads skip the decoder, and a malformed id reaches the
  // handler's own check.
  JsonResult read(const std::string& id, std::uint64_t sequence) {
    return run_command(*store_, LiveCaptureCommand{Read{id, sequence}});
  }
  // The state word of a read that must succeed.
  std::string state(const std::string& id, std::uint64_t sequence) {
    auto answer = read(id, sequence);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    // A failed read gives an empty word, so the caller's comparison fails as well and no error is
    // dereferenced.
    return answer ? answer->find("state")->as_string() : std::string();
  }
};

TEST_F(LiveCaptureTest, AReaderFollowsTheCaptureFromWaitingToEnded) {
  const std::string id = new_recording();
  auto first = read(id, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->find("state"), Value("waiting"));
  EXPECT_EQ(*first->find("next_sequence"), Value(0));
  EXPECT_EQ(*first->find("committed_end_ns"), Value(0));
  EXPECT_EQ(*first->find("finished"), Value(false));

  ASSERT_TRUE(append(id, 0, 0));
  auto part = read(id, 0);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part->find("state"), Value("ready"));
  EXPECT_EQ(*part->find("sequence"), Value(0));
  EXPECT_EQ(*part->find("duration_ns"), Value(kPartNs));
  EXPECT_EQ(*part->find("pcm_base64"), Value(core::text::encode_base64(pcm_part(640, 0))));
  // A sequence far past the next one is not an error while the capture runs.
  EXPECT_EQ(state(id, 1000), "waiting");

  // Every read answers "paused" while paused, also for stored parts.
  capture_journal::CaptureCursor paused = cursor_of(id);
  // Kept in a variable because the resume below must name the same pause.
  const auto pause_id = *core::domain::parse_uuid(*core::new_id());
  paused.pause = capture_journal::PausedCapture{pause_id, 0, 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
  EXPECT_EQ(state(id, 0), "paused");
  EXPECT_EQ(state(id, 5), "paused");
  ASSERT_TRUE(capture_journal::resume_pause(*store_, id, pause_id, 0));
  EXPECT_EQ(state(id, 0), "ready");

  // 200 parts: the last 128 of them stay readable after the end.
  for (std::uint64_t q = 1; q < 200; ++q) ASSERT_TRUE(append(id, q, q * kPartNs));
  // Finishing saves the note as ready, which deletes its journal rows. Reads from here on depend
  // on the tail in memory.
  ASSERT_TRUE(recordings::finish_recording(*store_, id));
  auto last = read(id, 199);
  ASSERT_TRUE(last) << last.error().detail;
  EXPECT_EQ(*last->find("state"), Value("ready"));
  EXPECT_EQ(*last->find("finished"), Value(true));
  // Parts 0 to 199 exist and 128 are kept, so 72 is the oldest readable. 71 is therefore pruned,
  // and 200, one past the last, is ended.
  EXPECT_EQ(*last->find("available_sequence"), Value(200 - 128));
  EXPECT_EQ(state(id, 200), "ended");
  EXPECT_EQ(state(id, 200 - 129), "pruned");

  // A new recording drops the tail; so does closing the notebook.
  const std::string next = new_recording();
  // Without its tail the finished recording reports zero counters, and part 199 turns from ready
  // to ended, not pruned.
  auto gone = read(id, 199);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, *core::json::parse(
                       R"({"state":"ended","finished":true,"next_sequence":0,"available_sequence":0,"committed_end_ns":0})"));
  ASSERT_TRUE(append(next, 0, 0));
  ASSERT_TRUE(recordings::finish_recording(*store_, next));
  EXPECT_EQ(state(next, 0), "ready");
  reopen();
  EXPECT_EQ(state(next, 0), "ended");
  EXPECT_EQ(*read(next, 0)->find("next_sequence"), Value(0));
}

TEST_F(LiveCaptureTest, ReadRefusals) {
  EXPECT_EQ(error_of(read("not-a-uuid", 0)), EngineError::InvalidIdentifier);
  // A well-formed id that no note has reads as ended, not as an error.
  EXPECT_EQ(state(*core::new_id(), 0), "ended");

  // A stored part whose event claims another duration.
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 0));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio WHERE note_id=?1"), {id}));
  const auto other = pcm_part(642, 0);
  // Sealed under the same associated data that load_audio_chunk uses, so the payload opens and the
  // refusal comes from the duration check.
  auto sealed = vault::seal_payload(*store_->vault, "audio:" + id + ":0", other);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio VALUES (?1,0,?2)"), {id, *sealed}));
  EXPECT_EQ(error_of(read(id, 0)), EngineError::InvalidAudio);

  // An oversized stored part is refused before it is read.
  std::vector<std::uint8_t> huge(66561, 1);
  // These bytes are not a sealed payload, so ObjectTooLarge instead of an opening failure shows
  // that the size is tested first.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio SET payload=?2 WHERE note_id=?1"), {id, huge}));
  EXPECT_EQ(error_of(read(id, 0)), EngineError::ObjectTooLarge);
}

TEST_F(LiveCaptureTest, CommandForms) {
  struct Case {
    const char* text;
    bool reads;
  };
  // "x" passes as an id because decoding leaves the UUID check to the handler. Position 0 is
  // "read", and 2 is past the two listed actions.
  const Case cases[] = {
      {R"({"action":"read","id":"x","sequence":1,"other":1})", true},
      {R"({"action":0,"id":"x","sequence":1})", true},
      {R"(["read","x",1])", true},
      {R"({"action":"read","id":"x"})", false},
      {R"({"action":"read","id":"x","sequence":1,"sequence":2})", false},
      {R"({"action":"read","id":"x","sequence":-1})", false},
      {R"({"action":"Read","id":"x","sequence":1})", false},
      {R"({"action":2})", false},
      {R"({"action":"budget","model_bytes":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_live_capture_command(*core::json::parse(c.text)).has_value(), c.reads);
  }
}

TEST_F(LiveCaptureTest, BudgetKeepsRecordingAhead) {
  // Both arguments are spliced in as raw JSON. The second brings its own leading comma, so an
  // empty string leaves the member out.
  auto budget_for = [&](const char* resources, const char* running) {
    const std::string text = std::string(R"({"action":"budget","model_bytes":100000000,"resources":)") + resources +
                             running + "}";
    auto command = decode_live_capture_command(*core::json::parse(text));
    EXPECT_TRUE(command);
    return run_command(*store_, *command);
  };
  const char* roomy =
      R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
      R"("low_memory":false,"thermal_pressure":"nominal","processor_count":8})";
  // Differs from the roomy machine only in its processor count, 3 against 8, so the deferral below
  // cannot come from memory.
  const char* small =
      R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
      R"("low_memory":false,"thermal_pressure":"nominal","processor_count":3})";
  auto plain = budget_for(roomy, "");
  auto not_running = budget_for(roomy, R"(,"running":false)");
  ASSERT_TRUE(plain && not_running);
  EXPECT_EQ(*plain, *not_running);
  EXPECT_TRUE(plain->find("defer_reason")->is_null());
  // At least 1 GiB stays reserved, even for a model of 100 MB.
  EXPECT_GE(*plain->find("reserve_bytes")->to_u64(), 1073741824u);
  auto three = budget_for(small, "");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three->find("defer_reason"), Value("recording_priority"));
}

}  // namespace
}  // namespace zelvan::live_capture
