/*
 * Tests the client's session code, from single command handlers up to whole record syncs over
 * local connections. The first fixture fills a ClientState with a session, a roster and approvals
 * and calls handlers on it directly; the next adds a clock the test moves and a runtime for
 * coroutines; the two sync fixtures build on that with an arriving session or a scripted account
 * service. Requests for the host travel through the status snapshot: a coroutine queues one, a
 * snapshot hands it out, and handle_reply wakes the waiter. State, host requests, idle bookkeeping
 * and cloud state have separate locks, and the handlers are called with the main lock released.
 * Background work is observed through futures and bounded waits, while its timeouts mostly follow
 * the test's clock.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <future>

#include "client.h"
#include "client_session.h"
#include "ffi/testing_exports.h"
#include "lib/accept_loop.h"
#include "lib/peer_test_support.h"
#include "lib/peer_transport.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "records/exchange.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/wait.h"
#include "text/base64.h"
#include "text/digest.h"

namespace quadrel::client {
namespace {

using core::json::Value;
namespace pd = core::processing_devices;

// Dereferences the parse result without a check, so the text has to be valid JSON; it is meant for
// literals and for texts assembled here.
Value parsed(const std::string& text) { return *core::json::parse(text); }
// A value that cannot be written gives an empty string, so a comparison with the expected text
// fails instead of dereferencing an empty result.
std::string json_text(const Value& value) { return core::json::write(value).value_or(""); }

// The default preferences with one change.
Preferences preferences(void (*change)(Preferences&)) {
  // Each call starts from the defaults again, so successive changes do not add up: a test that
  // sends foreground = false and then capturing = true has only the second one in force.
  Preferences out;
  change(out);
  return out;
}

// Matches the roster entry "desk" of the fixture below in account, device and endpoint. Tests get
// their near misses by changing one of these three fields at a time.
const PeerScope kDesktop{"acc", "desk", "e1"};
const Value kGetStep = parsed(R"({"op":"get","id":"x"})");
const Value kCancelStep = parsed(R"({"op":"cancel","id":"x"})");

// A client online with an account whose roster lists this device and
// three desktops.
class SignedIn : public ::testing::Test {
 protected:
  // The session gets no transport here, so tests that use it as it stands exercise the handlers'
  // bookkeeping without an endpoint. A test that needs the effect on connections sets one itself.
  void SetUp() override {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    auto session = std::make_shared<SessionContext>();
    session->account_id = "acc";
    session->device_id = "self";
    session->endpoint_id = "e0";
    state.session = std::move(session);
    state.session_active = true;
    // The roster is stored as JSON inside the status, and the code under test reads it back from
    // there. The order of the entries matters to tests that index them: 0 is this device, 1
    // "desk", 2 "old" and 3 "phone".
    state.status = parsed(R"({"phase":"online","account_id":"acc","device_id":"self","active":true,"devices":[
      {"id":"self","endpoint_id":"e0","name":"Me","platform":"windows","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true},
      {"id":"desk","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true},
      {"id":"old","endpoint_id":"e2","name":"Old","platform":"macos","revoked":true,"online":true,"sync_enabled":true,"desktop_ai":true},
      {"id":"phone","endpoint_id":"e3","name":"Phone","platform":"android","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true}]})");
    // "old" is approved here although the roster lists it as revoked, so that tests can show the
    // revocation winning over the approval. "phone" is listed but not approved.
    state.approved_peers = {kDesktop, PeerScope{"acc", "old", "e2"}};
  }

  // Reads the roster out of the status anew on each call, under the main lock, so that whatever a
  // test has just changed in the state or preferences counts in the next answer.
  std::string availability(const ProcessingTarget& target) {
    const std::lock_guard lock(client.main);
    const auto roster = core::account_trust::read_account_devices(client.state.status.find("devices"));
    return std::string(pd::availability_text(pd::target_availability(current_identity(client.state, roster), target)));
  }

  // Coroutines such as ask_host_record take this shared pointer, while the handlers take the plain
  // reference below. The reference is initialised from the pointer, so the pointer has to be
  // declared first.
  std::shared_ptr<ClientState> held = std::make_shared<ClientState>();
  ClientState& client = *held;
};

// The table changes one field of the desk's identity at a time: another account gives
// different_account, an unknown device not_listed, and a known device with another endpoint
// identity_changed. The phone and this device itself both give not_desktop.
TEST_F(SignedIn, AvailabilityGivesTheFirstReasonThatApplies) {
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
    // The approvals stay empty from here to the end, so "unpaired" keeps applying. That the
    // answers then turn to background, capturing and keep_on_device shows that these preference
    // reasons are reported ahead of a missing approval.
    client.state.approved_peers.clear();
  }
  EXPECT_EQ(availability(kDesktop), "unpaired");
  handle_preferences(client, preferences([](Preferences& p) { p.foreground = false; }));
  EXPECT_EQ(availability(kDesktop), "background");
  handle_preferences(client, preferences([](Preferences& p) { p.capturing = true; }));
  EXPECT_EQ(availability(kDesktop), "capturing");
  handle_preferences(client, preferences([](Preferences& p) { p.keep_on_device = true; }));
  EXPECT_EQ(availability(kDesktop), "keep_on_device");
}

TEST_F(SignedIn, OnlyApprovedUnrevokedDesktopsOfTheAccountAreSelectable) {
  EXPECT_TRUE(handle_validate_processing_target(client, std::nullopt));
  EXPECT_TRUE(handle_validate_processing_target(client, kDesktop));
  EXPECT_FALSE(handle_validate_processing_target(client, PeerScope{"acc", "old", "e2"}));
  EXPECT_FALSE(handle_validate_processing_target(client, PeerScope{"acc", "self", "e0"}));
  EXPECT_FALSE(handle_validate_processing_target(client, PeerScope{"other", "desk", "e1"}));
  // find returns a pointer, so [0] dereferences it and yields the whole desktops array, not its
  // first entry. The value is copied because the snapshot it points into is a temporary that is
  // gone after this statement.
  const Value status = build_status_snapshot(client).find("status")->find("processing")->find("desktops")[0];
  // This device and the phone are not listed; the revoked desktop is, not selectable.
  EXPECT_EQ(*core::json::write(status, core::json::MemberOrder::Sorted),
            R"([{"availability":"needs_connection","name":"Desk","platform":"linux","selectable":true,)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acc","device_id":"desk","endpoint_id":"e1"}}},)"
            R"({"availability":"revoked","name":"Old","platform":"macos","selectable":false,)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acc","device_id":"old","endpoint_id":"e2"}}}])");
}

// One slot holds the pairing operation. Step 4 takes it and step 5 is refused; an acknowledgement
// frees the slot only if it names the operation's id and the phase has left its pending state,
// after which step 5 is accepted.
TEST_F(SignedIn, PairingWaitsForItsAcknowledgementAfterItFinished) {
  ASSERT_TRUE(handle_pairing(client, 4, kGetStep));
  EXPECT_FALSE(handle_pairing(client, 5, kCancelStep));  // one at a time
  handle_pairing_done(client, 4);                 // still pending: stays
  {
    const std::lock_guard lock(client.main);
    ASSERT_TRUE(client.state.pairing_operation);
    // No pairing task runs to a result here, so the test writes the final phase itself. It is this
    // change that makes the second acknowledgement of id 4 count where the first did not.
    client.state.pairing_operation->set("phase", Value("done"));
  }
  handle_pairing_done(client, 3);  // another id: stays
  {
    const std::lock_guard lock(client.main);
    EXPECT_TRUE(client.state.pairing_operation);
  }
  handle_pairing_done(client, 4);
  EXPECT_TRUE(handle_pairing(client, 5, kGetStep));
  {
    const std::lock_guard lock(client.main);
    client.state.session_active = false;
    // The slot is emptied together with ending the session, so that the refusal of the next get
    // step comes from the inactive session and not from step 5 still occupying the slot.
    client.state.pairing_operation.reset();
  }
  EXPECT_FALSE(handle_pairing(client, 6, kGetStep));
  EXPECT_TRUE(handle_pairing(client, 6, kCancelStep));  // a cancel needs no sync-ready session
}

TEST_F(SignedIn, DeviceAccessChecksThePeerAgainstTheRoster) {
  EXPECT_FALSE(handle_device_access(client, PeerScope{"acc", "self", "e0"}, true));
  EXPECT_FALSE(handle_device_access(client, PeerScope{"acc", "desk", "e9"}, true));
  EXPECT_FALSE(handle_device_access(client, PeerScope{"other", "desk", "e1"}, true));
  // Listed, but the endpoint id is no key: the approval is gone all the same.
  EXPECT_EQ(handle_device_access(client, kDesktop, true).error(), FailureKind::Identity);
  {
    const std::lock_guard lock(client.main);
    // The fixture approved two peers, "desk" and "old". One left means the desk's approval was
    // dropped even though the call itself returned the Identity failure.
    EXPECT_EQ(client.state.approved_peers.size(), 1u);
  }
  // This being accepted also shows that the refused calls above left no access change pending,
  // since a pending one turns the next call away.
  EXPECT_TRUE(handle_device_access(client, kDesktop, false));
  EXPECT_FALSE(handle_device_access(client, kDesktop, false));  // the first is pending
}

// Both successful outcomes leave the desk shown as offline with sync off, and only its revoked
// mark follows the request. A failed change leaves the roster entry as it was and reports the
// Protocol failure as "connection_unavailable".
TEST_F(SignedIn, AFinishedDeviceAccessShowsItsOutcome) {
  struct Case {
    const char* label;
    bool revoked;
    Outcome outcome;
    const char* entry;
    const char* desk;  // the device's entry afterwards
  } cases[] = {
      {"revoked", true, Outcome{},
       R"({"peer":{"account_id":"acc","device_id":"desk","endpoint_id":"e1"},"revoked":true,"phase":"done","error":null})",
       R"({"id":"desk","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":true,"online":false,"sync_enabled":false,"desktop_ai":true})"},
      {"restored", false, Outcome{},
       R"({"peer":{"account_id":"acc","device_id":"desk","endpoint_id":"e1"},"revoked":false,"phase":"done","error":null})",
       R"({"id":"desk","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"online":false,"sync_enabled":false,"desktop_ai":true})"},
      {"failed", true, refuse(FailureKind::Protocol),
       R"({"peer":{"account_id":"acc","device_id":"desk","endpoint_id":"e1"},"revoked":true,"phase":"failed","error":"connection_unavailable"})",
       R"({"id":"desk","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true})"},
  };
  // Copies the status under the lock. The copy serves twice: it restores the starting point of
  // each case, and it gives the phone's entry to compare with afterwards.
  const Value before = [&] {
    const std::lock_guard lock(client.main);
    return client.state.status;
  }();
  for (const Case& c : cases) {
    std::shared_ptr<SessionContext> context;
    {
      const std::lock_guard lock(client.main);
      // A successful case rewrites the desk's entry, so each case starts from the saved status.
      // Without this the "failed" case would see the offline entry left by "restored" and not the
      // untouched one it expects.
      client.state.status = before;
      context = client.state.session;
    }
    finish_device_access(client, *context, kDesktop, c.revoked, c.outcome);
    const std::lock_guard lock(client.main);
    ASSERT_TRUE(client.state.device_access) << c.label;
    EXPECT_EQ(json_text(*client.state.device_access), c.entry) << c.label;
    const Value& devices = *client.state.status.find("devices");
    EXPECT_EQ(json_text(devices.as_array().at(1)), c.desk) << c.label;
    // The other devices keep their state.
    EXPECT_EQ(json_text(devices.as_array().at(3)), json_text(before.find("devices")->as_array().at(3)))
        << c.label;
  }
  // A session that is no longer the client's changes nothing.
  const auto stale = std::make_shared<SessionContext>();
  {
    const std::lock_guard lock(client.main);
    // The last case left its result here. It is cleared so that an entry found after the stale
    // call could only come from that call.
    client.state.device_access.reset();
  }
  // The context passed is another object than the client's current session, which is what makes
  // the finished change stale; the peer and the successful outcome are the same as in the first
  // case.
  finish_device_access(client, *stale, kDesktop, true, Outcome{});
  const std::lock_guard lock(client.main);
  EXPECT_FALSE(client.state.device_access);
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
    client.records.queue.push_back(RecordHostRequest{1, kDesktop, Value::object()});
    // The slot adds 1 when it is called with no answer and 100 when it is called with one. A total
    // of exactly 1 therefore proves a single call without an answer, and rules out both a second
    // call and a real reply.
    client.records.pending[1].slot = [&](std::optional<HostAnswer> answer) { closed += answer ? 100 : 1; };
  }
  const std::uint64_t before = client.generation.load();
  // With the third argument true the reset depends on the fourth being the current generation;
  // before + 5 is not, so nothing happens. The next call passes false and goes through, and its
  // result of before + 1 shows that the refused one did not move the generation.
  const ResetResult stale = reset_session(client, false, true, before + 5);
  EXPECT_FALSE(stale.done);
  const ResetResult reset = reset_session(client, true, false, 0);
  EXPECT_TRUE(reset.done);
  EXPECT_EQ(reset.generation, before + 1);
  EXPECT_EQ(closed, 1);
  const Value snapshot = build_status_snapshot(client);
  EXPECT_TRUE(snapshot.find("session")->is_null());
  EXPECT_EQ(*core::json::write(*snapshot.find("status")->find("phase")), "\"signed_out\"");
  EXPECT_TRUE(snapshot.find("requests")->as_array().empty());
  // Request 1 was pending before the reset, so a late reply from the host finds no waiter and is
  // turned down.
  EXPECT_FALSE(handle_reply(client, 1, HostAnswer{}));
}

TEST_F(SignedIn, ApprovalsChangedWhileSignedInCutOffTheRemovedPeerAtOnce) {
  lib::testing::PeerRuntime peers;
  auto here = peers.bind(1);
  auto there = peers.bind(2);
  for (auto* t : {&here, &there}) lib::set_network_flags(**t, 1U << 8);
  lib::authorize_endpoint(*here, there->endpoint->id());
  lib::authorize_endpoint(*there, here->endpoint->id());
  const std::string desk = lib::endpoint_id_text(there->endpoint->id());
  const std::string phone = quadrel::testing::endpoint_of(7);
  lib::EndpointId phone_key{};
  // The phone is not bound to any endpoint in this test, but authorizing it needs its id as raw
  // key bytes, so the lower-case hex text is decoded first.
  ASSERT_TRUE(core::text::from_hex(phone, phone_key, core::text::HexCase::LowerOnly));
  // The phone stays in the approvals sent later. Authorizing it here lets the test see that its
  // key is withdrawn as well, and not only that of the peer that was removed.
  lib::authorize_endpoint(*here, phone_key);
  std::shared_ptr<SessionContext> context;
  {
    const std::lock_guard lock(client.main);
    context = client.state.session;
    // With a transport in the session, a change of approvals reaches a real endpoint's
    // authorization and its open sessions, which the plain fixture has no means to show.
    context->transport = here;
    client.state.approved_peers = {PeerScope{"acc", "desk", desk}, PeerScope{"acc", "phone", phone}};
  }
  // The desk is connected and syncing when the host stops approving it.
  auto connected = peers.connect(*there, *here);
  // connect returns the connecting side's connection first and the accepting side's second. The
  // desk connected to this device, so this device's session is built on the second one.
  const auto session = lib::testing::leased_session(*here, connected.second, "acc", "self", "desk");
  const std::uint64_t cloud_before = client.cloud_generation.load();
  ASSERT_TRUE(handle_approvals(client, {PeerScope{"acc", "phone", phone}}));

  // Readiness values from kEndedUnauthorized upwards are the ended states, so this accepts any
  // reason for the end. The test of a revoked device further down checks for the exact reason.
  EXPECT_GE(session->readiness.value(), lib::kEndedUnauthorized);
  // Waits on the desk's end of the connection and checks that the close came from the other side,
  // so the cut is visible to the peer and not only in this device's bookkeeping.
  EXPECT_TRUE(peers.run(connected.first->closed()).by_peer);
  {
    const std::lock_guard lock(here->authorization->mutex);
    // Until the host confirms the list again, no peer is admitted.
    EXPECT_TRUE(here->authorization->peers.empty());
    EXPECT_FALSE(here->authorization->flags.sync_allowed);
    EXPECT_FALSE(here->authorization->flags.processing_allowed);
    EXPECT_FALSE(here->authorization->flags.stopped);
  }
  {
    const std::lock_guard lock(client.main);
    EXPECT_TRUE(client.state.approved_peers.empty());
    EXPECT_FALSE(client.state.session_active);
  }
  EXPECT_EQ(client.cloud_generation.load(), cloud_before + 2);  // one for the desk, one for the change

  {
    const std::lock_guard lock(client.main);
    // The session context belongs to the fixture, which outlives this test's runtime. A transport
    // left in it would keep the endpoint alive after the runtime it works on is gone, so it is
    // released before the endpoints are shut down.
    context->transport.reset();
  }
  connected = {};
  peers.run(lib::shutdown_endpoint(here));
  peers.run(lib::shutdown_endpoint(there));
}

// What may change which peers sync makes the session look at every peer's
// sync afresh; the same approvals or preferences again keep what it knew.
TEST_F(SignedIn, CommandsThatChangeWhoSyncsForgetTheIdlePeers) {
  const std::vector<PeerScope> approved = {PeerScope{"acc", "desk", quadrel::testing::endpoint_of(2)}};
  const struct {
    const char* label;
    std::function<void(ClientState&)> command;
    bool forgets;
  } cases[] = {
      {"approvals of another list",
       [](ClientState& c) { EXPECT_TRUE(handle_approvals(c, {PeerScope{"acc", "phone", quadrel::testing::endpoint_of(3)}})); },
       true},
      {"approvals of the list again", [&](ClientState& c) { EXPECT_TRUE(handle_approvals(c, approved)); }, false},
      {"approvals of the list again, in another text",
       [&](ClientState& c) {
         // The upper-case text names the same key, yet it counts as another list: the approvals
         // are compared as text, so the idle bookkeeping is dropped here where the identical list
         // above keeps it.
         EXPECT_TRUE(handle_approvals(c, {PeerScope{"acc", "desk", quadrel::testing::upper_case(approved[0].endpoint_id)}}));
       },
       true},
      {"no approvals", [](ClientState& c) { EXPECT_TRUE(handle_approvals(c, {})); }, true},
      {"refresh", [](ClientState& c) { handle_refresh(c); }, true},
      {"preferences with another desktop processing",
       [](ClientState& c) {
         Preferences next;
         {
           const std::lock_guard lock(c.main);
           next = c.state.preferences;
         }
         // Flipping whatever value is in force guarantees a real change, and copying the other
         // preferences keeps this the only one. The next case sends an unchanged copy as the
         // counterpart.
         next.desktop_available = !next.desktop_available;
         handle_preferences(c, next);
       },
       true},
      {"the same preferences",
       [](ClientState& c) {
         Preferences same;
         {
           const std::lock_guard lock(c.main);
           same = c.state.preferences;
         }
         handle_preferences(c, same);
       },
       false},
  };
  SessionContext& context = *client.state.session;
  for (const auto& c : cases) {
    {
      const std::lock_guard lock(client.main);
      // Some of the commands replace or clear the approvals, so the list is put back before each
      // case. Otherwise "the list again" would be compared with what an earlier case left.
      client.state.approved_peers = approved;
    }
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(context.idle_mutex);
      // The key carries the tracker's current generation, and recording a sync under it leaves one
      // entry. The command then either keeps that entry and the generation, or empties the entries
      // and raises the generation by exactly one.
      const client_idle::SyncKey key{std::string(32, 'a'), std::string(32, 'b'), context.idle.generation};
      client_idle::record_synced(context.idle, approved[0].endpoint_id, key, 1);
      generation = context.idle.generation;
    }
    c.command(client);
    const std::lock_guard lock(context.idle_mutex);
    EXPECT_EQ(context.idle.entries.empty(), c.forgets) << c.label;
    EXPECT_EQ(context.idle.generation, c.forgets ? generation + 1 : generation) << c.label;
  }
}

// The desk's endpoint id as the roster lists it (in lower or upper case)
// against each text the host may name it by: its hex of either case, its
// base32 of either case and another device's id. Every text parses, but
// only the roster's own text names the desk; the open processing channel
// is the desk's under the lower-case text the library writes.
TEST(EndpointTexts, HandlersCompareThePeersTextsByteForByte) {
  lib::testing::PeerRuntime peers;
  auto here = peers.bind(1);
  auto there = peers.bind(2);
  for (auto* t : {&here, &there}) lib::set_network_flags(**t, 1U << 16);
  lib::authorize_endpoint(*here, there->endpoint->id());
  lib::authorize_endpoint(*there, here->endpoint->id());
  const std::string own = lib::endpoint_id_text(here->endpoint->id());
  const std::string desk = lib::endpoint_id_text(there->endpoint->id());
  const std::string other = quadrel::testing::endpoint_of(7);
  auto asked_texts = quadrel::testing::endpoint_texts(desk);
  // Two listings times these four texts plus the other device's id make ten rounds. Each round
  // builds its own ClientState, while the two endpoints are shared by all of them.
  ASSERT_EQ(asked_texts.size(), 4u);
  asked_texts.push_back({"another device's id", other});
  const auto device = [](const std::string& id, const std::string& endpoint, const char* platform) {
    return R"({"id":")" + id + R"(","endpoint_id":")" + endpoint + R"(","name":"N","platform":")" + platform +
           R"(","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true})";
  };
  for (const std::string& listed : {desk, quadrel::testing::upper_case(desk)}) {
    for (const auto& asked : asked_texts) {
      const std::string label =
          std::string(asked.label) + (listed == desk ? ", listed in lower case" : ", listed in upper case");
      // This is the test's whole expectation in one value: plain string equality between the text
      // asked with and the text in the roster, even where both decode to the same key.
      const bool same = asked.text == listed;
      const PeerScope listed_peer{"acc", "desk", listed};
      const PeerScope asked_peer{"acc", "desk", asked.text};
      const auto held = std::make_shared<ClientState>();
      ClientState& client = *held;
      // The approvals come before the session: they are kept as given.
      ASSERT_TRUE(handle_approvals(client, {asked_peer, PeerScope{"acc", "lap", other}})) << label;
      {
        const std::lock_guard lock(client.main);
        EXPECT_EQ(client.state.approved_peers.at(0).endpoint_id, asked.text) << label;
        auto session = std::make_shared<SessionContext>();
        session->account_id = "acc";
        session->device_id = "self";
        session->endpoint_id = own;
        session->generation = client.generation.load();
        client.state.session = std::move(session);
        client.state.session_active = true;
        client.state.status =
            parsed(R"({"phase":"online","account_id":"acc","device_id":"self","active":true,"devices":[)" +
                   device("self", own, "windows") + "," + device("desk", listed, "linux") + "," +
                   device("lap", other, "linux") + "]}");
        client.state.preferences.foreground = true;
        client.state.preferences.sync_enabled = true;
        client.state.preferences.desktop_available = true;
        // At this point the approvals hold the asked text and the roster holds the listed one, so
        // the answer shows whether an approval under another spelling counts for the listed peer.
        EXPECT_EQ(peer_sync_allowed(client.state, listed_peer), same) << label;
        // The approvals now name the desk exactly as the roster does. From here on a refusal can
        // come only from the text of the peer that is passed in, not from a missing approval.
        client.state.approved_peers = {listed_peer, PeerScope{"acc", "lap", other}};
      }
      EXPECT_EQ(bool(handle_validate_processing_target(client, asked_peer)), same) << label;

      // An open outgoing channel to the desk, then the desk chosen by this text.
      auto connected = peers.connect(*here, *there);
      // This device opened the connection, so it takes the first of the pair. The session's
      // purpose is DesktopAi and not sync, because the jobs' channels are processing channels.
      const auto channel = lib::testing::leased_session(*here, connected.first, "acc", "self", "desk", std::nullopt,
                                                        lib::Purpose::DesktopAi);
      // The channel is registered under the jobs' current generation, as if an opening had just
      // finished. The check below makes sure it is really listed, so that its absence later can
      // only come from the change of target.
      client.jobs->finish_open(1, client.jobs->current_generation(), std::make_shared<lib::SessionHold>(channel),
                               peers.context().get_executor());
      ASSERT_EQ(client.jobs->jobs_status().find("channels")->as_array().size(), 1u) << label;
      Preferences next;
      {
        const std::lock_guard lock(client.main);
        next = client.state.preferences;
      }
      next.processing_target = asked_peer;
      handle_preferences(client, next);
      // The comparison here is with the library's lower-case text, not with the roster's. With the
      // roster in upper case and the same upper-case text asked, `same` is true and the target
      // validates, but the channel is still closed because its own text is the lower-case one.
      EXPECT_EQ(client.jobs->jobs_status().find("channels")->as_array().size(), asked.text == desk ? 1u : 0u) << label;

      const Value status = *build_status_snapshot(client).find("status");
      const Value& processing = *status.find("processing");
      EXPECT_EQ(processing.find("target")->find("peer")->find("endpoint_id")->as_string(), asked.text) << label;
      // The snapshot keeps the target in the text it was given, and a spelling that differs from
      // the roster's shows as identity_changed, just as a really different device id would.
      EXPECT_EQ(processing.find("availability")->as_string(), same ? "needs_connection" : "identity_changed") << label;
      const Value& listed_desktop = processing.find("desktops")->as_array().at(0);
      EXPECT_EQ(listed_desktop.find("target")->find("peer")->find("endpoint_id")->as_string(), listed) << label;

      // Withdrawing the desk's access names it by the roster's text only.
      const Outcome access = handle_device_access(client, asked_peer, true);
      EXPECT_EQ(bool(access), same) << label;
      if (!same) EXPECT_EQ(access.error(), FailureKind::Authorization) << label;
      {
        const std::lock_guard lock(client.main);
        const auto& approved = client.state.approved_peers;
        // An accepted withdrawal removes the approval and a refused one leaves it, so the desk is
        // found in the list exactly when the texts differ.
        EXPECT_EQ(std::find(approved.begin(), approved.end(), listed_peer) != approved.end(), !same) << label;
      }
      // The endpoints carry on into the next round while this client does not, so its remaining
      // channel is closed before the client goes.
      client.jobs->close_all_channels();
    }
  }
  peers.run(lib::shutdown_endpoint(here));
  peers.run(lib::shutdown_endpoint(there));
}

// Taking a device's access away withdraws its endpoint at once: its sync
// session ends without waiting for the next roster round. Letting it back
// in touches neither.
TEST(DeviceAccessChange, ARevokedDeviceLosesItsEndpointAndItsSessionsAtOnce) {
  lib::testing::PeerRuntime peers;
  auto here = peers.bind(1);
  auto there = peers.bind(2);
  for (auto* t : {&here, &there}) lib::set_network_flags(**t, 1U << 8);
  lib::authorize_endpoint(*there, here->endpoint->id());
  const std::string own = lib::endpoint_id_text(here->endpoint->id());
  const std::string desk = lib::endpoint_id_text(there->endpoint->id());
  const PeerScope desk_peer{"acc", "desk", desk};
  for (const bool revoked : {true, false}) {
    // The round that revokes takes the peer's key out of the authorization. It is put in again at
    // the start of each round, so that the round that restores access can show that the key stays.
    lib::authorize_endpoint(*here, there->endpoint->id());
    const auto held = std::make_shared<ClientState>();
    ClientState& client = *held;
    {
      const std::lock_guard lock(client.main);
      auto session = std::make_shared<SessionContext>();
      session->account_id = "acc";
      session->device_id = "self";
      session->endpoint_id = own;
      session->generation = client.generation.load();
      // The session holds the same transport the connection below is made on, which is how the
      // handler can reach both the authorization and the open sync session.
      session->transport = here;
      client.state.session = std::move(session);
      client.state.session_active = true;
      client.state.status = parsed(R"({"phase":"online","account_id":"acc","device_id":"self","active":true,)"
                                   R"("devices":[{"id":"desk","endpoint_id":")" +
                                   desk + R"(","name":"N","platform":"linux","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":true}]})");
      client.state.approved_peers = {desk_peer};
    }
    auto connected = peers.connect(*here, *there);
    const auto session = lib::testing::leased_session(*here, connected.first, "acc", "self", "desk");
    ASSERT_TRUE(handle_device_access(client, desk_peer, revoked)) << revoked;
    // Read directly after the handler returns and without waiting: the end of the session has to
    // be part of the call itself and must not be left to a later task.
    EXPECT_EQ(lib::peer_session_ended(*session), revoked) << revoked;
    if (revoked) EXPECT_EQ(session->readiness.value(), lib::kEndedUnauthorized);
    const std::lock_guard lock(here->authorization->mutex);
    EXPECT_EQ(here->authorization->peers.count(there->endpoint->id()), revoked ? 0u : 1u) << revoked;
  }
  peers.run(lib::shutdown_endpoint(here));
  peers.run(lib::shutdown_endpoint(there));
}

TEST(Client, SessionSavedClearsOnlyTheMatchingSave) {
  ClientState client;
  int signalled = 0;
  {
    const std::lock_guard lock(client.main);
    // Save 3 is waiting. Acknowledging 2 leaves it in the snapshot, the first acknowledgement of 3
    // removes it and runs the callback, and the second finds nothing to signal, so the counter
    // ends at 1.
    client.state.pending_save = PendingSessionSave{3, {}, [&] { ++signalled; }};
  }
  handle_session_saved(client, 2);
  EXPECT_FALSE(build_status_snapshot(client).find("session")->is_null());
  handle_session_saved(client, 3);
  handle_session_saved(client, 3);
  EXPECT_TRUE(build_status_snapshot(client).find("session")->is_null());
  EXPECT_EQ(signalled, 1);
}

TEST(Client, HostRequestsLeaveTheirQueueTwoAPoll) {
  ClientState client;
  // Building a snapshot is not a plain read: it takes up to two requests out of the queue. Five
  // therefore leave as 2, 2, 1 and 0, and two readers polling the same client would take requests
  // from each other.
  for (std::uint64_t id = 1; id <= 5; ++id) client.records.queue.push_back(RecordHostRequest{id, kDesktop, Value::object()});
  std::vector<std::size_t> sizes;
  for (int poll = 0; poll < 4; ++poll) sizes.push_back(build_status_snapshot(client).find("requests")->as_array().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
}

TEST(Client, BackgroundWindowOpensOnlyInTheBackground) {
  auto held = std::make_shared<ClientState>();
  ClientState& client = *held;
  std::vector<std::int64_t> delays;
  // The starter only notes the delay and never runs the task, so a window stays open until the
  // test ends it by hand. The number of noted delays also shows that the call in the foreground
  // scheduled nothing.
  set_task_starter([&](std::function<void()>, std::int64_t delay) { delays.push_back(delay); });
  handle_background_sync(client, 600000);  // in the foreground: no window
  EXPECT_FALSE(client.state.background_until_ms);
  handle_preferences(client, preferences([](Preferences& p) { p.foreground = false; }));
  handle_background_sync(client, 600000);
  ASSERT_TRUE(client.state.background_until_ms);
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_LE(delays[0], kMaxBackgroundWindowMs);
  // 600000 ms were asked for and the window is cut to the maximum. The second of tolerance covers
  // the real time that passes between working out the deadline and the delay, since this test does
  // not replace the clock.
  EXPECT_GT(delays[0], kMaxBackgroundWindowMs - 1000);
  // The end is given the deadline of the window it belongs to, taken from the state, instead of
  // running through the starter.
  end_background_window(client, *client.state.background_until_ms);
  EXPECT_FALSE(client.state.background_until_ms);
  handle_background_sync(client, 90000);
  handle_background_sync(client, 0);  // ends the window
  EXPECT_FALSE(client.state.background_until_ms);
  // The starter captures the local `delays` by reference, so it has to be removed before this
  // function returns; a later use would write to a vector that no longer exists.
  set_task_starter(nullptr);
}

TEST(Client, RevisionsCountUpAndStopAtTheLargestValue) {
  ClientState client;
  // A counter that is not in the status yet counts as 0, so the first change writes 1. The second
  // argument is the session generation the change belongs to, which is 0 for a new client.
  bump_records_revision(client, 0);
  EXPECT_EQ(client.state.status.find("records_revision")->to_u64(), 1u);
  // One more step from the largest 64-bit value would wrap to 0 and look like an old revision, so
  // the counter has to stay where it is.
  client.state.status.set("sync_revision", Value(std::numeric_limits<std::uint64_t>::max()));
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
  // Seventeen reports are one more than fit. The front of the list is still id 1 afterwards, so
  // the surplus report is turned away and the oldest one is not pushed out.
  for (std::uint64_t id = 1; id <= 17; ++id) report_processing_failure(client, id, FailureKind::Deferred);
  const Value first = client.jobs->jobs_status();
  const auto& replies = first.find("replies")->as_array();
  ASSERT_EQ(replies.size(), jobs::kMaxReplies);
  EXPECT_EQ(*core::json::write(replies.front(), core::json::MemberOrder::Sorted), R"({"error":"deferred","id":1})");
  EXPECT_TRUE(client.jobs->jobs_status().find("replies")->as_array().empty());  // handed out once

  // The generation is read before the reset on purpose: a reply posted under it stands for work
  // that was started in the old session and finishes in the new one, and it must not reach the new
  // host.
  const std::uint64_t before = client.jobs->current_generation();
  (void)reset_session(client, false, false, 0);
  client.jobs->post_reply(before, jobs::error_reply(9, FailureKind::Closed));  // work of the old session
  EXPECT_TRUE(client.jobs->jobs_status().find("replies")->as_array().empty());
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

// The signed-in client asks the host about records on a runtime whose
// monotonic clock the test moves.
class HostRecords : public SignedIn {
 protected:
  HostRecords() : clock_([this] { return now_ms.load(); }) {}
  // Whatever still waits ends with the session.
  ~HostRecords() override { (void)reset_session(client, false, false, 0); }

  // Starts the request on the runtime and returns at once, so the request becomes pending a little
  // later. Tests wait with pending_reaches before they poll or move the clock. The limit is
  // measured on the test's clock and does not run out by itself.
  std::future<HostAnswer> ask(const PeerScope& peer, std::string command = R"({"action":"flush"})",
                              std::int64_t limit_ms = kHostRequestWaitMs) {
    return asio::co_spawn(asio::make_strand(runtime.executor()),
                          ask_host_record(held, client.generation.load(), peer, parsed(command), limit_ms),
                          asio::use_future);
  }
  // The request ids the next poll hands the host.
  std::vector<std::uint64_t> polled_ids() {
    std::vector<std::uint64_t> ids;
    const Value polled = build_status_snapshot(client);
    for (const Value& entry : polled.find("requests")->as_array()) {
      ids.push_back(*entry.find("id")->to_u64());
    }
    return ids;
  }
  std::size_t pending() {
    const std::lock_guard lock(client.records.mutex);
    return client.records.pending.size();
  }
  // Waits (real time, bounded) until `count` requests are pending.
  bool pending_reaches(std::size_t count) {
    return quadrel::testing::wait_until([&] { return pending() == count; });
  }
  static HostAnswer answered(const std::string& reply) { return HostAnswer(HostAnswer::Kind::Answered, parsed(reply)); }
  std::optional<std::uint64_t> records_revision() {
    const std::lock_guard lock(client.main);
    const Value* revision = client.state.status.find("records_revision");
    return revision != nullptr ? revision->to_u64() : std::nullopt;
  }

  // Declared before the clock override that reads it and before the runtime whose tasks ask for
  // the time. Members are destroyed in reverse order, so the value outlives both of them.
  std::atomic<std::int64_t> now_ms{1000000};
  core::platform::testing::ScopedMonotonicClock clock_;
  quadrel::testing::Runtime runtime;
};

// The five seconds are real time and only bound the failure case. The test's clock stands still
// meanwhile, so a future that gets ready did not do so by timing out.
bool ready(std::future<HostAnswer>& answer) {
  return answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// A flush needs sync switched on, an active session, an approved and unrevoked peer with the right
// endpoint, and the foreground or an open background window. A "shared" request needs no approval,
// but a background window is not enough for it.
TEST_F(HostRecords, TheSyncGateAndThePeerTestComeBeforeAnIdIsTaken) {
  const PeerScope revoked{"acc", "old", "e2"};
  const PeerScope unapproved{"acc", "phone", "e3"};
  const PeerScope other_endpoint{"acc", "desk", "e9"};
  const struct {
    std::string label;
    void (*change)(Preferences&);
    bool active;
    bool window;
    PeerScope peer;
    std::string command;
    bool allowed;
  } cases[] = {
      {"foreground", [](Preferences&) {}, true, false, kDesktop, R"({"action":"flush"})", true},
      {"sync off", [](Preferences& p) { p.sync_enabled = false; }, true, false, kDesktop, R"({"action":"flush"})", false},
      {"kept on device", [](Preferences& p) { p.keep_on_device = true; }, true, false, kDesktop, R"({"action":"flush"})", false},
      {"capturing", [](Preferences& p) { p.capturing = true; }, true, false, kDesktop, R"({"action":"flush"})", false},
      {"inactive", [](Preferences&) {}, false, false, kDesktop, R"({"action":"flush"})", false},
      {"background", [](Preferences& p) { p.foreground = false; }, true, false, kDesktop, R"({"action":"flush"})", false},
      {"background window", [](Preferences& p) { p.foreground = false; }, true, true, kDesktop, R"({"action":"flush"})", true},
      {"revoked in the roster", [](Preferences&) {}, true, false, revoked, R"({"action":"flush"})", false},
      {"not approved", [](Preferences&) {}, true, false, unapproved, R"({"action":"flush"})", false},
      {"another endpoint", [](Preferences&) {}, true, false, other_endpoint, R"({"action":"flush"})", false},
      {"shared, unapproved", [](Preferences&) {}, true, false, unapproved, R"({"action":"shared"})", true},
      {"shared in the window", [](Preferences& p) { p.foreground = false; }, true, true, unapproved,
       R"({"action":"shared"})", false},
  };
  for (const auto& c : cases) {
    std::uint64_t last_id = 0;
    {
      const std::lock_guard lock(client.main);
      client.state.preferences = preferences(c.change);
      client.state.session_active = c.active;
      client.state.background_until_ms.reset();
      // The deadline lies one second ahead on the test's clock, which does not move during this
      // test, so the window cannot close while a case runs.
      if (c.window) client.state.background_until_ms = now_ms.load() + 1000;
      // The id counter goes on across the cases, so each one compares with the value before it. An
      // allowed request takes last_id + 1; a refused one must leave the counter alone and put
      // nothing in the queue.
      last_id = client.records.last_id;
    }
    auto answer = ask(c.peer, c.command);
    if (c.allowed) {
      ASSERT_TRUE(pending_reaches(1)) << c.label;
      EXPECT_EQ(polled_ids(), std::vector<std::uint64_t>{last_id + 1}) << c.label;
      EXPECT_TRUE(handle_reply(client, last_id + 1, answered(R"({"result":"ack"})"))) << c.label;
      ASSERT_TRUE(ready(answer)) << c.label;
      EXPECT_EQ(answer.get().kind, HostAnswer::Kind::Answered) << c.label;
    } else {
      ASSERT_TRUE(ready(answer)) << c.label;
      EXPECT_EQ(answer.get().kind, HostAnswer::Kind::Deferred) << c.label;
      EXPECT_EQ(client.records.last_id, last_id) << c.label;
      EXPECT_TRUE(polled_ids().empty()) << c.label;
    }
  }
}

// The revision moves only for a project step that reports more and for a cloud apply. Over the
// seven cases it reads 1, 1, 2, 2, 2, 2, 2: a finished project step, a cloud status, a flush and
// both refusals leave it where it is.
TEST_F(HostRecords, TheHostsAnswerReachesItsWaiterAndRecordChangesAreCounted) {
  const struct {
    std::string command;
    std::optional<std::string> reply;  // none: the host's refusal below
    HostAnswer::Kind refusal;
    HostAnswer::Kind kind;
    std::uint64_t revision_step;
  } cases[] = {
      {R"({"action":"project"})", R"({"result":"step","more":true})", {}, HostAnswer::Kind::Answered, 1},
      {R"({"action":"project"})", R"({"result":"step","more":false})", {}, HostAnswer::Kind::Answered, 0},
      {R"({"action":"cloud","command":{"action":"apply"}})", R"({"result":"cloud","reply":{}})", {},
       HostAnswer::Kind::Answered, 1},
      {R"({"action":"cloud","command":{"action":"status"}})", R"({"result":"cloud","reply":{}})", {},
       HostAnswer::Kind::Answered, 0},
      {R"({"action":"flush"})", R"({"result":"step","more":true})", {}, HostAnswer::Kind::Answered, 0},
      {R"({"action":"project"})", std::nullopt, HostAnswer::Kind::Deferred, HostAnswer::Kind::Deferred, 0},
      {R"({"action":"project"})", std::nullopt, HostAnswer::Kind::Rejected, HostAnswer::Kind::Rejected, 0},
  };
  std::uint64_t revision = 0;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    auto answer = ask(kDesktop, c.command);
    ASSERT_TRUE(pending_reaches(1)) << c.command;
    const Value polled = build_status_snapshot(client);
    const Value& request = polled.find("requests")->as_array().at(0);
    EXPECT_EQ(*request.find("id")->to_u64(), ++id) << "ids grow and are never reused";
    EXPECT_EQ(*core::json::write(*request.find("peer")), R"({"account_id":"acc","device_id":"desk","endpoint_id":"e1"})");
    EXPECT_EQ(*core::json::write(*request.find("command")), *core::json::write(parsed(c.command)));
    // A case either has a reply text, given as an answer, or none, and then its refusal kind goes
    // back with an empty value. The waiter has to receive the same kind in both situations.
    HostAnswer given = c.reply ? answered(*c.reply) : HostAnswer(c.refusal, Value());
    EXPECT_TRUE(handle_reply(client, id, std::move(given)));
    ASSERT_TRUE(ready(answer));
    EXPECT_EQ(answer.get().kind, c.kind) << c.command;
    revision += c.revision_step;
    EXPECT_EQ(records_revision().value_or(0), revision) << c.command;
    EXPECT_FALSE(handle_reply(client, id, answered(R"({"result":"ack"})"))) << "answered once";
  }
}

// The clock stands still while all eight are asked, so they share one deadline and run out
// together. The ninth is deferred at once and takes no id, which is why the last id remains 8.
TEST_F(HostRecords, EightRequestsWaitAtMostAndEachIsForgottenAfterTwentySeconds) {
  std::vector<std::future<HostAnswer>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(ask(kDesktop));
  ASSERT_TRUE(pending_reaches(8));
  auto ninth = ask(kDesktop);
  ASSERT_TRUE(ready(ninth));
  EXPECT_EQ(ninth.get().kind, HostAnswer::Kind::Deferred);
  EXPECT_EQ(client.records.last_id, 8u);

  EXPECT_EQ(polled_ids(), (std::vector<std::uint64_t>{1, 2}));
  now_ms += kHostRequestWaitMs - 1;
  // One millisecond before the limit nothing may have happened. The wait is in real time, to give
  // the runtime a chance to do the wrong thing before the last millisecond is added.
  EXPECT_EQ(waiting[0].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  now_ms += 1;
  for (auto& answer : waiting) {
    ASSERT_TRUE(ready(answer));
    EXPECT_EQ(answer.get().kind, HostAnswer::Kind::Deferred);
  }
  EXPECT_EQ(pending(), 0u);
  // Only ids 1 and 2 had been handed out; the other six were still queued. When their waiters time
  // out they have to leave the queue too, or the host would be asked for work nobody waits for.
  EXPECT_TRUE(polled_ids().empty()) << "the queued ones went with their waiters";
  EXPECT_FALSE(handle_reply(client, 1, answered(R"({"result":"ack"})")));
}

TEST_F(HostRecords, AWaiterThatGivesUpOrLosesItsPeerLeavesNothingBehind) {
  // A caller's own shorter limit: gone before the host polled.
  auto given_up = ask(kDesktop, R"({"action":"change_hint"})", 1000);
  ASSERT_TRUE(pending_reaches(1));
  now_ms += 1000;
  ASSERT_TRUE(ready(given_up));
  EXPECT_EQ(given_up.get().kind, HostAnswer::Kind::Deferred);
  EXPECT_TRUE(polled_ids().empty());

  // Dropping a peer's requests answers its waiters at once, and only its.
  const PeerScope shared_peer{"other", "dev", "e7"};
  auto of_peer = ask(kDesktop);
  auto of_other = ask(shared_peer, R"({"action":"shared"})");
  ASSERT_TRUE(pending_reaches(2));
  {
    const std::lock_guard lock(client.records.mutex);
    // The function is handed only the map of pending requests, so the caller holds the records
    // mutex around it.
    drop_peer_requests(client.records.pending, kDesktop);
  }
  ASSERT_TRUE(ready(of_peer));
  EXPECT_EQ(of_peer.get().kind, HostAnswer::Kind::Deferred);
  EXPECT_EQ(pending(), 1u);
  // The other request stays pending and unanswered, although it was asked next to the dropped one.
  // It belongs to a peer of another account, and only the reset below ends it.
  EXPECT_EQ(of_other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (void)reset_session(client, false, false, 0);
  ASSERT_TRUE(ready(of_other));
  EXPECT_EQ(of_other.get().kind, HostAnswer::Kind::Deferred);
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

TEST(SessionLoop, InactiveAnswersBackOffFromFifteenSecondsToFiveMinutes) {
  ClientState::State state;
  EXPECT_EQ(round_wait_ms(state), kPresenceDelayMs);
  // Counts 0 and 1 both wait 15 seconds, and each further count doubles that: 30, 60, 120, 240.
  // Count 6 would give 480 and is cut to 300, where it stays.
  const std::int64_t expected_s[] = {15, 15, 30, 60, 120, 240, 300, 300};
  for (std::uint32_t count = 0; count < 8; ++count) {
    state.account_inactive_seen = true;
    state.inactive_count = count;
    EXPECT_EQ(round_wait_ms(state), expected_s[count] * 1000) << count;
  }
  // The largest count checks that the doubling is bounded before it is worked out; a plain shift
  // or product with this count would overflow instead of giving the five minutes.
  state.inactive_count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(round_wait_ms(state), 300000);
  // The count is still at its largest value here. The flag alone decides between the two waits, so
  // clearing it brings the normal delay back at once.
  state.account_inactive_seen = false;
  EXPECT_EQ(round_wait_ms(state), kPresenceDelayMs);
}

TEST(SessionLoop, TheSyncPeerFilterDropsUnlistedAndIdlePeers) {
  const std::string token(32, 'a');
  const std::string peer_token(32, 'b');
  std::vector<core::account_trust::AccountDevice> roster(3);
  roster[0].id = "one";
  roster[0].endpoint_id = "e1";
  roster[0].sync_token = peer_token;
  roster[1].id = "two";
  roster[1].endpoint_id = "e2";
  roster[1].sync_token = peer_token;
  roster[2].id = "three";
  roster[2].endpoint_id = "e3";
  client_idle::IdleTracker store;
  // Only "two" has a recorded sync, under the same pair of tokens that the filter is asked with,
  // so it alone counts as idle. "three" has no sync token and no record, and it is kept in all
  // three calls.
  client_idle::record_synced(store, "e2", client_idle::sync_key(store, client_idle::LocalToken{token, false}, peer_token),
                             1000);
  const std::vector<std::string> peers = {"one", "gone", "two", "three"};
  const client_idle::LocalToken local{token, false};
  EXPECT_EQ(filter_sync_peers(store, peers, roster, local, true, 2000),
            (std::vector<std::string>{"one", "three"}));
  // "gone" is not in the roster and is dropped in every call. "two" is dropped only in the first:
  // it comes back when the fifth argument is false, and also when the second member of the local
  // token is true.
  EXPECT_EQ(filter_sync_peers(store, peers, roster, local, false, 2000),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(filter_sync_peers(store, peers, roster, client_idle::LocalToken{token, true}, true, 2000),
            (std::vector<std::string>{"one", "two", "three"}));
}

// A peer's record-sync session arriving on the endpoint.
class IncomingSync : public HostRecords {
 protected:
  IncomingSync() {
    lib::LeaseIdentity identity;
    identity.account_id = "acc";
    identity.peer_device_id = "desk";
    identity.purpose = lib::Purpose::Sync;
    lib::EndpointId peer{};
    peer.fill(5);
    // Built by hand with a null connection and a lease tracker that knows only the identity, so
    // the tests can follow what happens around an exchange without one ever reaching the wire.
    peer_session = std::make_shared<lib::PeerSession>(peer, nullptr, std::nullopt, now_ms.load(),
                                                      std::make_shared<lib::Authorization>(),
                                                      lib::LeaseTracker(identity));
  }
  void SetUp() override {
    HostRecords::SetUp();
    // The base SetUp creates the session, so it has to run first. The extra reference lets tests
    // look at the session's permit and idle bookkeeping without going through the client.
    context = client.state.session;
  }
  // The hold on the session is moved into the coroutine and the test keeps none, so what happens
  // to the session afterwards is decided by the task alone.
  std::future<void> arrive() {
    auto guard = std::make_shared<lib::SessionHold>(peer_session);
    return asio::co_spawn(asio::make_strand(runtime.executor()), run_incoming_sync(held, context, std::move(guard)),
                          asio::use_future);
  }
  // An empty text stands for a peer with no entry at all, which is how a test tells "nothing was
  // shown" from a state such as "waiting".
  std::string peer_state() {
    const std::lock_guard lock(client.main);
    const Value* peers = client.state.status.find("peers");
    const Value* state = peers != nullptr ? peers->find("desk") : nullptr;
    return state != nullptr ? state->as_string() : "";
  }
  bool ended() const { return peer_session->readiness.value() >= lib::kEndedUnauthorized; }
  bool state_reaches(const std::string& expected) {
    return quadrel::testing::wait_until([&] { return peer_state() == expected; });
  }

  std::shared_ptr<lib::PeerSession> peer_session;
  std::shared_ptr<SessionContext> context;
};

TEST_F(IncomingSync, AnExchangeOnAnUnusableSessionLeavesThePeerWaitingAndTheConnectionEndsAfterFiveSeconds) {
  // The session holds no lease: the exchange fails its start check.
  auto task = arrive();
  ASSERT_TRUE(state_reaches("waiting"));
  {
    const std::lock_guard lock(client.main);
    EXPECT_EQ(client.state.status.find("sync_revision"), nullptr);  // the exchange failed
  }
  {
    const std::lock_guard lock(context->idle_mutex);
    // The idle bookkeeping is kept under the text of the key the peer proved, here the one filled
    // by the fixture, and not under its device id "desk", which the status uses.
    EXPECT_TRUE(context->idle.unsettled.contains(lib::endpoint_id_text(peer_session->peer_id())));
  }
  EXPECT_EQ(task.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(ended());
  // The failed take shows that the linger still occupies the session's one sync permit, so no
  // other sync can start until the connection is gone.
  EXPECT_FALSE(context->sync_permit.try_take()) << "held while the connection lingers";
  now_ms += kIncomingLingerMs;
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(context->sync_permit.try_take()) << "given back";
}

// The peer synced cleanly a moment ago, yet a failed exchange lets no
// cloud maintenance follow.
TEST_F(IncomingSync, AFailedExchangeLetsNoCloudMaintenanceFollow) {
  // The library's runtime, which a maintenance task runs on, comes with
  // the first transport.
  quadrel_transport_close(quadrel::testing::create());
  ASSERT_TRUE(runtime_executor());
  {
    const std::lock_guard lock(client.cloud_state.lock);
    client.cloud_state.state.sync_peers["desk"].last_direct_sync = core::platform::monotonic_ns();
  }
  // The session holds no lease: the exchange fails its start check.
  auto task = arrive();
  ASSERT_TRUE(state_reaches("waiting"));
  now_ms += kIncomingLingerMs;
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::lock_guard lock(client.cloud_state.lock);
  // An entry here would mean that the next maintenance had been scheduled. The recent direct sync
  // set above would have made it due, so its absence comes from the failed exchange.
  EXPECT_FALSE(client.cloud_state.state.next_maintenance.contains("desk"));
}

TEST_F(IncomingSync, APeerThatEndsItsSessionIsNotWaitedFor) {
  auto task = arrive();
  ASSERT_TRUE(state_reaches("waiting"));
  lib::end_session(*peer_session, lib::kEndedClosed);
  // The test's clock has not moved, so the linger cannot have run out. The task can only have
  // finished because it noticed the end of the session.
  EXPECT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(IncomingSync, AConnectionWithoutAFreePermitIsClosedAndShowsNothing) {
  // The local variable keeps the permit taken until the test ends, so the arriving session finds
  // none. It is then closed without waiting out the linger, and no state is written for the peer.
  auto permit = context->sync_permit.try_take();
  ASSERT_TRUE(permit);
  auto task = arrive();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(ended());
  EXPECT_EQ(peer_state(), "");
}

// Takes both arguments by value because it is a coroutine: its frame keeps the copies, while
// references to the caller's objects could dangle by the time it runs.
asio::awaitable<records::HostReply> instant_peer_host(std::string content, Value command) {
  co_return quadrel::testing::instant_record_reply(command, content);
}

// This device's host on a thread of its own: answers every record request
// the poll lists as an instant host holding nothing, except those of the
// action `failing`, answered as `failure`; notes the records it is told to
// advance to.
class PollingHost {
 public:
  // Starts answering as soon as it is constructed. Nothing else should take snapshots of the same
  // client while it runs, as they would take requests out of the queue that this thread then never
  // sees.
  explicit PollingHost(ClientState& client, std::string failing = "",
                       HostAnswer::Kind failure = HostAnswer::Kind::Deferred)
      : client_(client),
        failing_(std::move(failing)),
        failure_(failure),
        thread_([this] { answer_until_stopped(); }) {}
  ~PollingHost() { (void)stop(); }
  PollingHost(const PollingHost&) = delete;
  PollingHost& operator=(const PollingHost&) = delete;

  // Stops answering; the records advanced to, in order.
  std::vector<std::string> stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return advanced_;
  }

 private:
  void answer_until_stopped() {
    while (!stopping_.load()) {
      const Value polled = build_status_snapshot(client_);
      for (const Value& entry : polled.find("requests")->as_array()) {
        const Value& command = *entry.find("command");
        const std::string action = command.find("action")->as_string();
        if (action == "advance") advanced_.push_back(command.find("id")->as_string());
        HostAnswer answer(HostAnswer::Kind::Answered, quadrel::testing::instant_record_reply(command, ""));
        if (action == failing_) answer = HostAnswer(failure_, Value());
        // The result is not looked at, so a request whose waiter has ended in the meantime does
        // not fail the test.
        handle_reply(client_, *entry.find("id")->to_u64(), std::move(answer));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ClientState& client_;
  const std::string failing_;
  const HostAnswer::Kind failure_;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> advanced_;
  // Declared last, so that the flag, the notes and the other members exist before the thread
  // starts using them.
  std::thread thread_;
};

TEST_F(IncomingSync, APeersRecordsArePulledThroughTheHostsRequestsAndOnlyAWholeExchangeSettlesThePeer) {
  lib::testing::PeerRuntime peers;
  auto here = peers.bind(1);
  auto there = peers.bind(2);
  for (auto* t : {&here, &there}) lib::set_network_flags(**t, 1U << 8);
  lib::authorize_endpoint(*here, there->endpoint->id());
  lib::authorize_endpoint(*there, here->endpoint->id());
  // The peer is this account's "desk", approved, with its real endpoint.
  const std::string endpoint = lib::endpoint_id_text(there->endpoint->id());
  {
    const std::lock_guard lock(client.main);
    Value& devices = *client.state.status.find("devices");
    // Puts the real endpoint into the desk's roster entry at index 1. The session's proven key,
    // the roster and the approval added below then all name the same peer.
    devices.as_array()[1].set("endpoint_id", Value(endpoint));
    client.state.approved_peers.push_back(PeerScope{"acc", "desk", endpoint});
  }
  const std::string content(40000, 'n');
  const records::RecordHost peer_host = [content](const Value& command) { return instant_peer_host(content, command); };
  // This side pulls second and so runs the cloud steps; a host that refuses
  // its cloud links leaves the exchange done but incomplete.
  const struct {
    const char* name;
    std::string refused;
    bool unsettled;
  } cases[] = {
      {"every step done", "", false},
      {"the host refuses its cloud links", "cloud", true},
  };
  // Kept outside the loop so that they can be released explicitly before the endpoints are shut
  // down; each round replaces what the previous one left.
  std::pair<std::shared_ptr<lib::quic::Connection>, std::shared_ptr<lib::quic::Connection>> connected;
  std::shared_ptr<lib::PeerSession> theirs;
  for (const auto& c : cases) {
    connected = peers.connect(*there, *here);
    theirs = lib::testing::leased_session(*there, connected.first, "acc", "desk", "self");
    // Replaces the fixture's session without a lease by a real one on the accepted side. arrive
    // reads the member when it is called, so this has to come first.
    peer_session = lib::testing::leased_session(*here, connected.second, "acc", "self", "desk");
    {
      const std::lock_guard lock(client.main);
      // The first round leaves "synced" behind. Without clearing it the wait of the second round
      // would succeed at once, before that round's exchange has finished.
      if (Value* states = client.state.status.find("peers")) states->as_object().clear();
    }
    PollingHost host(client, c.refused, HostAnswer::Kind::Rejected);
    auto task = arrive();
    // The last argument lets the peer pull first, which leaves this device pulling second. The
    // peer's side runs on its own runtime while the arriving task and the polling host work in
    // parallel.
    const auto pulled_there = peers.run(records::run_sync_exchange(theirs, peer_host, true));
    EXPECT_TRUE(pulled_there) << c.name;
    // This side settles its host after the peer's exchange ended.
    EXPECT_TRUE(state_reaches("synced")) << c.name;
    lib::end_session(*theirs, lib::kEndedClosed);
    // The clock moves past the linger however late the task starts it.
    const bool ended_task = quadrel::testing::wait_until([&] {
      now_ms += kIncomingLingerMs;
      return task.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    });
    ASSERT_TRUE(ended_task) << c.name;
    // One "note" means that the single record was pulled and advanced to exactly once. It holds in
    // the round with refused cloud links too, where the peer ends as "synced" and yet stays marked
    // unsettled.
    EXPECT_EQ(host.stop(), std::vector<std::string>{"note"}) << c.name;
    const std::lock_guard lock(context->idle_mutex);
    EXPECT_EQ(context->idle.unsettled.contains(endpoint), c.unsettled) << c.name;
  }
  // Nothing of the endpoints outlives their runtime.
  peer_session.reset();
  theirs.reset();
  connected = {};
  peers.run(lib::shutdown_endpoint(here));
  peers.run(lib::shutdown_endpoint(there));
}

// This device (device 1 of the account) opens a sync connection to device
// 2 through an introduction of the scripted service; the peer's accept loop
// runs its side of the exchange with an instant host holding one record of
// 40000 bytes, or failing "storage" at one action.
class OutgoingSync : public HostRecords {
 protected:
  // Each introduction of this fixture has the same id, and an id stays taken until its deadline.
  // Tests that sync more than once therefore move the clock by 20000 ms, past the 10000 ms that
  // the reply allows for connecting.
  static constexpr const char* kIntroduction = "0f8fad5b-d9cb-469f-a165-70867728950e";

  OutgoingSync() {
    here_ = peers_.bind(1);
    there_ = peers_.bind(2);
    for (auto* t : {&here_, &there_}) lib::set_network_flags(**t, 1U << 8);
    lib::authorize_endpoint(*here_, there_->endpoint->id());
    lib::authorize_endpoint(*there_, here_->endpoint->id());
    peer_endpoint_ = lib::endpoint_id_text(there_->endpoint->id());
    service_.on("POST", "/v1/introductions",
                [this](const quadrel::testing::ServiceRequest&) { return introduction_reply(true); });
    const std::string base = std::string("/v1/introductions/") + kIntroduction;
    // Both devices ask the same address and have to be told about each other, so the reply depends
    // on whose token the request carries.
    service_.on("GET", base, [this](const quadrel::testing::ServiceRequest& r) {
      return introduction_reply(!from_peer(r));
    });
    // The claim hands out the lease token and the later lease calls do not; otherwise both get the
    // same text, written from the asking side's point of view.
    service_.on("POST", base + "/claim", [](const quadrel::testing::ServiceRequest& r) {
      return quadrel::testing::ServiceReply(200, lease_text(!from_peer(r), true));
    });
    service_.on("POST", base + "/lease", [](const quadrel::testing::ServiceRequest& r) {
      return quadrel::testing::ServiceReply(200, lease_text(!from_peer(r), false));
    });
  }
  ~OutgoingSync() override {
    // The order matters from here on: the accept loop is told to stop, the peer's sessions are let
    // go, its endpoint is shut down, and only then is the loop waited for. This device's endpoint
    // follows, then the client's own references.
    running_ = false;
    {
      const std::lock_guard lock(served_mutex_);
      served_guards_.clear();
    }
    peers_.run(lib::shutdown_endpoint(there_));
    // The clock moves the accept loop past its pause after the failed step.
    EXPECT_TRUE(quadrel::testing::wait_until([this] {
      // The clock is moved again on each check because the loop may begin its pause only after an
      // earlier step; a single jump could come too early and leave it waiting.
      now_ms += 1000;
      return loop_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    peers_.run(lib::shutdown_endpoint(here_));
    // Nothing of the endpoints or the account client outlives their runtime.
    (void)reset_session(client, false, false, 0);
    context_.reset();
    // A reset shuts the session's endpoint down in a task of the library's
    // runtime, where a test made one: that task lets the endpoint go before
    // the endpoint's own runtime goes.
    for (const auto* transport : {&here_, &there_}) {
      // A count of one means that only the fixture's own pointer is left, so releasing it below
      // destroys the transport while its runtime still exists.
      EXPECT_TRUE(quadrel::testing::wait_until([transport] { return transport->use_count() == 1; }));
    }
    here_.reset();
    there_.reset();
  }

  void SetUp() override {
    HostRecords::SetUp();
    {
      const std::lock_guard lock(client.main);
      context_ = client.state.session;
      // Overwrites the short ids of the base fixture with those the scripted service puts into its
      // introductions and leases. Session, roster and approvals all have to switch together, since
      // they are checked against each other.
      context_->account_id = quadrel::testing::kAccountId;
      context_->device_id = device_uuid(1);
      context_->endpoint_id = lib::endpoint_id_text(here_->endpoint->id());
      context_->account = client_of(*here_, 1, kOwnToken);
      context_->transport = here_;
      client.state.status = parsed(std::string(R"({"phase":"online","account_id":")") +
                                   quadrel::testing::kAccountId + R"(","device_id":")" + device_uuid(1) +
                                   R"(","active":true,"devices":[)" + device_entry(1, context_->endpoint_id) + "," +
                                   device_entry(2, peer_endpoint_) + "]}");
      client.state.approved_peers = {PeerScope{quadrel::testing::kAccountId, device_uuid(2), peer_endpoint_}};
    }
    lib::AcceptContext accepting{there_, client_of(*there_, 2, kPeerToken), [this] { return running_.load(); },
                                 [this](lib::SessionGuard guard) { serve(std::move(guard)); }};
    // The peer accepts connections from here on, and each accepted session is passed to serve. The
    // future is kept so that the destructor can wait for the loop to end.
    loop_ = peers_.spawn(lib::accept_incoming(std::move(accepting)));
  }

  static std::string device_uuid(unsigned n) { return quadrel::testing::device_uuid(n); }
  static std::string device_entry(unsigned n, const std::string& endpoint) {
    return R"({"id":")" + device_uuid(n) + R"(","endpoint_id":")" + endpoint +
           R"(","name":"Device","platform":"linux","revoked":false,"online":true,"sync_enabled":true,"desktop_ai":false})";
  }
  // The account and device ids are filled in by hand in place of a sign-in. The token is what
  // matters to the scripted service, which tells the two devices apart by it.
  account::AccountClient client_of(lib::PeerTransport& transport, unsigned device, const std::string& token) {
    auto built = account::build_client(service_.url(), service_.ca_pem(), lib::endpoint_id_text(transport.endpoint->id()),
                                       peers_.context().get_executor());
    EXPECT_TRUE(built);
    built->token.assign(token.begin(), token.end());
    built->account_id = quadrel::testing::kAccountId;
    built->device_id = device_uuid(device);
    return std::move(*built);
  }
  static bool from_peer(const quadrel::testing::ServiceRequest& request) {
    return request.headers.at("authorization") == "Bearer " + kPeerToken;
  }
  // The introduction as one side sees it: the other device is its peer.
  quadrel::testing::ServiceReply introduction_reply(bool for_this_device) {
    // The peer described is the side that is not asking: for this device that is device 2 with its
    // key and the local port it is bound to, for the peer it is device 1.
    const auto& peer = for_this_device ? there_ : here_;
    return quadrel::testing::ServiceReply(
        200, std::string(R"({"id":")") + kIntroduction + R"(","account_id":")" + quadrel::testing::kAccountId +
                 R"(","purpose":"sync","connect_within_ms":10000,"peer":{"revocation_generation":0,"device_id":")" +
                 device_uuid(for_this_device ? 2 : 1) + R"(","endpoint_id":")" +
                 lib::endpoint_id_text(peer->endpoint->id()) + R"(","candidates":[{"ip":"127.0.0.1","port":)" +
                 std::to_string(peer->endpoint->local_address().port()) + R"(}]},"local_revocation_generation":0})");
  }
  // The roles swap with the asking side. This device reads local 1 and peer 2 under the same
  // introduction id, while the peer reads local 2 and peer 1.
  static std::string lease_text(bool for_this_device, bool with_token) {
    return std::string("{") + (with_token ? R"("lease_token":"t",)" : "") +
           R"("ready":true,"valid_for_ms":3000,"account_id":")" + quadrel::testing::kAccountId +
           R"(","introduction_id":")" + kIntroduction + R"(","purpose":"sync","local_device_id":")" +
           device_uuid(for_this_device ? 1 : 2) + R"(","peer_device_id":")" + device_uuid(for_this_device ? 2 : 1) +
           "\"}";
  }

  // The peer's side of an exchange on a connection it accepted.
  void serve(lib::SessionGuard guard) {
    const std::lock_guard lock(served_mutex_);
    // The failing action is copied for this session, so a later set_peer_fails changes the
    // exchanges that follow and not one that is already running.
    const std::string fails = peer_fails_;
    const records::RecordHost host = [fails](const Value& command) { return peer_host(fails, command); };
    // The accepting side passes false and pulls second, the counterpart of the outgoing side,
    // which pulls first.
    auto exchanged = peers_.spawn(records::run_sync_exchange(guard->session(), host, false));
    served_sessions_.push_back(guard->session());
    // The hold is kept beyond the end of the exchange, so the peer does not let go of the session
    // by itself. When peer_session_ends sees it end, this device has ended it.
    served_guards_.push_back(std::move(guard));
    served_.push_back(std::move(exchanged));
  }
  static asio::awaitable<records::HostReply> peer_host(std::string fails, Value command) {
    if (command.find("action")->as_string() == fails) co_return refuse(FailureKind::Storage);
    co_return quadrel::testing::instant_record_reply(command, std::string(40000, 'n'));
  }
  void set_peer_fails(std::string action) {
    const std::lock_guard lock(served_mutex_);
    peer_fails_ = std::move(action);
  }
  std::size_t served() {
    const std::lock_guard lock(served_mutex_);
    return served_.size();
  }
  // The peer's outcome of its latest exchange, once it ended.
  core::Expected<records::ExchangeProgress, FailureKind> peer_outcome() {
    // The pointer is taken under the lock but waited on without it, so serve is not blocked
    // meanwhile. It stays valid only while no further session is added to the vector. get empties
    // the future, so ask once per exchange.
    std::future<core::Expected<records::ExchangeProgress, FailureKind>>* latest = nullptr;
    {
      const std::lock_guard lock(served_mutex_);
      if (!served_.empty()) latest = &served_.back();
    }
    if (latest == nullptr || latest->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return refuse(FailureKind::Closed);
    }
    return latest->get();
  }
  // Whether the peer's latest session ends (bounded wait).
  bool peer_session_ends() {
    return quadrel::testing::wait_until([this] {
      const std::lock_guard lock(served_mutex_);
      return !served_sessions_.empty() && served_sessions_.back()->readiness.value() >= lib::kEndedUnauthorized;
    });
  }

  // The session's permit, claimed as a round claims it.
  cloud_maintenance::SyncClaim claim() {
    return peers_.run(cloud_maintenance::claim_sync_permit(held->cloud_tasks, context_->sync_permit, false));
  }
  // Runs one outgoing exchange to its end under the session's permit.
  bool sync(const std::string& endpoint, std::optional<client_idle::SyncKey> key = std::nullopt) {
    auto task = asio::co_spawn(asio::make_strand(peers_.context()),
                               run_outgoing_sync(held, context_, device_uuid(2), endpoint, std::move(key), claim()),
                               asio::use_future);
    return task.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  std::string peer_state() {
    const std::lock_guard lock(client.main);
    const Value* peers = client.state.status.find("peers");
    const Value* state = peers != nullptr ? peers->find(device_uuid(2)) : nullptr;
    return state != nullptr ? state->as_string() : "";
  }
  // The status has no sync_revision until a sync succeeds, so its mere presence tells whether any
  // has in this test.
  bool synced_revision() {
    const std::lock_guard lock(client.main);
    return client.state.status.find("sync_revision") != nullptr;
  }
  bool unsettled() {
    const std::lock_guard lock(context_->idle_mutex);
    return context_->idle.unsettled.contains(peer_endpoint_);
  }

  inline static const std::string kOwnToken = std::string(43, 'i');
  inline static const std::string kPeerToken = std::string(43, 'r');
  // The runtime comes first among these members and is therefore destroyed last, after the
  // service, the transports and the sessions that use it.
  lib::testing::PeerRuntime peers_;
  quadrel::testing::AccountService service_;
  std::shared_ptr<lib::PeerTransport> here_;
  std::shared_ptr<lib::PeerTransport> there_;
  std::string peer_endpoint_;
  std::shared_ptr<SessionContext> context_;
  std::string peer_fails_;  // under served_mutex_
  std::atomic<bool> running_{true};
  std::mutex served_mutex_;
  std::vector<lib::SessionGuard> served_guards_;
  std::vector<std::shared_ptr<lib::PeerSession>> served_sessions_;
  std::vector<std::future<core::Expected<records::ExchangeProgress, FailureKind>>> served_;
  std::future<void> loop_;
};

TEST_F(OutgoingSync, ThisDevicePullsThePeersRecordsFirstAndEndsTheConnectionAfterwards) {
  // No cloud maintenance is due to follow (when the library's runtime
  // runs) and take the permit the sync gives back.
  {
    const std::lock_guard lock(client.cloud_state.lock);
    // Sets the earliest next maintenance to the end of time. A maintenance task could otherwise
    // start right after the exchange and hold the permit that the last line expects to be free.
    client.cloud_state.state.next_maintenance[device_uuid(2)] = std::numeric_limits<cloud_transfer::Instant>::max();
  }
  PollingHost host(client);
  const std::string token(32, 'a');
  const std::string peer_token(32, 'b');
  const client_idle::LocalToken local{token, false};
  // The key is made before the exchange and passed in. After a clean exchange it is what gets
  // recorded, so asking is_idle with the same two tokens below finds the peer idle.
  const auto key = client_idle::sync_key(context_->idle, local, peer_token);
  ASSERT_TRUE(sync(peer_endpoint_, key));
  EXPECT_EQ(host.stop(), std::vector<std::string>{"note"});
  EXPECT_EQ(peer_state(), "synced");
  EXPECT_TRUE(synced_revision());
  const auto theirs = peer_outcome();
  ASSERT_TRUE(theirs) << failure_word(theirs.error());
  // The peer pulled second from a host that holds nothing, so it ended well without committing a
  // record. The data went one way only, as the single "note" above shows.
  EXPECT_EQ(theirs->records_committed, 0U);
  const auto asked = service_.requests_to("/v1/introductions");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"sync"})");
  EXPECT_TRUE(peer_session_ends());
  EXPECT_FALSE(unsettled());
  {
    const std::lock_guard lock(context_->idle_mutex);
    EXPECT_TRUE(client_idle::is_idle(context_->idle, peer_endpoint_, local, peer_token, now_ms.load()));
  }
  EXPECT_TRUE(context_->sync_permit.try_take()) << "given back";
}

TEST_F(OutgoingSync, AnExchangeThatCannotConnectOrFailsLeavesThePeerWaitingOrPaused) {
  // The columns tell apart how far each case gets. With sync not allowed no introduction is even
  // requested; the next failure has one request but no exchange; only the two host failures
  // exchange anything and so mark the peer unsettled.
  const struct {
    const char* name;
    std::uint32_t flags;
    bool no_introduction;
    bool other_endpoint;
    std::string own_deferred;
    std::string peer_fails;
    std::string state;
    std::size_t introductions;
    bool exchanged;
  } cases[] = {
      {"sync not allowed on the endpoint", 0, false, false, "", "", "waiting", 0, false},
      {"the service gives no introduction", 1U << 8, true, false, "", "", "waiting", 1, false},
      {"this device's host puts the pull off", 1U << 8, false, false, "begin", "", "paused", 1, true},
      {"the peer's host fails a part", 1U << 8, false, false, "", "part", "waiting", 1, true},
      // Last: the peer's accept may fail and pause on the pinned clock.
      {"the peer proves another endpoint than listed", 1U << 8, false, true, "", "", "waiting", 1, false},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    // Used up by this one case; the later cases get the standing reply and so a real introduction
    // again.
    if (c.no_introduction) service_.queue("POST", "/v1/introductions", quadrel::testing::ServiceReply(503, "{}"));
    lib::set_network_flags(*here_, c.flags);
    set_peer_fails(c.peer_fails);
    const std::size_t served_before = served();
    {
      // The host here refuses by deferring, the default kind, and that is why the state becomes
      // "paused"; a failure on the peer's side gives "waiting". The scope stops the host before
      // the checks.
      PollingHost host(client, c.own_deferred);
      // Passing this device's own endpoint as the expected one guarantees a mismatch with the key
      // the peer proves, although the introduction leads to a peer that is really there.
      ASSERT_TRUE(sync(c.other_endpoint ? lib::endpoint_id_text(here_->endpoint->id()) : peer_endpoint_)) << c.name;
    }
    EXPECT_EQ(peer_state(), c.state) << c.name;
    EXPECT_FALSE(synced_revision()) << c.name;
    EXPECT_EQ(service_.requests_to("/v1/introductions").size(), c.introductions) << c.name;
    // A failed connect keeps no idle bookkeeping; a failed exchange leaves
    // the peer unsettled.
    EXPECT_EQ(unsettled(), c.exchanged) << c.name;
    // A connect that fails on this side may or may not have reached the peer's accept loop, so the
    // peer is checked only if it served a new session.
    if (served() > served_before) {
      EXPECT_FALSE(peer_outcome()) << c.name;
      EXPECT_TRUE(peer_session_ends()) << c.name;
    }
    EXPECT_TRUE(context_->sync_permit.try_take()) << c.name;
    {
      const std::lock_guard lock(context_->idle_mutex);
      // The mark stays until something clears it, so it is removed here; otherwise the next case
      // would inherit it and its check would prove nothing.
      context_->idle.unsettled.clear();
    }
    // The introduction's id is taken until its deadline.
    now_ms += 20000;
  }
}

// The peer synced cleanly a moment ago, so cloud maintenance is due after
// the next exchange with it, but only after one that did not fail.
TEST_F(OutgoingSync, CloudMaintenanceFollowsOnlyAnExchangeThatDidNotFail) {
  // The library's runtime, which a maintenance task runs on, comes with
  // the first transport.
  quadrel_transport_close(quadrel::testing::create());
  ASSERT_TRUE(runtime_executor());
  const struct {
    const char* name;
    std::string peer_fails;
    bool follows;
  } cases[] = {
      {"the peer's host fails a part", "part", false},
      {"a clean exchange", "", true},
  };
  for (const auto& c : cases) {
    {
      const std::lock_guard lock(client.cloud_state.lock);
      auto& state = client.cloud_state.state;
      // The recent sync is set anew before each case and the schedule is erased, so an entry found
      // afterwards was made by this case's exchange.
      state.sync_peers[device_uuid(2)].last_direct_sync = core::platform::monotonic_ns();
      state.next_maintenance.erase(device_uuid(2));
    }
    set_peer_fails(c.peer_fails);
    {
      PollingHost host(client);
      ASSERT_TRUE(sync(peer_endpoint_)) << c.name;
    }
    EXPECT_EQ(peer_state(), c.follows ? "synced" : "waiting") << c.name;
    {
      const std::lock_guard lock(client.cloud_state.lock);
      EXPECT_EQ(client.cloud_state.state.next_maintenance.contains(device_uuid(2)), c.follows) << c.name;
    }
    // The introduction's id is taken until its deadline.
    now_ms += 20000;
  }
  // The maintenance task ends before the fixture's endpoints go.
  cloud_transfer::CloudTaskSlot& slot = *client.cloud_tasks;
  {
    const std::lock_guard lock(slot.lock);
    // The clean exchange has started a maintenance task, which uses the client and its endpoints.
    // It is told to stop here and awaited below, before the fixture takes them down.
    if (slot.task) slot.task->abort();
  }
  // The lock is taken anew for each check and released in between, so the ending task can get at
  // the slot to clear it.
  EXPECT_TRUE(quadrel::testing::wait_until([&] {
    const std::lock_guard lock(slot.lock);
    return !slot.task;
  }));
}

TEST_F(OutgoingSync, AConnectIsGivenUpOnceTheSessionIsNoLongerTheClients) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The service's handler blocks until the test releases it, which holds the connect at its first
  // request. The shared future is captured by value, since the handler stays registered beyond
  // this function.
  service_.on("POST", "/v1/introductions", [released](const quadrel::testing::ServiceRequest&) {
    released.wait();
    return quadrel::testing::ServiceReply(503, "{}");
  });
  auto task = asio::co_spawn(asio::make_strand(peers_.context()),
                             run_outgoing_sync(held, context_, device_uuid(2), peer_endpoint_, std::nullopt, claim()),
                             asio::use_future);
  ASSERT_TRUE(service_.wait_for_requests(1));
  EXPECT_EQ(peer_state(), "connecting");
  (void)reset_session(client, false, false, 0);
  // The service has still not replied at this point, so the task ended because of the reset and
  // not because the introduction failed.
  EXPECT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Lets the blocked handler return. It has to come after the check above and before the fixture,
  // which owns the service, is destroyed.
  release.set_value();
  // The reset closed the session's permit; the hold it gave went back.
  EXPECT_FALSE(context_->sync_permit.taken()) << "given back";
  EXPECT_EQ(served(), 0U);
}

// The flags a signed-in session's endpoint holds follow each preference
// and background-window change at once, not only the next session round.
TEST(NetworkFlags, PreferencesAndTheBackgroundWindowReachTheEndpointAtOnce) {
  lib::testing::PeerRuntime runtime;
  auto held = std::make_shared<ClientState>();
  ClientState& client = *held;
  auto context = std::make_shared<SessionContext>();
  context->transport = runtime.bind(3);
  {
    const std::lock_guard lock(client.main);
    client.state.session = context;
    client.state.session_active = true;
  }
  // Reads the flags from the endpoint's authorization under its own mutex, as the network side
  // would find them, and turns them into one text. "sync " keeps its trailing space when
  // processing is off.
  const auto flags = [&] {
    const std::lock_guard lock(context->transport->authorization->mutex);
    const lib::NetworkFlags f = context->transport->authorization->flags;
    return std::string(f.stopped ? "off " : "") + (f.sync_allowed ? "sync " : "") +
           (f.processing_allowed ? "processing" : "");
  };
  // Processing is allowed by a chosen target as well as by offering this device as a desktop. The
  // background clears both flags without stopping the endpoint, a window gives back sync only, and
  // keeping everything on the device stops the endpoint.
  const struct {
    const char* name;
    void (*change)(Preferences&);
    std::uint64_t window_ms;
    std::string flags;
  } cases[] = {
      {"a desktop chosen", [](Preferences& p) { p.processing_target = kDesktop; }, 0, "sync processing"},
      {"in the background", [](Preferences& p) { p.foreground = false; }, 0, ""},
      {"in the background with a window", [](Preferences& p) { p.foreground = false; }, 30000, "sync "},
      {"kept on the device", [](Preferences& p) { p.keep_on_device = true; }, 0, "off "},
      {"shared as a desktop", [](Preferences& p) { p.desktop_available = true; }, 0, "sync processing"},
  };
  for (const auto& c : cases) {
    handle_preferences(client, preferences(c.change));
    // The preferences have to go first, because a window opens only when the client is already in
    // the background.
    if (c.window_ms != 0) handle_background_sync(client, c.window_ms);
    EXPECT_EQ(flags(), c.flags) << c.name;
  }
  // The window's end takes back what it allowed.
  handle_preferences(client, preferences([](Preferences& p) { p.foreground = false; }));
  handle_background_sync(client, 30000);
  ASSERT_EQ(flags(), "sync ");
  // Ends the window directly with its own deadline from the state, so the test does not have to
  // wait the 30 seconds.
  end_background_window(client, *client.state.background_until_ms);
  EXPECT_EQ(flags(), "");
  runtime.run(lib::shutdown_endpoint(context->transport));
}

}  // namespace
}  // namespace quadrel::client
