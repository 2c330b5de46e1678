/*
 * Tests the creation of recordings against a real store, from reading the command down to the rows
 * it leaves. Most tests run a command, then load the document and its blocks back and compare them
 * with the answer. Refusals and forced write failures are judged by row counts that must not move.
 * Because an open capture blocks the next one, a test that creates a second recording has to
 * finish the first beforehand.
 */
#include "documents/capture_sources.h"

#include <gtest/gtest.h>

#include "documents/documents.h"
#include "json/parse.h"
#include "recordings/live_capture.h"
#include "recordings/testing/capture_fixture.h"

namespace zelvan::capture_sources {
namespace {

using core::json::Value;
using test_support::CaptureTest;
using test_support::error_of;

class CaptureSourcesTest : public CaptureTest {
 protected:
  // Runs a query that yields one number. A failed query is reported and gives -1, which no row
  // count can equal, so it cannot pass for a valid result in a later comparison.
  std::int64_t rows(sql::Sql text) {
    auto row = sql::query_row<std::int64_t>(store_->db, text, {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : -1;
  }

  // Every row a capture writes, to show a refused one left nothing behind.
  std::vector<std::int64_t> footprint() {
    // The sum of versions is there because raising an existing document changes no row count.
    // COALESCE turns the NULL that SUM gives for an empty table into 0.
    return {rows(sql::Sql("SELECT COUNT(*) FROM notes")), rows(sql::Sql("SELECT COUNT(*) FROM capture_journals")),
            rows(sql::Sql("SELECT COUNT(*) FROM documents")), rows(sql::Sql("SELECT COUNT(*) FROM note_blocks")),
            rows(sql::Sql("SELECT COUNT(*) FROM document_recordings")),
            rows(sql::Sql("SELECT COALESCE(SUM(version),0) FROM documents"))};
  }

  // The recording ids of the document's audio blocks in block order, each
  // block checked against its row, and each recording linked to the document.
  std::vector<std::string> block_recordings(const std::string& document_id) {
    // Collects the block ids first and loads the blocks afterwards. Ordering by position and then
    // id keeps the result stable even if two blocks had the same position.
    std::vector<std::string> out;
    auto ids = sql::prepare(store_->db, sql::Sql("SELECT id FROM note_blocks WHERE document_id=?1 ORDER BY position,id"));
    EXPECT_TRUE(ids);
    if (!ids) return out;
    EXPECT_TRUE(sql::bind_parameters(*ids, {document_id}));
    std::vector<std::string> block_ids;
    while (true) {
      auto more = sql::step(*ids);
      EXPECT_TRUE(more);
      // Leaves the loop on an error as well as at the end of the rows, so a failing statement
      // cannot keep it running.
      if (!more || !*more) break;
      block_ids.push_back(*sql::Row(ids->handle()).get<std::string>(0));
    }
    for (const std::string& id : block_ids) {
      // Goes through load_note_block instead of reading the payload column, so a block that does
      // not open fails the test here.
      auto block = documents::load_note_block(*store_, *core::domain::parse_uuid(id));
      EXPECT_TRUE(block) << (block ? "" : block.error().detail);
      if (!block) continue;
      EXPECT_EQ(block->kind, "audio");
      out.push_back(block->data.find("recording_id")->as_string());
      // The link row is looked up by recording and must name this document, which ties the
      // recording to its document apart from the block's own data.
      auto link = sql::query_row<std::string>(
          store_->db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"), {out.back()});
      EXPECT_TRUE(link);
      if (link) {
        EXPECT_EQ(std::get<0>(*link), document_id);
      }
    }
    return out;
  }

  // Keeps the order of the answer, so the result can be compared directly with block_recordings.
  static std::vector<std::string> ids_of(const Value& answer) {
    std::vector<std::string> ids;
    for (const Value& note : answer.find("recordings")->as_array()) {
      ids.push_back(note.find("capture")->find("recording_id")->as_string());
    }
    return ids;
  }
};

// The text must be valid JSON, as the parse result is dereferenced unchecked. A command that does
// not decode fails the test and comes back empty; its empty source list is then refused by
// create_recording.
CaptureSourcesCommand command_of(const char* text) {
  auto command = decode_capture_sources_command(*core::json::parse(text));
  EXPECT_TRUE(command) << text;
  return command ? *command : CaptureSourcesCommand{};
}

// Takes a capture of two sources through its life: created as one group, fed with audio, read
// while open, finished lane by lane.
TEST_F(CaptureSourcesTest, TwoSourcesMakeTwoLanesOfOneGroup) {
  // Two edge cases ride along: a time before the epoch is kept as given, and the member "unknown"
  // is passed over instead of refused.
  auto answer = run_command(*store_, command_of(R"({"action":"create","title":"Call","now_ms":-5,
                                                     "sources":["system_audio","microphone"],"unknown":1})"));
  ASSERT_TRUE(answer) << answer.error().detail;
  const Value& group = *answer->find("group_id");
  EXPECT_EQ(*answer->find("document_id"), group);
  const auto& notes = answer->find("recordings")->as_array();
  ASSERT_EQ(notes.size(), 2u);
  // Here system audio comes first, which shows that the answer follows the order of the command
  // and not a fixed order of kinds.
  EXPECT_EQ(*notes[0].find("capture_source"), Value("system_audio"));
  EXPECT_EQ(*notes[1].find("capture_source"), Value("microphone"));
  EXPECT_EQ(*notes[0].find("capture_group_id"), group);
  EXPECT_EQ(*notes[1].find("capture_group_id"), group);
  EXPECT_EQ(*notes[0].find("created_at_unix_ms"), Value(-5));

  // Both lanes take audio and read back live and after the end.
  std::vector<std::string> ids;
  for (const Value& note : notes) ids.push_back(note.find("capture")->find("recording_id")->as_string());
  // Both lanes get the sequences 0, 1 and 2, with times 0, 20,000,000 and 40,000,000. The last
  // argument differs by 50 between the lanes, so their audio differs and a mix-up would show in
  // the final comparison.
  for (std::uint64_t q = 0; q < 3; ++q) {
    for (const std::string& id : ids) ASSERT_TRUE(append(id, q, q * 20'000'000, 640, q + (id == ids[0] ? 0 : 50)));
  }
  for (const std::string& id : ids) {
    auto live = live_capture::run_command(*store_, {live_capture::Read{id, 2}});
    ASSERT_TRUE(live);
    EXPECT_EQ(*live->find("state"), Value("ready"));
  }
  // A second capture is refused while either lane is open, paused or not.
  EXPECT_EQ(error_of(run_command(*store_, command_of(R"({"action":"create","title":"x","now_ms":1,
                                                          "sources":["microphone"]})"))),
            EngineError::Conflict);
  // Each lane is finished by itself and keeps its own three segments, one per appended chunk.
  for (const std::string& id : ids) {
    auto finished = recordings::finish_recording(*store_, id);
    ASSERT_TRUE(finished) << finished.error().detail;
    EXPECT_EQ(finished->capture.committed_segments.size(), 3u);
  }
  // The same sequence is read from both recordings, so the chunks can differ only if each lane
  // stored its own audio.
  auto first = recordings::load_audio_chunk(*store_, ids[0], 1);
  auto second = recordings::load_audio_chunk(*store_, ids[1], 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

// Each case fails at a different check of create_recording, and none may leave a note or a
// document.
TEST_F(CaptureSourcesTest, RefusalsStoreNothing) {
  // Taken from the configuration so that the cases sit exactly on the border: minimum - 1 is
  // refused and minimum is accepted.
  const std::uint64_t minimum = store_->config.minimum_free_storage_bytes;
  struct Case {
    const char* name;
    const char* command;
    std::optional<std::uint64_t> free;
    EngineError::Variant expected;
  };
  // All of these commands decode, so the error comes from create_recording and not from the
  // reader. The document id is written in capitals without hyphens and still reads as an id; it
  // fails only because no such document exists.
  const Case cases[] = {
      {"no source", R"({"action":"create","title":"t","now_ms":1,"sources":[]})", minimum, EngineError::InvalidConfig},
      {"one kind twice", R"({"action":"create","title":"t","now_ms":1,"sources":["microphone","microphone"]})", minimum,
       EngineError::InvalidConfig},
      {"free space one byte short", R"({"action":"create","title":"t","now_ms":1,"sources":["microphone"]})",
       minimum - 1, EngineError::StoragePressure},
      {"free space unreadable", R"({"action":"create","title":"t","now_ms":1,"sources":["microphone"]})",
       std::nullopt, EngineError::Io},
      {"a document that does not exist",
       R"({"action":"create","title":"t","now_ms":1,"document_id":"0F8FAD5BD9CB469FA16570867728950E","sources":["microphone"]})",
       minimum, EngineError::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the free space that the fixture reports to the store. An empty value stands for a
    // failed reading, which must give Io and not pass for zero bytes free.
    free_ = c.free;
    EXPECT_EQ(error_of(run_command(*store_, command_of(c.command))), c.expected);
    EXPECT_EQ(rows(sql::Sql("SELECT COUNT(*) FROM notes")), 0);
    EXPECT_EQ(rows(sql::Sql("SELECT COUNT(*) FROM documents")), 0);
  }
  // This also shows that the refusals above left no journal open, since an open one would make
  // this command a conflict.
  free_ = minimum;  // exactly the minimum is enough
  EXPECT_TRUE(run_command(*store_, command_of(R"({"action":"create","title":"t","now_ms":1,"sources":["microphone"]})")));
}

// Calls create_recording without its last argument, so the group stays empty and the new document
// falls back to the id of the recording.
TEST_F(CaptureSourcesTest, CreateMakesAGrouplessRecordingKeyingItsDocument) {
  const note_record::CaptureSource microphone[] = {note_record::CaptureSource::Microphone};
  auto made = create_recording(*store_, "One", 1, std::nullopt, microphone);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->notes.size(), 1u);
  EXPECT_FALSE(made->capture_group_id);
  EXPECT_FALSE(made->notes[0].capture_group_id);
  EXPECT_EQ(made->document_id, made->notes[0].capture.recording_id);
  const auto text = note_record::encode_note(made->notes[0]);
  ASSERT_TRUE(text);
  // An absent group is left out of the encoded note entirely, not written as null.
  EXPECT_EQ(text->find("capture_group_id"), std::string::npos);
}

// Compares the stored document with the answers over two captures: the first makes the document,
// the second is added to it.
TEST_F(CaptureSourcesTest, RecordingsBecomeAudioBlocksOfTheirDocument) {
  // A new capture: a new document keyed by the group, one block per source in order.
  auto answer = run_command(*store_, command_of(R"({"action":"create","title":"Call","now_ms":7,
                                                     "sources":["system_audio","microphone"]})"));
  ASSERT_TRUE(answer) << answer.error().detail;
  const std::string document = answer->find("document_id")->as_string();
  const std::vector<std::string> first = ids_of(*answer);
  EXPECT_EQ(block_recordings(document), first);
  auto stored = documents::load_document(*store_, *core::domain::parse_uuid(document));
  ASSERT_TRUE(stored) << stored.error().detail;
  // Both recordings arrive in one change, so the document starts at version 1 and not at one
  // version per block.
  EXPECT_EQ(stored->version, 1u);
  EXPECT_EQ(stored->title, "Call");
  EXPECT_TRUE(stored->title_overridden);
  // Needed before the next command, which would otherwise be refused because two journals are
  // still open.
  for (const std::string& id : first) ASSERT_TRUE(recordings::finish_recording(*store_, id));

  // A capture into that document appends after its blocks and raises its version.
  auto more = run_command(*store_, command_of((R"({"action":"create","title":"More","now_ms":9,"document_id":")" +
                                               document + R"(","sources":["microphone"]})")
                                                  .c_str()));
  ASSERT_TRUE(more) << more.error().detail;
  EXPECT_EQ(*more->find("document_id"), Value(document));
  // The second capture gets its own group id. The document keeps the id it took from the first
  // group, so group and document id are equal only when the document was new.
  EXPECT_NE(*more->find("group_id"), Value(document));
  std::vector<std::string> all = first;
  // The expected list is the old one with the new id at the end, so the check covers both that the
  // earlier blocks stayed in place and where the new block went.
  all.push_back(ids_of(*more)[0]);
  EXPECT_EQ(block_recordings(document), all);
  stored = documents::load_document(*store_, *core::domain::parse_uuid(document));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, 2u);
  // The title "More" belongs to the new recording only. Adding to a document moves its version and
  // its time to 9 but leaves its own title alone.
  EXPECT_EQ(stored->title, "Call");
  EXPECT_EQ(stored->updated_at_unix_ms, 9);
}

// Without a group and without a named document, one id serves the recording, its document and its
// audio block, and each is loaded by that id here.
TEST_F(CaptureSourcesTest, SingleCreateGetsADocumentOfItsOwnId) {
  auto note = capture_sources::create_note(*store_, "Solo", 3, std::nullopt);
  ASSERT_TRUE(note) << note.error().detail;
  const std::string id = core::domain::format_uuid(note->capture.recording_id);
  EXPECT_EQ(block_recordings(id), std::vector<std::string>{id});
  auto stored = documents::load_document(*store_, note->capture.recording_id);
  ASSERT_TRUE(stored);
  // The document also records which recording it was made for.
  EXPECT_EQ(stored->legacy_recording_id, note->capture.recording_id);
  auto block = documents::load_note_block(*store_, note->capture.recording_id);  // the block shares the id
  ASSERT_TRUE(block);
  EXPECT_EQ(block->position, 0);
}

// Triggers make one write fail in the middle of the transaction, and the row counts must then
// equal those taken before.
TEST_F(CaptureSourcesTest, AFailedWriteLeavesNothingBehind) {
  auto solo = capture_sources::create_note(*store_, "Solo", 3, std::nullopt);
  ASSERT_TRUE(solo);
  const std::string document = core::domain::format_uuid(solo->capture.recording_id);
  // Finishing closes the journal. Otherwise each command below would end in the conflict for an
  // open capture and never reach the faulty write.
  ASSERT_TRUE(recordings::finish_recording(*store_, document));
  const auto before = footprint();
  const std::string into = R"({"action":"create","title":"t","now_ms":4,"document_id":")" + document +
                           R"(","sources":["microphone"]})";
  const std::string fresh = R"({"action":"create","title":"t","now_ms":4,"sources":["microphone"]})";

