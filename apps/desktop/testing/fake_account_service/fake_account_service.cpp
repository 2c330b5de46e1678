// The account service of the desktop's end-to-end runs, on 127.0.0.1 under
// a certificate authority made at start. Two devices of one account ("c"
// and "d", ana@acct.test) and one device of another account ("e",
// ben@acct.test) sign in, each through its own browser: the code a run's
// browser returns with is "e2e-code-" and forty times the device's letter,
// and is exchanged for that device's tokens. The service enrolls the
// device that asks with them, lists every enrolled device of its account
// to each (with the shared models its last presence announced), and
// introduces two devices of one account to each other: an introduction one
// device asks for is announced in the other's inbox, fetched, claimed and
// renewed by both, each seeing the other as its peer at 127.0.0.1 and the
// port its peer endpoint is bound to.
//
// Between the two accounts it keeps shares: the sharing rules (already
// accepted), invitations made by an owner's device with a link on the
// account website, previewed and accepted by the account the link was sent
// to, every share listed to both accounts, and once accepted the owner's
// publishing device listed as the recipient's shared peer, met through a
// shared introduction that names the share's scope to both sides. A share
// is active once both sides have claimed one.
//
// It writes the authority's certificate to the file named by its argument,
// prints its port on a line of its own, logs each request's method and
// path (never a body), and reads its standard input until it ends: a line
// "port LETTER PORT" tells the port of that device's peer endpoint.
//
//     fake_account_service CERTIFICATE_FILE
#include <cctype>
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
constexpr const char* kOtherAccount = "7d444840-9dc0-11d1-b245-5ffdce74fad3";
// The account website the runs give the programs: invitation links lie on it.
constexpr const char* kWebsite = "https://www.acct.test";
// The version of the sharing rules, which both accounts have accepted.
constexpr const char* kRulesVersion = "5f1d3c0b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817060504";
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
  std::string account;
  std::string email;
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
  std::string share;   // a shared introduction's share
  std::string claims;  // the letters of the sides that claimed it
};

// A share of one note or notebook of an owner's account with another.
struct Share {
  std::string id;
  std::string token;  // of the invitation link
  char publisher = 0;  // the owner's device that invited
  char recipient = 0;  // the device that accepted; 0 before
  std::string recipientEmail;
  std::string resourceKind;
  std::string resourceId;
  bool includeMedia = false;
  std::int64_t generation = 1;
  std::string state = "pending";
};

class FakeAccount {
 public:
  FakeAccount() {
    struct Known {
      char letter;
      const char* id;
      const char* account;
      const char* email;
    };
    for (const Known& known : {Known{'c', "1b4e28ba-2fa1-11d2-883f-000000000001", kFakeAccount, "ana@acct.test"},
                               Known{'d', "1b4e28ba-2fa1-11d2-883f-000000000002", kFakeAccount, "ana@acct.test"},
                               Known{'e', "1b4e28ba-2fa1-11d2-883f-000000000003", kOtherAccount, "ben@acct.test"}}) {
      FakeDevice device;
      device.letter = known.letter;
      device.id = known.id;
      device.account = known.account;
      device.email = known.email;
      devices_.push_back(std::move(device));
    }
  }

  void serve(AccountService& service) {
    service_ = &service;
    service.on("POST", "/v1/auth/token", [this](const ServiceRequest& request) { return tokens(request); });
    service.on("POST", "/v1/devices", [this](const ServiceRequest& request) { return enroll(request); });
    service.on("GET", "/v1/devices", [this](const ServiceRequest& request) {
      return signedIn(request, [this](FakeDevice& device) { return ServiceReply(200, written(roster(device))); });
    });
    service.on("GET", "/v1/session", [this](const ServiceRequest& request) {
      return signedIn(request, [](FakeDevice& device) { return ServiceReply(200, written(identity(device))); });
    });
    service.on("POST", "/v1/presence", [this](const ServiceRequest& request) { return presence(request); });
    service.on("GET", "/v1/sharing-rules", [this](const ServiceRequest& request) {
      return signedIn(request, [](FakeDevice&) { return ServiceReply(200, written(rules())); });
    });
    service.on("GET", "/v1/shares", [this](const ServiceRequest& request) {
      return signedIn(request, [this](FakeDevice& device) { return ServiceReply(200, written(shareList(device))); });
    });
    service.on("POST", "/v1/shares", [this](const ServiceRequest& request) { return invite(request); });
    service.on("GET", "/v1/shared-peers", [this](const ServiceRequest& request) {
      return signedIn(request, [this](FakeDevice& device) { return ServiceReply(200, written(sharedPeers(device))); });
    });
    service.on("POST", "/v1/shared-introductions",
               [this](const ServiceRequest& request) { return introduceShared(request); });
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
      answer.set("account_id", device.account);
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
    scope.set("account_id", device.account);
    scope.set("device_id", device.id);
    scope.set("endpoint_id", device.endpoint);
    return scope;
  }

