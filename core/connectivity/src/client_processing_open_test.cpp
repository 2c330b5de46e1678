/*
 * Drives the "processing_open" command against a scripted account service and checks how an open
 * fails, and how an opened channel lives and ends. The first fixture gives this device a roster
 * with a desktop that shares processing; the second adds another handle to play that desktop, with
 * routes that tell the two sides apart. A test signs in, chooses the desktop as its target and
 * sends the command under a new id. It then reads the replies, the channels and the requests the
 * service recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "ffi/transports.h"
#include "platform/clock.h"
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
      // Built anew for each request, so that "server_time_ms" is the time of the answer and not
      // that of the fixture's construction.
      std::string roster = roster_text({{device_uuid(1), own_endpoint(), false, "2"},
                                                    {device_uuid(3), endpoint_of(3)},
                                                    {device_uuid(2), endpoint_of(2)}},
                                       kAccountId,
                                       R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                           R"(,"trust_version":1)");
      const std::string off = R"("desktop_ai":false)";
      // rfind() takes the last flag in the text, which is why device 2 is listed after device 3:
      // only its flag turns true. Adding a device behind it would switch on the wrong one.
      roster.replace(roster.rfind(off), off.size(), R"("desktop_ai":true)");
      return ServiceReply(200, roster);
    });
  }

  std::string desktop_scope() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(2) +
           R"(","endpoint_id":")" + endpoint_of(2) + "\"}";
  }
  void choose_desktop() {
    // The approval and the target below use the same scope text, so both name the same account,
    // device and endpoint.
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
        // The id is matched so that a reply left from an earlier open is not taken for this one's.
        if (entry.find("id")->to_u64() == id && error != nullptr) word = error->as_string();
      }
      return !word.empty();
    });
    return word;
  }

  // The introduction the service answers this device with.
  static std::string introduction(const std::string& id, const std::string& purpose, const std::string& within_ms,
                                  unsigned peer_device, const std::string& ip) {
    // `within_ms` goes into the JSON without quotes, so it has to be the text of a number. The id
    // is put in unchecked, which lets a case send a malformed one.
    return R"({"id":")" + id + R"(","account_id":")" + std::string(kAccountId) + R"(","purpose":")" + purpose +
           R"(","connect_within_ms":)" + within_ms + R"(,"peer":{"revocation_generation":0,"device_id":")" +
           device_uuid(peer_device) + R"(","endpoint_id":")" + endpoint_of(static_cast<std::uint8_t>(peer_device)) +
           R"(","candidates":[{"ip":")" + ip + R"(","port":4000}]},"local_revocation_generation":2})";
  }
};

TEST_F(ProcessingOpen, AnIntroductionNotAsAskedFailsTheOpenWithItsKindBeforeAnythingIsClaimed) {
  choose_desktop();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Malformed or out of range answers give "protocol"; well-formed ones about a peer or purpose
  // that was not asked for give "identity". Device 3 is in the roster, so being listed is not
  // enough: the peer has to be the one named in the command. A time of 15001 ms is refused, while
  // the 10000 ms used for the two-device test is accepted. The last case grants 1 ms and is
  // answered 50 ms late, so its window is over by the time the answer arrives.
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
    // The count of one request below is meant per case, so what earlier cases sent has to go
    // first.
    service_.clear_requests();
    service_.on("POST", "/v1/introductions", c.reply);
    // The first id is 41, and each case gets its own, which is what open_error() finds the reply
    // by.
    ++call;
    ASSERT_EQ(command(handle_, R"({"action":"processing_open","id":)" + std::to_string(call) +
                                   R"(,"peer":)" + desktop_scope() + "}"),
              kOk)
        << c.name;
    EXPECT_EQ(open_error(call), c.error) << c.name;
    const auto asked = service_.requests_to("/v1/introductions");
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"desktop_ai"})") << c.name;
    // Looked at once the error has come. The search is for "/claim" in any target and not for one
    // full path, because one case answers with a different id.
    for (const auto& request : service_.requests()) {
      EXPECT_EQ(request.target.find("/claim"), std::string::npos) << c.name << " " << request.target;
    }
  }
}

// The port the session's peer endpoint of a handle is bound to: the
// candidate its STUN probes would report on this machine.
std::uint16_t bound_port(std::uint64_t handle) {
  const auto client = ffi::find_transport(handle);
  if (!client) return 0;
  // The main mutex is held while the session is read from the client's state. A missing handle,
  // session, transport or endpoint gives 0, so a caller gets a real port only after sign-in has
  // bound one.
  const std::lock_guard lock(client->main);
  const auto& session = client->state.session;
  if (!session || !session->transport || !session->transport->endpoint) return 0;
  return session->transport->endpoint->local_address().port();
}

// Must differ from kToken, since from_desktop() goes by the bearer token alone.
const std::string kDesktopToken(43, 'D');

// Both devices run through the exports against one service, which answers
// each from its own side, told apart by their tokens: this device (the
// laptop, device 1) opens processing on device 2, a desktop that shares it
// and finds the introduction in its inbox.
class TwoDevicesProcessing : public ProcessingOpen {
 protected:
  TwoDevicesProcessing() : desktop_(create(2)) {
    service_.on("POST", "/v1/login", [](const ServiceRequest& request) {
      // At login there is no token to go by yet, so the address in the body tells the sides apart;
      // registration below goes by the endpoint id it carries.
      const bool desktop = request.body.find("desktop@example.com") != std::string::npos;
      return ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","token":")" +
                                   (desktop ? kDesktopToken : kToken) + "\"}");
    });
    service_.on("POST", "/v1/devices", [](const ServiceRequest& request) {
      const std::string endpoint = parsed(request.body).find("endpoint_id")->as_string();
      return ServiceReply(200, R"({"device_id":")" + device_uuid(endpoint == own_endpoint() ? 1 : 2) +
                                   R"(","endpoint_id":")" + endpoint + "\"}");
    });
    service_.on("GET", "/v1/session", [](const ServiceRequest& request) {
      const bool desktop = from_desktop(request);
      return ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                   device_uuid(desktop ? 2 : 1) + R"(","endpoint_id":")" +
                                   (desktop ? endpoint_of(2) : own_endpoint()) + "\"}");
    });
    service_.on("GET", "/v1/introduction-inbox", [this](const ServiceRequest& request) {
      return ServiceReply(200, inbox_page(from_desktop(request)));
    });
    service_.on("POST", "/v1/introductions", [this](const ServiceRequest& request) {
      {
        // The lock is confined to this block because introduction_for() takes the same mutex,
        // which is not recursive; holding it across that call would deadlock.
        const std::lock_guard lock(mutex_);
        announced_ = !from_desktop(request);
      }
      return ServiceReply(200, introduction_for(false));
    });
  }
  ~TwoDevicesProcessing() override { quadrel_transport_close(desktop_); }

  static bool from_desktop(const ServiceRequest& request) {
    // at() throws when the header is absent, so this may be asked only about requests that carry a
    // token.
    return request.headers.at("authorization") == "Bearer " + kDesktopToken;
  }
  std::string laptop_scope() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(1) +
           R"(","endpoint_id":")" + own_endpoint() + "\"}";
  }
  std::string introduction_id() {
    const std::lock_guard lock(mutex_);
    return id_;
  }
  // The current introduction as one side sees it: the other is its peer.
  std::string introduction_for(bool desktop) {
    // The two views must mirror each other. The laptop has revocation generation 2 and the desktop
    // 0, so the laptop reads peer 0 and local 2, while the desktop reads peer 2 and local 0. The
    // port is likewise that of the other side.
    const std::lock_guard lock(mutex_);
    const std::uint16_t port = desktop ? laptop_port_ : desktop_port_;
    return R"({"id":")" + id_ + R"(","account_id":")" + std::string(kAccountId) +
           R"(","purpose":"desktop_ai","connect_within_ms":10000,"peer":{"revocation_generation":)" +
           (desktop ? "2" : "0") + R"(,"device_id":")" + device_uuid(desktop ? 1 : 2) + R"(","endpoint_id":")" +
           (desktop ? own_endpoint() : endpoint_of(2)) + R"(","candidates":[{"ip":"127.0.0.1","port":)" +
           std::to_string(port) + R"(}]},"local_revocation_generation":)" + (desktop ? "0" : "2") + "}";
  }
  // A side's own inbox: the desktop's announces the laptop's introduction
  // once it was asked for.
  std::string inbox_page(bool desktop) {
    // The laptop's page has no items at any time. The desktop's stays empty until the laptop has
    // posted its request, which sets `announced_`.
    const std::lock_guard lock(mutex_);
    std::string items;
    if (desktop && announced_) {
      items = R"({"id":")" + id_ + R"(","purpose":"desktop_ai","initiator":{"device_id":")" + device_uuid(1) +
              R"(","endpoint_id":")" + own_endpoint() + R"(","revocation_generation":2},"connect_within_ms":9000})";
    }
    return R"({"version":1,"account_id":")" + std::string(kAccountId) + R"(","recipient":{"device_id":")" +
           device_uuid(desktop ? 2 : 1) + R"(","endpoint_id":")" + (desktop ? endpoint_of(2) : own_endpoint()) +
           R"(","revocation_generation":)" + (desktop ? "0" : "2") + R"(},"items":[)" + items + "]}";
  }
  // The lease a side's claim or renewal is answered with; `change` edits
  // the laptop's renewals.
  std::string lease_for(bool desktop, bool claim) {
    // Only the answer to a claim carries a lease token; a renewal's does not, so a side has to
    // keep the one it was given. The hook runs with `mutex_` held and must not call a method here
    // that locks it. It gets copies of the id and the time, so its edits spoil this answer and
    // leave `id_` as it was.
    const std::lock_guard lock(mutex_);
    std::string id = id_;
    std::string valid_for = "3000";
    if (!desktop && !claim && laptop_renewal_) laptop_renewal_(id, valid_for);
    return std::string("{") + (claim ? R"("lease_token":")" + std::string(desktop ? "lease-D" : "lease-L") + "\"," : "") +
           R"("ready":true,"valid_for_ms":)" + valid_for + R"(,"account_id":")" + kAccountId +
           R"(","introduction_id":")" + id + R"(","purpose":"desktop_ai","local_device_id":")" +
           device_uuid(desktop ? 2 : 1) + R"(","peer_device_id":")" + device_uuid(desktop ? 1 : 2) + "\"}";
  }
  // Routes the claims, renewals and fetches of a fresh introduction.
  void next_introduction(const std::string& id) {
    {
      // Both sides must be signed in before this, as bound_port() gives 0 without a session and
      // the candidates would then carry port 0. Clearing the hook lets the new introduction start
      // with good renewals. `mutex_` is taken here before each client's main mutex.
      const std::lock_guard lock(mutex_);
      id_ = id;
      announced_ = false;
      laptop_renewal_ = nullptr;
      laptop_port_ = bound_port(handle_);
      desktop_port_ = bound_port(desktop_);
    }
    const std::string base = "/v1/introductions/" + id;
    service_.on("GET", base,
                [this](const ServiceRequest& r) { return ServiceReply(200, introduction_for(from_desktop(r))); });
    service_.on("POST", base + "/claim",
                [this](const ServiceRequest& r) { return ServiceReply(200, lease_for(from_desktop(r), true)); });
    service_.on("POST", base + "/lease",
                [this](const ServiceRequest& r) { return ServiceReply(200, lease_for(from_desktop(r), false)); });
  }

  // The desktop signs in with the laptop approved and shares processing.
  void sign_in_desktop() {
    // The inherited helpers act on `handle_`, so the two handles trade places for the length of
    // the desktop's sign-in. They have to be swapped back, because the tests and the destructor
    // rely on `desktop_` being the second device.
    std::swap(handle_, desktop_);
    std::string login = login_command();
    // Both replaced texts are 8 characters long, counting the quotes around the device name. The
    // first edit yields the address that the login route takes as the desktop's.
    login.replace(login.find("someone@"), 8, "desktop@");
    login.replace(login.find("\"Laptop\""), 8, "\"Desktop\"");
    ASSERT_EQ(command(handle_, login), kOk);
    approve_trust("[" + laptop_scope() + "]");
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"desktop_available":true}})"), kOk);
    std::swap(handle_, desktop_);
  }
  // The channels a side lists, each as whether it is incoming.
  std::vector<bool> channels_of(std::uint64_t handle) const {
    std::vector<bool> incoming;
    const Value snap = parsed(poll(handle));
    for (const Value& entry : snap.find("jobs")->find("channels")->as_array()) {
      incoming.push_back(entry.find("incoming")->as_bool());
    }
    return incoming;
  }
  bool channels_become(const std::vector<bool>& laptop, const std::vector<bool>& desktop) const {
    // The snapshot that until() passes is ignored, since both handles have to be polled. The lists
    // must match exactly, so a second channel on either side keeps this from coming true.
    return until([&](const Value&) { return channels_of(handle_) == laptop && channels_of(desktop_) == desktop; });
  }
  // The lease tokens of the renewals that came from one side.
  std::vector<std::string> renewal_tokens(bool desktop) const {
    std::vector<std::string> tokens;
    for (const auto& request : service_.requests()) {
      // The length is checked first because size() - 6 would wrap around for a shorter target and
      // make substr() throw. Claims end in "/claim" and are left out.
      if (request.target.size() < 6 || request.target.substr(request.target.size() - 6) != "/lease") continue;
      if (from_desktop(request) == desktop) tokens.push_back(parsed(request.body).find("lease_token")->as_string());
    }
    return tokens;
  }

  std::uint64_t desktop_;
  // Guards the members declared below it, which the service's routes read while the test changes
  // them.
  std::mutex mutex_;
  std::string id_;
  bool announced_ = false;
  std::uint16_t laptop_port_ = 0;
  std::uint16_t desktop_port_ = 0;
  // Empty while the laptop's renewals are to be answered properly.
  std::function<void(std::string& id, std::string& valid_for)> laptop_renewal_;
};

// Each case first brings up a working channel and sees it renewed by both sides, and only then
// spoils the laptop's renewals. The end of the channels can thus be put down to the bad answer and
// not to a failed start.
TEST_F(TwoDevicesProcessing, AnIntroducedChannelLivesOnBothSidesWhileItsLeasesAreRenewedAsGranted) {
  sign_in_desktop();
  choose_desktop();
  const struct {
    const char* name;
    std::string id;
    std::function<void(std::string&, std::string&)> renewal;
  } cases[] = {
      {"a lease longer than granted", "6fa459ea-ee8a-3ca4-894e-db77e160355e",
       [](std::string&, std::string& valid_for) { valid_for = "5001"; }},
      {"the id in another case", "886313e1-3b8a-5372-9b90-0c9aee199e5d",
       [](std::string& id, std::string&) {
         // The upper-case text names the same UUID, yet the channel is expected to end: the id has
         // to come back just as it was sent.
         std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
       }},
  };
  std::uint64_t call = 60;
  for (const auto& c : cases) {
    next_introduction(c.id);
    service_.clear_requests();
    ++call;
    ASSERT_EQ(command(handle_, R"({"action":"processing_open","id":)" + std::to_string(call) + R"(,"peer":)" +
                                   desktop_scope() + "}"),
              kOk)
        << c.name;
    // The laptop opened the channel, so it lists it as outgoing, and the desktop as incoming.
    ASSERT_TRUE(channels_become({false}, {true})) << c.name;
    const auto asked = service_.requests_to("/v1/introductions");
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"desktop_ai"})") << c.name;
    const std::string base = "/v1/introductions/" + c.id;
    const auto claims = service_.requests_to(base + "/claim");
    ASSERT_EQ(claims.size(), 2U) << c.name;
    // Either side may claim first, so the check is only that the two claims came from different
    // sides.
    EXPECT_NE(from_desktop(claims[0]), from_desktop(claims[1])) << c.name;
    // Two renewals from each side show that the lease is renewed repeatedly, and the loop below
    // that the claim's token is sent every time.
    ASSERT_TRUE(until([&](const Value&) {
      return renewal_tokens(false).size() >= 2 && renewal_tokens(true).size() >= 2;
    })) << c.name;
    for (const bool desktop : {false, true}) {
      for (const auto& token : renewal_tokens(desktop)) EXPECT_EQ(token, desktop ? "lease-D" : "lease-L") << c.name;
    }
    {
      const std::lock_guard lock(mutex_);
      laptop_renewal_ = c.renewal;
    }
    // Only the laptop's answers are spoiled, but the desktop's channel has to disappear as well.
    // The next case needs both lists empty, as it expects exactly one channel on each side.
    EXPECT_TRUE(channels_become({}, {})) << c.name;
  }
}

}  // namespace
}  // namespace quadrel::testing
