// Small builders of JSON values shared by the device connection's sources:
// transport actions and engine commands; the readings of their members are
// in engine/json_members.h.
#pragma once

#include <string_view>
#include <utility>

#include "engine/json_members.h"
#include "json/value.h"

namespace zelvan::ui {

inline core::json::Value syncAction(std::string_view action) {
  core::json::Value command = core::json::Value::object();
  command.set("action", core::json::Value(action));
  return command;
}

inline core::json::Value syncEngineCommand(std::string_view op, core::json::Value command) {
  core::json::Value call = core::json::Value::object();
  call.set("op", core::json::Value(op));
  call.set("command", std::move(command));
  return call;
}

inline core::json::Value syncPeersCommand(std::string_view op) {
  core::json::Value command = core::json::Value::object();
  command.set("op", core::json::Value(op));
  return syncEngineCommand("peers", std::move(command));
}

inline core::json::Value syncSessionCommand(std::string_view action) {
  return syncEngineCommand("account_session", syncAction(action));
}

// The peer reference {"account_id", "device_id", "endpoint_id"} of a record
// that carries those members.
inline core::json::Value syncPeerReference(const core::json::Value& record) {
  core::json::Value peer = core::json::Value::object();
  for (std::string_view key : {"account_id", "device_id", "endpoint_id"}) peer.set(key, syncCopy(record, key));
  return peer;
}

}  // namespace zelvan::ui
