/*
 * Feeds JSON texts to the automation command reader and the stored-rule reader, and checks what
 * they accept, fill in and refuse. Command texts pass through one helper that parses first and
 * then decodes, so the tests see the reader's verdict on well-formed JSON. Accepted forms are
 * checked field by field and refused ones run from a table. The last test takes a stored rule
 * through reading and writing and compares the text exactly. Nothing here opens a store.
 */
#include "automations/automation_command.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::automations {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A text that is not JSON is reported as a failure of its own, so a typo in a refused text does
// not pass for a refusal by the reader.
core::json::Decoded<AutomationCommand> read(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return decode_automation_command(*value);
}

TEST(AutomationCommandReader, ReadsEachActionWithItsDefaults) {
  // Unknown keys are skipped for this action, and "action" need not come first.
  const auto rules = read(R"({"anything":[1,2],"action":"rules","x":null})");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(std::holds_alternative<action::Rules>(rules->action));

  // Mixes names and positions: trigger 1 is summary_ready, scope kind 1 goes with a list of ids,
  // and section 5 is the transcript beside the named "text". A null expected_revision reads as
  // none.
  const auto save = read(R"({"action":"save","config":{"name":"N","trigger":1,"scope":{"kind":1,"ids":[")" +
                         std::string(kId) + R"("]},"sections":["text",5],"unknown":true},"expected_revision":null})");
  ASSERT_TRUE(save);
  const auto& s = std::get<action::Save>(save->action);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.expected_revision);
  // The config names no id, which has_id records.
  EXPECT_FALSE(s.config.has_id);
  EXPECT_EQ(s.config.config.trigger, Trigger::SummaryReady);
  EXPECT_EQ(s.config.config.destination_kind, DestinationKind::Webhook);
  EXPECT_EQ(s.config.config.format, ExportFormat::Json);
  EXPECT_FALSE(s.config.config.scope.all_notes);
  EXPECT_EQ(s.config.config.sections, (std::vector<ExportSection>{ExportSection::Text, ExportSection::Transcript}));
  EXPECT_FALSE(s.config.config.timestamps || s.config.config.speakers || s.config.config.source_links);

  // The id may stand in braces, and "action" may come last.
  const auto enable = read(R"({"enabled":true,"id":"{)" + std::string(kId) + R"(}","action":"enable"})");
  ASSERT_TRUE(enable);
  EXPECT_FALSE(std::get<action::Enable>(enable->action).expected_revision);

  // Position 12 is history; 13 is refused in the next test.
  const auto history = read(R"({"action":12,"before":null})");
  ASSERT_TRUE(history);
  EXPECT_FALSE(std::get<action::History>(history->action).before);

  // The same UUID is written once as a URN and once as 32 upper-case digits without hyphens, so
  // the two ids must compare equal. The unknown key inside "result" is skipped.
  const auto complete = read(R"({"action":"complete","id":"urn:uuid:)" + std::string(kId) +
                             R"(","attempt_id":"0F8FAD5BD9CB469FA16570867728950E","now_ms":-1,)"
                             R"("result":{"status":503,"kind":"http","extra":1}})");
  ASSERT_TRUE(complete);
  const auto& c = std::get<action::Complete>(complete->action);
  EXPECT_EQ(c.id, c.attempt_id);
  EXPECT_EQ(c.result, DeliveryResult(result::Http{503, std::nullopt}));

  const auto publish = read(R"({"action":"publish_folder","id":")" + std::string(kId) + R"(","attempt_id":")" +
                            std::string(kId) + R"(","directory":"","now_ms":0})");
  ASSERT_TRUE(publish);
}

