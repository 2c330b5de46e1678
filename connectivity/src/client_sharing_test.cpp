// Sharing operations through the exports against the scripted account
// service, and when the session's shared sync starts.
#include "client_sharing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "account_sharing.h"
#include "client_session.h"
#include "ffi/transports.h"
#include "lib/clock_wait.h"
#include "lib/peer_test_support.h"
#include "platform/clock.h"
#include "testing/session_fixture.h"
#include "testing/wait.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

// Serves as the "next" cursor of a list page. It has the form of an id because a cursor such as
// "not-an-id" makes the whole list fail, as FailuresShowTheirCodes shows.
const std::string kShare = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Drives sharing through the exported commands on a signed-in handle and reads the results back
// from the status snapshot, so these tests cover the command checks and the session loop as well
// as the coroutines.
class Sharing : public SignIn {
 protected:
  // `request` is pasted in as raw JSON, not as a quoted string, so it has to be a complete object
  // of its own.
  std::string share(std::uint64_t id, const std::string& request, const std::string& account = kAccountId) {
    return command(handle_, R"({"action":"sharing","id":)" + std::to_string(id) + R"(,"account_id":")" + account +
                                R"(","request":)" + request + "}");
  }
  // Acknowledges an operation, which is what removes a finished entry and frees the slot for the
  // next one.
  std::string done(std::uint64_t id) {
    return command(handle_, R"({"action":"sharing_done","id":)" + std::to_string(id) + "}");
  }
  // The entry once it shows that id in a phase other than pending.
  Value finished(std::uint64_t id) {
    // Filled by copy, because `found` points into the snapshot being polled. If the wait runs out,
    // the expectation fails and the caller gets this default value.
    Value entry;
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* found = s.find("status")->find("sharing_operation");
      if (found == nullptr || found->find("id")->to_u64() != id || found->find("phase")->as_string() == "pending") {
        return false;
      }
      entry = *found;
      return true;
    }));
    return entry;
  }
  const Value* entry_now() {
    // Kept in the fixture because the returned pointer points into it. The next call replaces the
    // snapshot and leaves earlier pointers dangling.
    snapshot_ = snapshot();
    return snapshot_.find("status")->find("sharing_operation");
  }
  std::shared_ptr<client::SessionContext> session_context() {
    const auto state = ffi::find_transport(handle_);
    if (!state) return nullptr;
    const std::lock_guard lock(state->main);
    return state->state.session;
  }
  // The session starts with a pass; its end sets the next one's time.
  static bool first_pass_ended(client::SessionContext& context) {
    return wait_until([&context] {
      const std::lock_guard lock(context.shared_sync_mutex);
      // The flag alone would not do, as it is also down before the first pass has started. A due
      // time other than 0 shows that a pass has set one.
      return context.shared_sync_due_ms != 0 && !context.shared_sync_running.load();
    });
  }
  void set_preferences(const std::string& preferences) {
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":)" + preferences + "}"), kOk);
  }
  Value snapshot_;
};

TEST_F(Sharing, AListOfTwoPagesEndsDoneWithEveryEntryAndIsAcknowledged) {
  sign_in();
  // The first page names kShare as its "next", and the second is served solely under that cursor,
  // so a full result proves the cursor was passed on. The bare 3 shows that entries are handed
  // through without being checked to be objects.
  service_.on("GET", "/v1/shares", ServiceReply(200, R"({"shares":[{"id":"a"}],"next":")" + kShare + "\"}"));
  service_.on("GET", "/v1/shares?after=" + kShare, ServiceReply(200, R"({"shares":[{"id":"b"},3]})"));
  ASSERT_EQ(share(4, R"({"action":"list"})"), kOk);
  const Value entry = finished(4);
  EXPECT_EQ(text_of(entry), R"({"id":4,"phase":"done","value":{"shares":[{"id":"a"},{"id":"b"},3]}})");
  // Another id leaves it; its own id removes it.
  EXPECT_EQ(done(5), kOk);
  // Acknowledging id 5 was accepted yet left the entry of id 4 in place.
  ASSERT_NE(entry_now(), nullptr);
  EXPECT_EQ(done(4), kOk);
  EXPECT_EQ(entry_now(), nullptr);
}

