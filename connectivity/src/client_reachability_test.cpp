// A signed-in transport driven through the exports learns its public
// address: the scripted account service serves the connectivity
// configuration, local UDP responders play the STUN servers (their host
// names resolved by the resolver seam), and poll shows "connectivity".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <arpa/inet.h>

#include "stun.h"
#include "testing/session_fixture.h"
#include "testing/stun_responder.h"

namespace quadrel::testing {
namespace {

// The library's clocks, both moved on together by the test (so STUN
// observations stay current across a jump).
class ShiftedClocks {
 public:
  void advance(std::int64_t ms) { offset_ms_ += ms; }

 private:
  static std::int64_t real_monotonic() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  static std::int64_t real_wall() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::atomic<std::int64_t> offset_ms_{0};
  core::platform::testing::ScopedMonotonicClock monotonic_{[this] { return real_monotonic() + offset_ms_.load(); }};
  core::platform::testing::ScopedClock wall_{[this] { return real_wall() + offset_ms_.load(); }};
};

// The XOR-MAPPED-ADDRESS of 127.0.0.1 at the port the request came from,
// as a server on this machine sees the endpoint.
std::vector<std::uint8_t> reflect(const StunResponder& responder, const std::vector<std::uint8_t>& request) {
  const auto received = responder.received();
  const std::uint16_t port = ntohs(received.back().from.sin_port);
  return stun_response(request, {{0x0020, ipv4_address_value({127, 0, 0, 1}, port)}});
}

std::string config_text(const std::vector<std::string>& stun_hosts, const std::string& extra = "",
                        std::uint64_t presence_ms = 20000, std::uint64_t backoff_ms = 1000) {
  std::string servers;
  for (const auto& host : stun_hosts) {
    servers += (servers.empty() ? "" : ",") + std::string(R"({"url":"stun:)") + host + R"(","transport":"udp"})";
  }
  return R"({"protocol_version":1,"stun":[)" + servers + R"(],"presence_ms":)" + std::to_string(presence_ms) +
         R"(,"intro_ms":15000,"lease_ms":5000,"heartbeat":{"interval_ms":10000,"jitter_ms":1000},)"
         R"("backoff":{"initial_ms":)" +
         std::to_string(backoff_ms) + R"(,"max_ms":60000},"min_supported_app_version":"0.1.0")" + extra + "}";
}

class ReachabilityTest : public SignIn {
 protected:
  static constexpr const char* kConfigPath = "/v1/connectivity/config";

  // The names the resolver seam knows; shared with the checks, which may
  // still resolve while the fixture goes.
  struct Names {
    std::mutex mutex;
    std::map<std::string, std::vector<asio::ip::udp::endpoint>> table;
  };

  ReachabilityTest()
      : resolver_([names = names_](const std::string& host, std::uint16_t) {
          const std::lock_guard lock(names->mutex);
          const auto found = names->table.find(host);
          return found == names->table.end() ? std::vector<asio::ip::udp::endpoint>{} : found->second;
        }) {}

  // A responder for the host name: silent, answering with `mapped` (port
  // 40000), or by default with the address it saw.
  StunResponder& serve_stun(const std::string& host, bool silent = false, std::array<std::uint8_t, 4> mapped = {}) {
    responders_.push_back(std::make_unique<StunResponder>(
        [this, index = responders_.size(), silent, mapped](const std::vector<std::uint8_t>& request)
            -> std::optional<std::vector<std::uint8_t>> {
          if (silent) return std::nullopt;
          if (mapped != std::array<std::uint8_t, 4>{}) {
            return stun_response(request, {{0x0020, ipv4_address_value(mapped, 40000)}});
          }
          return reflect(*responders_.at(index), request);
        }));
    const std::lock_guard lock(names_->mutex);
    names_->table[host] = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), responders_.back()->port())};
    return *responders_.back();
  }

  // The configuration with tag "c1", answered 1.5 s late once the returned
  // flag is set.
  std::shared_ptr<std::atomic<bool>> serve_config_slowly_once_set() {
    auto slow = std::make_shared<std::atomic<bool>>(false);
    service_.on("GET", kConfigPath, [slow](const ServiceRequest&) {
      ServiceReply reply = ServiceReply(200, config_text({"stun.example.test"})).with_header("ETag", "\"c1\"");
      if (slow->load()) reply.delayed(std::chrono::milliseconds(1500));
      return reply;
    });
    return slow;
  }