TEST(AutomationCommandReader, RefusesWhatDoesNotFitTheForm) {
  const std::string id = "\"" + std::string(kId) + "\"";
  // Every text is valid JSON, so the refusal comes from the command reader. Cases include a
  // repeated key, a wrong letter case, a key foreign to the action, 9223372036854775808 (one past
  // the largest signed 64-bit value), 3.0 where an integer is due, and a UUID with a digit missing
  // or a hyphen misplaced. Unlike "rules" above, "complete" refuses an unknown key at its top
  // level.
  const std::string refused[] = {
      R"([])",
      R"({"id":1})",
      R"({"action":"rules","action":"rules"})",
      R"({"action":"Rules"})",
      R"({"action":13})",
      R"({"action":-1})",
      R"({"action":"cancel","id":)" + id + R"(,"now_ms":1})",
      R"({"action":"enable","id":)" + id + "}",
      R"({"action":"remove","id":)" + id + R"(,"expected_revision":null,"now_ms":1})",
      R"({"action":"remove","id":)" + id + R"(,"expected_revision":1})",
      R"({"action":"step","now_ms":9223372036854775808})",
      R"({"action":"cleanup","before_ms":0,"limit":-1})",
      R"({"action":"part","id":)" + id + R"(,"attempt_id":)" + id + R"(,"sequence":3.0,"now_ms":1})",
      R"({"action":"cancel","id":"0f8fad5b-d9cb-469f-a165-70867728950"})",
      R"({"action":"cancel","id":"0f8fad5bd-9cb-469f-a165-70867728950e"})",
      R"({"action":"save","config":{"name":"N","trigger":"Transcript_ready","scope":{"kind":"all_notes"},)"
      R"("sections":["text"]}})",
      R"({"action":"save","config":{"name":"N","trigger":0,"scope":{"kind":"documents"},"sections":["text"]}})",
      R"({"action":"save","config":{"name":"N","trigger":0,"scope":{"kind":2},"sections":["text"]}})",
      R"({"action":"save","config":{"trigger":0,"scope":{"kind":0},"sections":["text"]}})",
      R"({"action":"save","config":{"name":"N","name":"M","trigger":0,"scope":{"kind":0},"sections":[]}})",
      R"({"action":"complete","id":)" + id + R"(,"attempt_id":)" + id + R"(,"now_ms":1,"result":{"kind":"http"}})",
      R"({"action":"complete","id":)" + id + R"(,"attempt_id":)" + id +
          R"(,"now_ms":1,"result":{"kind":"failed","code":"lost"}})",
      R"({"action":"complete","id":)" + id + R"(,"attempt_id":)" + id +
          R"(,"now_ms":1,"result":{"kind":"saved"},"extra":0})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read(text)) << text;
  // Accepted edge values: the handler judges them.
  EXPECT_TRUE(read(R"({"action":"cleanup","before_ms":0,"limit":0})"));
  EXPECT_TRUE(read(R"({"action":"step","now_ms":-1})"));
}

TEST(AutomationRecords, StoredRulesTakeNamesOnlyAndWriteEveryKeyInOrder) {
  // Spacing, key order and keys holding default values all count, because the written text is
  // compared with this one byte for byte.
  const std::string stored =
      R"({"config":{"id":")" + std::string(kId) +
      R"(","name":"N","trigger":"summary_ready","destination_kind":"folder","format":"markdown",)"
      R"("scope":{"kind":"documents","ids":[")" + std::string(kId) +
      R"("]},"sections":["summary"],"timestamps":false,"speakers":true,"source_links":false},)"
      R"("revision":3,"enabled":true})";
  const auto rule = read_rule(*core::json::parse(stored));
  ASSERT_TRUE(rule);
  EXPECT_EQ(*core::json::write(rule_to_value(*rule)), stored);
  std::string numbered = stored;
  // The 11 characters are the nine letters of documents and their two quotes. Position 1 is a
  // valid scope kind in a save command but not in a stored rule.
  numbered.replace(numbered.find("\"documents\""), 11, "1");
  EXPECT_FALSE(read_rule(*core::json::parse(numbered)));
}

}  // namespace
}  // namespace zelvan::automations
