/*
 * Runs the note operations against a notebook store opened in a temporary folder. The fixture
 * prepares one Ready note with a known recording length, and its tests then follow a note's path:
 * transcript, prepared model input, manual edits, saved answers, Markdown export. Most checks read
 * the note back from the store, so they judge what was saved and not just what a call returned.
 * Refusal tests compare dumps of the notes rows taken before and after. The capture priority
 * switch lives outside the fixture object, so it is reset after each fixture test.
 */
#include "notes/notes_ops.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "documents/capture_sources.h"
#include "generation/note_content.h"
#include "json/parse.h"
#include "recordings/notes.h"
#include "recordings/testing/capture_fixture.h"
#include "settings/settings_store.h"
#include "speakers/speakers.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::notes {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using note_record::NotebookNote;
using test_support::error_of;
using transcription_jobs::IncomingSegment;

// 66 minutes 40 seconds, so segments with times such as 3'723'000 ms still lie inside the
// recording.
constexpr std::uint64_t kLengthMs = 4'000'000;  // past an hour

class NotesOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    // A fatal failure here makes the framework skip the test body, so no test runs with a null
    // store.
    ASSERT_NE(store_, nullptr);
    auto note = capture_sources::create_note(*store_, "Team sync", 1000, std::nullopt);
    ASSERT_TRUE(note);
    // A note fresh from create_note is not enough: transcript and prepare calls answer Conflict
    // for it, as the "Live" note below shows.
    note->capture.state = note_record::ManifestState::Ready;
    note_record::SegmentCommit audio;  // the recording's length
    // Milliseconds to nanoseconds: 4'000'000 * 1'000'000 = 4e12, which needs the 64-bit type of
    // kLengthMs.
    audio.duration_ns = kLengthMs * 1'000'000;
    note->capture.committed_segments.push_back(audio);
    ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
    id_ = format_uuid(note->capture.recording_id);
  }
  // One test turns capture priority on. Left on, it would make prepare_notes fail with
  // CapturePriority in tests that run later in the same process.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // Stores one more revision on the fixture's note. The defaults stand for a machine transcript
  // with no language.
  JsonResult transcript(std::vector<IncomingSegment> segments, bool user_edit = false,
                        std::optional<std::string> language = std::nullopt) {
    return set_transcript(*store_, id_, TranscriptInput{std::move(segments), "asr", 5, user_edit, std::move(language)});
  }
  NotebookNote note() { return note_of(id_); }
  // Loads the note anew on each call and dereferences the result, so the id must name a stored
  // note.
  NotebookNote note_of(const std::string& id) { return *recordings::get_note(*store_, id); }
  // Two equal dumps mean that no notes row was added, removed or given other bytes in between.
  // Ordering by id keeps the comparison stable.
  std::string rows() {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||'|'||hex(payload) FROM notes ORDER BY id")});
  }

  // Declared before store_, so it is destroyed after it: the store closes while its folder object
  // still exists.
  test_support::TempFolder folder_{"notes-ops"};
  std::unique_ptr<NotebookStore> store_;
  std::string id_;
};

