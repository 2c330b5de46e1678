// Pairing two devices of one account end to end: two notebooks of the real
// engine, each with its own connection over the real connectivity library,
// against a loopback account service that keeps the invitations. This
// computer shows its QR through the pairing service and sheet; the second
// device is played here through its own engine and connection, finding the
// invitation by the code and claiming it. Once paired, this computer
// withdraws and grants sharing again and revokes the other's access.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_pairing.h"
#include "devices/device_pairing_sheet.h"
#include "engine/connectivity_bindings.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "testing/account_service.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using quadrel::testing::AccountService;
using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;
using zelvan::ui::ConnectivityBindings;
using zelvan::ui::DevicePairing;
using zelvan::ui::DevicePairingSheet;
using zelvan::ui::DeviceTransport;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeDeviceTransport;
using zelvan::ui::NotebookBackend;

namespace loopback_pairing_fixture {

constexpr const char* kLoopbackAccount = "3f2b8c1e-6a4d-4e7b-9c0d-2e1f3a4b5c6d";

std::int64_t loopbackNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A device of the account as the service knows it.
struct LoopbackDevice {
  std::string token;
  std::string id;
  std::string endpoint;
  std::string name;
  bool revoked = false;
  std::int64_t generation = 0;
};

Value loopbackScope(const LoopbackDevice& device) {
  Value scope = Value::object();
  scope.set("account_id", kLoopbackAccount);
  scope.set("device_id", device.id);
  scope.set("endpoint_id", device.endpoint);
  return scope;
}

// The account service of both devices: it tells them apart by their
// tokens, lists both, and keeps each invitation from its offer through its
// claim to its acceptance.
class PairingService {
 public:
  PairingService() {
    // The devices are enrolled while the service answers: their entries stay put.
    devices_.reserve(4);
    service_.on("GET", "/v1/session", [this](const ServiceRequest& request) {
      const LoopbackDevice* device = caller(request);
      if (device == nullptr) return ServiceReply(401, "{}");
      return ServiceReply(200, text(loopbackScope(*device)));
    });
    service_.on("GET", "/v1/devices", [this](const ServiceRequest& request) {
      if (caller(request) == nullptr) return ServiceReply(401, "{}");
      return ServiceReply(200, roster());
    });
    Value account = Value::object();
    account.set("account_id", kLoopbackAccount);
    account.set("email_masked", "a***@example.com");
    service_.on("GET", "/v1/account", ServiceReply(200, text(account)));
    service_.on("POST", "/v1/presence", ServiceReply(200, "{}"));
    service_.on("GET", "/v1/shared-peers", ServiceReply(200, R"({"peers":[]})"));
    service_.on("POST", "/v1/logout", ServiceReply(200, "{}"));
    service_.on("POST", "/v1/pairings", [this](const ServiceRequest& request) { return offer(request); });
  }

  AccountService& service() { return service_; }
  void enroll(LoopbackDevice device) {
    const std::lock_guard hold(mutex_);
    devices_.push_back(std::move(device));
  }
  // From now on another device of the account may revoke this one's
  // access: the roster lists it revoked at its next generation.
  void allowRevoking(const std::string& id) {
    service_.on("DELETE", "/v1/devices/" + id, [this, id](const ServiceRequest& request) {
      const LoopbackDevice* asking = caller(request);
      if (asking == nullptr || asking->id == id) return ServiceReply(403, "{}");
      const std::lock_guard hold(mutex_);
      for (LoopbackDevice& device : devices_) {
        if (device.id != id) continue;
        device.revoked = true;
        device.generation += 1;
      }
      return ServiceReply(200, R"({"revoked":true})");
    });
  }

 private:
  struct Invitation {
    Value offer;
    Value claim;
    Value accepted;
    std::string issuer;  // device id
  };

  const LoopbackDevice* caller(const ServiceRequest& request) {
    const auto found = request.headers.find("authorization");
    const std::lock_guard hold(mutex_);
    for (const LoopbackDevice& device : devices_) {
      if (found != request.headers.end() && found->second == "Bearer " + device.token) return &device;
    }
    return nullptr;
  }

