#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testing/introduced_desktop.h"
#include "testing/session_fixture.h"

namespace quadrel::testing {
namespace {

// Device 2 of the signed-in account is a desktop that shares processing;
// this device approved it and chose it as its processing target. Device 3
// is listed too.
class ProcessingOpen : public SignIn {
 protected:
  ProcessingOpen() {
    service_.on("GET", "/v1/devices", [](const ServiceRequest&) {
      std::string roster = roster_text({{device_uuid(1), own_endpoint(), false, "2"},
                                                    {device_uuid(3), endpoint_of(3)},
                                                    {device_uuid(2), endpoint_of(2)}},
                                       kAccountId,
                                       R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                           R"(,"trust_version":1)");
      const std::string off = R"("desktop_ai":false)";
      roster.replace(roster.rfind(off), off.size(), R"("desktop_ai":true)");
      return ServiceReply(200, roster);
    });
  }

  std::string desktop_scope() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(2) +
           R"(","endpoint_id":")" + endpoint_of(2) + "\"}";
  }
  void choose_desktop() {
    sign_in("[" + desktop_scope() + "]");
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"processing_target":{"kind":"desktop","peer":)" +
                                   desktop_scope() + "}}}"),
              kOk);
  }
  // The error word of the open's reply entry, empty when none came.
  std::string open_error(std::uint64_t id) {
    std::string word;
    until([&](const Value& s) {
      for (const Value& entry : s.find("jobs")->find("replies")->as_array()) {
        const Value* error = entry.find("error");
        if (entry.find("id")->to_u64() == id && error != nullptr) word = error->as_string();
      }
      return !word.empty();
    });
    return word;
  }

  // The introduction the service answers this device with.
  static std::string introduction(const std::string& id, const std::string& purpose, const std::string& within_ms,
                                  unsigned peer_device, const std::string& ip) {
    return R"({"id":")" + id + R"(","account_id":")" + std::string(kAccountId) + R"(","purpose":")" + purpose +
           R"(","connect_within_ms":)" + within_ms + R"(,"peer":{"revocation_generation":0,"device_id":")" +
           device_uuid(peer_device) + R"(","endpoint_id":")" + endpoint_of(static_cast<std::uint8_t>(peer_device)) +
           R"(","candidates":[{"ip":")" + ip + R"(","port":4000}]},"local_revocation_generation":2})";
  }
};

TEST_F(ProcessingOpen, AnIntroductionNotAsAskedFailsTheOpenWithItsKindBeforeAnythingIsClaimed) {
  choose_desktop();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    const char* name;
    ServiceReply reply;
    std::string error;
  } cases[] = {
      {"service unavailable", ServiceReply(503, "{}"), "account_unavailable"},
      {"too long to connect", ServiceReply(200, introduction(id, "desktop_ai", "15001", 2, "127.0.0.1")), "protocol"},
      {"an id that is no UUID", ServiceReply(200, introduction("x" + id.substr(1), "desktop_ai", "5000", 2, "127.0.0.1")),
       "protocol"},
      {"an unspecified address", ServiceReply(200, introduction(id, "desktop_ai", "5000", 2, "0.0.0.0")), "protocol"},
      {"another listed peer", ServiceReply(200, introduction(id, "desktop_ai", "5000", 3, "127.0.0.1")), "identity"},
      {"another purpose", ServiceReply(200, introduction(id, "sync", "5000", 2, "127.0.0.1")), "identity"},
      {"a deadline passed before registration",
       ServiceReply(200, introduction(id, "desktop_ai", "1", 2, "127.0.0.1")).delayed(std::chrono::milliseconds(50)),
       "unreachable"},
  };
  std::uint64_t call = 40;
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.on("POST", "/v1/introductions", c.reply);
    ++call;
    ASSERT_EQ(command(handle_, R"({"action":"processing_open","id":)" + std::to_string(call) +
                                   R"(,"peer":)" + desktop_scope() + "}"),
              kOk)
        << c.name;
    EXPECT_EQ(open_error(call), c.error) << c.name;
    const auto asked = service_.requests_to("/v1/introductions");
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"desktop_ai"})") << c.name;
    for (const auto& request : service_.requests()) {
      EXPECT_EQ(request.target.find("/claim"), std::string::npos) << c.name << " " << request.target;
    }
  }
}

// The laptop (this handle) and the desktop through one service.
class TwoDevicesProcessing : public TransportFixture {
 protected:
  TwoDevicesProcessing() : devices_(service_), desktop_(create(IntroducedDesktop::kDesktopSeed)) {}
  ~TwoDevicesProcessing() override { quadrel_transport_close(desktop_); }

