/*
 * Moves sealed recordings from notebook A to notebook B and checks what B stores, refuses and
 * leaves staged. The usual path is stage_on_b, which reads A's objects, stages them on B and
 * returns the head naming them; apply_object then takes that head, and the row and file listings
 * show what changed. A live head needs its objects staged first, and a successful apply removes
 * those files. The export tests send the same work as command text, with one notebook open at a
 * time.
 */
#include "sync/staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_tracks/testing/recording_fixture.h"
#include "json/parse.h"
#include "recordings/notes.h"
#include "sync/inventory.h"
#include "text/base64.h"
#include "text/digest.h"
#include "zelvan_notebook.h"

namespace zelvan::sync {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// A (the fixture's notebook) hands its recordings to B, a second root with
// the same key.
class StagingTest : public test_support::RecordingFixture {
 protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    b_ = test_support::open_notebook(b_folder_.path());
    ASSERT_TRUE(b_);
  }
  void TearDown() override {
    b_.reset();
    RecordingFixture::TearDown();
  }

  // The parts lie one kSecond apart. Each has 3200 bytes, that is 1600 two-byte samples of 62500
  // ns or 0.1 s, and its own pattern argument (3, 4, 5 for three parts), so chunks stored in the
  // wrong order show up in the row dumps.
  std::string recording(std::size_t chunks) {
    std::vector<test_support::StoredPart> parts;
    for (std::size_t i = 0; i < chunks; ++i)
      parts.push_back({i * kSecond, test_support::pcm_pattern(3200, static_cast<std::uint8_t>(i + 3))});
    return add_recording(parts);
  }

  // A's head of `id` at `version`, every object of it staged on B.
  SyncHead stage_on_b(NotebookStore& from, const std::string& id, std::uint64_t version) {
    SyncHead head{id, version, std::nullopt, {}, false};
    auto note = read_object(from, id, std::nullopt);
    EXPECT_TRUE(note);
    if (!note) return head;
    head.note_hash = note->find("hash")->as_string();
    EXPECT_TRUE(stage_object(*b_, *head.note_hash, note->find("data")->as_string()));
    auto loaded = recordings::load_note(from, id);
    EXPECT_TRUE(loaded);
    // Goes by the segment's place in the list, not by its sequence_number.
    // ChunksMustMatchTheirSegments depends on this: its segment numbered 1 still gets the chunk
    // stored under 0, so the head has the right count of hashes.
    for (std::uint64_t i = 0; loaded && i < loaded->capture.committed_segments.size(); ++i) {
      auto chunk = read_object(from, id, i);
      EXPECT_TRUE(chunk);
      head.audio.push_back(chunk->find("hash")->as_string());
      EXPECT_TRUE(stage_object(*b_, head.audio.back(), chunk->find("data")->as_string()));
    }
    return head;
  }

  // Dumps the three tables a head can change, so equal strings mean that nothing was written.
  // hex() makes the sealed blobs comparable as text, and ifnull keeps a row without base_hash
  // visible, because joining NULL with || would make the whole line NULL.
  static std::string rows(NotebookStore& store) {
    return test_support::dump_rows(
        store.db,
        {sql::Sql("SELECT id || ',' || version || ',' || hex(payload) FROM notes ORDER BY id"),
         sql::Sql("SELECT note_id || ',' || sequence || ',' || hex(payload) FROM audio ORDER BY note_id, sequence"),
         sql::Sql("SELECT id || ',' || remote_version || ',' || ifnull(base_hash,'-') || ',' || deleted "
                  "FROM sync_state ORDER BY id")});
  }
  // Leaves sync_state out, for comparing A with B: both hold the same note and audio, but only B
  // has taken in a head.
  static std::string note_rows(NotebookStore& store) {
    return test_support::dump_rows(
        store.db,
        {sql::Sql("SELECT id || ',' || version || ',' || hex(payload) FROM notes ORDER BY id"),
         sql::Sql("SELECT note_id || ',' || sequence || ',' || hex(payload) FROM audio ORDER BY note_id, sequence")});
  }

  std::vector<std::string> staged_files() { return test_support::file_names(b_folder_ / "sync-staging"); }

