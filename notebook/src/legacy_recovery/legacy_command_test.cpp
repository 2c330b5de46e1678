/*
 * Drives the recovery command through a store prepared by the fixture and checks three things: the
 * answers, the error of each refusal, and what is left in the database and the staging folder. A
 * test builds a version, lets seal and stage prepare its objects, then retains it under an id
 * derived from its head; the later actions find the entry by that id. Refusals are checked by
 * comparing a snapshot of the rows taken before the call with one taken after it. Free space and
 * capture priority are shared state that a test changes in place, so it must put them back before
 * the next step that should succeed.
 */
#include "legacy_recovery/legacy_command.h"

#include <gtest/gtest.h>

#include <functional>

#include "command/decode.h"
#include "command/dispatch.h"
#include "documents/documents.h"
#include "legacy_recovery/archive.h"
#include "legacy_recovery/head_hash.h"
#include "legacy_recovery/testing/legacy_fixture.h"
#include "recordings/notes.h"

namespace zelvan::legacy_recovery {
namespace {

using core::json::Value;

// Adds to the fixture the steps these tests repeat: setting a version aside, reading the missing
// digests out of an answer, and damaging an archived object.
class LegacyCommandTest : public test_support::LegacyFixture {
 protected:
  // Stages the version and retains it, giving the archive id. A refusal is recorded as a test
  // failure and gives an empty id, so the calling test carries on.
  std::string retained(const test_support::LegacyVersion& version) {
    stage(version);
    auto answer = run_head("retain", version.head);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    return answer ? answer->find("id")->as_string() : std::string();
  }
  // Keeps the order of the answer, so tests can compare visiting order as well as content. A
  // refused answer also gives an empty list, but only after a failure has been recorded.
  std::vector<std::string> missing_of(const JsonResult& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    std::vector<std::string> out;
    if (answer)
      for (const Value& digest : answer->find("missing")->as_array()) out.push_back(digest.as_string());
    return out;
  }
  // Flips one bit of the stored object.
  void alter_object(const std::string& digest) {
    auto row = sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM legacy_recovery_objects WHERE hash=?1"),
                                          {digest});
    ASSERT_TRUE(row);
    auto bytes = std::get<0>(*row);
    // The length and the hash column stay as they were, so only a check of the bytes against the
    // digest can notice the change. The payload must not be empty.
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE legacy_recovery_objects SET payload=?2 WHERE hash=?1"),
                             {digest, bytes}));
  }
};

TEST_F(LegacyCommandTest, InspectRetainAndInspectAgain) {
  auto version = make_version(2);
  // The id is computed from the head alone, before anything is staged or stored; inspecting and
  // retaining must both answer with this same value.
  const std::string id = *object_hash(version.head);

  // Nothing staged: every digest missing, in visiting order, each once.
  sync::SyncHead doubled = version.head;
  // The head now names its first chunk twice, as chunk 0, chunk 1, chunk 0. The expected answer
  // has three digests: the note, chunk 0 and chunk 1.
  doubled.audio.push_back(doubled.audio[0]);
  const auto all = missing_of(run_head("inspect_head", doubled));
  EXPECT_EQ(all, (std::vector<std::string>{*version.head.note_hash, version.head.audio[0], version.head.audio[1]}));
  auto answer = run_head("inspect_head", version.head);
  EXPECT_EQ(answer->find("status")->as_string(), "needed");
  EXPECT_EQ(answer->find("id")->as_string(), id);

  stage(version);
  // Staged objects count as present although nothing has been archived yet.
  EXPECT_TRUE(missing_of(run_head("inspect_head", version.head)).empty());

  auto kept = run_head("retain", version.head);
  ASSERT_TRUE(kept) << kept.error().detail;
  // Comparing the whole object also fails on an extra member, which looking up single members
  // would not.
  EXPECT_EQ(*kept, Value(core::json::Object{{"already_retained", Value(false)}, {"id", Value(id)},
                                            {"status", Value("pending")}}));
  // A successful retain moves the objects out of the staging folder into the database: one note
  // and two chunks make the three rows.
  EXPECT_TRUE(staged_files().empty());
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM legacy_recovery_objects")), 3);

  auto again = run_head("retain", version.head);
  ASSERT_TRUE(again);
  // The staging folder is empty by now, so this retain succeeds on the archived entry alone. It
  // reports that and adds no second row.
  EXPECT_EQ(*again->find("already_retained"), Value(true));
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM legacy_recovery_archive")), 1);
  auto inspected = run_head("inspect_head", version.head);
  EXPECT_EQ(inspected->find("status")->as_string(), "pending");
  // Nothing is missing even with an empty staging folder, because archived objects count too.
  EXPECT_TRUE(missing_of(inspected).empty());
}

