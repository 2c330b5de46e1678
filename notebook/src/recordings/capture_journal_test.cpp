/*
 * Exercises the journal of an open capture from its first part through gaps and pauses to its end,
 * by finishing, failing or reopening the store, and then damages stored rows to see loading refuse
 * them. The tests share the fixture's store_ and steer it through free_, the free space it
 * reports, and now_ms_, its wall clock. Most begin with new_recording and append, then compare a
 * snapshot of the rows taken before a call with one taken after it, so a refusal or a repeat that
 * wrote something shows up. A pause is set up by loading the cursor, filling in its pause field
 * and writing it back. Results are read through get_note, which replays the journal, or through
 * load_note, which shows the note as stored.
 */
#include "recordings/capture_journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "documents/capture_sources.h"
#include "platform/testing/small_disk.h"
#include "recordings/testing/capture_fixture.h"
#include "text/base64.h"

namespace zelvan {
namespace {

using capture_journal::CaptureCursor;
using capture_journal::PausedCapture;
using note_record::GapReason;
using note_record::ManifestState;
using test_support::CaptureTest;
using test_support::error_of;
using test_support::kPlentyOfSpace;
using test_support::kStartMs;
using test_support::pcm_part;

// Two bytes make a sample, so 640 bytes are 320 samples, and 320 / 16000 s is 20 ms.
constexpr std::uint64_t kPartNs = 20'000'000;  // 640 bytes at 16 kHz mono

// The parse result is dereferenced unchecked, so the text must be a valid id; the callers pass
// fresh ones from new_id.
note_record::Uuid uuid(const std::string& text) { return *core::domain::parse_uuid(text); }

using JournalTest = CaptureTest;

TEST_F(JournalTest, AppendedPartsReplayIntoTheNoteAndReadBack) {
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 5));  // the first part may start after 0
  ASSERT_TRUE(append(id, 1, 5 + kPartNs));
  // Part 1 ends at 40'000'005, so nearly 960 ms stay uncovered. That is accepted without a gap
  // event; a start before the end is what gets refused.
  ASSERT_TRUE(append(id, 2, 1'000'000'000, 32000));  // a later start leaves an uncovered stretch

  auto note = recordings::get_note(*store_, id);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->capture.state, ManifestState::Recording);
  const auto& segments = note->capture.committed_segments;
  ASSERT_EQ(segments.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].sequence_number, i);
    EXPECT_EQ(segments[i].track_id, note->capture.recording_id);
  }
  EXPECT_EQ(segments[0].duration_ns, kPartNs);
  EXPECT_EQ(segments[2].duration_ns, 1'000'000'000u);  // 32000 bytes are one second
  EXPECT_NE(segments[0].segment_id, segments[1].segment_id);
  // The end is the last part's start plus its length, 1 s + 1 s. Adding up the three durations
  // would give 1.04 s and miss the uncovered stretch.
  EXPECT_EQ(cursor_of(id).end_ns, 2'000'000'000u);

  auto stored = recordings::load_audio_chunk(*store_, id, 1);
  ASSERT_TRUE(stored);
  const auto expected = pcm_part(640, 1);
  // The four-iterator form also compares the lengths, so a truncated part would not pass.
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), expected.begin(), expected.end()));

  // The stored note itself keeps empty lists while the capture is open.
  auto raw = recordings::load_note(*store_, id);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->capture.committed_segments.empty());
  EXPECT_TRUE(raw->capture_journal);
}

