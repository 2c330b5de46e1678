// A device connection online with the account clock over a scripted
// transport and engine, and an invitation service over it, for the tests of
// pairing and of the pairing sheet.
#pragma once

#include <QCoreApplication>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_pairing.h"
#include "testing/device_sync_rig.h"

namespace device_pairing_fixture {

using namespace device_sync_fixture;
using zelvan::ui::DevicePairing;

constexpr const char* kPairingClockReport = R"({"earliest_ms":1000000,"latest_ms":1000100,"valid_for_ms":30000})";
constexpr const char* kPairingPublish = R"({"op":"create","invitation":"I1"})";
constexpr const char* kPairingCreated =
    R"({"id":"I1","phase":"waiting","request":{"op":"create","invitation":"I1"},"code":"c1","qr":"quadrel:pair-c1"})";
// An offer that another device D2 issued.
constexpr const char* kPairingLaptopView =
    R"({"offer":{"id":"I1","issuer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"proof":"p"}})";

// The engine's report of invitation I1 in `phase`.
inline Value invitationIn(std::string_view phase) {
  Value invitation = json(R"({"id":"I1"})");
  invitation.set("phase", phase);
  return invitation;
}

inline Value pairingStatus(bool withClock = true) {
  Value status = onlineStatus();
  if (withClock) status.set("account_clock", json(kPairingClockReport));
  return status;
}

// A device connection online with the account clock, and a pairing over it.
struct PairingRig : Rig {
  std::unique_ptr<DevicePairing> pairing;
  int changes = 0;

  explicit PairingRig(bool withClock = true) {
    goOnline(*this, pairingStatus(withClock));
    pairing = std::make_unique<DevicePairing>(engine, *sync, clock);
    pairing->addListener([this]() { changes += 1; });
    engine.answers["pairing/create"].data = json(kPairingCreated);
    engine.answers["pairing/advance"].data = json(R"({"id":"I1","phase":"waiting"})");
    engine.answers["pairing/status"].data = json(R"({"id":"I1","phase":"waiting"})");
  }
  // Lets the poll run once and the continuations go on.
  // Every later poll reports `status`.
  void report(const Value& status) {
    script->idle.set("status", status);
    turn();
  }
  void turn(std::int64_t ms = 2) {
    advanceMs(ms);
    QCoreApplication::processEvents();
  }
  // The next poll reports pairing operation `id` finished.
  void finish(std::int64_t id, std::string_view entry) {
    Value status = pairingStatus();
    Value operation = json(entry);
    operation.set("id", id);
    status.set("pairing_operation", std::move(operation));
    Value document = json(R"({"requests":[]})");
    document.set("status", std::move(status));
    script->polls.push_back(std::move(document));
    sync->wakePoll();
    turn();
  }
  void answer(std::int64_t id, std::string_view value) {
    finish(id, R"({"phase":"done","value":)" + std::string(value) + "}");
  }
  std::vector<Value> engineCommands(std::string_view route) const {
    std::vector<Value> found;
    for (const Value& call : engine.calls) {
      if (ScriptedEngine::route(call) == route) found.push_back(*call.find("command"));
    }
    return found;
  }
  std::int64_t earliest() { return sync->accountClock()->earliest; }
  std::int64_t latest() { return sync->accountClock()->latest; }
  // A created invitation whose first exchange has run.
  void created() {
    auto create = start(pairing->create());
    answer(1, kPairingLaptopView);
    QVERIFY(create->done);
    QCOMPARE(create->value, std::optional<bool>(true));
    script->log.clear();
    engine.calls.clear();
  }
};

inline std::string pairingStamp(const Value& command) {
  const Value* now = command.find("now_ms");
  return now != nullptr ? text(*now) : "none";
}

}  // namespace device_pairing_fixture
