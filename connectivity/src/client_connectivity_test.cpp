// The connectivity state's rules (backoff, waits, the wanted rule, the
// shown phase), the configuration fetch against the scripted account
// service and the probing of STUN servers through a real endpoint.
#include "client_connectivity.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>

#include "client.h"
#include "json/parse.h"
#include "lib/peer_test_support.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "lib/relay_task.h"
#include "testing/account_service.h"
#include "testing/relay_server.h"
#include "testing/stun_responder.h"
#include "testing/wait.h"

namespace quadrel::client_connectivity {
namespace {

using account_connectivity::Config;
using testing::ServiceReply;

asio::awaitable<void> watch_once(std::shared_ptr<ConnectivityState> state, std::uint64_t seen, std::atomic<int>* woken) {
  co_await state->notifier.changed(seen);
  ++*woken;
}

Config backoff_config(std::uint64_t initial_ms, std::uint64_t max_ms) {
  Config config;
  config.backoff = {initial_ms, max_ms};
  config.heartbeat = {15000, 0};
  return config;
}

TEST(ConnectivityStateTest, ANewStateChecksAtOnce) {
  std::atomic<std::int64_t> now{7000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  const auto state = new_connectivity_state();
  {
    const std::lock_guard lock(state->mutex);
    const ConnectivityRecord& record = state->record;
    EXPECT_EQ(record.phase, "checking");
    EXPECT_EQ(record.next_check_at_ms, 7000);
    EXPECT_FALSE(record.check_running);
    EXPECT_FALSE(record.checking_since_ms);
    EXPECT_FALSE(record.config);
    EXPECT_FALSE(record.entity_tag);
    EXPECT_EQ(record.failures, 0u);
  }
  const core::json::Value status = connectivity_status(*state);
  ASSERT_EQ(status.as_object().size(), 2u);
  EXPECT_EQ(status.find("phase")->as_string(), "checking");
  EXPECT_EQ(status.find("retry_after_ms")->to_u64(), 0u);
  now += 5000;
  EXPECT_EQ(connectivity_status(*state).find("retry_after_ms")->to_u64(), 0u);
  {
    const std::lock_guard lock(state->mutex);
    state->record.next_check_at_ms = now + 1500;
  }
  EXPECT_EQ(connectivity_status(*state).find("retry_after_ms")->to_u64(), 1500u);
}

TEST(ConnectivityStateTest, CreatingWakesNobodyAndTheFirstChangeWakesAWatcher) {
  asio::io_context io;
  std::atomic<int> woken{0};
  const auto state = new_connectivity_state();
  asio::co_spawn(asio::make_strand(io), watch_once(state, state->notifier.version(), &woken), asio::detached);
  io.poll();  // runs the watcher until it waits
  EXPECT_EQ(woken, 0);
  // A second state for another session leaves this one's watcher alone.
  const auto other = new_connectivity_state();
  other->notifier.advance();
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 0);
  state->notifier.advance();
  io.restart();
  io.run_for(std::chrono::seconds(5));  // returns once the watcher ended
  EXPECT_EQ(woken, 1);
}

TEST(ConnectivityBackoff, DelaysDoubleFromTheirBaseBetweenTheFloorAndTheCap) {
  const std::optional<Config> none;
  const struct {
    const char* name;
    std::optional<Config> config;
    std::uint32_t failures;
    std::int64_t delay_ms;
  } cases[] = {
      {"defaults, first failure", none, 1, 2000},
      {"defaults, second", none, 2, 4000},
      {"defaults, third", none, 3, 8000},
      {"defaults, fourth", none, 4, 16000},
      {"defaults, fifth", none, 5, 30000},
      {"defaults, sixth", none, 6, 30000},
      {"defaults, saturated", none, std::numeric_limits<std::uint32_t>::max(), 30000},
      {"a minute, first", backoff_config(60000, 3600000), 1, 120000},
      {"a minute, second", backoff_config(60000, 3600000), 2, 240000},
      {"a minute, third: at most 300 s", backoff_config(60000, 3600000), 3, 300000},
      {"250 ms raised to the floor", backoff_config(250, 1000), 1, 2000},
      {"a cap below the floor is the floor", backoff_config(250, 1000), 4, 2000},
      {"doubling stops after ten", backoff_config(250, 3600000), 30, 256000},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay_ms(c.failures, c.config), c.delay_ms) << c.name;
}

TEST(ConnectivityBackoff, MarkingUnavailableCountsAFailureAndDropsTheObservations) {
  std::atomic<std::int64_t> now{50000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  ConnectivityRecord record;
  record.phase = "ready";
  const std::int64_t expected[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (const std::int64_t delay : expected) {
    mark_unavailable(record, nullptr);
    EXPECT_EQ(record.phase, "unavailable");
    EXPECT_EQ(record.next_check_at_ms, now + delay) << record.failures;
  }
  record.failures = std::numeric_limits<std::uint32_t>::max();
  mark_unavailable(record, nullptr);
  EXPECT_EQ(record.failures, std::numeric_limits<std::uint32_t>::max());
}

TEST(ConnectivityWanted, EveryConditionOfThePreferencesCounts) {
  using core::processing_devices::Preferences;
  const std::int64_t now = 1000;
  const auto with = [](auto change) {
    Preferences preferences;
    change(preferences);
    return preferences;
  };
  const struct {
    const char* name;
    Preferences preferences;
    bool running;
    std::optional<std::int64_t> window_until;
    bool wanted;
  } cases[] = {
      {"defaults", Preferences{}, true, std::nullopt, true},
      {"no session running", Preferences{}, false, std::nullopt, false},
      {"kept on the device", with([](Preferences& p) { p.keep_on_device = true; }), true, std::nullopt, false},
      {"capturing", with([](Preferences& p) { p.capturing = true; }), true, std::nullopt, false},
      {"background", with([](Preferences& p) { p.foreground = false; }), true, std::nullopt, false},
      {"background, window open", with([](Preferences& p) { p.foreground = false; }), true, now + 1, true},
      {"background, window just closed", with([](Preferences& p) { p.foreground = false; }), true, now, false},
      {"sync off", with([](Preferences& p) { p.sync_enabled = false; }), true, std::nullopt, false},
      {"sync off, desktop available", with([](Preferences& p) {
         p.sync_enabled = false;
         p.desktop_available = true;
       }),
       true, std::nullopt, true},
      {"sync off, desktop available, background window", with([](Preferences& p) {
         p.sync_enabled = false;
         p.desktop_available = true;
         p.foreground = false;
       }),
       true, now + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectivity_wanted(c.preferences, c.running, c.window_until, now), c.wanted) << c.name;
  }
}

TEST(ConnectivityWaits, TheLoopSleepsByTheHeartbeatBoundedByTheNextCheck) {
  std::atomic<std::int64_t> now{100000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  // Every draw is 7: the jitter adds 7 mod (jitter + 1).
  const core::platform::testing::ScopedRandomSource random([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    out.back() = 7;
    return true;
  });
  const struct {
    const char* name;
    std::string_view phase;
    bool configured;
    std::uint64_t interval_ms;
    std::uint64_t jitter_ms;
    bool running;
    std::int64_t due_in_ms;
    std::int64_t wait_ms;
  } cases[] = {
      {"paused", "paused", true, 15000, 0, false, 60000, 4000},
      {"no configuration", "unavailable", false, 15000, 0, false, 60000, 4000},
      {"a check runs", "checking", true, 15000, 0, true, 60000, 4000},
      {"a check runs, short heartbeat", "checking", true, 1000, 0, true, 60000, 1000},
      {"the heartbeat with its jitter", "ready", true, 5000, 10, false, 60000, 5007},
      {"jitter of 3", "ready", true, 5000, 3, false, 60000, 5003},
      {"the next check first", "ready", true, 15000, 0, false, 3000, 3000},
      {"a due check: at least 1 s", "ready", true, 15000, 0, false, -5000, 1000},
  };
  const auto state = new_connectivity_state();
  for (const auto& c : cases) {
    {
      const std::lock_guard lock(state->mutex);
      ConnectivityRecord& record = state->record;
      record.phase = c.phase;
      record.config.reset();
      if (c.configured) {
        Config config;
        config.heartbeat = {c.interval_ms, c.jitter_ms};
        record.config = config;
      }
      record.check_running = c.running;
      record.next_check_at_ms = now + c.due_in_ms;
    }
    EXPECT_EQ(next_wait(*state).count(), c.wait_ms) << c.name;
  }
}

TEST(ConnectivityWaits, APauseAndACheckRequestMoveTheNextCheck) {
  std::atomic<std::int64_t> now{100000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  const auto state = new_connectivity_state();
  request_check(*state, true);  // no check started yet: now
  EXPECT_EQ(connectivity_status(*state).find("retry_after_ms")->to_u64(), 0u);
  {
    const std::lock_guard lock(state->mutex);
    state->record.checking_since_ms = now - 500;
    state->record.next_check_at_ms = now + 11500;
    state->record.config = backoff_config(1000, 2000);
    state->record.entity_tag = "\"v1\"";
    state->record.failures = 3;
  }
  request_check(*state, true);  // 2 s after the last start
  EXPECT_EQ(connectivity_status(*state).find("retry_after_ms")->to_u64(), 1500u);

  const std::uint64_t change = state->change.value();
  const std::uint64_t wakes = state->notifier.version();
  now += 700;
  pause(*state);
  EXPECT_EQ(state->change.value(), change + 1);
  EXPECT_EQ(state->notifier.version(), wakes);
  const core::json::Value status = connectivity_status(*state);
  EXPECT_EQ(status.find("phase")->as_string(), "paused");
  EXPECT_EQ(status.find("retry_after_ms")->to_u64(), 0u);
  const std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->record.config);  // what a pause keeps
  EXPECT_EQ(state->record.entity_tag, "\"v1\"");
  EXPECT_EQ(state->record.failures, 3u);
}

TEST(ConnectivityEntityTags, OnlyQuotedVisibleTextUpTo256BytesIsKept) {
  const struct {
    const char* name;
    std::string tag;
    bool valid;
  } cases[] = {
      {"quoted", "\"abc\"", true},
      {"weak", "W/\"abc\"", false},
      {"two quotes", "\"\"", true},
      {"one quote", "\"", false},
      {"unquoted", "abc", false},
      {"open end", "\"abc", false},
      {"a tab", "\"a\tb\"", true},
      {"a control byte", std::string("\"a\x01") + "b\"", false},
      {"a byte above ASCII", "\"a\xc3\xa9\"", false},
      {"256 bytes", "\"" + std::string(254, 'x') + "\"", true},
      {"257 bytes", "\"" + std::string(255, 'x') + "\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_entity_tag(c.tag), c.valid) << c.name;
}

// ---- With an endpoint ------------------------------------------------------------------

std::vector<std::uint8_t> mapped_to(const std::vector<std::uint8_t>& request, std::array<std::uint8_t, 4> octets) {
  return testing::stun_response(request, {{0x0020, testing::ipv4_address_value(octets, 40000)}});
}

constexpr std::uint32_t kSyncAllowed = 1U << 8;

asio::ip::udp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string texts(const std::vector<asio::ip::udp::endpoint>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    out += (out.empty() ? "" : " ") + address.address().to_string() + ":" + std::to_string(address.port());
  }
  return out;
}

class ConnectivityEndpointTest : public ::testing::Test {
 protected:
  ConnectivityEndpointTest() {
    transport_ = runtime_.bind(9);
    lib::set_network_flags(*transport_, kSyncAllowed);
  }
  ~ConnectivityEndpointTest() override { runtime_.run(lib::shutdown_endpoint(transport_)); }

  // The servers "stun:sN.example.test:3478", each resolved to its
  // responder's port on 127.0.0.1 (or the listed addresses).
  ProbeContext context() {
    ProbeContext context;
    context.transport = transport_;
    context.resolution.system = [this](const std::string& host, std::uint16_t) {
      const std::lock_guard lock(mutex_);
      asked_.push_back(host);
      const auto found = names_.find(host);
      return found == names_.end() ? std::vector<asio::ip::udp::endpoint>{} : found->second;
    };
    context.wanted = [this] { return wanted_.load(); };
    return context;
  }
  static std::vector<account_connectivity::StunServer> servers(std::size_t count) {
    std::vector<account_connectivity::StunServer> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({"stun:s" + std::to_string(i) + ".example.test", "udp"});
    return out;
  }
  void resolve(std::size_t server, std::vector<asio::ip::udp::endpoint> addresses) {
    const std::lock_guard lock(mutex_);
    names_["s" + std::to_string(server) + ".example.test"] = std::move(addresses);
  }
  std::vector<std::string> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  core::Expected<std::vector<asio::ip::udp::endpoint>, FailureKind> probe(std::size_t count, std::uint32_t failures) {
    return runtime_.run(probe_servers(context(), servers(count), failures));
  }

  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> transport_;
  std::atomic<bool> wanted_{true};
  std::mutex mutex_;
  std::map<std::string, std::vector<asio::ip::udp::endpoint>> names_;
  std::vector<std::string> asked_;
};

TEST_F(ConnectivityEndpointTest, ProbingStartsAtTheFailureCountAndStopsAtTheFirstAnswer) {
  std::vector<std::unique_ptr<testing::StunResponder>> responders;
  for (std::uint8_t i = 0; i < 4; ++i) {
    responders.push_back(std::make_unique<testing::StunResponder>(
        [i](const std::vector<std::uint8_t>& request) { return mapped_to(request, {203, 0, 113, i}); }));
    resolve(i, {loopback(responders.back()->port())});
  }
  // Six failures over four servers: the third entry first.
  const auto observed = probe(4, 6);
  ASSERT_TRUE(observed);
  EXPECT_EQ(texts(*observed), "203.0.113.2:40000");
  EXPECT_EQ(asked(), std::vector<std::string>{"s2.example.test"});
  EXPECT_TRUE(responders[0]->received().empty());
  EXPECT_EQ(responders[2]->received().size(), 1u);
}

TEST_F(ConnectivityEndpointTest, TwoSilentServersEndProbingAndTheThirdIsUntouched) {
  testing::StunResponder silent_one([](const std::vector<std::uint8_t>&) { return std::nullopt; });
  testing::StunResponder silent_two([](const std::vector<std::uint8_t>&) { return std::nullopt; });
  testing::StunResponder answering(
      [](const std::vector<std::uint8_t>& request) { return mapped_to(request, {203, 0, 113, 9}); });
  resolve(0, {loopback(silent_one.port())});
  resolve(1, {loopback(silent_two.port())});
  resolve(2, {loopback(answering.port())});
  const auto observed = probe(3, 0);
  ASSERT_TRUE(observed);
  EXPECT_TRUE(observed->empty());
  for (const auto* silent : {&silent_one, &silent_two}) {
    const auto received = silent->received();
    ASSERT_EQ(received.size(), 3u);  // sent at 0, 250 and 750 ms
    const std::int64_t gaps[] = {received[1].at_ms - received[0].at_ms, received[2].at_ms - received[0].at_ms};
    EXPECT_NEAR(static_cast<double>(gaps[0]), 250, 60);
    EXPECT_NEAR(static_cast<double>(gaps[1]), 750, 60);
  }
  EXPECT_TRUE(answering.received().empty());
  // The next check starts one entry further on: the second is still
  // silent, the third answers within the two probes.
  const auto next = probe(3, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(texts(*next), "203.0.113.9:40000");
  EXPECT_EQ(silent_one.received().size(), 3u);
}

TEST_F(ConnectivityEndpointTest, EachEntryIsProbedOncePerFamilyAndUnusableAddressesCostNothing) {
  std::atomic<int> answered{0};
  testing::StunResponder answering([&](const std::vector<std::uint8_t>& request) {
    ++answered;
    return mapped_to(request, {203, 0, 113, 1});
  });
  testing::StunResponder fallback(
      [](const std::vector<std::uint8_t>& request) { return mapped_to(request, {203, 0, 113, 2}); });
  // Only unusable addresses, then a second IPv4 address that is passed over.
  resolve(0, {{asio::ip::make_address("0.0.0.0"), 3478}, {asio::ip::make_address("224.0.0.1"), 3478}});
  resolve(1, {loopback(answering.port()), loopback(answering.port() + 1)});
  resolve(2, {loopback(fallback.port())});
  const auto observed = probe(3, 0);
  ASSERT_TRUE(observed);
  EXPECT_EQ(texts(*observed), "203.0.113.1:40000");
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(fallback.received().empty());

  // A host that resolves to nothing is passed over without counting.
  resolve(1, {});
  const auto next = probe(3, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(texts(*next), "203.0.113.2:40000");
}

TEST_F(ConnectivityEndpointTest, UnusableAnswersObserveNothing) {
  const struct {
    const char* name;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)> reply;
  } cases[] = {
      {"link-local", [](const auto& request) { return mapped_to(request, {169, 254, 0, 5}); }},
      {"port 0", [](const auto& request) {
         return testing::stun_response(request, {{0x0020, testing::ipv4_address_value({203, 0, 113, 1}, 0)}});
       }},
      {"MAPPED-ADDRESS only", [](const auto& request) {
         return testing::stun_response(request, {{0x0001, testing::ipv4_address_value({203, 0, 113, 1}, 4, false)}});
       }},
      {"another transaction", [](const auto& request) {
         auto other = request;
         other[19] ^= 0xff;
         return mapped_to(other, {203, 0, 113, 1});
       }},
      {"an error response", [](const auto& request) {
         return testing::stun_response(request, {{0x0020, testing::ipv4_address_value({203, 0, 113, 1}, 4)}}, false,
                                       0x0111);
       }},
  };
  for (const auto& c : cases) {
    testing::StunResponder responder(c.reply);
    resolve(0, {loopback(responder.port())});
    const auto observed = probe(1, 0);
    ASSERT_TRUE(observed) << c.name;
    EXPECT_TRUE(observed->empty()) << c.name;
  }
}

TEST_F(ConnectivityEndpointTest, ProbingStopsWhenConnectivityIsNoLongerWantedOrAnEntryIsBroken) {
  testing::StunResponder responder(
      [](const std::vector<std::uint8_t>& request) { return mapped_to(request, {203, 0, 113, 1}); });
  resolve(0, {loopback(responder.port())});
  wanted_ = false;
  auto deferred = probe(1, 0);
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error(), FailureKind::Deferred);
  EXPECT_TRUE(responder.received().empty());
  wanted_ = true;
  auto broken = runtime_.run(probe_servers(context(), {{"stun:nodots", "udp"}}, 0));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), FailureKind::Configuration);
  // Flags that forbid peer traffic send nothing.
  lib::set_network_flags(*transport_, 1);
  const auto forbidden = probe(1, 0);
  ASSERT_TRUE(forbidden);
  EXPECT_TRUE(forbidden->empty());
  EXPECT_TRUE(responder.received().empty());
}

TEST_F(ConnectivityEndpointTest, ReadyShowsOnlyWithACurrentObservationOrAConnectedRelay) {
  std::atomic<std::int64_t> now{core::platform::monotonic_ms()};
  std::atomic<std::int64_t> wall{1700000000000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  const core::platform::testing::ScopedClock wall_clock([&] { return wall.load(); });
  const auto state = new_connectivity_state(transport_);
  {
    const std::lock_guard lock(state->mutex);
    state->record.phase = "ready";
  }
  EXPECT_EQ(connectivity_status(*state).find("phase")->as_string(), "unavailable");
  // A published relay that the endpoint does not report connected is not
  // enough.
  ASSERT_TRUE(lib::update_relay(*transport_, "https://127.0.0.1:1/"));
  EXPECT_EQ(connectivity_status(*state).find("phase")->as_string(), "unavailable");
  stun::record_probe(*transport_->stun, {{asio::ip::make_address("203.0.113.1"), 4000}},
                     stun::local_addresses(*transport_->stun));
  now += 19900;
  wall += 19900;
  EXPECT_EQ(connectivity_status(*state).find("phase")->as_string(), "ready");
  now += 100;
  wall += 100;
  EXPECT_EQ(connectivity_status(*state).find("phase")->as_string(), "unavailable");
}

TEST_F(ConnectivityEndpointTest, ARelayMakesTheDeviceReadyOnlyWhileItIsPublishedAndConnected) {
  std::atomic<std::int64_t> now{core::platform::monotonic_ms()};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  testing::RelayServer relay;
  const auto state = new_connectivity_state(transport_);
  {
    const std::lock_guard lock(state->mutex);
    state->record.phase = "ready";
  }
  const auto shows = [&](const std::string& phase) {
    return testing::wait_until([&] { return connectivity_status(*state).find("phase")->as_string() == phase; });
  };
  auto task = runtime_.spawn(lib::run_relay_task(transport_));
  // No address was observed: the connected relay alone makes it ready.
  ASSERT_TRUE(lib::update_relay(*transport_, relay.url()));
  ASSERT_TRUE(shows("ready"));
  // A relay server that stops confirming the registration is not counted,
  // while its publication still holds.
  relay.set_silent(true);
  now += 15000;
  ASSERT_TRUE(shows("unavailable"));
  EXPECT_TRUE(lib::active_relay(*transport_));
  relay.set_silent(false);
  now += 1000;
  ASSERT_TRUE(shows("ready"));
  // The publication lapses 20 s after it was made, and the relay leaves
  // the endpoint.
  now += 4000;
  EXPECT_EQ(connectivity_status(*state).find("phase")->as_string(), "unavailable");
  EXPECT_TRUE(testing::wait_until([&] { return transport_->endpoint->relays().value().empty(); }));
  // A withdrawal counts at once.
  ASSERT_TRUE(lib::update_relay(*transport_, relay.url()));
  ASSERT_TRUE(shows("ready"));
  lib::withdraw_relay(*transport_);
  EXPECT_EQ(connectivity_status(*state).find("phase")->as_string(), "unavailable");
}

// An online client whose session holds `state`, and a check running on it
// that saw `seen` on the network of its start, as the last check did.
struct RunningCheck {
  RunningCheck(std::shared_ptr<lib::PeerTransport> transport, asio::ip::udp::endpoint seen)
      : state(new_connectivity_state(transport)) {
    const auto session = std::make_shared<client::SessionContext>();
    session->generation = client->generation.load();
    session->transport = transport;
    session->connectivity = state;
    {
      const std::lock_guard lock(client->main);
      client->state.session = session;
      client->state.status = core::json::parse(R"({"phase":"online"})").value();
    }
    const auto local = stun::local_addresses(*transport->stun);
    stun::record_probe(*transport->stun, {seen}, local);
    {
      const std::lock_guard lock(state->mutex);
      state->record.phase = "ready";
      state->record.check_running = true;
      state->record.checking_since_ms = core::platform::monotonic_ms();
    }
    CheckResult check;
    check.observed = {seen};
    check.start_local_addresses = local;
    result = check;
    counter = state->change.value();
  }
  void end() { apply_outcome(*client, *state, counter, false, &result); }

  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<ConnectivityState> state;
  core::Expected<CheckResult, FailureKind> result = refuse(FailureKind::Deferred);
  std::uint64_t counter = 0;
};

// A refresh tells the endpoint first (its observations go) and the
// connectivity state second, while a check that probed the old network may
// end before, between or after: in every order nothing it saw stays, the
// device shows "unavailable" and the next check comes 2 s after the running
// one began.
TEST_F(ConnectivityEndpointTest, ARefreshLeavesNoAddressOfTheOldNetworkWheneverTheRunningCheckEnds) {
  std::atomic<std::int64_t> now{core::platform::monotonic_ms()};
  std::atomic<std::int64_t> wall{1700000000000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  const core::platform::testing::ScopedClock wall_clock([&] { return wall.load(); });
  enum class Ends { BeforeTheChange, AfterTheEndpointHeard, AfterTheStateHeard };
  const struct {
    const char* name;
    Ends ends;
  } cases[] = {
      {"the check ends before the change", Ends::BeforeTheChange},
      {"the check ends once the endpoint heard of it", Ends::AfterTheEndpointHeard},
      {"the check ends once the state heard of it", Ends::AfterTheStateHeard},
  };
  for (const auto& c : cases) {
    RunningCheck check(transport_, {asio::ip::make_address("203.0.113.1"), 4000});
    ASSERT_EQ(connectivity_status(*check.state).find("phase")->as_string(), "ready") << c.name;
    now += 300;
    wall += 300;

    if (c.ends == Ends::BeforeTheChange) check.end();
    ASSERT_TRUE(lib::notify_network_change(*transport_)) << c.name;
    if (c.ends == Ends::AfterTheEndpointHeard) check.end();
    request_check(*check.state, true);
    if (c.ends == Ends::AfterTheStateHeard) check.end();

    EXPECT_TRUE(stun::observed_addresses(*transport_->stun).empty()) << c.name;
    const core::json::Value status = connectivity_status(*check.state);
    EXPECT_EQ(status.find("phase")->as_string(), "unavailable") << c.name;
    EXPECT_EQ(status.find("retry_after_ms")->to_u64(), 1700u) << c.name;
  }
}

// Flags that stop peer traffic clear the observations; a check whose probes
// answered before keeps none of its addresses, whether it ends before or
// after the flags change.
TEST_F(ConnectivityEndpointTest, StoppedPeerTrafficKeepsNoAddressOfACheckEndingAroundIt) {
  for (const bool ends_first : {true, false}) {
    lib::set_network_flags(*transport_, kSyncAllowed);
    RunningCheck check(transport_, {asio::ip::make_address("203.0.113.1"), 4000});
    if (ends_first) check.end();
    lib::set_network_flags(*transport_, 0);
    if (!ends_first) check.end();
    EXPECT_TRUE(stun::observed_addresses(*transport_->stun).empty()) << ends_first;
    EXPECT_TRUE(lib::local_candidates(*transport_).empty()) << ends_first;
    EXPECT_EQ(connectivity_status(*check.state).find("phase")->as_string(), "unavailable") << ends_first;
  }
}

// ---- The configuration fetch ------------------------------------------------------------

std::string config_body(const std::string& padding = "") {
  return R"({"protocol_version":1,"stun":[{"url":"stun:stun.example.test","transport":"udp"}],)"
         R"("presence_ms":20000,"intro_ms":15000,"lease_ms":5000,"heartbeat":{"interval_ms":10000,"jitter_ms":1000},)"
         R"("backoff":{"initial_ms":1000,"max_ms":30000},"min_supported_app_version":"0.1.0")" +
         padding + "}";
}

// A body of exactly `size` bytes: the configuration padded with spaces.
std::string config_of_size(std::size_t size) {
  std::string body = config_body();
  body.insert(body.size() - 1, size - body.size(), ' ');
  return body;
}

class ConnectivityFetchTest : public ::testing::Test {
 protected:
  ConnectivityFetchTest() {
    auto built = account::build_client(service_.url(), service_.ca_pem(), std::string(64, 'a'),
                                       runtime_.context().get_executor());
    EXPECT_TRUE(built);
    account_ = std::move(*built);
    account_.token = core::text::SecureString("token-1");
  }

  core::Expected<FetchedConfig, FailureKind> fetch(std::optional<Config> held, std::optional<std::string> tag) {
    return runtime_.run(fetch_config(account_, std::move(held), std::move(tag)));
  }

  testing::AccountService service_;
  lib::testing::PeerRuntime runtime_;
  account::AccountClient account_;
};

TEST_F(ConnectivityFetchTest, TheAnswerDecidesTheConfigurationAndItsTag) {
  const std::string path = "/v1/connectivity/config";
  const auto held = account_connectivity::check_config(*account_connectivity::parse_config(config_body()));
  ASSERT_TRUE(held);
  const struct {
    const char* name;
    ServiceReply reply;
    bool send_tag;
    bool hold;
    std::optional<FailureKind> failure;
    std::optional<std::string> tag;
  } cases[] = {
      {"a tagged configuration", ServiceReply(200, config_body()).with_header("ETag", "\"v2\""), false, false,
       std::nullopt, "\"v2\""},
      {"a tag without quotes is dropped", ServiceReply(200, config_body()).with_header("ETag", "v2"), true, true,
       std::nullopt, std::nullopt},
      {"304 keeps what is held", ServiceReply(304, ""), true, true, std::nullopt, "\"v1\""},
      {"304 with nothing held", ServiceReply(304, ""), true, false, FailureKind::Protocol, std::nullopt},
      {"304 to an untagged request", ServiceReply(304, ""), false, true, FailureKind::Protocol, std::nullopt},
      {"exactly 8192 bytes", ServiceReply(200, config_of_size(8192)), false, false, std::nullopt, std::nullopt},
      {"8193 bytes", ServiceReply(200, config_of_size(8193)), false, false, FailureKind::Protocol, std::nullopt},
      {"not found", ServiceReply(404, ""), false, false, FailureKind::AccountUnavailable, std::nullopt},
      {"a server error", ServiceReply(503, ""), false, false, FailureKind::AccountUnavailable, std::nullopt},
      {"not a configuration", ServiceReply(200, "[1,2]"), false, false, FailureKind::Protocol, std::nullopt},
      {"a member twice", ServiceReply(200, config_body(R"(,"lease_ms":5000)")), false, false, FailureKind::Protocol,
       std::nullopt},
      {"a broken rule", ServiceReply(200, config_body(R"(,"stun_credentials":{})")), false, false,
       FailureKind::Configuration, std::nullopt},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.queue("GET", path, c.reply);
    std::optional<std::string> sent_tag;
    if (c.send_tag) sent_tag = "\"v1\"";
    std::optional<Config> hold;
    if (c.hold) hold = *held;
    const auto fetched = fetch(hold, sent_tag);
    if (c.failure) {
      ASSERT_FALSE(fetched) << c.name;
      EXPECT_EQ(fetched.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(fetched) << c.name;
      EXPECT_EQ(fetched->entity_tag, c.tag) << c.name;
      EXPECT_EQ(fetched->config.presence_ms, 20000u) << c.name;
    }
    const auto requests = service_.requests_to(path);
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-1") << c.name;
    const auto tag_header = requests[0].headers.find("if-none-match");
    if (c.send_tag) {
      ASSERT_NE(tag_header, requests[0].headers.end()) << c.name;
      EXPECT_EQ(tag_header->second, "\"v1\"") << c.name;
    } else {
      EXPECT_EQ(tag_header, requests[0].headers.end()) << c.name;
    }
    EXPECT_EQ(requests[0].headers.count("x-quadrel-trust-version"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quadrel::client_connectivity