  // A result that succeeded gives LocalOnly, as it has no error to read. No case here expects that
  // variant, so the caller's comparison fails as well.
  static EngineError::Variant failure_of(const JsonResult& result) {
    EXPECT_FALSE(result);
    return result ? EngineError::LocalOnly : result.error().variant;
  }

  test_support::TempFolder b_folder_{"sync-b"};
  std::unique_ptr<NotebookStore> b_;
};

TEST_F(StagingTest, AppliedRecordingIsByteIdenticalAndInStep) {
  const std::string id = recording(3);
  const SyncHead head = stage_on_b(*store_, id, 1);
  EXPECT_EQ(staged_files().size(), 4u);

  auto applied = apply_object(*b_, head);
  ASSERT_TRUE(applied) << applied.error().detail;
  EXPECT_TRUE(applied->is_null());
  EXPECT_TRUE(staged_files().empty());
  // Equal dumps mean the sealed bytes were stored as they came. Sealing is random, so sealing the
  // note again on B would give other bytes and a hash that no longer matches the head.
  EXPECT_EQ(note_rows(*b_), note_rows(*store_));

  auto mine = recordings::get_note(*store_, id);
  auto theirs = recordings::get_note(*b_, id);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, *theirs);

  // Runs once on the open notebook and once after reopening it, so the version, the unchanged
  // state and the hashes are shown to come from what was stored.
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened);
    if (reopened) {
      b_.reset();
      b_ = test_support::open_notebook(b_folder_.path());
      ASSERT_TRUE(b_);
    }
    auto listed = inventory(*b_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->as_array().size(), 1u);
    const Value& entry = listed->as_array()[0];
    EXPECT_EQ(*entry.find("version"), Value(std::uint64_t{1}));
    EXPECT_EQ(*entry.find("changed"), Value(false));
    EXPECT_EQ(entry.find("note_hash")->as_string(), *head.note_hash);
    ASSERT_EQ(entry.find("audio")->as_array().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entry.find("audio")->as_array()[i].as_string(), head.audio[i]);
  }

  // The same head again, or one not above it: conflict, nothing written.
  const std::string before = rows(*b_);
  // The first apply removed its staged files, so they are staged again. Version 1 is not above the
  // remote version 1 that B now holds.
  EXPECT_EQ(failure_of(apply_object(*b_, stage_on_b(*store_, id, 1))), EngineError::Conflict);
  EXPECT_EQ(rows(*b_), before);
}

TEST_F(StagingTest, StagingChecksTheObjectBeforeKeepingIt) {
  const std::string data = core::text::encode_base64(test_support::bytes_view("sealed bytes"));
  const std::string hash = core::text::sha256_hex(std::string_view("sealed bytes"));
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string large(b_->config.max_object_bytes + 65537, 'x');
  struct Case {
    const char* name;
    std::string hash;
    std::string data;
    EngineError::Variant expected;
  };
  // Each case names the failure that must win. Stray bits: before two padding signs, two
  // characters carry 12 bits for one 8-bit byte and the last four must be zero; R is 17, binary
  // 010001, which leaves 0001. The over-limit text has an odd length, 2 * max_object_bytes +
  // 131073, which padded base64 can't have, so ObjectTooLarge also shows that the length is
  // checked before the decoding.
  const std::vector<Case> cases = {
      {"upper-case hash", upper, data, EngineError::InvalidConfig},
      {"short hash", hash.substr(1), data, EngineError::InvalidConfig},
      {"not base64", hash, "c2VhbGVk!", EngineError::InvalidConfig},
      {"stray bits", hash, "YR==", EngineError::InvalidConfig},
      {"another object's hash", std::string(64, '0'), data, EngineError::AuthenticationFailed},
      {"over the size limit", hash, std::string(2 * b_->config.max_object_bytes + 131073, 'A'),
       EngineError::ObjectTooLarge},
      // Its text fits, but a staged file this large is not read back.
      {"larger than a staged object is read", core::text::sha256_hex(std::string_view(large)),
       core::text::encode_base64(test_support::bytes_view(large)), EngineError::ObjectTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(stage_object(*b_, c.hash, c.data)), c.expected);
    EXPECT_TRUE(staged_files().empty());
  }

  ASSERT_TRUE(stage_object(*b_, hash, data));
  // Staging an object that is already there succeeds and leaves the one file, so a stage can be
  // repeated.
  ASSERT_TRUE(stage_object(*b_, hash, data));
  EXPECT_EQ(staged_files(), std::vector<std::string>{hash});
  auto read = read_staged_object(*b_, hash);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "sealed bytes");
}

