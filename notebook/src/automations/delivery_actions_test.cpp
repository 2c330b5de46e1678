/*
 * Drives the delivery actions through JSON commands against a real notebook store and checks both
 * the answers and the rows left behind. Time is passed in with each command, so leases and retry
 * delays are tested by choosing numbers, without waiting. The usual path is a new transcript, a
 * "step" that creates the delivery, a "next" that leases it, and a "complete" with the outcome
 * under test. A second fixture rebuilds the notebook under different object limits to find the
 * exact edge of the payload size.
 */
#include "automations/delivery_actions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "automations/testing/automation_fixture.h"
#include "json/parse.h"
#include "text/base64.h"

namespace zelvan::automations {
namespace {

using core::json::Value;
using test_support::take;
using test_support::text_of;

class DeliveryActions : public test_support::AutomationTest {
 protected:
  // One delivery of the webhook rule for a new transcript revision, handed out at `now`.
  Value sending(const std::string& text, std::int64_t now) {
    // The transcript comes first, then "step" makes a delivery from it, and "next" leases that
    // delivery at the same moment. The answer is null if nothing was handed out.
    set_transcript(text, now);
    automation(R"({"action":"step","now_ms":)" + std::to_string(now) + "}");
    return next(now);
  }
  Value next(std::int64_t now) { return automation(R"({"action":"next","now_ms":)" + std::to_string(now) + "}"); }
  // Id and attempt come from the view passed in, so handing over an old view plays the part of a
  // late or repeated report.
  Value complete(const Value& view, const std::string& result, std::int64_t now) {
    return automation(R"({"action":"complete","id":")" + view.find("id")->as_string() + R"(","attempt_id":")" +
                      view.find("attempt_id")->as_string() + R"(","result":)" + result + R"(,"now_ms":)" +
                      std::to_string(now) + "}");
  }
  // Joins the decoded parts in order. The time given must lie inside the view's lease, or the part
  // request is refused.
  std::string payload(const Value& view, std::int64_t now) {
    std::string joined;
    const std::uint64_t parts = *view.find("parts")->to_u64();
    for (std::uint64_t n = 0; n < parts; ++n) {
      const Value part = automation(R"({"action":"part","id":")" + view.find("id")->as_string() +
                                    R"(","attempt_id":")" + view.find("attempt_id")->as_string() +
                                    R"(","sequence":)" + std::to_string(n) + R"(,"now_ms":)" + std::to_string(now) +
                                    "}");
      const auto bytes = core::text::decode_base64(part.find("data")->as_string());
      joined.append(bytes->begin(), bytes->end());
    }
    return joined;
  }
  // The base fixture opens the notebook first; the recording and the rule must exist before a test
  // sets its transcript, since deliveries are made for rules.
  void SetUp() override {
    AutomationTest::SetUp();
    record();
    rule_ = rule_id(save(config()));
  }
  std::string rule_;
};

