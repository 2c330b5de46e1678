/*
 * Drives the speaker commands as JSON text against a real notebook store in a temporary folder and
 * checks both the answers and the sealed rows left behind. The fixture puts two recordings with
 * audio into the store, and its helpers splice JSON into command texts that pass through parsing,
 * decoding and run_command. The state the tests follow is a note's choice: a save moves it along
 * until a select, rename or assign pins it. Refused commands are checked by comparing dumps of
 * both tables from before and after. Damaged rows are written straight through SQL, since the
 * commands would not produce them.
 */
#include "speakers/speakers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::speakers {
namespace {

using core::json::Value;
using note_record::NotebookNote;
using core::json::testing::written_sorted;

// Serves as note id and recording id at once: the revisions saved for this note must carry exactly
// this text as their recording_id.
constexpr std::string_view kNote = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The second note shows that a revision is out of reach from another note and that deleting one
// note leaves the other's labels alone.
constexpr std::string_view kOther = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Transcript revisions and their segments.
constexpr std::string_view kEdited = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
// Has hexadecimal letters in it, which the upper-case spelling test needs to get a different text
// for the same id.
constexpr std::string_view kLater = "16fd2706-8baf-433b-82eb-8c7fada847da";
// The first three belong to kEdited and the fourth to kLater, so a listing keyed by segment id
// also shows which transcript was used.
constexpr std::string_view kSegments[] = {
    "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa2",
    "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa3", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa4"};
// 2000.4 ms of audio: 2000 whole milliseconds.
constexpr std::uint64_t kLengthNs = 2'000'400'000;

// Flattens a result to "ok" or "code: description", so one string comparison pins both the error
// code and its message.
template <class T>
std::string code_of(const EngineResult<T>& result) {
  return result ? "ok" : std::string(error_code(result.error())) + ": " +
                             std::string(describe_error(result.error()));
}

// Builds a transcript with one segment for each span of start and end milliseconds. Segment ids
// are taken from kSegments starting at `first_segment`, so `first_segment` plus the number of
// spans must not exceed 4. The ids are parsed without a check and have to be well-formed UUIDs.
note_record::TranscriptBundle bundle(std::string_view revision_id, note_record::RevisionSource source,
                                     std::vector<std::pair<std::uint64_t, std::uint64_t>> spans,
                                     std::size_t first_segment) {
  note_record::TranscriptBundle out;
  out.revision.id = *core::domain::parse_uuid(revision_id);
  out.revision.recording_id = *core::domain::parse_uuid(kNote);
  out.revision.source = source;
  out.model_id = "speech";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    note_record::TranscriptSegment segment;
    segment.id = *core::domain::parse_uuid(kSegments[first_segment + i]);
    segment.transcript_revision_id = out.revision.id;
    segment.start_ms = spans[i].first;
    segment.end_ms = spans[i].second;
    segment.text = "words";
    out.segments.push_back(segment);
  }
  return out;
}

// Each test gets a fresh folder and store, so no labels carry over from one test to the next.
class SpeakersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    // The recording is Ready and has audio because saving labels requires both; the tests of
    // refused saves insert their own recordings that lack one or the other.
    NotebookNote note = recording(kNote, note_record::ManifestState::Ready, kLengthNs);
    // A user edit followed by a later model transcript: the edit is the one
    // shown by default.
    note.transcripts.push_back(
        bundle(kEdited, note_record::RevisionSource::UserEdit, {{0, 500}, {500, 1000}, {1000, 1500}}, 0));
    note.transcripts.push_back(bundle(kLater, note_record::RevisionSource::Model, {{0, 2000}}, 3));
    insert(note);
    insert(recording(kOther, note_record::ManifestState::Ready, kLengthNs));
  }

  // Makes a note whose audio length is the duration of a single committed segment. A length of 0
  // commits no segment at all, which is how a recording without audio is represented here.
  static NotebookNote recording(std::string_view id, note_record::ManifestState state, std::uint64_t length_ns) {
    NotebookNote note;
    note.title = "meeting";
    note.capture.recording_id = *core::domain::parse_uuid(id);
    note.capture.state = state;
    if (length_ns > 0) {
      note_record::SegmentCommit segment;
      // The recording id is reused for the segment and its track, as the tests depend on the
      // duration alone.
      segment.segment_id = note.capture.recording_id;
      segment.track_id = note.capture.recording_id;
      segment.duration_ns = length_ns;
      note.capture.committed_segments.push_back(segment);
    }
    return note;
  }

  // Writes the note row directly, sealed with "note:" plus its id. The associated data has to
  // match the row's id or the commands could not open the note. It returns void because the ASSERT
  // macros leave the function with a plain return.
  void insert(const NotebookNote& note) {
    const std::string id = core::domain::format_uuid(note.capture.recording_id);
    const std::string text = *note_record::encode_note(note);
    auto sealed = vault::seal_payload(*store_->vault, "note:" + id,
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES(?1,1,?2)"), {id, *sealed}));
  }

  // A command that fails to decode fails the test, so an error expected from here comes from
  // run_command and not from the decoder. That matters for the refused turns and names: they are
  // well-formed commands with unacceptable values.
  JsonResult run(std::string_view text) {
    auto parsed = core::json::parse(text, core::json::kCommandDepth);
    EXPECT_TRUE(parsed) << text;
    auto command = decode_speaker_command(*parsed);
    EXPECT_TRUE(command) << text;
    // Returns an error rather than stopping, so that helpers with a return value can use this too;
    // the failure is already recorded above.
    if (!command) return engine_failure(EngineError::Json);
    return run_command(*store_, *command);
  }

  // `turns` is the raw text of a JSON array. The model id and time are fixed, so tests that need
  // another time write out the command themselves. Gives the new revision's id, or an empty string
  // after a recorded failure.
  std::string save(std::string_view turns, std::string_view note = kNote) {
    auto saved = run(R"({"action":"save","id":")" + std::string(note) +
                     R"(","model_id":"diar-1","now_ms":1700000000000,"turns":)" + std::string(turns) + "}");
    EXPECT_TRUE(saved) << code_of(saved);
    return saved ? saved->find("revision_id")->as_string() : std::string();
  }

  // `extra` is spliced in before the closing brace and must begin with its own comma, as in
  // `,"transcript_revision_id":"..."`.
  Value list(std::string_view extra = "") {
    auto listed = run(R"({"action":"list","id":")" + std::string(kNote) + "\"" + std::string(extra) + "}");
    EXPECT_TRUE(listed) << code_of(listed);
    return listed ? *listed : Value();
  }

  // Reads the stored choice past the command layer. None stands for a missing row; a choice that
  // exists but names no labels comes back as a Choice without an id.
  std::optional<Choice> choice() {
    auto loaded = load_speaker_choice(*store_, kNote);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  // Looks under kNote only, so the id of a revision saved for kOther is not found here. A failed
  // load yields an empty revision, which lets the comparisons that follow report their
  // differences.
  SpeakerRevision revision(std::string_view id) {
    auto loaded = load_revision(*store_, kNote, id);
    EXPECT_TRUE(loaded) << code_of(loaded);
    return loaded ? *loaded : SpeakerRevision{};
  }

  // Every row of both tables, byte for byte.
  std::string stored_rows() {
    // Payloads are dumped as sealed bytes in hex, so the comparison needs no decryption and also
    // covers rows that cannot be opened. Ordering by rowid keeps two dumps of unchanged tables
    // identical.
    return test_support::dump_rows(
        store_->db, {sql::Sql("SELECT id || ':' || note_id || ':' || hex(payload) FROM speaker_revisions ORDER BY rowid"),
                     sql::Sql("SELECT note_id || ':' || hex(payload) FROM speaker_choices ORDER BY rowid")});
  }

  // Takes the associated data apart from the row's ids, so a test can seal a payload for one row
  // and store it under another.
  void insert_revision_row(std::string_view row_id, std::string_view note_id, std::string_view associated_data,
                           std::string_view plaintext) {
    auto sealed = vault::seal_payload(*store_->vault, associated_data,
                                      {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO speaker_revisions VALUES (?1,?2,?3)"),
                             {row_id, note_id, *sealed}));
  }

  // Declared before the store so that it is destroyed after it: the database is closed while its
  // folder still exists.
  test_support::TempFolder folder_{"speakers"};
  std::unique_ptr<NotebookStore> store_;
};

