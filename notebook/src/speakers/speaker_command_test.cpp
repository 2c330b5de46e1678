/*
 * Feeds JSON texts through the parser into the command reader and checks the resulting
 * alternative, or just that the text is refused. The accepted texts mix object and array forms,
 * named and numbered actions; the refused ones each break a rule of the action, its members or the
 * overall shape.
 */
#include "speakers/speaker_command.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::speakers {
namespace {

// Parses with the command depth and passes the tree on, so the tests can be written as plain text.
core::json::Decoded<SpeakerCommand> decode(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  // Text that is not JSON fails the test here. Otherwise a typing mistake in the refused list
  // would pass as a refusal by the command reader.
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return core::json::decode_failure("unparsed");
  return decode_speaker_command(*parsed);
}

TEST(SpeakerCommandReader, ReadsEachActionInItsForms) {
  // The action need not come first, and one list may mix both turn forms: [5,9,2,0.5] is start 5,
  // end 9, speaker 2, confidence 0.5. Speaker -1 and a negative time are accepted at this level;
  // run_save is what turns a negative speaker away.
  auto save = decode(R"({"id":"n","action":"save","model_id":"m","now_ms":-3,)"
                     R"("turns":[{"start_ms":0,"end_ms":5,"speaker":-1},[5,9,2,0.5]]})");
  ASSERT_TRUE(save) << save.error().detail;
  const auto& s = std::get<SpeakerCommand::Save>(save->action);
  EXPECT_EQ(s.now_ms, -3);
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(s.turns[0].speaker, -1);
  EXPECT_EQ(s.turns[1].confidence, 0.5F);

  auto select = decode(R"({"action":"select","id":"n"})");
  ASSERT_TRUE(select);
  EXPECT_EQ(std::get<SpeakerCommand::Select>(select->action), (SpeakerCommand::Select{"n", std::nullopt}));

  auto list = decode(R"([1,"n","t"])");  // by position, the action by its number
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<SpeakerCommand::List>(list->action), (SpeakerCommand::List{"n", "t"}));

  // The spaces around the name must survive reading, since ids and names are not trimmed here.
  auto rename = decode(R"({"action":"rename","id":"n","revision_id":"r","speaker_id":"s","name":" Ana ","now_ms":9})");
  ASSERT_TRUE(rename);
  EXPECT_EQ(std::get<SpeakerCommand::Rename>(rename->action), (SpeakerCommand::Rename{"n", "r", "s", " Ana ", 9}));

  auto assign = decode(R"(["assign","n","r","t","s",1])");
  ASSERT_TRUE(assign);
  EXPECT_EQ(std::get<SpeakerCommand::Assign>(assign->action), (SpeakerCommand::Assign{"n", "r", "t", "s", 1}));

  // The any must hold exactly a SpeakerCommand, as any_cast throws for another type. An explicit
  // null reads the same as an absent optional member.
  auto wrapped = read_speaker_command(*core::json::parse(R"({"action":"list","id":"n","transcript_revision_id":null})"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(std::get<SpeakerCommand::List>(std::any_cast<SpeakerCommand>(*wrapped).action).transcript_revision_id,
            std::nullopt);
}

TEST(SpeakerCommandReader, RefusesWhatTheActionDoesNotDeclare) {
  // The numeric limits are tried one step outside: 9223372036854775808 is one more than a signed
  // 64-bit integer holds, 2147483648 one more than a signed 32-bit one, and -1 is below an
  // unsigned start.
  const char* refused[] = {
      R"({"id":"n","revision_id":null})",                                         // no action
      R"({"action":"delete","id":"n"})",                                          // unknown action
      R"({"action":5,"id":"n"})",                                                 // action number past the last
      R"({"action":"select","action":"select","id":"n"})",                        // action twice
      R"({"action":"select","id":"n","extra":1})",                                // unlisted key
      R"({"action":"select","id":"n","id":"n"})",                                 // key twice
      R"({"action":"list"})",                                                     // missing id
      R"({"action":"select","id":7})",                                            // wrong kind
      R"({"action":"rename","id":"n","revision_id":"r","speaker_id":"s","now_ms":1})",  // missing name
      R"({"action":"rename","id":"n","revision_id":"r","speaker_id":"s","name":"a","now_ms":1.5})",
      R"({"action":"assign","id":"n","revision_id":null,"turn_id":"t","speaker_id":"s","now_ms":1})",
      R"({"action":"save","id":"n","model_id":"m","now_ms":9223372036854775808,"turns":[]})",
      // the second turn carries an unlisted key: the whole save is refused
      (R"({"action":"save","id":"n","model_id":"m","now_ms":1,"turns":[)"
       R"({"start_ms":0,"end_ms":5,"speaker":0},{"start_ms":5,"end_ms":6,"speaker":0,"label":"x"}]})"),
      R"({"action":"save","id":"n","model_id":"m","now_ms":1,"turns":[{"start_ms":0,"end_ms":5,"speaker":2147483648}]})",
      R"({"action":"save","id":"n","model_id":"m","now_ms":1,"turns":[{"start_ms":-1,"end_ms":5,"speaker":0}]})",
      R"(["select","n"])",                                                        // array form short of a member
      R"(["select","n",null,1])",                                                 // array form with a surplus one
      R"([])",
      R"("save")",
  };
  // Uses EXPECT, so one run reports every text that was wrongly accepted.
  for (const char* text : refused) EXPECT_FALSE(decode(text)) << text;
}

}  // namespace
}  // namespace zelvan::speakers
