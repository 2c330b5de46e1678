/*
 * Tests the reading of audio commands from JSON text to typed action. One test runs a table of
 * accepted and refused texts and checks which action came out, a second checks the values carried
 * into the action structs, and a third goes through the std::any form. The first two share the
 * decode helper, which parses the text and hands the value to decode_audio_command.
 */
#include "audio_tracks/audio_command.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::audio_tracks {
namespace {

// Texts given here must be valid JSON even where the command is to be refused, so that a refusal
// comes from decode_audio_command and not from the parser.
core::json::Decoded<AudioCommand> decode(const std::string& text) {
  auto value = core::json::parse(text, core::json::kCommandDepth);
  EXPECT_TRUE(value) << text;
  return decode_audio_command(*value);
}

TEST(AudioCommandReading, AcceptsAndRefusesAsAWhole) {
  // `action` is compared for accepted texts alone, so refused cases leave it empty.
  struct Case {
    std::string text;
    bool ok;
    std::string_view action = {};
  };
  // Many refusals differ from an accepted text in one point, which pins the rule between them. A
  // "now_ms" of 9223372036854775807 is the largest signed 64-bit value and passes, one more is
  // refused; "outputs" passes with 2 and fails with 256; the array ["voice_cleanup"] passes, yet
  // an extra "x" in it fails although the object form passes over extra members.
  const Case cases[] = {
      // The action: by exact name or position, anywhere, once.
      {R"({"action":"voice_cleanup"})", true, "voice_cleanup"},
      {R"({"action":13})", true, "voice_cleanup"},
      {R"({"action":0,"id":"n","now_ms":1})", true, "start"},
      {R"({"action":15,"job_id":"j"})", true, "export_cancel"},
      {R"({"action":16})", false},
      {R"({"action":-1})", false},
      {R"({"action":13.0})", false},
      {R"({"action":"Voice_cleanup"})", false},
      {R"({"action":"voice-cleanup"})", false},
      {R"({"action":"VOICE_CLEANUP"})", false},
      {R"({"action":null})", false},
      {R"({"id":"n"})", false},
      {R"({"action":"list","id":"n","action":"list"})", false},
      {R"({"action":"voice_cleanup","action":"voice_cleanup"})", false},
      {R"("list")", false},
      {R"([])", false},
      // start: exactly "id" and a signed 64-bit "now_ms".
      {R"({"action":"start","id":"n","now_ms":1})", true, "start"},
      {R"({"now_ms":-1,"id":"n","action":"start"})", true, "start"},
      {R"({"action":"start","id":"n","now_ms":-9223372036854775808})", true, "start"},
      {R"({"action":"start","id":"n","now_ms":9223372036854775807})", true, "start"},
      {R"({"action":"start","id":"n","now_ms":9223372036854775808})", false},
      {R"({"action":"start","id":"n","now_ms":5.0})", false},
      {R"({"action":"start","id":"n","now_ms":1e3})", false},
      {R"({"action":"start","id":"n","now_ms":"1"})", false},
      {R"({"action":"start","id":"n","now_ms":1,"track_id":"t"})", false},
      {R"({"action":"start","id":"n"})", false},
      {R"({"action":"start","now_ms":1})", false},
      {R"({"action":"start","id":"n","id":"n","now_ms":1})", false},
      {R"({"action":"start","id":7,"now_ms":1})", false},
      // The other plain actions.
      {R"({"action":"list","id":"n"})", true, "list"},
      {R"({"action":"list","id":"n","limit":5})", false},
      {R"({"action":"render","id":"n","track_id":"t"})", false},
      {R"({"action":"step","job_id":"j"})", true, "step"},
      {R"({"action":"step"})", false},
      {R"({"action":"step","id":"j"})", false},
      {R"({"action":"step","job_id":null})", false},
      {R"({"action":"cancel","job_id":"j"})", true, "cancel"},
      {R"({"action":"export_start","id":"n"})", true, "export_start"},
      {R"({"action":"export_step","job_id":"j"})", true, "export_step"},
      {R"({"id":"n","action":"select"})", true, "select"},
      {R"({"action":"select","id":"n","track_id":null})", true, "select"},
      {R"({"action":"select","id":"n","track_id":3})", false},
      {R"({"action":"preview_start","id":"n","track_id":"t"})", true, "preview_start"},
      // Voice actions.
      {R"({"action":"voice_cleanup","id":"x","anything":[1]})", true, "voice_cleanup"},
      {R"({"action":"voice_begin","id":"n","model_id":"m","model_sha256":"d","outputs":2,"now_ms":1})", true,
       "voice_begin"},
      {R"({"action":"voice_begin","id":"n","model_id":"m","model_sha256":"d","outputs":256,"now_ms":1})", false},
      {R"({"action":"voice_begin","id":"n","model_id":"m","model_sha256":"d","now_ms":1})", false},
      {R"({"action":"voice_part","group_id":"g","track_id":"t","sequence":0,"start_sample":0,"pcm_base64":"AAA="})",
       true, "voice_part"},
      {R"({"action":"voice_part","group_id":"g","track_id":"t","sequence":0,"start_sample":0})", false},
      {R"({"action":"voice_part","group_id":"g","track_id":"t","sequence":-1,"start_sample":0,"pcm_base64":""})",
       false},
      {R"({"action":"voice_finish","group_id":"g"})", true, "voice_finish"},
      {R"({"action":"voice_finish","group_id":"g","quality":{}})", true, "voice_finish"},
      {R"({"action":"voice_finish","group_id":"g","quality":null})", true, "voice_finish"},
      {R"({"action":"voice_finish","group_id":"g","quality":{"clipped_samples":1,"peak":2}})", false},
      {R"({"action":"voice_finish","group_id":"g","extra":1})", false},
      {R"({"action":"voice_cancel","group_id":"g"})", true, "voice_cancel"},
      {R"({"action":"voice_status"})", false},
      // The array form: the action, then every member in order.
      {R"(["list","n"])", true, "list"},
      {R"([3,"n"])", true, "list"},
      {R"(["start","n",5])", true, "start"},
      {R"(["start","n"])", false},
      {R"(["select","n",null])", true, "select"},
      {R"(["select","n"])", false},
      {R"(["select","n","t","x"])", false},
      {R"(["voice_cleanup"])", true, "voice_cleanup"},
      {R"(["voice_cleanup","x"])", false},
      {R"(["voice_finish","g",null])", true, "voice_finish"},
  };
  for (const Case& c : cases) {
    // Names the text in a failure message, as all cases share the same assertion lines.
    SCOPED_TRACE(c.text);
    auto command = decode(c.text);
    // Has to be an ASSERT: the command is dereferenced below, which is allowed only when it was
    // accepted. The first mismatch thus ends the test and later cases do not run.
    ASSERT_EQ(bool(command), c.ok);
    if (c.ok) {
      // action_name() is derived from the variant's index, so this also shows that the switch
      // chose the right description. "step" and "cancel" take the same members, and nothing but
      // the index tells them apart.
      EXPECT_EQ(command->action_name(), c.action);
    }
  }
}

TEST(AudioCommandReading, CarriesTheActionsValues) {
  // The blanks and capitals must come through unchanged, because decoding neither trims nor
  // normalises identifiers; a negative "now_ms" is kept as well.
  auto start = decode(R"({"action":"start","id":" Not-Trimmed ","now_ms":-42})");
  ASSERT_TRUE(start);
  const auto& s = std::get<AudioCommand::Start>(start->action);
  EXPECT_EQ(s.id, " Not-Trimmed ");
  EXPECT_EQ(s.now_ms, -42);

  auto select = decode(R"({"action":"select","id":"n"})");
  ASSERT_TRUE(select);
  // A track left out gives an empty optional, not an empty string, so a handler can tell the two
  // apart.
  EXPECT_FALSE(std::get<AudioCommand::Select>(select->action).track_id);
  auto preview = decode(R"({"action":"preview_start","id":"n","track_id":"t"})");
  ASSERT_TRUE(preview);
  EXPECT_EQ(std::get<AudioCommand::PreviewStart>(preview->action).track_id, "t");

  // The action is given by its position, 8 for "voice_begin", and stands after "outputs": members
  // that come before the action must not be lost.
  auto begin = decode(R"({"outputs":4,"action":8,"id":"n","model_id":"m","model_sha256":"d","now_ms":3})");
  ASSERT_TRUE(begin);
  const auto& b = std::get<AudioCommand::VoiceBegin>(begin->action);
  EXPECT_EQ(b.outputs, 4);
  EXPECT_EQ(b.model_sha256, "d");
  EXPECT_EQ(b.now_ms, 3);

  auto part = decode(
      R"({"action":"voice_part","group_id":"g","track_id":"t","sequence":2,"start_sample":32768,"pcm_base64":"AQI="})");
  ASSERT_TRUE(part);
  const auto& p = std::get<AudioCommand::VoicePart>(part->action);
  EXPECT_EQ(p.sequence, 2u);
  EXPECT_EQ(p.start_sample, 32768u);
  // The text is compared as it was sent, all four characters, which shows that decoding the
  // command does not decode the base64. It is copied into a std::string for the comparison.
  EXPECT_EQ(std::string(p.pcm_base64.begin(), p.pcm_base64.end()), "AQI=");

  // A missing "quality" and a null one must give the same result, an empty optional.
  for (const char* text : {R"({"action":"voice_finish","group_id":"g"})",
                           R"({"action":"voice_finish","group_id":"g","quality":null})"}) {
    auto finish = decode(text);
    ASSERT_TRUE(finish);
    EXPECT_EQ(std::get<AudioCommand::VoiceFinish>(finish->action).quality, std::nullopt);
  }
  // An empty object is different from none: the optional is filled, with both counts at their
  // default of 0.
  auto empty = decode(R"({"action":"voice_finish","group_id":"g","quality":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<AudioCommand::VoiceFinish>(empty->action).quality, VoiceQuality{});
  auto rated = decode(R"({"action":"voice_finish","group_id":"g","quality":{"uncertain_transitions":3}})");
  ASSERT_TRUE(rated);
  // The member given lands in the first count, and the one left out stays 0.
  EXPECT_EQ(std::get<AudioCommand::VoiceFinish>(rated->action).quality, (VoiceQuality{3, 0}));
}

TEST(AudioCommandReading, FamilyReaderHoldsTheTypedCommand) {
  auto value = core::json::parse(R"({"action":"render","id":"n"})");
  ASSERT_TRUE(value);
  auto typed = read_audio_command(*value);
  ASSERT_TRUE(typed);
  // The pointer form of any_cast gives nullptr on another type instead of throwing, so a wrong
  // type shows up as a plain failed assertion.
  const auto* command = std::any_cast<AudioCommand>(&*typed);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(std::get<AudioCommand::Render>(command->action).id, "n");

  // Valid JSON without the required "id": the refusal must pass through the std::any form too.
  auto bad = core::json::parse(R"({"action":"render"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(read_audio_command(*bad));
}

}  // namespace
}  // namespace zelvan::audio_tracks