TEST_F(DeliveryActions, AWebhookDeliveryRetriesAsToldAndEndsDeliveredWithItsEnvelope) {
  // Nothing has been transcribed yet, so there is no row to pick.
  EXPECT_TRUE(next(1000).is_null());
  // Quotes, a backslash and a line break make the later parse fail if the note were put into the
  // envelope unescaped.
  const std::string text = "She said \"ship it\" \\ then\nleft";
  Value view = sending(text, 1000);
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(*view.find("state"), Value("sending"));
  EXPECT_EQ(*view.find("attempts"), Value(std::uint64_t{1}));
  // The lease runs 60000 ms from the handout at 1000.
  EXPECT_EQ(*view.find("due_ms"), Value(std::int64_t{61000}));
  EXPECT_TRUE(next(1000).is_null()) << "the lease keeps it";

  const std::string body = payload(view, 1000);
  const auto parsed = core::json::parse(body);
  ASSERT_TRUE(parsed) << body;
  ASSERT_TRUE(parsed->is_object());
  // Names are collected in the order they were written, so this pins the order of the envelope's
  // keys as well as their set.
  std::vector<std::string> keys;
  for (const auto& member : parsed->as_object()) keys.push_back(member.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_id", "event", "source_revision_id", "created_at_ms", "note"}));
  EXPECT_EQ(*parsed->find("id"), *view.find("id"));
  EXPECT_EQ(*parsed->find("event"), Value("transcript_ready"));
  EXPECT_NE(body.find("ship it"), std::string::npos);

  view = complete(view, R"({"kind":"http","status":503})", 2000);
  EXPECT_EQ(*view.find("state"), Value("retry"));
  EXPECT_EQ(*view.find("error"), Value("http_retry"));
  EXPECT_EQ(*view.find("http_status"), Value(std::int64_t{503}));
  // The first failure waits 15000 ms from the report at 2000, not from the handout.
  EXPECT_EQ(*view.find("due_ms"), Value(std::int64_t{17000}));
  // One millisecond early gives nothing; the due time itself is enough.
  EXPECT_TRUE(next(16999).is_null());
  view = next(17000);
  EXPECT_EQ(*view.find("attempts"), Value(std::uint64_t{2}));
  EXPECT_EQ(payload(view, 17000), body) << "rendered once, read back from its parts";

  view = complete(view, R"({"kind":"http","status":429,"retry_after_ms":120000})", 20000);
  // The hint of 120000 is longer than the rule's own delay and is counted from 20000.
  EXPECT_EQ(*view.find("due_ms"), Value(std::int64_t{140000}));
  view = next(140000);
  const Value done = complete(view, R"({"kind":"http","status":204})", 150000);
  EXPECT_EQ(*done.find("state"), Value("delivered"));
  // The earlier "http_retry" must not linger after success.
  EXPECT_TRUE(done.find("error")->is_null());
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_parts")), 0);
  // A repeated completion of that attempt answers the view unchanged.
  EXPECT_EQ(complete(view, R"({"kind":"failed","code":"network"})", 160000), done);
  // An unknown attempt is refused before its result is looked at: "saved" does not fit a web hook
  // and would otherwise give "invalid_config".
  EXPECT_EQ(automation_code(R"({"action":"complete","id":")" + view.find("id")->as_string() +
                            R"(","attempt_id":"0f8fad5b-d9cb-469f-a165-70867728950e","result":{"kind":"saved"},)"
                            R"("now_ms":1})"),
            "conflict");
}

TEST_F(DeliveryActions, CompleteMovesEachResultAsItsTableSays) {
  // Reports arrive at 5000 for a first attempt. The hint of 5000 loses to the 15000 ms delay,
  // giving 20000, while the hint of 200000000 is cut to 86400000, giving 86405000. Failures that
  // need the user keep due at the report time, and a pause takes the count back to 0.
  const struct {
    std::string result;
    std::string state;
    std::string error;  // "" for none
    std::int64_t due;
    std::uint64_t attempts;
  } cases[] = {
      {R"({"kind":"http","status":200})", "delivered", "", 5000, 1},
      {R"({"kind":"http","status":404})", "needs_attention", "http_rejected", 5000, 1},
      {R"({"kind":"http","status":301})", "needs_attention", "http_rejected", 5000, 1},
      {R"({"kind":"http","status":408,"retry_after_ms":5000})", "retry", "http_retry", 20000, 1},
      {R"({"kind":"http","status":500,"retry_after_ms":200000000})", "retry", "http_retry", 86405000, 1},
      {R"({"kind":"failed","code":"timeout"})", "retry", "timeout", 20000, 1},
      {R"({"kind":"failed","code":"missing_credentials"})", "needs_attention", "missing_credentials", 5000, 1},
      {R"({"kind":"failed","code":"destination_changed"})", "needs_attention", "destination_changed", 5000, 1},
      {R"({"kind":"failed","code":"paused"})", "queued", "paused", 5000, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // New text for each case makes a new revision and so a new delivery. What earlier cases leave
    // behind is due at 5000 or later, so "next" at 1000 cannot pick it.
    const Value view = sending("case " + std::to_string(++n), 1000);
    ASSERT_TRUE(view.is_object()) << c.result;
    // These refusals must leave the delivery in "sending"; otherwise the real completion after the
    // loop would just return a view without moving it.
    for (const std::string refused : {R"({"kind":"saved"})", R"({"kind":"http","status":600})",
                                      R"({"kind":"http","status":99})"}) {
      EXPECT_EQ(automation_code(R"({"action":"complete","id":")" + view.find("id")->as_string() +
                                R"(","attempt_id":")" + view.find("attempt_id")->as_string() + R"(","result":)" +
                                refused + R"(,"now_ms":5000})"),
                "invalid_config");
    }
    const Value after = complete(view, c.result, 5000);
    EXPECT_EQ(*after.find("state"), Value(c.state)) << c.result;
    EXPECT_EQ(*after.find("error"), c.error.empty() ? Value() : Value(c.error)) << c.result;
    EXPECT_EQ(*after.find("due_ms"), Value(c.due)) << c.result;
    EXPECT_EQ(*after.find("attempts"), Value(c.attempts)) << c.result;
  }
}