TEST_F(LegacyCommandTest, InspectRestagesArchivedObjectsAndListsDamagedStagedOnes) {
  auto version = make_version(2);
  retained(version);
  // Another version of the note that shares the archived note object and
  // first chunk: they go back to the staging folder; its own chunk, staged
  // but damaged afterwards, has to come again.
  auto other = version;
  // Only the second chunk differs. After sealing, the head is pointed back at the archived note
  // object and first chunk, so one digest of the three is new to the archive.
  other.pcm[1] = test_support::pcm_pattern(kChunkBytes, 99);
  seal(other);
  other.head.note_hash = version.head.note_hash;
  other.head.audio[0] = version.head.audio[0];
  stage(other);
  // With these two staged files gone, the archive is the only place the inspection can take them
  // from.
  std::filesystem::remove(folder_ / "sync-staging" / *other.head.note_hash);
  std::filesystem::remove(folder_ / "sync-staging" / other.head.audio[0]);
  { std::ofstream(folder_ / "sync-staging" / other.head.audio[1], std::ios::app) << "x"; }

  // The damaged file still has the right name, so its presence is not enough: the content is
  // checked, and the digest is listed as missing again.
  EXPECT_EQ(missing_of(run_head("inspect_head", other.head)), std::vector<std::string>{other.head.audio[1]});
  const auto staged = staged_files();
  EXPECT_TRUE(std::count(staged.begin(), staged.end(), *version.head.note_hash));
  EXPECT_TRUE(std::count(staged.begin(), staged.end(), version.head.audio[0]));

  // An archived object that no longer matches its digest is refused.
  alter_object(version.head.audio[0]);
  // The previous inspection put a good copy of this chunk back in the staging folder, yet the
  // damaged archived object still ends the inspection with an error instead of being listed as
  // missing.
  EXPECT_EQ(failure_of(run_head("inspect_head", other.head)), EngineError::AuthenticationFailed);
}

// Every refused retain leaves the archive, the notes and the staged files
// as they were.
TEST_F(LegacyCommandTest, RefusedRetainWritesNothing) {
  // One way to make a version unacceptable: a label for the failure trace, the change made before
  // sealing, and the error that retain must answer with.
  struct Case {
    const char* what;
    std::function<void(test_support::LegacyVersion&)> change;
    EngineError::Variant error;
  } cases[] = {
      {"recording in progress",
       [](auto& v) { v.note.capture.state = note_record::ManifestState::Paused; }, EngineError::Conflict},
      {"failed capture is fine but another schema is not", [](auto& v) {
         v.note.capture.state = note_record::ManifestState::Failed;
         v.note.schema_version = 2;
       }, EngineError::InvalidConfig},
      {"note of another id", [](auto& v) { v.note.capture.recording_id = test_support::fresh_uuid(); },
       EngineError::InvalidConfig},
      {"still transcribing", [](auto& v) { v.note.processing = ProcessingState::Transcribing; },
       EngineError::InvalidConfig},
      {"one segment too few", [](auto& v) { v.note.capture.committed_segments.pop_back(); },
       EngineError::InvalidConfig},
      {"overlapping segments", [](auto& v) { v.note.capture.committed_segments[1].monotonic_start_ns -= 1; },
       EngineError::InvalidAudio},
      {"gap of another recording", [](auto& v) {
         note_record::RecordingGap gap;
         gap.recording_id = test_support::fresh_uuid();
         v.note.capture.gaps.push_back(gap);
       }, EngineError::InvalidAudio},
      {"odd chunk", [](auto& v) { v.pcm[1] = std::string(3, 'a'); }, EngineError::InvalidAudio},
      {"chunk a sample short", [](auto& v) { v.pcm[1].resize(kChunkBytes - 2); }, EngineError::InvalidAudio},
  };
  // Taken once for the whole loop, so a row left behind by one case also fails the cases after it.
  const std::string before = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto version = make_version(2);
    // Read before the change, because one case replaces the recording id. Sealing with the first
    // id lets the head and the note inside disagree.
    const std::string id = core::domain::format_uuid(version.note.capture.recording_id);
    c.change(version);
    // Sealing comes after the change, so the digests fit the altered content. The refusal then
    // comes from checking the note and its audio, not from a missing or damaged object.
    seal(version, id);
    stage(version);
    const auto staged = staged_files();
    EXPECT_EQ(failure_of(run_head("retain", version.head)), c.error);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(staged_files(), staged);
    // Each case starts without the files of the one before, which its refusal left in place.
    std::filesystem::remove_all(folder_ / "sync-staging");
  }
}

