/*
 * Exercises listing, reading and acknowledging notes against a real store built by the recording
 * fixture. The helpers compute expected hashes straight from the payload columns, so the answers
 * are compared with what is stored and not with the code under test. A typical test adds
 * recordings, acknowledges a head made by live_head, then looks at the listing's "changed" mark or
 * at the raw sync_state rows. Capture priority is shared state outside the fixture's store, so the
 * test that raises it also lowers it again.
 */
#include "sync/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_tracks/testing/recording_fixture.h"
#include "recordings/notes.h"
#include "text/base64.h"
#include "text/digest.h"

namespace zelvan::sync {
namespace {

using core::json::Value;
using note_record::ManifestState;

class InventoryTest : public test_support::RecordingFixture {
 protected:
  // Builds parts spaced kSecond apart, each with its own pattern seed: a count of 3 gives seeds 1,
  // 2 and 3. Different seeds keep the chunks of one note distinguishable.
  std::vector<test_support::StoredPart> parts(std::size_t count) {
    std::vector<test_support::StoredPart> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({i * kSecond, test_support::pcm_pattern(32000, static_cast<std::uint8_t>(i + 1))});
    return out;
  }

  // A failed inventory is reported here and then read as an empty array, so callers can go on to
  // as_array() without a check of their own.
  Value list() {
    auto answer = inventory(*store_);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    return answer ? *answer : Value::array();
  }

  // A copy: the listing is often a temporary.
  static std::optional<Value> entry_of(const Value& listed, const std::string& id) {
    // Relies on each entry having a string "id"; a listing without one would dereference null
    // here.
    for (const Value& entry : listed.as_array())
      if (entry.find("id")->as_string() == id) return entry;
    return std::nullopt;
  }

  // Hashes the sealed payload as the column holds it, without opening it. A missing row is
  // reported and gives an empty string, which matches no digest.
  std::string note_hash(const std::string& id) {
    auto row = sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM notes WHERE id=?1"), {id});
    EXPECT_TRUE(row);
    return row ? core::text::sha256_hex(std::get<0>(*row)) : std::string();
  }

  std::string chunk_hash(const std::string& id, std::uint64_t sequence) {
    auto row = sql::query_row<sql::Bytes>(
        store_->db, sql::Sql("SELECT payload FROM audio WHERE note_id=?1 AND sequence=?2"), {id, sequence});
    EXPECT_TRUE(row);
    return row ? core::text::sha256_hex(std::get<0>(*row)) : std::string();
  }

  // The audio list stays empty even for notes that have chunks. Acknowledging goes by id, version,
  // note hash and deletion flag, so the tests need no chunk hashes to be accepted.
  SyncHead live_head(const std::string& id, std::uint64_t version) {
    return SyncHead{id, version, note_hash(id), {}, false};
  }

  // Dumps the whole table as text, so two calls can be compared to show that nothing was written.
  // The ifnull matters: in SQL, joining with NULL gives NULL, and a row without a base hash would
  // lose its id and version too. Ordering by id keeps the text stable.
  std::string sync_rows() {
    return test_support::dump_rows(
        store_->db, {sql::Sql("SELECT id || ',' || remote_version || ',' || ifnull(base_hash,'-') || ',' || deleted "
                              "FROM sync_state ORDER BY id")});
  }

  // An unexpected success is already reported by EXPECT_FALSE; the Conflict returned then is only
  // a filler, so a case that expects Conflict still fails.
  static EngineError::Variant failure_of(const JsonResult& result) {
    EXPECT_FALSE(result);
    return result ? EngineError::Conflict : result.error().variant;
  }
};

TEST_F(InventoryTest, EmptyNotebookListsNothing) {
  const Value listed = list();
  ASSERT_TRUE(listed.is_array());
  EXPECT_TRUE(listed.as_array().empty());
}

// Four notes go in and two come out: the one still recording and the one being transcribed are
// left out, and the last added comes first.
TEST_F(InventoryTest, ListsFinishedNotesNewestFirstWithTheHashesOfTheirStoredObjects) {
  const std::string older = add_recording(parts(2));
  add_recording(parts(1), ManifestState::Recording);
  const std::string busy = add_recording(parts(1));
  ASSERT_TRUE(recordings::set_processing(*store_, busy, note_record::ProcessingState::Transcribing));
  const std::string newer = add_recording(parts(3));

  const Value listed = list();
  // Must be an assertion that stops the test, because the next lines index into the array.
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.as_array()[0].find("id")->as_string(), newer);
  EXPECT_EQ(listed.as_array()[1].find("id")->as_string(), older);

