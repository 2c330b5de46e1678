/*
 * Calls the client's handlers directly on an in-memory ClientState and checks their results and
 * what the next status snapshot shows. The SignedIn tests start from an online session with a
 * fixed roster and approval list, the others from a bare ClientState. Where a handler alone would
 * not reach a situation, the test edits the state itself, and it lets go of the lock before it
 * calls the next handler. Requests for the host sit in a queue of their own, and building a
 * snapshot takes them out of it, so taking a snapshot changes what the next one shows.
 */
#include <gtest/gtest.h>

#include "client.h"
#include "json/parse.h"
#include "json/write.h"

namespace quadrel::client {
namespace {

using core::json::Value;
namespace pd = core::processing_devices;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value parsed(const std::string& text) { return *core::json::parse(text); }

// The default preferences with one change.
Preferences preferences(void (*change)(Preferences&)) {
  Preferences out;
  change(out);
  return out;
}

// Matches the roster entry "desk" and its approval in all three fields. The mismatch cases below
// change the account, the device id or the endpoint id.
const PeerScope kDesktop{"acc", "desk", "e1"};

// A client online with an account whose roster lists this device and
// three desktops.
class SignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    auto session = std::make_shared<SessionContext>();
    session->account_id = "acc";
    session->device_id = "self";
    session->endpoint_id = "e0";
    state.session = std::move(session);
    state.session_active = true;
    // "old" stands out by being revoked, "phone" by its platform and "self" by carrying the
    // session's own device id. All four are online with sync_enabled and desktop_ai set, so those
    // flags cannot explain a refusal.
    state.status = parsed(R"({"phase":"online","account_id":"acc","device_id":"self","active":true,"devices":[
      {"id":"self","endpoint_id":"e0","name":"Me","platform":"windows","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true},
      {"id":"desk","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true},
      {"id":"old","endpoint_id":"e2","name":"Old","platform":"macos","revoked":true,"online":true,"sync_enabled":true,"desktop_ai":true},
      {"id":"phone","endpoint_id":"e3","name":"Phone","platform":"android","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true}]})");
    // "old" is approved although revoked, so a refusal of it cannot come from a missing approval.
    state.approved_peers = {kDesktop, PeerScope{"acc", "old", "e2"}};
  }

  // Reads the roster from the status again on each call, so edits made between two calls count. It
  // takes client.main itself, so callers must have released it.
  std::string availability(const ProcessingTarget& target) {
    const std::lock_guard lock(client.main);
    const auto roster = core::account_trust::read_account_devices(client.state.status.find("devices"));
    return std::string(pd::availability_text(pd::target_availability(current_identity(client.state, roster), target)));
  }

  // Declared before the reference, which binds to the object this pointer owns; members are
  // initialised in this order.
  std::shared_ptr<ClientState> held = std::make_shared<ClientState>();
  ClientState& client = *held;
};

TEST_F(SignedIn, AvailabilityGivesTheFirstReasonThatApplies) {
  // A device id missing from the roster gives not_listed, while the listed "desk" with endpoint e9
  // instead of e1 gives identity_changed. The "self" row is a Windows device in the roster and
  // still comes out as not_desktop.
  struct Case {
    ProcessingTarget target;
    std::string expected;
  } cases[] = {
      {std::nullopt, "on_device"},
      {kDesktop, "needs_connection"},
      {PeerScope{"other", "desk", "e1"}, "different_account"},
      {PeerScope{"acc", "gone", "e9"}, "not_listed"},
      {PeerScope{"acc", "desk", "e9"}, "identity_changed"},
      {PeerScope{"acc", "phone", "e3"}, "not_desktop"},
      {PeerScope{"acc", "self", "e0"}, "not_desktop"},
      {PeerScope{"acc", "old", "e2"}, "revoked"},
  };
  for (const Case& c : cases) EXPECT_EQ(availability(c.target), c.expected) << (c.target ? c.target->device_id : "local");
  {
    const std::lock_guard lock(client.main);
    // The approvals stay empty for the rest of the test, so each reason checked further down is
    // shown to come before "unpaired".
    client.state.approved_peers.clear();
  }
  EXPECT_EQ(availability(kDesktop), "unpaired");
  handle_preferences(client, preferences([](Preferences& p) { p.foreground = false; }));
  EXPECT_EQ(availability(kDesktop), "background");
  // This value starts from the defaults again, so it no longer carries foreground = false from the
  // step before.
  handle_preferences(client, preferences([](Preferences& p) { p.capturing = true; }));
  EXPECT_EQ(availability(kDesktop), "capturing");
  handle_preferences(client, preferences([](Preferences& p) { p.keep_on_device = true; }));
  EXPECT_EQ(availability(kDesktop), "keep_on_device");
}

TEST_F(SignedIn, OnlyApprovedUnrevokedDesktopsOfTheAccountAreSelectable) {
  EXPECT_TRUE(handle_validate_processing_target(client, std::nullopt));
  EXPECT_TRUE(handle_validate_processing_target(client, kDesktop));
  // Revocation outweighs the approval that SetUp gave this peer.
  EXPECT_FALSE(handle_validate_processing_target(client, PeerScope{"acc", "old", "e2"}));
  EXPECT_FALSE(handle_validate_processing_target(client, PeerScope{"acc", "self", "e0"}));
  EXPECT_FALSE(handle_validate_processing_target(client, PeerScope{"other", "desk", "e1"}));
  // find gives a pointer, so [0] dereferences it. The value is copied out within this statement,
  // before the temporary snapshot it belongs to is destroyed.
  const Value status = build_status_snapshot(client).find("status")->find("processing")->find("desktops")[0];
  // This device and the phone are not listed; the revoked desktop is, not selectable.
  EXPECT_EQ(*core::json::write(status, core::json::MemberOrder::Sorted),
            R"([{"availability":"needs_connection","name":"Desk","platform":"linux","selectable":true,)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acc","device_id":"desk","endpoint_id":"e1"}}},)"
            R"({"availability":"revoked","name":"Old","platform":"macos","selectable":false,)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acc","device_id":"old","endpoint_id":"e2"}}}])");
}