  std::string roster() {
    Value list = Value::array();
    {
      const std::lock_guard hold(mutex_);
      for (const LoopbackDevice& device : devices_) {
        Value entry = json(R"({"platform":"linux","online":true,"sync_enabled":true,"desktop_ai":false})");
        entry.set("revoked", device.revoked);
        entry.set("revocation_generation", device.generation);
        entry.set("id", device.id);
        entry.set("endpoint_id", device.endpoint);
        entry.set("name", device.name);
        list.push(std::move(entry));
      }
    }
    Value answer = json(R"({"active":true,"trust_version":1})");
    answer.set("account_id", kLoopbackAccount);
    answer.set("server_time_ms", loopbackNowMs());
    answer.set("devices", std::move(list));
    return text(answer);
  }

  // The service's view of an invitation: the generations of both devices
  // once one has claimed it.
  Value view(const Invitation& invitation) {
    Value out = Value::object();
    out.set("offer", invitation.offer);
    out.set("claim", invitation.claim);
    out.set("accepted", invitation.accepted);
    if (invitation.claim.is_null()) {
      out.set("generations", Value());
      return out;
    }
    Value generations = Value::array();
    for (const Value* side : {invitation.offer.find("issuer"), invitation.claim.find("peer")}) {
      Value binding = Value::object();
      binding.set("device_id", *side->find("device_id"));
      binding.set("endpoint_id", *side->find("endpoint_id"));
      binding.set("generation", 0);
      generations.push(std::move(binding));
    }
    out.set("generations", std::move(generations));
    return out;
  }

  ServiceReply offer(const ServiceRequest& request) {
    const LoopbackDevice* device = caller(request);
    const Value body = json(request.body);
    if (device == nullptr || !body.is_object() || body.find("id") == nullptr) return ServiceReply(400, "{}");
    const std::string id = body.find("id")->as_string();
    Invitation invitation;
    invitation.offer = Value::object();
    invitation.offer.set("id", id);
    invitation.offer.set("issuer", loopbackScope(*device));
    invitation.offer.set("expires_at_ms", *body.find("expires_at_ms"));
    invitation.offer.set("proof", *body.find("proof"));
    invitation.issuer = device->id;
    {
      const std::lock_guard hold(mutex_);
      invitations_[id] = invitation;
    }
    const std::string path = "/v1/pairings/" + id;
    service_.on("GET", path, [this, id](const ServiceRequest& asked) { return step(asked, id, ""); });
    service_.on("POST", path + "/claim", [this, id](const ServiceRequest& asked) { return step(asked, id, "claim"); });
    service_.on("POST", path + "/accept", [this, id](const ServiceRequest& asked) { return step(asked, id, "accept"); });
    service_.on("DELETE", path, [this, id](const ServiceRequest& asked) { return step(asked, id, "cancel"); });
    Value answer = Value::object();
    answer.set("offer", invitation.offer);
    return ServiceReply(200, text(answer));
  }

  // A request on an invitation: a claim by another device of the account,
  // the acceptance by its issuer once claimed, a withdrawal by its issuer.
  ServiceReply step(const ServiceRequest& request, const std::string& id, const std::string& what) {
    const LoopbackDevice* device = caller(request);
    if (device == nullptr) return ServiceReply(401, "{}");
    const std::lock_guard hold(mutex_);
    auto found = invitations_.find(id);
    if (found == invitations_.end()) return ServiceReply(404, "{}");
    Invitation& invitation = found->second;
    const bool issuer = invitation.issuer == device->id;
    if (what == "claim") {
      if (issuer || !invitation.claim.is_null()) return ServiceReply(409, "{}");
      invitation.claim = Value::object();
      invitation.claim.set("peer", loopbackScope(*device));
      invitation.claim.set("proof", *json(request.body).find("proof"));
    } else if (what == "accept") {
      if (!issuer || invitation.claim.is_null()) return ServiceReply(409, "{}");
      invitation.accepted = *json(request.body).find("proof");
    } else if (what == "cancel") {
      if (!issuer) return ServiceReply(403, "{}");
      invitations_.erase(found);
      return ServiceReply(200, R"({"cancelled":true})");
    }
    return ServiceReply(200, text(view(invitation)));
  }