TEST_F(LegacyCommandTest, RetainGivesWayAndNeedsItsObjectsAndSpace) {
  auto version = make_version(3);
  const std::string before = rows();
  // Checks the error and also that the rows still equal the first snapshot, so a partial write
  // would show up after whichever refusal caused it.
  const auto refused = [&](EngineError::Variant error) {
    EXPECT_EQ(failure_of(run_head("retain", version.head)), error);
    EXPECT_EQ(rows(), before);
  };
  refused(EngineError::Io);  // nothing staged
  stage(version);
  const auto staged = staged_files();

  free_space_ = 1024;
  refused(EngineError::StoragePressure);
  // No figure for the free space is a different failure from too little of it: the first is Io,
  // the second StoragePressure.
  free_space_ = std::nullopt;
  refused(EngineError::Io);
  free_space_ = kPlentyOfSpace;

  capture_priority::set(true);
  refused(EngineError::CapturePriority);
  capture_priority::set(false);
  // Priority taken between two chunks abandons the whole transaction.
  capture_priority::testing::flip_at_check(3, true);
  // The flip is tied to the third priority check, so retain has begun its work when it is stopped.
  // Equal rows show that nothing written up to then stays.
  refused(EngineError::CapturePriority);
  capture_priority::testing::clear();
  // The planned flip and the priority it switched on are separate state, and both have to be
  // cleared before the next retain can succeed.
  capture_priority::set(false);
  // The refusals used up none of the staged files, which is why the retain below works without
  // staging again.
  EXPECT_EQ(staged_files(), staged);

  // A stored object that was altered is refused before anything is written.
  ASSERT_TRUE(run_head("retain", version.head));
  // A shorter version of the same note: two chunks instead of three, with the last segment dropped
  // so that note and audio still agree. Its head names the first two archived chunks.
  auto other = version;
  other.pcm.pop_back();
  other.note.capture.committed_segments.pop_back();
  seal(other);
  other.head.audio[0] = version.head.audio[0];
  other.head.audio[1] = version.head.audio[1];
  stage(other);
  alter_object(version.head.audio[1]);
  // Taken after the alteration, so the damaged payload is part of the baseline and only writes by
  // the refused retain would make a difference.
  const std::string with_one = rows();
  EXPECT_EQ(failure_of(run_head("retain", other.head)), EngineError::AuthenticationFailed);
  EXPECT_EQ(rows(), with_one);
}