TEST_F(JournalTest, ExactRepeatWritesNothingAndAChangedRepeatIsRefused) {
  const std::string id = new_recording();
  for (std::uint64_t q = 0; q < 4; ++q) ASSERT_TRUE(append(id, q, q * kPartNs));
  const auto before = snapshot(id);

  // The cursor already expects sequence 4, so this call can succeed only by being matched against
  // the stored part 3.
  EXPECT_TRUE(append(id, 3, 3 * kPartNs));
  EXPECT_EQ(snapshot(id), before);

  // Each of the three calls changes one property and keeps the others, so start, content and
  // length are each shown to count in the comparison. The first start is 60'000'001 instead of
  // 60'000'000.
  EXPECT_EQ(error_of(append(id, 3, 3 * kPartNs + 1)), EngineError::Conflict);       // another start
  EXPECT_EQ(error_of(append(id, 3, 3 * kPartNs, 640, 99)), EngineError::Conflict);  // other bytes
  EXPECT_EQ(error_of(append(id, 3, 3 * kPartNs, 642)), EngineError::Conflict);      // another length

  // A repeat is recognised while paused, and without free space.
  CaptureCursor paused = cursor_of(id);
  // The pause holds its id, the wall-clock start in milliseconds and the nanoseconds already
  // observed, here none.
  paused.pause = PausedCapture{uuid(*core::new_id()), static_cast<std::uint64_t>(kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
  free_ = 0;
  // Taken after the cursor was rewritten, since the earlier snapshot no longer matches the cursor
  // row.
  const auto paused_rows = snapshot(id);
  // Sequence 2 is not the latest part, so older repeats are recognised too. A new part would be
  // refused here both for the pause and for the lack of space, so the repeat has to be recognised
  // before either check.
  EXPECT_TRUE(append(id, 2, 2 * kPartNs));
  EXPECT_EQ(snapshot(id), paused_rows);
}

TEST_F(JournalTest, RefusedAppendsStoreNothing) {
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 0));
  const std::uint64_t max = store_->config.max_chunk_bytes;
  struct Case {
    const char* name;
    std::uint64_t sequence;
    std::uint64_t start;
    std::size_t bytes;
    EngineError::Variant expected;
  };
  // After part 0 the next sequence is 1 and the end is 20'000'000, and each row breaks one rule
  // from there. The oversized part adds two bytes, not one, so that its length stays even and only
  // the limit can refuse it. In the last row start plus duration would wrap round to 19'999'998,
  // which must be caught as an overflow and not be taken as an end.
  const Case cases[] = {
      {"a part is missing", 2, kPartNs, 640, EngineError::Conflict},
      {"starts one ns before the end", 1, kPartNs - 1, 640, EngineError::Conflict},
      {"odd length", 1, kPartNs, 641, EngineError::InvalidAudio},
      {"empty", 1, kPartNs, 0, EngineError::InvalidAudio},
      {"two bytes over the limit", 1, kPartNs, static_cast<std::size_t>(max + 2), EngineError::InvalidAudio},
      {"end overflows", 1, UINT64_MAX - 1, 640, EngineError::InvalidAudio},
  };
  // One snapshot serves the whole loop: no case may write, so every case starts from the same
  // rows.
  const auto before = snapshot(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(append(id, c.sequence, c.start, c.bytes)), c.expected);
    EXPECT_EQ(snapshot(id), before);
  }
  // The part that was missing is then taken normally, exactly at the end,
  // and a part of exactly the limit is taken too.
  EXPECT_TRUE(append(id, 1, kPartNs));
  // Sequence 2, refused in the first case as leaving a hole, is accepted now that part 1 is
  // stored.
  EXPECT_TRUE(append(id, 2, 2 * kPartNs, static_cast<std::size_t>(max)));
}

