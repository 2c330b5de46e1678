// The account service of the desktop's end-to-end runs, on 127.0.0.1 under
// a certificate authority made at start. Up to two devices of one account
// sign in, each through its own browser: the code a run's browser returns
// with is "e2e-code-" and forty times the device's letter ("c" for the
// first, "d" for the second), and is exchanged for that device's tokens.
// The service enrolls the device that asks with them, lists every enrolled
// device to each (with the shared models its last presence announced), and
// introduces them to each other: an introduction one device asks for is
// announced in the other's inbox, fetched, claimed and renewed by both,
// each seeing the other as its peer at 127.0.0.1 and the port its peer
// endpoint is bound to.
//
// It writes the authority's certificate to the file named by its argument,
// prints its port on a line of its own, logs each request's method and
// path (never a body), and reads its standard input until it ends: a line
// "port LETTER PORT" tells the port of that device's peer endpoint.
//
//     fake_account_service CERTIFICATE_FILE
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "testing/account_service.h"

namespace {

using core::json::Value;
using quadrel::testing::AccountService;
using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;

constexpr const char* kFakeAccount = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// How long an announced introduction stays in its recipient's inbox and may
// be connected, in milliseconds.
constexpr std::int64_t kConnectWithinMs = 10000;
constexpr std::int64_t kLeaseMs = 3000;

std::int64_t accountNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string written(const Value& value) { return core::json::write(value).value_or("{}"); }

// A device the service knows, whether enrolled yet or not.
struct FakeDevice {
  char letter = 0;
  std::string id;
  std::string endpoint;  // empty before the enrollment
  std::string name;
  std::string platform;
  bool sync = true;
  bool desktopAi = false;
  std::uint16_t port = 0;

  std::string accessToken() const { return "e2e-access-" + std::string(40, letter); }
  std::string browserCode() const { return "e2e-code-" + std::string(40, letter); }
};

struct Introduction {
  std::string id;
  std::string purpose;
  char initiator = 0;
  char recipient = 0;
  std::int64_t announcedAtMs = 0;
};

class FakeAccount {
 public:
  FakeAccount() {
    for (const auto& [letter, id] : {std::pair{'c', "1b4e28ba-2fa1-11d2-883f-000000000001"},
                                     std::pair{'d', "1b4e28ba-2fa1-11d2-883f-000000000002"}}) {
      FakeDevice device;
      device.letter = letter;
      device.id = id;
      devices_.push_back(std::move(device));
    }
  }

  void serve(AccountService& service) {
    service_ = &service;
    service.on("POST", "/v1/auth/token", [this](const ServiceRequest& request) { return tokens(request); });
    service.on("POST", "/v1/devices", [this](const ServiceRequest& request) { return enroll(request); });
    service.on("GET", "/v1/devices", [this](const ServiceRequest& request) {
      return signedIn(request, [this](FakeDevice&) { return ServiceReply(200, written(roster())); });
    });
    service.on("GET", "/v1/session", [this](const ServiceRequest& request) {
      return signedIn(request, [](FakeDevice& device) { return ServiceReply(200, written(identity(device))); });
    });
    service.on("POST", "/v1/presence", [this](const ServiceRequest& request) { return presence(request); });
    // Nothing is shared with these accounts by others.
    service.on("GET", "/v1/shared-peers", [this](const ServiceRequest& request) {
      return signedIn(request, [](FakeDevice&) { return ServiceReply(200, R"({"peers":[]})"); });
    });
    service.on("POST", "/v1/logout", [this](const ServiceRequest& request) {
      return signedIn(request, [](FakeDevice&) { return ServiceReply(200, "{}"); });
    });
    service.on("POST", "/v1/introductions", [this](const ServiceRequest& request) { return introduce(request); });
    service.on("GET", "/v1/introduction-inbox", [this](const ServiceRequest& request) {
      return signedIn(request, [this](FakeDevice& device) { return ServiceReply(200, written(inbox(device))); });
    });
  }

  // A line of the standard input; false when it is not understood.
  bool command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    char letter = 0;
    unsigned port = 0;
    if (!(words >> verb >> letter >> port) || verb != "port" || port == 0 || port > 65535) return false;
    const std::lock_guard hold(mutex_);
    FakeDevice* device = byLetter(letter);
    if (device == nullptr) return false;
    device->port = static_cast<std::uint16_t>(port);
    return true;
  }

 private:
  static void logRequest(const ServiceRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::fprintf(stderr, "fake account service: %s %s\n", request.method.c_str(), path.c_str());
  }

  FakeDevice* byLetter(char letter) {
    for (FakeDevice& device : devices_) {
      if (device.letter == letter) return &device;
    }
    return nullptr;
  }