  // The command is held as a pointer because the two strings are built at run time and shared: one
  // goes into the existing document, the other makes a new one.
  struct Case {
    const char* name;
    sql::Sql trigger;
    const std::string* command;
    EngineError::Variant expected;
  };
  // In the first case the trigger fires when the note is inserted, which is after the change was
  // prepared from version 1 and before the document is saved. The save then meets version 2 and is
  // refused. The other two abort an insert, for a block and for a link, and come out as plain
  // database errors.
  const Case cases[] = {
      // Another writer raises the document between its reading and the update.
      {"stale document version",
       sql::Sql("CREATE TRIGGER fault AFTER INSERT ON notes BEGIN UPDATE documents SET version=version+1; END"),
       &into, EngineError::Conflict},
      {"block row refused",
       sql::Sql("CREATE TRIGGER fault BEFORE INSERT ON note_blocks BEGIN SELECT RAISE(ABORT,'refused'); END"),
       &fresh, EngineError::Database},
      {"link row refused",
       sql::Sql("CREATE TRIGGER fault BEFORE INSERT ON document_recordings BEGIN SELECT RAISE(ABORT,'no'); END"),
       &into, EngineError::Database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sql::execute_batch(store_->db, c.trigger));
    EXPECT_EQ(error_of(run_command(*store_, command_of(c.command->c_str()))), c.expected);
    // Dropped before the counts are compared and before the next round, which creates a trigger of
    // the same name.
    ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("DROP TRIGGER fault")));
    EXPECT_EQ(footprint(), before);
  }
  auto stored = documents::load_document(*store_, solo->capture.recording_id);
  ASSERT_TRUE(stored);
  // The raise made by the trigger itself ran inside the failed transaction, so it is gone too and
  // the version is 1 again.
  EXPECT_EQ(stored->version, 1u);
  // The command that failed twice now succeeds, which shows that the failures left no open journal
  // or other hindrance behind.
  EXPECT_TRUE(run_command(*store_, command_of(into.c_str())));
}