  const Value& entry = listed.as_array()[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.as_object()) keys.push_back(key);
  // Compares the order of the keys as well as their names, so adding, dropping or moving a field
  // shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "changed", "deleted", "id", "note_hash", "version"}));
  // Nothing has been acknowledged yet, so the version is the default 0 and the note counts as
  // changed.
  EXPECT_EQ(*entry.find("version"), Value(std::uint64_t{0}));
  EXPECT_EQ(*entry.find("changed"), Value(true));
  EXPECT_EQ(*entry.find("deleted"), Value(false));
  EXPECT_EQ(entry.find("note_hash")->as_string(), note_hash(newer));
  ASSERT_EQ(entry.find("audio")->as_array().size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(entry.find("audio")->as_array()[i].as_string(), chunk_hash(newer, i));
}

TEST_F(InventoryTest, AMissingAudioChunkFailsTheWholeInventory) {
  const std::string id = add_recording(parts(2));
  add_recording(parts(1));
  // Leaves the note record naming two chunks while only sequence 0 is stored. The second note is
  // intact, yet no partial listing may be returned.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio WHERE note_id=?1 AND sequence=1"), {id}));
  auto failed = inventory(*store_);
  EXPECT_EQ(failure_of(failed), EngineError::Database);
}

TEST_F(InventoryTest, AcknowledgedNotesAreInStepUntilTheirRecordIsRewritten) {
  const std::string id = add_recording(parts(1));
  ASSERT_TRUE(acknowledge(*store_, live_head(id, 4)));
  ASSERT_TRUE(acknowledge(*store_, live_head(id, 4)));  // a repeat changes nothing
  const std::string in_step = sync_rows();
  const std::optional<Value> entry = entry_of(list(), id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->find("version"), Value(std::uint64_t{4}));
  EXPECT_EQ(*entry->find("changed"), Value(false));

  // Reopening shows that the acknowledgement lives in the database and not in the open store
  // object.
  reopen();
  EXPECT_EQ(sync_rows(), in_step);
  EXPECT_EQ(*entry_of(list(), id)->find("changed"), Value(false));

  // Any rewrite of the record changes its hash, even to the same content.
  ASSERT_TRUE(recordings::set_processing(*store_, id, note_record::ProcessingState::Idle));
  EXPECT_EQ(*entry_of(list(), id)->find("changed"), Value(true));
}

TEST_F(InventoryTest, RefusedAcknowledgementsWriteNothing) {
  const std::string id = add_recording(parts(1));
  ASSERT_TRUE(acknowledge(*store_, live_head(id, 4)));
  const std::string before = sync_rows();

  // Each head below departs from an acceptable one in a single respect. Here the hash is right,
  // but version 3 is below the recorded 4; the others use 5, so the version cannot be what refuses
  // them.
  SyncHead lower = live_head(id, 3);
  SyncHead other_hash = live_head(id, 5);
  other_hash.note_hash = std::string(64, 'a');
  SyncHead no_hash = live_head(id, 5);
  no_hash.note_hash.reset();
  SyncHead deleted = live_head(id, 5);
  deleted.deleted = true;
  deleted.note_hash.reset();
  SyncHead not_uuid = live_head(id, 5);
  not_uuid.id = "not-a-uuid";
  const SyncHead unknown{*core::new_id(), 1, std::string(64, 'a'), {}, false};  // no notes row
  struct Case {
    const char* name;
    SyncHead head;
    EngineError::Variant expected;
  };
  const std::vector<Case> cases = {
      {"version going back", lower, EngineError::Conflict},
      {"another note hash", other_hash, EngineError::Conflict},
      {"no note hash", no_hash, EngineError::Conflict},
      {"deleted here but not there", deleted, EngineError::Conflict},
      {"not a UUID", not_uuid, EngineError::InvalidIdentifier},
      {"no such note", unknown, EngineError::Database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(acknowledge(*store_, c.head)), c.expected);
    // Checked after each case, so a refusal that came only after a write would be caught at the
    // case that caused it.
    EXPECT_EQ(sync_rows(), before);
  }
}

TEST_F(InventoryTest, DeletionEntriesKeepTheOldVersionUntilAcknowledged) {
  const std::string held = add_recording(parts(1));
  const std::string never_held = add_recording(parts(1));
  // Only this note gets a sync row with a version, so its deletion entry must report 2 while the
  // other one falls back to 0.
  ASSERT_TRUE(acknowledge(*store_, live_head(held, 2)));
  ASSERT_TRUE(recordings::delete_note(*store_, held));
  ASSERT_TRUE(recordings::delete_note(*store_, never_held));

  Value listed = list();
  ASSERT_EQ(listed.as_array().size(), 2u);
  for (const auto& [id, version] : {std::pair{held, 2}, std::pair{never_held, 0}}) {
    SCOPED_TRACE(id);
    const std::optional<Value> entry = entry_of(listed, id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry->find("deleted"), Value(true));
    EXPECT_EQ(*entry->find("changed"), Value(true));
    EXPECT_TRUE(entry->find("note_hash")->is_null());
    EXPECT_TRUE(entry->find("audio")->as_array().empty());
    EXPECT_EQ(*entry->find("version"), Value(static_cast<std::uint64_t>(version)));
  }

  // A live head for a deleted note is refused; the deletion head is taken.
  EXPECT_EQ(failure_of(acknowledge(*store_, SyncHead{held, 3, std::string(64, 'a'), {}, false})), EngineError::Conflict);
  // Version 2 equals the recorded one and is accepted: an acknowledgement may repeat a version,
  // only not lower it. The entry stays listed afterwards, but no longer as changed.
  ASSERT_TRUE(acknowledge(*store_, SyncHead{held, 2, std::nullopt, {}, true}));
  reopen();
  EXPECT_EQ(*entry_of(list(), held)->find("changed"), Value(false));
  EXPECT_EQ(*entry_of(list(), never_held)->find("changed"), Value(true));
}

TEST_F(InventoryTest, ObjectsAreServedSealedAsStored) {
  const std::string id = add_recording(parts(2));
  const std::string busy = add_recording(parts(1));
  // A note being processed is missing from the inventory, yet its objects can still be read, as
  // checked after the loop.
  ASSERT_TRUE(recordings::set_processing(*store_, busy, note_record::ProcessingState::Generating));
  // Paused counts as still being recorded, so reading this note gives a conflict.
  const std::string active = add_recording(parts(1), ManifestState::Paused);

  // The empty value asks for the note record, 1 for the second audio chunk.
  for (const std::optional<std::uint64_t> sequence : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    auto object = read_object(*store_, id, sequence);
    ASSERT_TRUE(object);
    const auto bytes = core::text::decode_base64(object->find("data")->as_string());
    ASSERT_TRUE(bytes);
    auto stored = load_object_bytes(*store_, id, sequence);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*bytes, *stored);
    EXPECT_EQ(object->find("hash")->as_string(), core::text::sha256_hex(*bytes));
  }
  EXPECT_TRUE(read_object(*store_, busy, std::nullopt));