  bool channels_become(const std::vector<bool>& laptop, const std::vector<bool>& desktop) const {
    return IntroducedDesktop::wait([&] {
      return IntroducedDesktop::channels_of(handle_) == laptop && IntroducedDesktop::channels_of(desktop_) == desktop;
    });
  }
  // The laptop's open `call` of a channel to the desktop, and the channel
  // on both sides.
  bool open_to_desktop(std::uint64_t call) const {
    const std::string open = R"({"action":"processing_open","id":)" + std::to_string(call) + R"(,"peer":)" +
                             IntroducedDesktop::scope(true) + "}";
    return command(handle_, open) == kOk && channels_become({false}, {true});
  }
  // The lease tokens of the renewals that came from one side.
  std::vector<std::string> renewal_tokens(bool desktop) const {
    std::vector<std::string> tokens;
    for (const auto& request : service_.requests()) {
      if (!request.target.ends_with("/lease") || IntroducedDesktop::from_desktop(request) != desktop) continue;
      tokens.push_back(parsed(request.body).find("lease_token")->as_string());
    }
    return tokens;
  }

  IntroducedDesktop devices_;
  std::uint64_t desktop_;
};

TEST_F(TwoDevicesProcessing, AnIntroducedChannelLivesOnBothSidesWhileItsLeasesAreRenewedAsGranted) {
  ASSERT_TRUE(devices_.sign_in(desktop_, true));
  ASSERT_TRUE(devices_.sign_in(handle_, false));
  const struct {
    const char* name;
    std::string id;
    std::function<void(std::string&, std::string&)> renewal;
  } cases[] = {
      {"a lease longer than granted", "6fa459ea-ee8a-3ca4-894e-db77e160355e",
       [](std::string&, std::string& valid_for) { valid_for = "5001"; }},
      {"the id in another case", "886313e1-3b8a-5372-9b90-0c9aee199e5d",
       [](std::string& id, std::string&) {
         std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
       }},
  };
  std::uint64_t call = 60;
  for (const auto& c : cases) {
    devices_.next_introduction(c.id, handle_, desktop_);
    service_.clear_requests();
    ++call;
    ASSERT_TRUE(open_to_desktop(call)) << c.name;
    // The laptop's one ask; the desktop's own sync rounds ask too.
    std::vector<ServiceRequest> asked;
    for (auto& request : service_.requests_to("/v1/introductions")) {
      if (!IntroducedDesktop::from_desktop(request)) asked.push_back(std::move(request));
    }
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"desktop_ai"})") << c.name;
    const std::string base = "/v1/introductions/" + c.id;
    const auto claims = service_.requests_to(base + "/claim");
    ASSERT_EQ(claims.size(), 2U) << c.name;
    EXPECT_NE(IntroducedDesktop::from_desktop(claims[0]), IntroducedDesktop::from_desktop(claims[1])) << c.name;
    ASSERT_TRUE(until([&](const Value&) {
      return renewal_tokens(false).size() >= 2 && renewal_tokens(true).size() >= 2;
    })) << c.name;
    for (const bool desktop : {false, true}) {
      for (const auto& token : renewal_tokens(desktop)) {
        EXPECT_EQ(token, IntroducedDesktop::lease_token(desktop)) << c.name;
      }
    }
    devices_.change_laptop_renewals(c.renewal);
    EXPECT_TRUE(channels_become({}, {})) << c.name;
  }
}