// A stage stopped mid-write leaves its partial file; the next open removes
// it and keeps the finished objects and everything the engine did not write.
TEST_F(StagingTest, OpeningRemovesPartialStagesOnly) {
  const std::string data = core::text::encode_base64(test_support::bytes_view("sealed bytes"));
  const std::string hash = core::text::sha256_hex(std::string_view("sealed bytes"));
  ASSERT_TRUE(stage_object(*b_, hash, data));
  const fs::path staging = b_folder_ / "sync-staging";
  const std::string partial = std::string(64, 'c') + ".part";
  // Near misses that must stay: 63 characters instead of 64, a finished object, another ending,
  // and no hash at all. The loop skips kept[1] because that is the object staged above, which it
  // would overwrite.
  const std::vector<std::string> kept = {std::string(63, 'd') + ".part", hash, hash + ".bak", "notes.part"};
  for (const std::string& name : {partial, kept[0], kept[2], kept[3]}) {
    std::ofstream(staging / name, std::ios::binary) << std::string(1 << 20, 'x');
  }
  // A folder and a symbolic link stay even though their names fit. The link points at the finished
  // object, so reading that object at the end also shows that nothing was changed through the
  // link.
  fs::create_directory(staging / (std::string(64, 'e') + ".part"));
  fs::create_symlink(staging / hash, staging / (std::string(64, 'f') + ".part"));
  b_.reset();
  b_ = test_support::open_notebook(b_folder_.path());
  ASSERT_TRUE(b_);
  std::vector<std::string> expected = kept;
  expected.push_back(std::string(64, 'e') + ".part");
  expected.push_back(std::string(64, 'f') + ".part");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(staged_files(), expected);
  auto read = read_staged_object(*b_, hash);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "sealed bytes");
}