  // The device whose access token the request carries.
  FakeDevice* caller(const ServiceRequest& request) {
    const auto found = request.headers.find("authorization");
    if (found == request.headers.end()) return nullptr;
    for (FakeDevice& device : devices_) {
      if (found->second == "Bearer " + device.accessToken()) return &device;
    }
    return nullptr;
  }

  // Answers a signed-in device's request under the lock; 401 for any other.
  template <class Answer>
  ServiceReply signedIn(const ServiceRequest& request, Answer answer) {
    logRequest(request);
    const std::lock_guard hold(mutex_);
    FakeDevice* device = caller(request);
    if (device == nullptr) return ServiceReply(401, "{}");
    return answer(*device);
  }

  // Only a code that a run's browser was sent back with is exchanged.
  ServiceReply tokens(const ServiceRequest& request) {
    logRequest(request);
    const std::lock_guard hold(mutex_);
    for (const FakeDevice& device : devices_) {
      if (request.body.find(device.browserCode()) == std::string::npos) continue;
      Value answer = Value::object();
      answer.set("token", device.accessToken());
      answer.set("refresh_token", "e2e-refresh-" + std::string(40, device.letter));
      answer.set("expires_in_ms", 3600000);
      answer.set("refresh_expires_in_ms", 86400000);
      answer.set("account_id", kFakeAccount);
      answer.set("active", true);
      answer.set("email_verified", true);
      return ServiceReply(200, written(answer));
    }
    return ServiceReply(400, "{}");
  }

  ServiceReply enroll(const ServiceRequest& request) {
    return signedIn(request, [&request](FakeDevice& device) {
      const auto body = core::json::parse(request.body);
      const Value* endpoint = body ? body->find("endpoint_id") : nullptr;
      if (endpoint == nullptr || !endpoint->is_string() || endpoint->as_string().empty()) {
        return ServiceReply(400, "{}");
      }
      device.endpoint = endpoint->as_string();
      const Value* name = body->find("name");
      const Value* platform = body->find("platform");
      device.name = name != nullptr && name->is_string() ? name->as_string() : "This computer";
      device.platform = platform != nullptr && platform->is_string() ? platform->as_string() : "linux";
      Value answer = Value::object();
      answer.set("device_id", device.id);
      answer.set("endpoint_id", device.endpoint);
      return ServiceReply(200, written(answer));
    });
  }

  // What a device's presence says: whether it syncs and shares its models.
  ServiceReply presence(const ServiceRequest& request) {
    return signedIn(request, [&request](FakeDevice& device) {
      const auto body = core::json::parse(request.body);
      const Value* sync = body ? body->find("sync_enabled") : nullptr;
      const Value* shared = body ? body->find("desktop_ai") : nullptr;
      if (sync != nullptr && sync->is_bool()) device.sync = sync->as_bool();
      if (shared != nullptr && shared->is_bool()) device.desktopAi = shared->as_bool();
      return ServiceReply(200, "{}");
    });
  }

  static Value identity(const FakeDevice& device) {
    Value scope = Value::object();
    scope.set("account_id", kFakeAccount);
    scope.set("device_id", device.id);
    scope.set("endpoint_id", device.endpoint);
    return scope;
  }

  // The account's enrolled devices.
  Value roster() const {
    Value list = Value::array();
    for (const FakeDevice& device : devices_) {
      if (device.endpoint.empty()) continue;
      Value entry = Value::object();
      entry.set("id", device.id);
      entry.set("endpoint_id", device.endpoint);
      entry.set("name", device.name);
      entry.set("platform", device.platform);
      entry.set("revoked", false);
      entry.set("revocation_generation", 0);
      entry.set("online", true);
      entry.set("sync_enabled", device.sync);
      entry.set("desktop_ai", device.desktopAi);
      list.push(std::move(entry));
    }
    Value answer = Value::object();
    answer.set("account_id", kFakeAccount);
    answer.set("active", true);
    answer.set("server_time_ms", accountNowMs());
    answer.set("trust_version", 1);
    answer.set("devices", std::move(list));
    return answer;
  }

  // A device as the other side of an introduction names it.
  static Value binding(const FakeDevice& device) {
    Value side = Value::object();
    side.set("device_id", device.id);
    side.set("endpoint_id", device.endpoint);
    side.set("revocation_generation", 0);
    return side;
  }

