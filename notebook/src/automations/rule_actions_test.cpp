/*
 * Drives rule commands through the engine as JSON and checks the answers, the error codes and the
 * raw table rows. A test saves rules, raises events with record() and set_transcript(), and then
 * calls step, which moves one rule past one event and may queue a delivery. Cleanup later cancels
 * and removes deliveries and compacts events. The order of calls matters, because a rule works
 * only on events recorded after it was saved. Where a test needs a state that commands do not
 * produce, alter() edits the tables directly.
 */
#include "automations/rule_actions.h"

#include <gtest/gtest.h>

#include "automations/testing/automation_fixture.h"

namespace zelvan::automations {
namespace {

using core::json::Value;
using test_support::text_of;

class RuleActions : public test_support::AutomationTest {
 protected:
  // Snapshot of the plain rule columns and the removed rules, compared before and after a refused
  // command. The payload column is not part of it, so a change to the payload alone would not
  // show.
  std::string rules_dump() {
    return dump({sql::Sql("SELECT id||'|'||revision||'|'||enabled||'|'||cursor FROM automation_rules ORDER BY rowid"),
                 sql::Sql("SELECT id||'|'||revision FROM automation_removed_rules")});
  }
  // Uses a fixed time of 50 and expects success; steps that should fail go through
  // automation_code() or code() instead.
  std::string step() { return text_of(automation(R"({"action":"step","now_ms":50})")); }
};

TEST_F(RuleActions, SaveAppliesDefaultsAndRefusesBadConfigurationsStoringNothing) {
  const Value rule = save(config());
  EXPECT_EQ(*rule.find("revision"), Value(std::uint64_t{1}));
  const Value* stored = rule.find("config");
  // config() names no destination, format or timestamps, so these three values can only come from
  // the defaults.
  EXPECT_EQ(*stored->find("destination_kind"), Value("webhook"));
  EXPECT_EQ(*stored->find("format"), Value("json"));
  EXPECT_EQ(*stored->find("timestamps"), Value(false));
  // config() gives no id either, so save makes one: 32 hex digits and 4 hyphens are 36 characters.
  EXPECT_EQ(rule_id(rule).size(), 36u);

  const std::string before = rules_dump();
  std::string ids;
  // One valid id repeated 1001 times, with a comma before each but the first.
  for (int i = 0; i < 1001; ++i) ids += std::string(i ? "," : "") + "\"" + rule_id(rule) + "\"";
  // In order: a blank name, a name of 257 characters, no sections, 11 sections, no document ids,
  // 1001 document ids, PDF to a folder, and Markdown with the default webhook destination. The
  // edges saved at the end of the test show that 256 characters and 10 sections still pass.
  const std::string refused[] = {
      R"({"name":"   ","trigger":0,"scope":{"kind":0},"sections":["text"]})",
      R"({"name":")" + std::string(257, 'n') + R"(","trigger":0,"scope":{"kind":0},"sections":["text"]})",
      R"({"name":"N","trigger":0,"scope":{"kind":0},"sections":[]})",
      R"({"name":"N","trigger":0,"scope":{"kind":0},"sections":[0,1,2,3,4,5,6,7,8,9,0]})",
      R"({"name":"N","trigger":0,"scope":{"kind":"documents","ids":[]},"sections":["text"]})",
      R"({"name":"N","trigger":0,"scope":{"kind":"documents","ids":[)" + ids + R"(]},"sections":["text"]})",
      R"({"name":"N","trigger":0,"scope":{"kind":0},"sections":["text"],"format":"pdf","destination_kind":"folder"})",
      R"({"name":"N","trigger":0,"scope":{"kind":0},"sections":["text"],"format":"markdown"})",
  };
  for (const std::string& bad : refused) {
    EXPECT_EQ(automation_code(R"({"action":"save","config":)" + bad + "}"), "invalid_config") << bad;
  }
  EXPECT_EQ(rules_dump(), before);
  // The edges that pass.
  save(R"({"name":")" + std::string(256, 'n') + R"(","trigger":0,"scope":{"kind":0},"sections":[0,1,2,3,4,5,6,7,8,9]})");
  // Markdown was refused above with the default destination and passes here with a folder, so the
  // format is judged together with the destination.
  save(config("summary_ready", R"("format":"markdown","destination_kind":"folder")"));
}

// Follows one rule through revisions 1 (saved), 2 (saved again) and 3 (removed). A command that
// names an expected revision must name the stored one, or it ends in a conflict and changes
// nothing.
TEST_F(RuleActions, RevisionsGuardSaveEnableAndRemoveAndRulesSurviveReopen) {
  const Value first = save(config());
  const std::string id = rule_id(first);
  // An id inside the configuration makes save update that rule instead of adding a new one.
  const std::string with_id = config("transcript_ready", R"("id":")" + id + "\"");
  // An update must say which revision it replaces: leaving it out is a conflict, and so is 2 while
  // the stored revision is still 1.
  EXPECT_EQ(automation_code(R"({"action":"save","config":)" + with_id + "}"), "conflict");
  EXPECT_EQ(automation_code(R"({"action":"save","config":)" + with_id + R"(,"expected_revision":2})"), "conflict");
  EXPECT_EQ(*save(with_id, R"(,"expected_revision":1)").find("revision"), Value(std::uint64_t{2}));
  // An unknown id is a conflict for save, while enable below answers not_found for the same id.
  EXPECT_EQ(automation_code(R"({"action":"save","config":)" + config("transcript_ready",
                            R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e")") + R"(,"expected_revision":1})"),
            "conflict");