TEST_F(DeliveryActions, ARetryableFailureOfTheTenthAttemptStopsWithTheDueOfAFurtherRetry) {
  // The hint of 7200000 exceeds the 3600000 the delay has reached by then, so the last case shows
  // that a longer hint still counts at the end.
  const struct {
    std::string result;
    std::string error;
    std::int64_t last_delay;  // the delay after the ninth and the tenth attempt
  } cases[] = {
      {R"({"kind":"failed","code":"timeout"})", "timeout", 3600000},
      {R"({"kind":"failed","code":"network"})", "network", 3600000},
      {R"({"kind":"http","status":429})", "http_retry", 3600000},
      {R"({"kind":"http","status":503,"retry_after_ms":7200000})", "http_retry", 7200000},
  };
  std::int64_t now = 0;
  for (const auto& c : cases) {
    now += 1000000000;
    // The result's own text serves as the transcript, which differs from case to case and so gives
    // a new delivery.
    Value view = sending(c.result, now);
    for (std::uint64_t attempt = 1; attempt <= 10; ++attempt) {
      ASSERT_TRUE(view.is_object()) << c.result << " attempt " << attempt;
      ASSERT_EQ(*view.find("attempts"), Value(attempt)) << c.result;
      // Reporting 1000 ms after the handout stays well within the lease.
      now += 1000;
      view = complete(view, c.result, now);
      const bool last = attempt == 10;
      EXPECT_EQ(*view.find("state"), Value(last ? "needs_attention" : "retry")) << c.result << " attempt " << attempt;
      EXPECT_EQ(*view.find("error"), Value(c.error)) << c.result;
      // The tenth failure gets the same delay as the ninth, although no further attempt follows.
      if (attempt >= 9) EXPECT_EQ(view.find("due_ms")->to_i64(), now + c.last_delay) << c.result << " " << attempt;
      if (!last) {
        // Jumps straight to the due time, the earliest moment at which the next attempt can be
        // handed out.
        now = *view.find("due_ms")->to_i64();
        view = next(now);
      }
    }
    // Even at the due time it recorded, a delivery that needs attention is not picked.
    EXPECT_TRUE(next(now + c.last_delay).is_null()) << c.result;
  }
}