TEST_F(Sharing, FailuresShowTheirCodes) {
  sign_in();
  // The first four cases fail on what the service answers. The last two carry a malformed id or
  // token and are expected to fail before a request for it goes out, so their replies are mere
  // defaults.
  const struct {
    std::string request;
    ServiceReply reply;
    std::string code;
  } cases[] = {
      {R"({"action":"rules"})", ServiceReply(503, ""), "service_unavailable"},
      {R"({"action":"rules"})", ServiceReply(403, R"({"detail":"account_inactive"})"), "account_inactive"},
      {R"({"action":"rules"})", ServiceReply(200, "not json"), "connection_unavailable"},
      {R"({"action":"list"})", ServiceReply(200, R"({"shares":[],"next":"not-an-id"})"), "connection_unavailable"},
      {R"({"action":"revoke","id":"x"})", ServiceReply(), "connection_unavailable"},
      {R"({"action":"preview","token":"short"})", ServiceReply(), "invalid_config"},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    // Both routes get the case's reply, so the table need not say which of them a request reads.
    service_.on("GET", "/v1/sharing-rules", c.reply);
    service_.on("GET", "/v1/shares", c.reply);
    service_.clear_requests();
    ASSERT_EQ(share(id, c.request), kOk) << c.request;
    const Value entry = finished(id);
    // Compares the whole entry as text, so a stray "value" beside the error would fail the case
    // too.
    EXPECT_EQ(text_of(entry), R"({"error":")" + c.code + R"(","id":)" + std::to_string(id) + R"(,"phase":"failed"})")
        << c.request;
    if (c.code == "invalid_config" || c.request.find("revoke") != std::string::npos) {
      EXPECT_TRUE(service_.requests_to("/v1/shares/x").empty());
      EXPECT_TRUE(service_.requests_to("/v1/share-invitations/short").empty());
    }
    // Without this the finished entry would still hold the slot and the next case's request would
    // be refused.
    EXPECT_EQ(done(id), kOk);
    ++id;
  }
}

TEST_F(Sharing, OneOperationAtATimeAndAPendingOneCannotBeAcknowledged) {
  sign_in();
  std::promise<void> release;
  // A shared future, because the handler is copied into the service and every copy must be able to
  // wait on it.
  std::shared_future<void> released = release.get_future().share();
  service_.on("GET", "/v1/sharing-rules", [released](const ServiceRequest&) {
    released.wait();
    return ServiceReply(200, R"({"version":"1"})");
  });
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  // Once the service has the request, the operation is certainly under way and the handler is
  // holding it, so the checks up to the release see it pending.
  ASSERT_TRUE(service_.wait_for_requests(1));
  EXPECT_EQ(share(2, R"({"action":"rules"})"), kRefused);
  // The command is accepted, but a pending entry stays, as the next two checks show.
  EXPECT_EQ(done(1), kOk);
  ASSERT_NE(entry_now(), nullptr);
  EXPECT_EQ(text_of(*entry_now()), R"({"id":1,"phase":"pending"})");
  release.set_value();
  EXPECT_EQ(text_of(finished(1)), R"({"id":1,"phase":"done","value":{"version":"1"}})");
  // A finished operation not yet acknowledged still holds the slot.
  EXPECT_EQ(share(2, R"({"action":"rules"})"), kRefused);
  EXPECT_EQ(done(1), kOk);
  EXPECT_EQ(share(2, R"({"action":"rules"})"), kOk);
  EXPECT_EQ(text_of(finished(2)), R"({"id":2,"phase":"done","value":{"version":"1"}})");
}

TEST_F(Sharing, RefusedWhereTheAppMayNotShareAndLeavesNoEntry) {
  std::string lower = kAccountId;
  // Upper-cases the account id, so the last case below needs an id with at least one lower-case
  // letter. The cast to unsigned char is needed because std::toupper is undefined for negative
  // values.
  for (char& c : lower) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(share(1, R"({"action":"rules"})"), kRefused) << "signed out";
  sign_in();
  const struct {
    const char* label;
    std::string preferences;
    std::string account;
  } cases[] = {
      {"in the background", R"({"foreground":false})", kAccountId},
      {"capturing", R"({"capturing":true})", kAccountId},
      {"kept on the device", R"({"keep_on_device":true})", kAccountId},
      {"another letter case", "{}", lower},
  };
  for (const auto& c : cases) {
    set_preferences(c.preferences);
    EXPECT_EQ(share(1, R"({"action":"rules"})", c.account), kRefused) << c.label;
    EXPECT_EQ(entry_now(), nullptr) << c.label;
    // Puts all three preferences back, so each case differs from an allowed state in one thing.
    // The last case changes no preference and is refused for its account id alone.
    set_preferences(R"({"foreground":true,"capturing":false,"keep_on_device":false})");
  }
  // The refusals come before any traffic: the service has not seen a single request for the rules.
  EXPECT_TRUE(service_.requests_to("/v1/sharing-rules").empty());
}