  EXPECT_EQ(automation_code(R"({"action":"enable","id":")" + id + R"(","enabled":true,"expected_revision":1})"),
            "conflict");
  // Enable may leave out the expected revision. It also leaves the revision at 2, which is why the
  // removal below has to expect 2.
  const Value enabled = automation(R"({"action":"enable","id":")" + id + R"(","enabled":true})");
  EXPECT_EQ(*enabled.find("enabled"), Value(true));
  EXPECT_EQ(*enabled.find("revision"), Value(std::uint64_t{2}));
  EXPECT_EQ(automation_code(R"({"action":"enable","id":"0f8fad5b-d9cb-469f-a165-70867728950e","enabled":true})"),
            "not_found");

  reopen();
  const Value listed = automation(R"({"action":"rules"})");
  ASSERT_EQ(listed.find("rules")->as_array().size(), 1u);
  EXPECT_EQ(listed.find("rules")->as_array()[0], enabled);

  EXPECT_EQ(automation_code(R"({"action":"remove","id":")" + id + R"(","expected_revision":1,"now_ms":7})"),
            "conflict");
  // The same command is sent twice. The repeat succeeds with already_removed set and the same
  // revision 3, so a caller who missed the first answer can simply retry.
  const std::string remove = R"({"action":"remove","id":")" + id + R"(","expected_revision":2,"now_ms":7})";
  EXPECT_EQ(text_of(automation(remove)),
            R"({"already_removed":false,"cleanup_pending":false,"id":")" + id + R"(","removed":true,"revision":3})");
  EXPECT_EQ(text_of(automation(remove)),
            R"({"already_removed":true,"cleanup_pending":false,"id":")" + id + R"(","removed":true,"revision":3})");
  // A retry must name the revision the removal was based on, 2, and not the 3 that the removal
  // answered.
  EXPECT_EQ(automation_code(R"({"action":"remove","id":")" + id + R"(","expected_revision":3,"now_ms":7})"),
            "conflict");
  // A removed id cannot be brought back by saving it again, even with the last revision it had.
  EXPECT_EQ(automation_code(R"({"action":"save","config":)" + with_id + R"(,"expected_revision":2})"), "conflict");
  EXPECT_EQ(automation_code(R"({"action":"enable","id":")" + id + R"(","enabled":false})"), "not_found");
  EXPECT_EQ(text_of(automation(R"({"action":"rules"})")), R"({"rules":[],"unreadable":0})");
}

TEST_F(RuleActions, ATamperedRuleIsCountedUnreadableAndTheOthersStayListed) {
  const std::string a = rule_id(save(config()));
  save(config("summary_ready"));
  // Changing the enabled column alone, with the payload untouched, is enough to make the row
  // unreadable. The cursor column is different: a later test moves it directly and the rule still
  // works.
  alter(sql::Sql("UPDATE automation_rules SET enabled=0 WHERE id=?1"), {a});
  const Value listed = automation(R"({"action":"rules"})");
  EXPECT_EQ(listed.find("rules")->as_array().size(), 1u);
  EXPECT_EQ(*listed.find("unreadable"), Value(std::uint64_t{1}));
}

TEST_F(RuleActions, StepMovesOneRuleOverOneEventAndQueuesOneDelivery) {
  EXPECT_EQ(step(), R"({"processed":false})");
  record();
  set_transcript("before the rule");
  ASSERT_EQ(events(), 1);
  const std::string summary_rule = rule_id(save(config("summary_ready")));
  const std::string rule = rule_id(save(config()));
  // Events recorded before a rule was saved are never its work.
  EXPECT_EQ(step(), R"({"processed":false})");

  set_transcript("after the rule", 6);
  // Each transcript revision raises one event, and only the second of these is newer than the
  // rules.
  ASSERT_EQ(events(), 2);
  // The older rule first; its trigger differs, so only its cursor moves.
  EXPECT_EQ(step(), R"({"processed":true,"queued":false,"unreadable":0})");
  EXPECT_EQ(step(), R"({"processed":true,"queued":true,"unreadable":0})");
  EXPECT_EQ(step(), R"({"processed":false})");
  EXPECT_EQ(deliveries(), 1);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE rule_id=?1 AND state='queued'"), {rule}),
            1);
  (void)summary_rule;

