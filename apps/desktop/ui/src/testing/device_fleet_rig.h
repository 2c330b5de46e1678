// A device connection online with the account clock, an invitation that
// paired device D2, and the fleet pairing service over them, for the tests
// of fleet pairing and its prompt.
#pragma once

#include <QCoreApplication>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_fleet_pairing.h"
#include "devices/device_pairing.h"
#include "testing/device_pairing_rig.h"
#include "testing/device_sync_rig.h"

namespace device_fleet_fixture {

using namespace device_sync_fixture;
using namespace device_pairing_fixture;
using zelvan::ui::DeviceFleetPairing;
using zelvan::ui::DevicePairing;

constexpr const char* kNewPeer = R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})";
constexpr const char* kPhonePeer = R"({"account_id":"A","device_id":"D3","endpoint_id":"e3"})";
constexpr const char* kOwnPeer = R"({"account_id":"A","device_id":"D1","endpoint_id":"e1"})";
// D3 may be chosen; D4 is not eligible.
constexpr const char* kFleetOptions =
    R"({"devices":[{"name":"Phone","platform":"android","online":true,"eligible":true,"reason":"ready",)"
    R"("peer":{"account_id":"A","device_id":"D3","endpoint_id":"e3"}},)"
    R"({"name":"Tablet","platform":"ios","online":false,"eligible":false,"reason":"pair_first",)"
    R"("peer":{"account_id":"A","device_id":"D4","endpoint_id":"e4"}}]})";

inline Value fleetStatus() { return pairingStatus(); }

// A grant between `left` and `right` made by `issuer`.
inline Value grantOf(std::string_view id, std::string_view left, std::string_view right, std::string_view issuer) {
  Value grant = Value::object();
  grant.set("id", id);
  grant.set("issuer", json(issuer));
  grant.set("left", json(left));
  grant.set("right", json(right));
  Value approval = Value::object();
  approval.set("grant", std::move(grant));
  approval.set("signature", "s");
  return approval;
}

struct FleetRig : PairingRig {
  std::unique_ptr<DeviceFleetPairing> fleet;
  std::int64_t requests = 0;

  FleetRig() {
    engine.answers["pairing/status"].data = json(R"({"id":"P1","phase":"paired","peer":)" + std::string(kNewPeer) + "}");
    engine.answers["fleet_pairing/options"].data = json(kFleetOptions);
    fleet = std::make_unique<DeviceFleetPairing>(engine, *sync, *pairing, clock);
  }
  // The next poll finishes the pairing request now waiting with `value`.
  void answer(std::string_view value) {
    requests += 1;
    PairingRig::answer(requests, value);
  }
  std::vector<std::string> fleetRequests() const {
    std::vector<std::string> found;
    for (const Value& sent : script->sent("pairing")) found.push_back(text(*sent.find("request")));
    return found;
  }
  // A pass whose inbox is `inbox`; a pass that a change started meanwhile
  // is answered too.
  void pass(std::string_view inbox = R"({"approvals":[]})") {
    auto running = start(fleet->poll());
    for (int step = 0; step < 12 && (!running->done || fleet->polling()); ++step) answer(inbox);
    QVERIFY(running->done);
    QVERIFY(!fleet->polling());
  }
};

}  // namespace device_fleet_fixture