TEST_F(NotesOpsTest, TranscriptRevisionsChainAndAUserEditStaysCurrent) {
  ASSERT_TRUE(transcript({{0, 1000, "Hello"}}, /*user_edit=*/true));
  // The last segment ends exactly at the recording's length, which is still accepted. One
  // millisecond more is refused below.
  auto second = transcript({{0, 1000, "Hallo"}, {1000, kLengthMs, "end"}}, false, "en-GB");
  ASSERT_TRUE(second);
  const NotebookNote stored = note();
  ASSERT_EQ(stored.transcripts.size(), 2u);
  // std::pair copies both transcripts, and the const reference keeps that temporary alive, so the
  // two names do not point into stored.
  const auto& [first, latest] = std::pair(stored.transcripts[0], stored.transcripts[1]);
  EXPECT_EQ(first.revision.source, note_record::RevisionSource::UserEdit);
  EXPECT_EQ(latest.revision.parent_revision_id, first.revision.id);
  EXPECT_EQ(latest.detected_language, "en-GB");
  EXPECT_EQ(stored.processing, note_record::ProcessingState::Idle);
  // With no size limit given, the default applies. The user's edit is expected to be picked
  // although a newer machine revision exists.
  auto prepared = prepare_notes(*store_, id_, std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->find("revision_id")->as_string(), format_uuid(first.revision.id));

  // A bad language fails, and the revision stays stored without it.
  EXPECT_EQ(error_of(transcript({{0, 10, "x"}}, false, "english-uk")), EngineError::InvalidConfig);
  ASSERT_EQ(note().transcripts.size(), 3u);
  EXPECT_EQ(note().transcripts.back().detected_language, std::nullopt);

  // Taken after the bad-language call, because that call did add a revision. The two refusals
  // below must leave the rows alone.
  const std::string before = rows();
  EXPECT_EQ(error_of(transcript({{0, kLengthMs + 1, "late"}})), EngineError::InvalidAudio);
  // The second segment starts at 40, before the first one's 50: starts may not run backwards.
  EXPECT_EQ(error_of(transcript({{50, 60, "a"}, {40, 60, "b"}})), EngineError::InvalidAudio);
  EXPECT_EQ(rows(), before);
}

TEST_F(NotesOpsTest, PrepareNotesNamesOverlappingSpeakersAndChecksItsInputs) {
  // The gaps between segments let a turn begin or end without touching a neighbour, and the round
  // limits test turns that merely touch.
  ASSERT_TRUE(transcript({{1000, 2000, "First"}, {2500, 2600, "Second"}, {3000, 4000, "Third"}}));
  speakers::SpeakerRevision revision;
  revision.id = "rev-1";
  revision.recording_id = id_;
  revision.source = "model";
  revision.model_id = "diar";
  // Ann is listed before Ben, so the expected "Ben / Ann" below shows that names follow the order
  // of the turns and not this list.
  revision.speakers = {{"s-ann", "Ann"}, {"s-ben", "Ben"}};
  revision.turns = {{"t1", 0, 1000, "s-ann", std::nullopt},     // only touches the first segment
                    {"t2", 1500, 3000, "s-ben", std::nullopt},  // overlaps the first and second
                    {"t3", 2550, 2580, "s-ann", std::nullopt},
                    {"t4", 2560, 2570, "s-ben", std::nullopt},  // Ben again: named once
                    {"t5", 3500, 3600, "s-nameless", std::nullopt}};
  ASSERT_TRUE(speakers::save_revision(*store_, revision, /*activate=*/true, /*pinned=*/true));

  auto prepared = prepare_notes_command(*store_, id_, std::nullopt, settings::NotesModel::Gemma);
  ASSERT_TRUE(prepared);
  std::vector<std::string> keys;
  for (const auto& member : prepared->as_object()) keys.push_back(member.name);
  // Compares names and order together, so an added, missing or moved member fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"chunks", "local_system_prompt", "recording_id", "revision_id",
                                            "system_prompt"}));
  std::vector<std::string> lines;
  // The three short segments are expected together in the first chunk.
  for (const Value& segment : prepared->find("chunks")->as_array()[0].find("segments")->as_array()) {
    lines.push_back(segment.find("text")->as_string());
  }
  // "Second" (2500 to 2600) meets t2, t3 and t4, which gives Ben, Ann, and Ben again, who is
  // dropped. "Third" (3000 to 4000) only touches t2 at 3000, and t5's speaker has no entry in the
  // speaker list, so the text stays bare.
  EXPECT_EQ(lines, (std::vector<std::string>{"Ben: First", "Ben / Ann: Second", "Third"}));
  // Pins the prompt's length in bytes: any edit that changes its length must update this number
  // too.
  EXPECT_EQ(prepared->find("system_prompt")->as_string().size(), 3647u);

  auto qwen = prepare_notes_command(*store_, id_, std::nullopt, settings::NotesModel::Qwen);
  ASSERT_TRUE(qwen);
  // This model choice gets the shared instructions unchanged, while the local prompt is the same
  // for both choices.
  EXPECT_EQ(qwen->find("system_prompt")->as_string(), notes_instructions());
  EXPECT_EQ(*qwen->find("local_system_prompt"), *prepared->find("local_system_prompt"));

  // Zero and one byte over the store's object limit are both invalid limits, a different error
  // from a valid limit that is too small for the content.
  EXPECT_EQ(error_of(prepare_notes(*store_, id_, 0)), EngineError::InvalidConfig);
  EXPECT_EQ(error_of(prepare_notes(*store_, id_, store_->config.max_object_bytes + 1)), EngineError::InvalidConfig);
  EXPECT_EQ(error_of(prepare_notes(*store_, id_, 40)), EngineError::ObjectTooLarge);  // the id alone fills it
  capture_priority::set(true);
  // Same arguments that succeed without capture priority, so the refusal comes from the switch
  // alone.
  EXPECT_EQ(error_of(prepare_notes(*store_, id_, std::nullopt)), EngineError::CapturePriority);
}