// The user's choice changes while the open connects (its introduction has
// not come yet): the connection is ended and the open fails with
// "authorization", unless the same desktop is still chosen, was never
// chosen away from, and still takes jobs.
TEST_F(TwoDevicesProcessing, AnOpenWhoseTargetChangedWhileItConnectsFails) {
  ASSERT_TRUE(devices_.sign_in(desktop_, true));
  ASSERT_TRUE(devices_.sign_in(handle_, false));
  const std::string local = R"({"kind":"local"})";
  const std::string desktop = R"({"kind":"desktop","peer":)" + IntroducedDesktop::scope(true) + "}";
  const std::string other = R"({"kind":"desktop","peer":{"account_id":")" + std::string(kAccountId) +
                            R"(","device_id":")" + device_uuid(3) + R"(","endpoint_id":")" + endpoint_of(3) + "\"}}";
  const auto choose = [&](const std::string& target) {
    return command(handle_, R"({"action":"preferences","preferences":{"processing_target":)" + target + "}}") == kOk;
  };
  // Every poll hands over the replies that came: what each open came to,
  // "channel" or the error word, is kept.
  std::map<std::uint64_t, std::string> outcomes;
  const auto laptop_status = [&] {
    const Value snap = parsed(poll(handle_));
    for (const Value& entry : snap.find("jobs")->find("replies")->as_array()) {
      const Value* error = entry.find("error");
      outcomes[*entry.find("id")->to_u64()] = error != nullptr ? error->as_string() : "channel";
    }
    return *snap.find("status");
  };
  const auto desktop_shown = [&](bool online) {
    devices_.set_desktop_online(online);
    return command(handle_, R"({"action":"refresh"})") == kOk && IntroducedDesktop::wait([&] {
             return laptop_status().find("processing")->find("availability")->as_string() ==
                    (online ? "needs_connection" : "offline");
           });
  };
  const struct {
    const char* name;
    std::string id;
    std::vector<std::string> chosen;  // in turn while the open connects
    bool offline;                     // the roster meanwhile shows the desktop offline
    std::string outcome;
  } cases[] = {
      {"to this device", "6fa459ea-ee8a-3ca4-894e-db77e160355e", {local}, false, "authorization"},
      {"to another desktop", "886313e1-3b8a-5372-9b90-0c9aee199e5d", {other}, false, "authorization"},
      {"away and back", "0f8fad5b-d9cb-469f-a165-70867728950e", {local, desktop}, false, "authorization"},
      {"the same desktop now offline", "7c9e6679-7425-40de-944b-e07fc1f90ae7", {}, true, "authorization"},
      {"the same desktop chosen again", "16fd2706-8baf-433b-82eb-8c7fada847da", {desktop}, false, "channel"},
      {"no change", "a8098c1a-f86e-11da-bd1a-00112444be1e", {}, false, "channel"},
  };
  std::uint64_t call = 100;
  for (const auto& c : cases) {
    devices_.next_introduction(c.id, handle_, desktop_);
    devices_.hold_introduction(true);
    ++call;
    ASSERT_EQ(command(handle_, R"({"action":"processing_open","id":)" + std::to_string(call) + R"(,"peer":)" +
                                   IntroducedDesktop::scope(true) + "}"),
              kOk)
        << c.name;
    ASSERT_TRUE(IntroducedDesktop::wait([&] { return devices_.asked(); })) << c.name;
    for (const std::string& target : c.chosen) ASSERT_TRUE(choose(target)) << c.name;
    if (c.offline) ASSERT_TRUE(desktop_shown(false)) << c.name;
    devices_.hold_introduction(false);
    ASSERT_TRUE(IntroducedDesktop::wait([&] {
      laptop_status();
      return outcomes.contains(call);
    })) << c.name;
    EXPECT_EQ(outcomes[call], c.outcome) << c.name;
    if (outcomes[call] == "channel") {
      EXPECT_TRUE(channels_become({false}, {true})) << c.name;
      ASSERT_TRUE(choose(local)) << c.name;  // closes the channel
    }
    EXPECT_TRUE(channels_become({}, {})) << c.name;
    if (c.offline) ASSERT_TRUE(desktop_shown(true)) << c.name;
    ASSERT_TRUE(choose(desktop)) << c.name;
  }
}

// A reset of the desktop's session, by its logout or by the close of its
// transport, ends its channels and their peer sessions at once: the
// laptop's channel ends with the connection while the service still
// renews its lease.
TEST_F(TwoDevicesProcessing, TheDesktopsResetEndsItsChannelsPeerSessionsOnBothSides) {
  ASSERT_TRUE(devices_.sign_in(handle_, false));
  const struct {
    const char* name;
    std::string id;
    bool by_close;
  } cases[] = {
      {"logout", "6fa459ea-ee8a-3ca4-894e-db77e160355e", false},
      {"close", "886313e1-3b8a-5372-9b90-0c9aee199e5d", true},
  };
  std::uint64_t call = 80;
  for (const auto& c : cases) {
    ASSERT_TRUE(devices_.sign_in(desktop_, true)) << c.name;
    devices_.next_introduction(c.id, handle_, desktop_);
    ++call;
    ASSERT_TRUE(open_to_desktop(call)) << c.name;
    if (c.by_close) {
      quadrel_transport_close(desktop_);
    } else {
      ASSERT_EQ(command(desktop_, R"({"action":"logout"})"), kOk) << c.name;
      EXPECT_TRUE(IntroducedDesktop::channels_of(desktop_).empty()) << c.name;
    }
    EXPECT_TRUE(IntroducedDesktop::wait([&] { return IntroducedDesktop::channels_of(handle_).empty(); })) << c.name;
  }
}

}  // namespace
}  // namespace quadrel::testing