TEST_F(JournalTest, AppendNeedsAnOpenRunningCapture) {
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 0));

  CaptureCursor paused = cursor_of(id);
  paused.pause = PausedCapture{uuid(*core::new_id()), static_cast<std::uint64_t>(kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
  // The same call succeeds after the resume below, so the pause alone is the reason for this
  // refusal.
  EXPECT_EQ(error_of(append(id, 1, kPartNs)), EngineError::Conflict);
  // A pause of length 0 adds nothing to the timeline, so the end stays at kPartNs and part 1 still
  // fits there.
  ASSERT_TRUE(capture_journal::resume_pause(*store_, id, paused.pause->id, 0));
  ASSERT_TRUE(append(id, 1, kPartNs));

  ASSERT_TRUE(recordings::finish_recording(*store_, id));
  // Three different answers: a recording that has ended is a conflict, a well-formed id without a
  // recording is not found, and text that is no id is refused as an identifier.
  EXPECT_EQ(error_of(append(id, 2, 2 * kPartNs)), EngineError::Conflict);
  EXPECT_EQ(error_of(append(*core::new_id(), 0, 0)), EngineError::NotFound);
  EXPECT_EQ(error_of(append("not-an-id", 0, 0)), EngineError::InvalidIdentifier);
}

TEST_F(JournalTest, AppendChecksFreeSpaceBeforeWriting) {
  const std::string id = new_recording();
  const std::uint64_t minimum = store_->config.minimum_free_storage_bytes;
  struct Case {
    // No value stands for free space that could not be determined, which is an Io failure and not
    // a shortage.
    std::optional<std::uint64_t> free;
    // No value means that the call succeeds.
    std::optional<EngineError::Variant> expected;
  };
  std::uint64_t next = 0;
  // The refusals come first, so the last case still appends part 0 to an empty timeline. Exactly
  // the minimum is enough; one byte less is not.
  for (const Case& c : {Case{std::nullopt, EngineError::Io}, Case{minimum - 1, EngineError::StoragePressure},
                        Case{minimum, std::nullopt}}) {
    free_ = c.free;
    const auto before = snapshot(id);
    const auto appended = append(id, next, next * kPartNs);
    EXPECT_EQ(error_of(appended), c.expected);
    // The number advances only on success, because a refused part must be sent again under the
    // same sequence.
    if (appended) {
      ++next;
    } else {
      EXPECT_EQ(snapshot(id), before);
    }
    // Gaps obey the same space rule as parts. The start lies 1 ns after the current end: at 1
    // while nothing is stored, and at 20'000'001 once part 0 is in.
    const auto gap = recordings::record_gap(*store_, id, next * kPartNs + 1, 10);
    EXPECT_EQ(error_of(gap), c.expected);
  }
  // Of the three attempts just the last one stored a part.
  EXPECT_EQ(next, 1u);
}

TEST_F(JournalTest, AppendCommandChecksTheTextBeforeDecoding) {
  const std::string id = new_recording();
  const std::uint64_t limit = store_->config.max_chunk_bytes;
  // Exactly twice the limit passes the size check (and then fails to
  // decode as a part of the right size); one more character is refused.
  const std::string at_limit(2 * limit, 'A');
  // Four characters decode to three bytes, so this text would give one and a half times the limit
  // and is refused as a part, not as a text.
  EXPECT_EQ(error_of(capture_journal::append_command(*store_, id, 0, 0, at_limit)), EngineError::InvalidAudio);
  // The extra character also makes the text invalid base64. ObjectTooLarge therefore shows that
  // the length is checked before any decoding.
  EXPECT_EQ(error_of(capture_journal::append_command(*store_, id, 0, 0, at_limit + "A")),
            EngineError::ObjectTooLarge);
  // "AAA" lacks its padding, "AA==" decodes to a single byte and so to half a sample, "AAB=" has
  // bits set that strict base64 requires to be zero, and "!!!!" lies outside the alphabet.
  for (const std::string_view text : {"", "AAA", "AA==", "AAB=", "!!!!"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(capture_journal::append_command(*store_, id, 0, 0, text)), EngineError::InvalidAudio);
  }
  EXPECT_EQ(count("audio", id), 0);

  const std::string pcm = core::text::encode_base64(pcm_part(640, 0));
  auto answer = capture_journal::append_command(*store_, id, 0, 0, pcm);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(*answer->find("committed_sequence"), core::json::Value(0));
  // A client that lost the first answer can send the same text again and gets the same answer.
  auto repeat = capture_journal::append_command(*store_, id, 0, 0, pcm);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *answer);
}

