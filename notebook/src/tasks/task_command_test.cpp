/*
 * Checks which command texts are read, which are refused, and what values the read ones hold. A
 * table of whole requests goes through the same entry as real ones and tests acceptance alone. The
 * remaining tests decode a bare task command and look into the typed result. No notebook is opened
 * and no command is run, so a request that passes here may still be refused later for its content.
 */
#include "tasks/task_command.h"

#include <gtest/gtest.h>

#include <string>

#include "command/decode.h"
#include "json/parse.h"

namespace zelvan::tasks {
namespace {

using core::domain::parse_uuid;

// The id that the JSON texts below spell out, kept once more as the value to compare with.
constexpr std::string_view kId = "7d444840-9dc0-41d1-b245-5ffdce74fad2";

// Decodes a command without its envelope. The text must be valid JSON, since the parse result is
// taken without a check; a refusal by the decoder is returned for the test to examine.
core::json::Decoded<TaskCommand> task_command(std::string_view text) {
  return decode_task_command(core::json::parse(text).value());
}

// One row of the table: a request and whether it should be read. It says nothing about the values
// read or the kind of error.
struct Case {
  // A view of a string literal, which lives as long as the program, so the row need not own its
  // text.
  std::string_view request;
  bool reads;
};

// Whole requests, so that the envelope is read as the engine reads it.
TEST(TaskCommands, ReadOrRefuseWhole) {
  // Many rows differ from an accepted one in a single detail, so a failure points at one rule.
  // Some numbers sit on a limit: 9223372036854775808 is 2^63, one more than a signed 64-bit number
  // holds, and 11 is the first number after the task actions 0 to 10. An array needs every place
  // filled: "create" has six members, so seven entries read, while six or eight do not. Null
  // passes for optional members such as "today", but not for those with a default, such as
  // "archived" or "text".
  const Case cases[] = {
      // create: only title and now_ms; unknown keys pass, repeats and gaps refuse
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":-5,"priority":{"a":[1]},"position":3}})", true},
      {R"({"op":"tasks","command":{"action":"create","title":"t","title":"t","now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"create","now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t"}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":1.5}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":"1"}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":9223372036854775808}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":1,"owner":3}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":1,"document_id":""}})", false},
      {R"({"op":"tasks","command":{"action":"create","title":"t","now_ms":1,"document_id":null}})", true},
      {R"({"op":"tasks","command":["create",null,null,"t",null,null,1]})", true},
      {R"({"op":"tasks","command":["create",null,null,"t",null,1]})", false},
      {R"({"op":"tasks","command":["create",null,null,"t",null,null,1,2]})", false},
      {R"({"op":"tasks","command":[3,null,null,"t",null,null,1]})", true},
      // the tag
      {R"({"op":"tasks","command":{"title":"t","now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"list","action":"list"}})", false},
      {R"({"op":"tasks","command":{"action":"List"}})", false},
      {R"({"op":"tasks","command":{"action":11}})", false},
      {R"({"op":"tasks","command":{"action":8.0}})", false},
      {R"({"op":"tasks","command":{"action":8,"anything":[{}]}})", true},
      {R"({"op":"tasks","command":["process_next"]})", true},
      {R"({"op":"tasks","command":["process_next",1]})", false},
      // the envelope holds exactly op and command
      {R"({"op":"tasks","command":{"action":"list"},"expected_version":1})", false},
      {R"({"op":"tasks"})", false},
      // query: every key optional, unknown keys refused
      {R"({"op":"tasks","command":{"action":"query"}})", true},
      {R"({"op":"tasks","command":{"action":"query","limit":0,"after":{"x":1},"today":null,"status":null}})", true},
      {R"({"op":"tasks","command":{"action":"query","position":1}})", false},
      {R"({"op":"tasks","command":{"action":"query","limit":-1}})", false},
      {R"({"op":"tasks","command":{"action":"query","limit":2.5}})", false},
      {R"({"op":"tasks","command":{"action":"query","archived":null}})", false},
      {R"({"op":"tasks","command":{"action":"query","due":"soon"}})", false},
      {R"({"op":"tasks","command":{"action":"query","text":null}})", false},
      {R"({"op":"tasks","command":{"action":"query","text":"a","text":"a"}})", false},
      {R"({"op":"tasks","command":["query",null,null,"",null,false,null,false,"any",null,null,50]})", true},
      {R"({"op":"tasks","command":["query",null]})", false},
      // statuses: the word or a one-member object; case counts
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":"done","now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":{"done":null},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":{"done":{}},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":{"done":1},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":"Done","now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":"done","now_ms":1,"before_id":""}})", false},
      {R"({"op":"tasks","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","status":"done","now_ms":1,"before_id":null}})", true},
      // move_to_column: expected is a location, never null
      {R"({"op":"tasks","command":{"action":6,"id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","column_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","expected":{"status":"todo","position":1},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":6,"id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","column_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","expected":["todo",null,1],"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":6,"id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","column_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","expected":null,"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":6,"id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","column_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","expected":{"status":"todo","position":1,"x":0},"now_ms":1}})", false},
      // edit: the patch is strict
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":null,"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"notes":null},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"status":{"before":"todo"}},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"owner":{}},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"owner":{"value":"a","value":"a"}},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"title":{"before":"a","value":"b","x":1}},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{},"now_ms":1}})", false},
      // a change may also be the array of its two values, before then value
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"title":["Old","New"]},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"status":["todo","done"],"owner":[null,"Ann"]},"now_ms":1}})", true},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"title":["Old"]},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"title":["Old","New","x"]},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"title":[null,"New"]},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","patch":{"owner":["Ann"]},"now_ms":1}})", false},
      {R"({"op":"tasks","command":{"action":"archive","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","archived":1,"now_ms":1}})", false},
      // columns: unknown keys refused except by list
      {R"({"op":"task_columns","command":{"action":"list","x":[1]}})", true},
      {R"({"op":"task_columns","command":["list"]})", true},
      {R"({"op":"task_columns","command":{"action":"create","title":"a","status":"todo","now_ms":1}})", true},
      {R"({"op":"task_columns","command":{"action":"create","title":"a","status":{"todo":null},"now_ms":1,"before_id":null}})", true},
      {R"({"op":"task_columns","command":{"action":"create","title":"a","status":"todo","now_ms":1,"position":2}})", false},
      {R"({"op":"task_columns","command":{"action":6}})", false},
      {R"({"op":"task_columns","command":[2,"7d444840-9dc0-41d1-b245-5ffdce74fad2","a","b",1]})", true},
      {R"({"op":"task_columns","command":[2,"7d444840-9dc0-41d1-b245-5ffdce74fad2","a","b"]})", false},
      {R"({"op":"task_columns","command":{"action":"archive","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","before":false,"archived":true,"now_ms":1}})", true},
      {R"({"op":"task_columns","command":{"action":"archive","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","archived":true,"now_ms":1}})", false},
      {R"({"op":"task_columns","command":{"action":"move","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","expected_position":1.0,"now_ms":1}})", false},
  };
  // Only success or failure is compared. The request is printed with a failure because all rows
  // share this one line, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(bool(decode_command(c.request)), c.reads) << c.request;
}