  struct Case {
    const char* name;
    std::string id;
    std::optional<std::uint64_t> sequence;
    EngineError::Variant expected;
  };
  // Chunks are numbered from 0, so 2 is the first number past a note with two chunks. An unknown
  // note is NotFound here, whereas acknowledging one is a database failure.
  const std::vector<Case> cases = {
      {"recording", active, std::nullopt, EngineError::Conflict},
      {"sequence beyond the chunks", id, 2, EngineError::Database},
      {"no such note", *core::new_id(), std::nullopt, EngineError::NotFound},
      {"not a UUID", "nope", std::nullopt, EngineError::InvalidIdentifier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(read_object(*store_, c.id, c.sequence)), c.expected);
  }
}

TEST_F(InventoryTest, InventoryGivesWayToCaptureButObjectsAndAcknowledgementsDoNot) {
  const std::string id = add_recording(parts(3));
  capture_priority::set(true);
  EXPECT_EQ(failure_of(inventory(*store_)), EngineError::CapturePriority);
  EXPECT_TRUE(read_object(*store_, id, 0));
  EXPECT_TRUE(acknowledge(*store_, live_head(id, 1)));
  capture_priority::set(false);

  // Priority taken at any check point, each audio chunk's included, stops it.
  std::uint64_t first_complete = 0;
  // Moves the interruption one check later on each pass until the inventory finishes before
  // reaching it. With six checks, passes 1 to 6 are stopped and pass 7 completes. The bound of 20
  // ends the loop if it never completes; first_complete then stays 0 and the last expectation
  // fails.
  for (std::uint64_t check = 1; check < 20 && first_complete == 0; ++check) {
    SCOPED_TRACE(check);
    capture_priority::testing::flip_at_check(check, true);
    auto answer = inventory(*store_);
    capture_priority::testing::clear();
    if (answer) {
      first_complete = check;
    } else {
      EXPECT_EQ(answer.error().variant, EngineError::CapturePriority);
    }
    // A flip that fired leaves priority raised, which would stop the next pass at its first check.
    if (capture_priority::reserved()) capture_priority::set(false);
  }
  EXPECT_GT(first_complete, 6u);  // two starts, the note and its three chunks
}

}  // namespace
}  // namespace zelvan::sync
