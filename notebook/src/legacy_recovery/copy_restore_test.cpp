/*
 * Checks rekey_copy on a small but fully linked note, without a store or vault. full_note builds a
 * valid note holding each kind of reference; one test follows the references through a successful
 * rekeying, and the other breaks one link at a time and expects InvalidEvidence.
 */
#include "legacy_recovery/copy_restore.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace zelvan::legacy_recovery {
namespace {

using core::domain::Uuid;
using note_record::NotebookNote;

Uuid fresh() { return *core::domain::parse_uuid(*core::new_id()); }
std::string text_of(const Uuid& id) { return core::domain::format_uuid(id); }

// A recording on two tracks with one transcript, a generation citing it and
// two edits, the second on the first, the first on the generation.
NotebookNote full_note() {
  NotebookNote note;
  // Neither 1 nor a default, so that the reset to version 1 shows.
  note.version = 7;
  note.capture_journal = false;
  note.capture_group_id = fresh();
  auto& capture = note.capture;
  capture.recording_id = fresh();
  const Uuid second_track = fresh();
  for (int i = 0; i < 3; ++i) {
    note_record::SegmentCommit segment;
    segment.segment_id = fresh();
    // Segments 0 and 2 lie on the main track, which has the recording's id, and segment 1 on the
    // second track. This covers both ways a track gets its new id, and the reuse of one already
    // mapped.
    segment.track_id = i == 1 ? second_track : capture.recording_id;
    segment.sequence_number = static_cast<std::uint64_t>(i);
    capture.committed_segments.push_back(segment);
  }
  note_record::RecordingGap gap;
  gap.recording_id = capture.recording_id;
  // The same track as segment 1, so that the test can see segment and gap receive one common new
  // id.
  gap.track_id = second_track;
  capture.gaps.push_back(gap);

  note_record::TranscriptBundle bundle;
  bundle.revision.id = fresh();
  bundle.revision.recording_id = capture.recording_id;
  for (int i = 0; i < 2; ++i) {
    note_record::TranscriptSegment segment;
    segment.id = fresh();
    segment.transcript_revision_id = bundle.revision.id;
    segment.text = "segment " + std::to_string(i);
    bundle.segments.push_back(segment);
  }
  note.transcripts.push_back(bundle);

  note_record::Generation generation;
  generation.id = fresh();
  generation.transcript_revision_id = bundle.revision.id;
  // Set only so that the test can see it cleared.
  generation.checkpoint_job = fresh();
  // Evidence holds segment ids as text. One citation sits in the summary and one in a child of an
  // outline topic, so both the flat and the nested path of the draft are walked.
  generation.draft.summary = {{"said", {text_of(bundle.segments[0].id)}, {}}};
  generation.draft.outline = {{"topic", {{"child", {text_of(bundle.segments[1].id)}, {}}}, {}, {}}};
  note.generations.push_back(generation);

  note_record::UserNoteRevision first;
  first.id = fresh();
  first.recording_id = capture.recording_id;
  first.based_on_generated_revision_id = generation.id;
  // Starts as a copy of the first edit, so it needs an id of its own, and its generation link is
  // removed to leave the parent as its only reference.
  note_record::UserNoteRevision second = first;
  second.id = fresh();
  second.based_on_generated_revision_id.reset();
  second.parent_revision_id = first.id;
  note.edits = {first, second};
  return note;
}

TEST(LegacyRekey, EveryIdIsFreshAndReferencesFollow) {
  // Kept untouched beside the rekeyed note, to supply the old ids and the title to compare with.
  const NotebookNote old = full_note();
  NotebookNote note = old;
  const Uuid copy = fresh();
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  ASSERT_TRUE(rekey_copy(note, copy, *gate));

  std::set<Uuid> before = {old.capture.recording_id, old.transcripts[0].revision.id, old.generations[0].id,
                           old.edits[0].id, old.edits[1].id};
  for (const auto& s : old.capture.committed_segments) before.insert(s.segment_id);
  for (const auto& s : old.transcripts[0].segments) before.insert(s.id);
  // Fresh means neither one of the old ids collected above nor the copy's id, which only the
  // recording and its main track may take.
  const auto is_fresh = [&](const Uuid& id) { return !before.contains(id) && id != copy; };

  EXPECT_EQ(note.capture.recording_id, copy);
  EXPECT_EQ(note.version, 1u);
  EXPECT_FALSE(note.capture_group_id);
  // Rekeying replaces ids but keeps the order of the lists, so positions can be compared directly:
  // indexes 0 and 2 must now be on the copy's track.
  const auto& segments = note.capture.committed_segments;
  for (const auto& s : segments) EXPECT_TRUE(is_fresh(s.segment_id));
  EXPECT_EQ(segments[0].track_id, copy);
  EXPECT_EQ(segments[2].track_id, copy);
  EXPECT_TRUE(is_fresh(segments[1].track_id));
  EXPECT_EQ(note.capture.gaps[0].track_id, segments[1].track_id);
  EXPECT_EQ(note.capture.gaps[0].recording_id, copy);

  const auto& bundle = note.transcripts[0];
  EXPECT_TRUE(is_fresh(bundle.revision.id));
  EXPECT_EQ(bundle.revision.recording_id, copy);
  for (const auto& s : bundle.segments) {
    EXPECT_TRUE(is_fresh(s.id));
    EXPECT_EQ(s.transcript_revision_id, bundle.revision.id);
  }
  const auto& generation = note.generations[0];
  EXPECT_TRUE(is_fresh(generation.id));
  EXPECT_EQ(generation.transcript_revision_id, bundle.revision.id);
  EXPECT_FALSE(generation.checkpoint_job);
  // The cited text must equal the new id of the same segment; being merely changed would not be
  // enough.
  EXPECT_EQ(generation.draft.summary[0].evidence[0], text_of(bundle.segments[0].id));
  EXPECT_EQ(generation.draft.outline[0].children[0].evidence[0], text_of(bundle.segments[1].id));
  EXPECT_EQ(note.edits[0].based_on_generated_revision_id, generation.id);
  EXPECT_EQ(note.edits[1].parent_revision_id, note.edits[0].id);
  EXPECT_EQ(note.edits[1].recording_id, copy);
  EXPECT_EQ(note.title, old.title);
}

// Every case starts from a valid note and spoils one relation, so the refusal can be put down to
// that change.
TEST(LegacyRekey, ReferencesOutsideTheirRecordingOrRevisionAreRefused) {
  // The case of an edit on an unknown edit uses the id of a real generation. The id map knows it,
  // so only the check by kind can refuse it.
  const struct {
    const char* what;
    std::function<void(NotebookNote&)> change;
  } cases[] = {
      {"evidence of another revision", [](NotebookNote& n) {
         // The added transcript is consistent in itself, with fresh ids and segments naming its
         // own revision. What is wrong is that the generation, made from the first revision, cites
         // a segment of the second.
         auto other = n.transcripts[0];
         other.revision.id = fresh();
         for (auto& s : other.segments) {
           s.id = fresh();
           s.transcript_revision_id = other.revision.id;
         }
         n.generations[0].draft.summary[0].evidence = {text_of(other.segments[0].id)};
         n.transcripts.push_back(other);
       }},
      {"segment id shared with a committed segment",
       [](NotebookNote& n) { n.transcripts[0].segments[0].id = n.capture.committed_segments[0].segment_id; }},
      {"edit on an unknown generation", [](NotebookNote& n) { n.edits[0].based_on_generated_revision_id = fresh(); }},
      {"edit on an unknown edit", [](NotebookNote& n) { n.edits[1].parent_revision_id = n.generations[0].id; }},
      {"edit of another recording", [](NotebookNote& n) { n.edits[0].recording_id = fresh(); }},
      {"transcript of another recording", [](NotebookNote& n) { n.transcripts[0].revision.recording_id = fresh(); }},
      {"segment of another revision", [](NotebookNote& n) { n.transcripts[0].segments[1].transcript_revision_id = fresh(); }},
      {"generation of an unknown revision", [](NotebookNote& n) { n.generations[0].transcript_revision_id = fresh(); }},
      {"revision on an unknown parent", [](NotebookNote& n) { n.transcripts[0].revision.parent_revision_id = fresh(); }},
      {"evidence that is no id", [](NotebookNote& n) { n.generations[0].draft.outline[0].evidence = {"s1"}; }},
  };
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  for (const auto& c : cases) {
    // A new note for each case, because changes would pile up and a failed rekeying may leave its
    // note half rewritten.
    NotebookNote note = full_note();
    c.change(note);
    auto rekeyed = rekey_copy(note, fresh(), *gate);
    // Must stop the test on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(rekeyed) << c.what;
    EXPECT_EQ(rekeyed.error().variant, EngineError::InvalidEvidence) << c.what;
  }
}

}  // namespace
}  // namespace zelvan::legacy_recovery