// The smallest useful create, with one unknown member added to show that it is passed over and
// does not disturb the others.
TEST(TaskCommands, CreateWithOnlyTitleAndTimeLeavesTheRestNone) {
  auto command = task_command(R"({"action":"create","title":"  t ","now_ms":4,"priority":1})");
  // Stops the test on a refusal, with the decoder's own message, before the result is used.
  ASSERT_TRUE(command) << command.error().detail;
  const auto& create = std::get<task_action::Create>(command->action);
  // The spaces are still there: decoding keeps a text as it was sent, and any trimming is left to
  // the code that runs the command.
  EXPECT_EQ(create.title, "  t ");
  EXPECT_EQ(create.now_ms, 4);
  // Members left out must be none rather than empty, so that later code can tell "no owner" from
  // an owner with an empty name.
  EXPECT_FALSE(create.document_id || create.column_id || create.owner || create.due_date);
}

// Upper case, no hyphens, braces and the URN prefix are four spellings of one id. They must give
// equal values, or the same task could be missed depending on how its id was written.
TEST(TaskCommands, UuidFormsReadAsOneValue) {
  for (std::string_view form : {"7D444840-9DC0-41D1-B245-5FFDCE74FAD2", "7d4448409dc041d1b2455ffdce74fad2",
                                "{7d444840-9dc0-41d1-b245-5ffdce74fad2}",
                                "urn:uuid:7d444840-9dc0-41d1-b245-5ffdce74fad2"}) {
    auto command = task_command(R"({"action":"sources","id":")" + std::string(form) + R"("})");
    // Names the spelling that failed and ends the test there, since the next line needs a decoded
    // command.
    ASSERT_TRUE(command) << form;
    // Compares the id as a value, not as text, so the spelling no longer matters.
    EXPECT_EQ(std::get<task_action::Sources>(command->action).id, *parse_uuid(kId));
  }
}