// Speakers are named in the order they first speak, whatever numbers the
// diarization engine gave them; each segment lists the speakers of the
// turns that overlap it, once each, touching ends not counting.
TEST_F(SpeakersTest, SaveNamesSpeakersInOrderOfFirstTurnAndListsThemPerSegment) {
  // Engine number 5 speaks first and becomes "Speaker 1", number 2 becomes "Speaker 2", and the
  // third turn, again number 5, reuses the first speaker's id. The result is three turns but two
  // speakers.
  const std::string id = save(R"([{"start_ms":0,"end_ms":1000,"speaker":5,"confidence":-0.5},)"
                              R"({"start_ms":500,"end_ms":900,"speaker":2},)"
                              R"({"start_ms":600,"end_ms":800,"speaker":5,"confidence":1}])");
  const SpeakerRevision saved = revision(id);
  ASSERT_EQ(saved.turns.size(), 3u);
  EXPECT_EQ(saved.source, "model");
  EXPECT_EQ(saved.model_id, "diar-1");
  EXPECT_EQ(saved.recording_id, kNote);
  // No choice existed when this was saved, so there was no revision to descend from.
  EXPECT_EQ(saved.parent_revision_id, std::nullopt);
  EXPECT_EQ(saved.created_at_unix_ms, 1700000000000);
  EXPECT_EQ(saved.speakers.at(saved.turns[0].speaker_id), "Speaker 1");
  EXPECT_EQ(saved.speakers.at(saved.turns[1].speaker_id), "Speaker 2");
  EXPECT_EQ(saved.turns[2].speaker_id, saved.turns[0].speaker_id);
  // -0.5 has an exact 32-bit form, so plain equality holds. Negative confidences are valid: the
  // accepted range is -1 to 1.
  EXPECT_EQ(saved.turns[0].confidence, -0.5F);
  EXPECT_EQ(saved.turns[1].confidence, std::nullopt);
  EXPECT_EQ(saved.speakers.size(), 2u);
  EXPECT_EQ(choice(), (Choice{id, false}));

  const Value listed = list();
  EXPECT_EQ(listed.find("selected")->as_string(), id);
  EXPECT_EQ(*listed.find("active"), speaker_revision_to_value(saved));
  // The summaries carry counts in place of the speakers and turns themselves; the full revision
  // appears only under "active".
  EXPECT_EQ(written_sorted(*listed.find("revisions")),
            R"([{"created_at_unix_ms":1700000000000,"id":")" + id + R"(","source":"model","speakers":2,"turns":3}])");
  // Segment 0-500 meets only the turn 0-1000, as the next turn starts at 500. Segment 500-1000
  // meets all three turns, and "Speaker 1" is still named once. Segment 1000-1500 starts where the
  // longest turn ends and keeps its key with an empty list.
  EXPECT_EQ(written_sorted(*listed.find("transcript_speakers")),
            R"({"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1":["Speaker 1"],)"
            R"("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa2":["Speaker 1","Speaker 2"],)"
            R"("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa3":[]})");

  // Naming a transcript replaces the default one. Its single segment, 0-2000, covers every turn
  // and so lists both speakers.
  const Value later = list(R"(,"transcript_revision_id":")" + std::string(kLater) + "\"");
  EXPECT_EQ(written_sorted(*later.find("transcript_speakers")),
            R"({"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa4":["Speaker 1","Speaker 2"]})");
}