  // A rule sent back over the event finds its delivery there already.
  alter(sql::Sql("UPDATE automation_rules SET cursor=cursor-1 WHERE id=?1"), {rule});
  // With the cursor one event back, the step handles that event again, finds the existing delivery
  // and only moves the cursor, so the count stays at 1.
  EXPECT_EQ(step(), R"({"processed":true,"queued":false,"unreadable":0})");
  EXPECT_EQ(deliveries(), 1);

  // Saving the rule again cancels its open work.
  automation(R"({"action":"save","config":)" + config("transcript_ready", R"("id":")" + rule + "\"") +
             R"(,"expected_revision":1,"enabled":true})");
  // The delivery row is kept and marked as cancelled with its reason, not deleted.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE error='rule_changed' AND "
                           "state='cancelled'")),
            1);
}

TEST_F(RuleActions, StepSwitchesOffOnlyARuleWhoseRowCannotBeTrusted) {
  record();
  const std::string rule = rule_id(save(config()));
  set_transcript("text");
  // Taken before the payload is altered, so the comparison below shows that neither failed step
  // touched the enabled flag or the cursor.
  const std::string rows = rules_dump();

  // A record of a newer version, or a failing read, is answered and changes nothing.
  alter(sql::Sql("UPDATE automation_rules SET payload=CAST(X'5A565032'||substr(payload,5) AS BLOB) WHERE id=?1"),
        {rule});
  EXPECT_EQ(code(R"({"op":"automation","command":{"action":"step","now_ms":1}})"), "unsupported_version");
  alter(sql::Sql("UPDATE automation_rules SET payload=CAST(X'5A565031'||substr(payload,5) AS BLOB) WHERE id=?1"),
        {rule});
  // Keeps the good payload aside while a plain integer takes its place, so that it can be put back
  // unchanged afterwards.
  alter(sql::Sql("CREATE TABLE kept AS SELECT payload FROM automation_rules"));
  alter(sql::Sql("UPDATE automation_rules SET payload=1 WHERE id=?1"), {rule});
  EXPECT_EQ(code(R"({"op":"automation","command":{"action":"step","now_ms":1}})"), "storage_failure");
  alter(sql::Sql("UPDATE automation_rules SET payload=(SELECT payload FROM kept)"));
  EXPECT_EQ(rules_dump(), rows);
  EXPECT_EQ(step(), R"({"processed":true,"queued":true,"unreadable":0})");

  // A payload that no longer opens switches the rule off, cursor unmoved.
  set_transcript("more", 6);
  // Changes only byte 41 and keeps the length: a zero byte becomes 01 and any other becomes 00, so
  // the new value always differs from the old one.
  alter(sql::Sql("UPDATE automation_rules SET payload=CAST(substr(payload,1,40)||CASE WHEN substr(payload,41,1)=X'00' THEN X'01' "
                 "ELSE X'00' END||substr(payload,42) AS BLOB) "
                 "WHERE id=?1"),
        {rule});
  const std::int64_t cursor = count(sql::Sql("SELECT cursor FROM automation_rules WHERE id=?1"), {rule});
  // The answer has no "queued" member when the step switched a rule off.
  EXPECT_EQ(step(), R"({"processed":true,"unreadable":1})");
  EXPECT_EQ(count(sql::Sql("SELECT enabled FROM automation_rules WHERE id=?1"), {rule}), 0);
  EXPECT_EQ(count(sql::Sql("SELECT cursor FROM automation_rules WHERE id=?1"), {rule}), cursor);
  // The rule still has an event ahead of its cursor, but being off it is not picked again, so one
  // bad row cannot keep every later step busy.
  EXPECT_EQ(step(), R"({"processed":false})");
}