  // The shown "connectivity" object.
  static const Value& connectivity_of(const Value& snap) { return *snap.find("status")->find("connectivity"); }
  static std::string shown_phase(const Value& snap) { return connectivity_of(snap).find("phase")->as_string(); }
  bool shows(const std::string& phase, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return until([&](const Value& s) { return shown_phase(s) == phase; }, limit);
  }
  static std::uint64_t retry_of(const Value& snap) {
    return connectivity_of(snap).find("retry_after_ms")->to_u64().value_or(0);
  }
  std::uint64_t retry_after() const { return retry_of(snapshot()); }
  std::size_t config_requests() const { return service_.requests_to(kConfigPath).size(); }
  bool config_requests_reach(std::size_t count) const {
    return until([&](const Value&) { return config_requests_reach_now(count); });
  }
  bool config_requests_reach_now(std::size_t count) const { return config_requests() >= count; }
  // Moves the clocks on by `ms` until `done` holds. The session's loop
  // reads the clock for its next round's deadline once its round has ended,
  // which may be after the phase it set shows: a loop that read the moved
  // clock waits its whole time again, so the clocks move on once more for
  // it.
  bool advance_until(std::int64_t ms, const std::function<bool()>& done) {
    for (int move = 0; move < 4; ++move) {
      clocks_.advance(ms);
      if (until([&](const Value&) { return done(); }, std::chrono::seconds(3))) return true;
    }
    return false;
  }

  // A probe after the first `count` carries a transaction none of them
  // did: a new check's, not a resend (which repeats its transaction).
  static bool probed_anew(const StunResponder& stun, std::size_t count) {
    const auto received = stun.received();
    const auto transaction = [](const ReceivedDatagram& datagram) {
      const auto& bytes = datagram.bytes;
      if (bytes.size() < 20) return std::vector<std::uint8_t>{};
      return std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 20);
    };
    for (std::size_t i = count; i < received.size(); ++i) {
      bool seen = false;
      for (std::size_t j = 0; j < count && !seen; ++j) seen = transaction(received[j]) == transaction(received[i]);
      if (!seen) return true;
    }
    return false;
  }

  // Some presence carried 127.0.0.1 with the port.
  bool announced(std::uint16_t port) const {
    for (const auto& request : service_.requests_to("/v1/presence")) {
      const Value body = parsed(request.body);
      for (const Value& candidate : body.find("candidates")->as_array()) {
        if (candidate.find("ip")->as_string() == "127.0.0.1" && candidate.find("port")->to_u64() == port) {
          return true;
        }
      }
    }
    return false;
  }

  ShiftedClocks clocks_;
  std::shared_ptr<Names> names_ = std::make_shared<Names>();
  stun::ScopedSystemResolver resolver_;
  std::vector<std::unique_ptr<StunResponder>> responders_;
};

TEST_F(ReachabilityTest, TheDeviceTurnsReadyAnnouncesItsAddressAndRechecksWithItsTag) {
  StunResponder& stun = serve_stun("stun.example.test");
  service_.on("GET", kConfigPath, [](const ServiceRequest& request) {
    if (request.headers.count("if-none-match") != 0 && request.headers.at("if-none-match") == "\"c1\"") {
      return ServiceReply(304, "");
    }
    return ServiceReply(200, config_text({"stun.example.test"}))
        .with_header("ETag", "\"c1\"")
        .delayed(std::chrono::milliseconds(300));
  });
  sign_in();
  EXPECT_TRUE(until([](const Value& s) {
    const std::string phase = shown_phase(s);
    return phase == "checking" || phase == "ready";
  }));
  ASSERT_TRUE(shows("ready"));
  EXPECT_LE(retry_after(), 12000u);
  const auto first = service_.requests_to(kConfigPath).at(0);
  EXPECT_EQ(first.headers.at("authorization"), "Bearer " + kToken);
  EXPECT_EQ(first.headers.count("if-none-match"), 0u);

  // Presence announces the address the server saw: the endpoint's port.
  const std::uint16_t endpoint_port = ntohs(stun.received().at(0).from.sin_port);
  ASSERT_TRUE(until([&](const Value&) { return announced(endpoint_port); }));

  // 12 s after the first check began the next sends the tag; its 304
  // still probes, and once it ends the device stays ready until the next
  // check 12 s on.
  const std::size_t probes = stun.received().size();
  ASSERT_TRUE(advance_until(12000, [&] { return config_requests_reach_now(2); }));
  EXPECT_EQ(service_.requests_to(kConfigPath).at(1).headers.at("if-none-match"), "\"c1\"");
  EXPECT_TRUE(until([&](const Value&) { return probed_anew(stun, probes); }));
  EXPECT_TRUE(until([](const Value& s) { return shown_phase(s) == "ready" && retry_of(s) > 2000; }));

  // A refresh drops the learned address; the next check comes 2 s after
  // the last one began.
  ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk);
  EXPECT_TRUE(shows("unavailable"));
  EXPECT_LE(retry_after(), 2000u);
  ASSERT_TRUE(advance_until(2000, [&] { return config_requests_reach_now(3); }));
  EXPECT_TRUE(shows("ready"));

  // A capture pauses connectivity: nothing more is fetched.
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"capturing":true}})"), kOk);
  ASSERT_TRUE(shows("paused"));
  EXPECT_EQ(retry_after(), 0u);
  const std::size_t fetched = config_requests();
  clocks_.advance(30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(config_requests(), fetched);
  EXPECT_EQ(shown_phase(snapshot()), "paused");
}