  // The introduction as `side` sees it: the other device is its peer.
  Value introductionFor(const Introduction& introduction, char side) {
    const FakeDevice& peer = *byLetter(side == introduction.initiator ? introduction.recipient : introduction.initiator);
    Value candidates = Value::array();
    if (peer.port != 0) {
      Value candidate = Value::object();
      candidate.set("ip", "127.0.0.1");
      candidate.set("port", peer.port);
      candidates.push(std::move(candidate));
    }
    Value peerValue = binding(peer);
    peerValue.set("candidates", std::move(candidates));
    Value out = Value::object();
    out.set("id", introduction.id);
    out.set("account_id", kFakeAccount);
    out.set("purpose", introduction.purpose);
    out.set("connect_within_ms", kConnectWithinMs);
    out.set("peer", std::move(peerValue));
    out.set("local_revocation_generation", 0);
    return out;
  }

  // A device asks to meet another enrolled device of the account.
  ServiceReply introduce(const ServiceRequest& request) {
    return signedIn(request, [this, &request](FakeDevice& device) {
      const auto body = core::json::parse(request.body);
      const Value* peerId = body ? body->find("peer_id") : nullptr;
      const Value* purpose = body ? body->find("purpose") : nullptr;
      if (peerId == nullptr || !peerId->is_string() || purpose == nullptr || !purpose->is_string()) {
        return ServiceReply(400, "{}");
      }
      const FakeDevice* peer = nullptr;
      for (const FakeDevice& each : devices_) {
        if (each.id == peerId->as_string() && each.letter != device.letter && !each.endpoint.empty()) peer = &each;
      }
      if (peer == nullptr) return ServiceReply(404, "{}");
      char number[16];
      std::snprintf(number, sizeof number, "%012u", static_cast<unsigned>(introductions_.size() + 1));
      Introduction introduction{std::string("5a0e4c1d-3b2a-4f19-8e7d-") + number, purpose->as_string(), device.letter,
                                peer->letter, accountNowMs()};
      introductions_[introduction.id] = introduction;
      route(introduction.id);
      return ServiceReply(200, written(introductionFor(introduction, device.letter)));
    });
  }

  // The fetch, claim and renewal of one introduction, by either side.
  void route(const std::string& id) {
    const std::string base = "/v1/introductions/" + id;
    service_->on("GET", base, [this, id](const ServiceRequest& request) { return step(request, id, false, false); });
    service_->on("POST", base + "/claim",
                 [this, id](const ServiceRequest& request) { return step(request, id, true, true); });
    service_->on("POST", base + "/lease",
                 [this, id](const ServiceRequest& request) { return step(request, id, true, false); });
  }

  ServiceReply step(const ServiceRequest& request, const std::string& id, bool lease, bool claim) {
    return signedIn(request, [this, &id, lease, claim](FakeDevice& device) {
      const Introduction& introduction = introductions_.at(id);
      if (device.letter != introduction.initiator && device.letter != introduction.recipient) {
        return ServiceReply(404, "{}");
      }
      if (!lease) return ServiceReply(200, written(introductionFor(introduction, device.letter)));
      const char other = device.letter == introduction.initiator ? introduction.recipient : introduction.initiator;
      Value answer = Value::object();
      if (claim) answer.set("lease_token", std::string("lease-") + device.letter);
      answer.set("ready", true);
      answer.set("valid_for_ms", kLeaseMs);
      answer.set("account_id", kFakeAccount);
      answer.set("introduction_id", id);
      answer.set("purpose", introduction.purpose);
      answer.set("local_device_id", device.id);
      answer.set("peer_device_id", byLetter(other)->id);
      return ServiceReply(200, written(answer));
    });
  }

  // A device's own inbox: the introductions others asked for it, while
  // they may still be connected.
  Value inbox(const FakeDevice& device) {
    Value items = Value::array();
    const std::int64_t now = accountNowMs();
    for (const auto& [id, introduction] : introductions_) {
      const std::int64_t left = introduction.announcedAtMs + kConnectWithinMs - now;
      if (introduction.recipient != device.letter || left <= 0) continue;
      Value item = Value::object();
      item.set("id", id);
      item.set("purpose", introduction.purpose);
      item.set("initiator", binding(*byLetter(introduction.initiator)));
      item.set("connect_within_ms", left);
      items.push(std::move(item));
    }
    Value page = Value::object();
    page.set("version", 1);
    page.set("account_id", kFakeAccount);
    page.set("recipient", binding(device));
    page.set("items", std::move(items));
    return page;
  }

  AccountService* service_ = nullptr;
  std::mutex mutex_;
  std::vector<FakeDevice> devices_;
  std::map<std::string, Introduction> introductions_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_account_service CERTIFICATE_FILE\n");
    return 2;
  }
  FakeAccount account;
  AccountService service;
  account.serve(service);
  {
    std::ofstream certificate(argv[1], std::ios::binary | std::ios::trunc);
    certificate << service.ca_pem();
    if (!certificate) return 1;
  }
  std::cout << service.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && !account.command(line)) std::fprintf(stderr, "fake account service: ignored %s\n", line.c_str());
  }
  return 0;
}