// All refusals share one code, so the label of a case is what tells a failing one apart.
TEST_F(SpeakersTest, SaveChecksEveryTurnBeforeWritingAnything) {
  struct Case {
    const char* what;
    const char* turns;
    bool accepted;
  };
  // The audio of 2,000,400,000 ns gives 2000 whole milliseconds, so an end of 2000 passes and 2001
  // does not. Starts may repeat but not go back, while ends are free: 9 followed by 6 is accepted.
  // The last case puts its fault in the second turn, so writing turns as they are checked would be
  // noticed.
  const Case cases[] = {
      {"no turns", "[]", true},
      {"ends at the recording's last whole millisecond", R"([{"start_ms":0,"end_ms":2000,"speaker":0}])", true},
      {"equal starts", R"([{"start_ms":5,"end_ms":9,"speaker":0},{"start_ms":5,"end_ms":6,"speaker":1}])", true},
      {"ends past the recording", R"([{"start_ms":0,"end_ms":2001,"speaker":0}])", false},
      {"starts go back", R"([{"start_ms":5,"end_ms":9,"speaker":0},{"start_ms":4,"end_ms":9,"speaker":0}])", false},
      {"negative speaker", R"([{"start_ms":0,"end_ms":9,"speaker":-1}])", false},
      {"empty turn", R"([{"start_ms":9,"end_ms":9,"speaker":0}])", false},
      {"confidence above one", R"([{"start_ms":0,"end_ms":9,"speaker":0,"confidence":1.5}])", false},
      {"confidence beyond a 32-bit float", R"([{"start_ms":0,"end_ms":9,"speaker":0,"confidence":1e39}])", false},
      {"bad turn after good ones",
       R"([{"start_ms":0,"end_ms":9,"speaker":0},{"start_ms":1,"end_ms":9,"speaker":1,"confidence":-1.01}])", false},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted ones add a revision and change the choice.
    const std::string before = stored_rows();
    auto saved = run(R"({"action":"save","id":")" + std::string(kNote) + R"(","model_id":"m","now_ms":1,"turns":)" +
                     c.turns + "}");
    EXPECT_EQ(code_of(saved), c.accepted ? "ok" : "invalid_audio: audio format or timestamp is invalid") << c.what;
    if (!c.accepted) {
      EXPECT_EQ(stored_rows(), before) << c.what;
    }
  }
}