TEST_F(Sharing, LogoutDropsAPendingEntryAndItsLateOutcome) {
  sign_in();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service_.on("GET", "/v1/sharing-rules", [released](const ServiceRequest&) {
    released.wait();
    return ServiceReply(200, "{}");
  });
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  ASSERT_TRUE(service_.wait_for_requests(1));
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  // The entry goes with the logout itself, while the service is still holding the request.
  EXPECT_EQ(entry_now(), nullptr);
  release.set_value();
  // The new reply differs from the held one, so the final check on id 2 and "second" would show it
  // if the first request's late answer had landed in the new session.
  service_.on("GET", "/v1/sharing-rules", ServiceReply(200, R"({"second":true})"));
  sign_in();
  ASSERT_EQ(share(2, R"({"action":"rules"})"), kOk);
  EXPECT_EQ(text_of(finished(2)), R"({"id":2,"phase":"done","value":{"second":true}})");
}

// A session in front and reachable, the monotonic clock pinned.
class SharedSyncStart : public ::testing::Test {
 protected:
  void SetUp() override {
    context->account_id = "acc";
    // shared_sync_allowed compares these two generations, so without the copy the fixture's
    // session could count as replaced.
    context->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    client->state.session = context;
    client->state.session_active = true;
  }
  // A run that ends when released and answers a 60 s delay.
  client_sharing::SharedSyncRun held_run() {
    // This lambda is itself a coroutine and reaches `this` through its closure, so the closure
    // must outlive the run. run_shared_sync sees to that by keeping the callable in its frame.
    return [this]() -> asio::awaitable<std::int64_t> {
      ++runs;
      asio::error_code ended;
      // The wait ends by cancellation, which would throw as an error. redirect_error puts it into
      // `ended` instead, and the run goes on to return its delay.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      co_return 60000;
    };
  }
  bool start() { return client_sharing::start_shared_sync_if_due(*client, context, runtime.executor(), held_run()); }
  void finish_run() {
    // Posted to the timer's own executor instead of called here, since a single timer object must
    // not be used from two threads at once.
    asio::post(gate.get_executor(), [this] { gate.cancel(); });
    // The flag drops after the due time is written, so a start() that follows this wait sees the
    // finished run's schedule.
    ASSERT_TRUE(wait_until([this] { return !context->shared_sync_running.load(); }));
  }

  std::atomic<std::int64_t> now{1000000};
  // Declared after `now`, which its callback reads, so it is built later and destroyed earlier
  // than the value it depends on.
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now.load(); }};
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> context = std::make_shared<client::SessionContext>();
  Runtime runtime;
  // Set to the far end of time so that it does not expire by itself: a run waiting here ends when
  // the gate is cancelled.
  asio::steady_timer gate{runtime.executor(), asio::steady_timer::time_point::max()};
  std::atomic<int> runs{0};
};