TEST_F(JournalTest, GapsEnterTheTimeline) {
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 0));
  auto gapped = recordings::record_gap(*store_, id, kPartNs, 500);
  ASSERT_TRUE(gapped) << gapped.error().detail;
  ASSERT_EQ(gapped->capture.gaps.size(), 1u);
  const auto& gap = gapped->capture.gaps[0];
  // record_gap takes no reason from its caller; gaps reported this way are entered as OS
  // interruptions.
  EXPECT_EQ(gap.reason, GapReason::OsInterruption);
  EXPECT_EQ(gap.monotonic_start_ns, kPartNs);
  EXPECT_EQ(gap.duration_ns, 500u);
  EXPECT_EQ(gap.recording_id, gapped->capture.recording_id);
  EXPECT_EQ(gap.track_id, gapped->capture.recording_id);
  EXPECT_EQ(cursor_of(id).end_ns, kPartNs + 500);
  // A part before the gap's end is refused; one at its end is taken.
  EXPECT_EQ(error_of(append(id, 1, kPartNs + 499)), EngineError::Conflict);
  EXPECT_TRUE(append(id, 1, kPartNs + 500));

  const auto before = snapshot(id);
  // The second part ran from 20'000'500, so the end is now 40'000'500.
  const std::uint64_t end = cursor_of(id).end_ns;
  // A gap must have a length, must not start before the end and must not overflow: UINT64_MAX + 10
  // would wrap to 9. A gap that starts too early is InvalidAudio, whereas a part that does so is a
  // Conflict.
  EXPECT_EQ(error_of(recordings::record_gap(*store_, id, end, 0)), EngineError::InvalidAudio);
  EXPECT_EQ(error_of(recordings::record_gap(*store_, id, end - 1, 10)), EngineError::InvalidAudio);
  EXPECT_EQ(error_of(recordings::record_gap(*store_, id, UINT64_MAX, 10)), EngineError::InvalidAudio);
  EXPECT_EQ(snapshot(id), before);
}

TEST_F(JournalTest, ResumeSettlesThePauseOnce) {
  const std::string id = new_recording();
  ASSERT_TRUE(append(id, 0, 0));
  const auto pause_id = uuid(*core::new_id());
  CaptureCursor paused = cursor_of(id);
  // 1000 ns count as already observed, so a later resume adds only what goes beyond them.
  paused.pause = PausedCapture{pause_id, static_cast<std::uint64_t>(kStartMs), 1000};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));

  auto loaded = recordings::get_note(*store_, id);
  ASSERT_TRUE(loaded);
  // The paused state comes from the cursor's pause, the only thing changed since the append.
  EXPECT_EQ(loaded->capture.state, ManifestState::Paused);

  const auto before = snapshot(id);
  // A resume must name the open pause, and its length must lie between the observed 1000 ns and
  // the maximum. The three calls break these rules one at a time, and the pause stays open after
  // each.
  EXPECT_EQ(error_of(capture_journal::resume_pause(*store_, id, uuid(*core::new_id()), 5000)), EngineError::Conflict);
  EXPECT_EQ(error_of(capture_journal::resume_pause(*store_, id, pause_id, 999)), EngineError::Conflict);
  EXPECT_EQ(error_of(capture_journal::resume_pause(*store_, id, pause_id, capture_journal::kMaxPauseNs + 1)),
            EngineError::Conflict);
  EXPECT_EQ(snapshot(id), before);

  auto resumed = capture_journal::resume_pause(*store_, id, pause_id, 5000);
  ASSERT_TRUE(resumed) << resumed.error().detail;
  EXPECT_EQ(*resumed->find("paused"), core::json::Value(false));
  // Of the 5000 ns, 1000 were already observed, so the end moves from 20'000'000 to 20'004'000.
  EXPECT_EQ(*resumed->find("end_ns"), core::json::Value(kPartNs + 4000));
  const CaptureCursor after = cursor_of(id);
  EXPECT_FALSE(after.paused());
  // The settled pause stays in the cursor with its id and whole length. This is what lets a
  // repeated resume be told from a new or changed one.
  ASSERT_TRUE(after.resumed);
  EXPECT_EQ(after.resumed->id, pause_id);
  EXPECT_EQ(after.resumed->duration_ns, 5000u);

  // A repeat answers the same and writes nothing; another length conflicts.
  const auto settled = snapshot(id);
  auto again = capture_journal::resume_pause(*store_, id, pause_id, 5000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *resumed);
  EXPECT_EQ(snapshot(id), settled);
  EXPECT_EQ(error_of(capture_journal::resume_pause(*store_, id, pause_id, 5001)), EngineError::Conflict);

  auto note = recordings::get_note(*store_, id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->capture.state, ManifestState::Recording);
  ASSERT_EQ(note->capture.gaps.size(), 1u);
  EXPECT_EQ(note->capture.gaps[0].reason, GapReason::UserPause);
  // The gap holds the remainder, 5000 - 1000, and not the whole length of the pause.
  EXPECT_EQ(note->capture.gaps[0].duration_ns, 4000u);
}