// Covers the checks on the note itself, which come before those on the turns.
TEST_F(SpeakersTest, SaveRefusesRecordingsStillCapturingOrWithoutAudio) {
  // The paused recording has audio, so its state alone causes the refusal.
  insert(recording("c56a4180-65aa-42ec-a945-5fd21dec0538", note_record::ManifestState::Paused, kLengthNs));
  // The failed recording has no audio, so even a turn of 0-1 ms ends past it. Its state is no
  // obstacle: the save without turns at the end of this test succeeds on the same note.
  insert(recording("9b2f3d4e-1111-4aaa-8bbb-cccccccccccc", note_record::ManifestState::Failed, 0));
  struct Case {
    const char* id;
    const char* turns;
    const char* code;
  };
  // The first case's turn runs backwards and has a negative speaker, yet the answer is conflict
  // and not invalid_audio, which proves the order of the checks. The last id is well-formed and
  // differs from kNote in its final digit.
  const Case cases[] = {
      // refused before any turn is looked at
      {"c56a4180-65aa-42ec-a945-5fd21dec0538", R"([{"start_ms":9,"end_ms":1,"speaker":-4}])",
       "conflict: operation conflicts with current state"},
      {"9b2f3d4e-1111-4aaa-8bbb-cccccccccccc", R"([{"start_ms":0,"end_ms":1,"speaker":0}])",
       "invalid_audio: audio format or timestamp is invalid"},
      {"not-a-note", "[]", "invalid_request: invalid identifier"},
      {"0f8fad5b-d9cb-469f-a165-70867728950f", "[]", "not_found: recording or revision not found"},
  };
  for (const Case& c : cases) {
    auto saved = run(std::string(R"({"action":"save","id":")") + c.id + R"(","model_id":"m","now_ms":1,"turns":)" +
                     c.turns + "}");
    EXPECT_EQ(code_of(saved), c.code) << c.id;
  }
  // This is the dump of two empty tables: none of the refused saves left a revision or a choice.
  EXPECT_EQ(stored_rows(), "--\n--\n");
  // With no audio, no turns is still a revision.
  EXPECT_FALSE(save("[]", "9b2f3d4e-1111-4aaa-8bbb-cccccccccccc").empty());
}

// Walks the choice through its states: unpinned and following saves, pinned to a revision, then
// pinned to no labels.
TEST_F(SpeakersTest, ChoiceFollowsSavesUntilTheUserPinsOne) {
  const std::string first = save("[]");
  const std::string second = save("[]");
  // The parent is the revision in force at the time of the save, here the one the previous save
  // had just activated.
  EXPECT_EQ(revision(second).parent_revision_id, first);
  EXPECT_EQ(choice(), (Choice{second, false}));

  ASSERT_EQ(code_of(run(R"({"action":"select","id":")" + std::string(kNote) + R"(","revision_id":")" + first +
                        "\"}")),
            "ok");
  EXPECT_EQ(choice(), (Choice{first, true}));
  auto third = run(R"({"action":"save","id":")" + std::string(kNote) + R"(","model_id":"m","now_ms":5,"turns":[]})");
  ASSERT_TRUE(third);
  // With a pinned choice the save still stores its revision, but leaves the choice as it is.
  EXPECT_FALSE(third->find("activated")->as_bool());
  const std::string third_id = third->find("revision_id")->as_string();
  // The parent comes from the choice and not from the newest row: `second` was saved later than
  // `first`, but `first` is in force.
  EXPECT_EQ(revision(third_id).parent_revision_id, first);

  Value listed = list();
  EXPECT_EQ(listed.find("selected")->as_string(), first);
  EXPECT_EQ(listed.find("active")->find("id")->as_string(), first);
  // Refers into `listed`, so it must not be used once `listed` is assigned again further down.
  const auto& revisions = listed.find("revisions")->as_array();
  ASSERT_EQ(revisions.size(), 3u);  // newest first
  // This revision was made at time 5 and the other two at 1700000000000, yet it comes first: the
  // order follows the saving and not the recorded time.
  EXPECT_EQ(revisions[0].find("id")->as_string(), third_id);
  EXPECT_EQ(revisions[1].find("id")->as_string(), second);
  EXPECT_EQ(revisions[2].find("id")->as_string(), first);

  // Pinning no labels: later revisions are listed but none is shown.
  ASSERT_EQ(code_of(run(R"({"action":"select","id":")" + std::string(kNote) + "\"}")), "ok");
  // A choice without an id is a stored decision and differs from having no choice row, after which
  // the next save would be activated.
  EXPECT_EQ(choice(), (Choice{std::nullopt, true}));
  listed = list();
  EXPECT_TRUE(listed.find("selected")->is_null());
  EXPECT_TRUE(listed.find("active")->is_null());
  // With no labels in force the object is empty; segments get empty lists only when a revision is
  // in force and none of its turns overlap them.
  EXPECT_EQ(written_sorted(*listed.find("transcript_speakers")), "{}");
  auto current = current_revision(*store_, kNote);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::nullopt);
}