TEST_F(DeliveryActions, ExpiredLeasesExhaustTheAttemptsAndTheUserRetriesOrCancels) {
  Value view = sending("lease", 0);
  std::int64_t now = 0;
  // No attempt reports back. Each step of 60000 lands exactly on the end of the lease, so nine
  // rounds bring the count from 1 to 10 at 540000.
  for (int attempt = 2; attempt <= 10; ++attempt) {
    now += 60000;
    view = next(now);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(*view.find("attempts"), Value(std::uint64_t(attempt)));
  }
  // The expired tenth lease parks the delivery instead of starting an eleventh attempt.
  EXPECT_TRUE(next(now + 60000).is_null());
  const std::string id = view.find("id")->as_string();
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE state='needs_attention' AND "
                           "error='retry_exhausted'")),
            1);
  EXPECT_EQ(text_of(automation(R"({"action":"retry","id":")" + id + R"(","now_ms":900000})")), R"({"queued":true})");
  view = next(900000);
  // The user's retry started the count again from 0, and this handout made it 1.
  EXPECT_EQ(*view.find("attempts"), Value(std::uint64_t{1}));
  complete(view, R"({"kind":"http","status":200})", 900001);
  EXPECT_EQ(automation_code(R"({"action":"retry","id":")" + id + R"(","now_ms":900002})"), "conflict");
  // Cancelling a delivered row gives the same answer as any cancel, yet the count below shows that
  // it stays delivered.
  EXPECT_EQ(text_of(automation(R"({"action":"cancel","id":")" + id + R"("})")), R"({"cancelled":true})");
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE state='delivered'")), 1);
  EXPECT_EQ(automation_code(R"({"action":"cancel","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"), "not_found");

  // A disabled rule's deliveries are never handed out.
  sending("paused rule", 1000000);
  // The delivery is still leased when the rule is switched off. By 9000000 the lease is long over,
  // so it is the disabled rule that keeps it back.
  automation(R"({"action":"enable","id":")" + rule_ + R"(","enabled":false})");
  set_transcript("while off", 1000001);
  EXPECT_TRUE(next(9000000).is_null());
}

TEST_F(DeliveryActions, NextCancelsADeliveryWhoseSourceWasReplacedAndGivesWayToCapture) {
  set_transcript("first", 10);
  automation(R"({"action":"step","now_ms":10})");
  set_transcript("second", 11);
  automation(R"({"action":"step","now_ms":11})");
  // The first delivery is not withdrawn when the second transcript arrives; that is noticed once
  // "next" looks at it.
  ASSERT_EQ(deliveries(), 2);
  // One call deals with one row: it cancels the first delivery and answers null, although the
  // second is due as well.
  EXPECT_TRUE(next(20).is_null());
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE state='cancelled' AND "
                           "error='source_changed'")),
            1);
  // Capture taking priority while the payload is stored keeps nothing of the call.
  capture_priority::testing::flip_at_check(3, true);
  EXPECT_EQ(automation_code(R"({"action":"next","now_ms":20})"), "capture_priority");
  capture_priority::set(false);
  // The transaction was undone as a whole: no parts remain, and bytes=0 means the next call will
  // render again.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_parts")), 0);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE state='queued' AND bytes=0")), 1);
  const Value view = next(21);
  ASSERT_TRUE(view.is_object());
  EXPECT_GT(*view.find("parts")->to_u64(), 0u);
  // With the setting on, "next" is refused before it looks at a row, although the lease from 21
  // has run out by 100000.
  ok(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true}}})");
  EXPECT_EQ(automation_code(R"({"action":"next","now_ms":100000})"), "local_only");
}

TEST_F(DeliveryActions, HistoryPagesNewestFirstAndCountsUnreadableRows) {
  const Value view = sending("history", 1000);
  for (int i = 0; i < 119; ++i) {
    // The copies have ids that are not UUIDs, so history must count them as unreadable. With the
    // real delivery there are 120 rows, which page as 50, 50 and 20.
    alter(sql::Sql("INSERT INTO automation_deliveries(id,rule_id,rule_revision,event_id,state,updated,payload) "
                   "SELECT printf('copy-%03d',?1),rule_id,rule_revision,printf('e%d',?1),state,updated,payload "
                   "FROM automation_deliveries WHERE id=?2"),
          {i, view.find("id")->as_string()});
  }
  Value page = automation(R"({"action":"history"})");
  // Readable and unreadable rows together fill the page, so bad rows do not shorten it.
  EXPECT_EQ(page.find("deliveries")->as_array().size() + *page.find("unreadable")->to_u64(), 50u);
  ASSERT_TRUE(page.find("next")->is_integer());
  page = automation(R"({"action":"history","before":)" + text_of(*page.find("next")) + "}");
  page = automation(R"({"action":"history","before":)" + text_of(*page.find("next")) + "}");
  EXPECT_EQ(page.find("deliveries")->as_array().size(), 1u) << "the first row is the one real delivery";
  // The last 20 rows are the real delivery and 19 copies.
  EXPECT_EQ(*page.find("unreadable"), Value(std::uint64_t{19}));
  // A page with fewer than 50 rows has no cursor.
  EXPECT_TRUE(page.find("next")->is_null());
}

