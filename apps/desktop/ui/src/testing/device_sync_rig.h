// A device sync over a scripted transport, a scripted engine and the
// program's fake clock, for the tests of the device connection: an engine
// that knows this device ("e1") and two peers, one approved.
#pragma once

#include <QTest>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "channel/src/clock.h"
#include "devices/device_sync.h"
#include "json/parse.h"
#include "json/write.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/scripted_engine.h"
#include "testing/scripted_transport.h"

namespace device_sync_fixture {

using core::json::Value;
using zelvan::testing::ScriptedEngine;
using zelvan::testing::ScriptedTransport;
using zelvan::testing::TransportScript;
using zelvan::testing::wait;
using zelvan::ui::DeviceSync;
using zelvan::ui::StorageFailure;

using desktop_testing::json;
inline std::string text(const Value& value) { return *core::json::write(value); }

constexpr const char* kSession =
    "{\"url\":\"https://acct.test/\",\"certificate\":\"\",\"token\":\"t-1\",\"account_id\":\"A\","
    "\"device_id\":\"D1\",\"endpoint_id\":\"e1\",\"refresh\":\"r\"}";

// A task run to its end on its own, its outcome kept for the test to read.
template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::string> failure;
  // The code of a StorageFailure.
  std::optional<QString> code;
  std::optional<T> value;
  // Ended at a wait because the object it worked for had gone.
  bool ownerGone = false;
};

template <class T, class Stored>
QCoro::Task<> settleInto(QCoro::Task<T> task, std::shared_ptr<Outcome<Stored>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      outcome->value.emplace(true);
    } else {
      outcome->value.emplace(co_await task);
    }
  } catch (const StorageFailure& failure) {
    outcome->failure = failure.message().toStdString();
    outcome->code = failure.code();
  } catch (const std::exception& failure) {
    outcome->failure = failure.what();
  } catch (const zelvan::ui::OwnerGone&) {
    outcome->ownerGone = true;
  }
  outcome->done = true;
}

template <class T>
std::shared_ptr<Outcome<std::conditional_t<std::is_void_v<T>, bool, T>>> start(QCoro::Task<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  auto outcome = std::make_shared<Outcome<Stored>>();
  settleInto<T, Stored>(std::move(task), outcome);
  return outcome;
}

// A device sync over a script and an engine that knows this device.
struct Rig {
  channel::FakeClock clock;
  std::shared_ptr<TransportScript> script = std::make_shared<TransportScript>();
  ScriptedEngine engine;
  int notified = 0;
  int synced = 0;
  std::vector<bool> localPolicies;
  std::unique_ptr<DeviceSync> sync;

  explicit Rig(bool storedSession = true) {
    engine.answers["peers/identity"].data = json(R"({"endpoint_id":"e1"})");
    engine.answers["peers/list"].data = json(
        R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":true,"name":"Laptop"},)"
        R"({"account_id":"A","device_id":"D3","endpoint_id":"e3","approved":false,"name":"Phone"}])");
    engine.answers["account_session/load"].data = storedSession ? json(kSession) : Value();
    DeviceSync::Callbacks callbacks;
    callbacks.synced = [this]() { synced += 1; };
    callbacks.localPolicyChanged = [this](bool keep) { localPolicies.push_back(keep); };
    sync = std::make_unique<DeviceSync>(engine, ScriptedTransport::opener(script), std::move(callbacks), clock);
    sync->addListener([this]() { notified += 1; });
  }

  void initialize(std::string_view direct = "{}", bool resume = true) {
    wait(sync->initialize(json(direct), resume));
  }
  // Signed in and active: resumed, then one pass over an online status.
  void online(std::string_view status = R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1"})") {
    initialize();
    script->idle = json(R"({"status":)" + std::string(status) + R"(,"requests":[]})");
    wait(sync->poll());
  }
  void advanceMs(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
  std::int64_t nowMs() const { return clock.monotonicNs() / 1'000'000; }
  // The status of a queued poll with the given members.
  void queueStatus(std::string_view status) {
    script->queuePoll(R"({"status":)" + std::string(status) + R"(,"requests":[]})");
  }
};

inline std::vector<std::string> strings(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// This device D1 (endpoint e1) and two others of account A: D2 approved
// by the engine, D3 not.
constexpr const char* kDevices =
    R"([{"id":"D1","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"revocation_generation":0},)"
    R"({"id":"D2","endpoint_id":"e2","name":"Laptop","platform":"windows","revoked":false,"revocation_generation":0},)"
    R"({"id":"D3","endpoint_id":"e3","name":"Phone","platform":"android","revoked":false,"revocation_generation":0}])";

inline Value onlineStatus() {
  Value status = json(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1"})");
  status.set("devices", json(kDevices));
  return status;
}

// The rig's connection online under `status` with the configuration
// `direct`, its logs emptied.
inline void goOnline(Rig& rig, const Value& status, std::string_view direct = "{}") {
  rig.initialize(direct);
  Value idle = json(R"({"requests":[]})");
  idle.set("status", status);
  rig.script->idle = idle;
  wait(rig.sync->poll());
  rig.script->log.clear();
  rig.engine.calls.clear();
}

// The next poll answers the last drive request sent with the members of
// `operation` ("phase" and "value" or "error"), under `status`.
inline void finishCloud(Rig& rig, const Value& status, std::string_view operation) {
  Value done = json(operation);
  done.set("id", *rig.script->sent("cloud").back().find("id"));
  Value cloud = Value::object();
  cloud.set("operation", done);
  Value document = json(R"({"requests":[]})");
  document.set("status", status);
  document.set("cloud", cloud);
  rig.script->polls.push_back(document);
  wait(rig.sync->poll());
}

inline Value device(const Rig& rig, std::string_view id) {
  const Value devices = rig.sync->devices();
  for (const Value& entry : devices.as_array()) {
    if (entry.find("id")->as_string() == id) return entry;
  }
  return Value::object();
}

// Every member of `patch` set on `map`; a null member removes it.
inline Value patched(Value map, std::string_view patch) {
  const Value members = json(patch);
  for (const core::json::Member& member : members.as_object()) {
    if (member.value.is_null()) {
      Value kept = Value::object();
      for (const core::json::Member& old : map.as_object()) {
        if (old.name != member.name) kept.as_object().push_back(old);
      }
      map = std::move(kept);
    } else {
      map.set(member.name, member.value);
    }
  }
  return map;
}

}  // namespace device_sync_fixture