// Covers only the reading of the command; nothing is stored, so the table can mix forms freely.
TEST_F(CaptureSourcesTest, CommandForms) {
  struct Case {
    const char* text;
    bool reads;
  };
  // In the array form the values follow the order title, now_ms, document_id, sources after the
  // action, with null for no document. The number 9223372036854775808 is one more than a signed
  // 64-bit integer holds. Source names are matched with their case, so "Microphone" is refused. An
  // empty source list reads without error, so the refused cases that have one fail for their other
  // member.
  const Case cases[] = {
      {R"({"action":"create","title":"t","now_ms":1,"document_id":null,"sources":["microphone"]})", true},
      {R"(["create","t",1,null,["system_audio"]])", true},
      {R"({"action":"create","title":"t","now_ms":1.5,"sources":["microphone"]})", false},
      {R"({"action":"create","title":"t","now_ms":"1","sources":["microphone"]})", false},
      {R"({"action":"create","title":"t","now_ms":9223372036854775808,"sources":["microphone"]})", false},
      {R"({"action":"create","title":"t","now_ms":1,"sources":["microphone","Speaker"]})", false},
      {R"({"action":"create","title":"t","now_ms":1,"sources":["Microphone"]})", false},
      {R"({"action":"create","title":"t","title":"u","now_ms":1,"sources":[]})", false},
      {R"({"action":"make","title":"t","now_ms":1,"sources":[]})", false},
      {R"({"action":0,"title":"t","now_ms":1,"sources":[]})", false},
      {R"({"action":"create","title":"t","now_ms":1,"document_id":"nope","sources":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_capture_sources_command(*core::json::parse(c.text)).has_value(), c.reads);
  }
}

}  // namespace
}  // namespace zelvan::capture_sources