TEST_F(DeliveryActions, PayloadsAreHandedOutInPartsOf32768Bytes) {
  // The envelope grows byte for byte with a plain transcript's text.
  Value view = sending(std::string(1000, 'a'), 1000);
  // Whatever surrounds 1000 letters of text is the fixed overhead; taking it off a target size
  // gives the transcript length that hits that size exactly.
  const std::uint64_t overhead = payload(view, 1000).size() - 1000;
  complete(view, R"({"kind":"http","status":204})", 1000);
  // The sizes sit on both sides of a boundary: 32768 fills one part, one byte more opens a second,
  // and the same happens at 65536.
  const struct {
    std::uint64_t bytes;
    std::uint64_t parts;
  } cases[] = {{32768, 1}, {32769, 2}, {65536, 2}, {65537, 3}};
  std::int64_t now = 2000;
  for (const auto& c : cases) {
    view = sending(std::string(c.bytes - overhead, 'a'), now);
    ASSERT_TRUE(view.is_object()) << c.bytes;
    EXPECT_EQ(payload(view, now).size(), c.bytes);
    EXPECT_EQ(*view.find("parts")->to_u64(), c.parts) << c.bytes;
    // Sequences count from 0, so the number of parts is itself the first one out of range.
    EXPECT_EQ(automation_code(R"({"action":"part","id":")" + view.find("id")->as_string() + R"(","attempt_id":")" +
                              view.find("attempt_id")->as_string() + R"(","sequence":)" +
                              std::to_string(c.parts) + R"(,"now_ms":)" + std::to_string(now) + "}"),
              "conflict")
        << "no part past the last";
    complete(view, R"({"kind":"http","status":204})", now);
    now += 1000;
  }
}

TEST_F(DeliveryActions, ARecordingNotYetInItsDocumentWaitsForItsSource) {
  set_transcript("hello", 10);
  automation(R"({"action":"step","now_ms":10})");
  ASSERT_EQ(deliveries(), 1);
  // The recording's block leaves its document, as before it was filed there.
  const std::string elsewhere = new_document("Elsewhere");
  // No block of the document names the recording any more, which is the state of content still to
  // come, not of content that was replaced.
  alter(sql::Sql("UPDATE note_blocks SET document_id=?1 WHERE document_id=?2"), {elsewhere, document_id_});
  EXPECT_TRUE(next(20).is_null());
  // The wait is 15000 ms from the look at 20, and no attempt is used up.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE state='retry' AND "
                           "error='waiting_source' AND due=15020 AND attempts=0")),
            1);
  EXPECT_TRUE(next(15019).is_null());
  // A look at 15019 would have moved due to 30019, so the unchanged value proves the row was not
  // picked.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE due=15020")), 1) << "not looked at early";
}

