// Two devices of one account, each a transport driven through the exports,
// against one scripted account service that answers each from its own side
// (told apart by their tokens): a laptop (device 1, identity seed 7,
// revocation generation 2) opens processing on a desktop (device 2, seed 2,
// generation 0) that shares it, through an introduction that the desktop
// finds in its inbox; or, for record sync, the desktop (whose endpoint id
// sorts first) opens a sync connection to the laptop. For the tests and the
// benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/testing_exports.h"
#include "ffi/transports.h"
#include "json/parse.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/wait.h"

namespace quadrel::testing {

class IntroducedDesktop {
 public:
  static constexpr std::uint8_t kLaptopSeed = 7;
  static constexpr std::uint8_t kDesktopSeed = 2;

  // The service may still answer a late request while the fixture goes:
  // its handlers reach this object only while it lives.
  ~IntroducedDesktop() {
    const std::unique_lock lock(gate_->mutex);
    gate_->open = false;
  }
  IntroducedDesktop(const IntroducedDesktop&) = delete;
  IntroducedDesktop& operator=(const IntroducedDesktop&) = delete;
  explicit IntroducedDesktop(AccountService& service) : service_(service) {
    service_.on("POST", "/v1/login", [](const ServiceRequest& request) {
      const bool desktop = request.body.find("desktop@example.com") != std::string::npos;
      return ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","token":")" + token(desktop) +
                                   "\"}");
    });
    service_.on("POST", "/v1/devices", [](const ServiceRequest& request) {
      const auto body = core::json::parse(request.body);
      const core::json::Value* endpoint = body ? body->find("endpoint_id") : nullptr;
      const bool desktop = endpoint == nullptr || !endpoint->is_string() || endpoint->as_string() != endpoint_of(kLaptopSeed);
      return ServiceReply(200, R"({"device_id":")" + device_uuid(desktop ? 2 : 1) + R"(","endpoint_id":")" +
                                   endpoint_of(desktop ? kDesktopSeed : kLaptopSeed) + "\"}");
    });
    service_.on("GET", "/v1/devices", guarded([this](const ServiceRequest& request) {
      std::string roster = roster_text({{device_uuid(1), endpoint_of(kLaptopSeed), false, "2"},
                                        {device_uuid(2), endpoint_of(kDesktopSeed)}},
                                       kAccountId,
                                       R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                           R"(,"trust_version":1)");
      const std::string off = R"("desktop_ai":false)";
      roster.replace(roster.rfind(off), off.size(), R"("desktop_ai":true)");
      const std::lock_guard lock(mutex_);
      if (!from_desktop(request) && !desktop_online_) {
        const std::string online = R"("online":true)";
        roster.replace(roster.rfind(online), online.size(), R"("online":false)");
      }
      return ServiceReply(200, roster);
    }));
    service_.on("GET", "/v1/session", [](const ServiceRequest& request) {
      const bool desktop = from_desktop(request);
      return ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                   device_uuid(desktop ? 2 : 1) + R"(","endpoint_id":")" +
                                   endpoint_of(desktop ? kDesktopSeed : kLaptopSeed) + "\"}");
    });
    service_.on("GET", "/v1/account",
                ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","email_masked":"a***@example.com"})"));
    service_.on("POST", "/v1/presence", ServiceReply(200, "{}"));
    service_.on("GET", "/v1/shared-peers", ServiceReply(200, R"({"peers":[]})"));
    service_.on("POST", "/v1/logout", ServiceReply(200, "{}"));
    service_.on("GET", "/v1/introduction-inbox", guarded([this](const ServiceRequest& request) {
      return ServiceReply(200, inbox_page(from_desktop(request)));
    }));
    service_.on("POST", "/v1/introductions", guarded([this](const ServiceRequest& request) {
      // The desktop's own asks (its record syncs) announce nothing. A held
      // answer waits for its release (10 s at most).
      if (!from_desktop(request)) {
        std::unique_lock lock(mutex_);
        asked_ = true;
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
        announced_ = true;
      }
      return ServiceReply(200, introduction_for(from_desktop(request)));
    }));
  }

  static std::string token(bool desktop) { return std::string(43, desktop ? 'D' : 'T'); }
  static std::string lease_token(bool desktop) { return desktop ? "lease-D" : "lease-L"; }
  static bool from_desktop(const ServiceRequest& request) {
    const auto found = request.headers.find("authorization");
    return found != request.headers.end() && found->second == "Bearer " + token(true);
  }
  static std::string scope(bool desktop) {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(desktop ? 2 : 1) +
           R"(","endpoint_id":")" + endpoint_of(desktop ? kDesktopSeed : kLaptopSeed) + "\"}";
  }

  // The port the session's peer endpoint of a handle is bound to: the
  // candidate its STUN probes would report on this machine.
  static std::uint16_t bound_port(std::uint64_t handle) {
    const auto client = ffi::find_transport(handle);
    if (!client) return 0;
    const std::lock_guard lock(client->main);
    const auto& session = client->state.session;
    if (!session || !session->transport || !session->transport->endpoint) return 0;
    return session->transport->endpoint->local_address().port();
  }

  // Signs a side in through its handle: login, the other device approved,
  // then for the desktop processing shared, for the laptop the desktop
  // chosen as its processing target. False when a step failed.
  bool sign_in(std::uint64_t handle, bool desktop) const {
    const std::string who = desktop ? "desktop@example.com" : "laptop@example.com";
    const std::string login = R"({"action":"login","options":{"url":")" + service_.url() + R"(","certificate":)" +
                              quoted(service_.ca_pem()) + R"(,"login":")" + who +
                              R"(","password":"correct horse","name":")" + (desktop ? "Desktop" : "Laptop") +
                              R"(","platform":"linux"}})";
    if (command(handle, login) != kOk) return false;
    std::uint64_t trust = 0;
    if (!wait([&] { return (trust = trust_id(handle)) != 0; })) return false;
    if (command(handle, R"({"action":"trust_reply","id":)" + std::to_string(trust) + R"(,"reply":{"approved":[)" +
                            scope(!desktop) + "]}}") != kOk) {
      return false;
    }
    if (!wait([&] { return active(handle); })) return false;
    const std::string preferences =
        desktop ? R"({"desktop_available":true})"
                : R"({"processing_target":{"kind":"desktop","peer":)" + scope(true) + "}}";
    return command(handle, R"({"action":"preferences","preferences":)" + preferences + "}") == kOk;
  }

  // Routes the fetches, claims and renewals of a fresh introduction
  // between the two handles.
  void next_introduction(const std::string& id, std::uint64_t laptop, std::uint64_t desktop) {
    {
      const std::lock_guard lock(mutex_);
      id_ = id;
      announced_ = false;
      asked_ = false;
      laptop_renewal_ = nullptr;
      laptop_port_ = bound_port(laptop);
      desktop_port_ = bound_port(desktop);
    }
    const std::string base = "/v1/introductions/" + id;
    service_.on("GET", base,
                guarded([this](const ServiceRequest& r) { return ServiceReply(200, introduction_for(from_desktop(r))); }));
    service_.on("POST", base + "/claim",
                guarded([this](const ServiceRequest& r) { return ServiceReply(200, lease_for(from_desktop(r), true)); }));
    service_.on("POST", base + "/lease",
                guarded([this](const ServiceRequest& r) { return ServiceReply(200, lease_for(from_desktop(r), false)); }));
  }
  // While held, the laptop's ask for an introduction waits for its answer,
  // and the desktop is not told of it: the laptop's open stays connecting.
  void hold_introduction(bool held) {
    {
      const std::lock_guard lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }
  // Whether the laptop asked for the current introduction.
  bool asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  // The roster the laptop fetches lists the desktop online or offline.
  void set_desktop_online(bool online) {
    const std::lock_guard lock(mutex_);
    desktop_online_ = online;
  }
  // The purpose the introductions carry from now on: "desktop_ai" unless
  // set.
  void set_purpose(std::string purpose) {
    const std::lock_guard lock(mutex_);
    purpose_ = std::move(purpose);
  }
  // From now on the laptop's renewals are answered with the lease's id and
  // "valid_for_ms" text as `change` leaves them.
  void change_laptop_renewals(std::function<void(std::string& id, std::string& valid_for)> change) {
    const std::lock_guard lock(mutex_);
    laptop_renewal_ = std::move(change);
  }

  // The channels a handle lists, each as whether it is incoming.
  static std::vector<bool> channels_of(std::uint64_t handle) {
    std::vector<bool> incoming;
    const auto snap = core::json::parse(poll(handle));
    if (!snap) return incoming;
    const core::json::Value* jobs = snap->find("jobs");
    const core::json::Value* channels = jobs != nullptr ? jobs->find("channels") : nullptr;
    if (channels == nullptr || !channels->is_array()) return incoming;
    for (const core::json::Value& entry : channels->as_array()) {
      const core::json::Value* flag = entry.find("incoming");
      incoming.push_back(flag != nullptr && flag->is_bool() && flag->as_bool());
    }
    return incoming;
  }

  static bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return quadrel::testing::wait_until(done, limit);
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
    }
    return out + "\"";
  }
  static std::uint64_t trust_id(std::uint64_t handle) {
    const auto snap = core::json::parse(poll(handle));
    const core::json::Value* trust = snap ? snap->find("trust") : nullptr;
    const core::json::Value* id = trust != nullptr && trust->is_object() ? trust->find("id") : nullptr;
    const auto value = id != nullptr ? id->to_u64() : std::nullopt;
    return value.value_or(0);
  }
  static bool active(std::uint64_t handle) {
    const auto snap = core::json::parse(poll(handle));
    const core::json::Value* status = snap ? snap->find("status") : nullptr;
    if (status == nullptr) return false;
    const core::json::Value* phase = status->find("phase");
    const core::json::Value* flag = status->find("active");
    return phase != nullptr && phase->is_string() && phase->as_string() == "online" && flag != nullptr &&
           flag->is_bool() && flag->as_bool();
  }

  // The current introduction as one side sees it: the other is its peer.
  std::string introduction_for(bool desktop) {
    const std::lock_guard lock(mutex_);
    const std::uint16_t port = desktop ? laptop_port_ : desktop_port_;
    return R"({"id":")" + id_ + R"(","account_id":")" + std::string(kAccountId) +
           R"(","purpose":")" + purpose_ + R"(","connect_within_ms":10000,"peer":{"revocation_generation":)" +
           (desktop ? "2" : "0") + R"(,"device_id":")" + device_uuid(desktop ? 1 : 2) + R"(","endpoint_id":")" +
           endpoint_of(desktop ? kLaptopSeed : kDesktopSeed) + R"(","candidates":[{"ip":"127.0.0.1","port":)" +
           std::to_string(port) + R"(}]},"local_revocation_generation":)" + (desktop ? "0" : "2") + "}";
  }
  // A side's own inbox: the desktop's announces the laptop's introduction
  // once it was asked for.
  std::string inbox_page(bool desktop) {
    const std::lock_guard lock(mutex_);
    std::string items;
    if (desktop && announced_) {
      items = R"({"id":")" + id_ + R"(","purpose":")" + purpose_ + R"(","initiator":{"device_id":")" + device_uuid(1) +
              R"(","endpoint_id":")" + endpoint_of(kLaptopSeed) +
              R"(","revocation_generation":2},"connect_within_ms":9000})";
    }
    return R"({"version":1,"account_id":")" + std::string(kAccountId) + R"(","recipient":{"device_id":")" +
           device_uuid(desktop ? 2 : 1) + R"(","endpoint_id":")" + endpoint_of(desktop ? kDesktopSeed : kLaptopSeed) +
           R"(","revocation_generation":)" + (desktop ? "0" : "2") + R"(},"items":[)" + items + "]}";
  }
  // A side's claim or renewal answer: each side its own lease token.
  std::string lease_for(bool desktop, bool claim) {
    const std::lock_guard lock(mutex_);
    std::string id = id_;
    std::string valid_for = "3000";
    if (!desktop && !claim && laptop_renewal_) laptop_renewal_(id, valid_for);
    return std::string("{") + (claim ? R"("lease_token":")" + lease_token(desktop) + "\"," : "") +
           R"("ready":true,"valid_for_ms":)" + valid_for + R"(,"account_id":")" + kAccountId +
           R"(","introduction_id":")" + id + R"(","purpose":")" + purpose_ + R"(","local_device_id":")" +
           device_uuid(desktop ? 2 : 1) + R"(","peer_device_id":")" + device_uuid(desktop ? 1 : 2) + "\"}";
  }

  struct Gate {
    std::shared_mutex mutex;
    bool open = true;
  };
  ServiceHandler guarded(ServiceHandler handler) const {
    return [gate = gate_, handler = std::move(handler)](const ServiceRequest& request) {
      const std::shared_lock lock(gate->mutex);
      if (!gate->open) return ServiceReply(503, "{}");
      return handler(request);
    };
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  AccountService& service_;
  std::mutex mutex_;
  std::string id_;
  std::string purpose_ = "desktop_ai";
  std::condition_variable released_;
  bool announced_ = false;
  bool asked_ = false;
  bool held_ = false;
  bool desktop_online_ = true;
  std::uint16_t laptop_port_ = 0;
  std::uint16_t desktop_port_ = 0;
  std::function<void(std::string&, std::string&)> laptop_renewal_;
};

}  // namespace quadrel::testing