TEST_F(LegacyCommandTest, ListPagesPendingEntriesAndSkipsDamagedOnes) {
  std::vector<std::string> ids;
  // Entries are numbered from 1 in the order they were retained, so ids[i] has number i + 1.
  // Dismissing ids[0] leaves 21 pending, one more than a page holds.
  for (int i = 0; i < 22; ++i) ids.push_back(retained(make_version(0, "Version " + std::to_string(i))));
  ASSERT_TRUE(run_id("dismiss", ids[0]));

  auto first = run(R"({"action":"list"})");
  ASSERT_TRUE(first);
  const auto& items = first->find("items")->as_array();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[0].find("id")->as_string(), ids[1]);
  EXPECT_EQ(items[0].find("status")->as_string(), "pending");
  EXPECT_TRUE(items[0].find("copy_id")->is_null());
  EXPECT_EQ(items[0].find("title")->as_string(), "Version 1");
  // The page holds ids[1] to ids[20], and the cursor is the number of its last entry: ids[20] has
  // number 21. Asking for entries after 21 gives ids[21] alone.
  EXPECT_EQ(*first->find("next"), Value(std::int64_t{21}));

  auto second = run(R"({"action":"list","after":21})");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->find("items")->as_array().size(), 1u);
  EXPECT_EQ(second->find("items")->as_array()[0].find("id")->as_string(), ids[21]);
  // A null cursor tells the caller that there is no further page.
  EXPECT_TRUE(second->find("next")->is_null());

  // A cursor past the end gives an empty page, not an error. A negative one is a valid integer for
  // the decoder, so it is the command that refuses it.
  EXPECT_TRUE(run(R"({"action":"list","after":1000})")->find("items")->as_array().empty());
  EXPECT_EQ(failure_of(run(R"({"action":"list","after":-1})")), EngineError::InvalidConfig);

  // One entry whose row was altered stays out of the page; the others show.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE legacy_recovery_archive SET payload=(SELECT payload FROM "
                                    "legacy_recovery_archive WHERE id=?2) WHERE id=?1"),
                           {ids[2], ids[3]}));
  // The row of ids[2] now holds the payload of ids[3], well formed but under the wrong id. It
  // still uses up its place: 20 rows are visited, 19 are shown and the cursor stays at 21, so
  // ids[21] is not pulled forward.
  auto page = run(R"({"action":"list"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("items")->as_array().size(), 19u);
  EXPECT_EQ(page->find("items")->as_array()[1].find("id")->as_string(), ids[3]);
  EXPECT_EQ(*page->find("next"), Value(std::int64_t{21}));
  // Asked for directly, a damaged entry must not look like one that does not exist.
  EXPECT_NE(failure_of(run_id("get", ids[2])), EngineError::NotFound);
}

TEST_F(LegacyCommandTest, GetShowsBothVersions) {
  auto version = make_version(1, "a" + std::string(300 * 2, '\0'));
  // Fills the 600 bytes after the "a" with 300 two-byte UTF-8 characters. They start at odd
  // offsets, so one covers bytes 511 and 512, and a cut at 512 bytes would split it. The stored
  // title therefore ends at 511.
  for (std::size_t i = 1; i < version.note.title.size(); i += 2) {
    version.note.title[i] = '\xC3';
    version.note.title[i + 1] = '\xA9';
  }
  note_record::UserNoteRevision edit;
  edit.id = test_support::fresh_uuid();
  edit.recording_id = version.note.capture.recording_id;
  edit.body_markdown = "server notes";
  version.note.edits.push_back(edit);
  // Sealed again after the title and the edit were changed, so that the digests in the head match
  // the final note.
  seal(version);
  const std::string id = retained(version);

  // Same note id, other title and no edits: the local side then has a title field only, where the
  // archived side has two.
  auto local = version.note;
  local.title = "Local";
  local.edits.clear();
  store_local(local);

  auto shown = run_id("get", id);
  ASSERT_TRUE(shown) << shown.error().detail;
  EXPECT_EQ(shown->find("title")->as_string().size(), 511u);  // cut before the character at 512
  EXPECT_EQ(shown->find("original_id")->as_string(), version.head.id);
  const auto& fields = shown->find("fields")->as_array();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].find("text")->as_string(), version.note.title);  // the preview holds it whole
  EXPECT_EQ(fields[1].find("label")->as_string(), "Your notes");
  ASSERT_EQ(shown->find("local_fields")->as_array().size(), 1u);
  EXPECT_EQ(shown->find("local_fields")->as_array()[0].find("text")->as_string(), "Local");
  EXPECT_EQ(*shown->find("local_exists"), Value(true));
  EXPECT_EQ(*shown->find("local_deleted"), Value(false));
  EXPECT_EQ(*shown->find("truncated"), Value(false));

  ASSERT_TRUE(recordings::delete_note(*store_, version.head.id));
  shown = run_id("get", id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->find("local_fields")->as_array().empty());
  EXPECT_EQ(*shown->find("local_exists"), Value(false));
  // Deleted here is told apart from merely absent, although local_exists is false in both cases.
  EXPECT_EQ(*shown->find("local_deleted"), Value(true));

  // An id of 64 lower-case hex digits is well formed and merely unknown. Upper case or 63
  // characters fail on the form before it is a question of finding the entry.
  EXPECT_EQ(failure_of(run_id("get", std::string(64, 'b'))), EngineError::NotFound);
  EXPECT_EQ(failure_of(run_id("get", std::string(64, 'B'))), EngineError::InvalidConfig);
  EXPECT_EQ(failure_of(run_id("get", std::string(63, 'b'))), EngineError::InvalidConfig);
  alter_object(*version.head.note_hash);
  // The row of the entry is intact, but showing it reads the note object too, so damage there also
  // refuses the action.
  EXPECT_EQ(failure_of(run_id("get", id)), EngineError::AuthenticationFailed);
}