TEST_F(JournalTest, ResumeOfTheObservedLengthRewritesOnlyTheCursor) {
  const std::string id = new_recording();
  const auto pause_id = uuid(*core::new_id());
  CaptureCursor paused = cursor_of(id);
  paused.pause = PausedCapture{pause_id, static_cast<std::uint64_t>(kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
  // Whole length and observed length are both 0, so no time is left to enter. A gap of length 0
  // would not be a valid event, hence no event row and just a changed cursor.
  auto resumed = capture_journal::resume_pause(*store_, id, pause_id, 0);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed->find("end_ns"), core::json::Value(0));
  EXPECT_EQ(count("capture_events", id), 0);
  EXPECT_FALSE(cursor_of(id).paused());
}

TEST_F(JournalTest, SettlingUsesTheWallClockCappedAtSevenDays) {
  struct Case {
    const char* name;
    // Signed, because a clock set before 1970 gives a negative time.
    std::int64_t now_ms;
    std::uint64_t observed_ns;
    std::uint64_t expected_gap_ns;  // 0: no gap
  };
  const std::int64_t eight_days_ms = 8 * 86'400'000LL;
  // In the first row 3 s have passed and 1 s was observed, which leaves a gap of 2 s. Eight days
  // are cut to the maximum. With the clock behind the start the elapsed time cannot be used, so
  // the length stays at the 7 ns observed and no gap is written.
  const Case cases[] = {
      {"three seconds", kStartMs + 3000, 1'000'000'000, 2'000'000'000},
      {"more than seven days", kStartMs + eight_days_ms, 0, capture_journal::kMaxPauseNs},
      {"clock behind the start", kStartMs - 5000, 7, 0},
      {"clock before the epoch", -1, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock goes back to the start before each capture is made and is moved only once the
    // pause is stored, so the elapsed time is exactly what the case says.
    now_ms_ = kStartMs;
    const std::string id = new_recording();
    CaptureCursor paused = cursor_of(id);
    paused.pause = PausedCapture{uuid(*core::new_id()), static_cast<std::uint64_t>(kStartMs), c.observed_ns};
    paused.end_ns = 0;
    ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
    now_ms_ = c.now_ms;
    ASSERT_TRUE(capture_journal::settle_pause(*store_, id));
    const CaptureCursor settled = cursor_of(id);
    EXPECT_FALSE(settled.paused());
    ASSERT_TRUE(settled.resumed);
    // The settled length is the whole pause, observed part included: 1 s + 2 s in the first case.
    EXPECT_EQ(settled.resumed->duration_ns, c.observed_ns + c.expected_gap_ns);
    EXPECT_EQ(count("capture_events", id), c.expected_gap_ns == 0 ? 0 : 1);
    // Out of the way of the next case's new capture.
    now_ms_ = kStartMs;
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes WHERE id=?1"), {id}));
  }
}

TEST_F(JournalTest, FinishAndFailEndTheJournalKeepingTheTimeline) {
  const std::string ready = new_recording();
  ASSERT_TRUE(append(ready, 0, 0));
  ASSERT_TRUE(recordings::record_gap(*store_, ready, kPartNs, 100));
  ASSERT_TRUE(append(ready, 1, kPartNs + 100));
  const auto pause_id = uuid(*core::new_id());
  CaptureCursor paused = cursor_of(ready);
  paused.pause = PausedCapture{pause_id, static_cast<std::uint64_t>(kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, ready, paused));
  now_ms_ = kStartMs + 2000;

  // The capture is still paused here, so finishing has to settle the pause first, with the 2000 ms
  // the clock has moved.
  auto finished = recordings::finish_recording(*store_, ready);
  ASSERT_TRUE(finished) << finished.error().detail;
  EXPECT_EQ(finished->capture.state, ManifestState::Ready);
  EXPECT_EQ(count("capture_journals", ready), 0);
  EXPECT_EQ(count("capture_events", ready), 0);
  // The audio rows outlive the journal: the finished note's segments still refer to them.
  EXPECT_EQ(count("audio", ready), 2);
  // load_note does not replay anything, so the lists checked here are those written into the note
  // itself.
  auto stored = recordings::load_note(*store_, ready);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->capture_journal);
  ASSERT_EQ(stored->capture.committed_segments.size(), 2u);
  ASSERT_EQ(stored->capture.gaps.size(), 2u);  // the interruption and the settled pause
  EXPECT_EQ(stored->capture.gaps[1].reason, GapReason::UserPause);
  EXPECT_EQ(stored->capture.gaps[1].duration_ns, 2'000'000'000u);

  const std::string failed = new_recording();
  ASSERT_TRUE(append(failed, 0, 0));
  // Failing folds the journal into the note just as finishing does; the part already stored is
  // kept.
  auto fail = recordings::fail_recording(*store_, failed, FailureCode::StorageFailure);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->capture.state, ManifestState::Failed);
  EXPECT_EQ(fail->last_error_code, "storage_failure");
  EXPECT_EQ(fail->capture.committed_segments.size(), 1u);
  EXPECT_EQ(count("capture_journals", failed), 0);
}

TEST_F(JournalTest, OpeningEndsAnUnfinishedCaptureKeepingItsAudio) {
  const std::string id = new_recording();
  for (std::uint64_t q = 0; q < 3; ++q) ASSERT_TRUE(append(id, q, q * kPartNs));
  const auto pause_id = uuid(*core::new_id());
  CaptureCursor paused = cursor_of(id);
  paused.pause = PausedCapture{pause_id, static_cast<std::uint64_t>(kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
  now_ms_ = kStartMs + 1000;
  // Opening the store finds the journal still there, settles its pause by the clock, 1000 ms or
  // 1'000'000'000 ns, and ends the capture as failed.
  reopen();

  auto note = recordings::get_note(*store_, id);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->capture.state, ManifestState::Failed);
  EXPECT_EQ(note->processing, note_record::ProcessingState::Failed);
  EXPECT_EQ(note->last_error_code, "process_interrupted");
  EXPECT_FALSE(note->capture_journal);
  ASSERT_EQ(note->capture.committed_segments.size(), 3u);
  ASSERT_EQ(note->capture.gaps.size(), 1u);
  EXPECT_EQ(note->capture.gaps[0].duration_ns, 1'000'000'000u);
  EXPECT_EQ(count("capture_journals", id), 0);
  // A new capture may begin.
  EXPECT_FALSE(new_recording().empty());
}

// What a failure that the disk refused must come to once the disk takes
// it: the recording ended failed with its code and every saved part, and
// its journal gone, as the recovery of the next open would leave it.
void expect_failed_with_its_parts(NotebookStore& store, const std::string& id, std::uint64_t parts) {
  // A fatal assertion leaves only this helper, so the calling test goes on after a failure here.
  auto note = recordings::get_note(store, id);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->capture.state, ManifestState::Failed);
  EXPECT_EQ(note->last_error_code, "storage_failure");
  EXPECT_FALSE(note->capture_journal);
  ASSERT_EQ(note->capture.committed_segments.size(), parts);
  for (std::uint64_t q = 0; q < parts; ++q) {
    auto stored = recordings::load_audio_chunk(store, id, q);
    ASSERT_TRUE(stored) << stored.error().detail;
    // Expects parts of 640 bytes whose content is derived from their sequence, as append makes
    // them by default.
    const auto expected = pcm_part(640, q);
    EXPECT_TRUE(std::equal(stored->begin(), stored->end(), expected.begin(), expected.end())) << q;
  }
  auto journal = capture_journal::load_journal(store, id);
  ASSERT_TRUE(journal);
  // Two layers are checked: loading must succeed, and what it yields must be no cursor.
  EXPECT_FALSE(*journal);
}

// A paused capture cannot be failed without room for the end of its pause.
// Once there is room, its finish fails it (an ended recording does not
// become ready), and the next recording starts.
TEST_F(JournalTest, AFailureRefusedForWantOfRoomIsWrittenWhenThereIsRoom) {
  const std::string id = new_recording();
  for (std::uint64_t q = 0; q < 3; ++q) ASSERT_TRUE(append(id, q, q * kPartNs));
  CaptureCursor paused = cursor_of(id);
  paused.pause = PausedCapture{uuid(*core::new_id()), static_cast<std::uint64_t>(kStartMs), 0};
  ASSERT_TRUE(capture_journal::write_cursor(*store_, id, paused));
  now_ms_ = kStartMs + 1000;

  free_ = 0;
  // Settling the pause adds a gap event, which needs free space. Creating another note and
  // finishing meet the same refusal, since both would have to end this capture first.
  EXPECT_EQ(error_of(recordings::fail_recording(*store_, id, FailureCode::StorageFailure)), EngineError::StoragePressure);
  EXPECT_EQ(error_of(capture_sources::create_note(*store_, "Next", kStartMs, std::nullopt)), EngineError::StoragePressure);
  EXPECT_EQ(error_of(recordings::finish_recording(*store_, id)), EngineError::StoragePressure);
  // None of the refused calls may leave the capture half ended: it is still open and still paused.
  EXPECT_EQ(recordings::get_note(*store_, id)->capture.state, ManifestState::Paused);

  free_ = kPlentyOfSpace;
  auto finished = recordings::finish_recording(*store_, id);
  ASSERT_TRUE(finished) << finished.error().detail;
  EXPECT_EQ(finished->capture.state, ManifestState::Failed);
  expect_failed_with_its_parts(*store_, id, 3);
  EXPECT_FALSE(new_recording().empty());
}

// A full disk refuses a part and then the failure that follows it. Once the
// disk has room, the next recording ends that capture failed and starts.
TEST_F(JournalTest, AFailureThatAFullDiskRefusedEndsTheCaptureBeforeTheNextOne) {
  // 8 << 20 is 8 MiB. This disk really fills up, so writes themselves fail, unlike in the tests
  // that only change the reported figure.
  core::platform::testing::SmallDisk disk(folder_ / "disk", 8 << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  store_.reset();
  store_ = test_support::open_notebook(disk.path() / "notebook");
  ASSERT_NE(store_, nullptr);
  const std::string id = new_recording();
  for (std::uint64_t q = 0; q < 3; ++q) ASSERT_TRUE(append(id, q, q * kPartNs));

  ASSERT_TRUE(disk.fill());
  // This part is fifty times the size of the earlier ones. It must not count later on, so three
  // parts are expected at the end.
  EXPECT_FALSE(append(id, 3, 3 * kPartNs, 32000));
  auto refused = recordings::fail_recording(*store_, id, FailureCode::StorageFailure);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "storage_failure");
  auto still_full = capture_sources::create_note(*store_, "Next", kStartMs, std::nullopt);
  ASSERT_FALSE(still_full);
  // Conflict would tell the caller that another recording is in the way, while the real obstacle
  // is the full disk.
  EXPECT_NE(still_full.error().variant, EngineError::Conflict);

  ASSERT_TRUE(disk.make_room());
  // Creating the next note first completes the failure that could not be written, which the check
  // of the old recording below confirms.
  auto next = capture_sources::create_note(*store_, "Next", kStartMs, std::nullopt);
  ASSERT_TRUE(next) << next.error().detail;
  expect_failed_with_its_parts(*store_, id, 3);
  EXPECT_TRUE(append(core::domain::format_uuid(next->capture.recording_id), 0, 0));
}

// Each case damages the journal of a recording with two parts and a gap;
// loading the note must then refuse it.
TEST_F(JournalTest, ADamagedJournalMakesTheNoteUnreadable) {
  using Damage = std::function<void(NotebookStore&, const std::string& id, const std::string& other)>;
  struct Case {
    const char* name;
    Damage damage;
  };
  // Undamaged, the journal holds events 0 (part 0), 1 (gap) and 2 (part 1), and its cursor has
  // next_event 3, next_sequence 2 and end_ns 40'000'010.
  const Case cases[] = {
      {"an audio row lost",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         // Event 2 still describes part 1, whose audio is now missing.
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("DELETE FROM audio WHERE note_id=?1 AND sequence=1"), {id}));
       }},
      {"a hole in the event numbers",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("DELETE FROM capture_events WHERE note_id=?1 AND event_number=1"), {id}));
       }},
      {"the last event lost",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         // Events 0 and 1 still follow each other without a hole, so the loss shows only against
         // the cursor's count of 3.
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("DELETE FROM capture_events WHERE note_id=?1 AND event_number=2"), {id}));
       }},
      {"the cursor's end moved",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         // write_cursor seals the changed cursor properly, so it opens without error and only the
         // comparison with the replayed timeline can expose it.
         auto cursor = **capture_journal::load_journal(s, id);
         ++cursor.end_ns;
         ASSERT_TRUE(capture_journal::write_cursor(s, id, cursor));
       }},
      {"counters out of order",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         auto cursor = **capture_journal::load_journal(s, id);
         // Every part is also an event, so next_sequence can never exceed next_event; here it
         // becomes 4 against 3.
         cursor.next_sequence = cursor.next_event + 1;
         ASSERT_TRUE(capture_journal::write_cursor(s, id, cursor));
       }},
      {"two events swapped",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         // The swap goes through the spare number 10, so that no two rows share a number at any
         // step. The count stays right, but each event was sealed under its old number.
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("UPDATE capture_events SET event_number=event_number+10 WHERE note_id=?1 AND event_number=0"), {id}));
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("UPDATE capture_events SET event_number=0 WHERE note_id=?1 AND event_number=1"), {id}));
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("UPDATE capture_events SET event_number=1 WHERE note_id=?1 AND event_number=10"), {id}));
       }},
      {"the cursor of another recording",
       [](NotebookStore& s, const std::string& id, const std::string& other) {
         // The borrowed cursor is intact but was sealed for the other note id.
         ASSERT_TRUE(sql::execute(s.db,
                                  sql::Sql("UPDATE capture_journals SET payload=(SELECT payload FROM capture_journals "
                                           "WHERE note_id=?2) WHERE note_id=?1"),
                                  {id, other}));
       }},
      {"the journal row gone",
       [](NotebookStore& s, const std::string& id, const std::string&) {
         // The stored note still says that it has a journal, so the missing row must count as
         // damage and not as a capture that has ended.
         ASSERT_TRUE(sql::execute(s.db, sql::Sql("DELETE FROM capture_journals WHERE note_id=?1"), {id}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes")));
    // Two recordings of one group: the second lends its cursor.
    const auto group = core::domain::parse_uuid(*core::new_id());
    // Two sources recorded together give two captures open at once, so a second valid cursor
    // exists to borrow.
    const note_record::CaptureSource both[] = {note_record::CaptureSource::Microphone,
                                               note_record::CaptureSource::SystemAudio};
    auto made = capture_sources::create_recording(*store_, "t", 0, std::nullopt, both, group);
    ASSERT_TRUE(made);
    const std::string id = core::domain::format_uuid(made->notes[0].capture.recording_id);
    const std::string other = core::domain::format_uuid(made->notes[1].capture.recording_id);
    ASSERT_TRUE(append(id, 0, 0));
    ASSERT_TRUE(recordings::record_gap(*store_, id, kPartNs, 10));
    ASSERT_TRUE(append(id, 1, kPartNs + 10));
    // The note must load before the damage, otherwise the refusal below would prove nothing about
    // it.
    ASSERT_TRUE(recordings::get_note(*store_, id));

    c.damage(*store_, id, other);
    EXPECT_EQ(error_of(recordings::get_note(*store_, id)), EngineError::AuthenticationFailed);
  }
}

}  // namespace
}  // namespace zelvan