// Without labels "list" still answers with every member present, as null or empty.
TEST_F(SpeakersTest, ListOfANoteWithoutLabels) {
  EXPECT_EQ(written_sorted(list()),
            R"({"active":null,"revisions":[],"selected":null,"transcript_speakers":{},"unavailable":[]})");
  // A segment's id belongs to this note but is no transcript revision, and is refused even though
  // there are no labels to map.
  EXPECT_EQ(code_of(run(R"({"action":"list","id":")" + std::string(kNote) +
                        R"(","transcript_revision_id":")" + std::string(kSegments[0]) + "\"}")),
            "not_found: recording or revision not found");
  // Another spelling of the transcript id is not it.
  std::string upper(kLater);
  // The cast to unsigned char is required, as std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(run(R"({"action":"list","id":")" + std::string(kNote) + R"(","transcript_revision_id":")" +
                        upper + "\"}")),
            "not_found: recording or revision not found");
}

// Both edits leave their source revision untouched and build a chain in which each new revision
// names the one it was derived from.
TEST_F(SpeakersTest, RenameAndAssignDerivePinnedUserRevisions) {
  const std::string model = save(R"([{"start_ms":0,"end_ms":1000,"speaker":0,"confidence":0.9},)"
                                 R"({"start_ms":500,"end_ms":900,"speaker":1,"confidence":0.8}])");
  const SpeakerRevision original = revision(model);
  // Speaker and turn ids are created by the save, so they have to be read back before a command
  // can name them.
  const std::string first_speaker = original.turns[0].speaker_id;

  auto renamed = run(R"({"action":"rename","id":")" + std::string(kNote) + R"(","revision_id":")" + model +
                     R"(","speaker_id":")" + first_speaker + R"(","name":"  Ana ","now_ms":42})");
  ASSERT_TRUE(renamed) << code_of(renamed);
  EXPECT_TRUE(renamed->find("activated")->as_bool());
  const std::string renamed_id = renamed->find("revision_id")->as_string();
  // Starting from the original and changing only these members makes the comparison below also
  // prove that the model id, turns, turn ids and confidences stay. The spaces around the name are
  // kept as given.
  SpeakerRevision expected = original;
  expected.id = renamed_id;
  expected.parent_revision_id = model;
  expected.source = "user";
  expected.created_at_unix_ms = 42;
  expected.speakers[first_speaker] = "  Ana ";
  EXPECT_EQ(revision(renamed_id), expected);
  EXPECT_EQ(choice(), (Choice{renamed_id, true}));
  EXPECT_EQ(revision(model), original);  // revisions never change

  // Move the second turn to the first speaker, then again to the speaker it
  // already has: each makes a revision, and the turn loses its confidence.
  const std::string turn = original.turns[1].id;
  // Moves along with each round, so the second assign edits the result of the first. The turn's id
  // stays valid throughout because deriving a revision keeps turn ids.
  std::string parent = renamed_id;
  for (int round = 0; round < 2; ++round) {
    auto assigned = run(R"({"action":"assign","id":")" + std::string(kNote) + R"(","revision_id":")" + parent +
                        R"(","turn_id":")" + turn + R"(","speaker_id":")" + first_speaker + R"(","now_ms":43})");
    ASSERT_TRUE(assigned) << code_of(assigned);
    const std::string id = assigned->find("revision_id")->as_string();
    const SpeakerRevision moved = revision(id);
    EXPECT_EQ(moved.parent_revision_id, parent);
    EXPECT_EQ(moved.source, "user");
    EXPECT_EQ(moved.turns[1], (SpeakerTurn{turn, 500, 900, first_speaker, std::nullopt}));
    // Only the moved turn loses its confidence; this one keeps its 0.9.
    EXPECT_EQ(moved.turns[0], original.turns[0]);
    // The second speaker no longer has a turn, but stays in the map and can be assigned again.
    EXPECT_EQ(moved.speakers, expected.speakers);
    EXPECT_EQ(choice(), (Choice{id, true}));
    parent = id;
  }
  auto current = current_revision(*store_, kNote);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->id, parent);

  // A later model revision does not replace the pinned choice.
  auto saved = run(R"({"action":"save","id":")" + std::string(kNote) + R"(","model_id":"m","now_ms":5,"turns":[]})");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->find("activated")->as_bool());
  EXPECT_EQ(choice(), (Choice{parent, true}));
}