TEST_F(NotesOpsTest, PrepareNotesNeedsATranscriptAndAnIdleRecording) {
  // The fixture's note is Ready but has no transcript yet, hence NotFound and not Conflict.
  EXPECT_EQ(error_of(prepare_notes(*store_, id_, std::nullopt)), EngineError::NotFound);
  // Left in the state create_note gives it, unlike the fixture's note.
  auto live = capture_sources::create_note(*store_, "Live", 1, std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(error_of(prepare_notes(*store_, format_uuid(live->capture.recording_id), std::nullopt)),
            EngineError::Conflict);
  // The input is empty, yet the expected error concerns the recording's state.
  EXPECT_EQ(error_of(set_transcript(*store_, format_uuid(live->capture.recording_id), TranscriptInput{})),
            EngineError::Conflict);
}

TEST_F(NotesOpsTest, EditsChainAndAStaleVersionIsRefused) {
  const std::uint64_t version = note().version;
  auto first = edit_note(*store_, id_, version, "Mine", "Body one", 10);
  ASSERT_TRUE(first);
  // The first edit raised the version by one, so the number read before it is stale now.
  EXPECT_EQ(error_of(edit_note(*store_, id_, version, "Again", "x", 11)), EngineError::Conflict);
  // Succeeds with version + 1, which shows that the refused edit did not raise the version.
  ASSERT_TRUE(edit_note(*store_, id_, version + 1, "Mine 2", "Body two", 12));
  const NotebookNote stored = note();
  ASSERT_EQ(stored.edits.size(), 2u);
  EXPECT_EQ(stored.edits[0].parent_revision_id, std::nullopt);
  EXPECT_EQ(stored.edits[1].parent_revision_id, stored.edits[0].id);
  EXPECT_EQ(stored.edits[1].recording_id, stored.capture.recording_id);
  EXPECT_EQ(stored.title, "Mine 2");
  // Two accepted edits add two, the refused one nothing.
  EXPECT_EQ(stored.version, version + 2);
}

TEST_F(NotesOpsTest, SavedAnswersMergeListByListIntoOneGeneration) {
  ASSERT_TRUE(transcript({{0, 1000, "a"}, {1000, 2000, "b"}}));
  NotebookNote before = note();
  const std::string revision = format_uuid(before.transcripts.back().revision.id);
  const std::string a = format_uuid(before.transcripts.back().segments[0].id);
  const std::string b = format_uuid(before.transcripts.back().segments[1].id);
  // Pastes the text into JSON without escaping, so it must not contain quotes or backslashes.
  const auto cited = [](const std::string& text, const std::string& id) {
    return R"({"text":")" + text + R"(","evidence":[")" + id + R"("]})";
  };
  // Both answers hold "Same" with the same evidence, to be merged into one entry. The second also
  // brings another title and an unknown member, neither of which should survive.
  const std::vector<std::string> answers = {
      R"({"title":"First","summary":[)" + cited("One", a) + "," + cited("Same", a) + R"(],"actions":[)" +
          R"({"task":"Do","owner":"Ann","due_date":"2024-02-03","evidence":[")" + b + R"("]}]})",
      R"({"title":"Second","summary":[)" + cited("Two", b) + "," + cited("Same", a) + R"(],"decisions":[)" +
          cited("Dec", b) + R"(],"extra":1})"};
  auto saved = save_generated(*store_, id_, revision, answers, "model-x", 77);
  ASSERT_TRUE(saved) << saved.error().detail;
  const NotebookNote stored = note();
  ASSERT_EQ(stored.generations.size(), 1u);
  const note_record::Generation& generation = stored.generations[0];
  // The generation points at the transcript revision it was made from, which is also the one its
  // evidence ids belong to.
  EXPECT_EQ(format_uuid(generation.transcript_revision_id), revision);
  EXPECT_EQ(generation.model_id, "model-x");
  EXPECT_EQ(generation.created_at_unix_ms, 77);
  EXPECT_EQ(generation.checkpoint_job, std::nullopt);
  EXPECT_EQ(generation.draft.title, "First");
  std::vector<std::string> summary;
  for (const auto& item : generation.draft.summary) summary.push_back(item.text);
  // The first answer's entries come first, then what the second adds: One, Same, then Two, with
  // the repeated Same dropped.
  EXPECT_EQ(summary, (std::vector<std::string>{"One", "Same", "Two"}));
  ASSERT_EQ(generation.draft.decisions.size(), 1u);
  ASSERT_EQ(generation.draft.actions.size(), 1u);
  EXPECT_TRUE(generation.draft.other_members.empty());
  EXPECT_EQ(stored.processing, note_record::ProcessingState::Idle);
  // Two answers saved in one call count as one change to the note.
  EXPECT_EQ(stored.version, before.version + 1);

  // A job's save records its facts on the generation.
  const JobFacts job{stored.capture.recording_id, 2, 3};
  // Just one answer is passed, yet the total of 3 is expected below: it comes from the job's
  // facts, not from the number of answers.
  ASSERT_TRUE(save_generated(*store_, id_, revision, {answers[0]}, "m", 78, job));
  EXPECT_EQ(note().generations.back().checkpoint_job, job.job_id);
  EXPECT_EQ(note().generations.back().total_chunks, 3u);
}

TEST_F(NotesOpsTest, RefusedAnswersStoreNothing) {
  // Two revisions are needed so that segment ids exist which belong to this note but not to the
  // revision being cited.
  ASSERT_TRUE(transcript({{0, 1000, "a"}}));
  ASSERT_TRUE(transcript({{0, 1000, "other"}}));
  const NotebookNote before = note();
  const std::string revision = format_uuid(before.transcripts.back().revision.id);
  const std::string own = format_uuid(before.transcripts.back().segments[0].id);
  const std::string foreign = format_uuid(before.transcripts.front().segments[0].id);
  const auto answer = [](const std::string& title, const std::string& id) {
    return R"({"title":")" + title + R"(","summary":[{"text":"x","evidence":[")" + id + R"("]}]})";
  };
  const std::string good = answer("T", own);
  struct Case {
    std::string name;
    std::string revision;
    std::vector<std::string> drafts;
    EngineError error;
  };
  // Where a good draft comes before a bad one, the bad one must refuse the whole call. The unknown
  // revision is the recording's own id: a well-formed UUID that names no transcript. The oversized
  // answer is all blanks and not JSON either, so ObjectTooLarge shows that size is judged ahead of
  // parsing.
  const std::vector<Case> cases = {
      {"no answer", revision, {}, EngineError::InvalidModelOutput},
      {"not JSON", revision, {good, "not json"}, EngineError::InvalidModelOutput},
      {"no title", revision, {R"({"summary":[]})"}, EngineError::InvalidModelOutput},
      {"blank title", revision, {answer(" ", own)}, EngineError::InvalidModelOutput},
      {"cites another revision", revision, {good, answer("T", foreign)}, EngineError::InvalidEvidence},
      {"unknown revision", format_uuid(before.capture.recording_id), {good}, EngineError::InvalidEvidence},
      {"revision not a UUID", "r1", {good}, EngineError::InvalidIdentifier},
      {"answer too large", revision, {std::string(store_->config.max_object_bytes + 1, ' ')},
       EngineError::ObjectTooLarge},
  };
  const std::string rows_before = rows();
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(save_generated(*store_, id_, c.revision, c.drafts, "m", 1)), c.error) << c.name;
  }
  EXPECT_EQ(rows(), rows_before);

  // Kept for last because save_note rewrites the row, which would upset the comparison above. The
  // answer itself is good, so Conflict comes from the Recording state.
  NotebookNote busy = note();
  busy.capture.state = note_record::ManifestState::Recording;
  ASSERT_TRUE(recordings::save_note(*store_, busy, false, false));
  EXPECT_EQ(error_of(save_generated(*store_, id_, revision, {good}, "m", 1)), EngineError::Conflict);
}