TEST_F(SharedSyncStart, DueAtOnceThenNotAgainUntilTheRunEndsAndItsDelayPasses) {
  ASSERT_TRUE(start());
  // The due time has not moved yet, so it is the running flag that refuses this start.
  EXPECT_FALSE(start()) << "a run is going";
  finish_run();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(start()) << "the delay has not passed";
  // The run ended at 1000000 with a delay of 60000, so the next is due at 1060000. This step
  // reaches 1059999, one millisecond short, and the one after it reaches the due time exactly,
  // which is enough.
  now += 59999;
  EXPECT_FALSE(start());
  now += 1;
  gate.expires_at(asio::steady_timer::time_point::max());
  EXPECT_TRUE(start());
  finish_run();
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(SharedSyncStart, MadeDueWhileARunIsGoingItIsDueAgainWhenTheRunEnds) {
  ASSERT_TRUE(start());
  // Sets the due time to the pinned 1000000 and marks it due again, so the run's end leaves that
  // time alone and the next start is allowed without moving the clock.
  client_sharing::make_shared_sync_due(*context);
  finish_run();
  gate.expires_at(asio::steady_timer::time_point::max());
  EXPECT_TRUE(start()) << "not the run's 60 s";
  finish_run();
  // The second start cleared the mark, so this run's end sets 1060000 as usual.
  EXPECT_FALSE(start()) << "made due once";
}

TEST_F(SharedSyncStart, NeverWhileTheAppMayNotSyncEvenWhenDue) {
  using Prefs = core::processing_devices::Preferences;
  // Each case closes one condition of the gate and leaves the others open, so a condition dropped
  // from shared_sync_allowed makes its own line fail.
  const struct {
    const char* label;
    void (*change)(client::ClientState&);
  } cases[] = {
      {"background", [](client::ClientState& c) { c.state.preferences.foreground = false; }},
      {"capturing", [](client::ClientState& c) { c.state.preferences.capturing = true; }},
      {"kept on device", [](client::ClientState& c) { c.state.preferences.keep_on_device = true; }},
      {"sync off", [](client::ClientState& c) { c.state.preferences.sync_enabled = false; }},
      {"service not reached", [](client::ClientState& c) { c.state.session_active = false; }},
      {"session replaced", [](client::ClientState& c) { c.generation.store(c.generation.load() + 1); }},
  };
  for (const auto& c : cases) {
    {
      // Held for the change alone, because both calls checked below lock client->main themselves.
      const std::lock_guard lock(client->main);
      c.change(*client);
    }
    EXPECT_FALSE(client_sharing::shared_sync_allowed(*client, *context)) << c.label;
    EXPECT_FALSE(start()) << c.label;
    const std::lock_guard lock(client->main);
    // Relies on default preferences letting shared sync through, which the last expectation of
    // this test confirms.
    client->state.preferences = Prefs{};
    client->state.session_active = true;
    client->generation.store(context->generation);
  }
  EXPECT_EQ(runs.load(), 0);
  // Shows that the state put back after each case is an allowed one, so the refusals came from the
  // changes and not from the setup.
  EXPECT_TRUE(client_sharing::shared_sync_allowed(*client, *context));
}

TEST_F(Sharing, ASuccessfulOperationMakesSharedSyncDueAtOnce) {
  sign_in();
  const std::shared_ptr<client::SessionContext> context = session_context();
  ASSERT_TRUE(context);
  // The session's first pass has to be over, or its end could overwrite the due time planted
  // below.
  ASSERT_TRUE(first_pass_ended(*context));
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    // The largest time there is keeps any pass from being due and makes a write by an operation
    // easy to see.
    context->shared_sync_due_ms = std::numeric_limits<std::int64_t>::max();
  }
  service_.on("GET", "/v1/sharing-rules", ServiceReply(503, ""));
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  finished(1);
  ASSERT_EQ(done(1), kOk);
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    EXPECT_EQ(context->shared_sync_due_ms, std::numeric_limits<std::int64_t>::max()) << "a failure changes nothing";
  }
  service_.on("GET", "/v1/sharing-rules", ServiceReply(200, "{}"));
  ASSERT_EQ(share(2, R"({"action":"rules"})"), kOk);
  finished(2);
  const std::lock_guard lock(context->shared_sync_mutex);
  EXPECT_LE(context->shared_sync_due_ms, core::platform::monotonic_ms());
}

// ---- Shared-sync passes ---------------------------------------------------------

using account_sharing::SharedPeer;

// The owner of test shares unless a test names another. It must differ from kAccountId, or passes
// would skip those peers as the account's own.
const std::string kOtherAccount = "5c3d9a0e-1f2b-4c8d-9e7f-6a5b4c3d2e1f";

// Peer n of another account's share, with a sync token when one is given.
SharedPeer shared_peer(unsigned n, std::optional<std::string> token = std::nullopt,
                       const std::string& owner = kOtherAccount) {
  // The two ids come from separate number ranges, so n = 3 uses 503 and 103. The endpoint's number
  // is cut to eight bits, so n has to stay at or below 245 for n + 10 to fit.
  return SharedPeer{owner, std::move(token), device_uuid(500 + n), device_uuid(100 + n),
                    endpoint_of(static_cast<std::uint8_t>(n + 10))};
}

// The same "share:device" form that sync_shared_peer uses as its key and that the fake connect
// records, so the lists compare directly.
std::string peer_key(const SharedPeer& peer) { return peer.share_id + ":" + peer.device_id; }