// Clearing an operation takes both its own id and a finished phase. Operation 4 survives an
// acknowledgement while pending and one for id 3 when done, then goes with its own, and only then
// can 5 start.
TEST_F(SignedIn, PairingWaitsForItsAcknowledgementAfterItFinished) {
  ASSERT_TRUE(handle_pairing(client, 4, false));
  EXPECT_FALSE(handle_pairing(client, 5, true));  // one at a time
  handle_pairing_done(client, 4);                 // still pending: stays
  {
    const std::lock_guard lock(client.main);
    ASSERT_TRUE(client.state.pairing_operation);
    // Nothing in this test carries the pairing through, so its end is written in by hand.
    client.state.pairing_operation->set("phase", Value("done"));
  }
  handle_pairing_done(client, 3);  // another id: stays
  {
    const std::lock_guard lock(client.main);
    EXPECT_TRUE(client.state.pairing_operation);
  }
  handle_pairing_done(client, 4);
  EXPECT_TRUE(handle_pairing(client, 5, false));
  {
    const std::lock_guard lock(client.main);
    client.state.session_active = false;
    // The operation is removed as well, so the refusal of 6 below comes from the inactive session
    // and not from a pairing still in place.
    client.state.pairing_operation.reset();
  }
  EXPECT_FALSE(handle_pairing(client, 6, false));
  EXPECT_TRUE(handle_pairing(client, 6, true));  // a cancel needs no sync-ready session
}

TEST_F(SignedIn, DeviceAccessChecksThePeerAgainstTheRoster) {
  EXPECT_FALSE(handle_device_access(client, PeerScope{"acc", "self", "e0"}, true));
  EXPECT_FALSE(handle_device_access(client, PeerScope{"acc", "desk", "e9"}, true));
  EXPECT_FALSE(handle_device_access(client, PeerScope{"other", "desk", "e1"}, true));
  // Listed, but the endpoint id is no key: the approval is gone all the same.
  EXPECT_EQ(handle_device_access(client, kDesktop, true).error(), FailureKind::Identity);
  {
    const std::lock_guard lock(client.main);
    // SetUp approved two peers. The failed call dropped the approval of "desk" and left that of
    // "old".
    EXPECT_EQ(client.state.approved_peers.size(), 1u);
  }
  // Turning access off is accepted even though the approval is already gone.
  EXPECT_TRUE(handle_device_access(client, kDesktop, false));
  EXPECT_FALSE(handle_device_access(client, kDesktop, false));  // the first is pending
}

TEST_F(SignedIn, ResetEndsTheSessionAndDropsWhatWaits) {
  int closed = 0;
  {
    const std::lock_guard lock(client.main);
    client.state.pending_save = PendingSessionSave{1, {}, nullptr};
    client.state.pairing_operation = Value::object();
  }
  {
    const std::lock_guard lock(client.records.mutex);
    // Id 1 is entered both in the queue and among the pending slots, so the reset has to empty the
    // one and close the other.
    client.records.queue.push_back(RecordHostRequest{1, kDesktop, Value::object()});
    // An empty answer adds 1 and a real one 100, so a total of 1 proves a single call without an
    // answer.
    client.records.pending[1].slot = [&](std::optional<HostAnswer> answer) { closed += answer ? 100 : 1; };
  }
  const std::uint64_t before = client.generation.load();
  // With the third argument true, the reset depends on the generation passed last. before + 5 is
  // not the current one, so nothing is reset.
  const ResetResult stale = reset_session(client, false, true, before + 5);
  EXPECT_FALSE(stale.done);
  const ResetResult reset = reset_session(client, true, false, 0);
  EXPECT_TRUE(reset.done);
  // before + 1 and not before + 2: the refused reset left the counter alone.
  EXPECT_EQ(reset.generation, before + 1);
  EXPECT_EQ(closed, 1);
  const Value snapshot = build_status_snapshot(client);
  EXPECT_TRUE(snapshot.find("session")->is_null());
  EXPECT_EQ(*core::json::write(*snapshot.find("status")->find("phase")), "\"signed_out\"");
  EXPECT_TRUE(snapshot.find("requests")->as_array().empty());
  // The reset already used up the slot of request 1, so a late answer finds nobody waiting.
  EXPECT_FALSE(handle_reply(client, 1, HostAnswer{}));
}