TEST_F(RuleActions, StepAndCleanupGiveWayToCaptureAndKeepNothing) {
  record();
  save(config());
  set_transcript("text");
  const std::string rows = rules_dump();
  capture_priority::set(true);
  EXPECT_EQ(automation_code(R"({"action":"step","now_ms":1})"), "capture_priority");
  EXPECT_EQ(automation_code(R"({"action":"cleanup","before_ms":1,"limit":5})"), "capture_priority");
  capture_priority::set(false);
  // Priority taken between the delivery and the cursor rolls both back.
  capture_priority::testing::flip_at_check(1, true);
  EXPECT_EQ(automation_code(R"({"action":"step","now_ms":1})"), "capture_priority");
  capture_priority::set(false);
  // Cursor and delivery must be undone together: a cursor that moved alone would skip the event
  // for good.
  EXPECT_EQ(rules_dump(), rows);
  EXPECT_EQ(deliveries(), 0);
}

TEST_F(RuleActions, CleanupSharesOneBudgetAndReportsMore) {
  // The limit runs from 1 to 100, so 0 and 101 are the nearest refused values.
  EXPECT_EQ(automation_code(R"({"action":"cleanup","before_ms":1,"limit":0})"), "invalid_config");
  EXPECT_EQ(automation_code(R"({"action":"cleanup","before_ms":1,"limit":101})"), "invalid_config");
  record();
  const Value rule = save(config());
  set_transcript("one", 6);
  set_transcript("two", 7);
  // One step for each of the two events, giving two queued deliveries.
  step();
  step();
  ASSERT_EQ(deliveries(), 2);
  // With one rule at cursor 0 nothing is compacted; with it removed, all is.
  automation(R"({"action":"remove","id":")" + rule_id(rule) + R"(","expected_revision":1,"now_ms":40})");
  // The budget of 1 is spent on cancelling the first delivery, so the second one and both events
  // are left over and "more" is true.
  EXPECT_EQ(text_of(automation(R"({"action":"cleanup","before_ms":10,"limit":1})")),
            R"({"deliveries_cancelled":1,"deliveries_removed":0,"events_compacted":0,"more":true,"parts_removed":0})");
  EXPECT_EQ(text_of(automation(R"({"action":"cleanup","before_ms":10,"limit":100})")),
            R"({"deliveries_cancelled":1,"deliveries_removed":0,"events_compacted":2,"more":false,"parts_removed":0})");
  // The cancelled deliveries carry the time of the removal, 40, and not a time from cleanup. That
  // is why before_ms 10 removed none of them and 41 removes both.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE error='rule_removed' AND updated=40")), 2);
  EXPECT_EQ(text_of(automation(R"({"action":"cleanup","before_ms":41,"limit":100})")),
            R"({"deliveries_cancelled":0,"deliveries_removed":2,"events_compacted":0,"more":false,"parts_removed":0})");
  // Retired events keep their ids: the same revision is never queued again.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_events WHERE retired=1")), 2);
}

}  // namespace
}  // namespace zelvan::automations