// A refresh while the flags keep peers away (the approvals went to the
// host to be confirmed again) leaves the endpoint alone but still brings
// the next check forward, to 2 s after the last one began.
TEST_F(ReachabilityTest, ARefreshWithPeerTrafficStoppedStillBringsTheCheckForward) {
  serve_stun("stun.example.test");
  service_.on("GET", kConfigPath, ServiceReply(200, config_text({"stun.example.test"})).with_header("ETag", "\"c1\""));
  sign_in();
  ASSERT_TRUE(shows("ready"));
  EXPECT_GT(retry_after(), 2000u);
  const std::size_t fetched = config_requests();
  ASSERT_EQ(command(handle_, R"({"action":"approvals","peers":[]})"), kOk);
  ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk);
  approve_trust();
  clocks_.advance(2500);
  EXPECT_TRUE(until([&](const Value&) { return config_requests_reach_now(fetched + 1); }, std::chrono::seconds(3)));
}

// A change of what the network may be used for pauses connectivity, even
// when it stays wanted, and the next session round checks afresh; a change
// that leaves the network's uses alone does not.
TEST_F(ReachabilityTest, ANetworkPreferenceChangeStartsConnectivityAfresh) {
  serve_stun("stun.example.test");
  service_.on("GET", kConfigPath, ServiceReply(200, config_text({"stun.example.test"})).with_header("ETag", "\"c1\""));
  sign_in();
  ASSERT_TRUE(shows("ready"));
  const std::size_t fetched = config_requests();
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"desktop_available":true}})"), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shown_phase(snapshot()), "ready");
  // Still wanted: the desktop is offered in the foreground.
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"desktop_available":true,"sync_enabled":false}})"),
            kOk);
  EXPECT_TRUE(shows("paused", std::chrono::seconds(2)));
  EXPECT_TRUE(advance_until(12000, [&] { return config_requests_reach_now(fetched + 1); }));
  EXPECT_TRUE(shows("ready"));
}

TEST_F(ReachabilityTest, APauseDuringTheFetchAbandonsTheCheckAndKeepsTheConfiguration) {
  StunResponder& stun = serve_stun("stun.example.test");
  const auto slow = serve_config_slowly_once_set();
  sign_in();
  ASSERT_TRUE(shows("ready"));
  *slow = true;
  const std::size_t probes = stun.received().size();
  ASSERT_TRUE(advance_until(12000, [&] { return config_requests_reach_now(2); }));
  // The capture begins while the answer is on its way.
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"capturing":true}})"), kOk);
  ASSERT_TRUE(shows("paused"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));  // the late answer arrives and is dropped
  EXPECT_EQ(shown_phase(snapshot()), "paused");
  EXPECT_EQ(retry_after(), 0u);
  EXPECT_EQ(stun.received().size(), probes);
  // Once wanted again the next check comes at once, with the kept tag.
  *slow = false;
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"capturing":false}})"), kOk);
  ASSERT_TRUE(config_requests_reach(3));
  EXPECT_EQ(service_.requests_to(kConfigPath).at(2).headers.at("if-none-match"), "\"c1\"");
  EXPECT_TRUE(shows("ready"));
}