// The list's pages of `per_page` peers, each but the last naming the next.
void serve_shared_peers(AccountService& service, const std::vector<SharedPeer>& peers, std::size_t per_page = 100) {
  std::optional<std::string> after;
  std::size_t at = 0;
  // Page 0 is served even for an empty list. With 20 peers and 8 to a page, the pages hold 8, 8
  // and 4, and the last one names no next.
  for (unsigned page = 0; page == 0 || at < peers.size(); ++page) {
    Value list = Value::array();
    for (std::size_t i = 0; i < per_page && at < peers.size(); ++i) {
      list.push(account_sharing::shared_peer_value(peers[at++]));
    }
    Value body = Value::object();
    body.append("peers", std::move(list));
    const std::string next = device_uuid(page + 1) + ":" + device_uuid(1000);
    if (at < peers.size()) body.append("next", Value(next));
    // The first page is registered without a cursor, and each later one under the cursor its
    // predecessor gave out. Serving a new list replaces the replies for the same targets.
    service.on("GET", "/" + account_sharing::with_after_cursor("v1/shared-peers", after),
               ServiceReply(200, text_of(body)));
    after = next;
  }
}

// A session reachable and in front, its account client on the scripted
// service and its endpoint bound; the monotonic clock pinned; connections
// and sessions faked, recorded in the order they were asked for.
class SharedPass : public ::testing::Test {
 protected:
  SharedPass() {
    transport = runtime.bind(1);
    auto built = account::build_client(service.url(), service.ca_pem(),
                                       lib::endpoint_id_text(transport->endpoint->id()),
                                       runtime.context().get_executor());
    built->token.assign(43, 't');
    built->account_id = kAccountId;
    built->device_id = device_uuid(1);
    context->account = std::move(*built);
    context->account_id = kAccountId;
    context->transport = transport;
    context->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    client->state.session = context;
    client->state.session_active = true;
  }
  ~SharedPass() override {
    // The endpoint is shut down while the runtime still exists to run the coroutine. Members are
    // destroyed after this body.
    if (transport) runtime.run(lib::shutdown_endpoint(transport));
  }

  client_sharing::SharedPassSteps steps() {
    client_sharing::SharedPassSteps out;
    out.connect = [this](account::AccountClient, std::shared_ptr<lib::PeerTransport>, std::string share,
                         std::string device) -> asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> {
      // Recorded before any hold or refusal, so `connected` lists the attempts, while `synced`
      // lists the sessions that ran.
      connected.push_back(share + ":" + device);
      connect_started = true;
      // Does not end by itself within a test. The race in sync_shared_peer cancels it when the
      // session goes.
      if (connect_holds) co_await lib::sleep_until_ms(std::numeric_limits<std::int64_t>::max());
      if (refuse_connections) co_return refuse(FailureKind::Unreachable);
      lib::LeaseIdentity identity;
      identity.account_id = kOtherAccount;
      auto session = std::make_shared<lib::PeerSession>(lib::EndpointId{}, nullptr, std::nullopt, now.load(),
                                                        std::make_shared<lib::Authorization>(),
                                                        lib::LeaseTracker(identity));
      co_return std::make_shared<lib::SessionHold>(std::move(session));
    };
    out.session = [this](std::shared_ptr<client::ClientState>, std::shared_ptr<client::SessionContext>,
                         lib::SessionGuard) -> asio::awaitable<Outcome> {
      // The pass handles one peer at a time, so the latest attempt is the one this session belongs
      // to.
      const std::string key = connected.back();
      synced.push_back(key);
      // Runs while the peer is still in hand, so a test can change the client's state in the
      // middle of a pass.
      if (after_session) after_session();
      if (failing.count(key) != 0) co_return refuse(FailureKind::Protocol);
      co_return Outcome();
    };
    return out;
  }
  std::int64_t pass() {
    // Both lists describe the latest pass alone. The cursor and the recorded successes live in the
    // client and carry over to the next one.
    connected.clear();
    synced.clear();
    return runtime.run(client_sharing::run_shared_pass(client, context, steps()));
  }
  std::uint64_t cursor() {
    const std::lock_guard lock(client->main);
    return client->state.shared_peer_cursor;
  }
  void set_cursor(std::uint64_t value) {
    const std::lock_guard lock(client->main);
    client->state.shared_peer_cursor = value;
  }
  static std::vector<std::string> keys(const std::vector<SharedPeer>& peers, std::initializer_list<unsigned> order) {
    std::vector<std::string> out;
    for (unsigned i : order) out.push_back(peer_key(peers[i]));
    return out;
  }