// The payload is held to the notebook's object limit, not the note: speaker
// names are written into every transcript block, so a long name makes the
// render several times larger than anything stored. A render of exactly the
// limit is handed out; one byte over parks the delivery, and nothing stored
// is lost.
class PayloadLimit : public test_support::AutomationTest {
 protected:
  // A fresh notebook under `limit` (0 for the default), a rule with speaker
  // names, and one delivery handed out (or not) by "next".
  Value deliver(std::uint64_t limit) {
    // The notebook is closed before its folder is deleted and made anew, so nothing carries over
    // from the previous limit.
    take(zelvan_close());
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    config_ = limit == 0 ? "{}"
                         : R"({"max_chunk_bytes":160000,"max_object_bytes":)" + std::to_string(limit) + "}";
    open();
    record();
    save(config("transcript_ready", R"("speakers":true)"));
    // Three segments become three transcript blocks, and the single speaker turn saved next covers
    // them, so the speaker's name is written three times.
    ok(R"({"op":"set_transcript","id":")" + recording_id_ +
       R"(","model_id":"asr","now_ms":5,"user_edit":false,"segments":[)"
       R"({"start_ms":0,"end_ms":1000,"text":"one"},{"start_ms":1000,"end_ms":2000,"text":"two"},)"
       R"({"start_ms":2000,"end_ms":3000,"text":"three"}]})");
    ok(R"({"op":"speakers","command":{"action":"save","id":")" + recording_id_ +
       R"(","model_id":"diar","now_ms":6,"turns":[{"start_ms":0,"end_ms":5000,"speaker":0}]}})");
    // The revision and speaker ids are made by the notebook, so they have to be listed before the
    // rename can name them.
    const Value listed = ok(R"({"op":"speakers","command":{"action":"list","id":")" + recording_id_ + "\"}}");
    const Value& active = *listed.find("active");
    ok(R"({"op":"speakers","command":{"action":"rename","id":")" + recording_id_ + R"(","revision_id":")" +
       active.find("id")->as_string() + R"(","speaker_id":")" + active.find("speakers")->as_object().front().name +
       R"(","name":")" + std::string(60000, 'A') + R"(","now_ms":7}})");
    automation(R"({"action":"step","now_ms":1000})");
    // Taken after setup and just before "next", so a later difference could come only from handing
    // out the delivery.
    stored_before_next_ = stored();
    return automation(R"({"action":"next","now_ms":1000})");
  }
  // Dumps the stored payloads themselves in a fixed order, so that equal strings mean the note,
  // its speaker revisions and its audio were not rewritten.
  std::string stored() {
    return dump({sql::Sql("SELECT id,payload FROM notes ORDER BY id"),
                 sql::Sql("SELECT note_id,payload FROM speaker_revisions ORDER BY id"),
                 sql::Sql("SELECT note_id,sequence,payload FROM audio ORDER BY note_id,sequence")});
  }
  std::string stored_before_next_;
};

TEST_F(PayloadLimit, ARenderOverTheObjectLimitParksTheDeliveryAndKeepsTheNote) {
  const Value unlimited = deliver(0);
  ASSERT_TRUE(unlimited.is_object());
  // The size is measured, not assumed. It can be reused as a limit because each run sets the same
  // texts and times, and the ids have a fixed length.
  const std::uint64_t size = *unlimited.find("bytes")->to_u64();
  ASSERT_GT(size, 180000u) << "three blocks carry the long name";

  // A limit equal to the size is still accepted, so the comparison is inclusive.
  const Value exact = deliver(size);
  ASSERT_TRUE(exact.is_object());
  EXPECT_EQ(*exact.find("state"), Value("sending"));
  EXPECT_EQ(*exact.find("bytes")->to_u64(), size);

  // One byte less refuses the whole payload, not just its tail: bytes stays 0 and no part is
  // stored.
  const Value over = deliver(size - 1);
  EXPECT_TRUE(over.is_null()) << text_of(over);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_deliveries WHERE state='needs_attention' AND "
                           "error='payload_too_large' AND bytes=0")),
            1);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM automation_parts")), 0);
  EXPECT_EQ(stored(), stored_before_next_);
  // The long name itself survives; the limit stops the delivery and does not shorten what it was
  // made from.
  EXPECT_EQ(ok(R"({"op":"speakers","command":{"action":"list","id":")" + recording_id_ + "\"}}")
                .find("active")
                ->find("speakers")
                ->as_object()
                .front()
                .value,
            Value(std::string(60000, 'A')));
}

}  // namespace
}  // namespace zelvan::automations