// Each refusal must leave the rows and the staged files as they were, so that a correct head can
// still use them; the last line shows this by applying the good head after all the failures. Its
// version 3 also shows that the first head of a note need not be version 1.
TEST_F(StagingTest, RefusedAppliesWriteNothing) {
  const std::string id = recording(2);
  const SyncHead good = stage_on_b(*store_, id, 3);

  // An object sealed under another key stages (its hash is right) but does
  // not open here.
  test_support::TempFolder c_folder{"sync-c"};
  auto c = test_support::open_notebook(c_folder.path(), 9);
  ASSERT_TRUE(c);
  // recording() adds to store_, so C takes A's place for that one call. The second swap must come
  // before anything reads from A again.
  std::swap(c, store_);
  const std::string foreign_id = recording(1);
  std::swap(c, store_);
  const SyncHead foreign = stage_on_b(*c, foreign_id, 1);

  // Each head below differs from the good one by a single fault, so the failure has one possible
  // cause. The two deletion heads also drop the other thing a deletion may not carry: one keeps
  // just the note hash, the other just the audio.
  SyncHead short_audio = good;
  short_audio.audio.pop_back();
  SyncHead no_hash = good;
  no_hash.note_hash.reset();
  SyncHead deletion_with_hash = good;
  deletion_with_hash.deleted = true;
  deletion_with_hash.audio.clear();
  SyncHead deletion_with_audio = good;
  deletion_with_audio.deleted = true;
  deletion_with_audio.note_hash.reset();
  SyncHead version_zero = good;
  version_zero.version = 0;
  SyncHead unstaged_note = good;
  unstaged_note.note_hash = std::string(64, 'e');
  SyncHead bad_audio_hash = good;
  bad_audio_hash.audio[1] = "AB";
  SyncHead not_uuid = good;
  not_uuid.id = "nope";

  struct Case {
    const char* name;
    SyncHead head;
    EngineError::Variant expected;
  };
  const std::vector<Case> cases = {
      {"version not above the remote one", version_zero, EngineError::Conflict},
      {"segment count differs", short_audio, EngineError::Conflict},
      {"live head without note hash", no_hash, EngineError::InvalidConfig},
      {"deletion with a note hash", deletion_with_hash, EngineError::InvalidConfig},
      {"deletion with audio", deletion_with_audio, EngineError::InvalidConfig},
      {"audio hash not lower-case hex", bad_audio_hash, EngineError::InvalidConfig},
      {"note not staged", unstaged_note, EngineError::Io},
      {"sealed under another key", foreign, EngineError::AuthenticationFailed},
      {"not a UUID", not_uuid, EngineError::InvalidIdentifier},
  };
  const std::string before = rows(*b_);
  const std::vector<std::string> staged = staged_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(apply_object(*b_, c.head)), c.expected);
    EXPECT_EQ(rows(*b_), before);
    EXPECT_EQ(staged_files(), staged);
  }

  // Staged files altered, too large or gone: the others stay staged.
  const fs::path chunk = b_folder_ / "sync-staging" / good.audio[1];
  const std::string kept = test_support::read_file(chunk);
  struct FileCase {
    const char* name;
    std::optional<std::string> content;
    EngineError::Variant expected;
  };
  // The last byte flipped: a replaced byte could equal the one it replaced
  // (the sealed bytes are random), leaving the file as it was.
  std::string altered = kept;
  altered.back() = static_cast<char>(altered.back() ^ 0x01);
  const std::vector<FileCase> file_cases = {
      {"altered", altered, EngineError::AuthenticationFailed},
      {"too large", std::string(b_->config.max_object_bytes + 65537, 'x'), EngineError::ObjectTooLarge},
      {"missing", std::nullopt, EngineError::Io},
  };
  for (const FileCase& c : file_cases) {
    SCOPED_TRACE(c.name);
    fs::remove(chunk);
    if (c.content) std::ofstream(chunk, std::ios::binary) << *c.content;
    EXPECT_EQ(failure_of(apply_object(*b_, good)), c.expected);
    EXPECT_EQ(rows(*b_), before);
    EXPECT_TRUE(fs::exists(b_folder_ / "sync-staging" / *good.note_hash));
  }
  // The last case left the chunk missing, so its bytes are put back. The temporary stream closes
  // at the end of the statement, which gets them into the file before apply_object reads it.
  std::ofstream(chunk, std::ios::binary) << kept;
  EXPECT_TRUE(apply_object(*b_, good));
}

// The notes are sealed by hand and put straight into A's tables, which gives segments that
// disagree with their audio. The hashes are right and there is one chunk for one segment, so the
// refusal has to come from comparing the two.
TEST_F(StagingTest, ChunksMustMatchTheirSegments) {
  struct Case {
    const char* name;
    std::uint64_t sequence;
    std::uint64_t duration_ns;
    std::size_t pcm_bytes;
  };
  // A sample is two bytes and lasts 62500 ns, so 200 bytes are 100 samples or 6250000 ns. 201
  // bytes leave half a sample, and 6250001 ns is one more than the samples give. The first case
  // has the right length but numbers its only segment 1 instead of 0.
  const std::vector<Case> cases = {
      {"sequence out of place", 1, 100 * 62500, 200},
      {"odd byte count", 0, 100 * 62500, 201},
      {"duration off by one", 0, 100 * 62500 + 1, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = *core::new_id();
    note_record::NotebookNote note;
    note.capture.recording_id = *core::domain::parse_uuid(id);
    note.capture.state = note_record::ManifestState::Ready;
    note_record::SegmentCommit segment;
    segment.sequence_number = c.sequence;
    segment.duration_ns = c.duration_ns;
    note.capture.committed_segments.push_back(segment);
    auto sealed = vault::seal_payload(*store_->vault, "note:" + id, test_support::bytes_view(*note_record::encode_note(note)));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), {id, *sealed}));
    insert_audio(id, 0, test_support::pcm_pattern(c.pcm_bytes, 1));
    const std::string before = rows(*b_);
    EXPECT_EQ(failure_of(apply_object(*b_, stage_on_b(*store_, id, 1))), EngineError::InvalidAudio);
    EXPECT_EQ(rows(*b_), before);
  }
}