TEST_F(LegacyCommandTest, StoredEntriesAreCheckedAtEveryLoad) {
  auto version = make_version(0);
  const std::string id = retained(version);
  // Seals the changed record with the store's own function, so its protection holds and only the
  // contradiction in its content can be refused. The pending column is passed separately because
  // it has to agree with the status inside the payload.
  const auto rewrite = [&](Archive archive, bool pending) {
    auto sealed = seal_archive(*store_, id, archive);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE legacy_recovery_archive SET pending=?2,payload=?3 WHERE id=?1"),
                             {id, std::int64_t{pending}, *sealed}));
  };
  Archive archive{version.head, "t", 0, ArchiveStatus::Kept, std::nullopt};
  rewrite(archive, false);  // kept without a copy
  EXPECT_EQ(failure_of(run_id("get", id)), EngineError::AuthenticationFailed);
  archive.status = ArchiveStatus::Dismissed;
  rewrite(archive, true);  // dismissed but still pending
  EXPECT_EQ(failure_of(run_id("dismiss", id)), EngineError::AuthenticationFailed);
  archive.status = ArchiveStatus::Pending;
  archive.head.version = 9;  // the version takes no part in the id
  rewrite(archive, true);
  // The one rewrite that must load. It shows that the refusals around it come from the
  // contradictions, not from rewriting the row.
  EXPECT_TRUE(run_id("get", id));
  archive.head.audio.push_back(std::string(64, 'c'));  // another head under this id
  rewrite(archive, true);
  // The added digest changes what the id is derived from, so the head no longer belongs to the id
  // it is stored under.
  EXPECT_EQ(failure_of(run_id("keep_copy", id)), EngineError::AuthenticationFailed);
}