  AccountService service_;
  std::mutex mutex_;
  std::vector<LoopbackDevice> devices_;
  std::map<std::string, Invitation> invitations_;
};

QCoro::Task<std::unique_ptr<DeviceTransport>> openLoopbackTransport(NotebookBackend& backend,
                                                                    ConnectivityBindings& bindings) {
  std::unique_ptr<NativeDeviceTransport> opened = co_await NativeDeviceTransport::open(backend, bindings);
  co_return std::unique_ptr<DeviceTransport>(std::move(opened));
}

// One device: a notebook of the real engine with an account session stored
// for its own endpoint, and its connection over the real library.
// The engine keeps one notebook a process: each device loads an engine
// library of its own path.
struct LoopbackDeviceRig {
  QTemporaryDir root;
  NativeBindings native;
  ConnectivityBindings connectivity{native};
  std::shared_ptr<NotebookBackend> backend;
  std::unique_ptr<DeviceSync> sync;
  LoopbackDevice device;

  LoopbackDeviceRig(const QString& enginePath, PairingService& service, channel::Clock& clock, char tokenLetter,
                    std::string id, std::string name)
      : native({enginePath, QStringLiteral(ZELVAN_REAL_CONNECTIVITY)}) {
    backend = wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    device.token = std::string(43, tokenLetter);
    device.id = std::move(id);
    device.name = std::move(name);
    device.endpoint = wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})")))
                          .find("endpoint_id")
                          ->as_string();
    service.enroll(device);

    Value session = Value::object();
    session.set("url", service.service().url());
    session.set("certificate", service.service().ca_pem());
    session.set("token", device.token);
    session.set("account_id", kLoopbackAccount);
    session.set("device_id", device.id);
    session.set("endpoint_id", device.endpoint);
    Value refresh = Value::object();
    refresh.set("token", std::string(43, 'r'));
    refresh.set("access_expires_at_ms", loopbackNowMs() + 3'600'000);
    refresh.set("refresh_expires_at_ms", loopbackNowMs() + 86'400'000);
    refresh.set("spent", false);
    session.set("refresh", std::move(refresh));
    Value save = json(R"({"op":"account_session","command":{"action":"save"}})");
    save.find("command")->set("session", std::move(session));
    wait(backend->call(save));

    NotebookBackend& engine = *backend;
    ConnectivityBindings& library = connectivity;
    DeviceSync::TransportOpener opener = [&engine, &library]() { return openLoopbackTransport(engine, library); };
    sync = std::make_unique<DeviceSync>(engine, std::move(opener), DeviceSync::Callbacks{}, clock);
    wait(sync->initialize(Value::object(), true));
    wait(sync->ensureTransport());
  }

  Value scope() const { return loopbackScope(device); }
  Value pairingCommand(Value command) {
    Value call = json(R"({"op":"pairing"})");
    call.set("command", std::move(command));
    return wait(backend->call(call));
  }
  // The engine's peers, each by its endpoint.
  Value peers() { return wait(backend->call(json(R"({"op":"peers","command":{"op":"list"}})"))); }
  std::int64_t accountNowMs() { return sync->accountClock().value().latest; }
  void close() {
    if (!sync) return;
    wait(sync->shutdown());
    sync.reset();
    wait(backend->close());
  }
  ~LoopbackDeviceRig() { close(); }
  LoopbackDeviceRig(const LoopbackDeviceRig&) = delete;
  LoopbackDeviceRig& operator=(const LoopbackDeviceRig&) = delete;
};

// Runs the event loop, the program's clock a step ahead each turn, until
// `done` holds; false after 60 s of real time. The library's own waits run
// on real time.
bool driveUntil(channel::FakeClock& clock, const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    clock.advance(std::chrono::milliseconds(20));
  }
  return done();
}

// The peer entry of the engine's list for `endpoint`, or null.
Value listedPeer(const Value& listed, const std::string& endpoint) {
  if (!listed.is_array()) return Value();
  for (const Value& entry : listed.as_array()) {
    const Value* id = entry.find("endpoint_id");
    if (id != nullptr && id->is_string() && id->as_string() == endpoint) return entry;
  }
  return Value();
}

// What the service was asked, for a failure's message.
std::string loopbackRequests(AccountService& service) {
  std::string out;
  for (const ServiceRequest& request : service.requests()) out += request.method + " " + request.target + "; ";
  return out;
}

bool loopbackApproved(const Value& peer) {
  const Value* approved = peer.is_object() ? peer.find("approved") : nullptr;
  return approved != nullptr && approved->is_bool() && approved->as_bool();
}

bool sheetShows(const DevicePairingSheet& sheet, const QString& wanted) {
  for (const QLabel* label : sheet.findChildren<QLabel*>()) {
    if (label->text() == wanted && label->isVisibleTo(&sheet)) return true;
  }
  return false;
}