// Each step alters the note on B after it was in step with A and expects a conflict with the rows
// unchanged. A's version 2 is above B's remote version 1 throughout, so the version is not what
// refuses it.
TEST_F(StagingTest, LocalChangesAreNeverOverwritten) {
  const std::string id = recording(1);
  ASSERT_TRUE(apply_object(*b_, stage_on_b(*store_, id, 1)));

  // Changed on B since the apply: A's next version is refused.
  ASSERT_TRUE(recordings::set_processing(*b_, id, note_record::ProcessingState::Idle));
  // Both sides get the same edit and it still conflicts: what counts is that B's record changed,
  // not whether the results are alike.
  ASSERT_TRUE(recordings::set_processing(*store_, id, note_record::ProcessingState::Idle));
  std::string before = rows(*b_);
  EXPECT_EQ(failure_of(apply_object(*b_, stage_on_b(*store_, id, 2))), EngineError::Conflict);
  EXPECT_EQ(rows(*b_), before);

  // Busy on B: refused.
  ASSERT_TRUE(recordings::set_processing(*b_, id, note_record::ProcessingState::Transcribing));
  before = rows(*b_);
  EXPECT_EQ(failure_of(apply_object(*b_, stage_on_b(*store_, id, 2))), EngineError::Conflict);
  EXPECT_EQ(rows(*b_), before);

  // Deleted on B and not yet acknowledged: neither a live head nor a deletion applies.
  ASSERT_TRUE(recordings::set_processing(*b_, id, note_record::ProcessingState::Idle));
  ASSERT_TRUE(recordings::delete_note(*b_, id));
  before = rows(*b_);
  EXPECT_EQ(failure_of(apply_object(*b_, stage_on_b(*store_, id, 2))), EngineError::Conflict);
  EXPECT_EQ(failure_of(apply_object(*b_, SyncHead{id, 2, std::nullopt, {}, true})), EngineError::Conflict);
  EXPECT_EQ(rows(*b_), before);
}

// Deletion heads need nothing staged. Version 0 is refused even for a note B has never had, while
// version 1 is taken and leaves its sync_state row although there is no note to delete.
TEST_F(StagingTest, DeletionHeadsDeleteAndAreRemembered) {
  const std::string unknown = *core::new_id();
  EXPECT_EQ(failure_of(apply_object(*b_, SyncHead{unknown, 0, std::nullopt, {}, true})), EngineError::Conflict);
  ASSERT_TRUE(apply_object(*b_, SyncHead{unknown, 1, std::nullopt, {}, true}));

  const std::string id = recording(2);
  ASSERT_TRUE(apply_object(*b_, stage_on_b(*store_, id, 1)));
  ASSERT_TRUE(apply_object(*b_, SyncHead{id, 2, std::nullopt, {}, true}));
  // A deleted note does not come back.
  EXPECT_EQ(failure_of(apply_object(*b_, stage_on_b(*store_, id, 3))), EngineError::Conflict);

  // Ordered by remote_version because the ids are new on each run: the unknown note has 1, the
  // recording 2. The '-' shows that a deletion keeps no base hash.
  EXPECT_EQ(test_support::dump_rows(b_->db, {sql::Sql("SELECT '' || count(*) FROM notes"),
                                             sql::Sql("SELECT '' || count(*) FROM audio"),
                                             sql::Sql("SELECT id || ',' || remote_version || ',' || "
                                                      "ifnull(base_hash,'-') || ',' || deleted FROM sync_state "
                                                      "ORDER BY remote_version")}),
            "0\n--\n0\n--\n" + unknown + ",1,-,1\n" + id + ",2,-,1\n--\n");
}