  std::atomic<std::int64_t> now{1000000};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now.load(); }};
  AccountService service;
  lib::testing::PeerRuntime runtime;
  std::shared_ptr<lib::PeerTransport> transport;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> context = std::make_shared<client::SessionContext>();
  // Written by the pass, read once it has ended.
  std::vector<std::string> connected;
  std::vector<std::string> synced;
  std::set<std::string> failing;
  bool refuse_connections = false;
  bool connect_holds = false;
  // Atomic because a test polls it while the pass is running, unlike the plain lists above, which
  // are read afterwards.
  std::atomic<bool> connect_started{false};
  std::function<void()> after_session;
};

TEST_F(SharedPass, ThreePeersFromCursorSevenStartAtTheSecondAndWrapAround) {
  const std::vector<SharedPeer> peers = {shared_peer(0), shared_peer(1), shared_peer(2)};
  serve_shared_peers(service, peers);
  // 7 % 3 = 1, so the order is 1, 2, 0. The cursor then becomes (1 + 8) % 3 = 0. The pass takes
  // three peers and not eight, so none comes up twice.
  set_cursor(7);
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  EXPECT_EQ(connected, keys(peers, {1, 2, 0}));
  EXPECT_EQ(synced, connected) << "each connection runs its session";
  EXPECT_EQ(cursor(), 0u);
}

TEST_F(SharedPass, TwentyPeersOnThreePagesAreTakenEightAtATimeInTurn) {
  std::vector<SharedPeer> peers;
  for (unsigned n = 0; n < 20; ++n) peers.push_back(shared_peer(n));
  serve_shared_peers(service, peers, 8);
  pass();
  EXPECT_EQ(connected, keys(peers, {0, 1, 2, 3, 4, 5, 6, 7}));
  // The whole list is fetched although the pass uses just eight of its peers, as the cursor is an
  // index into the complete list.
  EXPECT_EQ(service.requests().size(), 3u) << "every page is read";
  pass();
  EXPECT_EQ(connected, keys(peers, {8, 9, 10, 11, 12, 13, 14, 15}));
  pass();
  // The third pass starts at 16 and wraps after 19. The cursor went 0, 8, 16 and now (16 + 8) % 20
  // = 4.
  EXPECT_EQ(connected, keys(peers, {16, 17, 18, 19, 0, 1, 2, 3}));
  EXPECT_EQ(cursor(), 4u);
}

TEST_F(SharedPass, ARecentSuccessIsPassedOverOnlyWithTheSameTokenAndForFiveMinutes) {
  // Peer 0 has no token, peer 1 has one and succeeds, and peer 2 has one but fails, so after the
  // first pass just peer 1 is on record.
  std::vector<SharedPeer> peers = {shared_peer(0), shared_peer(1, "a"), shared_peer(2, "c")};
  failing.insert(peer_key(peers[2]));
  serve_shared_peers(service, peers);
  // Each pass from the list's start, so that the order stays.
  const auto pass_from_start = [this] {
    // A pass over three peers from 0 would leave the cursor at 8 % 3 = 2, and the next would begin
    // with the last peer.
    set_cursor(0);
    pass();
  };
  pass_from_start();
  EXPECT_EQ(connected, keys(peers, {0, 1, 2}));
  now += 1000;
  pass_from_start();
  EXPECT_EQ(connected, keys(peers, {0, 2})) << "no token: every pass; a failure is tried again";
  peers[1].sync_token = "b";
  serve_shared_peers(service, peers);
  pass_from_start();
  EXPECT_EQ(connected, keys(peers, {0, 1, 2})) << "a changed token is tried at once";
  // Peer 1 succeeded with token "b" at 1001000. This brings its age to 299999 ms, which is still
  // recent, and one more millisecond makes it 300000, which is not.
  now += client_sharing::kRecentSuccessMs - 1;
  pass_from_start();
  EXPECT_EQ(connected, keys(peers, {0, 2}));
  now += 1;
  pass_from_start();
  EXPECT_EQ(connected, keys(peers, {0, 1, 2})) << "five minutes on";
  // A pass drops the successes it no longer needs.
  now += client_sharing::kRecentSuccessMs;
  // The new list holds one peer without a token, so the pass adds no record, and peer 1's entry is
  // now old enough to be dropped. Nothing should be left.
  serve_shared_peers(service, {shared_peer(3)});
  pass_from_start();
  const std::lock_guard lock(client->main);
  EXPECT_TRUE(client->state.shared_successes.empty());
}