TEST(Client, SessionSavedClearsOnlyTheMatchingSave) {
  ClientState client;
  int signalled = 0;
  {
    const std::lock_guard lock(client.main);
    client.state.pending_save = PendingSessionSave{3, {}, [&] { ++signalled; }};
  }
  handle_session_saved(client, 2);
  // The snapshot's "session" holds the waiting save. Acknowledging id 2 leaves save 3 in place.
  EXPECT_FALSE(build_status_snapshot(client).find("session")->is_null());
  handle_session_saved(client, 3);
  // The repeated acknowledgement finds no save, so the callback does not run a second time.
  handle_session_saved(client, 3);
  EXPECT_TRUE(build_status_snapshot(client).find("session")->is_null());
  EXPECT_EQ(signalled, 1);
}

TEST(Client, HostRequestsLeaveTheirQueueTwoAPoll) {
  ClientState client;
  for (std::uint64_t id = 1; id <= 5; ++id) client.records.queue.push_back(RecordHostRequest{id, kDesktop, Value::object()});
  std::vector<std::size_t> sizes;
  // Five requests leave as 2, 2 and 1, and the fourth poll finds the queue empty.
  for (int poll = 0; poll < 4; ++poll) sizes.push_back(build_status_snapshot(client).find("requests")->as_array().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
}

TEST(Client, BackgroundWindowOpensOnlyInTheBackground) {
  auto held = std::make_shared<ClientState>();
  ClientState& client = *held;
  std::vector<std::int64_t> delays;
  // Notes the delay and drops the task, so the window does not end by itself and the test can end
  // it by hand.
  set_task_starter([&](std::function<void()>, std::int64_t delay) { delays.push_back(delay); });
  handle_background_sync(client, 600000);  // in the foreground: no window
  EXPECT_FALSE(client.state.background_until_ms);
  handle_preferences(client, preferences([](Preferences& p) { p.foreground = false; }));
  handle_background_sync(client, 600000);
  ASSERT_TRUE(client.state.background_until_ms);
  ASSERT_EQ(delays.size(), 1u);
  // Ten minutes were asked for, but the delay stays within kMaxBackgroundWindowMs. The lower bound
  // leaves a second for time passing between opening the window and starting the task.
  EXPECT_LE(delays[0], kMaxBackgroundWindowMs);
  EXPECT_GT(delays[0], kMaxBackgroundWindowMs - 1000);
  // The window is named by its end time.
  end_background_window(client, *client.state.background_until_ms);
  EXPECT_FALSE(client.state.background_until_ms);
  handle_background_sync(client, 90000);
  handle_background_sync(client, 0);  // ends the window
  EXPECT_FALSE(client.state.background_until_ms);
  // The starter refers to the local delays, so it is taken out before they go.
  set_task_starter(nullptr);
}

TEST(Client, RevisionsCountUpAndStopAtTheLargestValue) {
  ClientState client;
  bump_records_revision(client, 0);
  EXPECT_EQ(client.state.status.find("records_revision")->to_u64(), 1u);
  client.state.status.set("sync_revision", Value(std::numeric_limits<std::uint64_t>::max()));
  // At the largest value the counter stays put; one more step would wrap it to 0.
  bump_sync_revision(client, 0);
  EXPECT_EQ(client.state.status.find("sync_revision")->to_u64(), std::numeric_limits<std::uint64_t>::max());
  bump_sync_revision(client, 1);  // stale generation: nothing changes
  EXPECT_EQ(client.state.status.find("sync_revision")->to_u64(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

TEST(Client, ProcessingFailuresWaitSixteenAtMostAndNotAcrossAReset) {
  ClientState client;
  for (std::uint64_t id = 1; id <= 17; ++id) report_processing_failure(client, id, FailureKind::Deferred);
  // Kept in a variable because replies refers into it, and because asking again would return an
  // empty list.
  const Value first = client.jobs->jobs_status();
  const auto& replies = first.find("replies")->as_array();
  ASSERT_EQ(replies.size(), jobs::kMaxReplies);
  // Id 1 is still in front, so a full list does not make room by dropping its oldest reply.
  EXPECT_EQ(*core::json::write(replies.front(), core::json::MemberOrder::Sorted), R"({"error":"deferred","id":1})");
  EXPECT_TRUE(client.jobs->jobs_status().find("replies")->as_array().empty());  // handed out once

  // Read before the reset, so the reply posted with it belongs to the ended session and is
  // discarded.
  const std::uint64_t before = client.jobs->current_generation();
  (void)reset_session(client, false, false, 0);
  client.jobs->post_reply(before, jobs::error_reply(9, FailureKind::Closed));  // work of the old session
  EXPECT_TRUE(client.jobs->jobs_status().find("replies")->as_array().empty());
}

}  // namespace
}  // namespace quadrel::client