TEST_F(ReachabilityTest, ANetworkChangeDuringACheckDropsWhatItSawAndKeepsTheSoonerCheck) {
  StunResponder& stun = serve_stun("stun.example.test");
  const auto slow = serve_config_slowly_once_set();
  sign_in();
  ASSERT_TRUE(shows("ready"));
  *slow = true;
  const std::size_t probes = stun.received().size();
  ASSERT_TRUE(advance_until(12000, [&] { return config_requests_reach_now(2); }));
  // The network changes while the answer is on its way.
  ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk);
  ASSERT_TRUE(shows("unavailable"));
  // The late answer still probes, but the address it learns predates the
  // change: the device stays unreachable and the next check comes 2 s after
  // the stale one began, not 12.
  ASSERT_TRUE(until([&](const Value&) { return stun.received().size() > probes; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shown_phase(snapshot()), "unavailable");
  EXPECT_LE(retry_after(), 2000u);
  *slow = false;
  ASSERT_TRUE(advance_until(2000, [&] { return config_requests_reach_now(3); }));
  EXPECT_TRUE(shows("ready"));
}

TEST_F(ReachabilityTest, FailedRoundsPauseConnectivityUntilTheNextGoodOne) {
  serve_stun("stun.example.test");
  service_.on("GET", kConfigPath, ServiceReply(200, config_text({"stun.example.test"})));
  sign_in();
  ASSERT_TRUE(shows("ready"));
  service_.on("GET", "/v1/devices", ServiceReply(503, ""));
  ASSERT_TRUE(advance_until(12000, [&] { return shown_phase(snapshot()) == "paused"; }));
  const std::size_t fetched = config_requests();
  clocks_.advance(12000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shown_phase(snapshot()), "paused");
  // The next round whose roster reads starts a check at once.
  script_signed_in_service();
  ASSERT_TRUE(config_requests_reach(fetched + 1));
  EXPECT_TRUE(shows("ready"));
}

TEST_F(ReachabilityTest, ALinkLocalAnswerLeavesTheDeviceUnavailableForTheConfiguredBackoff) {
  serve_stun("stun.example.test", false, {169, 254, 0, 5});
  service_.on("GET", kConfigPath, ServiceReply(200, config_text({"stun.example.test"}, "", 20000, 3000)));
  sign_in();
  ASSERT_TRUE(shows("unavailable"));
  // The first such failure: 3 s doubled.
  const std::uint64_t wait = retry_after();
  EXPECT_LE(wait, 6000u);
  EXPECT_GT(wait, 4000u);
}

TEST_F(ReachabilityTest, SilentServersCostTheirProbesAndTheNextCheckStartsFurtherOn) {
  StunResponder& first = serve_stun("stun-a.example.test", true);
  StunResponder& second = serve_stun("stun-b.example.test", true);
  StunResponder& third = serve_stun("stun-c.example.test");
  service_.on("GET", kConfigPath,
              ServiceReply(200, config_text({"stun-a.example.test", "stun-b.example.test", "stun-c.example.test"})));
  sign_in();
  ASSERT_TRUE(shows("unavailable"));
  EXPECT_LE(retry_after(), 2000u);
  const auto sent = first.received();
  ASSERT_EQ(sent.size(), 3u);  // at 0, 250 and 750 ms
  EXPECT_NEAR(static_cast<double>(sent[1].at_ms - sent[0].at_ms), 250, 60);
  EXPECT_NEAR(static_cast<double>(sent[2].at_ms - sent[0].at_ms), 750, 60);
  EXPECT_EQ(second.received().size(), 3u);
  EXPECT_TRUE(third.received().empty());
  // The retry starts at the second server and reaches the third.
  ASSERT_TRUE(shows("ready", std::chrono::seconds(15)));
  EXPECT_EQ(first.received().size(), 3u);
  EXPECT_EQ(second.received().size(), 6u);
  EXPECT_FALSE(third.received().empty());
}

TEST_F(ReachabilityTest, RejectedConfigurationsBackOffDropTheirTagAndProbeNothing) {
  const StunResponder& stun = serve_stun("stun.example.test");
  const std::string host = "stun.example.test";
  const std::string other_port = "https://127.0.0.1:" + std::to_string(service_.port() + 1) + "/";
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t retry_ms;
  };
  std::string oversized = config_text({host});
  oversized.insert(oversized.size() - 1, 8193 - oversized.size(), ' ');
  // Shared with the service's thread, which may answer after the test.
  const auto cases = std::make_shared<const std::vector<Case>>(std::vector<Case>{
      {"presence every 20001 ms", config_text({host}, "", 20001), 2000},
      {"a relay on another port", config_text({host}, R"(,"relay_url":")" + other_port + "\""), 4000},
      {"8193 bytes", oversized, 8000},
  });
  const auto serving = std::make_shared<std::atomic<std::size_t>>(0);
  service_.on("GET", kConfigPath, [cases, serving](const ServiceRequest&) {
    const std::size_t index = std::min(serving->load(), cases->size() - 1);
    return ServiceReply(200, cases->at(index).body).with_header("ETag", "\"rejected\"");
  });
  sign_in();
  for (std::size_t i = 0; i < cases->size(); ++i) {
    const Case& c = cases->at(i);
    ASSERT_TRUE(config_requests_reach(i + 1)) << c.name;
    ASSERT_TRUE(until([&](const Value& s) {
      return shown_phase(s) == "unavailable" && retry_after() > c.retry_ms - 1500;
    })) << c.name;
    EXPECT_LE(retry_after(), c.retry_ms) << c.name;
    EXPECT_EQ(service_.requests_to(kConfigPath).at(i).headers.count("if-none-match"), 0u) << c.name;
    *serving = i + 1;
    clocks_.advance(static_cast<std::int64_t>(c.retry_ms));
  }
  EXPECT_TRUE(stun.received().empty());
}

}  // namespace
}  // namespace quadrel::testing