TEST_F(SharedPass, SharesThisAccountOwnsAreNeverConnectedTo) {
  // Owned shares with and without a token surround one of another account, so ownership decides
  // the outcome whatever the token or position.
  const std::vector<SharedPeer> peers = {shared_peer(0, "t", kAccountId), shared_peer(1),
                                         shared_peer(2, std::nullopt, kAccountId)};
  serve_shared_peers(service, peers);
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  EXPECT_EQ(connected, keys(peers, {1}));
  serve_shared_peers(service, {peers[0], peers[2]});
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs) << "a list that held peers, all passed over";
  EXPECT_TRUE(connected.empty());
}

// An empty list also starts the peer cursor afresh; a failed request leaves
// it where it was.
TEST_F(SharedPass, TheNextPassIsFiveMinutesOutWithoutPeersAndAMinuteWithThem) {
  // A cursor of 5 tells the two kinds of idle pass apart: an empty list resets it to 0, a failed
  // fetch keeps 5. The "bad cursor" case has no peers either, yet counts as a failure because its
  // "next" cannot be used.
  const struct {
    const char* label;
    ServiceReply reply;
    std::int64_t delay;
    std::uint64_t cursor;
  } cases[] = {
      {"an empty list", ServiceReply(200, R"({"peers":[]})"), client_sharing::kIdlePassDelayMs, 0},
      {"an unavailable service", ServiceReply(503, ""), client_sharing::kIdlePassDelayMs, 5},
      {"an unreadable list", ServiceReply(200, R"({"peers":[{"owner_account":1}]})"), client_sharing::kIdlePassDelayMs,
       5},
      {"a bad cursor", ServiceReply(200, R"({"peers":[],"next":"x"})"), client_sharing::kIdlePassDelayMs, 5},
      {"not an object", ServiceReply(200, "[]"), client_sharing::kIdlePassDelayMs, 5},
  };
  for (const auto& c : cases) {
    service.on("GET", "/v1/shared-peers", c.reply);
    set_cursor(5);
    EXPECT_EQ(pass(), c.delay) << c.label;
    EXPECT_TRUE(connected.empty()) << c.label;
    EXPECT_EQ(cursor(), c.cursor) << c.label;
  }
  refuse_connections = true;
  serve_shared_peers(service, {shared_peer(0)});
  // The delay depends on whether the list held peers, not on whether any of them could be reached.
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs) << "no connection came";
  EXPECT_TRUE(synced.empty());
}

TEST_F(SharedPass, NoDialWhileTheEndpointIsUnboundOrShuttingDown) {
  serve_shared_peers(service, {shared_peer(0), shared_peer(1)});
  // A null transport stands for an endpoint not yet bound. The list is still fetched and holds
  // peers, hence the shorter delay.
  context->transport = nullptr;
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  EXPECT_TRUE(connected.empty()) << "not bound";
  context->transport = transport;
  // Here the transport is still set and its endpoint present, so it is the is_closed() part of the
  // check that stops the dial.
  runtime.run(transport->endpoint->close());
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  EXPECT_TRUE(connected.empty()) << "shutting down";
}

TEST_F(SharedPass, AClosedGateEndsThePassAfterThePeerInHand) {
  serve_shared_peers(service, {shared_peer(0), shared_peer(1), shared_peer(2)});
  // Sends the app to the background during the first peer's session. That session still ends
  // normally, and the check ahead of the second peer then breaks the loop.
  after_session = [this] {
    const std::lock_guard lock(client->main);
    client->state.preferences.foreground = false;
  };
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  EXPECT_EQ(connected.size(), 1u);
}

TEST_F(SharedPass, AConnectionUnderWayIsGivenUpWhenTheSessionEnds) {
  serve_shared_peers(service, {shared_peer(0), shared_peer(1)});
  connect_holds = true;
  // Spawned instead of run to its end, because the test has to act while the pass waits in the
  // held connect.
  auto ended = runtime.spawn(client_sharing::run_shared_pass(client, context, steps()));
  ASSERT_TRUE(service.wait_for_requests(1));
  ASSERT_TRUE(wait_until([this] { return connect_started.load(); }));
  // A new generation does two things at once: it ends the wait that races with the connect, and it
  // closes the gate for the second peer.
  client->generation.fetch_add(1);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), client_sharing::kBusyPassDelayMs);
  EXPECT_EQ(connected.size(), 1u) << "the gate is closed for the next peer";
  EXPECT_TRUE(synced.empty());
}