// The stored note holds a draft four levels down, and notes read back 128
// levels deep: an answer whose note would nest deeper is refused before
// anything is stored, and a saved one stays readable, listed and deletable.
TEST_F(NotesOpsTest, AnAnswerIsSavedOnlyWhenItsNoteReadsBack) {
  struct Case {
    // Counts the draft's own outer object as level one. That object is level 4 of the note, so n
    // draft levels reach level 3 + n: 125 gives 128, which still reads back, and 126 gives 129.
    int draft_levels;
    std::optional<EngineError> error;
  };
  const Case cases[] = {
      {124, std::nullopt},
      {125, std::nullopt},
      {126, EngineError::InvalidModelOutput},  // the note would nest 129 levels
      {127, EngineError::InvalidModelOutput},
      {128, EngineError::InvalidModelOutput},  // beyond what a draft may nest
      {129, EngineError::InvalidModelOutput},
  };
  for (const Case& c : cases) {
    // A new note for each case, so the generation count below starts from zero.
    auto created = capture_sources::create_note(*store_, "Deep", 1000, std::nullopt);
    ASSERT_TRUE(created);
    created->capture.state = note_record::ManifestState::Ready;
    // Borrows the fixture's audio length, without which the segment from 0 to 1000 would have no
    // recording to lie in.
    created->capture.committed_segments.push_back(note().capture.committed_segments.front());
    ASSERT_TRUE(recordings::save_note(*store_, *created, false, false));
    const std::string id = format_uuid(created->capture.recording_id);
    ASSERT_TRUE(set_transcript(*store_, id, TranscriptInput{{{0, 1000, "a"}}, "asr", 5, false, std::nullopt}));
    const std::string revision = format_uuid(note_of(id).transcripts.back().revision.id);
    // The outer object uses one level, so 124 levels take 123 brackets.
    const std::string inner(static_cast<std::size_t>(c.draft_levels - 1), '[');
    const std::string draft = R"({"title":"T","deep":)" + inner + std::string(inner.size(), ']') + "}";

    const std::string rows_before = rows();
    const auto saved = save_generated(*store_, id, revision, {draft}, "m", 1);
    if (c.error) {
      EXPECT_EQ(error_of(saved), *c.error) << c.draft_levels;
      EXPECT_EQ(rows(), rows_before) << c.draft_levels;
    } else {
      EXPECT_TRUE(saved) << c.draft_levels;
    }
    const auto stored = recordings::get_note(*store_, id);
    // Must hold for refused and saved answers alike: a note that no longer reads back would show
    // up here.
    ASSERT_TRUE(stored) << c.draft_levels;
    EXPECT_EQ(stored->generations.size(), c.error ? 0u : 1u) << c.draft_levels;
    const auto listed = recordings::list_notes(*store_, "");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const NotebookNote& n) {
      return format_uuid(n.capture.recording_id) == id;
    })) << c.draft_levels;
    EXPECT_TRUE(recordings::delete_note(*store_, id)) << c.draft_levels;
    EXPECT_EQ(error_of(recordings::get_note(*store_, id)), EngineError::NotFound) << c.draft_levels;
  }
}