  // The enrolled devices of the caller's account.
  Value roster(const FakeDevice& caller) const {
    Value list = Value::array();
    for (const FakeDevice& device : devices_) {
      if (device.endpoint.empty() || device.account != caller.account) continue;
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
    answer.set("account_id", caller.account);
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
    const FakeDevice& own = *byLetter(side);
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
    out.set("account_id", own.account);
    out.set("purpose", introduction.purpose);
    out.set("connect_within_ms", kConnectWithinMs);
    out.set("peer", std::move(peerValue));
    out.set("local_revocation_generation", 0);
    if (!introduction.share.empty()) out.set("shared_scope", scope(shares_.at(introduction.share)));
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
        if (each.id == peerId->as_string() && each.letter != device.letter && !each.endpoint.empty() &&
            each.account == device.account) {
          peer = &each;
        }
      }
      if (peer == nullptr) return ServiceReply(404, "{}");
      return ServiceReply(200, written(newIntroduction(purpose->as_string(), device, *peer, "")));
    });
  }

  // An introduction `device` asked for to meet `peer`, under `share` when
  // it is a shared one, with its routes; as the asking side sees it.
  Value newIntroduction(std::string purpose, const FakeDevice& device, const FakeDevice& peer, std::string share) {
    char number[16];
    std::snprintf(number, sizeof number, "%012u", static_cast<unsigned>(introductions_.size() + 1));
    Introduction introduction{std::string("5a0e4c1d-3b2a-4f19-8e7d-") + number, std::move(purpose), device.letter,
                              peer.letter, accountNowMs(), std::move(share), ""};
    introductions_[introduction.id] = introduction;
    route(introduction.id, introduction.share.empty() ? "/v1/introductions/" : "/v1/shared-introductions/");
    return introductionFor(introduction, device.letter);
  }

  // The fetch, claim and renewal of one introduction, by either side.
  void route(const std::string& id, const std::string& prefix) {
    const std::string base = prefix + id;
    service_->on("GET", base, [this, id](const ServiceRequest& request) { return step(request, id, false, false); });
    service_->on("POST", base + "/claim",
                 [this, id](const ServiceRequest& request) { return step(request, id, true, true); });
    service_->on("POST", base + "/lease",
                 [this, id](const ServiceRequest& request) { return step(request, id, true, false); });
  }

  ServiceReply step(const ServiceRequest& request, const std::string& id, bool lease, bool claim) {
    return signedIn(request, [this, &id, lease, claim](FakeDevice& device) {
      Introduction& introduction = introductions_.at(id);
      if (device.letter != introduction.initiator && device.letter != introduction.recipient) {
        return ServiceReply(404, "{}");
      }
      if (!lease) return ServiceReply(200, written(introductionFor(introduction, device.letter)));
      const char other = device.letter == introduction.initiator ? introduction.recipient : introduction.initiator;
      Value answer = Value::object();
      if (claim) answer.set("lease_token", std::string("lease-") + device.letter);
      if (!introduction.share.empty()) {
        Share& share = shares_.at(introduction.share);
        if (claim && introduction.claims.find(device.letter) == std::string::npos) introduction.claims += device.letter;
        if (introduction.claims.size() == 2 && share.state == "accepted_waiting_owner") share.state = "active";
        answer.set("shared_scope", scope(share));
      }
      answer.set("ready", true);
      answer.set("valid_for_ms", kLeaseMs);
      answer.set("account_id", device.account);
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
      if (introduction.recipient != device.letter || !introduction.share.empty() || left <= 0) continue;
      Value item = Value::object();
      item.set("id", id);
      item.set("purpose", introduction.purpose);
      item.set("initiator", binding(*byLetter(introduction.initiator)));
      item.set("connect_within_ms", left);
      items.push(std::move(item));
    }
    Value page = Value::object();
    page.set("version", 1);
    page.set("account_id", device.account);
    page.set("recipient", binding(device));
    page.set("items", std::move(items));
    return page;
  }

  // ---- Shares between the two accounts ----

  static Value rules() {
    Value answer = Value::object();
    answer.set("accepted", true);
    answer.set("version", kRulesVersion);
    answer.set("text", "Share only what you may share. Recipients can view and export what you share.");
    return answer;
  }

  static std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  FakeDevice* byId(const std::string& id) {
    for (FakeDevice& device : devices_) {
      if (device.id == id) return &device;
    }
    return nullptr;
  }

  // The share record as the account service answers it to either side.
  Value record(const Share& share) {
    const FakeDevice& publisher = *byLetter(share.publisher);
    Value out = Value::object();
    out.set("id", share.id);
    out.set("state", share.state);
    out.set("owner_account", publisher.account);
    out.set("owner_email", publisher.email);
    out.set("publisher_device", publisher.id);
    if (share.recipient != 0) out.set("recipient_account", byLetter(share.recipient)->account);
    out.set("recipient_email", share.recipientEmail);
    out.set("resource_kind", share.resourceKind);
    out.set("resource_id", share.resourceId);
    out.set("role", "viewer");
    out.set("generation", share.generation);
    out.set("include_media", share.includeMedia);
    return out;
  }

  // The scope of an accepted share: who shares what, on which devices.
  Value scope(const Share& share) {
    const FakeDevice& owner = *byLetter(share.publisher);
    const FakeDevice& recipient = *byLetter(share.recipient);
    Value out = Value::object();
    if (share.includeMedia) out.set("include_media", true);
    out.set("recipient_email", share.recipientEmail);
    out.set("share_id", share.id);
    out.set("owner_account", owner.account);
    out.set("recipient_account", recipient.account);
    out.set("resource_kind", share.resourceKind);
    out.set("resource_id", share.resourceId);
    out.set("generation", share.generation);
    out.set("owner_device", owner.id);
    out.set("owner_endpoint", owner.endpoint);
    out.set("recipient_device", recipient.id);
    out.set("recipient_endpoint", recipient.endpoint);
    return out;
  }

  bool owns(const Share& share, const FakeDevice& device) { return byLetter(share.publisher)->account == device.account; }
  bool receives(const Share& share, const FakeDevice& device) {
    return share.recipient != 0 && byLetter(share.recipient)->account == device.account;
  }
  static bool accepted(const Share& share) {
    return share.state == "accepted_waiting_owner" || share.state == "active";
  }

  // Every share the caller's account owns or has accepted, in one page.
  Value shareList(const FakeDevice& device) {
    Value list = Value::array();
    for (const auto& [id, share] : shares_) {
      if (owns(share, device) || receives(share, device)) list.push(record(share));
    }
    Value answer = Value::object();
    answer.set("shares", std::move(list));
    return answer;
  }

  // An owner's device invites an address of another account to view.
  ServiceReply invite(const ServiceRequest& request) {
    return signedIn(request, [this, &request](FakeDevice& device) {
      const auto body = core::json::parse(request.body);
      const Value* kind = body ? body->find("resource_kind") : nullptr;
      const Value* resource = body ? body->find("resource_id") : nullptr;
      const Value* email = body ? body->find("recipient_email") : nullptr;
      const Value* media = body ? body->find("include_media") : nullptr;
      if (kind == nullptr || !kind->is_string() || resource == nullptr || !resource->is_string() || email == nullptr ||
          !email->is_string() || media == nullptr || !media->is_bool()) {
        return ServiceReply(400, "{}");
      }
      if (lowered(email->as_string()) == lowered(device.email)) return ServiceReply(400, "{}");
      char number[16];
      std::snprintf(number, sizeof number, "%012u", static_cast<unsigned>(shares_.size() + 1));
      Share share;
      share.id = std::string("8b2d6e4f-1c3a-4d5e-9f70-") + number;
      share.token = "e2e-invitation-" + std::string(30, 'k') + number;
      share.publisher = device.letter;
      share.recipientEmail = email->as_string();
      share.resourceKind = kind->as_string();
      share.resourceId = resource->as_string();
      share.includeMedia = media->as_bool();
      shares_[share.id] = share;
      routeInvitation(share.id, share.token);
      Value answer = Value::object();
      answer.set("share", record(share));
      answer.set("invite_url", std::string(kWebsite) + "/s/" + share.token);
      return ServiceReply(200, written(answer));
    });
  }

  // The preview and acceptance of an invitation, by the link's token.
  void routeInvitation(const std::string& id, const std::string& token) {
    const std::string base = "/v1/share-invitations/" + token;
    service_->on("GET", base, [this, id](const ServiceRequest& request) {
      return signedIn(request, [this, &id](FakeDevice&) {
        Value answer = Value::object();
        answer.set("share", record(shares_.at(id)));
        return ServiceReply(200, written(answer));
      });
    });
    service_->on("POST", base + "/accept", [this, id](const ServiceRequest& request) {
      return signedIn(request, [this, &id](FakeDevice& device) {
        Share& share = shares_.at(id);
        if (lowered(device.email) != lowered(share.recipientEmail)) return ServiceReply(403, R"({"detail":"not_recipient"})");
        if (share.state == "pending") {
          share.recipient = device.letter;
          share.generation += 1;
          share.state = "accepted_waiting_owner";
        } else if (!accepted(share) || !receives(share, device)) {
          return ServiceReply(409, "{}");
        }
        Value answer = Value::object();
        answer.set("share", record(share));
        return ServiceReply(200, written(answer));
      });
    });
  }

  // The other side of each accepted share of the caller's account: for the
  // recipient, the owner's publishing device.
  Value sharedPeers(const FakeDevice& device) {
    Value peers = Value::array();
    for (const auto& [id, share] : shares_) {
      if (!accepted(share)) continue;
      const FakeDevice* other = nullptr;
      if (owns(share, device)) other = byLetter(share.recipient);
      if (receives(share, device)) other = byLetter(share.publisher);
      if (other == nullptr || other->endpoint.empty()) continue;
      Value peer = Value::object();
      peer.set("owner_account", byLetter(share.publisher)->account);
      peer.set("sync_token", "generation-" + std::to_string(share.generation));
      peer.set("share_id", share.id);
      peer.set("device_id", other->id);
      peer.set("endpoint_id", other->endpoint);
      peers.push(std::move(peer));
    }
    Value answer = Value::object();
    answer.set("peers", std::move(peers));
    return answer;
  }

  // One side of an accepted share asks to meet the other's device.
  ServiceReply introduceShared(const ServiceRequest& request) {
    return signedIn(request, [this, &request](FakeDevice& device) {
      const auto body = core::json::parse(request.body);
      const Value* shareId = body ? body->find("share_id") : nullptr;
      const Value* peerId = body ? body->find("peer_id") : nullptr;
      if (shareId == nullptr || !shareId->is_string() || peerId == nullptr || !peerId->is_string()) {
        return ServiceReply(400, "{}");
      }
      const auto found = shares_.find(shareId->as_string());
      if (found == shares_.end() || !accepted(found->second)) return ServiceReply(404, "{}");
      const Share& share = found->second;
      const FakeDevice* peer = byId(peerId->as_string());
      const bool sides = (device.letter == share.publisher && peer != nullptr && peer->letter == share.recipient) ||
                         (device.letter == share.recipient && peer != nullptr && peer->letter == share.publisher);
      if (!sides || peer->endpoint.empty()) return ServiceReply(404, "{}");
      return ServiceReply(200, written(newIntroduction("shared_sync", device, *peer, share.id)));
    });
  }

  AccountService* service_ = nullptr;
  std::mutex mutex_;
  std::vector<FakeDevice> devices_;
  std::map<std::string, Introduction> introductions_;
  std::map<std::string, Share> shares_;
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