TEST_F(SharedPass, ARequestUnderWayIsGivenUpAsNotAuthorizedWhenTheSessionEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service.on("GET", "/v1/sharing-rules", [released](const ServiceRequest&) {
    released.wait();
    return ServiceReply(200, "{}");
  });
  auto outcome = runtime.spawn(client_sharing::sharing_outcome(client, context, parsed(R"({"action":"rules"})")));
  ASSERT_TRUE(service.wait_for_requests(1));
  client->generation.fetch_add(1);
  // The handler is still blocked at this point, so a result that is ready can have come from the
  // session's end alone.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "before the service answers";
  const auto result = outcome.get();
  release.set_value();
  ASSERT_FALSE(result);
  EXPECT_EQ(status_code(result.error()), "not_authorized");
}

// The share ids of the introductions asked for, once there are `count`.
std::vector<std::string> introductions_asked(const AccountService& service, std::size_t count) {
  std::vector<std::string> shares;
  // Waits for at least `count` requests and returns all that came, so comparing with an exact list
  // also catches extra ones. After a timeout the list is shorter and the expectation has failed.
  EXPECT_TRUE(wait_until([&] { return service.requests_to("/v1/shared-introductions").size() >= count; }));
  for (const ServiceRequest& request : service.requests_to("/v1/shared-introductions")) {
    shares.push_back(parsed(request.body).find("share_id")->as_string());
  }
  return shares;
}

TEST_F(Sharing, PassesReadEveryPageAndAskForIntroductionsInTurnNeverForOwnShares) {
  std::atomic<std::int64_t> now_ms{core::platform::monotonic_ms()};
  // Starts at the real time but moves just when the test adds to now_ms, so passes become due at
  // chosen moments.
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now_ms.load(); });
  std::vector<SharedPeer> peers;
  // Eleven peers at six to a page make two pages. Peer 2 belongs to this account, so it takes up a
  // place in a pass without leading to an introduction.
  for (unsigned n = 0; n < 11; ++n) peers.push_back(shared_peer(n, std::nullopt, n == 2 ? kAccountId : kOtherAccount));
  serve_shared_peers(service_, peers, 6);
  // Every introduction fails, so no peer is recorded as recently synced, and each one is asked for
  // again when its turn comes.
  service_.on("POST", "/v1/shared-introductions", ServiceReply(503, ""));
  const auto shares = [&](std::initializer_list<unsigned> order) {
    std::vector<std::string> out;
    for (unsigned i : order) out.push_back(peers[i].share_id);
    return out;
  };
  sign_in();
  const std::shared_ptr<client::SessionContext> context = session_context();
  ASSERT_TRUE(context);
  // Each pass has ended once the flag is down after its introductions.
  const auto pass_ended = [&context] {
    return wait_until([&context] { return !context->shared_sync_running.load(); });
  };
  // The first pass starts with the session.
  EXPECT_EQ(introductions_asked(service_, 7), shares({0, 1, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(pass_ended());
  std::size_t pages = 0;
  for (const ServiceRequest& request : service_.requests()) pages += request.target.rfind("/v1/shared-peers", 0) == 0;
  EXPECT_EQ(pages, 2u);
  now_ms += client_sharing::kBusyPassDelayMs;
  // The second pass covers 8, 9, 10 and then 0 to 4, again seven without peer 2, for 14 in all.
  // The cursor moves to (8 + 8) % 11 = 5.
  EXPECT_EQ(introductions_asked(service_, 14), shares({0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 3, 4}));
  ASSERT_TRUE(pass_ended());
  // A successful operation: the loop's next turn passes again, well
  // before the minute is out.
  service_.on("GET", "/v1/sharing-rules", ServiceReply(200, "{}"));
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  EXPECT_EQ(finished(1).find("phase")->as_string(), "done");
  // Moves the clock on for the session loop's next turn. The pass then starts because the
  // operation made it due.
  now_ms += client::kPresenceDelayMs;
  const std::vector<std::string> third = introductions_asked(service_, 22);
  // Leaves out the 14 introductions of the earlier passes. From cursor 5 the third pass takes 5 to
  // 10, then 0 and 1. Peer 2 is not among them, so it makes eight requests and 22 in total.
  EXPECT_EQ(std::vector<std::string>(third.begin() + 14, third.end()), shares({5, 6, 7, 8, 9, 10, 0, 1}));
}
}  // namespace
}  // namespace quadrel