TEST_F(SpeakersTest, EditsAreRefusedWithTheirCodesAndWriteNothing) {
  const std::string model = save(R"([{"start_ms":0,"end_ms":1000,"speaker":0}])");
  const SpeakerRevision original = revision(model);
  const std::string speaker = original.turns[0].speaker_id;
  const std::string turn = original.turns[0].id;
  const std::string note(kNote);
  // Gives the other note a choice of its own, so a select that wrongly went through would show up
  // as a changed row.
  save("[]", kOther);
  struct Case {
    std::string command;
    const char* code;
  };
  // The first name consists of a space, a tab, a no-break space and an ideographic space, so blank
  // names are recognised beyond ASCII. In the other cases one id at a time is wrong or belongs to
  // another note, while the rest of the command is valid.
  const Case cases[] = {
      {R"({"action":"rename","id":")" + note + R"(","revision_id":")" + model + R"(","speaker_id":")" + speaker +
           R"(","name":" \t\u00a0\u3000","now_ms":1})",
       "invalid_config: invalid configuration"},
      {R"({"action":"rename","id":")" + note + R"(","revision_id":")" + model +
           R"(","speaker_id":"nobody","name":"Ana","now_ms":1})",
       "not_found: recording or revision not found"},
      {R"({"action":"rename","id":")" + note + R"(","revision_id":"nothing","speaker_id":")" + speaker +
           R"(","name":"Ana","now_ms":1})",
       "not_found: recording or revision not found"},
      // the right revision id under another note
      {R"({"action":"rename","id":")" + std::string(kOther) + R"(","revision_id":")" + model +
           R"(","speaker_id":")" + speaker + R"(","name":"Ana","now_ms":1})",
       "not_found: recording or revision not found"},
      {R"({"action":"select","id":")" + std::string(kOther) + R"(","revision_id":")" + model + "\"}",
       "not_found: recording or revision not found"},
      {R"({"action":"assign","id":")" + note + R"(","revision_id":")" + model + R"(","turn_id":"nothing","speaker_id":")" +
           speaker + R"(","now_ms":1})",
       "not_found: recording or revision not found"},
      {R"({"action":"assign","id":")" + note + R"(","revision_id":")" + model + R"(","turn_id":")" + turn +
           R"(","speaker_id":"nobody","now_ms":1})",
       "not_found: recording or revision not found"},
  };
  // One dump is enough for all cases, as none of them may write.
  const std::string before = stored_rows();
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(run(c.command)), c.code) << c.command;
  }
  EXPECT_EQ(stored_rows(), before);
}