// Tells apart three cases that look alike: a field without a change, a change with one side
// missing, and a change whose side is null.
TEST(TaskCommands, PatchSidesLeftOutReadAsNone) {
  auto command = task_command(
      R"({"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","now_ms":1,)"
      R"("patch":{"status":{"before":"todo","value":{"done":null}},"owner":{"value":"Ann"},"due_date":null}})");
  ASSERT_TRUE(command) << command.error().detail;
  const TaskPatch& patch = std::get<task_action::Edit>(command->action).patch;
  ASSERT_TRUE(patch.status);
  // The one-member object {"done":null} reads as the same status as the word "done".
  EXPECT_EQ(patch.status->value, TaskStatus::Done);
  EXPECT_FALSE(patch.title);
  // Only the new owner was given. The change is present, and its missing old side means that the
  // sender saw no owner.
  ASSERT_TRUE(patch.owner);
  EXPECT_EQ(patch.owner->before, std::nullopt);
  EXPECT_EQ(patch.owner->value, "Ann");
  // Null in place of the whole change means that the due date is left alone; it does not clear the
  // date.
  EXPECT_FALSE(patch.due_date);

  // The array form holds before, then value.
  auto arrays = task_command(R"({"action":"edit","id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","now_ms":1,)"
                             R"("patch":{"title":["Old","New"],"due_date":["2024-01-02",null]}})");
  ASSERT_TRUE(arrays) << arrays.error().detail;
  // Refers into the second result, so that result must stay alive while the checks below use it.
  const TaskPatch& changed = std::get<task_action::Edit>(arrays->action).patch;
  // Both changes must be present before they are dereferenced below.
  ASSERT_TRUE(changed.title && changed.due_date);
  EXPECT_EQ(changed.title->before, "Old");
  EXPECT_EQ(changed.title->value, "New");
  // The date is still plain text at this stage; decoding asks only for a string.
  EXPECT_EQ(changed.due_date->before, "2024-01-02");
  // This is how a date is cleared: the change is there, from "2024-01-02" to none, unlike the null
  // change above.
  EXPECT_EQ(changed.due_date->value, std::nullopt);
}

// With no members given, every field keeps the initial value written in TaskQuery, so changing one
// there changes what a bare query asks for.
TEST(TaskCommands, QueryDefaults) {
  auto command = task_command(R"({"action":"query"})");
  ASSERT_TRUE(command);
  const TaskQuery& query = std::get<TaskQuery>(command->action);
  // Fifty applies only when the limit is left out. A limit of 0 is read as given, as a row of the
  // table shows.
  EXPECT_EQ(query.limit, 50u);
  EXPECT_EQ(query.due, DueFilter::Any);
  // No filter is switched on by default: archived and unassigned are false, and the others are
  // none.
  EXPECT_FALSE(query.archived || query.unassigned || query.after || query.today || query.owner);
  // The search text has no none state; left out, it is an empty string, and null is refused.
  EXPECT_EQ(query.text, "");
}

}  // namespace
}  // namespace zelvan::tasks