TEST_F(StagingTest, ApplyGivesWayToCapture) {
  const std::string id = recording(3);
  const SyncHead head = stage_on_b(*store_, id, 1);
  const std::string before = rows(*b_);
  capture_priority::set(true);
  EXPECT_EQ(failure_of(apply_object(*b_, head)), EngineError::CapturePriority);
  capture_priority::set(false);
  EXPECT_EQ(rows(*b_), before);

  // Taken at any check point, those inside the transaction included: rolled back.
  std::uint64_t first_complete = 0;
  // Round n reserves capture at the n-th check, so apply_object gives way as long as it gets that
  // far. The first round to succeed is one past the number of checks made: with seven checks,
  // round 8. If no round below 30 succeeds, first_complete stays 0 and the last expectation fails.
  for (std::uint64_t check = 1; check < 30 && first_complete == 0; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(check, true);
    auto answer = apply_object(*b_, head);
    capture_priority::testing::clear();
    // A flip that was reached leaves capture reserved, which would refuse the next round at its
    // first check.
    if (capture_priority::reserved()) capture_priority::set(false);
    if (answer) {
      first_complete = check;
    } else {
      EXPECT_EQ(answer.error().variant, EngineError::CapturePriority);
      EXPECT_EQ(rows(*b_), before);
      EXPECT_EQ(staged_files().size(), 4u);
    }
  }
  EXPECT_GT(first_complete, 7u);  // the start, three chunks checked, three inserted
}

std::string take(char* text) {
  // Copied before the free, because the text belongs to the caller only until zelvan_free takes it
  // back. A null answer reads as empty.
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

std::string code_of(const std::string& answer) {
  auto value = core::json::parse(answer);
  if (!value || !value->find("error")) return "ok";
  return value->find("error")->find("code")->as_string();
}

TEST(SyncThroughTheExports, OnlyInventoryAndApplyGiveWayToCapture) {
  test_support::TempFolder root{"sync-exports"};
  const std::string request = R"({"root":")" + (root / "n").string() +
                              R"(","key_base64":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","config":{}})";
  ASSERT_EQ(code_of(take(zelvan_open(request.c_str()))), "ok");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A well-formed live head, so with capture off the command gets past the head's own checks and
  // fails on the note that was not staged.
  const std::string apply = R"({"op":"sync_apply","head":{"id":")" + id + R"(","version":1,"note_hash":")" +
                            std::string(64, 'a') + R"(","audio":[],"deleted":false}})";
  const std::string ack = R"({"op":"sync_ack","head":{"id":")" + id + R"(","version":1,"audio":[],"deleted":true}})";

  zelvan_capture_priority(true);
  EXPECT_EQ(code_of(take(zelvan_call(R"({"op":"sync_inventory"})"))), "capture_priority");
  EXPECT_EQ(code_of(take(zelvan_call(apply.c_str()))), "capture_priority");
  EXPECT_EQ(code_of(take(zelvan_call(R"({"op":"sync_probe"})"))), "ok");
  EXPECT_EQ(code_of(take(zelvan_call((R"({"op":"sync_object","id":")" + id + R"("})").c_str()))), "not_found");
  EXPECT_EQ(code_of(take(zelvan_call(ack.c_str()))), "conflict");  // answered, not deferred
  zelvan_capture_priority(false);

  EXPECT_EQ(take(zelvan_call(R"({"op":"sync_inventory"})")), R"({"data":[],"ok":true})");
  EXPECT_EQ(code_of(take(zelvan_call(apply.c_str()))), "storage_failure");  // nothing staged
  EXPECT_EQ(code_of(take(zelvan_call((R"({"op":"sync_stage","hash":")" + std::string(64, 'A') +
                                      R"(","data":"AAAA"})").c_str()))),
            "invalid_config");
  take(zelvan_close());
}

}  // namespace
}  // namespace zelvan::sync