// Members a later version may add to a stored revision are carried into
// every revision derived from it.
TEST_F(SpeakersTest, KeptMembersSurviveIntoDerivedRevisions) {
  // Built by hand and stored through save_revision, because the "save" command offers no way to
  // supply extra members or another source.
  SpeakerRevision stored;
  stored.id = "7d444840-9dc0-41d2-a3c0-000000000001";
  stored.recording_id = kNote;
  stored.source = "imported";
  stored.model_id = "m";
  stored.speakers = {{"s1", "One"}, {"s2", "Two"}};
  stored.turns = {{"t1", 0, 10, "s1", 0.5F}};
  stored.other_members["later"] = *core::json::parse(R"({"b":[1,2],"a":null})");
  stored.other_members["count"] = Value(3);
  auto saved = save_revision(*store_, stored, false, false);
  ASSERT_TRUE(saved) << code_of(saved);
  EXPECT_EQ(written_sorted(*saved), R"({"activated":false,"revision_id":"7d444840-9dc0-41d2-a3c0-000000000001"})");
  // Saved without activation, so the note has a revision but still no choice; the rename below
  // works all the same, since it names its revision.
  EXPECT_EQ(choice(), std::nullopt);

  auto renamed = run(R"({"action":"rename","id":")" + std::string(kNote) + R"(","revision_id":")" + stored.id +
                     R"(","speaker_id":"s2","name":"Two","now_ms":1})");
  ASSERT_TRUE(renamed) << code_of(renamed);
  const SpeakerRevision derived = revision(renamed->find("revision_id")->as_string());
  EXPECT_EQ(derived.other_members, stored.other_members);
  EXPECT_EQ(derived.speakers, stored.speakers);  // the same name still makes a revision

  auto assigned = run(R"({"action":"assign","id":")" + std::string(kNote) + R"(","revision_id":")" + derived.id +
                      R"(","turn_id":"t1","speaker_id":"s2","now_ms":2})");
  ASSERT_TRUE(assigned) << code_of(assigned);
  const SpeakerRevision moved = revision(assigned->find("revision_id")->as_string());
  EXPECT_EQ(moved.other_members, stored.other_members);
  // Compares the exact text, not a sorted form. The known members come first in a fixed order and
  // the kept ones follow by name, "count" before "later", while the nested object keeps its own
  // order of "b" before "a". The turn's confidence of 0.5 has become null through the assign.
  EXPECT_EQ(*encode_speaker_revision(moved),
            R"({"id":")" + moved.id + R"(","recording_id":")" + std::string(kNote) + R"(","parent_revision_id":")" +
                derived.id + R"(","source":"user","model_id":"m","created_at_unix_ms":2,)"
                R"("speakers":{"s1":"One","s2":"Two"},)"
                R"("turns":[{"id":"t1","start_ms":0,"end_ms":10,"speaker_id":"s2","confidence":null}],)"
                R"("count":3,"later":{"b":[1,2],"a":null}})");
}