TEST_F(LegacyCommandTest, KeepCopyAndDismiss) {
  auto version = make_version(2, "Planning");
  const std::string id = retained(version);
  // The original note exists here as well, so the copy has to live beside it under an id of its
  // own.
  store_local(version.note);

  auto kept = run_id("keep_copy", id);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(kept->find("status")->as_string(), "kept");
  EXPECT_EQ(*kept->find("copy_deleted"), Value(false));
  const std::string copy_id = kept->find("copy_id")->as_string();
  ASSERT_NE(copy_id, version.head.id);

  auto copy = recordings::get_note(*store_, copy_id);
  ASSERT_TRUE(copy) << copy.error().detail;
  EXPECT_EQ(copy->title, "Planning");
  ASSERT_EQ(copy->capture.committed_segments.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& segment = copy->capture.committed_segments[i];
    // Segments get new ids and take the copy's id as their track, while the audio itself must come
    // back byte for byte.
    EXPECT_NE(segment.segment_id, version.note.capture.committed_segments[i].segment_id);
    EXPECT_EQ(core::domain::format_uuid(segment.track_id), copy_id);
    auto pcm = recordings::load_audio_chunk(*store_, copy_id, i);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(test_support::as_string(*pcm), version.pcm[i]);
  }
  auto document = documents::load_document(*store_, *core::domain::parse_uuid(copy_id));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->title, "Planning");
  // The document shares the id of the copied note and links back to it; its single block at
  // position 0 refers to the same recording.
  EXPECT_EQ(document->legacy_recording_id, core::domain::parse_uuid(copy_id));
  auto blocks = documents::list_note_blocks(*store_, document->id, false);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].position, 0);
  EXPECT_EQ((*blocks)[0].data.find("recording_id")->as_string(), copy_id);
  // The local note and the entry's objects stay as they were.
  EXPECT_TRUE(recordings::get_note(*store_, version.head.id));
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM legacy_recovery_objects")), 3);

  auto listed = run(R"({"action":"list"})");
  // A kept entry leaves the list but can still be fetched by id, now with the id of its copy.
  EXPECT_TRUE(listed->find("items")->as_array().empty());
  auto shown = run_id("get", id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("copy_id")->as_string(), copy_id);

  auto again = run_id("keep_copy", id);
  ASSERT_TRUE(again);
  // Repeating the action gives the same answer, copy_id included, instead of making a second copy.
  EXPECT_EQ(*again, *kept);
  ASSERT_TRUE(recordings::delete_note(*store_, copy_id));
  // Deleting the copy does not reopen the entry: it still counts as kept and cannot be dismissed.
  EXPECT_EQ(*run_id("keep_copy", id)->find("copy_deleted"), Value(true));
  EXPECT_EQ(failure_of(run_id("dismiss", id)), EngineError::Conflict);

  const std::string dismissed = retained(make_version(0));
  auto answer = run_id("dismiss", dismissed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Value(core::json::Object{{"id", Value(dismissed)}, {"status", Value("dismissed")}}));
  // Dismissing twice succeeds, but a dismissed entry can no longer be kept.
  EXPECT_TRUE(run_id("dismiss", dismissed));
  const std::string before = rows();
  EXPECT_EQ(failure_of(run_id("keep_copy", dismissed)), EngineError::Conflict);
  EXPECT_EQ(failure_of(run_id("keep_copy", std::string(64, 'd'))), EngineError::NotFound);
  EXPECT_EQ(rows(), before);
}

TEST_F(LegacyCommandTest, RefusedKeepCopyWritesNothing) {
  auto version = make_version(3);
  const std::string id = retained(version);
  const std::string before = rows();
  const auto refused = [&](EngineError::Variant error) {
    EXPECT_EQ(failure_of(run_id("keep_copy", id)), error);
    EXPECT_EQ(rows(), before);
  };
  free_space_ = 1024;
  refused(EngineError::StoragePressure);
  free_space_ = kPlentyOfSpace;
  // The 12 counts priority checks from the start of the command. Adding or removing a check before
  // the chunks are copied moves the point of interruption, and this number has to follow.
  capture_priority::testing::flip_at_check(12, true);  // after the first chunk was copied
  refused(EngineError::CapturePriority);
  capture_priority::testing::clear();
  capture_priority::set(false);
  // The last of the three chunks is damaged, so a copy that works through them in order has two
  // good ones behind it when it fails, and nothing of them may remain.
  alter_object(version.head.audio[2]);
  const std::string altered = rows();
  EXPECT_EQ(failure_of(run_id("keep_copy", id)), EngineError::AuthenticationFailed);
  EXPECT_EQ(rows(), altered);
  // What was set aside is still there to be kept once it reads again.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE legacy_recovery_objects SET payload=?2 WHERE hash=?1"),
                           {version.head.audio[2], version.objects[version.head.audio[2]]}));
  // Works only because the refusals left the entry pending; with the original payload back, the
  // same id can be kept.
  EXPECT_TRUE(run_id("keep_copy", id));
}

TEST_F(LegacyCommandTest, TheEngineOpReachesTheHandler) {
  const std::string id = retained(make_version(1));
  // Goes through the engine's own decoding and dispatch, so it also covers the link from the op
  // name to this command. The id stands before the action on purpose: the order of members must
  // not matter.
  auto command = zelvan::decode_command(R"({"op":"legacy_recovery","command":{"id":")" + id + R"(","action":"get"}})");
  ASSERT_TRUE(command);
  auto shown = dispatch_command(*store_, std::move(*command));
  ASSERT_TRUE(shown) << shown.error().detail;
  EXPECT_EQ(shown->find("id")->as_string(), id);
}

}  // namespace
}  // namespace zelvan::legacy_recovery