TEST_F(NotesOpsTest, MarkdownExportMatchesItsLiteralsByteForByte) {
  // Exports anew on each call, so every use below sees the note and settings as stored at that
  // moment.
  auto only_notes = [&] { return export_markdown(*store_, id_); };
  ASSERT_TRUE(edit_note(*store_, id_, note().version, "T # *x*", "line\nnext", 1));
  // Markdown signs in the title and the line break in the body come out unescaped, and sections
  // without content are left out altogether.
  EXPECT_EQ(only_notes()->find("text")->as_string(), "# T # *x*\n\n## Your notes\n\nline\nnext\n\n");

  // 59'999 ms must be cut to 00:59 rather than rounded up, and 3'723'000 ms lies past the hour.
  ASSERT_TRUE(transcript({{59'999, 60'000, "a"}, {3'723'000, 3'723'500, "b"}}));
  NotebookNote stored = note();
  const auto& segments = stored.transcripts.back().segments;
  const std::string first = format_uuid(segments[0].id);
  const std::string second = format_uuid(segments[1].id);
  // Filled in by hand and stored with save_note, so one draft can hold every kind of item, with
  // and without evidence, owner and date.
  note_record::Generation generation;
  generation.id = stored.transcripts.back().revision.id;
  generation.transcript_revision_id = stored.transcripts.back().revision.id;
  generation.model_id = "m";
  generation.draft.title = "G";
  generation.draft.summary = {{"Sum", {first, second}, {}}, {"Bare", {}, {}}};
  generation.draft.decisions = {{"Dec", {second}, {}}};
  generation.draft.actions = {{"Do", std::nullopt, std::nullopt, {first}, {}}, {"Ship", "Ann", "2024-01-02", {}, {}}};
  generation.draft.questions = {{"Why?", {first}, {}}};
  generation.draft.unstructured = {{"raw", {}, {}}};
  stored.generations.push_back(generation);
  ASSERT_TRUE(recordings::save_note(*store_, stored, false, false));

  auto exported = only_notes();
  ASSERT_TRUE(exported);
  // An item without evidence keeps the blank before its missing times, as in "- Bare ". The user's
  // title heads the document, and the generated title "G" does not appear.
  EXPECT_EQ(exported->find("text")->as_string(),
            "# T # *x*\n\n## Your notes\n\nline\nnext\n\n## Generated notes\n\n### Unstructured draft\n\nraw\n\n"
            "- Sum [00:59] [62:03]\n- Bare \n\n## Decisions\n\n- Dec [62:03]\n\n## Actions\n\n"
            "- [ ] Do \u2014 owner: unassigned; date: unspecified [00:59]\n"
            "- [ ] Ship \u2014 owner: Ann; date: 2024-01-02 \n\n## Open questions\n\n- Why? [00:59]\n"
            "\n## Transcript\n\n[00:59] a\n\n[62:03] b\n\n");

  stored = note();
  // An evidence id that matches no segment must fail the export, not drop the citation silently.
  stored.generations.back().draft.questions[0].evidence = {"not-a-segment"};
  ASSERT_TRUE(recordings::save_note(*store_, stored, false, false));
  EXPECT_EQ(error_of(only_notes()), EngineError::InvalidEvidence);

  auto stored_settings = store::load_settings(*store_);
  ASSERT_TRUE(stored_settings);
  stored_settings->direct = core::json::parse(R"({"keep_on_device":true})").value();
  ASSERT_TRUE(store::save_settings(*store_, *stored_settings));
  // The note still carries the bad evidence from above, so getting LocalOnly shows that this
  // setting is reported first.
  EXPECT_EQ(error_of(only_notes()), EngineError::LocalOnly);
}

TEST(MinutesSeconds, MinutesAreNotWrappedAtTheHour) {
  EXPECT_EQ(minutes_seconds(0), "00:00");
  EXPECT_EQ(minutes_seconds(59'999), "00:59");
  EXPECT_EQ(minutes_seconds(3'723'000), "62:03");
  // 600'000'000 ms is 600'000 s or 10'000 minutes: the minutes field grows beyond two digits.
  EXPECT_EQ(minutes_seconds(600'000'000), "10000:00");
}

}  // namespace
}  // namespace zelvan::notes