// One unreadable row must not hide the others from "list", whereas a command that names such a row
// gets its error.
TEST_F(SpeakersTest, UnreadableRevisionRowsAreListedAsUnavailable) {
  const std::string good = save("[]");
  const std::string note(kNote);
  // Sealed for another row, sealed over a record of another id, and not a record.
  const std::string moved = "11111111-1111-4111-8111-000000000001";
  const std::string renamed = "11111111-1111-4111-8111-000000000002";
  const std::string garbage = "11111111-1111-4111-8111-000000000003";
  // A valid record that carries the id of `good`; stored under any other row id it contradicts
  // that row.
  const std::string record = *encode_speaker_revision(revision(good));
  // Each row fails at a later step than the one before: the first does not decrypt under its own
  // associated data, the second decrypts but holds another id, and the third decrypts to JSON that
  // lacks most members of a revision.
  insert_revision_row(moved, kNote, "speakers:" + note + ":" + good, record);
  insert_revision_row(renamed, kNote, "speakers:" + note + ":" + renamed, record);
  insert_revision_row(garbage, kNote, "speakers:" + note + ":" + garbage, R"({"id":")" + garbage + "\"}");
  ASSERT_EQ(code_of(run(R"({"action":"select","id":")" + note + R"(","revision_id":")" + good + "\"}")), "ok");

  struct Case {
    const std::string& id;
    const char* code;
  };
  const Case refused[] = {
      {moved, "authentication_failed: vault key is invalid or content authentication failed"},
      {renamed, "authentication_failed: vault key is invalid or content authentication failed"},
      {garbage, "invalid_request: invalid JSON contract"},
  };
  // Select opens the revision before pinning it and so cannot choose an unreadable one. Rename
  // reports the same error, not the not_found that the unknown speaker "s" would give, because
  // opening comes first.
  for (const Case& c : refused) {
    EXPECT_EQ(code_of(run(R"({"action":"select","id":")" + note + R"(","revision_id":")" + c.id + "\"}")), c.code);
    EXPECT_EQ(code_of(run(R"({"action":"rename","id":")" + note + R"(","revision_id":")" + c.id +
                          R"(","speaker_id":"s","name":"n","now_ms":1})")),
              c.code);
  }

  // A choice naming a row that cannot be opened: "list" still answers.
  const std::string chosen = encode_choice({garbage, true});
  // Sealed with the right associated data, so the choice itself opens and only the revision it
  // names fails.
  auto sealed = vault::seal_payload(*store_->vault, "speaker-choice:" + note,
                                    {reinterpret_cast<const std::uint8_t*>(chosen.data()), chosen.size()});
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE speaker_choices SET payload=?1 WHERE note_id=?2"),
                           {*sealed, kNote}));
  const Value listed = list();
  EXPECT_EQ(listed.find("selected")->as_string(), garbage);
  EXPECT_TRUE(listed.find("active")->is_null());
  // Newest first, like the readable revisions: the rows were inserted as `moved`, `renamed`,
  // `garbage`.
  EXPECT_EQ(written_sorted(*listed.find("unavailable")),
            R"([")" + garbage + R"(",")" + renamed + R"(",")" + moved + "\"]");
  ASSERT_EQ(listed.find("revisions")->as_array().size(), 1u);
  // An unreadable chosen revision is an error here, unlike a deleted one, which counts as no
  // revision.
  EXPECT_EQ(code_of(current_revision(*store_, kNote)), "invalid_request: invalid JSON contract");
}

TEST_F(SpeakersTest, AnUnreadableChoiceFailsListAndSave) {
  save("[]");
  // A choice sealed for another note does not open here.
  auto sealed = vault::seal_payload(*store_->vault, "speaker-choice:" + std::string(kOther),
                                    std::span<const std::uint8_t>());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE speaker_choices SET payload=?1 WHERE note_id=?2"),
                           {*sealed, kNote}));
  // Taken after the choice has been damaged, so it shows only what the two commands below might
  // write.
  const std::string before = stored_rows();
  const std::string auth = "authentication_failed: vault key is invalid or content authentication failed";
  EXPECT_EQ(code_of(run(R"({"action":"list","id":")" + std::string(kNote) + "\"}")), auth);
  // Save needs the choice for the parent and to see whether it is pinned. Treating an unreadable
  // choice as absent would let the save overwrite a pinned one, so it fails and stores nothing.
  EXPECT_EQ(code_of(run(R"({"action":"save","id":")" + std::string(kNote) +
                        R"(","model_id":"m","now_ms":1,"turns":[]})")),
            auth);
  EXPECT_EQ(stored_rows(), before);
}

// Covers the three outcomes that are not errors: no choice yet, a readable chosen revision, and a
// chosen one whose row is gone.
TEST_F(SpeakersTest, CurrentRevisionFollowsTheChoice) {
  auto none = current_revision(*store_, kNote);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const std::string id = save(R"([{"start_ms":0,"end_ms":10,"speaker":3}])");
  auto current = current_revision(*store_, kNote);
  // Checks two layers: that the call succeeded and that it found a revision. Both must hold before
  // the double dereference below.
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(**current, revision(id));
  // A chosen revision that no longer exists is no revision.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM speaker_revisions WHERE id=?1"), {id}));
  current = current_revision(*store_, kNote);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::nullopt);
}

// Only the note's row is deleted here, so the removal of its labels has to come from the database
// itself.
TEST_F(SpeakersTest, DeletingTheNoteRemovesItsLabels) {
  save("[]");
  save("[]", kOther);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes WHERE id=?1"), {kNote}));
  auto remaining = sql::query_row<std::int64_t, std::int64_t>(
      store_->db,
      sql::Sql("SELECT (SELECT COUNT(*) FROM speaker_revisions), (SELECT COUNT(*) FROM speaker_choices)"), {});
  ASSERT_TRUE(remaining);
  // Each table held one row per note; what remains is the revision and the choice of kOther.
  EXPECT_EQ(*remaining, (std::tuple<std::int64_t, std::int64_t>{1, 1}));
}

}  // namespace
}  // namespace zelvan::speakers
