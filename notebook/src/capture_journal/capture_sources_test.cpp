/*
 * Drives the create command from JSON text through decoding and execution against the fixture's
 * store, and calls create_recording directly for the single-source case. One test follows a
 * two-source capture from creation over appended audio to its end; the others pin what is refused,
 * what a refusal leaves behind and which command forms decode. The fixture's free_ member stands
 * in for the free disk space.
 */
#include "capture_journal/capture_sources.h"

#include <gtest/gtest.h>

#include "capture_journal/live_capture.h"
#include "capture_journal/testing/capture_fixture.h"
#include "json/parse.h"

namespace zelvan::capture_sources {
namespace {

using core::json::Value;
using test_support::CaptureTest;
using test_support::error_of;

using CaptureSourcesTest = CaptureTest;

// The text must be valid JSON, since the parse result is dereferenced at once. A command that does
// not decode fails the test but still yields a default, so the caller runs on; forms meant to fail
// go to the decoder directly in CommandForms.
CaptureSourcesCommand command_of(const char* text) {
  auto command = decode_capture_sources_command(*core::json::parse(text));
  EXPECT_TRUE(command) << text;
  return command ? *command : CaptureSourcesCommand{};
}

TEST_F(CaptureSourcesTest, TwoSourcesMakeTwoLanesOfOneGroup) {
  // The extra member must be passed over, and the negative time must come back unchanged in the
  // notes.
  auto answer = run_command(*store_, command_of(R"({"action":"create","title":"Call","now_ms":-5,
                                                     "sources":["system_audio","microphone"],"unknown":1})"));
  ASSERT_TRUE(answer) << answer.error().detail;
  const Value& group = *answer->find("group_id");
  // With two sources and no document named, the group's id serves as the document's id too.
  EXPECT_EQ(*answer->find("document_id"), group);
  const auto& notes = answer->find("recordings")->as_array();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(*notes[0].find("capture_source"), Value("system_audio"));
  EXPECT_EQ(*notes[1].find("capture_source"), Value("microphone"));
  EXPECT_EQ(*notes[0].find("capture_group_id"), group);
  EXPECT_EQ(*notes[1].find("capture_group_id"), group);
  EXPECT_EQ(*notes[0].find("created_at_unix_ms"), Value(-5));

  // Both lanes take audio and read back live and after the end.
  std::vector<std::string> ids;
  for (const Value& note : notes) ids.push_back(note.find("capture")->find("recording_id")->as_string());
  // The last argument runs 0, 1, 2 for the first recording and 50, 51, 52 for the second, so that
  // their audio differs in the comparison at the end.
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
  for (const std::string& id : ids) {
    auto finished = store::finish_recording(*store_, id);
    ASSERT_TRUE(finished) << finished.error().detail;
    EXPECT_EQ(finished->capture.committed_segments.size(), 3u);
  }
  // Both notes are asked for the same chunk number; different content shows that audio is kept per
  // recording.
  auto first = store::load_audio_chunk(*store_, ids[0], 1);
  auto second = store::load_audio_chunk(*store_, ids[1], 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(CaptureSourcesTest, RefusalsStoreNothing) {
  // Read from the configuration, so the boundary cases hold whatever minimum the fixture sets.
  const std::uint64_t minimum = store_->config.minimum_free_storage_bytes;
  struct Case {
    const char* name;
    const char* command;
    // Without a value the free space counts as unreadable.
    std::optional<std::uint64_t> free;
    EngineError::Variant expected;
  };
  // Cases that are not about space get exactly the minimum, so only the named reason can refuse
  // them.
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
    free_ = c.free;
    EXPECT_EQ(error_of(run_command(*store_, command_of(c.command))), c.expected);
    // The cases share one store, so the count must still be 0 after each of them.
    auto notes = sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT COUNT(*) FROM notes"), {});
    ASSERT_TRUE(notes);
    EXPECT_EQ(std::get<0>(*notes), 0);
  }
  // Success here also shows that no refusal left a journal row, which would have answered
  // Conflict.
  free_ = minimum;  // exactly the minimum is enough
  EXPECT_TRUE(run_command(*store_, command_of(R"({"action":"create","title":"t","now_ms":1,"sources":["microphone"]})")));
}

TEST_F(CaptureSourcesTest, CreateMakesAGrouplessRecordingKeyingItsDocument) {
  const note_record::CaptureSource microphone[] = {note_record::CaptureSource::Microphone};
  auto made = create_recording(*store_, "One", 1, std::nullopt, microphone);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->notes.size(), 1u);
  EXPECT_FALSE(made->capture_group_id);
  EXPECT_FALSE(made->notes[0].capture_group_id);
  // Without a group, the recording's own id becomes the document's id, unlike the two-source case.
  EXPECT_EQ(made->document_id, made->notes[0].capture.recording_id);
  const auto text = note_record::encode_note(made->notes[0]);
  ASSERT_TRUE(text);
  // An absent group is left out of the encoded note altogether, not written as null.
  EXPECT_EQ(text->find("capture_group_id"), std::string::npos);
}

TEST_F(CaptureSourcesTest, CommandForms) {
  struct Case {
    const char* text;
    bool reads;
  };
  // The array form keeps a null in the document's place because its members are taken by position.
  // 9223372036854775808 is one more than a signed 64-bit integer holds. Source names must match in
  // case, a repeated member is refused, and this family does not take its action by index. An
  // empty source list is not what fails the later rows: it decodes, and only running it answers
  // InvalidConfig.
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