bool loopbackButtonShown(const DevicePairingSheet& sheet, const QString& wanted) {
  for (const QAbstractButton* button : sheet.findChildren<QAbstractButton*>()) {
    if (button->text() == wanted && button->isVisibleTo(&sheet)) return true;
  }
  return false;
}

}  // namespace loopback_pairing_fixture

using namespace loopback_pairing_fixture;

class DevicePairingLoopbackTest : public QObject {
  Q_OBJECT

 private slots:
  void aSecondDeviceJoinsByTheCodeThenSharingAndAccessChange() {
    PairingService service;
    QTemporaryDir engines;
    const QString secondEngine = engines.filePath("libzelvan_notebook_second.so");
    QVERIFY(QFile::copy(QStringLiteral(ZELVAN_REAL_NOTEBOOK), secondEngine));
    channel::FakeClock clock;
    LoopbackDeviceRig desk(QStringLiteral(ZELVAN_REAL_NOTEBOOK), service, clock, 'D',
                           "0d7e2f4c-5d1a-4c3b-9e8f-6a5b4c3d2e11", "Desk");
    LoopbackDeviceRig laptop(secondEngine, service, clock, 'L', "0d7e2f4c-5d1a-4c3b-9e8f-6a5b4c3d2e22",
                             "Travel laptop");
    for (LoopbackDeviceRig* rig : {&desk, &laptop}) {
      DeviceSync& sync = *rig->sync;
      QVERIFY2(driveUntil(clock, [&sync]() { return sync.active() && sync.accountClock().has_value(); }),
               (text(sync.status()) + " " + loopbackRequests(service.service())).c_str());
    }
    // Signed in but not yet paired, neither engine trusts the other.
    QVERIFY(!loopbackApproved(listedPeer(desk.peers(), laptop.device.endpoint)));

    auto ownPairing = std::make_unique<DevicePairing>(*desk.backend, *desk.sync, clock);
    auto ownSheet = std::make_unique<DevicePairingSheet>(*ownPairing, nullptr);
    DevicePairing& pairing = *ownPairing;
    DevicePairingSheet& sheet = *ownSheet;
    sheet.show();
    auto create = start(pairing.create());
    QVERIFY(driveUntil(clock, [&create]() { return create->done; }));
    QVERIFY2(!create->failure, create->failure.value_or("").c_str());
    QVERIFY(pairing.qr());
    QVERIFY(pairing.watching());

    // The second device finds the invitation by the scanned text, reads it
    // at the service and claims it.
    Value lookup = json(R"({"action":"lookup"})");
    lookup.set("code", pairing.qr()->toStdString());
    const Value found = laptop.pairingCommand(lookup);
    QCOMPARE(found.find("id")->as_string(), pairing.invitation().find("id")->as_string());
    Value get = json(R"({"op":"get"})");
    get.set("id", *found.find("id"));
    auto offered = start(laptop.sync->requestPairing(get));
    QVERIFY(driveUntil(clock, [&offered]() { return offered->done; }));
    QVERIFY2(offered->value, offered->failure.value_or("").c_str());
    Value join = json(R"({"action":"join"})");
    join.set("code", pairing.qr()->toStdString());
    join.set("view", *offered->value);
    join.set("now_ms", laptop.accountNowMs());
    const Value joined = laptop.pairingCommand(join);
    QCOMPARE(joined.find("phase")->as_string(), std::string("claiming"));
    auto claimed = start(laptop.sync->requestPairing(*joined.find("request")));
    QVERIFY(driveUntil(clock, [&claimed]() { return claimed->done; }));
    QVERIFY2(claimed->value, claimed->failure.value_or("").c_str());

    // This computer's watch sees the claim, accepts it and pairs.
    QVERIFY2(driveUntil(clock, [&sheet]() { return sheetShows(sheet, QStringLiteral("Devices paired")); }),
             text(pairing.invitation()).c_str());
    QCOMPARE(pairing.invitation().find("phase")->as_string(), std::string("paired"));
    QVERIFY(loopbackButtonShown(sheet, QStringLiteral("Done")));

    // The second device reads the accepted invitation and pairs too.
    auto accepted = start(laptop.sync->requestPairing(get));
    QVERIFY(driveUntil(clock, [&accepted]() { return accepted->done; }));
    QVERIFY2(accepted->value, accepted->failure.value_or("").c_str());
    Value advance = json(R"({"action":"advance","peer_name":"Desk"})");
    advance.set("view", *accepted->value);
    advance.set("now_ms", laptop.accountNowMs());
    QCOMPARE(laptop.pairingCommand(advance).find("phase")->as_string(), std::string("paired"));

    // The invitation went through the service once each way: offered and
    // accepted by this computer, claimed by the second device.
    const std::string path = "/v1/pairings/" + pairing.invitation().find("id")->as_string();
    std::vector<std::string> changes;
    for (const ServiceRequest& request : service.service().requests()) {
      if (request.method == "GET" || request.target.rfind("/v1/pairings", 0) != 0) continue;
      const bool fromDesk = request.headers.at("authorization") == "Bearer " + desk.device.token;
      changes.push_back((fromDesk ? "desk " : "laptop ") + request.method + " " + request.target);
    }
    QCOMPARE(changes, (std::vector<std::string>{"desk POST /v1/pairings", "laptop POST " + path + "/claim",
                                                "desk POST " + path + "/accept"}));

    struct Listing {
      LoopbackDeviceRig* listing;
      LoopbackDeviceRig* listed;
      const char* name;
    } listings[] = {{&desk, &laptop, "Travel laptop"}, {&laptop, &desk, "Desk"}};
    for (const Listing& each : listings) {
      const Value peer = listedPeer(each.listing->peers(), each.listed->device.endpoint);
      QVERIFY2(peer.is_object(), each.name);
      QCOMPARE(peer.find("device_id")->as_string(), each.listed->device.id);
      QCOMPARE(peer.find("name")->as_string(), std::string(each.name));
      QVERIFY2(loopbackApproved(peer), text(peer).c_str());
    }

    // On this computer sharing with the laptop is withdrawn and granted
    // again: the engine stores the grant because the account trust it now
    // holds confirms both devices. Then the laptop's access is revoked at
    // the service, which first withdraws sharing once more.
    const auto laptopEntry = [&desk, &laptop]() {
      const Value listed = desk.sync->devices();
      for (const Value& entry : listed.as_array()) {
        if (entry.find("id")->as_string() == laptop.device.id) return entry;
      }
      return Value();
    };
    const auto deskApproves = [&desk, &laptop]() {
      return loopbackApproved(listedPeer(desk.peers(), laptop.device.endpoint));
    };
    QVERIFY2(driveUntil(clock, [&]() { return desk.sync->approved(laptopEntry()); }),
             text(desk.sync->approvals()).c_str());
    wait(desk.sync->approve(laptopEntry(), false));
    QVERIFY(!deskApproves());
    QVERIFY(!desk.sync->approved(laptopEntry()));
    // The withdrawal asked for a refresh: the next round reads the roster again.
    QVERIFY2(driveUntil(clock, [&]() { return desk.sync->sharingContext(laptopEntry()).has_value(); }),
             text(desk.sync->status()).c_str());
    const std::optional<zelvan::ui::SharingContext> context = desk.sync->sharingContext(laptopEntry());
    wait(desk.sync->approve(laptopEntry(), true, context));
    QCOMPARE(desk.sync->message(), std::nullopt);
    QVERIFY(deskApproves());
    QVERIFY(desk.sync->approved(laptopEntry()));

    service.allowRevoking(laptop.device.id);
    wait(desk.sync->setDeviceAccess(laptopEntry(), true));
    QCOMPARE(desk.sync->message(), std::nullopt);
    QVERIFY(!deskApproves());
    const auto revoked = [&]() {
      const std::optional<Value> change = desk.sync->accessChange();
      const Value entry = laptopEntry();
      return change && change->find("phase")->as_string() == "done" && entry.is_object() &&
             entry.find("revoked")->as_bool();
    };
    QVERIFY2(driveUntil(clock, revoked), text(desk.sync->status()).c_str());
    QVERIFY(!desk.sync->sharingContext(laptopEntry()));
    QVERIFY(!desk.sync->peerAllowed(loopbackScope(laptop.device)));

    // The sheet and the pairing service go before the connection they watch.
    ownSheet.reset();
    ownPairing.reset();
    laptop.close();
    desk.close();
  }
};

ZELVAN_QT_TEST_MAIN(DevicePairingLoopbackTest)
#include "device_pairing_loopback_test.moc"