namespace zelvan::sync {
namespace {

std::string call(const std::string& command) { return take(zelvan_call(command.c_str())); }

Value data_of(const std::string& answer) {
  auto value = core::json::parse(answer);
  EXPECT_TRUE(value && value->find("data")) << answer;
  return value && value->find("data") ? *value->find("data") : Value();
}

// The same round trip as AppliedRecordingIsByteIdenticalAndInStep, command
// text in and answer text out, each side opened on its own in turn.
TEST_F(StagingTest, RoundTripThroughTheExports) {
  const std::string id = recording(3);
  const std::string before_a = rows(*store_);
  store_.reset();
  b_.reset();
  // This has to be the key the fixture sealed the records with, or the exports could not open
  // them.
  const std::string key = core::text::encode_base64(std::vector<std::uint8_t>(32, 7));
  // ASSERT needs a function that returns void, so a failure here leaves the lambda but not the
  // test.
  const auto open = [&](const fs::path& root) {
    const std::string request = R"({"root":")" + root.string() + R"(","key_base64":")" + key + R"(","config":{}})";
    ASSERT_EQ(code_of(take(zelvan_open(request.c_str()))), "ok");
  };

  open(folder_.path());
  const Value listed = data_of(call(R"({"op":"sync_inventory"})"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  const Value& entry = listed.as_array()[0];
  std::string keys;
  for (const auto& member : entry.as_object()) keys += member.name + ",";
  EXPECT_EQ(keys, "audio,changed,deleted,id,note_hash,version,");
  // Version 0 and changed are what a recording shows before any head of it has been in sync.
  EXPECT_EQ(entry.find("version")->to_u64(), 0u);
  EXPECT_TRUE(entry.find("changed")->as_bool());
  const std::string note_on_a = call(R"({"op":"get","id":")" + id + R"("})");
  std::vector<std::string> objects{call(R"({"op":"sync_object","id":")" + id + R"("})")};
  for (int i = 0; i < 3; ++i)
    objects.push_back(call(R"({"op":"sync_object","id":")" + id + R"(","sequence":)" + std::to_string(i) + "}"));
  take(zelvan_close());

  open(b_folder_.path());
  for (const std::string& object : objects) {
    const Value served = data_of(object);
    EXPECT_EQ(call(R"({"op":"sync_stage","hash":")" + served.find("hash")->as_string() + R"(","data":")" +
                   served.find("data")->as_string() + R"("})"),
              R"({"data":null,"ok":true})");
  }
  std::string audio;
  for (std::size_t i = 0; i < entry.find("audio")->as_array().size(); ++i)
    audio += (i ? ",\"" : "\"") + entry.find("audio")->as_array()[i].as_string() + "\"";
  const std::string apply = R"({"op":"sync_apply","head":{"id":")" + id + R"(","version":1,"note_hash":")" +
                            entry.find("note_hash")->as_string() + R"(","audio":[)" + audio + R"(],"deleted":false}})";
  EXPECT_EQ(call(apply), R"({"data":null,"ok":true})");
  EXPECT_TRUE(staged_files().empty());
  // The staged files are gone by now, yet the answer is conflict and not storage_failure, so the
  // version is checked before the staged note is looked for.
  EXPECT_EQ(code_of(call(apply)), "conflict");
  EXPECT_EQ(call(R"({"op":"get","id":")" + id + R"("})"), note_on_a);
  const std::string in_step = call(R"({"op":"sync_inventory"})");
  take(zelvan_close());

  // Everything survives closing: B lists the head's version with A's hashes.
  open(b_folder_.path());
  EXPECT_EQ(call(R"({"op":"sync_inventory"})"), in_step);
  take(zelvan_close());
  // A copy, since the array it comes from lives only until the end of this statement.
  const Value on_b = data_of(in_step).as_array()[0];
  EXPECT_EQ(on_b.find("version")->to_u64(), 1u);
  EXPECT_FALSE(on_b.find("changed")->as_bool());
  EXPECT_EQ(*on_b.find("note_hash"), *entry.find("note_hash"));
  EXPECT_EQ(*on_b.find("audio"), *entry.find("audio"));

  store_ = test_support::open_notebook(folder_.path());
  b_ = test_support::open_notebook(b_folder_.path());
  ASSERT_TRUE(store_ && b_);
  EXPECT_EQ(rows(*store_), before_a);
  EXPECT_EQ(note_rows(*b_), note_rows(*store_));
}

}  // namespace
}  // namespace zelvan::sync
